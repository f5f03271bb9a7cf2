/*
 * Checks with real owners, modes and links on disk which notification files and folders are
 * believed, and what a ZolFileWatcher then hands to its callback. Both tests give files to other
 * users, so they skip unless the effective user is root. The first varies the owners of one file
 * and its folder; the second builds four folder layouts and compares the two trust answers with
 * the watcher's own read.
 */
#include "signin/http/NotificationFileTrust.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "signin/base/ZolFileWatcher.h"
#include "testing/support/ProfileScope.h"
#include "testing/support/TempDir.h"

namespace orvex::zol::internal {
namespace {

// Owners other than root, the process's user and the console user are not believed.
TEST(NotificationFileTrust, OwnersAsRoot) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: files are given to other users";
    lumaris::testing::ProfileScope profile;  // console user uid 1000 when run as root
    lumaris::testing::TempDir dir;
    std::string folder = dir / "Orvex";
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    std::string path = folder + "/.flag";
    lumaris::testing::WriteFile(path, "x");
    // In the last two rows only one of the two owners is a stranger (4242), which shows that a
    // wrong owner of either the file or the folder is enough for a refusal.
    const struct {
        uid_t fileOwner, folderOwner;
        bool trusted;
    } cases[] = {{0, 0, true}, {1000, 1000, true}, {1000, 0, true}, {4242, 0, false}, {0, 4242, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.fileOwner) + "/" + std::to_string(c.folderOwner));
        // Both owners are set in every row because all the rows share the same file and folder.
        ASSERT_EQ(::chown(path.c_str(), c.fileOwner, 0), 0);
        ASSERT_EQ(::chown(folder.c_str(), c.folderOwner, 0), 0);
        EXPECT_EQ(IsTrustedNotificationFile(path), c.trusted);
    }
}


// The flag file of a console user's home is read as that user, never through a link: a folder the
// user swaps for a link into root's folders, or a root-only folder left in the home, gives nothing.
TEST(NotificationFileTrust, FlagFileIsReadAsTheConsoleUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the console user is another user";
    lumaris::testing::ProfileScope profile;  // console user uid 1000 when run as root
    // Climbs from the home to the profile's top folder by cutting off the last path part, and
    // stops once the path is shorter than that folder's. Each level gets 0755 so that uid 1000 can
    // pass through; without it even the user's own folder could not be read as the user.
    for (std::string p = profile.Home(); p.size() >= profile.Dir().size(); p = p.substr(0, p.rfind('/')))
        ASSERT_EQ(::chmod(p.c_str(), 0755), 0) << p;
    const std::string support = profile.Home() + "/Library/Application Support";
    profile.MakeHomeDirs(support);
    const std::string rootOnly = profile.Dir() + "/root-only";
    enum class Place { UsersFolder, LinkToRootOnly, RootOnlyInHome, LinkAboveToRootOnly };
    const struct {
        const char* name;
        Place place;
        // True for the root-only folder in the home, since root is an accepted owner. The file in
        // it still fails, because it is looked at as the user, who cannot enter a 0700 folder of
        // root's.
        bool folderTrusted;
        bool fileTrusted;  // looked at as the user
        bool read;
    } cases[] = {
        {"the user's own folder", Place::UsersFolder, true, true, true},
        {"a link into a root-only folder", Place::LinkToRootOnly, false, false, false},
        {"a root-only folder in the home", Place::RootOnlyInHome, true, false, false},
        {"a link above it into a root-only folder", Place::LinkAboveToRootOnly, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string linked = support + "/Linked";
        // folder is the path given to the code under test; filesAt is where the flag really lies.
        // They differ only in the two link cases.
        const std::string folder = (c.place == Place::LinkAboveToRootOnly ? linked : support) + "/Orvex";
        std::string filesAt = folder;
        if (c.place == Place::LinkToRootOnly) {
            filesAt = rootOnly;
            ASSERT_EQ(::mkdir(rootOnly.c_str(), 0700), 0);
            ASSERT_EQ(::symlink(rootOnly.c_str(), folder.c_str()), 0);
            // lchown gives the link itself to the user. chown would follow it and hand over the
            // root-only folder, and the case would no longer test anything.
            ASSERT_EQ(::lchown(folder.c_str(), 1000, 1000), 0);
        } else if (c.place == Place::LinkAboveToRootOnly) {
            // Root's own folder with root's file, reached only through the user's link.
            filesAt = rootOnly + "/Orvex";
            ASSERT_EQ(::mkdir(rootOnly.c_str(), 0700), 0);
            ASSERT_EQ(::mkdir(filesAt.c_str(), 0700), 0);
            ASSERT_EQ(::symlink(rootOnly.c_str(), linked.c_str()), 0);
            ASSERT_EQ(::lchown(linked.c_str(), 1000, 1000), 0);
        } else {
            // Serves both remaining cases: the folder stays root's for RootOnlyInHome and is given
            // to the user further down for UsersFolder.
            ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
        }
        lumaris::testing::WriteFile(filesAt + "/.zolsignon", "SIGNIN");
        ASSERT_EQ(::chmod((filesAt + "/.zolsignon").c_str(), 0600), 0);
        if (c.place == Place::UsersFolder) {
            ASSERT_EQ(::chown(folder.c_str(), 1000, 1000), 0);
            ASSERT_EQ(::chown((folder + "/.zolsignon").c_str(), 1000, 1000), 0);
        }

        EXPECT_EQ(IsTrustedNotificationFolder(folder), c.folderTrusted);
        EXPECT_EQ(IsTrustedNotificationFile(folder + "/.zolsignon"), c.fileTrusted);
        int calls = 0;
        // Starts as a status that no row expects, so a callback that never ran cannot pass for a
        // right answer.
        ZolFileWatcher::ZolFileWatcher_Status seen = ZolFileWatcher::StartFailed;
        std::string content;
        ZolFileWatcher watcher(folder + "/.zolsignon", [&](ZolFileWatcher::ZolFileWatcher_Status status,
                                                           std::string& text) {
            ++calls;
            seen = status;
            content = text;
        });
        // The change is reported by hand, with an empty text, so the "SIGNIN" expected below can
        // only come from reading the file. The callback has to run within this call, as its
        // results are checked right after it.
        watcher.NotifyChange(ZolFileWatcher::Changed, "");
        EXPECT_EQ(calls, 1);
        // A refused file is not passed over in silence: the callback still comes once, with
        // ReadFailed and an empty text.
        EXPECT_EQ(seen, c.read ? ZolFileWatcher::Changed : ZolFileWatcher::ReadFailed);
        EXPECT_EQ(content, c.read ? "SIGNIN" : "");

        // Each row needs these names free, as mkdir and symlink fail on an existing one.
        // remove_all takes away a link but not its target, so the root-only folder is removed
        // separately.
        std::filesystem::remove_all(support + "/Orvex");
        std::filesystem::remove(linked);
        std::filesystem::remove_all(rootOnly);
    }
}

}  // namespace
}  // namespace orvex::zol::internal
