// The mount folder is made only in a temporary folder no one but this user (or root) may change, and
// only through that folder held: a temporary folder another user may change is refused before
// anything is made, a link put at the fresh name is never followed, and the folder goes only while
// its name holds it.
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/diskimage/MountFolder.h"
#include "platform/homefiles/MadeFolder.h"
#include "testing/support/TempDir.h"

namespace di = lumaris::platform::diskimage;
namespace hooks = lumaris::platform::homefiles::testhooks;
namespace fs = std::filesystem;
using lumaris::testing::MakeDirs;
using lumaris::testing::ReadFile;
using lumaris::testing::TempDir;
using lumaris::testing::WriteFile;

namespace {

constexpr uid_t kPerson = 1000;

mode_t ModeOf(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Entries of folder that are not the person's (what the run would have left there).
std::vector<std::string> NotThePersons(const std::string& folder) {
    std::vector<std::string> out;
    std::error_code ignored;
    for (const auto& entry : fs::recursive_directory_iterator(folder, ignored)) {
        struct stat st {};
        if (::lstat(entry.path().c_str(), &st) == 0 && st.st_uid != kPerson) out.push_back(entry.path().string());
    }
    return out;
}

class MountFolderTest : public ::testing::Test {
protected:
    void TearDown() override {
        hooks::SetAfterOwnFolderMade({});
        hooks::SetAfterTemporaryFolderHeld({});
    }
    TempDir places_;
};

}  // namespace

TEST_F(MountFolderTest, IsMadeOnlyWhereNoOneElseMayChangeIt) {
    const bool root = ::geteuid() == 0;
    ASSERT_EQ(::chmod(places_.Path().c_str(), 0755), 0);
    // Root's file the person would have root change through a link at the fresh name.
    const std::string secret = places_ / "secret.key";
    WriteFile(secret, "root's");
    ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);

    struct Row {
        const char* name;
        bool needsRoot;  // another user's folder
        // Makes the temporary folder at path; the folder that ends up holding its entries.
        std::function<std::string(const std::string& path)> make;
        const char* refusal;  // nothing when it is taken
    };
    const auto folder = [](mode_t mode, uid_t owner) {
        return [mode, owner](const std::string& path) {
            MakeDirs(path);
            EXPECT_EQ(::chown(path.c_str(), owner, owner), 0);
            EXPECT_EQ(::chmod(path.c_str(), mode), 0);
            return path;
        };
    };
    const std::vector<Row> rows = {
        {"this user's own 0755 folder", false, folder(0755, ::geteuid()), nullptr},
        {"a sticky folder open to all", false, folder(01777, ::geteuid()), nullptr},
        {"the person's own folder", true, folder(0755, kPerson), "user 1000's folder"},
        {"the person's sticky folder", true, folder(01777, kPerson), "user 1000's folder"},
        {"a folder open to all, not sticky", false, folder(0777, ::geteuid()),
         "that every user (mode 0777, not sticky) may change: nothing is made or followed in it"},
        {"a folder another group may write, not sticky", true,
         [](const std::string& path) {
             MakeDirs(path);
             EXPECT_EQ(::chown(path.c_str(), ::geteuid(), kPerson), 0);
             EXPECT_EQ(::chmod(path.c_str(), 0775), 0);
             return path;
         },
         "that group 1000 (mode 0775, not sticky) may change: nothing is made or followed in it"},
        {"a link to the person's folder", true,
         [&](const std::string& path) {
             const std::string theirs = path + ".persons";
             MakeDirs(theirs);
             EXPECT_EQ(::chown(theirs.c_str(), kPerson, kPerson), 0);
             EXPECT_EQ(::symlink(theirs.c_str(), path.c_str()), 0);
             return theirs;
         },
         "user 1000's folder"},
    };
    int index = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.needsRoot && !root) continue;  // another user's folder needs root to make
        const std::string tmp = places_ / ("tmp" + std::to_string(index++));
        const std::string holder = row.make(tmp);
        // Between the folder's making and its mode, the person takes it away and puts a link to
        // root's file at its name.
        bool planted = false;
        hooks::SetAfterOwnFolderMade([&](const std::string& made) {
            if (!row.refusal) return;
            planted = ::rename(made.c_str(), (made + ".away").c_str()) == 0 &&
                      ::symlink(secret.c_str(), made.c_str()) == 0;
        });
        std::string why;
        di::MountFolder made = di::MountFolder::Make(tmp, "mnt", 0711, &why);
        hooks::SetAfterOwnFolderMade({});
        EXPECT_EQ(ModeOf(secret), 0600u) << "root's file was given the mount folder's mode";
        EXPECT_EQ(ReadFile(secret), "root's");
        if (!row.refusal) {
            ASSERT_TRUE(made.ok()) << why;
            EXPECT_EQ(made.path(), fs::canonical(holder).string() + "/mnt");
            EXPECT_EQ(ModeOf(holder + "/mnt"), 0711u);
            EXPECT_TRUE(made.Remove());
            EXPECT_FALSE(fs::exists(holder + "/mnt"));
            continue;
        }
        EXPECT_FALSE(made.ok());
        EXPECT_FALSE(planted) << "a folder was made in a temporary folder another user may change";
        EXPECT_EQ(errno, EPERM);
        // Refused where the temporary folder is reached, or where the mount folder would be made.
        EXPECT_TRUE(why.find("is refused for a mount folder") != std::string::npos ||
                    why.find("nothing is made or followed in it") != std::string::npos)
            << why;
        EXPECT_NE(why.find(row.refusal), std::string::npos) << why;
        EXPECT_TRUE(fs::is_empty(holder)) << "something was made in " << holder;
        if (row.needsRoot) EXPECT_TRUE(NotThePersons(holder).empty()) << NotThePersons(holder)[0];
        made.Remove();
    }
}

// Between the temporary folder's hold and the make, its name is given another folder holding, at the
// mount folder's name, a link to this user's 0600 file: the mount folder is made in the folder held,
// and neither that folder nor the file it links to is touched.
TEST_F(MountFolderTest, IsMadeInTheHeldTemporaryFolderWhateverIsAtItsNameLater) {
    ASSERT_EQ(::chmod(places_.Path().c_str(), 0755), 0);
    const std::string secret = places_ / "secret.key";
    WriteFile(secret, "root's");
    ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
    const std::string tmp = places_ / "tmp";
    const std::string held = places_ / "tmp.held";
    const std::string other = places_ / "other";
    MakeDirs(tmp);
    ASSERT_EQ(::chmod(tmp.c_str(), 0755), 0);
    MakeDirs(other);
    ASSERT_EQ(::chmod(other.c_str(), 0755), 0);
    ASSERT_EQ(::symlink(secret.c_str(), (other + "/mnt").c_str()), 0);
    bool swapped = false;
    hooks::SetAfterTemporaryFolderHeld([&](const std::string&) {
        swapped = ::rename(tmp.c_str(), held.c_str()) == 0 && ::rename(other.c_str(), tmp.c_str()) == 0;
    });
    std::string why;
    di::MountFolder made = di::MountFolder::Make(tmp, "mnt", 0711, &why);
    hooks::SetAfterTemporaryFolderHeld({});
    ASSERT_TRUE(swapped);
    EXPECT_EQ(ModeOf(secret), 0600u) << "the file behind the link was given the mount folder's mode";
    EXPECT_EQ(ReadFile(secret), "root's");
    EXPECT_TRUE(fs::is_symlink(tmp + "/mnt"));
    ASSERT_TRUE(made.ok()) << why;
    EXPECT_EQ(made.path(), fs::canonical(held).string() + "/mnt");
    EXPECT_EQ(ModeOf(held + "/mnt"), 0711u);
    EXPECT_TRUE(made.Remove());
    EXPECT_FALSE(fs::exists(held + "/mnt"));
    EXPECT_TRUE(fs::is_symlink(tmp + "/mnt"));
}

// The folder goes only while its name still holds it: whatever else is put there is left.
TEST_F(MountFolderTest, GoesOnlyWhileItsNameHoldsIt) {
    const std::string tmp = places_ / "tmp";
    MakeDirs(tmp);
    ASSERT_EQ(::chmod(tmp.c_str(), 0755), 0);
    std::string why;
    di::MountFolder made = di::MountFolder::Make(tmp, "mnt", 0711, &why);
    ASSERT_TRUE(made.ok()) << why;
    // Moved away (by this user: no one else may) and another folder made at the name.
    ASSERT_EQ(::rename((tmp + "/mnt").c_str(), (tmp + "/mnt.away").c_str()), 0);
    MakeDirs(tmp + "/mnt");
    EXPECT_FALSE(made.Remove());
    EXPECT_EQ(errno, EBUSY);
    EXPECT_TRUE(fs::is_directory(tmp + "/mnt"));
    // The very folder back at its name: it goes, also once the temporary folder itself was moved.
    ASSERT_EQ(::rmdir((tmp + "/mnt").c_str()), 0);
    ASSERT_EQ(::rename((tmp + "/mnt.away").c_str(), (tmp + "/mnt").c_str()), 0);
    ASSERT_EQ(::rename(tmp.c_str(), (tmp + ".moved").c_str()), 0);
    EXPECT_TRUE(made.Remove());
    EXPECT_TRUE(fs::is_empty(tmp + ".moved"));
}
