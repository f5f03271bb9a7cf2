// The engine's log folders in a console user's home as root: a folder that another user made and the
// console user moved into place is neither given away nor written in, and neither is one of root's.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "download/engine/EngineLogFolder.h"
#include "testing/support/TempDir.h"

namespace fs = std::filesystem;

namespace {

constexpr uid_t kUser = 1000;   // the console user
constexpr uid_t kOther = 2001;  // a second local user

struct Owner {
    uid_t uid;
    mode_t mode;
};

Owner OwnerOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return {st.st_uid, st.st_mode & 07777};
}

}  // namespace

TEST(EngineLogFolderAsRoot, AFolderFoundIsNeitherGivenAwayNorUsedUnlessThePersonCan) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: folders of other users";
    struct Row {
        const char* name;
        const char* folder;  // below Library/Logs, made by its owner before the run
        uid_t owner;
        mode_t mode;
        bool taken;  // the log made in it
        uid_t ownerAfter;
    };
    const Row rows[] = {
        {"Lumaris, another user's folder open to all", "Lumaris", kOther, 0777, false, kOther},
        {"OQW, another user's folder open to all", "Lumaris/OQW", kOther, 0777, false, kOther},
        {"OrvexDownload, another user's folder open to all", "Lumaris/OQW/OrvexDownload", kOther, 0777, false, kOther},
        {"OQW, a folder of root's left in the home", "Lumaris/OQW", 0, 0755, false, 0},
        {"OQW, a folder of root's closed to others", "Lumaris/OQW", 0, 0700, false, 0},
        {"OQW, a folder of root's open to all", "Lumaris/OQW", 0, 0777, false, 0},
        {"OrvexDownload, the console user's folder", "Lumaris/OQW/OrvexDownload", kUser, 0755, true, kUser},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        lumaris::testing::TempDir dir;
        const std::string home = dir.Path() + "/home";
        const std::string logs = home + "/Library/Logs";
        const std::string planted = logs + "/" + row.folder;
        fs::create_directories(planted);
        // The console user's folders from the home down to the planted one (and below it).
        for (const auto& e : fs::recursive_directory_iterator(home))
            ASSERT_EQ(::chown(e.path().c_str(), kUser, kUser), 0);
        ASSERT_EQ(::chown(home.c_str(), kUser, kUser), 0);
        ASSERT_EQ(::chown(planted.c_str(), row.owner, row.owner), 0);
        ASSERT_EQ(::chmod(planted.c_str(), row.mode), 0);

        std::string folder;
        EXPECT_EQ(gde::prepareEngineLogFolder(home, gde::LogFolderOwner{kUser, kUser}, folder), row.taken);
        const Owner after = OwnerOf(planted);
        EXPECT_EQ(after.uid, row.ownerAfter);
        EXPECT_EQ(after.mode, row.mode);
        const std::string log = logs + "/Lumaris/OQW/OrvexDownload/" + gde::kEngineLogFile;
        EXPECT_EQ(fs::exists(log), row.taken);
    }
}

// Log folders an earlier run as root left in the home (root's, 0755) stay root's and get no log; so
// does a folder of root's holding a second user's entry, reached through a link or mounted at the
// name.
TEST(EngineLogFolderAsRoot, RootsLogFoldersAreNeverHandedToThePerson) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: folders of other users";
    enum class Layout { RootsFolders, AnotherUsersEntryInside, ThroughALink, Mounted };
    struct Row {
        const char* name;
        Layout layout;
        bool taken;
    };
    const Row rows[] = {
        {"root's three log folders", Layout::RootsFolders, false},
        {"root's OrvexDownload holding a second user's folder", Layout::AnotherUsersEntryInside, false},
        {"Lumaris a link to a folder of root's", Layout::ThroughALink, false},
        {"a folder of root's mounted at Lumaris", Layout::Mounted, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        lumaris::testing::TempDir dir;
        const std::string home = dir.Path() + "/home";
        const std::string logs = home + "/Library/Logs";
        // Where root's folders are: in the home, or elsewhere behind the user's link.
        const bool elsewhere = row.layout == Layout::ThroughALink || row.layout == Layout::Mounted;
        const std::string rootsTop = elsewhere ? dir.Path() + "/roots/Lumaris" : logs + "/Lumaris";
        fs::create_directories(rootsTop + "/OQW/OrvexDownload");
        fs::create_directories(logs);
        for (const std::string& folder : {home, home + "/Library", logs})
            ASSERT_EQ(::chown(folder.c_str(), kUser, kUser), 0);
        const std::string roots[] = {rootsTop, rootsTop + "/OQW", rootsTop + "/OQW/OrvexDownload"};
        for (const std::string& folder : roots) {
            ASSERT_EQ(::chown(folder.c_str(), 0, 0), 0);
            ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
        }
        if (row.layout == Layout::AnotherUsersEntryInside) {
            const std::string other = rootsTop + "/OQW/OrvexDownload/notes";
            fs::create_directories(other);
            ASSERT_EQ(::chown(other.c_str(), kOther, kOther), 0);
        }
        if (row.layout == Layout::ThroughALink) {
            ASSERT_EQ(::symlink(rootsTop.c_str(), (logs + "/Lumaris").c_str()), 0);
            ASSERT_EQ(::lchown((logs + "/Lumaris").c_str(), kUser, kUser), 0);
        }

        struct Unmount {
            std::string at;
            ~Unmount() {
                if (!at.empty()) ::umount2(at.c_str(), MNT_DETACH);
            }
        } unmount;
        if (row.layout == Layout::Mounted) {
            const std::string at = logs + "/Lumaris";
            fs::create_directories(at);
            ASSERT_EQ(::chmod(at.c_str(), 0755), 0);
            if (::mount(rootsTop.c_str(), at.c_str(), nullptr, MS_BIND, nullptr) != 0) {
                ADD_FAILURE() << "could not mount a folder at " << at << ": " << std::strerror(errno);
                continue;
            }
            unmount.at = at;
        }

        std::string folder;
        EXPECT_EQ(gde::prepareEngineLogFolder(home, gde::LogFolderOwner{kUser, kUser}, folder), row.taken);
        const std::string log = rootsTop + "/OQW/OrvexDownload/" + gde::kEngineLogFile;
        EXPECT_EQ(fs::exists(log), row.taken);
        if (row.taken) EXPECT_EQ(OwnerOf(log).uid, kUser);
        for (const std::string& folder : roots) {
            EXPECT_EQ(OwnerOf(folder).uid, 0u) << folder;
            EXPECT_EQ(OwnerOf(folder).mode, 0755u) << folder;
        }
    }
}
