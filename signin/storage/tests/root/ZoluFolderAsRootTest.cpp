// What another local user (uid 2001) made in the shared temporary folder before root's helper
// commands: root's commands still reach the helper, and the other user's entries stay as they were.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <vector>

#include "signin/base/ZolOSUtils.h"
#include "signin/storage/tests/ZoluHelperTestSupport.h"
#include "testing/support/FifoGuard.h"

namespace orvex::zol::internal {
namespace {

using testsupport::HelperScope;
using testsupport::ReadText;

constexpr uid_t kOtherUid = 2001;

#define REQUIRE_ROOT() \
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the layouts belong to another user"

// Lists one level only, sorted because directory_iterator promises no order and the result is
// compared with an exact list.
std::vector<std::string> Entries(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// In each layout three commands run past the planted entry: a save, a read of what was saved, and
// a proxy command whose report shows which command file the helper was given. Afterwards the entry
// must be the same one, and nothing else may be left beside it.
TEST(ZoluFolderAsRoot, WhatAnotherUserMadeInTheTemporaryFolderStopsNoCommand) {
    REQUIRE_ROOT();
    struct Layout {
        const char* name;
        // Makes the entry at the path (root's fixed folder name of old); `outside` is root's own.
        std::function<void(const std::string& path, const std::string& outside)> prepare;
    };
    const Layout layouts[] = {
        {"a folder of another user, 0700",
         [](const std::string& path, const std::string&) { ASSERT_EQ(::mkdir(path.c_str(), 0700), 0); }},
        {"a folder of another user, open to all",
         [](const std::string& path, const std::string&) {
             ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
             // The umask cuts the mode given to mkdir, so that 0777 under umask 022 would give
             // 0755; chmod sets it in full.
             ASSERT_EQ(::chmod(path.c_str(), 0777), 0);
         }},
        {"a link to a folder of root's",
         [](const std::string& path, const std::string& outside) {
             // The target is a 0700 folder of root's own, so a check that followed the link would
             // find nothing amiss. Files written through it would show up in outside.
             ASSERT_EQ(::symlink(outside.c_str(), path.c_str()), 0);
         }},
        {"a dangling link",
         [](const std::string& path, const std::string& outside) {
             ASSERT_EQ(::symlink((outside + "/made-by-root").c_str(), path.c_str()), 0);
         }},
        {"a file of another user",
         [](const std::string& path, const std::string&) { lumaris::testing::WriteFile(path, "mine"); }},
        {"a FIFO of another user",
         [](const std::string& path, const std::string&) { ASSERT_EQ(::mkfifo(path.c_str(), 0666), 0); }},
    };
    for (const Layout& layout : layouts) {
        SCOPED_TRACE(layout.name);
        HelperScope scope;
        scope.InstallHelper();
        // Replaces the private 0700 set by HelperScope with the mode of a shared temporary folder:
        // anyone may add entries, and the sticky bit keeps users from removing each other's.
        ASSERT_EQ(::chmod(scope.tmp.Path().c_str(), 01777), 0);
        const std::string outside = scope.work / "outside";
        ASSERT_EQ(::mkdir(outside.c_str(), 0700), 0);
        // The test runs only as root, so the name is zolu-0.
        const std::string planted = scope.tmp.Path() + "/zolu-" + std::to_string(::geteuid());
        layout.prepare(planted, outside);
        // lchown hands over the link itself; chown would follow it, giving away root's folder in
        // one row and failing on the missing target in another.
        ASSERT_EQ(::lchown(planted.c_str(), kOtherUid, kOtherUid), 0);
        struct stat before {};
        ASSERT_EQ(::lstat(planted.c_str(), &before), 0);

        // Set up before the first command, so that an open of the planted FIFO by any of them is
        // noticed.
        lumaris::testing::FifoGuard fifo(planted);
        auto helper = GetZoluHelper();
        EXPECT_EQ(helper->ZOLUSaveToStorage("svc", "acct", "saved by root"), 0);
        std::string data;
        EXPECT_EQ(helper->ZOLUGetItemFromStorage("svc", "acct", data, nullptr), 0);
        EXPECT_EQ(data, "saved by root");
        // Clears a report left by the two commands above, so that the wait below is for the one
        // from SetProxyCredentials. Removing a file that is not there is no error.
        std::filesystem::remove(scope.work / "report.json");
        EXPECT_EQ(helper->SetProxyCredentials("bob", "s3cret"), 0);
        // The command's return does not show that the report is written yet, so it is polled for.
        const bool reported = HelperScope::Eventually([&] { return scope.Report().isObject(); });
        EXPECT_TRUE(reported) << "the helper did not run";
        if (reported) {
            const std::string file = scope.Report()["commandFile"].asString();
            EXPECT_EQ(file.rfind(scope.tmp.Path() + "/zolu-", 0), 0u) << file;
            // rfind from position 0 tests for a prefix. The slash matters: <tmp>/zolu-0/x is
            // rejected, while a file in a new folder such as <tmp>/zolu-0abc passes.
            EXPECT_EQ(file.rfind(planted + "/", 0), std::string::npos) << file;
            EXPECT_NE(scope.Report()["command"].asString().find("<proxypassword>s3cret</proxypassword>"),
                      std::string::npos);
        }

        // Polled because command files may still be being cleared. The list must equal the planted
        // name alone, so both a leftover and a missing entry fail.
        EXPECT_TRUE(HelperScope::Eventually([&] {
            return Entries(scope.tmp.Path()) ==
                   std::vector<std::string>{planted.substr(planted.rfind('/') + 1)};
        })) << "root left a folder or file in the temporary folder: "
            << ::testing::PrintToString(Entries(scope.tmp.Path()));
        fifo.Stop();
        EXPECT_FALSE(fifo.Waited()) << "root opened the FIFO";
        struct stat after {};
        ASSERT_EQ(::lstat(planted.c_str(), &after), 0);
        // The same inode shows that the entry was not removed and made again; st_mode covers the
        // file type as well as the permissions.
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_uid, kOtherUid);
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_TRUE(std::filesystem::is_empty(outside)) << "root wrote through the link";
        ZoluHelper::ReleaseInstance();
    }
}


// The identity-status file in the console user's folder is locked and written as that user: a file
// made there is theirs, and a root-only file left there is neither opened nor replaced.
TEST(ZoluFolderAsRoot, TheStatusFileIsWrittenAsTheConsoleUser) {
    REQUIRE_ROOT();
    const struct {
        const char* name;
        bool rootLeftover;
        bool written;
    } cases[] = {
        {"nothing there", false, true},
        {"a root-only file left there", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HelperScope scope;
        std::vector<std::string> paths;
        ASSERT_EQ(ZolOSUtils::GetTAVStatusFilePaths(paths), 0);
        ASSERT_EQ(paths.size(), 1u);
        const std::string file = paths.front();
        if (c.rootLeftover) {
            lumaris::testing::WriteFile(file, "OLD");
            // The test writes this file as root, so 0600 closes it to the console user, and a
            // writer acting as that user cannot open it.
            ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
        }
        EXPECT_EQ(GetZoluHelper()->UpdateSSOFiles("TAV_ACTIVE"), c.written);
        struct stat st {};
        ASSERT_EQ(::lstat(file.c_str(), &st), 0);
        // 1000 is the profile's console user when root runs the tests; the leftover must still be
        // root's and, as checked next, still hold its old text.
        EXPECT_EQ(st.st_uid, c.written ? 1000u : 0u);
        EXPECT_EQ(ReadText(file), c.written ? "TAV_ACTIVE" : "OLD");
        ZoluHelper::ReleaseInstance();
    }
}

}  // namespace
}  // namespace orvex::zol::internal
