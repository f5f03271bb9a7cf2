// The SDK makes its own folders owner-only through the descriptor it took of each: a level swapped
// for a link to another user's folder once the folders are made leaves that folder's mode alone.
#include <gtest/gtest.h>
#include <json/value.h>
#include <json/writer.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "platform/folders/Profile.h"
#include "testing/support/ProfileScope.h"
#include "vantrel/ingest/event/WorkFolders.h"

namespace vantrel::ingest {
namespace {

namespace sfs = std::filesystem;

const std::string kGuid = "0b3e7a52-1d2c-4f7e-9a61-3c5b2d8e4f10";
constexpr uid_t kOtherUser = 1000;

struct SwapCase {
    const char* name;
    // The folder (below the version folder "<guid>/v1") that is swapped when its mode is about to be set.
    std::function<std::string(const std::string& version)> swapped;
    // Makes the SDK's folders; may throw once the swap has taken a folder away.
    std::function<void(const std::string& version)> make;
};

TEST(WorkFolderModes, ALevelSwappedForALinkLeavesTheOtherUsersFolderAlone) {
    ASSERT_EQ(::geteuid(), 0u) << "needs root to give a folder to another user";
    const SwapCase cases[] = {
        {"the work folder", [](const std::string& version) { return version + "/0"; },
         [](const std::string&) { StoragePaths::workPath<1>(kGuid, true); }},
        {"the work folder's configuration folder",
         [](const std::string& version) { return sfs::path(version).parent_path().string(); },
         [](const std::string&) { StoragePaths::workPath<1>(kGuid, true); }},
        {"a queue folder", [](const std::string& version) { return version + "/0/anon_events"; },
         [](const std::string& version) {
             sfs::create_directories(version + "/0");
             StoragePaths::anonEventsPath(Path(version + "/0"), true);
         }},
        {"the instance folder", [](const std::string& version) { return sfs::path(version).parent_path().string(); },
         [](const std::string&) { StoragePaths::instancePath(kGuid, true); }},
    };
    for (const SwapCase& c : cases) {
        SCOPED_TRACE(c.name);
        lumaris::testing::ProfileScope profile;
        Json::Value doc(Json::objectValue);
        doc["systemRoot"] = profile.Root();
        doc["consoleUser"]["name"] = "dana";
        doc["consoleUser"]["uid"] = static_cast<Json::UInt>(::geteuid());
        doc["consoleUser"]["home"] = profile.Root() + "/Users/dana";
        std::ofstream(profile.ProfilePath()) << Json::writeString(Json::StreamWriterBuilder(), doc);
        lumaris::platform::Profile::Reload();
        const std::string version =
            profile.Root() + "/Users/dana/Library/Application Support/com.orvex.vantrel/" + kGuid + "/v1";

        const std::string other = profile.Dir() + "/other";
        ASSERT_TRUE(sfs::create_directory(other));
        ASSERT_EQ(::chown(other.c_str(), kOtherUser, kOtherUser), 0);
        ASSERT_EQ(::chmod(other.c_str(), 0755), 0);

        const std::string target = c.swapped(version);
        bool swapped = false;
        StoragePaths::setBeforeModeHook([&](const Path& folder) {
            if (swapped || folder.string() != target) return;
            sfs::rename(target, target + ".moved");
            sfs::create_directory_symlink(other, target);
            swapped = true;
        });
        try {
            c.make(version);
        } catch (const std::system_error&) {
            // A folder taken away may leave no work folder to lock: only the other folder counts.
        }
        StoragePaths::setBeforeModeHook(nullptr);
        EXPECT_TRUE(swapped) << "the folder's mode was never about to be set";
        struct stat st {};
        ASSERT_EQ(::stat(other.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0755u);
        EXPECT_EQ(st.st_uid, kOtherUser);
        // The folder the SDK made is its own and private.
        ASSERT_EQ(::lstat((target + ".moved").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0700u);
    }
}

}  // namespace
}  // namespace vantrel::ingest
