// Root's own links below the storage root: each level is reached from the held root without
// following one, so a link of root's at a level stores nothing in its target, and the log says why.
// A queue folder swapped for a link to another user's folder just before its mode is set leaves that
// folder's mode alone.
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
#include "testing/support/LockHolder.h"
#include "testing/support/ProfileScope.h"
#include "testing/vantrel/CaptureLogger.h"
#include "vantrel/core/types/ErrorCategories.h"
#include "vantrel/ingest/event/WorkFolders.h"

namespace vantrel::ingest {
namespace {

namespace sfs = std::filesystem;

const std::string kGuid = "0b3e7a52-1d2c-4f7e-9a61-3c5b2d8e4f10";
constexpr uid_t kOtherUser = 1000;

// A profile whose process home is dana's under a fresh system root; the version folder's path.
std::string UseProfile(lumaris::testing::ProfileScope& profile) {
    Json::Value doc(Json::objectValue);
    doc["systemRoot"] = profile.Root();
    doc["consoleUser"]["name"] = "dana";
    doc["consoleUser"]["uid"] = static_cast<Json::UInt>(::geteuid());
    doc["consoleUser"]["home"] = profile.Root() + "/Users/dana";
    std::ofstream(profile.ProfilePath()) << Json::writeString(Json::StreamWriterBuilder(), doc);
    lumaris::platform::Profile::Reload();
    return profile.Root() + "/Users/dana/Library/Application Support/com.orvex.vantrel/" + kGuid + "/v1";
}

// Every entry below folder, relative.
std::vector<std::string> Entries(const std::string& folder) {
    std::vector<std::string> entries;
    for (const auto& entry : sfs::recursive_directory_iterator(folder))
        entries.push_back(sfs::relative(entry.path(), folder).string());
    return entries;
}

struct LinkRow {
    const char* name;
    // The level (below the version folder "<guid>/v1") that is root's link to a folder of root's.
    std::function<std::string(const std::string& version)> link;
    // The work folder the writer locks instead (relative to the version folder); empty: none.
    const char* workFolder;
    // What the log says of the link.
    const char* said;
};

TEST(WorkFolderLinks, ALinkOfRootsAtALevelStoresNothingInItsTargetTable) {
    ASSERT_EQ(::geteuid(), 0u) << "the link must be root's own, which the walks of root's own folders follow";
    const LinkRow rows[] = {
        {"the configuration folder", [](const std::string& v) { return sfs::path(v).parent_path().string(); },
         "", "not used: a link, never followed; nothing is stored there"},
        {"the version folder", [](const std::string& v) { return v; }, "",
         "/v1 not used: a link, never followed; nothing is stored there"},
        {"a work folder", [](const std::string& v) { return v + "/0"; }, "1",
         "/v1/0 passed over: a link, never followed"},
        {"a queue folder of a work folder", [](const std::string& v) { return v + "/0/anon_events"; }, "1",
         "/v1/0 passed over: anon_events: a link, never followed"},
    };
    for (const LinkRow& row : rows) {
        SCOPED_TRACE(row.name);
        lumaris::testing::ProfileScope profile;
        const std::string version = UseProfile(profile);
        const std::string target = profile.Dir() + "/roots-own";
        ASSERT_TRUE(sfs::create_directory(target));
        ASSERT_EQ(::chmod(target.c_str(), 0700), 0);
        const std::string link = row.link(version);
        sfs::create_directories(sfs::path(link).parent_path());
        sfs::create_directory_symlink(target, link);

        lumaris::testing::ScopedCaptureLogger log(LogLevel::info);
        std::unique_ptr<Path> work;
        try {
            work = StoragePaths::workPath<1>(kGuid, true);
        } catch (const std::system_error& e) {
            EXPECT_EQ(e.code(), std::error_code(errc::cache_lock_error, vantrelCategory()));
        }
        if (*row.workFolder) {
            ASSERT_TRUE(work);
            EXPECT_EQ(work->string(), version + "/" + row.workFolder);
        } else {
            EXPECT_FALSE(work) << work->string();
        }
        EXPECT_TRUE(Entries(target).empty()) << "made in the link's target: " << Entries(target).front();
        lumaris::testing::LockHolder other("folder:" + target);
        EXPECT_TRUE(other.Held()) << "the link's target was locked";
        bool said = false;
        for (const auto& message : log->messages())
            said = said || message.find(row.said) != std::string::npos;
        EXPECT_TRUE(said) << row.said;
        EXPECT_TRUE(sfs::is_symlink(link)) << "the link is left as it is";
    }
}

TEST(WorkFolderModes, AQueueFolderSwappedForALinkLeavesTheOtherUsersFolderAlone) {
    ASSERT_EQ(::geteuid(), 0u) << "needs root to give a folder to another user";
    lumaris::testing::ProfileScope profile;
    const std::string version = UseProfile(profile);
    const std::string other = profile.Dir() + "/other";
    ASSERT_TRUE(sfs::create_directory(other));
    ASSERT_EQ(::chown(other.c_str(), kOtherUser, kOtherUser), 0);
    ASSERT_EQ(::chmod(other.c_str(), 0755), 0);

    const std::string target = version + "/0/anon_events";
    bool swapped = false;
    StoragePaths::setBeforeModeHook([&](const Path& folder) {
        if (swapped || folder.string() != target) return;
        sfs::rename(target, target + ".moved");
        sfs::create_directory_symlink(other, target);
        swapped = true;
    });
    sfs::create_directories(version + "/0");
    StoragePaths::anonEventsPath(Path(version + "/0"), true);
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

}  // namespace
}  // namespace vantrel::ingest
