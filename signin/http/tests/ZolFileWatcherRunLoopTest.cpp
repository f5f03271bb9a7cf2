/*
 * Checks that the watcher's start call comes back when it should. StartWatching holds its calling
 * thread while the watch lasts, so these tests get past it through a failed start, a stop made
 * beforehand or a stop from another thread. The callback's captures show whether a status was
 * reported.
 */
#include <gtest/gtest.h>

#include <future>
#include <thread>
#include <vector>

#include "signin/base/ZolFileWatcher.h"
#include "signin/http/tests/SsoTestSupport.h"
#include "testing/support/TempDir.h"

namespace orvex::zol::internal {
namespace {

using namespace std::chrono_literals;

TEST(ZolFileWatcherRunLoop, MissingFolderReportsStatus1) {
    lumaris::testing::TempDir dir;
    std::vector<int32_t> statuses;
    std::vector<std::string> contents;
    ZolFileWatcher watcher(dir / "missing/.flag", [&](ZolFileWatcher::ZolFileWatcher_Status status, std::string& text) {
        statuses.push_back(status);
        contents.push_back(text);
    });
    watcher.StartWatching();
    EXPECT_EQ(statuses, std::vector<int32_t>{ZolFileWatcher::StartFailed});
    EXPECT_EQ(contents, std::vector<std::string>{""});
    EXPECT_FALSE(watcher.watching);
}

TEST(ZolFileWatcherRunLoop, StopBeforeStartIsRemembered) {
    lumaris::testing::TempDir dir;
    bool called = false;
    ZolFileWatcher watcher(dir / ".flag", [&](ZolFileWatcher::ZolFileWatcher_Status, std::string&) { called = true; });
    // The folder exists here, so if this early stop were forgotten, the start below would hold the
    // test thread.
    watcher.StopWatching();
    watcher.StartWatching();  // returns at once
    EXPECT_FALSE(called);
    EXPECT_FALSE(watcher.watching);
}

// A stop racing with the start, from another thread, always ends the watch.
TEST(ZolFileWatcherRunLoop, StopRacingWithStartRepeated) {
    lumaris::testing::TempDir dir;
    for (int round = 0; round < 300; ++round) {
        ZolFileWatcher watcher(dir / ".flag", {});
        auto run = std::async(std::launch::async, [&] { watcher.StartWatching(); });
        // Shifts the stop against the start: round 0 yields 0 times, round 39 yields 39 times,
        // round 40 begins again at 0.
        for (int spin = 0; spin < round % 40; ++spin) std::this_thread::yield();
        watcher.StopWatching();
        ASSERT_EQ(run.wait_for(sso_tests::kHang), std::future_status::ready) << "round " << round;
    }
}

}  // namespace
}  // namespace orvex::zol::internal
