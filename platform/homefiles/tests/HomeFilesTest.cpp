// The one opener of files and folders in a home, as the process's own user: what it takes and what it
// refuses at a name, and the bounds of its reads.
#include "platform/homefiles/HomeFiles.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "testing/support/ProfileScope.h"
#include "testing/support/TempDir.h"

namespace home = lumaris::platform::homefiles;
using lumaris::testing::ReadFile;
using lumaris::testing::TempDir;
using lumaris::testing::WriteFile;

namespace {

class Folder {
public:
    Folder() : fd_(::open(dir_.Path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}
    ~Folder() { ::close(fd_); }
    int fd() const { return fd_; }
    std::string operator/(const std::string& name) const { return dir_.Path() + "/" + name; }

private:
    TempDir dir_;
    int fd_;
};

}  // namespace

TEST(HomeFiles, TakesOnlyASingleLinkRegularFileReachedWithoutALink) {
    lumaris::testing::ProfileScope profile;
    const struct {
        const char* what;
        std::function<void(const Folder&)> plant;
        bool taken;
        int error;
    } rows[] = {
        {"a regular file", [](const Folder& f) { WriteFile(f / "f", "text"); }, true, 0},
        {"a link to a file",
         [](const Folder& f) {
             WriteFile(f / "target", "text");
             ASSERT_EQ(::symlink((f / "target").c_str(), (f / "f").c_str()), 0);
         },
         false, ELOOP},
        {"a hard link",
         [](const Folder& f) {
             WriteFile(f / "target", "text");
             ASSERT_EQ(::link((f / "target").c_str(), (f / "f").c_str()), 0);
         },
         false, EPERM},
        {"a FIFO", [](const Folder& f) { ASSERT_EQ(::mkfifo((f / "f").c_str(), 0666), 0); }, false, EPERM},
        {"a folder", [](const Folder& f) { ASSERT_EQ(::mkdir((f / "f").c_str(), 0755), 0); }, false, EPERM},
        {"nothing", [](const Folder&) {}, false, ENOENT},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        Folder folder;
        row.plant(folder);
        for (int flags : {O_RDONLY, O_WRONLY | O_APPEND}) {
            home::FileAccess access;
            access.flags = flags;
            errno = 0;
            const int fd = home::OpenFileAt(folder.fd(), "f", access);
            EXPECT_EQ(fd >= 0, row.taken) << flags;
            if (fd >= 0) ::close(fd);
            // For writing, a FIFO without a reader and a folder are refused by the open itself.
            if (!row.taken && flags == O_RDONLY) {
                EXPECT_EQ(errno, row.error);
            }
        }
        std::string text;
        EXPECT_EQ(home::ReadFileAt(folder.fd(), "f", 64, text), row.taken);
        if (row.taken) {
            EXPECT_EQ(text, "text");
        }
    }
}

TEST(HomeFiles, ReadsAreBoundedAndMadeFilesAreExact) {
    lumaris::testing::ProfileScope profile;
    Folder folder;
    WriteFile(folder / "four", "1234");
    std::string text;
    bool tooLarge = false;
    EXPECT_TRUE(home::ReadFileAt(folder.fd(), "four", 4, text, {}, &tooLarge));
    EXPECT_EQ(text, "1234");
    EXPECT_FALSE(home::ReadFileAt(folder.fd(), "four", 3, text, {}, &tooLarge));
    EXPECT_TRUE(tooLarge);
    // A sparse file far past the bound is refused after bound + 1 bytes.
    WriteFile(folder / "huge", "x");
    ASSERT_EQ(::truncate((folder / "huge").c_str(), off_t{8} << 30), 0);
    EXPECT_FALSE(home::ReadFileAt(folder.fd(), "huge", 1 << 20, text, {}, &tooLarge));
    EXPECT_TRUE(tooLarge);

    home::FileAccess make;
    make.flags = O_WRONLY;
    make.create = true;
    make.mode = 0640;
    const mode_t old = ::umask(077);
    bool created = false;
    int fd = home::OpenFileAt(folder.fd(), "made", make, &created);
    ::umask(old);
    ASSERT_GE(fd, 0);
    ::close(fd);
    EXPECT_TRUE(created);
    struct stat st {};
    ASSERT_EQ(::stat((folder / "made").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    // O_EXCL refuses a file that is there; O_TRUNC empties one that is taken.
    make.flags = O_WRONLY | O_EXCL;
    EXPECT_LT(home::OpenFileAt(folder.fd(), "four", make), 0);
    EXPECT_EQ(errno, EEXIST);
    make.flags = O_WRONLY | O_TRUNC;
    fd = home::OpenFileAt(folder.fd(), "four", make, &created);
    ASSERT_GE(fd, 0);
    ::close(fd);
    EXPECT_FALSE(created);
    EXPECT_EQ(ReadFile(folder / "four"), "");
}

TEST(HomeFiles, FoldersAreCheckedMadeOrNot) {
    lumaris::testing::ProfileScope profile;
    Folder folder;
    home::FolderAccess access;
    access.create = true;
    access.mode = 0710;
    bool created = false;
    int fd = home::OpenFolderAt(folder.fd(), "made", access, &created);
    ASSERT_GE(fd, 0);
    ::close(fd);
    EXPECT_TRUE(created);
    struct stat st {};
    ASSERT_EQ(::stat((folder / "made").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0710u);

    ASSERT_EQ(::symlink((folder / "made").c_str(), (folder / "link").c_str()), 0);
    std::string why;
    EXPECT_LT(home::OpenFolderAt(folder.fd(), "link", access, nullptr, &why), 0);
    EXPECT_EQ(why, "a link or not a folder");
    ASSERT_EQ(::mkdir((folder / "shared").c_str(), 0777), 0);
    ASSERT_EQ(::chmod((folder / "shared").c_str(), 0777), 0);
    access.refuseShared = true;
    EXPECT_LT(home::OpenFolderAt(folder.fd(), "shared", access, nullptr, &why), 0);
    EXPECT_EQ(why, "writable by group or others");
    // A shared folder this process made is its own: it gets the mode asked for.
    access.adopt = true;
    fd = home::OpenFolderAt(folder.fd(), "shared", access, &created, &why);
    ASSERT_GE(fd, 0);
    ::close(fd);
    EXPECT_FALSE(created);
    ASSERT_EQ(::stat((folder / "shared").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0710u);
}
