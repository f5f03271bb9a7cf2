// Root copies a disk image's volume into the console user's home: the destination's folder is reached
// once, as the person, and everything is made below it through its descriptor, as the person's own.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "download/pdm/Assets.h"
#include "download/pdm/tests/AssetTestSupport.h"
#include "platform/homefiles/HomeFiles.h"
#include "testing/support/ProfileScope.h"
#include "testing/support/TempDir.h"

namespace {

namespace fs = std::filesystem;
namespace pdm = orvex::PackageDownloadManager;
using lumaris::testing::MakeDirs;
using lumaris::testing::ReadFile;
using lumaris::testing::WriteFile;

constexpr uid_t kUser = 1000;  // the profile's console user when root runs the tests

uid_t OwnerOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_uid;
}

class AssetCopyAsRoot : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root: a console user's home";
        profile_.MakeHomeDirs(apps());
        // The volume: root's own folder.
        MakeDirs(volume() + "/App.app/Contents");
        WriteFile(volume() + "/App.app/Contents/Info.plist", "<plist/>");
        WriteFile(volume() + "/read me.txt", "volume");
        fs::create_symlink("read me.txt", volume() + "/link");
        makeRootFolder();
    }
    // Root's folder beside the home, which the person may list but not write.
    void makeRootFolder() {
        fs::remove_all(rootFolder());
        MakeDirs(rootFolder());
        ASSERT_EQ(::chmod(rootFolder().c_str(), 0755), 0);
        WriteFile(rootFolder() + "/precious.txt", "precious");
    }
    void TearDown() override { lumaris::platform::homefiles::testhooks::SetAfterFolderMade({}); }

    std::string apps() const { return profile_.Home() + "/Applications"; }
    std::string volume() const { return profile_.Dir() + "/volume"; }
    std::string rootFolder() const { return profile_.Dir() + "/root-folder"; }
    void expectRootFolderUntouched() {
        size_t entries = 0;
        for (const auto& e : fs::directory_iterator(rootFolder())) {
            (void)e;
            ++entries;
        }
        EXPECT_EQ(entries, 1u) << "root's folder got the copy";
        EXPECT_EQ(ReadFile(rootFolder() + "/precious.txt"), "precious");
    }

    lumaris::testing::ProfileScope profile_;
};

// What the copy makes in the home is the person's, and reads as the volume.
TEST_F(AssetCopyAsRoot, TheCopyInTheHomeIsThePersons) {
    const std::string destination = apps() + "/Package";
    pdmtest::PdmLogCapture log;
    ASSERT_TRUE(pdm::copyAssetFolder(volume(), destination, false));
    EXPECT_EQ(ReadFile(destination + "/read me.txt"), "volume");
    EXPECT_EQ(ReadFile(destination + "/App.app/Contents/Info.plist"), "<plist/>");
    EXPECT_EQ(fs::read_symlink(destination + "/link"), "read me.txt");
    for (const std::string& made : {destination, destination + "/read me.txt", destination + "/App.app",
                                    destination + "/App.app/Contents/Info.plist", destination + "/link"})
        EXPECT_EQ(OwnerOf(made), kUser) << made;
    EXPECT_TRUE(log.Problems().empty());
}

// The person's link on the way to the destination, or put in place of its folder once the copy's
// folder is made there: nothing reaches root's folder the link leads to.
TEST_F(AssetCopyAsRoot, APersonsLinkInPlaceOfTheDestinationsFolderLeadsNowhere) {
    struct Row {
        const char* name;
        bool linkFirst;  // the link is there before the copy; else exchanged in once it began
    };
    const Row rows[] = {
        {"a link to root's folder in place of the destination's folder", true},
        {"the destination's folder exchanged for a link once the copy made its folder", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove_all(apps());
        fs::remove_all(profile_.Home() + "/moved");
        makeRootFolder();
        const std::string destination = apps() + "/Package";
        bool exchanged = false;
        if (row.linkFirst) {
            fs::create_directory_symlink(rootFolder(), apps());
            ASSERT_EQ(::lchown(apps().c_str(), kUser, kUser), 0);
        } else {
            profile_.MakeHomeDirs(apps());
            lumaris::platform::homefiles::testhooks::SetAfterFolderMade([&](int, const std::string& name) {
                if (exchanged || name != "Package") return;
                exchanged = ::rename(apps().c_str(), (profile_.Home() + "/moved").c_str()) == 0 &&
                            ::symlink(rootFolder().c_str(), apps().c_str()) == 0;
            });
        }
        pdmtest::PdmLogCapture log;
        const bool copied = pdm::copyAssetFolder(volume(), destination, false);
        lumaris::platform::homefiles::testhooks::SetAfterFolderMade({});
        expectRootFolderUntouched();
        if (row.linkFirst) {
            EXPECT_FALSE(copied);
            EXPECT_TRUE(fs::is_symlink(apps()));
        } else {
            // The copy went on in the folder it made, wherever that folder now is.
            EXPECT_TRUE(exchanged);
            EXPECT_TRUE(copied);
            EXPECT_EQ(ReadFile(profile_.Home() + "/moved/Package/read me.txt"), "volume");
            EXPECT_EQ(ReadFile(profile_.Home() + "/moved/Package/App.app/Contents/Info.plist"), "<plist/>");
        }
        fs::remove(apps());
    }
}

}  // namespace
