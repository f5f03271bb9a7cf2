/*
 * Checks the path, file and watcher helpers against real files in a temporary profile.
 * ProfileScope redirects the root, the user's home and, through an update, the process home, so
 * the expected paths are built from its folders. The path helpers report 0 for success and 1 for
 * failure, and the tests also check what happens to the output argument on failure. State that
 * outlives a test, such as the sandbox flag and the workflow id, is put back explicitly.
 */
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <fstream>

#include "signin/base/ZolFileWatcher.h"
#include "signin/base/ZolLibFactory.h"
#include "signin/base/ZolOSUtils.h"
#include "signin/base/ZolPxbWorkflowIdHolder.h"
#include "signin/platform/tests/LogScope.h"
#include "testing/support/FifoGuard.h"
#include "testing/support/ProfileScope.h"

using orvex::zol::internal::ZolFileWatcher;
using orvex::zol::internal::ZolLibFactory;
using orvex::zol::internal::ZolOSUtils;
using orvex::zol::internal::ZolPlatformData;
using orvex::zol::internal::ZolPxbWorkflowIdHolder;

namespace {

// Creates missing parent folders first. The mode is set after writing, so the process's umask does
// not change it.
void WriteFile(const std::string& path, const std::string& content, mode_t mode = 0644) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << content;
    ::chmod(path.c_str(), mode);
}

// A missing file reads as an empty string as well, so an expected "" does not prove that the file
// exists.
std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Keeps the permission bits without the file type and answers 0 if the file cannot be examined.
mode_t ModeOf(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// A profile whose process home is "<tmp>/self", so the application-group container lies there.
Json::Value WithProcessHome(lumaris::testing::ProfileScope& profile) {
    const std::string self = profile.Dir() + "/self";
    std::filesystem::create_directories(self);
    Json::Value extra(Json::objectValue);
    extra["processHome"] = self;
    // Nothing is redirected yet: the caller has to pass the returned settings to the profile's
    // Update.
    return extra;
}

// Sets the flag on the shared factory for the length of a scope. The destructor always goes back
// to false rather than to the earlier value, so nested declarations would not restore the outer
// one.
class SandboxDeclaration {
public:
    explicit SandboxDeclaration(bool declared) { ZolLibFactory::GetInstance()->SetAppSandboxed(declared); }
    ~SandboxDeclaration() { ZolLibFactory::GetInstance()->SetAppSandboxed(false); }
};

}  // namespace

// The shared component's helper is preferred to the one inside the framework, and a candidate
// counts only if it is a file.
TEST(ZolOSUtils, HelperAppCandidatesInOrder) {
    lumaris::testing::ProfileScope profile;
    const std::string base = profile.Root() + "/Library/Application Support/Orvex/";
    const std::string first = base + "SharedComponents/ZOLU/ZOLUHelper.app/Contents/MacOS/ZOLUHelper";
    const std::string second = base + "OOBE/LumarisFramework/Helpers/ZOLUHelper.app/Contents/MacOS/ZOLUHelper";
    std::string path = "untouched";
    // On failure the output is emptied, so a caller does not go on with an old path.
    EXPECT_EQ(ZolOSUtils::GetHelperAppPath(path), 1);
    EXPECT_EQ(path, "");
    std::filesystem::create_directories(first);  // a folder is no executable
    WriteFile(second, "#!", 0755);
    EXPECT_EQ(ZolOSUtils::GetHelperAppPath(path), 0);
    EXPECT_EQ(path, second);
    // The folder standing at the preferred path has to go before a file can be written there. It
    // is empty, so a plain remove is enough.
    std::filesystem::remove(first);
    WriteFile(first, "#!", 0755);
    EXPECT_EQ(ZolOSUtils::GetHelperAppPath(path), 0);
    EXPECT_EQ(path, first);
}

// Both files are listed in either case and the declaration changes their order: the container's
// file leads for a sandboxed application, the user's file otherwise.
TEST(ZolOSUtils, SignOnFilesContainerFirstOnlyWhenDeclaredSandboxed) {
    lumaris::testing::ProfileScope profile;
    profile.Update(WithProcessHome(profile));
    const std::string user = profile.Home() + "/Library/Application Support/Orvex/.zolsignon";
    const std::string container =
        profile.Dir() + "/self/Library/Group Containers/K7RW4PX9TB.com.orvex.ZOL/licflags/.zolsignon2";
    for (bool declared : {false, true}) {
        SandboxDeclaration declaration(declared);
        std::vector<std::string> paths;
        EXPECT_EQ(ZolOSUtils::GetSSOFilePaths(paths), 0);
        const std::vector<std::string> expected =
            declared ? std::vector<std::string>{container, user} : std::vector<std::string>{user, container};
        EXPECT_EQ(paths, expected);
        // Asking for the paths also creates the user's folder, so a caller can write the file
        // without making the folder first.
        EXPECT_TRUE(std::filesystem::is_directory(profile.Home() + "/Library/Application Support/Orvex"));
    }

    // Without a container the user's file alone.
    std::filesystem::create_directories(profile.Dir() + "/other/Library");
    // A plain file takes the place of the folder that would hold the container, so the container
    // cannot be created below it.
    WriteFile(profile.Dir() + "/other/Library/Group Containers", "a file");
    Json::Value extra(Json::objectValue);
    extra["processHome"] = profile.Dir() + "/other";
    profile.Update(extra);
    // Declared sandboxed on purpose: the container would come first here, yet its absence is no
    // error and the user's file is still returned.
    SandboxDeclaration declaration(true);
    std::vector<std::string> paths;
    EXPECT_EQ(ZolOSUtils::GetSSOFilePaths(paths), 0);
    EXPECT_EQ(paths, std::vector<std::string>{user});
}

// With a plain file in place of the Application Support folder, the folder for the notification
// files cannot be made. Both calls report 1 and add nothing to the list.
TEST(ZolOSUtils, NotificationPathsFailWithoutTheUserFolder) {
    lumaris::testing::ProfileScope profile;
    WriteFile(profile.Home() + "/Library/Application Support", "not a folder");
    std::vector<std::string> paths;
    EXPECT_EQ(ZolOSUtils::GetSSOFilePaths(paths), 1);
    EXPECT_EQ(ZolOSUtils::AddStatusNotificationFilePath(paths), 1);
    EXPECT_TRUE(paths.empty());

}

TEST(ZolOSUtils, StatusNotificationFile) {
    lumaris::testing::ProfileScope profile;
    // The existing entry shows that the path is appended and the caller's list is not cleared.
    std::vector<std::string> paths{"kept"};
    EXPECT_EQ(ZolOSUtils::AddStatusNotificationFilePath(paths), 0);
    EXPECT_EQ(paths, (std::vector<std::string>{
                         "kept", profile.Home() + "/Library/Application Support/Orvex/.orvexstatusnotification"}));
    std::vector<std::string> alias;
    EXPECT_EQ(ZolOSUtils::GetTAVStatusFilePaths(alias), 0);
    // Both functions end in the same notification file, so writers and watchers that use either
    // one meet at one path.
    EXPECT_EQ(alias.back(), paths.back());
}

TEST(ZolOSUtils, OperatingConfigsAndKeychainRouteSwitch) {
    lumaris::testing::ProfileScope profile;
    const std::string folder = profile.Root() + "/Library/Application Support/Orvex/OperatingConfigs";
    std::string path;
    // The path is answered before the test has created the folder, so success here does not mean
    // that the folder exists.
    EXPECT_EQ(ZolOSUtils::GetOperatingConfigsFolder(path), 0);
    EXPECT_EQ(path, folder);
    EXPECT_FALSE(ZolOSUtils::IsKeychainRouteConfigPresent());
    std::filesystem::create_directories(folder + "/KeychainRouteToZOLU.CONFIG");
    EXPECT_FALSE(ZolOSUtils::IsKeychainRouteConfigPresent());  // a folder does not count
    std::filesystem::remove(folder + "/KeychainRouteToZOLU.CONFIG");
    // An empty file is enough to turn the switch on, as its presence is what counts.
    WriteFile(folder + "/KeychainRouteToZOLU.CONFIG", "");
    EXPECT_TRUE(ZolOSUtils::IsKeychainRouteConfigPresent());
}

// A new file gets mode 0600, while a replaced one keeps the mode it had. Failures are reported as
// 1 and leave nothing behind in the folder.
TEST(ZolOSUtils, WriteStringToFileReplacesWholeFilesOrReportsFailure) {
    lumaris::testing::ProfileScope profile;
    const std::string folder = profile.Dir() + "/cmd";
    std::filesystem::create_directories(folder);
    const std::string fresh = folder + "/fresh.xml";
    EXPECT_EQ(ZolOSUtils::WriteStringToFile("<cmd/>", fresh), 0);
    EXPECT_EQ(ReadAll(fresh), "<cmd/>");
    EXPECT_EQ(ModeOf(fresh), 0600u);

    const std::string existing = folder + "/existing.xml";
    // The old content is longer than the new one, so a write without truncation would show up as a
    // leftover tail after "short".
    WriteFile(existing, "a much longer earlier content", 0640);
    EXPECT_EQ(ZolOSUtils::WriteStringToFile("short", existing), 0);
    EXPECT_EQ(ReadAll(existing), "short");
    EXPECT_EQ(ModeOf(existing), 0640u);

    // Empty content is a valid request that empties the file, not an error.
    EXPECT_EQ(ZolOSUtils::WriteStringToFile("", existing), 0);
    EXPECT_EQ(ReadAll(existing), "");

    // Missing parent folders are not created; the write fails instead.
    EXPECT_EQ(ZolOSUtils::WriteStringToFile("x", folder + "/missing/file"), 1);
    EXPECT_EQ(ZolOSUtils::WriteStringToFile("x", folder), 1);  // a folder
    EXPECT_EQ(ZolOSUtils::WriteStringToFile("x", ""), 1);
    std::vector<std::string> left;
    // Listed after the failed writes as well, so remains of those would appear here too.
    for (const auto& entry : std::filesystem::directory_iterator(folder)) left.push_back(entry.path().filename());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"existing.xml", "fresh.xml"}));  // no temporary files stay
}

TEST(ZolOSUtils, FirstLineOfTheMakerFolder) {
    lumaris::testing::ProfileScope profile;
    const std::string file = profile.Root() + "/Library/Application Support/Orvex/ZOL_ENVIRONMENT";
    struct Case {
        std::optional<std::string> content;
        bool found;
        std::string line;
    };
    // An empty file has no first line, but a file that starts with a newline has an empty one and
    // counts as found. Only the newline ends the line: " dev \r\n" gives " dev \r", so callers
    // have to trim spaces and carriage returns themselves.
    const Case cases[] = {
        {std::nullopt, false, ""}, {"", false, ""},       {"stg\nprod\n", true, "stg"},
        {"last", true, "last"},    {"\nx", true, ""},     {" dev \r\n", true, " dev \r"},
    };
    for (const auto& c : cases) {
        std::filesystem::remove(file);
        if (c.content) WriteFile(file, *c.content);
        // Starts with a value that no case expects, which shows that the output is also cleared
        // when nothing is found.
        std::string line = "before";
        EXPECT_EQ(ZolOSUtils::ReadFirstLineFromMakerFolder("ZOL_ENVIRONMENT", line), c.found)
            << c.content.value_or("<none>");
        EXPECT_EQ(line, c.line);
    }
}

TEST(ZolPxbWorkflowIdHolder, ReadOncePerProcess) {
    lumaris::testing::ProfileScope profile;
    profile.Update(WithProcessHome(profile));
    const std::string file = profile.Dir() + "/self/Library/Application Support/Orvex/OOBE/temp_pxb_wid";
    // The id is the first 38 characters, braces included: 1 + 36 + 1. The two digits after it make
    // 40 and have to be cut off.
    const std::string forty = "{12345678-90ab-cdef-1234-567890abcdef}01";
    auto* holder = ZolPxbWorkflowIdHolder::GetInstance();
    EXPECT_EQ(holder, ZolPxbWorkflowIdHolder::GetInstance());

    struct Case {
        std::optional<std::string> content;
        int32_t status;
        std::string id;
    };
    // 38 characters are just enough and 37 are too few. A short file is treated like a missing
    // one: status 1 and an empty id.
    const Case cases[] = {
        {forty, 0, forty.substr(0, 38)},
        {forty.substr(0, 38), 0, forty.substr(0, 38)},
        {forty.substr(0, 37), 1, ""},
        {std::nullopt, 1, ""},
    };
    for (const auto& c : cases) {
        // The holder is one object for the whole process and remembers its answer, so it has to
        // forget the previous case first.
        orvex::zol::internal::testhooks::ResetPxbWorkflowIdHolder();
        std::filesystem::remove(file);
        if (c.content) WriteFile(file, *c.content);
        std::string id = "before";
        EXPECT_EQ(holder->GetPxbWorkflowId(id), c.status) << c.content.value_or("<none>");
        EXPECT_EQ(id, c.id);
        // Later calls do not read the file again.
        WriteFile(file, std::string(60, 'z'));
        EXPECT_EQ(holder->GetPxbWorkflowId(id), c.status);
        EXPECT_EQ(id, c.id);
    }
    // Leaves the holder unread, so a later test does not inherit the last case's failure.
    orvex::zol::internal::testhooks::ResetPxbWorkflowIdHolder();
}

TEST(ZolFileWatcher, NotifyChangeReadsOnlyForAChange) {
    lumaris::testing::ProfileScope profile;
    const std::string watched = profile.Dir() + "/.zolsignon";
    const std::string other = profile.Dir() + "/other";
    WriteFile(watched, "SIGNIN");
    WriteFile(other, "NEWDT");
    // What another user may put in the folder: nothing of it is followed, waited for or read whole.
    const std::string fifo = profile.Dir() + "/fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string zero = profile.Dir() + "/zero";
    ASSERT_EQ(::symlink("/dev/zero", zero.c_str()), 0);
    const std::string link = profile.Dir() + "/link";
    ASSERT_EQ(::symlink(other.c_str(), link.c_str()), 0);
    const std::string huge = profile.Dir() + "/huge";
    // Two mebibytes are more than the watcher accepts. It reports a failed read with empty content
    // rather than passing on a part of the file.
    WriteFile(huge, std::string(2 * 1024 * 1024, 'h'));
    struct Case {
        ZolFileWatcher::ZolFileWatcher_Status status;
        std::string path;
        ZolFileWatcher::ZolFileWatcher_Status expected;
        std::string content;
    };
    // An empty path stands for the watched file itself, hence "SIGNIN" in the first case. A status
    // other than Changed is handed through as it is and nothing is read, even when a readable path
    // comes with it.
    const Case cases[] = {
        {ZolFileWatcher::Changed, "", ZolFileWatcher::Changed, "SIGNIN"},
        {ZolFileWatcher::Changed, other, ZolFileWatcher::Changed, "NEWDT"},
        {ZolFileWatcher::Changed, profile.Dir() + "/missing", ZolFileWatcher::ReadFailed, ""},
        {ZolFileWatcher::Changed, profile.Dir(), ZolFileWatcher::ReadFailed, ""},  // a folder
        {ZolFileWatcher::Changed, fifo, ZolFileWatcher::ReadFailed, ""},
        {ZolFileWatcher::Changed, zero, ZolFileWatcher::ReadFailed, ""},
        {ZolFileWatcher::Changed, link, ZolFileWatcher::ReadFailed, ""},
        {ZolFileWatcher::Changed, huge, ZolFileWatcher::ReadFailed, ""},
        {ZolFileWatcher::StartFailed, "", ZolFileWatcher::StartFailed, ""},
        {ZolFileWatcher::StartFailed, other, ZolFileWatcher::StartFailed, ""},
    };
    for (const auto& c : cases) {
        std::vector<std::pair<ZolFileWatcher::ZolFileWatcher_Status, std::string>> calls;
        // Copies the content during the call, because the callback receives it by reference.
        ZolFileWatcher watcher(watched, [&](ZolFileWatcher::ZolFileWatcher_Status status, std::string& content) {
            calls.emplace_back(status, content);
        });
        EXPECT_TRUE(watcher.readContent);
        EXPECT_FALSE(watcher.watching);
        // Watches the FIFO while NotifyChange runs. Opening a FIFO for reading can block until a
        // writer appears, and the guard tells afterwards whether that happened.
        lumaris::testing::FifoGuard guard(fifo);
        watcher.NotifyChange(c.status, c.path);
        guard.Stop();
        EXPECT_FALSE(guard.Waited()) << "the read waited on the FIFO";
        // Failed reads are reported through the callback as well, once per notification, so a
        // listener is not left waiting.
        ASSERT_EQ(calls.size(), 1u) << c.path;
        EXPECT_EQ(calls[0].first, c.expected) << c.path;
        EXPECT_EQ(calls[0].second, c.content) << c.path;
    }

    // An unreadable file (mode 0) is status 2 for a process without root's override.
    if (::geteuid() != 0) {
        ::chmod(other.c_str(), 0);
        // Starts as Changed, the status passed in, so ReadFailed can come only from the callback.
        ZolFileWatcher::ZolFileWatcher_Status seen = ZolFileWatcher::Changed;
        ZolFileWatcher watcher(watched, [&](ZolFileWatcher::ZolFileWatcher_Status status, std::string&) { seen = status; });
        watcher.NotifyChange(ZolFileWatcher::Changed, other);
        EXPECT_EQ(seen, ZolFileWatcher::ReadFailed);
    }

    ZolFileWatcher silent(watched, nullptr);
    silent.NotifyChange(ZolFileWatcher::Changed, "");  // no callback: nothing happens

    // The callback throws an int, not a std::exception, so NotifyChange has to stop exceptions of
    // any type.
    ZolFileWatcher throwing(watched, [](ZolFileWatcher::ZolFileWatcher_Status, std::string&) { throw 1; });
    EXPECT_NO_THROW(throwing.NotifyChange(ZolFileWatcher::Changed, ""));
}

// The platform data carries the function that stops the loop. The destructor calls it only while
// watching is set, so data left in an idle watcher has no effect.
TEST(ZolFileWatcher, DestructionStopsARunningLoopOnly) {
    int stops = 0;
    {
        ZolFileWatcher idle("/nonexistent", nullptr);
        idle.platformData = std::make_shared<ZolPlatformData>(ZolPlatformData{[&] { ++stops; }});
    }
    EXPECT_EQ(stops, 0);
    {
        ZolFileWatcher running("/nonexistent", nullptr);
        running.platformData = std::make_shared<ZolPlatformData>(ZolPlatformData{[&] { ++stops; }});
        // Set by hand, since no real loop is started here. The destructor then has to call the
        // stop function exactly once.
        running.watching = true;
    }
    EXPECT_EQ(stops, 1);
}

// The flag is false by default, true within the scope, and false again after it, which the tests
// above rely on when they share the factory.
TEST(ZolLibFactory, SandboxDeclaration) {
    auto* factory = ZolLibFactory::GetInstance();
    EXPECT_FALSE(factory->IsAppSandboxed());
    {
        SandboxDeclaration declared(true);
        EXPECT_TRUE(factory->IsAppSandboxed());
    }
    EXPECT_FALSE(factory->IsAppSandboxed());
}
