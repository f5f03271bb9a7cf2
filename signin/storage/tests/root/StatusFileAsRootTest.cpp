// The identity-status file root writes as the console user: its mode is set whatever root's umask or
// the replaced file's mode, the name only ever holds a whole file, and writers are kept apart until
// the new file is in place and released.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <optional>
#include <vector>

#include "platform/homefiles/HomeFiles.h"
#include "signin/base/ZolOSUtils.h"
#include "signin/storage/tests/ZoluHelperTestSupport.h"
#include "testing/support/Wait.h"

namespace orvex::zol::internal {
namespace {

using testsupport::HelperScope;
using testsupport::ReadText;

#define REQUIRE_ROOT() \
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the file is written as the console user"

// Writes beyond `bytes` fail (EFBIG, not a signal) while it lives, as on a full quota.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &saved_);
        savedHandler_ = ::signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit = saved_;
        limit.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &saved_);
        ::signal(SIGXFSZ, savedHandler_);
    }

private:
    struct rlimit saved_ {};
    sighandler_t savedHandler_ = SIG_DFL;
};

std::vector<std::string> Entries(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.push_back(entry.path().filename());
    return names;
}

TEST(StatusFileAsRoot, TheNameHoldsOnlyAWholeFileOfItsOwnMode) {
    REQUIRE_ROOT();
    const struct {
        const char* name;
        mode_t umask;
        const char* previous;  // the person's file there before, or none
        mode_t previousMode;
        bool failingWrite;
        bool written;
        const char* content;  // what the name holds after, or none
        mode_t mode;
    } cases[] = {
        {"umask 0277, nothing there", 0277, nullptr, 0, false, true, "TAV_ACTIVE", 0600},
        {"umask 0077, a 0644 file there", 0077, "NEWDT", 0644, false, true, "TAV_ACTIVE", 0600},
        {"the write fails, nothing there", 022, nullptr, 0, true, false, nullptr, 0},
        {"the write fails, a file there", 022, "NEWDT", 0644, true, false, "NEWDT", 0644},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HelperScope scope;
        const auto person = lumaris::platform::homefiles::ConsoleUserOwner();
        ASSERT_TRUE(person.has_value());
        ASSERT_NE(person->uid, 0u);
        std::vector<std::string> paths;
        ASSERT_EQ(ZolOSUtils::GetTAVStatusFilePaths(paths), 0);
        ASSERT_EQ(paths.size(), 1u);
        const std::string file = paths.front();
        const std::string folder = std::filesystem::path(file).parent_path();
        if (c.previous) {
            lumaris::testing::WriteFile(file, c.previous);
            ASSERT_EQ(::chown(file.c_str(), person->uid, person->gid), 0);
            ASSERT_EQ(::chmod(file.c_str(), c.previousMode), 0);
        }
        const auto before = Entries(folder);
        bool written;
        {
            std::optional<FileSizeLimit> limit;
            if (c.failingWrite) limit.emplace(4);
            const mode_t saved = ::umask(c.umask);
            written = GetZoluHelper()->UpdateSSOFiles("TAV_ACTIVE");
            ::umask(saved);
        }
        EXPECT_EQ(written, c.written);
        struct stat st {};
        const bool exists = ::lstat(file.c_str(), &st) == 0;
        if (!c.content) {
            EXPECT_FALSE(exists) << "a file of " << (exists ? st.st_size : 0) << " bytes is under the name";
        } else {
            ASSERT_TRUE(exists);
            EXPECT_EQ(ReadText(file), c.content);
            EXPECT_EQ(st.st_mode & 07777, c.mode);
            EXPECT_EQ(st.st_uid, person->uid);
        }
        auto after = Entries(folder);
        if (c.written && !c.previous) std::erase(after, std::filesystem::path(file).filename().string());
        EXPECT_EQ(after.size(), before.size()) << "left behind: " << ::testing::PrintToString(after);
        ZoluHelper::ReleaseInstance();
    }
}

// A second writer that comes once the first has renamed its file into place, but before the first
// released its lock, is kept out (it gives up, as with any lock it cannot have); afterwards it writes.
TEST(StatusFileAsRoot, WritersAreKeptApartAcrossTheRename) {
    REQUIRE_ROOT();
    HelperScope scope;
    std::vector<std::string> paths;
    ASSERT_EQ(ZolOSUtils::GetTAVStatusFilePaths(paths), 0);
    ASSERT_EQ(paths.size(), 1u);
    const std::string file = paths.front();

    lumaris::testing::Signal inside;
    lumaris::testing::Signal release;
    std::atomic<bool> first{true};
    testhooks::SetStatusWrittenHook([&] {
        if (!first.exchange(false)) return;
        inside.Notify();
        release.WaitQuietly();
    });
    struct ClearHook {
        ~ClearHook() { testhooks::SetStatusWrittenHook(nullptr); }
    } clearHook;
    struct Release {
        lumaris::testing::Signal& signal;
        ~Release() { signal.Notify(); }
    } releaseOnExit{release};

    auto helper = GetZoluHelper();
    auto firstWriter = std::async(std::launch::async, [helper] { return helper->UpdateSSOFiles("NEWDT"); });
    inside.Wait("the first writer has its file in place");
    const bool secondWhileHeld = helper->UpdateSSOFiles("TAV_ACTIVE");
    EXPECT_EQ(ReadText(file), "NEWDT");
    release.Notify();
    EXPECT_TRUE(lumaris::testing::GetWithin(firstWriter, "the first writer"));
    EXPECT_FALSE(secondWhileHeld) << "a second writer wrote while the first still held the lock";

    EXPECT_TRUE(helper->UpdateSSOFiles("TAV_ACTIVE"));
    EXPECT_EQ(ReadText(file), "TAV_ACTIVE");
    ZoluHelper::ReleaseInstance();
}

}  // namespace
}  // namespace orvex::zol::internal
