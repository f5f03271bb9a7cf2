// The library log file when root writes it in the console user's folder.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <filesystem>
#include <regex>

#include "signin/platform/LibraryLog.h"
#include "signin/platform/LogTargetDefault.h"
#include "signin/platform/tests/LogScope.h"
#include "signin/platform/tests/StatOf.h"
#include "testing/support/ChildWait.h"
#include "testing/support/TempDir.h"

using orvex::zol::internal::Logger;
using orvex::zol::internal::LogTargetDefault;
using orvex::zol::internal::WithLibraryLogger;
using signin_tests::LogScope;
using signin_tests::StatOf;

namespace {

constexpr uid_t kConsoleUid = 1000;  // the profile's console user when root runs the tests

#define REQUIRE_ROOT() \
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the log file is given to another user"

// Sends one line through the library's logger. The tests look at what this does to the default
// log: the file is made, or a link planted under its name is left alone.
void WriteOneLine() {
    WithLibraryLogger("Test", [](Logger& log) { log.LogInfo("%s", "line"); });
}

}  // namespace

TEST(LogFileAsRoot, FilesRootMakesBelongToTheConsoleUser) {
    REQUIRE_ROOT();
    LogScope scope;
    WriteOneLine();
    struct stat st = StatOf(scope.DefaultLog());
    EXPECT_EQ(st.st_uid, kConsoleUid);
    EXPECT_EQ(st.st_gid, kConsoleUid);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    // A rotated copy in a folder outside the home (root's own place) is made as root.
    lumaris::testing::TempDir dir;
    lumaris::testing::WriteFile(dir / "ZOLClient_app.log", "old\n");
    LogTargetDefault target("ZOL");
    ASSERT_TRUE(target.Open("ZOLClient_app.log", dir.Path().c_str()));
    ASSERT_TRUE(target.Open());
    int copies = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir.Path())) {
        // The space after ZOLClient_app keeps the live ZOLClient_app.log out of the count; only a
        // name with more text before ".log" is taken as a copy.
        if (!std::regex_match(entry.path().filename().string(), std::regex("ZOLClient_app .+\\.log")))
            continue;
        ++copies;
        struct stat copy = StatOf(entry.path().string());
        EXPECT_EQ(copy.st_uid, 0u);
        EXPECT_EQ(copy.st_mode & 07777, 0600u);
    }
    // Also makes sure that the checks inside the loop ran at all.
    EXPECT_EQ(copies, 1);
}

TEST(LogFileAsRoot, ALogInTheHomeIsMadeAsThePersonHoweverItsFolderIsSpelt) {
    REQUIRE_ROOT();
    LogScope scope;
    const std::string home = scope.Profile().Home();
    // Home is split at its last slash so that the spellings can vary the join: /a/b also becomes
    // /a//b, /a/./b and //a/b. They name one folder but differ as strings, so a plain prefix
    // comparison with home would miss most of them.
    const size_t last = home.rfind('/');
    ASSERT_NE(last, std::string::npos);
    const std::string parent = home.substr(0, last);
    const std::string name = home.substr(last + 1);
    scope.Profile().MakeHomeDirs(home + "/Library/Logs/Other");
    const std::string spellings[] = {home, parent + "//" + name, parent + "/./" + name, "/" + home,
                                     home + "//Library/./Logs"};
    int n = 0;
    for (const std::string& spelt : spellings) {
        SCOPED_TRACE(spelt);
        // A fresh name for each spelling, so the owner found below comes from this round and not
        // from an earlier file.
        const std::string file = "spelt" + std::to_string(n++) + ".log";
        // The fifth spelling already ends in Library/./Logs and needs only /Other; the rest get
        // the whole tail. All five lead to the same folder.
        const std::string folder = spelt == spellings[4] ? spelt + "/Other" : spelt + "/Library/Logs/Other";
        LogTargetDefault target("ZOL");
        ASSERT_TRUE(target.Open(file.c_str(), folder.c_str()));
        ASSERT_TRUE(target.Open());
        // Looked up through the plain spelling, which also shows that the file landed in the
        // expected folder.
        const struct stat st = StatOf(home + "/Library/Logs/Other/" + file);
        EXPECT_EQ(st.st_uid, kConsoleUid);
        EXPECT_EQ(st.st_gid, kConsoleUid);
    }
}

TEST(LogFileAsRoot, PlantedLinksAreNotFollowed) {
    REQUIRE_ROOT();
    enum class Plant { Symlink, HardLink };
    for (Plant plant : {Plant::Symlink, Plant::HardLink}) {
        LogScope scope;
        scope.Profile().MakeHomeDirs(scope.LogFolder());
        // The victim lies in the log folder itself because a hard link cannot cross file systems.
        const std::string victim = scope.LogFolder() + "/victim";
        lumaris::testing::WriteFile(victim, "precious\n");
        if (plant == Plant::Symlink) {
            ASSERT_EQ(::symlink(victim.c_str(), scope.DefaultLog().c_str()), 0);
        } else {
            // With a hard link the log's name is the victim file itself, so a line written to the
            // log would appear in the victim's text.
            ASSERT_EQ(::link(victim.c_str(), scope.DefaultLog().c_str()), 0);
        }
        const struct stat before = StatOf(victim);
        WriteOneLine();
        EXPECT_EQ(lumaris::testing::ReadFile(victim), "precious\n");
        const struct stat after = StatOf(victim);
        EXPECT_EQ(after.st_uid, before.st_uid);
        EXPECT_EQ(after.st_mode, before.st_mode);
        // The symlink must still be in place, neither removed nor replaced by a real log. For the
        // hard link this says only that no symlink took its place.
        EXPECT_EQ(S_ISLNK(StatOf(scope.DefaultLog()).st_mode), plant == Plant::Symlink);
    }
}

TEST(LogFileAsRoot, RotationWritesAtMostItsBoundAndEmptiesALongerLog) {
    REQUIRE_ROOT();
    LogScope scope;  // the library's own default log stays in the test's home
    constexpr uint64_t kBound = LogTargetDefault::kRotatedCopyLimit;
    struct Row {
        const char* name;
        off_t size;            // of the user's sparse log
        rlim_t fileSizeLimit;  // what root may write to one file: a disk that fills up
        uintmax_t kept;        // what the rotated copies hold after the first run
    };
    // Five bounds are multiplied out before halving, giving two and a half. off_t{50} widens the
    // number before the shift, as 50 << 30 would overflow an int. In the second row 1 << 20 bytes
    // could be written, yet the copies must hold 0: a copy that fails partway leaves no data
    // behind.
    const Row rows[] = {
        {"a log of two and a half times the bound", static_cast<off_t>(5 * kBound / 2), RLIM_INFINITY, kBound},
        {"a log of 50 GB on a disk with 1 MB left", off_t{50} << 30, 1 << 20, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        lumaris::testing::TempDir dir;
        const std::string log = dir / "ZOLClient_app.log";
        lumaris::testing::WriteFile(log, "first line\n");
        // Extending by truncate leaves a hole, so even the 50 GB log takes almost no disk space.
        ASSERT_EQ(::truncate(log.c_str(), row.size), 0);
        ASSERT_EQ(::chown(log.c_str(), kConsoleUid, kConsoleUid), 0);
        // This run and the next one, each in a child (a disk that fills up is a limit of the process).
        for (int run = 0; run < 2; ++run) {
            SCOPED_TRACE(run);
            const pid_t child = ::fork();
            ASSERT_GE(child, 0);
            // The child leaves through _exit, which skips the exit handlers and buffered output it
            // inherited from the test process. The codes tell a failed setrlimit (1) from a failed
            // Open (2).
            if (child == 0) {
                // With SIGXFSZ ignored, a write past the limit fails with EFBIG instead of killing
                // the child, much as a write to a full disk fails. The limit binds root too.
                if (row.fileSizeLimit != RLIM_INFINITY) {
                    ::signal(SIGXFSZ, SIG_IGN);
                    const struct rlimit limit = {row.fileSizeLimit, row.fileSizeLimit};
                    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(1);
                }
                LogTargetDefault target("ZOL");
                if (!target.Open("ZOLClient_app.log", dir.Path().c_str()) || !target.Open()) ::_exit(2);
                target.Close();
                ::_exit(0);
            }
            int status = -1;
            lumaris::testing::WaitForExit(child, &status, "the rotating child");
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
            // Sums the copies of both runs, since the folder is kept between them. The total after
            // the second run must equal that after the first, so a second copy with any content
            // would be noticed.
            uintmax_t copied = 0;
            for (const auto& entry : std::filesystem::directory_iterator(dir.Path())) {
                if (entry.path().filename().string().rfind("ZOLClient_app ", 0) == 0) copied += entry.file_size();
            }
            // At most the bound was written, once.
            EXPECT_EQ(copied, row.kept);
            // Emptied: the next run has nothing to copy.
            EXPECT_EQ(std::filesystem::file_size(log), 0u);
        }
    }
}
