/*
 * Exercises mounting, looking up and unmounting a disk image through OOBEUtils, with the hdiutil
 * path taken from a test profile. The fixture writes one image file and two mount folders, the
 * tests call MountDMG and UnmountDMG, and Attached() then reads the list of attached images as a
 * second witness beside the out-parameters and the log. The table test at the end needs neither
 * profile nor tool: it hands property list text straight to FindMountPointInInfo.
 */
#include "foundation/DiskImageUtils.h"

#include <gtest/gtest.h>
#include <json/value.h>

#include "platform/diskimage/ImageFile.h"
#include "platform/diskimage/ImageRegistry.h"
#include "testing/support/LogCapture.h"
#include "testing/support/ProfileScope.h"
#include "testing/support/ToolPaths.h"

using lumaris::testing::LogCapture;
using lumaris::testing::MakeDirs;
using lumaris::testing::ProfileScope;

namespace {

class DiskImageUtilsTest : public ::testing::Test {
protected:
    // The tool path must be in the profile before a test body runs, because the calls under test
    // start whatever "tools.hdiutil" names.
    void SetUp() override {
        Json::Value tools(Json::objectValue);
        tools["hdiutil"] = lumaris::testing::HdiutilTool();
        Json::Value extra(Json::objectValue);
        extra["tools"] = tools;
        profile_.Update(extra);
        image_ = profile_.Dir() + "/package.dmg";
        // Fatal on purpose: without the image file the mounts would fail for the wrong reason, and
        // the tests that expect a failure would pass.
        ASSERT_TRUE(
            lumaris::platform::diskimage::WriteImageFile(image_, "<plist version=\"1.0\"><dict/></plist>"));
        mountA_ = profile_.Dir() + "/mnt-a";
        mountB_ = profile_.Dir() + "/mnt-b";
        MakeDirs(mountA_);
        MakeDirs(mountB_);
    }

    // A function that returns a value cannot use ASSERT, so a failed listing is recorded here and
    // the caller still gets a list. An empty list therefore counts as proof only because this
    // check fails the test too.
    std::vector<lumaris::platform::diskimage::AttachedImage> Attached() {
        std::vector<lumaris::platform::diskimage::AttachedImage> images;
        std::string error;
        EXPECT_TRUE(lumaris::platform::diskimage::ListAttachedImages(images, error)) << error;
        return images;
    }

    ProfileScope profile_;
    std::string image_, mountA_, mountB_;
};

TEST_F(DiskImageUtilsTest, MountsHereThenFindsTheExistingMountPoint) {
    std::string used;
    bool here = false;
    ASSERT_TRUE(OOBEUtils::MountDMG(image_, mountA_, used, here));
    EXPECT_EQ(used, mountA_);
    EXPECT_TRUE(here);
    ASSERT_EQ(Attached().size(), 1u);

    // Mounting it again where nothing can be mounted finds where it already is.
    LogCapture log;
    // Both out-parameters start with values the call must change, so the checks show that it sets
    // them even when it only finds an earlier mount.
    used = "stale";
    here = true;
    // The extra "/./" makes the path differ as text from the one mounted first, so the lookup has
    // to compare standardised paths. The folder "missing" was not created, which makes the new
    // mount fail and forces the lookup.
    EXPECT_TRUE(
        OOBEUtils::MountDMG(profile_.Dir() + "/./package.dmg", profile_.Dir() + "/missing", used, here));
    EXPECT_EQ(used, mountA_);
    EXPECT_FALSE(here);
    EXPECT_TRUE(log.Has("NOTE Failed to mount the package dmg. checking if already mounted..."));

    // Unmounting takes the mount point, not the image path.
    EXPECT_TRUE(OOBEUtils::UnmountDMG(mountA_));
    EXPECT_TRUE(Attached().empty());
}

TEST_F(DiskImageUtilsTest, AnImageNeitherAttachedNorMountableFails) {
    LogCapture log;
    std::string used = "stale";
    bool here = true;
    // The image is valid but unattached, so both the mount and the lookup fail, and the old text
    // in used is cleared rather than left for a caller to mistake for a mount point.
    EXPECT_FALSE(OOBEUtils::MountDMG(image_, profile_.Dir() + "/missing", used, here));
    EXPECT_EQ(used, "");
    EXPECT_TRUE(log.Has("NOTE Failed to mount the package dmg. checking if already mounted..."));

    const std::string notAnImage = profile_.Dir() + "/plain.txt";
    lumaris::testing::WriteFile(notAnImage, "text");
    // This mount folder does exist, so the refusal comes from the file's content and not from the
    // folder.
    EXPECT_FALSE(OOBEUtils::MountDMG(notAnImage, mountB_, used, here));
    EXPECT_TRUE(Attached().empty());
}

TEST_F(DiskImageUtilsTest, ToolFailuresAreReported) {
    Json::Value tools(Json::objectValue);
    tools["hdiutil"] = profile_.Dir() + "/no-such-tool";
    Json::Value extra(Json::objectValue);
    extra["tools"] = tools;
    // This replaces the tool path set in SetUp, so the calls below try to start a program that
    // does not exist.
    profile_.Update(extra);
    LogCapture log;
    std::string used;
    bool here = false;
    EXPECT_FALSE(OOBEUtils::MountDMG(image_, mountA_, used, here));
    // The mount attempt fails first and the lookup then fails on the same tool, so the start error
    // is carried by the lookup's log line.
    EXPECT_TRUE(log.Has("Error Failed to find the already mounted location .... " + profile_.Dir() +
                        "/no-such-tool cannot be started: " + profile_.Dir() +
                        "/no-such-tool: No such file or directory"));
    EXPECT_FALSE(OOBEUtils::UnmountDMG(mountA_));
    EXPECT_TRUE(log.Has("Error Failed to unmount"));
    for (const auto& line : log.Lines()) {
        EXPECT_EQ(line.className, "FileUtils");
        EXPECT_EQ(line.level, 50);
    }
}

TEST(DiskImageInfo, FindMountPointTable) {
    auto info = [](const std::string& images) {
        return "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>images</key>" + images +
               "</dict></plist>";
    };
    // An entity without a mount point. In the "found" row it comes first, so the search has to go
    // on to the next entity.
    const std::string entity = "<dict><key>dev-entry</key><string>/dev/disk4</string></dict>";
    const std::string mounted =
        "<dict><key>dev-entry</key><string>/dev/disk4s1</string>"
        "<key>mount-point</key><string>/Volumes/P</string></dict>";
    // The entities are passed as raw XML, which lets a row put a string where an array belongs.
    auto image = [](const std::string& path, const std::string& entities) {
        return "<dict><key>image-path</key><string>" + path + "</string><key>system-entities</key>" +
               entities + "</dict>";
    };
    struct Row {
        const char* name;
        std::string text;
        bool ok;
        const char* mountPoint;
    };
    // The path looked up is "/a/p.dmg" in each row. In "path standardised", "/a/./b/../p.dmg/"
    // loses the ".", the pair "b/.." and the last slash, and so becomes equal to it.
    const Row rows[] = {
        {"found", info("<array>" + image("/a/p.dmg", "<array>" + entity + mounted + "</array>") + "</array>"),
         true, "/Volumes/P"},
        {"path standardised",
         info("<array>" + image("/a/./b/../p.dmg/", "<array>" + mounted + "</array>") + "</array>"), true,
         "/Volumes/P"},
        {"another image", info("<array>" + image("/a/q.dmg", "<array>" + mounted + "</array>") + "</array>"),
         false, ""},
        {"no mount point", info("<array>" + image("/a/p.dmg", "<array>" + entity + "</array>") + "</array>"),
         false, ""},
        {"entities not an array", info("<array>" + image("/a/p.dmg", "<string>x</string>") + "</array>"),
         false, ""},
        {"images not an array", info("<string>x</string>"), false, ""},
        {"not a dictionary", "<?xml version=\"1.0\"?><plist version=\"1.0\"><array/></plist>", false, ""},
        {"not a property list", "garbage", false, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::string mountPoint;
        EXPECT_EQ(OOBEUtils::FindMountPointInInfo(row.text, "/a/p.dmg", mountPoint), row.ok);
        EXPECT_EQ(mountPoint, row.mountPoint);
    }
}

}  // namespace
