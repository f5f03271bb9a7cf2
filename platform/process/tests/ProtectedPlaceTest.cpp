/*
 * Checks which paths count as protected by building real folder trees and asking IsProtectedPlace
 * about a program in them. Each row's prepare makes a sound tree, spoils one thing about it (a
 * mode, an owner, a group, an access list or a link) and returns the path to ask about. The rows
 * that build a tree use a top folder of their own, so one row's modes and owners do not reach the
 * next; only the system root is shared, and the loop sets its mode again before each row.
 */
#include "platform/process/ProtectedPlace.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "testing/support/OthersWriters.h"
#include "testing/support/ProfileScope.h"
#include "testing/support/TempDir.h"

namespace fs = std::filesystem;

namespace {

// A program at <system root>/<rel>, every folder made 0755 and the program 0755, both root's (or
// this user's); the row then spoils what it stands for.
std::string Program(const std::string& root, const std::string& rel) {
    const std::string path = root + "/" + rel;
    fs::create_directories(fs::path(path).parent_path());
    lumaris::testing::WriteFile(path, "#!/bin/sh\n");
    // Goes from the program up and stops once the path is no longer than root: with root /r and
    // rel good/opt/bin/helper it sets helper, bin, opt and good, and leaves /r to the caller. The
    // explicit modes make the result independent of the umask.
    for (fs::path p = path; p.string().size() > root.size(); p = p.parent_path())
        ::chmod(p.c_str(), 0755);
    return path;
}

TEST(ProtectedPlace, EveryFolderOnTheWayIsRootsOrOursAndWritableByNobodyElse) {
    lumaris::testing::ProfileScope scope;
    const std::string root = scope.Root();
    fs::create_directories(root);
    ::chmod(root.c_str(), 0755);
    struct Row {
        const char* name;
        std::function<std::string()> prepare;
        bool protectedPlace;
        // Set where the outcome needs another owner or group, which only root can give; other
        // users skip the row.
        bool rootOnly = false;
        // An empty text is found in any string, even an empty one, so a row without it asks
        // nothing of the wording.
        std::string said = "";  // in why
    };
    const Row rows[] = {
        {"every folder root's, 0755", [&] { return Program(root, "good/opt/bin/helper"); }, true},
        {"a folder writable by all two levels up",
         [&] {
             // The folders below stay 0755, yet whoever may write the top one can move opt away
             // and put another in its place.
             auto p = Program(root, "open/opt/bin/helper");
             ::chmod((root + "/open").c_str(), 0777);
             return p;
         },
         false},
        {"root's own folder in a sticky folder writable by all, as in /tmp",
         [&] {
             // The sticky bit keeps other users from renaming or removing opt, which is not
             // theirs, so the open mode does no harm here.
             auto p = Program(root, "sticky/opt/bin/helper");
             ::chmod((root + "/sticky").c_str(), 01777);
             return p;
         },
         true},
        {"another user's folder in a sticky folder writable by all",
         [&] {
             auto p = Program(root, "stickyother/opt/bin/helper");
             ::chmod((root + "/stickyother").c_str(), 01777);
             // The sticky bit does not bind the owner of an entry: uid 1234 may rename this opt or
             // change what is in it.
             EXPECT_EQ(::chown((root + "/stickyother/opt").c_str(), 1234, 1234), 0);
             return p;
         },
         false, true},
        {"a link in a sticky folder writable by all",
         [&] {
             Program(root, "stickylink/real/bin/helper");
             fs::create_directories(root + "/stickylink/tmp");
             ::chmod((root + "/stickylink/tmp").c_str(), 01777);
             // The link is this user's own and leads to 0755 folders, but unlike a folder in the
             // same kind of place it is refused.
             fs::create_symlink(root + "/stickylink/real", root + "/stickylink/tmp/alias");
             return root + "/stickylink/tmp/alias/bin/helper";
         },
         false},
        {"a sticky folder of another user's",
         [&] {
             auto p = Program(root, "stickyowner/opt/bin/helper");
             ::chmod((root + "/stickyowner").c_str(), 01777);
             // A sticky folder's owner may still rename or remove every entry in it, whoever owns
             // the entry.
             EXPECT_EQ(::chown((root + "/stickyowner").c_str(), 1234, 1234), 0);
             return p;
         },
         false, true},
        {"a folder writable by root's group above it, as root makes its folders",
         [&] {
             auto p = Program(root, "group/opt/bin/helper");
             // The -1 leaves the owner as it is, so that the group alone decides this row.
             EXPECT_EQ(::chown((root + "/group/opt").c_str(), -1, 0), 0);
             ::chmod((root + "/group/opt").c_str(), 0775);
             return p;
         },
         true, true},
        {"a folder writable by another group above it",
         [&] {
             auto p = Program(root, "othergroup/opt/bin/helper");
             EXPECT_EQ(::chown((root + "/othergroup/opt").c_str(), -1, 1234), 0);
             ::chmod((root + "/othergroup/opt").c_str(), 0775);
             return p;
         },
         false, true},
        {"root's folder whose access list lets another user write it",
         [&] {
             auto p = Program(root, "listed/opt/bin/helper");
             // The right is given to one named user, so the owner and group ids alone would not
             // show who may write here.
             EXPECT_TRUE(lumaris::testing::GrantWriteToUser(root + "/listed/opt", 1234));
             return p;
         },
         false, true, "/listed/opt can be changed by other users: uid 1234 (named by its access list"},
        {"a folder of root's whose group has a member other than root above it",
         [&] {
             auto p = Program(root, "member/opt/bin/helper");
             EXPECT_TRUE(lumaris::testing::GroupWithAMember()) << "no group with a member on this machine";
             // With no such group, value_or(0) falls back to root's group; the expectation above
             // has then already failed with its message. The expected text below asks for the
             // group again and relies on getting the same one.
             EXPECT_EQ(::chown((root + "/member/opt").c_str(), -1,
                               lumaris::testing::GroupWithAMember().value_or(0)),
                       0);
             ::chmod((root + "/member/opt").c_str(), 0775);
             return p;
         },
         false, true,
         "/member/opt can be changed by other users: group " +
             std::to_string(lumaris::testing::GroupWithAMember().value_or(0)) +
             " (mode 0775, not sticky) may change it"},
        {"a group that holds no user above it",
         [&] {
             auto p = Program(root, "nobody/opt/bin/helper");
             EXPECT_TRUE(lumaris::testing::GroupHoldingNoUser())
                 << "no group that holds no user on this machine";
             // The group may write here as in the row before, but it gives that right to no user,
             // so the place stays protected.
             EXPECT_EQ(::chown((root + "/nobody/opt").c_str(), -1,
                               lumaris::testing::GroupHoldingNoUser().value_or(0)),
                       0);
             ::chmod((root + "/nobody/opt").c_str(), 02775);
             return p;
         },
         true, true},
        {"a folder of another user's above it",
         [&] {
             auto p = Program(root, "other/opt/bin/helper");
             EXPECT_EQ(::chown((root + "/other").c_str(), 1234, 1234), 0);
             return p;
         },
         false, true},
        {"the program writable by its group",
         [&] {
             // The allowance for some groups that may write a folder above is not expected for the
             // program itself: here its group is left as created, and group write alone refuses
             // it.
             auto p = Program(root, "modegroup/bin/helper");
             ::chmod(p.c_str(), 0775);
             return p;
         },
         false},
        {"the program writable by another group",
         [&] {
             auto p = Program(root, "mode/bin/helper");
             EXPECT_EQ(::chown(p.c_str(), -1, 1234), 0);
             ::chmod(p.c_str(), 0775);
             return p;
         },
         false, true},
        {"the program writable by all", [&] {
             // Mode 0757 gives write to others but not to the group, so only the bit for others
             // can cause the refusal.
             auto p = Program(root, "modeall/bin/helper");
             ::chmod(p.c_str(), 0757);
             return p;
         },
         false},
        {"the program a link",
         [&] {
             auto p = Program(root, "link/bin/helper");
             // The link stands beside its target in a 0755 folder and is refused all the same: the
             // last part of the path must not be a link.
             fs::create_symlink(p, root + "/link/bin/alias");
             return root + "/link/bin/alias";
         },
         false},
        {"a link on the way to protected folders",
         [&] {
             Program(root, "through/real/bin/helper");
             // Here the link is a folder on the way, it stands in a 0755 folder and so do its
             // targets, so it is followed and accepted.
             fs::create_symlink(root + "/through/real", root + "/through/alias");
             return root + "/through/alias/bin/helper";
         },
         true},
        {"a link on the way into a folder writable by all",
         [&] {
             Program(root, "into/real/bin/helper");
             ::chmod((root + "/into/real").c_str(), 0777);
             // The link itself stands in a sound folder; the refusal has to come from the folder
             // it leads to.
             fs::create_symlink(root + "/into/real", root + "/into/alias");
             return root + "/into/alias/bin/helper";
         },
         false},
        {"a link standing in a folder writable by all",
         [&] {
             Program(root, "in/real/bin/helper");
             fs::create_directories(root + "/in/open");
             ::chmod((root + "/in/open").c_str(), 0777);
             // The reverse case: the target is sound, but anyone who may write the open folder can
             // point alias elsewhere.
             fs::create_symlink(root + "/in/real", root + "/in/open/alias");
             return root + "/in/open/alias/bin/helper";
         },
         false},
        {"the system root itself writable by all",
         [&] {
             auto p = Program(root, "top/bin/helper");
             ::chmod(root.c_str(), 0777);
             return p;
         },
         false},
        {"a folder", [&] { return root; }, false},
        {"nothing", [&] { return root + "/missing"; }, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.rootOnly && ::geteuid() != 0) continue;
        ::chmod(root.c_str(), 0755);
        // Must come after the mode is set again above, because the row for the system root opens
        // that very folder in its prepare.
        const std::string path = row.prepare();
        std::string why;
        EXPECT_EQ(lumaris::platform::IsProtectedPlace(path, why), row.protectedPlace) << why;
        // The reason is empty exactly when the place is protected, so a refusal without a reason
        // fails too.
        EXPECT_EQ(why.empty(), row.protectedPlace) << why;
        EXPECT_NE(why.find(row.said), std::string::npos) << why;
    }
    ::chmod(root.c_str(), 0755);
}

}  // namespace
