/*
 * Checks which folders OSUtils names and creates, and with what mode, owner and status.
 * ProfileScope supplies a made-up root, home and console user; further keys move the process home
 * or remove the console user. The functions return 0 for success, and the tests put files or links
 * in the way to see that a refused call leaves both its output and the obstacle alone. Umask,
 * TMPDIR and the remembered workflow id belong to the whole process, so the tests that touch them
 * restore or reset them.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>

#include "signin/platform/OSUtils.h"
#include "signin/platform/tests/LogScope.h"
#include "signin/platform/tests/StatOf.h"
#include "testing/support/ProfileScope.h"
#include "testing/support/TempDir.h"

using lumaris::testing::MakeDirs;
using lumaris::testing::ProfileScope;
using lumaris::testing::WriteFile;
using orvex::zol::internal::OSUtils;
using orvex::zol::internal::PxbWorkflowIdRecord;
using signin_tests::LinesWith;
using signin_tests::LogScope;
using signin_tests::StatOf;

namespace {

// Profile keys that place the home of the running process, as opposed to the console user's home,
// in a folder of the test.
Json::Value ProcessHomeAt(const std::string& folder) {
    Json::Value extra(Json::objectValue);
    extra["processHome"] = folder;
    return extra;
}

// An explicit null stands for nobody at the console. The process home is set along with it,
// because that is where the folders then go.
Json::Value NobodyAtTheConsole(const std::string& processHome) {
    Json::Value extra = ProcessHomeAt(processHome);
    extra["consoleUser"] = Json::Value::null;
    return extra;
}

// Sets the process-wide umask for one scope. The destructor puts the old one back even when a
// failed ASSERT leaves the test early.
class UmaskScope {
public:
    // umask returns the mask it replaces, so one call both sets the new value and saves the old.
    explicit UmaskScope(mode_t mask) : previous_(::umask(mask)) {}
    ~UmaskScope() { ::umask(previous_); }

private:
    mode_t previous_;
};

}  // namespace

TEST(OSUtilsFolders, LogFolderUnderTheConsoleUsersHome) {
    ProfileScope profile;
    std::string path;
    EXPECT_EQ(OSUtils::GetZolLogsFolderPath(path), 0);
    EXPECT_EQ(path, profile.Home() + "/Library/Logs/ZOL");
    // Each created level is checked, not just the last: a private ZOL folder below an open Library
    // would pass a check of the final path alone.
    for (const char* folder : {"/Library", "/Library/Logs", "/Library/Logs/ZOL"}) {
        struct stat st = StatOf(profile.Home() + folder);
        EXPECT_TRUE(S_ISDIR(st.st_mode)) << folder;
        EXPECT_EQ(st.st_mode & 07777, 0700u) << folder;
    }
    // Only root can give a folder away. Under root the owner must be uid 1000, the console user of
    // the profile; otherwise it stays the uid that runs the test.
    EXPECT_EQ(StatOf(path).st_uid, ::getuid() == 0 ? 1000u : ::getuid());  // the console user's

    std::string logs;
    EXPECT_EQ(OSUtils::GetLogsFolderPath(logs), 0);
    EXPECT_EQ(logs, profile.Home() + "/Library/Logs");
    std::string library;
    EXPECT_EQ(OSUtils::GetLibraryZolFolderPath(library), 0);
    EXPECT_EQ(library, profile.Home() + "/Library/ZOL");
    EXPECT_EQ(StatOf(library).st_mode & 07777, 0700u);
    std::string appSupport;
    EXPECT_EQ(OSUtils::GetUserAppSupportFolderPath(appSupport), 0);
    EXPECT_EQ(appSupport, profile.Home() + "/Library/Application Support");
    std::string home;
    EXPECT_TRUE(OSUtils::GetConsoleUserHomeFolder(home));
    EXPECT_EQ(home, profile.Home());
}

TEST(OSUtilsFolders, NobodyAtTheConsoleGivesTheProcessHomeAndStatusOne) {
    ProfileScope profile;
    profile.Update(NobodyAtTheConsole(profile.Dir() + "/self"));
    MakeDirs(profile.Dir() + "/self");
    std::string path;
    // Status 1 comes with a usable path here, while a blocked folder chain also returns 1 and
    // leaves the path untouched. A caller cannot tell the two apart by the status alone.
    EXPECT_EQ(OSUtils::GetZolLogsFolderPath(path), 1);
    EXPECT_EQ(path, profile.Dir() + "/self/Library/Logs/ZOL");
    const int folder = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    EXPECT_GE(folder, 0);
    EXPECT_EQ(OSUtils::SetOwnerToConsoleUser(folder), 1);
    // EXPECT_GE does not end the test, so a failed open can get this far with -1.
    if (folder >= 0) ::close(folder);
    std::string library;
    // The same situation gives status 0 for this folder; the missing console user shows in the log
    // folder's status but not here.
    EXPECT_EQ(OSUtils::GetLibraryZolFolderPath(library), 0);
    EXPECT_EQ(library, profile.Dir() + "/self/Library/ZOL");
}

TEST(OSUtilsFolders, FolderChainsRefuseFilesAndLinks) {
    ProfileScope profile;
    const std::string home = profile.Home();
    MakeDirs(home + "/Library");
    WriteFile(home + "/Library/ZOL", "a file where the folder belongs");
    MakeDirs(profile.Dir() + "/elsewhere");
    // Taken before the link exists, so that a mode or owner change made through the link shows up
    // in the comparison below.
    const struct stat before = StatOf(profile.Dir() + "/elsewhere");
    MakeDirs(home + "/Library/Logs");
    // The link leads to a real folder, so a check that follows links would accept it. The call
    // must refuse the link itself.
    ASSERT_EQ(::symlink((profile.Dir() + "/elsewhere").c_str(), (home + "/Library/Logs/ZOL").c_str()), 0);

    std::string path = "untouched";
    EXPECT_EQ(OSUtils::GetLibraryZolFolderPath(path), 1);
    EXPECT_EQ(OSUtils::GetZolLogsFolderPath(path), 1);
    EXPECT_EQ(path, "untouched");
    const struct stat after = StatOf(profile.Dir() + "/elsewhere");
    EXPECT_EQ(after.st_mode, before.st_mode);  // the link's target is left alone
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_TRUE(S_ISLNK(StatOf(home + "/Library/Logs/ZOL").st_mode));

    // A second profile blocks the chain at its first level, where the one above blocked the last.
    ProfileScope other;
    WriteFile(other.Home() + "/Library", "a file");
    EXPECT_EQ(OSUtils::GetLibraryZolFolderPath(path), 1);
    EXPECT_EQ(OSUtils::GetLogsFolderPath(path), 1);
    EXPECT_EQ(path, "untouched");
}

TEST(OSUtilsFolders, CreateDirectoryRecursiveSetsModeWhateverTheUmask) {
    lumaris::testing::TempDir tmp;
    // With this mask a plain mkdir with mode 0775 yields 0700, as 0775 & ~077 is 0700. The
    // expected 0775 therefore needs the mode to be set after creation.
    UmaskScope mask(077);
    EXPECT_EQ(OSUtils::CreateDirectoryRecursive(tmp / "a/b/c"), 0);
    for (const char* level : {"a", "a/b", "a/b/c"})
        EXPECT_EQ(StatOf(tmp / level).st_mode & 07777, 0775u) << level;
    ASSERT_EQ(::chmod((tmp / "a/b/c").c_str(), 0700), 0);
    ASSERT_EQ(::chmod((tmp / "a").c_str(), 0700), 0);
    // The last folder is put back to 0775 although it already exists, and the trailing slash makes
    // no difference. Its parent "a" keeps the 0700 it was given.
    EXPECT_EQ(OSUtils::CreateDirectoryRecursive(tmp / "a/b/c/"), 0);
    EXPECT_EQ(StatOf(tmp / "a/b/c").st_mode & 07777, 0775u);
    EXPECT_EQ(StatOf(tmp / "a").st_mode & 07777, 0700u);  // existing parents are not touched
    EXPECT_EQ(OSUtils::CreateDirectoryRecursive(""), 1);
    WriteFile(tmp / "file", "x");
    ::chmod((tmp / "file").c_str(), 0600);
    EXPECT_EQ(OSUtils::CreateDirectoryRecursive(tmp / "file"), 1);
    // The mode is set on folders alone: a file at the path is refused before its 0600 changes.
    EXPECT_EQ(StatOf(tmp / "file").st_mode & 07777, 0600u);
    EXPECT_EQ(OSUtils::CreateDirectoryRecursive(tmp / "file/below"), 1);
}

TEST(OSUtilsFolders, ExistenceChecks) {
    lumaris::testing::TempDir tmp;
    WriteFile(tmp / "file", "x");
    ASSERT_EQ(::symlink((tmp / "file").c_str(), (tmp / "link").c_str()), 0);
    struct Case {
        std::string path;
        // These are statuses, not booleans: 0 means present and 1 means absent or of the other
        // kind. The link case shows that the regular-file check follows links.
        int32_t regular, folder;
    };
    const Case cases[] = {
        {tmp / "file", 0, 1}, {tmp / "link", 0, 1}, {tmp.Path(), 1, 0}, {tmp / "missing", 1, 1}, {"", 1, 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(OSUtils::CheckRegularFileExists(c.path), c.regular) << c.path;
        EXPECT_EQ(OSUtils::CheckDirectoryExists(c.path), c.folder) << c.path;
    }
}

TEST(OSUtilsFolders, TempAndMachineFolders) {
    ProfileScope profile;
    // The optional keeps "not set" apart from "set to nothing". It also holds a copy, because the
    // pointer from getenv may go stale once setenv changes the variable.
    std::optional<std::string> saved;
    if (const char* v = std::getenv("TMPDIR")) saved = v;
    std::string path;
    ::setenv("TMPDIR", "/var/tmp/zol", 1);
    EXPECT_EQ(OSUtils::GetTempFolderPath(path), 0);
    // The result ends in exactly one slash whether or not the variable did, so callers can append
    // a name directly.
    EXPECT_EQ(path, "/var/tmp/zol/");
    ::setenv("TMPDIR", "/var/tmp/zol/", 1);
    EXPECT_EQ(OSUtils::GetTempFolderPath(path), 0);
    EXPECT_EQ(path, "/var/tmp/zol/");
    ::unsetenv("TMPDIR");
    EXPECT_EQ(OSUtils::GetTempFolderPath(path), 0);
    EXPECT_EQ(path, profile.Root() + "/tmp/");
    // If the variable was not set at the start, the unsetenv above has already restored that
    // state.
    if (saved) ::setenv("TMPDIR", saved->c_str(), 1);

    EXPECT_EQ(OSUtils::GetOrvexAppSupportFolderPath(path), 0);
    EXPECT_EQ(path, profile.Root() + "/Library/Application Support/Orvex/");
    std::string second;
    EXPECT_EQ(OSUtils::GetOrvexAppSupportFolder(second), 0);
    EXPECT_EQ(second, path);
}

TEST(OSUtilsFolders, AppGroupContainerAndLicflagsArePrivate) {
    ProfileScope profile;
    const std::string self = profile.Dir() + "/self";
    MakeDirs(self);
    profile.Update(ProcessHomeAt(self));
    // Under this common mask a folder made with mode 0777 ends up 0755, readable by others. The
    // 0700 checked below must come from the code, not from a strict umask.
    UmaskScope mask(022);
    const std::string container = self + "/Library/Group Containers/K7RW4PX9TB.com.orvex.ZOL";
    std::string path;
    EXPECT_EQ(OSUtils::GetFsStorageFolderLocation(path), 0);
    EXPECT_EQ(path, container);
    EXPECT_EQ(OSUtils::GetSandboxedFolderPath(path), 0);
    EXPECT_EQ(path, container + "/licflags");
    EXPECT_EQ(OSUtils::GetSandboxedNotificationFilePath(path), 0);
    EXPECT_EQ(path, container + "/licflags/.zolsignon2");
    for (const std::string& folder : {self + "/Library/Group Containers", container, container + "/licflags"})
        EXPECT_EQ(StatOf(folder).st_mode & 07777, 0700u) << folder;

    ProfileScope broken;
    const std::string other = broken.Dir() + "/self";
    MakeDirs(other + "/Library");
    WriteFile(other + "/Library/Group Containers", "a file");
    broken.Update(ProcessHomeAt(other));
    path = "untouched";
    EXPECT_EQ(OSUtils::GetFsStorageFolderLocation(path), 1);
    // The sandboxed folder and the file inside it lie below the container, so one file in place of
    // "Group Containers" makes all three calls fail.
    EXPECT_EQ(OSUtils::GetSandboxedFolderPath(path), 1);
    EXPECT_EQ(OSUtils::GetSandboxedNotificationFilePath(path), 1);
    EXPECT_EQ(path, "untouched");
}

TEST(OSUtilsFolders, WorkflowIdIsReadOncePerProcess) {
    ProfileScope profile;
    const std::string self = profile.Dir() + "/self";
    const std::string file = self + "/Library/Application Support/Orvex/OOBE/temp_pxb_wid";
    MakeDirs(self + "/Library/Application Support/Orvex/OOBE");
    profile.Update(ProcessHomeAt(self));
    // The braced id takes 38 characters, 36 plus two braces, and 12 more follow to make 50.
    const std::string fifty = "{12345678-90ab-cdef-1234-567890abcdef}0123456789AB";
    struct Case {
        std::string content;
        int32_t status;
        std::string id;
    };
    // 37 characters are too few and leave the id as it was. From 38 on, the first 38 are taken and
    // the rest ignored.
    const Case cases[] = {
        {fifty.substr(0, 37), 1, "before"},
        {fifty, 0, fifty.substr(0, 38)},
        {fifty.substr(0, 38), 0, fifty.substr(0, 38)},
    };
    for (const auto& c : cases) {
        // The outcome of the first read is kept for the process, so without this reset the later
        // cases would see the first case's failure.
        orvex::zol::internal::testhooks::ResetTempPxbWid();
        WriteFile(file, c.content);
        // 7 is a status that no case expects, which proves that the call sets it.
        PxbWorkflowIdRecord record{"before", 7};
        OSUtils::GetTempPxbWid(record);
        EXPECT_EQ(record.status, c.status) << c.content;
        EXPECT_EQ(record.id, c.id) << c.content;
    }

    // After a failed first attempt the file is not read again.
    orvex::zol::internal::testhooks::ResetTempPxbWid();
    ::unlink(file.c_str());
    PxbWorkflowIdRecord record;
    OSUtils::GetTempPxbWid(record);
    EXPECT_EQ(record.status, 1);
    // The file is now valid, yet the second call must still report the remembered failure and an
    // empty id.
    WriteFile(file, fifty);
    OSUtils::GetTempPxbWid(record);
    EXPECT_EQ(record.status, 1);
    EXPECT_EQ(record.id, "");
    std::lock_guard<std::mutex> lock(OSUtils::TempPxbWidMutex());
    EXPECT_TRUE(OSUtils::TempPxbWidAttempted());
}

TEST(OSUtilsFolders, ContainerFailuresAreLogged) {
    struct Case {
        const char* blocker;  // a file planted below the process home
        const char* line;
    };
    const Case cases[] = {
        {"Library", "GetFsStorageFolderLocation: Failed in creating app group folder in mac"},
        {"Library", "GetSandboxedFolderPath: Failed in creating app group folder in mac"},
        {"Library/Group Containers/K7RW4PX9TB.com.orvex.ZOL/licflags",
         "GetSandboxedFolderPath: Failed in creating licflags folder in mac"},
    };
    for (const auto& c : cases) {
        lumaris::testing::TempDir home;
        // A new scope per case gives each one a log of its own. Only the process home is blocked.
        LogScope scope(ProcessHomeAt(home.Path()));
        std::string blocker = home / c.blocker;
        // Cutting at the last slash gives the parent folder. For "Library" that is the home
        // itself; for "licflags" the whole container is created, so that just the last step fails.
        lumaris::testing::MakeDirs(blocker.substr(0, blocker.rfind('/')));
        lumaris::testing::WriteFile(blocker, "");
        std::string path = "unchanged";
        // The expected line begins with the name of the function that must log it, so the line
        // also selects the call.
        if (std::string(c.line).starts_with("GetFs")) {
            EXPECT_EQ(OSUtils::GetFsStorageFolderLocation(path), 1);
        } else {
            EXPECT_EQ(OSUtils::GetSandboxedFolderPath(path), 1);
        }
        EXPECT_EQ(path, "unchanged");
        auto lines = LinesWith(scope.DefaultLog(), "Component=zol-lib_OSUtils");
        // One failure gives one line: when the container cannot be made, GetSandboxedFolderPath
        // logs under its own name without a second line from GetFsStorageFolderLocation. ASSERT is
        // needed because lines[0] is read next.
        ASSERT_EQ(lines.size(), 1u) << c.line;
        EXPECT_TRUE(lines[0].ends_with(std::string("Description=\"") + c.line + "\"")) << lines[0];
    }
}
