// The library log file when root writes it in the console user's folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>

#include "signin/platform/LibraryLog.h"
#include "signin/platform/LogTargetDefault.h"
#include "signin/platform/tests/LogScope.h"
#include "signin/platform/tests/StatOf.h"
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

    // A rotated copy too.
    lumaris::testing::TempDir dir;
    lumaris::testing::WriteFile(dir / "ZOLClient_app.log", "old\n");
    LogTargetDefault target("ZOL");
    ASSERT_TRUE(target.Open("ZOLClient_app.log", dir.Path().c_str()));
    ASSERT_TRUE(target.Open());
    int copies = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir.Path())) {
        if (!std::regex_match(entry.path().filename().string(), std::regex("ZOLClient_app .+\\.log")))
            continue;
        ++copies;
        struct stat copy = StatOf(entry.path().string());
        EXPECT_EQ(copy.st_uid, kConsoleUid);
        EXPECT_EQ(copy.st_mode & 07777, 0600u);
    }
    EXPECT_EQ(copies, 1);
}

TEST(LogFileAsRoot, PlantedLinksAreNotFollowed) {
    REQUIRE_ROOT();
    enum class Plant { Symlink, HardLink };
    for (Plant plant : {Plant::Symlink, Plant::HardLink}) {
        LogScope scope;
        lumaris::testing::MakeDirs(scope.LogFolder());
        const std::string victim = scope.LogFolder() + "/victim";
        lumaris::testing::WriteFile(victim, "precious\n");
        if (plant == Plant::Symlink) {
            ASSERT_EQ(::symlink(victim.c_str(), scope.DefaultLog().c_str()), 0);
        } else {
            ASSERT_EQ(::link(victim.c_str(), scope.DefaultLog().c_str()), 0);
        }
        const struct stat before = StatOf(victim);
        WriteOneLine();
        EXPECT_EQ(lumaris::testing::ReadFile(victim), "precious\n");
        const struct stat after = StatOf(victim);
        EXPECT_EQ(after.st_uid, before.st_uid);
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_EQ(S_ISLNK(StatOf(scope.DefaultLog()).st_mode), plant == Plant::Symlink);
    }
}
