// A folder this process made in a held temporary folder goes with what is below it, through
// descriptors only: a link is removed, never followed; a folder of another mount is never entered; a
// tree deeper than the bound stays; and the folder itself goes only while its name holds it. The
// system root's temporary folder is made, sticky, only in a system root that is there and that no one
// else may change.
#include "platform/homefiles/MadeFolder.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "testing/support/ProfileScope.h"
#include "testing/support/TempDir.h"

namespace home = lumaris::platform::homefiles;
namespace fs = std::filesystem;
using lumaris::testing::MakeDirs;
using lumaris::testing::ReadFile;
using lumaris::testing::TempDir;
using lumaris::testing::WriteFile;

namespace {

bool Exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

TEST(MadeFolder, RemovesOnlyWhatItMadeBelowItThroughDescriptors) {
    struct Row {
        const char* name;
        bool needsRoot;  // a mount
        // Puts entries below made (the folder made, by its path); outside (beside the temporary
        // folder) holds a precious.txt.
        std::function<void(const std::string& tmp, const std::string& made, const std::string& outside)>
            plant;
        int error;  // 0: removed
        // What stays after the removal.
        std::function<void(const std::string& tmp, const std::string& made)> check;
    };
    const std::vector<Row> rows = {
        {"folders, files and links to what is outside", false,
         [](const std::string&, const std::string& made, const std::string& outside) {
             MakeDirs(made + "/a/b/c");
             WriteFile(made + "/a/b/c/file", "ours");
             WriteFile(made + "/top", "ours");
             ASSERT_EQ(::symlink(outside.c_str(), (made + "/to-folder").c_str()), 0);
             ASSERT_EQ(::symlink((outside + "/precious.txt").c_str(), (made + "/a/to-file").c_str()), 0);
             ASSERT_EQ(::mkfifo((made + "/a/b/fifo").c_str(), 0600), 0);
         },
         0, nullptr},
        {"another folder at its name", false,
         [](const std::string& tmp, const std::string& made, const std::string&) {
             WriteFile(made + "/ours", "ours");
             ASSERT_EQ(::rename(made.c_str(), (tmp + "/aside").c_str()), 0);
             MakeDirs(made);
             WriteFile(made + "/theirs", "theirs");
         },
         EBUSY,
         [](const std::string& tmp, const std::string& made) {
             EXPECT_EQ(ReadFile(made + "/theirs"), "theirs");
             EXPECT_TRUE(fs::is_empty(tmp + "/aside")) << "what the run made stays in the folder moved aside";
         }},
        {"another file system mounted below it", true,
         [](const std::string&, const std::string& made, const std::string& outside) {
             MakeDirs(made + "/m");
             WriteFile(made + "/ours", "ours");
             ASSERT_EQ(::mount(outside.c_str(), (made + "/m").c_str(), nullptr, MS_BIND, nullptr), 0)
                 << std::strerror(errno);
         },
         EXDEV,
         [](const std::string&, const std::string& made) {
             EXPECT_EQ(ReadFile(made + "/m/precious.txt"), "precious");
             EXPECT_FALSE(Exists(made + "/ours"));
             ::umount2((made + "/m").c_str(), MNT_DETACH);
         }},
        {"a tree deeper than the bound", false,
         [](const std::string&, const std::string& made, const std::string&) {
             std::string path = made;
             for (int i = 0; i < home::MadeFolder::kMaxDepth + 2; ++i)
                 path += "/d";
             MakeDirs(path);
             WriteFile(path + "/deep", "ours");
         },
         ELOOP,
         [](const std::string&, const std::string& made) {
             std::string path = made;
             for (int i = 0; i < home::MadeFolder::kMaxDepth + 2; ++i)
                 path += "/d";
             EXPECT_TRUE(Exists(path + "/deep")) << "a tree past the bound was walked";
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.needsRoot && ::geteuid() != 0) continue;  // a mount needs root
        TempDir dir;
        const std::string tmp = dir / "tmp";
        const std::string outside = dir / "outside";
        MakeDirs(tmp);
        ASSERT_EQ(::chmod(tmp.c_str(), 0755), 0);
        MakeDirs(outside);
        WriteFile(outside + "/precious.txt", "precious");
        std::string why;
        home::MadeFolder made = home::MadeFolder::Make(tmp, "guid", 0755, "a download folder", &why);
        ASSERT_TRUE(made.ok()) << why;
        const std::string path = tmp + "/guid";
        row.plant(tmp, path, outside);

        const bool removed = made.RemoveWithContents(&why);
        const int error = errno;
        EXPECT_EQ(ReadFile(outside + "/precious.txt"), "precious") << "a file outside the folder was removed";
        if (row.error == 0) {
            EXPECT_TRUE(removed) << why;
            EXPECT_FALSE(Exists(path));
        } else {
            EXPECT_FALSE(removed);
            EXPECT_EQ(error, row.error) << why;
            EXPECT_FALSE(why.empty());
            EXPECT_TRUE(Exists(path));
        }
        if (row.check) row.check(tmp, path);
    }
}

// The rows of the system root: a missing one is not made, and the temporary folder is made (01777,
// this process's) only in a system root of this process's user's or root's that no one else may
// change; a temporary folder found is taken as it is.
TEST(SystemTemporaryFolder, IsMadeStickyOnlyInASystemRootThatIsThereAndNoOneElseMayChange) {
    constexpr uid_t kPerson = 1000;
    struct Row {
        const char* name;
        bool needsRoot;  // another user's folder
        // Makes the system root (below the scope's folder); the system root's path.
        std::function<std::string(const std::string& dir)> make;
        const char* refusal;  // nullptr: the temporary folder is there once asked for
    };
    const auto root = [](mode_t mode, uid_t uid = ::geteuid(), gid_t gid = ::getegid()) {
        return [=](const std::string& dir) {
            const std::string path = dir + "/sysroot";
            MakeDirs(path);
            EXPECT_EQ(::chown(path.c_str(), uid, gid), 0);
            EXPECT_EQ(::chmod(path.c_str(), mode), 0);
            return path;
        };
    };
    const std::vector<Row> rows = {
        {"a system root that is not there", false,
         [](const std::string& dir) { return dir + "/missing/sysroot"; },
         "that the profile names is not there"},
        {"this user's 0755 system root without tmp", false, root(0755), nullptr},
        {"a system root every user may write", false, root(0777), "every user"},
        {"a sticky system root every user may write", false, root(01777), "sticky"},
        {"the person's system root", true, root(0755, kPerson, kPerson), "user 1000's folder"},
        {"a system root with its tmp (0755) kept as it is", false,
         [&](const std::string& dir) {
             const std::string path = root(0755)(dir);
             MakeDirs(path + "/tmp");
             EXPECT_EQ(::chmod((path + "/tmp").c_str(), 0755), 0);
             return path;
         },
         nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.needsRoot && ::geteuid() != 0) continue;
        lumaris::testing::ProfileScope profile;
        const std::string dir = profile.Dir() + "/row";
        MakeDirs(dir);
        ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
        const std::string system = row.make(dir);
        const bool hadTmp = Exists(system + "/tmp");
        Json::Value extra(Json::objectValue);
        extra["systemRoot"] = system;
        profile.Update(extra);

        std::string why;
        const home::HeldFolder held = home::SystemTemporaryFolder(&why);
        if (row.refusal != nullptr) {
            EXPECT_FALSE(held.ok());
            EXPECT_NE(why.find(row.refusal), std::string::npos) << why;
            EXPECT_NE(why.find(system), std::string::npos)
                << "the line does not name the system root: " << why;
            EXPECT_FALSE(Exists(system + "/tmp")) << "made in a system root refused";
            EXPECT_FALSE(Exists(dir + "/missing")) << "a missing system root was made";
            continue;
        }
        ASSERT_TRUE(held.ok()) << why;
        struct stat st {};
        ASSERT_EQ(::lstat((system + "/tmp").c_str(), &st), 0);
        struct stat heldSt {};
        ASSERT_EQ(::fstat(held.fd(), &heldSt), 0);
        EXPECT_TRUE(st.st_dev == heldSt.st_dev && st.st_ino == heldSt.st_ino) << "not the folder held";
        EXPECT_EQ(st.st_uid, ::geteuid());
        EXPECT_EQ(st.st_mode & 07777, hadTmp ? 0755u : 01777u);
    }
}

}  // namespace
