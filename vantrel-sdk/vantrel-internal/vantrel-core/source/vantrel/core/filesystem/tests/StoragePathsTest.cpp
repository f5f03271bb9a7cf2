/*
 * Checks where StoragePaths places the storage and log folders of the process's user, and what it
 * answers when that user has no home. Each test opens a ProfileScope, writes a profile whose
 * console user has this process's uid, and asks for the paths only after the profile is reloaded.
 * The bool argument decides whether the folders are created.
 */
#include <gtest/gtest.h>
#include <json/value.h>
#include <json/writer.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "platform/folders/Profile.h"
#include "testing/support/ProfileScope.h"
#include "testing/support/TempDir.h"
#include "testing/vantrel/CaptureLogger.h"
#include "vantrel/core/filesystem/FileSystem.h"
#include "vantrel/core/filesystem/StoragePaths.h"

using lumaris::testing::ProfileScope;
using lumaris::testing::ScopedCaptureLogger;
using vantrel::StoragePaths;

namespace {

// The profile's console user is the user this process runs as, with the given home.
void ConsoleUserIsThisProcess(ProfileScope& profile, const std::string& home) {
    Json::Value doc(Json::objectValue);
    doc["systemRoot"] = profile.Root();
    doc["consoleUser"]["name"] = "dana";
    // Taken from the running process, so the user matches whichever account runs the tests.
    doc["consoleUser"]["uid"] = static_cast<Json::UInt>(geteuid());
    doc["consoleUser"]["home"] = home;
    lumaris::testing::WriteFile(profile.ProfilePath(), Json::writeString(Json::StreamWriterBuilder(), doc));
    lumaris::platform::Profile::Reload();
}

}  // namespace

TEST(StoragePaths, LieInTheHomeOfTheProcesssUser) {
    ProfileScope profile;
    const std::string home = profile.Root() + "/Users/dana";
    ConsoleUserIsThisProcess(profile, home);
    const std::string root = home + "/Library/Application Support/com.orvex.vantrel";
    const std::string logRoot = home + "/Library/Logs/Orvex/com.orvex.vantrel";

    EXPECT_EQ(StoragePaths::root(false).string(), root);
    EXPECT_EQ(StoragePaths::logRoot(false).string(), logRoot);
    // Asking with false must leave the disk alone. This check has to stand before the first call
    // with true, which creates the folders under home.
    EXPECT_FALSE(std::filesystem::exists(home));
    EXPECT_EQ(StoragePaths::root(true).string(), root);
    EXPECT_TRUE(std::filesystem::is_directory(root));
    EXPECT_EQ(StoragePaths::logRoot(true).string(), logRoot);
    EXPECT_TRUE(std::filesystem::is_directory(logRoot));
}

TEST(StoragePaths, WithoutAHomeFolderNothingIsStored) {
    ProfileScope profile;
    ConsoleUserIsThisProcess(profile, "");
    lumaris::testing::TempDir workingFolder;
    const auto previous = std::filesystem::current_path();
    // If an empty home were joined with relative parts, the folders would land in the working
    // directory; an empty one of its own makes that visible to the is_empty check below.
    std::filesystem::current_path(workingFolder.Path());
    ScopedCaptureLogger logger;
    const vantrel::Path root = StoragePaths::root(true);
    const vantrel::Path logRoot = StoragePaths::logRoot(true);
    std::filesystem::current_path(previous);

    EXPECT_TRUE(root.empty());
    EXPECT_TRUE(logRoot.empty());
    EXPECT_TRUE(std::filesystem::is_empty(workingFolder.Path()));
    // The whole list is compared, so order counts too: two messages from root, then two from
    // logRoot.
    EXPECT_EQ(logger->messages(), (std::vector<std::string>{"Got nil appSupportDirectory",
                                                            "no storage folder: the process's user has no home folder",
                                                            "Got nil userLibraryFolder",
                                                            "no log folder: the process's user has no home folder"}));
    EXPECT_TRUE(vantrel::fs::getApplicationSupportDirectory().empty());
}
