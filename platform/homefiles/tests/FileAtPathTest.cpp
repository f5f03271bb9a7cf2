// A system file named by its path is reached through root's own links, on the way or at its name,
// only from root's folders no one else may change; any other link stays refused with a line saying
// why. The plain walk to a file follows no link at all.
#include "platform/homefiles/FileAtPath.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/homefiles/HomeFiles.h"
#include "platform/homefiles/TrustedLink.h"
#include "testing/support/OthersWriters.h"
#include "testing/support/ProfileScope.h"
#include "testing/support/TempDir.h"

namespace home = lumaris::platform::homefiles;
using lumaris::testing::ProfileScope;
using lumaris::testing::WriteFile;

namespace {

constexpr uid_t kUser = 1000;  // the profile's console user when root runs the tests

void Link(const std::string& target, const std::string& at, uid_t owner = 0) {
    ASSERT_EQ(::symlink(target.c_str(), at.c_str()), 0) << at << ": " << std::strerror(errno);
    ASSERT_EQ(::lchown(at.c_str(), owner, owner), 0) << at;
}

void Folder(const std::string& path, mode_t mode, uid_t owner = 0) {
    std::filesystem::create_directories(path);
    ASSERT_EQ(::chown(path.c_str(), owner, owner), 0) << path;
    ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

}  // namespace

TEST(FileAtPathAsRoot, RootsLinksAreFollowedOnlyFromRootsOwnFolders) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the links and folders belong to other users";
    ProfileScope profile;
    const std::string sys = profile.Dir() + "/sys";
    Folder(sys, 0755);
    // A system's own roads: /var/run -> /run, /lib -> usr/lib with a versioned library link, a CA file
    // named through a hash link and a relative link up and down.
    Folder(sys + "/run", 0755);
    WriteFile(sys + "/run/daemon.pid", "run");
    Folder(sys + "/var", 0755);
    Link(sys + "/run", sys + "/var/run");
    Folder(sys + "/usr/lib", 0755);
    WriteFile(sys + "/usr/lib/libx.so.1.2.3", "library");
    Link("libx.so.1.2.3", sys + "/usr/lib/libx.so.1");
    Link("usr/lib", sys + "/lib");
    Folder(sys + "/share/ca", 0755);
    WriteFile(sys + "/share/ca/root.crt", "certificate");
    Folder(sys + "/certs", 0755);
    Link("../share/ca/root.crt", sys + "/certs/root.pem");
    Link("root.pem", sys + "/certs/0a1b2c3d.0");
    // What stays refused: root's link in the person's folder, her link in root's, root's link in a
    // root folder every user (sticky) or a group may write, a loop, the process file system's link,
    // root's link into the console user's home.
    Folder(sys + "/hers", 0755, kUser);
    Link(sys + "/run/daemon.pid", sys + "/hers/roots");
    Link(sys + "/run/daemon.pid", sys + "/certs/her.pem", kUser);
    Folder(sys + "/tmp", 01777);
    Link(sys + "/run/daemon.pid", sys + "/tmp/roots");
    Folder(sys + "/grouped", 0775);
    Link(sys + "/run/daemon.pid", sys + "/grouped/roots");
    Link("loop-b", sys + "/loop-a");
    Link("loop-a", sys + "/loop-b");
    profile.MakeHomeDirs(profile.Home() + "/Documents");
    WriteFile(profile.Home() + "/Documents/notes", "hers");
    ASSERT_EQ(::chown((profile.Home() + "/Documents/notes").c_str(), kUser, kUser), 0);
    Link(profile.Home() + "/Documents", sys + "/to-home");

    const struct {
        const char* what;
        std::string path;
        const char* content;  // nullptr: refused
        int error;
        const char* why;  // in the refusal's line
    } rows[] = {
        {"root's link on the way", sys + "/var/run/daemon.pid", "run", 0, ""},
        {"root's links on the way and at the name", sys + "/lib/libx.so.1", "library", 0, ""},
        {"a chain of root's links, up and down", sys + "/certs/0a1b2c3d.0", "certificate", 0, ""},
        {"root's link in the person's folder", sys + "/hers/roots", nullptr, EPERM,
         "a link of root's in a folder of uid 1000's"},
        {"her link in root's folder", sys + "/certs/her.pem", nullptr, EPERM,
         "her.pem is a link of another user's (uid 1000's, in a folder of root's)"},
        {"root's link in a sticky folder every user may write", sys + "/tmp/roots", nullptr, EPERM,
         "that every user may write (mode 1777)"},
        {"root's link in a folder a group may write", sys + "/grouped/roots", nullptr, EPERM,
         "that group 0 may write (mode 0775)"},
        {"a loop of root's links", sys + "/loop-a", nullptr, ELOOP, "/loop-a: too many links (more than 40"},
        {"a link of the process file system", "/proc/self/status", nullptr, EPERM,
         "/proc/self is a link of the process file system"},
        {"root's link into the home", sys + "/to-home/notes", nullptr, EPERM, "the console user's home"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        std::string why;
        errno = 0;
        const int fd = home::OpenFileAtPathThroughTrustedLinks(row.path, &why);
        if (row.content != nullptr) {
            EXPECT_GE(fd, 0) << why;
            if (fd < 0) continue;
            std::string text;
            EXPECT_TRUE(home::ReadOpenFile(fd, 1024, text));
            EXPECT_EQ(text, row.content);
            ::close(fd);
            // The plain walk to a file takes no link.
            errno = 0;
            const int plain = home::OpenFileAtPath(row.path, &why);
            EXPECT_LT(plain, 0) << row.path;
            if (plain >= 0) ::close(plain);
            EXPECT_TRUE(errno == ELOOP || errno == ENOTDIR) << std::strerror(errno) << ": " << why;
            continue;
        }
        EXPECT_LT(fd, 0);
        if (fd >= 0) ::close(fd);
        EXPECT_EQ(errno, row.error) << std::strerror(errno) << ": " << why;
        EXPECT_NE(why.find(row.why), std::string::npos) << why;
        EXPECT_EQ(why.find('\n'), std::string::npos) << why;
    }
}

// Whether a file is read in the console user's home, as her, is told by the folder the walk reaches,
// however the path spells it: a file of hers she may not read stays unread by every spelling, one she
// may read is read by each, and ".." on the way is refused.
TEST(FileAtPathAsRoot, TheHomeIsTheHomeHoweverThePathSpellsIt) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the files belong to the console user";
    ProfileScope profile;
    const std::string home = profile.Home();
    const size_t slash = home.rfind('/');
    const std::string above = home.substr(0, slash);
    const std::string name = home.substr(slash + 1);
    profile.MakeHomeDirs(home + "/Documents");
    for (const auto& [file, mode] : {std::pair{"notes", 0600}, std::pair{"closed", 0000}}) {
        const std::string path = home + "/Documents/" + file;
        WriteFile(path, "hers");
        ASSERT_EQ(::chown(path.c_str(), kUser, kUser), 0);
        ASSERT_EQ(::chmod(path.c_str(), static_cast<mode_t>(mode)), 0);
    }
    const struct {
        const char* what;
        std::string spelled;  // the home as the path spells it
        int error;            // 0: her readable file read, her closed one refused (EACCES)
    } rows[] = {
        {"as written", home, 0},
        {"a doubled slash before the home's name", above + "//" + name, 0},
        {"a \".\" before the home's name", above + "/./" + name, 0},
        {"a doubled slash at the start", "/" + home, 0},
        {"a doubled slash after the home", home + "/", 0},
        {"a \".\" after the home", home + "/.", 0},
        {"\"..\" back into the home", home + "/../" + name, EACCES},
    };
    for (const auto& row : rows) {
        for (const bool links : {false, true}) {
            SCOPED_TRACE(std::string(row.what) + (links ? ", through trusted links" : ""));
            const auto open = [links](const std::string& path, std::string* why) {
                return links ? home::OpenFileAtPathThroughTrustedLinks(path, why) : home::OpenFileAtPath(path, why);
            };
            std::string why;
            errno = 0;
            int fd = open(row.spelled + "/Documents/notes", &why);
            EXPECT_EQ(fd >= 0, row.error == 0) << why;
            if (fd >= 0) {
                std::string text;
                EXPECT_TRUE(home::ReadOpenFile(fd, 1024, text));
                EXPECT_EQ(text, "hers");
                ::close(fd);
            } else {
                EXPECT_EQ(errno, row.error) << std::strerror(errno) << ": " << why;
            }
            // Read as her, never as root: her closed file is not opened.
            errno = 0;
            fd = open(row.spelled + "/Documents/closed", &why);
            EXPECT_LT(fd, 0) << "read as root";
            if (fd >= 0) ::close(fd);
            EXPECT_EQ(errno, EACCES) << std::strerror(errno) << ": " << why;
        }
    }
}

// A system file read as root (a CA file, a configuration) that a user other than its owner may write
// is refused, by the folders' rule: every user, a group that holds another user, an access list that
// names one or a group that holds one. The line says whose it is and who may write it (the caller
// names the path). Root's 0644 and
// 0664 root:root files, and a file open only to its owner's private group or to a group that holds no
// user, are read.
TEST(FileAtPathAsRoot, ASystemFileOthersMayWriteIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the files belong to root and other users";
    ProfileScope profile;
    const std::string sys = profile.Dir() + "/sys";
    Folder(sys, 0755);
    const struct passwd* user = ::getpwuid(kUser);
    const std::optional<gid_t> hers = user != nullptr ? std::optional<gid_t>(user->pw_gid) : std::nullopt;
    const std::optional<gid_t> withMember = lumaris::testing::GroupWithAMember();
    const std::optional<gid_t> empty = lumaris::testing::GroupHoldingNoUser();
    const auto group = [](const std::optional<gid_t>& gid) { return "group " + std::to_string(gid.value_or(0)); };
    enum class List { None, Person, Group };
    const struct {
        const char* name;
        uid_t owner;
        std::optional<gid_t> group;  // none: the row cannot be made on this machine
        mode_t mode;
        List list;
        std::optional<gid_t> listed;  // the group the access list names
        std::string refusal;          // empty: read
    } rows[] = {
        {"root-0644", 0, 0, 0644, List::None, 0, ""},
        {"root-root-0664", 0, 0, 0664, List::None, 0, ""},
        {"hers-private-group-0664", kUser, hers, 0664, List::None, 0, ""},
        {"root-list-empty-group", 0, 0, 0644, List::Group, empty, ""},
        {"root-0666", 0, 0, 0666, List::None, 0, "a file of root's that every user (mode 0666) may write"},
        {"root-member-group-0664", 0, withMember, 0664, List::None, 0,
         "a file of root's that " + group(withMember) + " (mode 0664) may write"},
        {"hers-0646", kUser, hers, 0646, List::None, 0, "a file of uid 1000's that every user (mode 0646) may write"},
        {"root-list-person", 0, 0, 0644, List::Person, 0,
         "a file of root's that uid 1000 (named by its access list; mode 0775) may write"},
        {"root-list-persons-group", 0, 0, 0644, List::Group, hers,
         "a file of root's that " + group(hers) + " (named by its access list; mode 0775) may write"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        if (!row.group || !row.listed) {
            ADD_FAILURE() << "no such group on this machine";
            continue;
        }
        const std::string path = sys + "/" + row.name;
        WriteFile(path, "content");
        ASSERT_EQ(::chown(path.c_str(), row.owner, *row.group), 0);
        ASSERT_EQ(::chmod(path.c_str(), row.mode), 0);
        if (row.list == List::Person) ASSERT_TRUE(lumaris::testing::GrantWriteToUser(path, kUser));
        if (row.list == List::Group) ASSERT_TRUE(lumaris::testing::GrantWriteToGroup(path, *row.listed));
        for (const bool links : {false, true}) {
            SCOPED_TRACE(links ? "through trusted links" : "the plain walk");
            std::string why;
            errno = 0;
            const int fd = links ? home::OpenFileAtPathThroughTrustedLinks(path, &why) : home::OpenFileAtPath(path, &why);
            if (fd >= 0) ::close(fd);
            if (row.refusal.empty()) {
                EXPECT_GE(fd, 0) << why;
                continue;
            }
            EXPECT_LT(fd, 0);
            EXPECT_EQ(errno, EPERM) << std::strerror(errno);
            EXPECT_NE(why.find(row.refusal), std::string::npos) << why;
            EXPECT_EQ(why.find('\n'), std::string::npos) << why;
        }
    }
}
