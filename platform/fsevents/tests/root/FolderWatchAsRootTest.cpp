// Root's watch acting as itself keeps the walks' rule on each folder of the chain.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <mutex>
#include <string>

#include "platform/fsevents/FolderWatch.h"
#include "testing/support/TempDir.h"
#include "testing/support/Wait.h"

namespace lumaris::platform::fsevents {
namespace {

using namespace std::chrono_literals;

constexpr uid_t kOtherUid = 2002;

// A folder of root's found in another user's folder may have been put there by that user: the watch
// does not follow it (the run ends at once and says why); that user's own folder there is watched.
TEST(FolderWatchAsRoot, FromAnotherUsersFolderOnlyIntoTheirs) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the rule is root's";
    const struct {
        const char* what;
        uid_t folderOwner;  // of the watched folder, in uid kOtherUid's folder
        bool watched;
    } rows[] = {
        {"root's folder in another user's folder", 0, false},
        {"that user's own folder", kOtherUid, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        lumaris::testing::TempDir dir;
        ASSERT_EQ(::chmod(dir.Path().c_str(), 0755), 0);
        const std::string top = dir / "Users", theirs = top + "/bob", folder = theirs + "/Orvex";
        lumaris::testing::MakeDirs(folder);
        ASSERT_EQ(::chown(theirs.c_str(), kOtherUid, kOtherUid), 0);
        ASSERT_EQ(::chown(folder.c_str(), row.folderOwner, row.folderOwner), 0);

        FolderWatch watch(folder, top);
        std::mutex mutex;
        bool ready = false, reported = false;
        auto result = std::async(std::launch::async, [&] {
            return watch.Run(
                [&](const FolderEvent& e) {
                    std::lock_guard<std::mutex> lock(mutex);
                    if (e.name == "flag" && (e.kinds & kWritten)) reported = true;
                },
                [&] {
                    lumaris::testing::WriteFile(folder + "/flag", "SIGNIN");
                    std::lock_guard<std::mutex> lock(mutex);
                    ready = true;
                });
        });
        // Reported, or (refused) ended at once; a watch that started where it must not is seen at once.
        lumaris::testing::WaitUntilQuietly([&] {
            std::lock_guard<std::mutex> lock(mutex);
            return reported || (!row.watched && ready) || result.wait_for(0s) == std::future_status::ready;
        });
        watch.Stop();
        const WatchResult ended = lumaris::testing::GetWithin(result, "the watch's run to return");
        std::lock_guard<std::mutex> lock(mutex);
        if (row.watched) {
            EXPECT_EQ(ended, WatchResult::kStopped) << watch.Why();
            EXPECT_TRUE(reported);
        } else {
            EXPECT_EQ(ended, WatchResult::kCannotWatch);
            EXPECT_NE(watch.Why().find(folder + " is refused: a folder of root's in a folder of uid 2002's"),
                      std::string::npos)
                << watch.Why();
            EXPECT_FALSE(ready);
        }
    }
}

}  // namespace
}  // namespace lumaris::platform::fsevents
