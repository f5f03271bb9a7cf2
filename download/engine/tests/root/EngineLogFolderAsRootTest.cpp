// The engine's log folders in a console user's home as root: a folder that another user made and the
// console user moved into place is neither given away nor written in.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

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
        bool taken;  // the log made in it (the folder keeps its owner and mode either way)
    };
    const Row rows[] = {
        {"Lumaris, another user's folder open to all", "Lumaris", kOther, 0777, false},
        {"OQW, another user's folder open to all", "Lumaris/OQW", kOther, 0777, false},
        {"OrvexDownload, another user's folder open to all", "Lumaris/OQW/OrvexDownload", kOther, 0777, false},
        {"OQW, a folder of root's left in the home", "Lumaris/OQW", 0, 0755, false},
        {"OrvexDownload, the console user's folder", "Lumaris/OQW/OrvexDownload", kUser, 0755, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        lumaris::testing::TempDir dir;
        const std::string home = dir.Path() + "/home";
        const std::string logs = home + "/Library/Logs";
        const std::string planted = logs + "/" + row.folder;
        fs::create_directories(planted);
        for (const std::string& folder : {home, home + "/Library", logs}) {
            ASSERT_EQ(::chown(folder.c_str(), kUser, kUser), 0);
        }
        ASSERT_EQ(::chown(planted.c_str(), row.owner, row.owner), 0);
        ASSERT_EQ(::chmod(planted.c_str(), row.mode), 0);

        std::string folder;
        EXPECT_EQ(gde::prepareEngineLogFolder(home, gde::LogFolderOwner{kUser, kUser}, folder), row.taken);
        const Owner after = OwnerOf(planted);
        EXPECT_EQ(after.uid, row.owner);
        EXPECT_EQ(after.mode, row.mode);
        const std::string log = logs + "/Lumaris/OQW/OrvexDownload/" + gde::kEngineLogFile;
        EXPECT_EQ(fs::exists(log), row.taken);
    }
}
