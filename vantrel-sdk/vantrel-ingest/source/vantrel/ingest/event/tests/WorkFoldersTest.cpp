/*
 * Checks how StoragePaths::workPath picks, creates and locks a numbered work folder below a guid's
 * version folder. The fixture points the platform profile at a temporary root and works out the
 * version path that each test expects. With false as second argument a call may only take over an
 * existing folder and returns null if none is free; with true it makes a new one, or throws when
 * it cannot. Tests place folders, links, files or competing locks first, then check the chosen
 * path and often probe a lock with LockHolder. A returned path holds its lock until it is
 * destroyed, so its lifetime matters to later calls.
 */
#include <gtest/gtest.h>
#include <json/value.h>
#include <json/writer.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/folders/Profile.h"
#include "testing/support/LockHolder.h"
#include "testing/support/ProfileScope.h"
#include "testing/vantrel/CaptureLogger.h"
#include "vantrel/core/filesystem/LockedPath.h"
#include "vantrel/core/types/ErrorCategories.h"
#include "vantrel/ingest/event/WorkFolders.h"

namespace vantrel::ingest {
namespace {

namespace sfs = std::filesystem;
using lumaris::testing::LockHolder;
using lumaris::testing::ProfileScope;

const std::string kGuid = "0b3e7a52-1d2c-4f7e-9a61-3c5b2d8e4f10";

class WorkFoldersTest : public ::testing::Test {
protected:
    WorkFoldersTest() {
        Json::Value doc(Json::objectValue);
        doc["systemRoot"] = profile_.Root();
        doc["consoleUser"]["name"] = "dana";
        // Using the process's own uid makes the simulated console user the owner of the folders
        // created here.
        doc["consoleUser"]["uid"] = static_cast<Json::UInt>(geteuid());
        doc["consoleUser"]["home"] = profile_.Root() + "/Users/dana";
        // The temporary stream is closed at the end of this statement, so the document is fully
        // written before Reload is called.
        std::ofstream(profile_.ProfilePath()) << Json::writeString(Json::StreamWriterBuilder(), doc);
        lumaris::platform::Profile::Reload();
        // The v1 at the end goes with the 1 in workPath<1>.
        version_ = profile_.Root() + "/Users/dana/Library/Application Support/com.orvex.vantrel/" + kGuid + "/v1";
    }

    static const LockedPath& Locked(const std::unique_ptr<Path>& path) {
        // A cast to a reference throws std::bad_cast if the path is of another type, which fails
        // the test instead of yielding null.
        return dynamic_cast<const LockedPath&>(*path);
    }

    ProfileScope profile_;
    std::string version_;
};

TEST_F(WorkFoldersTest, FirstInstanceGetsFolderZeroLockedAndPrivate) {
    auto work = StoragePaths::workPath<1>(kGuid, true);
    ASSERT_TRUE(work);
    EXPECT_EQ(work->string(), version_ + "/0");
    EXPECT_TRUE(Locked(work).hasLockFile());
    // The "/.." entry is the guid folder, so three levels must each be 0700.
    for (const auto& folder : {version_ + "/0", version_, version_ + "/.."})
        EXPECT_EQ(sfs::status(folder).permissions() & sfs::perms::all, sfs::perms::owner_all) << folder;
    LockHolder other("folder:" + version_ + "/0");
    EXPECT_FALSE(other.Held()) << "another process cannot take a held work folder";
}

TEST_F(WorkFoldersTest, AStorageRootThatIsAFileFailsWithTheLockError) {
    const std::string root = profile_.Root() + "/Users/dana/Library/Application Support/com.orvex.vantrel";
    sfs::create_directories(sfs::path(root).parent_path());
    // A plain file where the storage root belongs keeps every folder below it from being made.
    std::ofstream(root) << "not a folder";
    try {
        StoragePaths::workPath<1>(kGuid, true);
        FAIL() << "no work folder can be made";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), std::error_code(errc::cache_lock_error, vantrelCategory()));
    }
    EXPECT_TRUE(sfs::is_regular_file(root));
}

TEST_F(WorkFoldersTest, FoldersHeldByOtherProcessesAreSkipped) {
    sfs::create_directories(version_ + "/0");
    sfs::create_directories(version_ + "/3");
    LockHolder zero("folder:" + version_ + "/0");
    ASSERT_TRUE(zero.Held());
    {
        LockHolder three("folder:" + version_ + "/3");
        ASSERT_TRUE(three.Held());
        EXPECT_EQ(StoragePaths::workPath<1>(kGuid, false), nullptr) << "every folder is held";
        // A new folder gets the highest number plus one, here 3 + 1 = 4; the gap at 1 and 2 is not
        // filled.
        EXPECT_EQ(StoragePaths::workPath<1>(kGuid, true)->string(), version_ + "/4");
    }
    auto free = StoragePaths::workPath<1>(kGuid, false);
    ASSERT_TRUE(free);
    // Folder 3 became free when its holder left the inner scope, and it is expected ahead of the 4
    // made above.
    EXPECT_EQ(free->string(), version_ + "/3");
    free.reset();  // released: found free again
    EXPECT_EQ(StoragePaths::workPath<1>(kGuid, true)->string(), version_ + "/3");
}

TEST_F(WorkFoldersTest, OnlyDecimalFoldersAreCandidates) {
    sfs::create_directories(version_);
    std::ofstream(version_ + "/tmp") << "x";
    // These have a leading zero, a sign, a letter, and a value above the 32-bit maximum of
    // 4294967295.
    for (const char* name : {"01", "-1", "x2", "99999999999"}) sfs::create_directories(version_ + "/" + name);
    EXPECT_EQ(StoragePaths::workPath<1>(kGuid, false), nullptr);
    // Rejected names do not count towards the next number either, so numbering starts at 0.
    EXPECT_EQ(StoragePaths::workPath<1>(kGuid, true)->string(), version_ + "/0");
}

// A link named like a work folder, and a plain file so named, are never candidates.
TEST_F(WorkFoldersTest, LinksAndFilesAreNotCandidates) {
    const std::string elsewhere = profile_.Root() + "/elsewhere";
    sfs::create_directories(elsewhere);
    sfs::create_directories(version_);
    sfs::create_directory_symlink(elsewhere, version_ + "/0");
    std::ofstream(version_ + "/1") << "x";
    EXPECT_EQ(StoragePaths::workPath<1>(kGuid, false), nullptr);
    auto work = StoragePaths::workPath<1>(kGuid, true);
    // The link and the file cannot be used, but they still occupy 0 and 1, so the new folder is 2.
    EXPECT_EQ(work->string(), version_ + "/2");
    LockHolder other("folder:" + elsewhere);
    EXPECT_TRUE(other.Held()) << "the link's target was not locked";
}

// A version folder others may write leaves nothing to take over or lock.
TEST_F(WorkFoldersTest, AVersionFolderOthersMayWriteIsNotUsed) {
    sfs::create_directories(version_ + "/0");
    // Mode 0777 lets group and others write, so neither taking over nor creating is allowed below
    // it.
    sfs::permissions(version_, sfs::perms::all);
    EXPECT_EQ(StoragePaths::workPath<1>(kGuid, false), nullptr);
    EXPECT_THROW(StoragePaths::workPath<1>(kGuid, true), std::system_error);
    LockHolder other("folder:" + version_ + "/0");
    EXPECT_TRUE(other.Held()) << "nothing in the folder was locked";
    EXPECT_FALSE(sfs::exists(version_ + "/1"));
}

TEST_F(WorkFoldersTest, NamedFoldersArePassedOver) {
    sfs::create_directories(version_ + "/0");
    sfs::create_directories(version_ + "/1");
    // The list holds full paths, not numbers; with both folders named nothing is left, although
    // neither is locked.
    EXPECT_EQ(StoragePaths::workPath<1>(kGuid, false, {version_ + "/0", version_ + "/1"}), nullptr);
    auto one = StoragePaths::workPath<1>(kGuid, false, {version_ + "/0"});
    ASSERT_TRUE(one);
    EXPECT_EQ(one->string(), version_ + "/1");
}

// A folder removed or replaced between listing and locking is let go and the search goes on.
TEST_F(WorkFoldersTest, AFolderThatChangesWhileBeingLockedIsLetGo) {
    for (bool replace : {false, true}) {
        SCOPED_TRACE(replace);
        // Clears what the earlier round left, so both rounds start with just 0 and 5.
        sfs::remove_all(version_);
        sfs::create_directories(version_ + "/0");
        sfs::create_directories(version_ + "/5");
        // The hook runs between listing and locking and acts on folder 0 only. The first round
        // removes it; the second puts a new directory under the same name, so a check by name
        // alone would not notice the change.
        StoragePaths::setBeforeLockHook([&](const Path& folder) {
            if (folder.string() != version_ + "/0") return;
            if (replace) sfs::rename(version_ + "/0", version_ + "/old");
            else sfs::remove(version_ + "/0");
            if (replace) sfs::create_directory(version_ + "/0");
        });
        auto found = StoragePaths::workPath<1>(kGuid, false);
        ASSERT_TRUE(found);
        EXPECT_EQ(found->string(), version_ + "/5");
        // The variable found still holds 5, so this call must create 5 + 1 = 6.
        auto created = StoragePaths::workPath<1>(kGuid, true);
        // The hook is static and captures the loop variable by reference, so it is cleared before
        // the round ends.
        StoragePaths::setBeforeLockHook(nullptr);
        ASSERT_TRUE(created);
        EXPECT_EQ(created->string(), version_ + "/6");
        EXPECT_TRUE(Locked(created).hasLockFile());
    }
}

TEST_F(WorkFoldersTest, AConfigurationGuidMustBeOnePlainName) {
    // Each name is empty, a dot entry or contains a slash, so as a path component it would not
    // name one folder directly below the storage root.
    for (const char* name : {"", ".", "..", "../x", "a/b"}) {
        try {
            StoragePaths::workPath<1>(name, true);
            ADD_FAILURE() << name;
        } catch (const std::system_error& e) {
            EXPECT_EQ(e.code(), std::error_code(errc::invalid_argument, vantrelCategory())) << name;
        }
    }
    EXPECT_FALSE(sfs::exists(version_ + "/../.."));
}

TEST_F(WorkFoldersTest, QueueFolderNames) {
    // The false asks for names only; nothing in this test creates /w.
    const Path work("/w");
    EXPECT_EQ(StoragePaths::metaEventsPath(work, false).string(), "/w/meta_events");
    EXPECT_EQ(StoragePaths::authInvalidEventsPath(work, false).string(), "/w/auth_invalid_events");
    EXPECT_EQ(StoragePaths::authEventsPath(work, false).string(), "/w/auth_events");
    EXPECT_EQ(StoragePaths::anonInvalidEventsPath(work, false).string(), "/w/anon_invalid_events");
    EXPECT_EQ(StoragePaths::anonEventsPath(work, false).string(), "/w/anon_events");
    EXPECT_EQ(StoragePaths::multiPartEventsPath(work, false).string(), "/w/multi_part_events");
}

}  // namespace
}  // namespace vantrel::ingest
