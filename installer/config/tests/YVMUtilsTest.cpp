/*
 * Tests the checks on the temporary folders, the platform and error type names, and the start of
 * the activity monitor. The folder tests work below the root of a ProfileScope, so "/tmp" in a log
 * line is Root() + "/tmp" on disk. Permissions travel as decimal text: mode 01777 is read back as
 * "1023" and 0755 as "493". The monitors are small shell scripts that leave a mark file, which
 * shows that the process really ran. PATH belongs to the whole process, so the tests that change
 * it put it back.
 */
#include "installer/config/YVMUtils.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>

#include "installer/config/tests/ModuleLogCapture.h"
#include "testing/support/ProfileScope.h"
#include "testing/support/TesterAtConsole.h"
#include "testing/support/Wait.h"

namespace fs = std::filesystem;
using lumaris::testing::MakeDirs;
using lumaris::testing::ProfileScope;
using lumaris::testing::WriteFile;

namespace {
// Counts direct entries only; a folder inside counts as one. The iterator throws when the folder
// is missing, which fails the test.
size_t EntryCount(const std::string& folder) {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(folder))
        ++n;
    return n;
}
// The mode is set by chmod after creation because the umask can strip bits from the mode a folder
// is made with. A failed ASSERT_EQ returns from this helper only, so the calling test goes on.
void MakeFolder(const std::string& path, mode_t mode) {
    MakeDirs(path);
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}
}  // namespace

TEST(YVMUtils, PermissionTextsThatAreValid) {
    // The texts are decimal: "1023" is 01777 (512 + 511) and "493" is 0755 (7*64 + 5*8 + 5). The
    // octal spellings are refused, and each folder accepts a value that the other refuses.
    struct Case {
        const char* text;
        bool privateValid, tmpValid;
    } cases[] = {{"1023", true, false},  {"493", false, true},  {"01777", false, false},
                 {"0755", false, false}, {"511", false, false}, {"", false, false}};
    for (const auto& c : cases) {
        EXPECT_EQ(YVMUtils::isPrivateTmpPermissionValid(c.text), c.privateValid) << c.text;
        EXPECT_EQ(YVMUtils::isTmpPermissionValid(c.text), c.tmpValid) << c.text;
    }
}

TEST(YVMUtils, ReadsThePermissionsOfBothTemporaryFolders) {
    ProfileScope scope;
    ModuleLogCapture log;
    std::string text;
    EXPECT_FALSE(YVMUtils::getTmpDirectoryPermission(text));
    EXPECT_TRUE(log.Has(50, "Inside getTmpDirectoryPermission. Error in fetching tmp permission"));
    EXPECT_FALSE(YVMUtils::getPrivateTmpDirectoryPermission(text));
    EXPECT_TRUE(
        log.Has(50, "Inside getPrivateTmpDirectoryPermission. Error in fetching privateTmp permission"));

    MakeFolder(scope.Root() + "/private/tmp", 01777);
    MakeFolder(scope.Root() + "/tmp", 0755);
    EXPECT_TRUE(YVMUtils::getPrivateTmpDirectoryPermission(text));
    EXPECT_EQ(text, "1023");
    EXPECT_TRUE(log.Has(30, "Inside getPrivateTmpDirectoryPermission. Permission of /private/tmp is 1023"));
    EXPECT_TRUE(YVMUtils::getTmpDirectoryPermission(text));
    EXPECT_EQ(text, "493");
    EXPECT_TRUE(log.Has(30, "Inside getTmpDirectoryPermission. Permission of /tmp is 493"));
    for (const auto& line : log.All())
        EXPECT_EQ(line.className, "YVMUtils");

    // The "/tmp" entry itself is read, not what it links to.
    fs::remove(scope.Root() + "/tmp");
    // The relative target leads to the private folder, whose mode would read as 1023. The expected
    // 511 is 0777, the mode Linux reports for a symbolic link itself.
    ASSERT_EQ(::symlink("private/tmp", (scope.Root() + "/tmp").c_str()), 0);
    EXPECT_TRUE(YVMUtils::getTmpDirectoryPermission(text));
    EXPECT_EQ(text, "511");
}

TEST(YVMUtils, WritableTmpIsAccessibleAndKeepsNoProbeFolder) {
    ProfileScope scope;
    MakeFolder(scope.Root() + "/tmp", 01777);
    WriteFile(scope.Root() + "/tmp/existing", "x");
    // Repeated calls would pile up leftovers; the count of 1 below is the file "existing" alone.
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(YVMUtils::isTmpAccessible());
    EXPECT_EQ(EntryCount(scope.Root() + "/tmp"), 1u);
}

TEST(YVMUtils, UnusableTmpFallsBackToThePermissions) {
    ProfileScope scope;
    ModuleLogCapture log;
    // The private folder has the value it needs, 1023, so the result first turns on the mode of
    // /tmp alone: 0755 (493) passes, 0644 (420) does not.
    MakeFolder(scope.Root() + "/private/tmp", 01777);
    // A file where the folder should be: nothing can be made in it, whoever runs the test.
    const std::string tmp = scope.Root() + "/tmp";
    WriteFile(tmp, "");
    ASSERT_EQ(::chmod(tmp.c_str(), 0755), 0);
    EXPECT_TRUE(YVMUtils::isTmpAccessible());

    ASSERT_EQ(::chmod(tmp.c_str(), 0644), 0);
    EXPECT_FALSE(YVMUtils::isTmpAccessible());
    EXPECT_TRUE(log.Has(
        30, "Inside isTmpAccessible. /tmp(420) & /private/tmp(1023) are inaccessible on the machine"));

    // Now /tmp is good again and the private folder lacks the sticky bit: 0777 is 511, not 1023.
    // One wrong folder is enough for false.
    ASSERT_EQ(::chmod(tmp.c_str(), 0755), 0);
    ASSERT_EQ(::chmod((scope.Root() + "/private/tmp").c_str(), 0777), 0);
    EXPECT_FALSE(YVMUtils::isTmpAccessible());
    EXPECT_TRUE(
        log.Has(30, "Inside isTmpAccessible. /tmp(493) & /private/tmp(511) are inaccessible on the machine"));
}

TEST(YVMUtils, PlatformNameFollowsTranslation) {
    Json::Value extra(Json::objectValue);
    extra["translated"] = true;
    ProfileScope scope(extra);
    EXPECT_EQ(getPlatformName(), "macarm64");
    extra["translated"] = false;
    scope.Update(extra);
    EXPECT_EQ(getPlatformName(), "osx10");
}

TEST(YVMUtils, ErrorTypeNames) {
    struct Case {
        int32_t type;
        const char* name;
    } cases[] = {{1, "voz"}, {2, "qwim"}, {3, "yvm"}, {0, "invalid"}, {4, "invalid"}, {-1, "invalid"}};
    for (const auto& c : cases)
        EXPECT_EQ(getErrorTypeName(c.type), c.name) << c.type;
}

TEST(YVMUtils, ActivityMonitorIsStartedWhenThereIsOne) {
    lumaris::testing::TempDir dir;
    const std::string marker = dir / "started";
    const std::string monitor = dir / "monitor";
    WriteFile(monitor, "#!/bin/sh\ntouch \"" + marker + "\"\n");
    ASSERT_EQ(::chmod(monitor.c_str(), 0755), 0);
    Json::Value extra(Json::objectValue);
    extra["tools"]["activity_monitor"] = monitor;
    extra["consoleUser"] = lumaris::testing::ConsoleUserIsTester();
    ProfileScope scope(extra);
    EXPECT_TRUE(YVMUtils::openActivityMonitor());
    // The script runs in its own process and may finish after the call returns, so the mark is
    // polled for up to 200 * 20 ms = 4 s.
    for (int i = 0; i < 200 && !fs::exists(marker); ++i)
        usleep(20000);
    EXPECT_TRUE(fs::exists(marker));

    extra["tools"]["activity_monitor"] = dir / "missing";
    scope.Update(extra);
    EXPECT_FALSE(YVMUtils::openActivityMonitor());

    // No configured monitor and none on PATH.
    extra["tools"] = Json::Value(Json::objectValue);
    scope.Update(extra);
    // Copied into a string because setenv may invalidate the pointer that getenv returned.
    std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
    setenv("PATH", dir.Path().c_str(), 1);
    // EXPECT rather than ASSERT: a failure must still reach the line that restores PATH.
    EXPECT_FALSE(YVMUtils::openActivityMonitor());
    setenv("PATH", path.c_str(), 1);
}

// A monitor found along PATH runs as the console user: a folder on the PATH that a user other than
// root and that user may change is not searched, and the monitor of the next folder is started.
TEST(YVMUtils, ActivityMonitorIsNotTakenFromAFolderAnotherUserMayChange) {
    struct Row {
        const char* name;
        mode_t mode;
        uid_t owner;  // -1: this process's user
    } rows[] = {
        {"every user may write it", 0777, static_cast<uid_t>(-1)},
        {"another user's", 0755, 2001},
    };
    const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Giving a folder to another user needs root, so that row is skipped otherwise.
        if (row.owner != static_cast<uid_t>(-1) && ::geteuid() != 0) {
            std::cout << "skipped without root: " << row.name << "\n";
            continue;
        }
        lumaris::testing::TempDir dir;
        const std::string other = dir / "other";
        const std::string good = dir / "good";
        MakeFolder(good, 0755);
        MakeFolder(other, 0755);
        for (const std::string& folder : {other, good}) {
            const std::string monitor = folder + "/gnome-system-monitor";
            // The mark lies beside the folder, for example other.started next to other, so its
            // name tells which script ran.
            WriteFile(monitor, "#!/bin/sh\ntouch \"" + folder + ".started\"\n");
            ASSERT_EQ(::chmod(monitor.c_str(), 0755), 0);
        }
        if (row.owner != static_cast<uid_t>(-1)) {
            ASSERT_EQ(::chown(other.c_str(), row.owner, row.owner), 0);
            ASSERT_EQ(::chown((other + "/gnome-system-monitor").c_str(), row.owner, row.owner), 0);
        }
        ASSERT_EQ(::chmod(other.c_str(), row.mode), 0);
        Json::Value extra(Json::objectValue);
        extra["consoleUser"] = lumaris::testing::ConsoleUserIsTester();
        ProfileScope scope(extra);
        // The folder to be refused comes first, so a search that did not check it would start its
        // monitor.
        setenv("PATH", (other + ":" + good).c_str(), 1);
        EXPECT_TRUE(YVMUtils::openActivityMonitor());
        setenv("PATH", path.c_str(), 1);
        // One monitor is started at once: whichever it is, its mark comes.
        lumaris::testing::WaitUntilQuietly(
            [&] { return fs::exists(good + ".started") || fs::exists(other + ".started"); },
            lumaris::testing::kPromptBound);
        EXPECT_TRUE(fs::exists(good + ".started"));
        EXPECT_FALSE(fs::exists(other + ".started"));
    }
}
