// Preferences replaced while a run is paused, against the scripted server: the manager thread keeps
// ticking through the pause and must not read the record while it is rewritten.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "download/engine/EngineLog.h"
#include "download/engine/FileDownloadManager.h"
#include "download/engine/tests/EngineHarness.h"
#include "download/engine/tests/RunHarness.h"
#include "download/engine/tests/TestSupport.h"
#include "testing/support/Wait.h"

namespace gde {
namespace {

using testing::EngineHarness;
using testing::RecordingIntercept;
using testing::waitFor;
using namespace std::chrono_literals;

constexpr uint64_t kSegment = 0x10000;

TEST(PausedPreference, CredentialsSetWhilePausedReachTheResumedRun) {
    EngineHarness h(testing::patternBytes(64 * kSegment));
    // Reads stop after the first few until the test lets them go, so the run has segments left
    // while the manager thread ticks.
    std::mutex gateLock;
    std::condition_variable gateOpened;
    bool open = false;
    int reads = 0;
    h.server.setOnRead([&](uint64_t) {
        std::unique_lock<std::mutex> guard(gateLock);
        // On the fixture server's thread: a hang is recorded and the read goes on.
        if (++reads > 2 && !gateOpened.wait_for(guard, lumaris::testing::kWaitBound, [&] { return open; }))
            ADD_FAILURE() << "gave up waiting for the test to let the held segment reads go";
    });

    RecordingIntercept progress;
    {
        FileDownloadManager m(h.factory);
        m.setTickLength(1ms);
        m.globalData().setSleeper([](std::chrono::milliseconds) {});
        m.addIntercept(NOTIFY_PROGRESS, &progress);
        DownloadInput in = h.input();
        in.preference.connectionCount = 2;
        in.adaptiveThreadActivation = 0;
        ASSERT_EQ(m.init(in), 0);
        ASSERT_EQ(m.start(), 0);
        // Each progress report is 20 manager ticks, every one of which reads the preference.
        ASSERT_TRUE(waitFor([&] { return progress.callsOf(NOTIFY_PROGRESS).size() >= 3; }));

        {
            std::lock_guard<std::mutex> guard(gateLock);
            open = true;
        }
        gateOpened.notify_all();
        ASSERT_EQ(m.pause(), 0);
        DownloadPreference changed = in.preference;
        changed.proxyUserName = "user";
        changed.proxyPassword = "secret";
        ASSERT_EQ(m.setPreference(changed), 0);
        EXPECT_EQ(m.globalData().getPreference().preference.proxyUserName, "user");
        EXPECT_EQ(m.globalData().getPreference().preference.proxyPassword, "secret");

        ASSERT_EQ(m.resume(), 0);
        ASSERT_TRUE(waitFor([&] { return m.state() == DLE_COMPLETE; }));
        EXPECT_TRUE(testing::readWholeFile(h.outDir() + "/file.bin") == h.server.content);
        EXPECT_EQ(m.stop(), 0);
    }
    closeEngineLog();
}

}  // namespace
}  // namespace gde
