// Root working in the console user's home while that user (a setresuid child) plays tricks with it:
// nothing is made outside the home, and what root makes there is the user's.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <vector>

#include "signin/base/ZolOSUtils.h"
#include "signin/platform/LogTargetDefault.h"
#include "signin/platform/NotificationFiles.h"
#include "signin/platform/OSUtils.h"
#include "signin/platform/tests/LogScope.h"
#include "signin/platform/tests/StatOf.h"
#include "signin/platform/tests/root/Swapper.h"
#include "testing/support/TempDir.h"

using lumaris::testing::MakeDirs;
using lumaris::testing::ReadFile;
using lumaris::testing::WriteFile;
using orvex::zol::internal::LogTargetDefault;
using orvex::zol::internal::OSUtils;
using orvex::zol::internal::ZolOSUtils;
using orvex::zol::internal::kStatusNotificationFileName;
using signin_tests::LogScope;
using signin_tests::StatOf;
using signin_tests::Swapper;

namespace {

constexpr uid_t kUserUid = 1000;  // the profile's console user when root runs the tests

#define REQUIRE_ROOT() \
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the console user is another user"

// A failed ASSERT returns from this helper only, so the calling test records the failure but goes
// on.
void OwnByUser(const std::string& path) {
    ASSERT_EQ(::chown(path.c_str(), kUserUid, kUserUid), 0) << path;
}

// Counts the entries directly inside the folder, without descending. directory_iterator leaves out
// "." and "..", so an empty folder gives 0, and it throws if the folder cannot be opened.
size_t EntriesIn(const std::string& folder) {
    size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder)) ++count;
    return count;
}

}  // namespace

TEST(HomeFilesAsRoot, TheLogIsNeverCreatedWhereTheUserSwapsALinkIn) {
    REQUIRE_ROOT();
    LogScope scope;
    const std::string home = scope.Profile().Home();
    const std::string logs = home + "/Library/Logs";
    MakeDirs(logs);
    OwnByUser(home);
    // Replacing Logs with a link changes entries of Library, so the user must own Library, not
    // just Logs.
    OwnByUser(home + "/Library");
    OwnByUser(logs);
    const std::string target = scope.Profile().Dir() + "/root-only";
    MakeDirs(target);

    Swapper swapper(logs, target);
    // Not checked, only reported: whether a round opens the log depends on where the swap falls in
    // it, and both results are acceptable as long as target stays empty.
    int opened = 0;
    // The swap races with Open, so one round proves little; repeating it gives the link many
    // chances to appear between two steps of the call.
    for (int round = 0; round < 200; ++round) {
        LogTargetDefault log("ZOL");
        if (log.Open()) ++opened;
        log.Close();
    }
    // Without this check a child that never swapped anything would let the next one pass for no
    // reason.
    EXPECT_TRUE(swapper.Running()) << "the swapping child did not start";
    EXPECT_EQ(EntriesIn(target), 0u) << "files made in the root-owned folder; logs opened in " << opened
                                     << " of 200 rounds";
}

TEST(HomeFilesAsRoot, AnApplicationSupportLinkIsNotFollowed) {
    REQUIRE_ROOT();
    LogScope scope;
    const std::string home = scope.Profile().Home();
    const std::string machine = scope.Profile().Root() + "/Library/Application Support";
    MakeDirs(machine);
    MakeDirs(home + "/Library");
    OwnByUser(home);
    OwnByUser(home + "/Library");
    // The link belongs to root here and leads to a folder that exists, so following it would
    // succeed and leave something in machine.
    ASSERT_EQ(::symlink(machine.c_str(), (home + "/Library/Application Support").c_str()), 0);

    std::vector<std::string> paths;
    EXPECT_EQ(ZolOSUtils::AddStatusNotificationFilePath(paths), 1);
    EXPECT_TRUE(paths.empty());
    EXPECT_EQ(ZolOSUtils::GetSSOFilePaths(paths), 1);
    // This call returns a descriptor on success, hence -1 for failure where the calls above give
    // 1.
    EXPECT_EQ(ZolOSUtils::OpenUserMakerFolder(), -1);
    EXPECT_EQ(EntriesIn(machine), 0u) << "a folder was made in the machine-wide folder";
}

TEST(HomeFilesAsRoot, FoldersAndTheStatusFileRootMakesAreTheUsers) {
    REQUIRE_ROOT();
    LogScope scope;
    const std::string home = scope.Profile().Home();
    OwnByUser(home);
    std::vector<std::string> paths;
    ASSERT_EQ(ZolOSUtils::AddStatusNotificationFilePath(paths), 0);
    // The two upper folders get the usual 0755 and only the innermost one is private. The single
    // call above has to leave all three with the user as owner and group.
    const struct {
        const char* folder;
        mode_t mode;
    } folders[] = {{"/Library", 0755}, {"/Library/Application Support", 0755},
                   {"/Library/Application Support/Orvex", 0700}};
    for (const auto& f : folders) {
        struct stat st = StatOf(home + f.folder);
        EXPECT_EQ(st.st_uid, kUserUid) << f.folder;
        EXPECT_EQ(st.st_gid, kUserUid) << f.folder;
        EXPECT_EQ(st.st_mode & 07777, f.mode) << f.folder;
    }

    // This descriptor serves both writes below, so it is closed only after the second. The file is
    // named relative to it, not by a path that is walked again.
    const int folder = ZolOSUtils::OpenUserMakerFolder();
    ASSERT_GE(folder, 0);
    EXPECT_EQ(ZolOSUtils::WriteStringToFileAt("TAV_ACTIVE", folder, kStatusNotificationFileName, true), 0);
    const std::string status = home + "/Library/Application Support/Orvex/" + kStatusNotificationFileName;
    EXPECT_EQ(ReadFile(status), "TAV_ACTIVE");
    EXPECT_EQ(StatOf(status).st_uid, kUserUid);
    EXPECT_EQ(StatOf(status).st_mode & 07777, 0600u);

    // A link in its place is neither followed nor replaced, and its target keeps owner and mode.
    const std::string victim = scope.Profile().Dir() + "/victim";
    WriteFile(victim, "precious");
    ASSERT_EQ(::chmod(victim.c_str(), 0644), 0);
    // symlink fails with EEXIST if the name is taken, so the file from the first write has to go
    // first.
    ASSERT_EQ(::unlink(status.c_str()), 0);
    ASSERT_EQ(::symlink(victim.c_str(), status.c_str()), 0);
    EXPECT_EQ(ZolOSUtils::WriteStringToFileAt("NEWDT", folder, kStatusNotificationFileName, true), 1);
    ::close(folder);
    EXPECT_EQ(ReadFile(victim), "precious");
    EXPECT_EQ(StatOf(victim).st_uid, 0u);
    EXPECT_EQ(StatOf(victim).st_mode & 07777, 0644u);
    // This holds only because StatOf reports on the link itself and does not follow it.
    EXPECT_TRUE(S_ISLNK(StatOf(status).st_mode));
}
