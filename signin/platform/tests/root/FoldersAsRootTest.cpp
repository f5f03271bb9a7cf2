// Cases that need root: folders and files a root process makes or reads for another user.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/folders/SystemFolders.h"
#include "signin/platform/NotificationFiles.h"
#include "signin/platform/OSUtils.h"
#include "signin/platform/ZolFileUtils.h"
#include "signin/platform/tests/StatOf.h"
#include "testing/support/ProfileScope.h"
#include "testing/support/TempDir.h"

using lumaris::testing::MakeDirs;
using lumaris::testing::ProfileScope;
using lumaris::testing::WriteFile;
using orvex::zol::internal::OSUtils;
using orvex::zol::internal::ZolFileUtils;
using signin_tests::StatOf;

namespace {

// The uid and gid differ, so a check of both notices one being used in place of the other.
constexpr uid_t kAliceUid = 4242;
constexpr gid_t kAliceGid = 4343;

// Builds the profile settings that make alice the console user, with the given home. Callers pass
// the result to ProfileScope::Update, and one of them adds a processHome to it first.
Json::Value Alice(const std::string& home) {
    Json::Value user(Json::objectValue);
    user["name"] = "alice";
    user["uid"] = kAliceUid;
    user["gid"] = kAliceGid;
    user["home"] = home;
    Json::Value extra(Json::objectValue);
    extra["consoleUser"] = user;
    return extra;
}

// GTEST_SKIP returns from the function it stands in, so this has to be used in the test body
// itself; inside a helper it would leave only the helper and the test would run on.
#define REQUIRE_ROOT() \
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: folders are given to another user"

}  // namespace

TEST(OSUtilsFoldersAsRoot, NewFoldersAndZolBelongToTheConsoleUserWithoutChangingIdentity) {
    REQUIRE_ROOT();
    ProfileScope profile;
    const std::string home = profile.Root() + "/Users/alice";
    profile.Update(Alice(home));
    ASSERT_EQ(::chown(home.c_str(), kAliceUid, kAliceGid), 0);
    MakeDirs(home + "/Library");  // existing, Alice's: left as it is
    ASSERT_EQ(::chown((home + "/Library").c_str(), kAliceUid, kAliceGid), 0);
    // 0751 is neither the 0700 of the new folders nor a usual default, so a chmod of the existing
    // folder would show in the check below.
    ASSERT_EQ(::chmod((home + "/Library").c_str(), 0751), 0);
    const uid_t euidBefore = ::geteuid();

    std::string path;
    EXPECT_EQ(OSUtils::GetZolLogsFolderPath(path), 0);
    // Whatever identity the call works under, the effective uid has to be root's again when it
    // returns.
    EXPECT_EQ(::geteuid(), euidBefore);
    EXPECT_EQ(path, home + "/Library/Logs/ZOL");
    EXPECT_EQ(StatOf(home + "/Library").st_mode & 07777, 0751u);
    for (const char* folder : {"/Library/Logs", "/Library/Logs/ZOL"}) {
        struct stat st = StatOf(home + folder);
        EXPECT_EQ(st.st_uid, kAliceUid) << folder;
        EXPECT_EQ(st.st_gid, kAliceGid) << folder;
        EXPECT_EQ(st.st_mode & 07777, 0700u) << folder;
    }

    // An existing ZOL of root's is never given to alice: working as alice, root cannot take it.
    ASSERT_EQ(::chown(path.c_str(), 0, 0), 0);
    // The path from the first call is still in the variable, so the return value and the unchanged
    // owner are what show the refusal here.
    EXPECT_EQ(OSUtils::GetZolLogsFolderPath(path), 1);
    EXPECT_EQ(StatOf(home + "/Library/Logs/ZOL").st_uid, 0u);
    EXPECT_EQ(StatOf(home + "/Library/Logs/ZOL").st_gid, 0u);
}

TEST(OSUtilsFoldersAsRoot, APlantedLinkIsNeitherFollowedNorChowned) {
    REQUIRE_ROOT();
    ProfileScope profile;
    const std::string home = profile.Root() + "/Users/alice";
    profile.Update(Alice(home));
    const std::string target = profile.Dir() + "/root-owned";
    MakeDirs(target);
    MakeDirs(home + "/Library");
    // The link stands where the Logs folder would be made, so a call that followed it would create
    // ZOL inside target, as root.
    ASSERT_EQ(::symlink(target.c_str(), (home + "/Library/Logs").c_str()), 0);

    // A marker value, to show that a failed call leaves the output string alone.
    std::string path = "untouched";
    EXPECT_EQ(OSUtils::GetZolLogsFolderPath(path), 1);
    EXPECT_EQ(path, "untouched");
    EXPECT_EQ(StatOf(target).st_uid, 0u);
    EXPECT_FALSE(ZolFileUtils::IsDirectoryExists(target + "/ZOL"));

    // SetOwnerToConsoleUser gives the very folder open at the descriptor, whatever is at its name now.
    const std::string made = profile.Dir() + "/made";
    MakeDirs(made);
    const int fd = ::open(made.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // After the rename and the new link, the old name leads to target while the descriptor still
    // refers to the moved folder. A chown by name would therefore change target, and the last
    // check would catch it.
    ASSERT_EQ(::rename(made.c_str(), (made + ".moved").c_str()), 0);
    ASSERT_EQ(::symlink(target.c_str(), made.c_str()), 0);
    EXPECT_EQ(OSUtils::SetOwnerToConsoleUser(fd), 0);
    ::close(fd);
    EXPECT_EQ(StatOf(made + ".moved").st_uid, kAliceUid);
    EXPECT_EQ(StatOf(target).st_uid, 0u);
}

// Root whose configured home is the console user's: the console user's folders go on being the
// user's, and root's own folders (the file store's) lie in root's own home.
TEST(OSUtilsFoldersAsRoot, RootWhoseHomeIsTheConsoleUsersKeepsItsFoldersInItsOwnHome) {
    REQUIRE_ROOT();
    ProfileScope profile;
    const std::string home = profile.Root() + "/Users/alice";
    Json::Value extra = Alice(home);
    // This makes the conflict: the process's home is set to the same folder as the console user's.
    extra["processHome"] = home;
    profile.Update(extra);
    ASSERT_EQ(::chown(home.c_str(), kAliceUid, kAliceGid), 0);
    // Root's own home comes from the password database and is placed under the profile's root: a
    // pw_dir of "/root" becomes Root() + "/root".
    struct passwd* pw = ::getpwuid(0);
    ASSERT_NE(pw, nullptr);
    const std::string own = profile.Root() + pw->pw_dir;
    MakeDirs(own);
    lumaris::platform::testhooks::ResetFolderNotices();
    ::testing::internal::CaptureStderr();

    // The capture of stderr has already begun, so the notice is caught whichever of the two folder
    // calls writes it.
    std::string logs;
    EXPECT_EQ(OSUtils::GetZolLogsFolderPath(logs), 0);
    EXPECT_EQ(StatOf(home + "/Library").st_uid, kAliceUid);
    std::string store;
    EXPECT_EQ(OSUtils::GetFsStorageFolderLocation(store), 0);
    EXPECT_EQ(store, own + "/Library/Group Containers/" + orvex::zol::internal::kAppGroupIdentifier);
    EXPECT_EQ(StatOf(store).st_uid, 0u);
    // access must fail here: the store's folder was not made in the console user's home as well.
    EXPECT_NE(::access((home + "/Library/Group Containers").c_str(), F_OK), 0);
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find("does not take " + home + " as its home"), std::string::npos) << said;
}

TEST(ZolFileUtilsAsRoot, TmpFileOfAnotherUserIsRefused) {
    REQUIRE_ROOT();
    ProfileScope profile;
    const std::string tmp = profile.Root() + "/tmp";
    MakeDirs(tmp);
    WriteFile(tmp + "/ZOL_ENVIRONMENT", "stage\n");
    ::chmod((tmp + "/ZOL_ENVIRONMENT").c_str(), 0644);
    std::string line;
    // Content and mode (0644, readable by everyone) stay the same for both reads and only the
    // owner changes between them, so the refusal below can rest on nothing but the owner. The line
    // comes back without its newline.
    EXPECT_TRUE(ZolFileUtils::ReadTmpFile("ZOL_ENVIRONMENT", line));
    EXPECT_EQ(line, "stage");
    ASSERT_EQ(::chown((tmp + "/ZOL_ENVIRONMENT").c_str(), kAliceUid, kAliceGid), 0);
    line = "unchanged";
    EXPECT_FALSE(ZolFileUtils::ReadTmpFile("ZOL_ENVIRONMENT", line));
    EXPECT_EQ(line, "unchanged");
}

TEST(ZolFileUtilsAsRoot, FolderNamedThroughAnotherUsersLinkIsNotListed) {
    REQUIRE_ROOT();
    ProfileScope profile;
    const std::string secret = profile.Root() + "/secret";
    MakeDirs(secret);
    // Root can read this folder in spite of 0700, so permissions alone would not stop a listing
    // that went through the link.
    ASSERT_EQ(::chmod(secret.c_str(), 0700), 0);
    WriteFile(secret + "/ZOLClient_root.log", "root's\n");
    const std::string alice = profile.Root() + "/alice";
    MakeDirs(alice);
    ASSERT_EQ(::chown(alice.c_str(), kAliceUid, kAliceGid), 0);
    ASSERT_EQ(::symlink(secret.c_str(), (alice + "/logs").c_str()), 0);
    // lchown changes the link itself; chown would follow it and give the secret folder to alice,
    // which would spoil the case.
    ASSERT_EQ(::lchown((alice + "/logs").c_str(), kAliceUid, kAliceGid), 0);
    std::vector<std::string> found;
    EXPECT_FALSE(ZolFileUtils::FindFilesMatching(alice + "/logs", {"*"}, found));
    EXPECT_TRUE(found.empty());
}

TEST(ZolFileUtilsAsRoot, RewritingAUsersFileKeepsItsOwner) {
    REQUIRE_ROOT();
    ProfileScope profile;
    const std::string file = profile.Dir() + "/item";
    WriteFile(file, "old");
    ASSERT_EQ(::chown(file.c_str(), kAliceUid, kAliceGid), 0);
    ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
    // Writing a new file and renaming it over the old one would leave root as the owner unless the
    // owner were restored, so owner, group and mode are all checked.
    EXPECT_TRUE(ZolFileUtils::WriteStringToFile(file, "new"));
    struct stat st = StatOf(file);
    EXPECT_EQ(st.st_uid, kAliceUid);
    EXPECT_EQ(st.st_gid, kAliceGid);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// Another user's link on the way (into a folder of root's) is not followed: nothing is made there.
TEST(OSUtilsFoldersAsRoot, CreateDirectoryRecursiveFollowsNoLinkOfAnotherUser) {
    REQUIRE_ROOT();
    lumaris::testing::TempDir dir;
    const std::string rootOnly = dir / "root-only";
    MakeDirs(rootOnly);
    ASSERT_EQ(::chmod(rootOnly.c_str(), 0700), 0);
    const std::string link = dir / "theirs";
    ASSERT_EQ(::symlink(rootOnly.c_str(), link.c_str()), 0);
    // The link has to belong to another user for this case, and lchown does that without touching
    // root-only behind it.
    ASSERT_EQ(::lchown(link.c_str(), kAliceUid, kAliceGid), 0);
    EXPECT_EQ(OSUtils::CreateDirectoryRecursive(link + "/made/below"), 1);
    EXPECT_NE(::access((rootOnly + "/made").c_str(), F_OK), 0);
}

TEST(OSUtilsFoldersAsRoot, CreateDirectoryRecursiveLeavesAnotherUsersFolderAsItIs) {
    REQUIRE_ROOT();
    struct Row {
        const char* name;
        uid_t owner;
        mode_t mode;
        mode_t expected;
    };
    // Both calls return 0, so the difference shows only in the mode: root's folder is widened from
    // 0700 to 0775, while the other user's stays at 0700.
    const Row rows[] = {
        {"another user's private folder", kAliceUid, 0700, 0700},
        {"root's own folder", 0, 0700, 0775},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        lumaris::testing::TempDir dir;
        const std::string folder = dir / "tmp";
        MakeDirs(folder);
        // The owner's number serves as the group as well; only the uid and the mode are checked
        // afterwards.
        ASSERT_EQ(::chown(folder.c_str(), row.owner, row.owner), 0);
        ASSERT_EQ(::chmod(folder.c_str(), row.mode), 0);
        EXPECT_EQ(OSUtils::CreateDirectoryRecursive(folder), 0);
        const struct stat st = StatOf(folder);
        EXPECT_EQ(st.st_uid, row.owner);
        EXPECT_EQ(st.st_mode & 07777, row.expected);
    }
}

// A folder in her home that the walk (acting as her) may pass but not read is refused for listing
// with why, not taken for an empty one; one she may read is listed.
TEST(ZolFileUtilsAsRoot, FolderSheMayOnlyPassIsNotListedAndSaysWhy) {
    REQUIRE_ROOT();
    struct Row {
        mode_t mode;
        gid_t group;
        bool listed;
    };
    // With 0711 and group 0, alice falls under "others" and has only the x bit; with 0710 she gets
    // the same x bit through her group. Only 0755 gives her r, so only that folder can be listed.
    // The owner is root in all three rows.
    const Row rows[] = {{0711, 0, false}, {0710, kAliceGid, false}, {0755, 0, true}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.mode);
        ProfileScope profile;
        const std::string home = profile.Root() + "/Users/alice";
        profile.Update(Alice(home));
        ASSERT_EQ(::chown(home.c_str(), kAliceUid, kAliceGid), 0);
        const std::string folder = home + "/pass";
        MakeDirs(folder);
        WriteFile(folder + "/ZOLClient_a.log", "a\n");
        ASSERT_EQ(::chown(folder.c_str(), 0, row.group), 0);
        ASSERT_EQ(::chmod(folder.c_str(), row.mode), 0);
        std::vector<std::string> found;
        std::string why;
        EXPECT_EQ(ZolFileUtils::FindFilesMatching(folder, {"*"}, found, &why), row.listed);
        if (row.listed) {
            EXPECT_EQ(found, std::vector<std::string>{folder + "/ZOLClient_a.log"});
            EXPECT_EQ(why, "");
        } else {
            EXPECT_TRUE(found.empty());
            // The reason names uid 4242, which is kAliceUid, and not root's 0: the folder was
            // judged by what alice may do.
            EXPECT_NE(why.find("cannot be read by uid 4242, who may only pass through it"), std::string::npos) << why;
        }
    }
}
