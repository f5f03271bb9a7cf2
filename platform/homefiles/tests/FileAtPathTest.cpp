// A system file named by its path is reached through root's own links, on the way or at its name,
// only from root's folders no one else may change; any other link stays refused with a line saying
// why. The plain walk to a file follows no link at all.
#include "platform/homefiles/FileAtPath.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "platform/homefiles/HomeFiles.h"
#include "platform/homefiles/TrustedLink.h"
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
