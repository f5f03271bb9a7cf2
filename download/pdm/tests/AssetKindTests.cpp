#include <gtest/gtest.h>
#include <json/value.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "download/pdm/Asset.h"
#include "download/pdm/Assets.h"
#include "download/pdm/tests/AssetTestSupport.h"
#include "download/unzip/UnzipHandler.h"
#include "platform/diskimage/ImageFile.h"
#include "platform/diskimage/ImageRegistry.h"
#include "testing/support/LogCapture.h"
#include "testing/support/ProfileScope.h"
#include "testing/support/TempDir.h"
#include "testing/support/ToolPaths.h"
#include "testing/zip/ZipWriter.h"

namespace fs = std::filesystem;
namespace pdm = orvex::PackageDownloadManager;
namespace di = lumaris::platform::diskimage;
using lumaris::testing::MakeDirs;
using lumaris::testing::ReadFile;
using lumaris::testing::TempDir;
using lumaris::testing::WriteFile;
using pdmtest::AssetXml;
using pdmtest::Element;
using pdmtest::ExtractActionXml;
using pdmtest::PdmLogCapture;
using pdmtest::PlainAssetInner;

namespace {

std::unique_ptr<pdm::AssetBase> AssetWithExtract(const std::string& type, const std::string& localPath,
                                                 const std::string& operationLocation) {
    pdm::AssetFactory factory;
    auto asset =
        factory.create(AssetXml(type, PlainAssetInner("10", ExtractActionXml("1"))), "https://b.test/");
    if (asset) asset->setLocations(localPath, operationLocation);
    return asset;
}

uint32_t Mode(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// ZIP assets.

TEST(ZipAsset, ExtractActionUnpacksIntoTheOperationLocation) {
    TempDir dir;
    const std::string zip = dir / "package.zip";
    ASSERT_TRUE(lumaris::testing::WriteZip(
        zip, {lumaris::testing::FolderEntry("App/"), lumaris::testing::FolderEntry("App/bin/"),
              lumaris::testing::FileEntry("App/readme.txt", "hello"),
              lumaris::testing::FileEntry("App/bin/tool", "#!/bin/sh\n", 0100755)}));
    const std::string destination = dir / "out";
    auto asset = AssetWithExtract("ZIP", zip, destination);
    ASSERT_TRUE(asset);
    PdmLogCapture log;
    uint32_t type = 0;
    int64_t value = -1;
    EXPECT_EQ(asset->executeActions(type, value), pdm::kActionDone);
    EXPECT_EQ(type, static_cast<uint32_t>(pdm::kActionExtract));
    EXPECT_EQ(value, 0);
    EXPECT_EQ(ReadFile(destination + "/App/readme.txt"), "hello");
    EXPECT_EQ(ReadFile(destination + "/App/bin/tool"), "#!/bin/sh\n");
    EXPECT_EQ(Mode(destination + "/App/bin/tool"), 0755u);
    EXPECT_TRUE(log.Problems().empty());
}

TEST(ZipAsset, ThreeFailedAttemptsAreLoggedOnce) {
    TempDir dir;
    const std::string notZip = dir / "package.zip";
    WriteFile(notZip, "this is not an archive");
    auto asset = AssetWithExtract("ZIP", notZip, dir / "out");
    ASSERT_TRUE(asset);
    PdmLogCapture log;
    lumaris::testing::LogCapture unzipLog;
    uint32_t type = 0;
    int64_t value = 0;
    EXPECT_EQ(asset->executeActions(type, value), pdm::kActionFailed);
    EXPECT_EQ(type, static_cast<uint32_t>(pdm::kActionExtract));

    size_t attempts = 0;
    for (const auto& line : unzipLog.Lines())
        attempts += line.className == "UnzipHandler" &&
                    line.message.rfind("Could not open zip File: " + notZip, 0) == 0;
    EXPECT_EQ(attempts, 3u);
    EXPECT_EQ(log.Count(40, "ZIPAsset",
                        "Error in unZip even after 3 attempts. Source Package to unzip was: " + notZip),
              1u);
    EXPECT_EQ(log.Count(40, "ZIPAsset", "Error in creating the process for extraction."), 1u);
    EXPECT_EQ(log.Problems().size(), 2u);
}

TEST(ZipAsset, UnzipWithRetriesStopsAtTheFirstSuccess) {
    TempDir dir;
    const std::string zip = dir / "a.zip";
    ASSERT_TRUE(lumaris::testing::WriteZip(zip, {lumaris::testing::FileEntry("a.txt", "a")}));
    orvex::UnzipHandler handler;
    PdmLogCapture log;
    EXPECT_TRUE(pdm::ZIPAsset::unzipWithRetries(handler, zip, dir / "out", 3));
    EXPECT_EQ(ReadFile(dir / "out/a.txt"), "a");
    EXPECT_TRUE(log.Lines().empty());
    // No attempt at all is a failure, reported with the count.
    EXPECT_FALSE(pdm::ZIPAsset::unzipWithRetries(handler, zip, dir / "out2", 0));
    EXPECT_EQ(log.Count(40, "ZIPAsset",
                        "Error in unZip even after 0 attempts. Source Package to unzip was: " + zip),
              1u);
}

TEST(ZipAsset, HostileEntriesAreRefused) {
    TempDir dir;
    struct Row {
        const char* name;
        std::vector<lumaris::testing::ZipEntrySpec> entries;
        std::string outside;  // must not exist afterwards
    };
    const std::vector<Row> rows = {
        {"parent folder", {lumaris::testing::FileEntry("../escape.txt", "x")}, dir / "escape.txt"},
        {"absolute", {lumaris::testing::FileEntry(dir / "absolute.txt", "x")}, dir / "absolute.txt"},
        {"link out and write through it",
         {lumaris::testing::LinkEntry("link", ".."), lumaris::testing::FileEntry("link/through.txt", "x")},
         dir / "through.txt"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string zip = dir / "hostile.zip";
        ASSERT_TRUE(lumaris::testing::WriteZip(zip, row.entries));
        const std::string destination = dir / "out";
        auto asset = AssetWithExtract("ZIP", zip, destination);
        ASSERT_TRUE(asset);
        lumaris::testing::LogCapture quiet;
        uint32_t type = 0;
        int64_t value = 0;
        EXPECT_EQ(asset->executeActions(type, value), pdm::kActionFailed);
        EXPECT_FALSE(fs::exists(fs::symlink_status(row.outside)));
        fs::remove_all(destination);
    }
}

TEST(ExtractAction, FailsForABinaryAssetAndForNoAsset) {
    TempDir dir;
    WriteFile(dir / "file.bin", "bytes");
    auto asset = AssetWithExtract("BINARY", dir / "file.bin", dir / "out");
    ASSERT_TRUE(asset);
    uint32_t type = 0;
    int64_t value = 0;
    EXPECT_EQ(asset->executeActions(type, value), pdm::kActionFailed);
    EXPECT_EQ(type, static_cast<uint32_t>(pdm::kActionExtract));
    EXPECT_FALSE(fs::exists(dir / "out"));

    pdm::ExtractAction action;
    EXPECT_EQ(action.execute(nullptr), pdm::kActionFailed);
}

// Folder copies.

class CopyAssetFolder : public ::testing::Test {
protected:
    void SetUp() override {
        source_ = dir_ / "source";
        MakeDirs(source_ + "/sub");
        WriteFile(source_ + "/top.txt", "top");
        WriteFile(source_ + "/sub/inner.txt", "inner");
        fs::create_symlink("sub/inner.txt", source_ + "/link");
    }
    void ExpectCopy(const std::string& destination) {
        EXPECT_EQ(ReadFile(destination + "/top.txt"), "top");
        EXPECT_EQ(ReadFile(destination + "/sub/inner.txt"), "inner");
        ASSERT_TRUE(fs::is_symlink(destination + "/link"));
        EXPECT_EQ(fs::read_symlink(destination + "/link"), "sub/inner.txt");
    }
    TempDir dir_;
    std::string source_;
};

TEST_F(CopyAssetFolder, CopiesTheTreeAndReplacesAnExistingFolder) {
    PdmLogCapture log;
    const std::string fresh = dir_ / "fresh";
    ASSERT_TRUE(pdm::copyAssetFolder(source_, fresh, false));
    ExpectCopy(fresh);

    const std::string existing = dir_ / "existing";
    MakeDirs(existing + "/old");
    WriteFile(existing + "/stale.txt", "stale");
    ASSERT_TRUE(pdm::copyAssetFolder(source_, existing, false));
    ExpectCopy(existing);
    EXPECT_FALSE(fs::exists(existing + "/stale.txt"));
    EXPECT_FALSE(fs::exists(existing + "/old"));
    EXPECT_TRUE(log.Lines().empty());
}

TEST_F(CopyAssetFolder, FailIfExistsLeavesTheFolderAlone) {
    const std::string existing = dir_ / "existing";
    MakeDirs(existing);
    WriteFile(existing + "/keep.txt", "keep");
    EXPECT_FALSE(pdm::copyAssetFolder(source_, existing, true));
    EXPECT_EQ(ReadFile(existing + "/keep.txt"), "keep");
    EXPECT_FALSE(fs::exists(existing + "/top.txt"));
}

TEST_F(CopyAssetFolder, ASourceThatIsNoFolderFails) {
    PdmLogCapture log;
    WriteFile(dir_ / "file", "x");
    EXPECT_FALSE(pdm::copyAssetFolder(dir_ / "missing", dir_ / "d1", false));
    EXPECT_FALSE(pdm::copyAssetFolder(dir_ / "file", dir_ / "d2", false));
    EXPECT_FALSE(fs::exists(dir_ / "d1"));
    EXPECT_FALSE(fs::exists(dir_ / "d2"));
    EXPECT_TRUE(log.Lines().empty());
}

TEST_F(CopyAssetFolder, AFailingCopyIsTriedFourTimes) {
    WriteFile(dir_ / "file", "x");
    const std::string destination = dir_ / "file/below";
    PdmLogCapture log;
    EXPECT_FALSE(pdm::copyAssetFolder(source_, destination, false));
    const auto problems = log.Problems();
    ASSERT_EQ(problems.size(), 4u);
    const std::string prefix =
        "Failed to copy assests from:" + source_ + " to:" + destination + " with error:";
    for (const auto& line : problems) {
        EXPECT_EQ(line.level, 50);
        EXPECT_EQ(line.function, "Action");
        EXPECT_EQ(line.message.rfind(prefix, 0), 0u) << line.message;
        EXPECT_GT(line.message.size(), prefix.size());
    }
    EXPECT_EQ(ReadFile(dir_ / "file"), "x");
}

TEST_F(CopyAssetFolder, ADestinationLinkIsReplacedNotFollowed) {
    const std::string target = dir_ / "target";
    MakeDirs(target);
    WriteFile(target + "/precious.txt", "precious");
    const std::string destination = dir_ / "dest";
    fs::create_directory_symlink(target, destination);
    ASSERT_TRUE(pdm::copyAssetFolder(source_, destination, false));
    EXPECT_FALSE(fs::is_symlink(destination));
    ExpectCopy(destination);
    EXPECT_EQ(ReadFile(target + "/precious.txt"), "precious");
    EXPECT_FALSE(fs::exists(target + "/top.txt"));
}

// Disk-image assets, through the image tool stand-in. The stand-in records a mount point without
// showing anything there, so a wrapper fills the mount point with the volume's contents on attach.
class DmgAsset : public ::testing::Test {
protected:
    void SetUp() override {
        content_ = profile_.Dir() + "/volume";
        MakeDirs(content_ + "/App.app/Contents");
        WriteFile(content_ + "/App.app/Contents/Info.plist", "<plist/>");
        WriteFile(content_ + "/read me.txt", "volume");
        image_ = profile_.Dir() + "/package.dmg";
        ASSERT_TRUE(di::WriteImageFile(image_, "<plist version=\"1.0\"><dict/></plist>"));
        UseTool(Wrapper("attach-and-fill", "  \"" + lumaris::testing::HdiutilTool() +
                                               "\" \"$@\" || exit $?\n"
                                               "  mp=\"\"; prev=\"\"\n"
                                               "  for a in \"$@\"; do\n"
                                               "    if [ \"$prev\" = \"-mountpoint\" ]; then mp=\"$a\"; fi\n"
                                               "    prev=\"$a\"\n"
                                               "  done\n"
                                               "  cp -R \"" +
                                               content_ +
                                               "/.\" \"$mp/\" || exit 1\n"
                                               "  exit 0\n"));
        MakeDirs(TempFolder());
    }
    void TearDown() override {
        for (const auto& image : Attached()) {
            std::string error;
            di::DetachImage(image.mountPoint, error);
        }
    }

    // A tool that runs attachBody for "attach" and the stand-in for everything else.
    std::string Wrapper(const std::string& name, const std::string& attachBody) {
        const std::string path = profile_.Dir() + "/" + name + ".sh";
        WriteFile(path, "#!/bin/sh\nif [ \"$1\" = attach ]; then\n" + attachBody + "fi\nexec \"" +
                            lumaris::testing::HdiutilTool() + "\" \"$@\"\n");
        ::chmod(path.c_str(), 0755);
        return path;
    }
    void UseTool(const std::string& tool) {
        Json::Value tools(Json::objectValue);
        tools["hdiutil"] = tool;
        Json::Value extra(Json::objectValue);
        extra["tools"] = tools;
        profile_.Update(extra);
    }
    std::vector<di::AttachedImage> Attached() {
        std::vector<di::AttachedImage> images;
        std::string error;
        EXPECT_TRUE(di::ListAttachedImages(images, error)) << error;
        return images;
    }
    std::string TempFolder() const { return profile_.Root() + "/tmp"; }
    std::vector<std::string> TempEntries() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(TempFolder()))
            names.push_back(entry.path().filename().string());
        return names;
    }
    void ExpectVolumeAt(const std::string& folder) {
        EXPECT_EQ(ReadFile(folder + "/read me.txt"), "volume");
        EXPECT_EQ(ReadFile(folder + "/App.app/Contents/Info.plist"), "<plist/>");
    }

    lumaris::testing::ProfileScope profile_;
    std::string content_;
    std::string image_;
};

TEST_F(DmgAsset, CopiesTheVolumeOverAnExistingFolderAndDetachesWhenDestroyed) {
    const std::string destination = profile_.Dir() + "/install";
    MakeDirs(destination);
    WriteFile(destination + "/stale.txt", "stale");
    auto asset = AssetWithExtract("DMG", image_, destination);
    ASSERT_TRUE(asset);
    auto* dmg = dynamic_cast<pdm::DMGAsset*>(asset.get());
    ASSERT_NE(dmg, nullptr);
    PdmLogCapture log;
    uint32_t type = 0;
    int64_t value = 0;
    EXPECT_EQ(asset->executeActions(type, value), pdm::kActionDone);
    EXPECT_EQ(type, static_cast<uint32_t>(pdm::kActionExtract));
    ExpectVolumeAt(destination);
    EXPECT_FALSE(fs::exists(destination + "/stale.txt"));
    EXPECT_TRUE(dmg->isCopied());
    EXPECT_TRUE(dmg->isMountedByThisAsset());
    EXPECT_TRUE(dmg->holdsAttachedImage());
    // Mounted in a new folder of the temporary folder, and still attached while the asset lives.
    EXPECT_EQ(fs::path(dmg->getMountPoint()).parent_path(), fs::path(TempFolder()));
    auto attached = Attached();
    ASSERT_EQ(attached.size(), 1u);
    EXPECT_EQ(attached[0].mountPoint, dmg->getMountPoint());
    EXPECT_EQ(attached[0].imagePath, image_);
    EXPECT_TRUE(log.Problems().empty());

    asset.reset();
    EXPECT_TRUE(Attached().empty());
}

TEST_F(DmgAsset, AFailedCopyDetachesAtOnce) {
    WriteFile(profile_.Dir() + "/file", "x");
    const std::string destination = profile_.Dir() + "/file/install";
    auto asset = AssetWithExtract("DMG", image_, destination);
    ASSERT_TRUE(asset);
    auto* dmg = dynamic_cast<pdm::DMGAsset*>(asset.get());
    PdmLogCapture log;
    uint32_t type = 0;
    int64_t value = 0;
    EXPECT_EQ(asset->executeActions(type, value), pdm::kActionFailed);
    EXPECT_FALSE(dmg->isCopied());
    EXPECT_FALSE(dmg->holdsAttachedImage());
    // Four copy attempts, then the image is detached before the asset goes.
    EXPECT_EQ(log.Problems().size(), 4u);
    EXPECT_TRUE(Attached().empty());
    asset.reset();
    EXPECT_TRUE(Attached().empty());
}

TEST_F(DmgAsset, AnImageAttachedElsewhereIsUsedThereAndLeftAttached) {
    // The image is already attached; attaching it again fails, as the system tool does.
    const std::string elsewhere = profile_.Dir() + "/Volumes/Package";
    MakeDirs(elsewhere);
    fs::copy(content_, elsewhere, fs::copy_options::recursive);
    di::AttachedImage existing;
    std::string error;
    ASSERT_TRUE(di::AttachImage(image_, elsewhere, existing, error)) << error;
    UseTool(Wrapper("attach-fails", "  exit 1\n"));
    lumaris::testing::LogCapture quiet;

    const std::string destination = profile_.Dir() + "/install";
    auto asset = AssetWithExtract("DMG", image_, destination);
    ASSERT_TRUE(asset);
    auto* dmg = dynamic_cast<pdm::DMGAsset*>(asset.get());
    uint32_t type = 0;
    int64_t value = 0;
    EXPECT_EQ(asset->executeActions(type, value), pdm::kActionDone);
    ExpectVolumeAt(destination);
    EXPECT_FALSE(dmg->isMountedByThisAsset());
    EXPECT_FALSE(dmg->holdsAttachedImage());
    EXPECT_EQ(dmg->getMountPoint(), elsewhere);
    // The folder made for a mount of its own is gone.
    EXPECT_TRUE(TempEntries().empty());
    asset.reset();
    ASSERT_EQ(Attached().size(), 1u);

    // A failed copy leaves it attached too.
    WriteFile(profile_.Dir() + "/file", "x");
    auto failing = AssetWithExtract("DMG", image_, profile_.Dir() + "/file/install");
    ASSERT_TRUE(failing);
    PdmLogCapture log;
    EXPECT_EQ(failing->executeActions(type, value), pdm::kActionFailed);
    failing.reset();
    auto attached = Attached();
    ASSERT_EQ(attached.size(), 1u);
    EXPECT_EQ(attached[0].mountPoint, elsewhere);
}

// The run hands the asset its own checked image through a descriptor: that very file is attached,
// whatever is at the image's name by then. The tool stand-in is wrapped so that the volume shows the
// bytes of the file the tool was given ("attached.image"); the record names the open file.
TEST_F(DmgAsset, AHandedOverImageIsAttachedThroughItsDescriptorWhateverIsAtItsName) {
    UseTool(Wrapper("attach-and-show", "  \"" + lumaris::testing::HdiutilTool() +
                                          "\" \"$@\" || exit $?\n"
                                          "  mp=\"\"; prev=\"\"\n"
                                          "  for a in \"$@\"; do\n"
                                          "    if [ \"$prev\" = \"-mountpoint\" ]; then mp=\"$a\"; fi\n"
                                          "    prev=\"$a\"\n"
                                          "  done\n"
                                          "  cat -- \"$2\" > \"$mp/attached.image\" || exit 1\n"
                                          "  exit 0\n"));
    const std::string ours = ReadFile(image_);
    const std::string theirsPath = profile_.Dir() + "/theirs.dmg";
    constexpr uid_t kOther = 3002;  // a second local user, when the test may give files away
    struct Row {
        const char* name;
        void (*plant)(const std::string& name, const std::string& theirs);
    };
    const Row rows[] = {
        {"nothing else at the name", [](const std::string&, const std::string&) {}},
        {"another user's image moved to the name",
         [](const std::string& name, const std::string& theirs) {
             if (::geteuid() == 0) ASSERT_EQ(::lchown(theirs.c_str(), kOther, kOther), 0);
             ASSERT_EQ(::rename(theirs.c_str(), name.c_str()), 0);
         }},
        {"a link at the name to another image",
         [](const std::string& name, const std::string& theirs) {
             ASSERT_EQ(::unlink(name.c_str()), 0);
             ASSERT_EQ(::symlink(theirs.c_str(), name.c_str()), 0);
         }},
        {"the name removed", [](const std::string& name, const std::string&) { ASSERT_EQ(::unlink(name.c_str()), 0); }},
        {"a file that is no image at the name",
         [](const std::string& name, const std::string&) {
             ASSERT_EQ(::unlink(name.c_str()), 0);
             WriteFile(name, "not an image");
         }},
    };
    // One row at a time: a failed assertion ends its row only.
    auto runRow = [&](const Row& row) {
        ASSERT_TRUE(di::WriteImageFile(image_, "<plist version=\"1.0\"><dict/></plist>"));
        ASSERT_EQ(ReadFile(image_), ours);
        ASSERT_TRUE(di::WriteImageFile(theirsPath, "<plist version=\"1.0\"><dict><key>theirs</key><true/></dict></plist>",
                                       "their volume"));
        const std::string theirs = ReadFile(theirsPath);
        const std::string destination = profile_.Dir() + "/install";
        fs::remove_all(destination);

        auto asset = AssetWithExtract("DMG", image_, destination);
        ASSERT_TRUE(asset);
        const int held = ::open(image_.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(held, 0);
        struct stat heldStat {};
        ASSERT_EQ(::fstat(held, &heldStat), 0);
        asset->setLocalFile(held, std::nullopt);
        row.plant(image_, theirsPath);

        PdmLogCapture log;
        uint32_t type = 0;
        int64_t value = 0;
        EXPECT_EQ(asset->executeActions(type, value), pdm::kActionDone);
        EXPECT_TRUE(ReadFile(destination + "/attached.image") == ours) << "another file was attached";
        EXPECT_FALSE(ReadFile(destination + "/attached.image") == theirs) << "their image was attached";
        auto attached = Attached();
        ASSERT_EQ(attached.size(), 1u);
        EXPECT_NE(attached[0].imagePath, image_);
        struct stat recorded {};
        ASSERT_EQ(::stat(attached[0].imagePath.c_str(), &recorded), 0) << attached[0].imagePath;
        EXPECT_EQ(recorded.st_dev, heldStat.st_dev);
        EXPECT_EQ(recorded.st_ino, heldStat.st_ino);
        EXPECT_TRUE(log.Problems().empty());
        asset.reset();  // detaches the image it attached
        EXPECT_TRUE(Attached().empty());
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        runRow(row);
        for (const auto& image : Attached()) {
            std::string error;
            di::DetachImage(image.mountPoint, error);
        }
        ::unlink(image_.c_str());
        ::unlink(theirsPath.c_str());
    }
}

// A handed-over image the tool cannot attach fails: no image attached elsewhere is taken for it by
// its name.
TEST_F(DmgAsset, AHandedOverImageThatCannotBeAttachedIsNeverLookedUpByName) {
    const std::string elsewhere = profile_.Dir() + "/Volumes/Package";
    MakeDirs(elsewhere);
    fs::copy(content_, elsewhere, fs::copy_options::recursive);
    di::AttachedImage existing;
    std::string error;
    ASSERT_TRUE(di::AttachImage(image_, elsewhere, existing, error)) << error;
    UseTool(Wrapper("attach-fails", "  exit 1\n"));
    lumaris::testing::LogCapture quiet;

    const std::string destination = profile_.Dir() + "/install";
    auto asset = AssetWithExtract("DMG", image_, destination);
    ASSERT_TRUE(asset);
    const int held = ::open(image_.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    asset->setLocalFile(held, std::nullopt);
    uint32_t type = 0;
    int64_t value = 0;
    EXPECT_EQ(asset->executeActions(type, value), pdm::kActionFailed);
    EXPECT_FALSE(dynamic_cast<pdm::DMGAsset*>(asset.get())->isCopied());
    EXPECT_FALSE(fs::exists(destination));
    EXPECT_TRUE(TempEntries().empty());
    asset.reset();
    ASSERT_EQ(Attached().size(), 1u);
}

TEST_F(DmgAsset, AFileThatIsNoImageFails) {
    const std::string notImage = profile_.Dir() + "/plain.dmg";
    WriteFile(notImage, "not an image");
    auto asset = AssetWithExtract("DMG", notImage, profile_.Dir() + "/install");
    ASSERT_TRUE(asset);
    lumaris::testing::LogCapture quiet;
    uint32_t type = 0;
    int64_t value = 0;
    EXPECT_EQ(asset->executeActions(type, value), pdm::kActionFailed);
    EXPECT_FALSE(dynamic_cast<pdm::DMGAsset*>(asset.get())->isCopied());
    EXPECT_TRUE(Attached().empty());
    EXPECT_TRUE(TempEntries().empty());
    EXPECT_FALSE(fs::exists(profile_.Dir() + "/install"));
}

}  // namespace
