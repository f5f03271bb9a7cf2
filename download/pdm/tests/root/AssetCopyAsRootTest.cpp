// Root copies a disk image's volume into the console user's home: the destination's folder is reached
// once, as the person, and everything is made below it through its descriptor, as the person's own.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>
#include <signal.h>
#include <json/value.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>
#include <vector>
#include <filesystem>
#include <string>

#include "download/pdm/Assets.h"
#include "download/pdm/tests/AssetTestSupport.h"
#include "platform/diskimage/ImageRegistry.h"
#include "platform/diskimage/MountInfo.h"
#include "platform/homefiles/HomeFiles.h"
#include "platform/process/Spawn.h"
#include "testing/support/ToolPaths.h"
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

// A source named through the person's link is not followed: root's folder it leads to is not copied
// into the home, and the refusal says why.
TEST_F(AssetCopyAsRoot, ASourceThroughThePersonsLinkIsNotFollowed) {
    const std::string link = profile_.Dir() + "/source";
    fs::create_symlink(rootFolder(), link);
    ASSERT_EQ(::lchown(link.c_str(), kUser, kUser), 0);
    const std::string destination = apps() + "/Package";
    pdmtest::PdmLogCapture log;
    EXPECT_FALSE(pdm::copyAssetFolder(link, destination, false));
    EXPECT_FALSE(fs::exists(destination + "/precious.txt"));
    ASSERT_EQ(log.Problems().size(), 1u);
    EXPECT_NE(log.Problems()[0].message.find(link + " is a link of another user's"), std::string::npos)
        << log.Problems()[0].message;
}

// Root copies into the person's own work folder in the home as the person: the person's files there
// stay, the person's earlier copy is replaced, and what the copy makes is the person's.
TEST_F(AssetCopyAsRoot, TheCopyIntoThePersonsFolderLeavesThePersonsFiles) {
    const std::string work = profile_.Home() + "/dmgw";
    profile_.MakeHomeDirs(work);
    WriteFile(work + "/keep.txt", "keep");
    WriteFile(work + "/read me.txt", "earlier");
    for (const std::string& path : {work + "/keep.txt", work + "/read me.txt"})
        ASSERT_EQ(::lchown(path.c_str(), kUser, kUser), 0);
    pdmtest::PdmLogCapture log;
    ASSERT_TRUE(pdm::copyAssetFolder(volume(), work, false));
    EXPECT_EQ(ReadFile(work + "/keep.txt"), "keep");
    EXPECT_EQ(ReadFile(work + "/read me.txt"), "volume");
    EXPECT_EQ(ReadFile(work + "/App.app/Contents/Info.plist"), "<plist/>");
    for (const std::string& made : {work + "/read me.txt", work + "/App.app", work + "/link"})
        EXPECT_EQ(OwnerOf(made), kUser) << made;
    EXPECT_TRUE(log.Problems().empty());

    // Root's file at a name the volume holds is not the person's to replace: left, and the copy fails.
    fs::remove(work + "/read me.txt");
    WriteFile(work + "/read me.txt", "root's");
    pdmtest::PdmLogCapture refused;
    EXPECT_FALSE(pdm::copyAssetFolder(volume(), work, false));
    EXPECT_EQ(ReadFile(work + "/read me.txt"), "root's");
    EXPECT_EQ(ReadFile(work + "/keep.txt"), "keep");
    ASSERT_EQ(refused.Problems().size(), 1u);
    EXPECT_NE(refused.Problems()[0].message.find("another user's entry"), std::string::npos);
}

// The person's disk image in the home: its volume is served to the person alone (root is refused by
// the kernel), and root's copy of it into the person's work folder reads it as the person.
TEST_F(AssetCopyAsRoot, ThePersonsImageIsCopiedAsThePerson) {
    if (::access("/usr/bin/squashfuse", X_OK) != 0 || ::access("/usr/bin/mksquashfs", X_OK) != 0)
        GTEST_SKIP() << "needs squashfuse and squashfs-tools (scripts/install-deps.sh)";
    Json::Value tools(Json::objectValue);
    tools["hdiutil"] = lumaris::testing::HdiutilTool();
    Json::Value extra(Json::objectValue);
    extra["tools"] = tools;
    profile_.Update(extra);
    MakeDirs(profile_.Root() + "/tmp");
    const std::string work = profile_.Home() + "/work";
    profile_.MakeHomeDirs(work);
    WriteFile(work + "/keep.txt", "keep");
    ASSERT_EQ(::lchown((work + "/keep.txt").c_str(), kUser, kUser), 0);
    const std::string image = work + "/package.dmg";
    const auto made = lumaris::platform::RunTool({lumaris::testing::HdiutilTool(), "create", "-srcfolder", volume(), image});
    ASSERT_TRUE(made.started && made.exitStatus == 0) << made.output;
    ASSERT_EQ(::lchown(image.c_str(), kUser, kUser), 0);

    pdm::AssetFactory factory;
    auto asset = factory.create(pdmtest::AssetXml("DMG", pdmtest::PlainAssetInner("10", pdmtest::ExtractActionXml("1"))),
                                "https://b.test/");
    ASSERT_TRUE(asset);
    asset->setLocations(image, work);
    const int held = ::open(image.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    const auto person = lumaris::platform::homefiles::ConsoleUserOwner();
    ASSERT_TRUE(person);
    asset->setLocalFile(held, person);
    std::string readBy;
    pdm::testhooks::SetAfterAttach([&](const std::string& mountPoint) {
        // Root itself may not look into the person's volume.
        struct stat st {};
        readBy = ::stat((mountPoint + "/read me.txt").c_str(), &st) == 0 ? "root" : std::strerror(errno);
    });
    pdmtest::PdmLogCapture log;
    uint32_t type = 0;
    int64_t value = 0;
    EXPECT_EQ(asset->executeActions(type, value), pdm::kActionDone);
    pdm::testhooks::SetAfterAttach({});
    for (const auto& line : log.Problems()) ADD_FAILURE() << line.message;
    EXPECT_EQ(readBy, std::strerror(EACCES));
    EXPECT_EQ(ReadFile(work + "/read me.txt"), "volume");
    EXPECT_EQ(ReadFile(work + "/App.app/Contents/Info.plist"), "<plist/>");
    EXPECT_EQ(fs::read_symlink(work + "/link"), "read me.txt");
    EXPECT_EQ(ReadFile(work + "/keep.txt"), "keep");
    for (const std::string& path : {work + "/read me.txt", work + "/App.app", work + "/link"})
        EXPECT_EQ(OwnerOf(path), kUser) << path;
    asset.reset();
    for (const auto& entry : lumaris::platform::diskimage::ParseMountInfo(lumaris::platform::diskimage::ReadMountInfo()))
        EXPECT_NE(entry.mountPoint.rfind(profile_.Dir(), 0), 0u) << "still mounted: " << entry.mountPoint;
}

// The person's volume is read by a process of the person's own, never by a thread of the run with
// the person's ids (the person could stop, kill or limit the whole run through it): while the copy
// waits on the person's stopped server, no thread of the run is the person's, and the copy fails
// once the volume is given up.
TEST_F(AssetCopyAsRoot, AStoppedPersonsVolumeFailsTheCopyAndNoThreadOfTheRunIsThePersons) {
    if (::access("/usr/bin/squashfuse", X_OK) != 0 || ::access("/usr/bin/mksquashfs", X_OK) != 0)
        GTEST_SKIP() << "needs squashfuse and squashfs-tools (scripts/install-deps.sh)";
    Json::Value tools(Json::objectValue);
    tools["hdiutil"] = lumaris::testing::HdiutilTool();
    Json::Value extra(Json::objectValue);
    extra["tools"] = tools;
    profile_.Update(extra);
    MakeDirs(profile_.Root() + "/tmp");
    const std::string work = profile_.Home() + "/work";
    profile_.MakeHomeDirs(work);
    const std::string image = work + "/package.dmg";
    const auto made = lumaris::platform::RunTool({lumaris::testing::HdiutilTool(), "create", "-srcfolder", volume(), image});
    ASSERT_TRUE(made.started && made.exitStatus == 0) << made.output;
    ASSERT_EQ(::lchown(image.c_str(), kUser, kUser), 0);

    pdm::AssetFactory factory;
    auto asset = factory.create(pdmtest::AssetXml("DMG", pdmtest::PlainAssetInner("10", pdmtest::ExtractActionXml("1"))),
                                "https://b.test/");
    ASSERT_TRUE(asset);
    asset->setLocations(image, work);
    const int held = ::open(image.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    asset->setLocalFile(held, lumaris::platform::homefiles::ConsoleUserOwner());
    pid_t stopped = 0;
    pdm::testhooks::SetVolumeStallBound(std::chrono::milliseconds(1500));
    pdm::testhooks::SetAfterAttach([&](const std::string&) {
        std::vector<lumaris::platform::diskimage::AttachedImage> images;
        std::string error;
        lumaris::platform::diskimage::ListAttachedImages(images, error);
        for (const auto& attached : images)
            if (attached.serverPid > 0 && ::kill(attached.serverPid, SIGSTOP) == 0) stopped = attached.serverPid;
    });
    // Every thread of this process, looked at while the copy waits.
    std::atomic<bool> copying{true};
    std::atomic<int> persons{0};
    std::thread watch([&] {
        while (copying) {
            for (const auto& task : fs::directory_iterator("/proc/self/task")) {
                std::ifstream status(task.path() / "status");
                for (std::string line; std::getline(status, line);)
                    if (line.rfind("Uid:", 0) == 0 && line.find("\t" + std::to_string(kUser)) != std::string::npos) ++persons;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    pdmtest::PdmLogCapture log;
    uint32_t type = 0;
    int64_t value = 0;
    EXPECT_EQ(asset->executeActions(type, value), pdm::kActionFailed);
    copying = false;
    watch.join();
    pdm::testhooks::SetAfterAttach({});
    pdm::testhooks::SetVolumeStallBound(std::chrono::milliseconds(0));
    EXPECT_NE(stopped, 0) << "no server was found to stop";
    EXPECT_EQ(persons.load(), 0) << "a thread of the run took the person's ids";
    bool givenUp = false;
    for (const auto& line : log.Problems()) givenUp = givenUp || line.message.find("stopped answering") != std::string::npos;
    EXPECT_TRUE(givenUp);
    if (stopped > 0) ::kill(stopped, SIGCONT);
    asset.reset();
    for (const auto& entry : lumaris::platform::diskimage::ParseMountInfo(lumaris::platform::diskimage::ReadMountInfo()))
        EXPECT_NE(entry.mountPoint.rfind(profile_.Dir(), 0), 0u) << "still mounted: " << entry.mountPoint;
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
