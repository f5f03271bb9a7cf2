/*
 * Follows the route from an app bundle to the JSON bytes embedded in its disk image: find the
 * bundle's volume, ask the image tool which image is attached there, read that image's property
 * list, take the ProductDetails string and decode it from Base64. The first three tests exercise
 * plist search, file comparison and tree comparison alone. The rest share a fixture that lays a
 * bundle at a volume folder in a test profile; they call the lookup and check its result, the
 * image and volume paths it reports and the captured log. Where a test spoils the image file or
 * the tool setting, it does so after attaching and before the lookup.
 */
#include "installer/config/EmbeddedData.h"

#include <gtest/gtest.h>
#include <json/reader.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

#include "foundation/StringUtils.h"
#include "installer/config/tests/ModuleLogCapture.h"
#include "platform/diskimage/ImageFile.h"
#include "platform/diskimage/ImageRegistry.h"
#include "platform/process/Spawn.h"
#include "testing/support/ChildWait.h"
#include "testing/support/ProfileScope.h"
#include "testing/support/ToolPaths.h"

namespace fs = std::filesystem;
using lumaris::testing::MakeDirs;
using lumaris::testing::ProfileScope;
using lumaris::testing::WriteFile;

// The rows fix a plain text search, not a plist parse. The value is the raw text between the first
// string tag after the first matching key and its closing tag, so a data value is passed over and
// the string that belongs to a later key is returned: in the row with key X the result is "later".
TEST(FindProductDetails, TakesTheFirstStringAfterTheKey) {
    struct Case {
        const char* what;
        std::string plist;
        bool ok;
        std::string value;
    } cases[] = {
        {"plain", "<dict><key>ProductDetails</key><string>eyJhIjoxfQ==</string></dict>", true,
         "eyJhIjoxfQ=="},
        {"blanks kept", "<key>ProductDetails</key>\n\t<string> ab\ncd </string>", true, " ab\ncd "},
        {"no unescaping", "<key>ProductDetails</key><string>a&amp;b</string>", true, "a&amp;b"},
        {"empty value", "<key>ProductDetails</key><string></string>", true, ""},
        {"data value only", "<key>ProductDetails</key><data>eyJhIjoxfQ==</data></dict>", false, ""},
        {"data then a later string",
         "<key>ProductDetails</key><data>AA==</data><key>X</key><string>later</string>", true, "later"},
        {"first key wins",
         "<key>ProductDetails</key><string>one</string><key>ProductDetails</key><string>two</string>", true,
         "one"},
        {"string before the key is not used", "<string>early</string><key>ProductDetails</key>", false, ""},
        {"no closing tag", "<key>ProductDetails</key><string>open", false, ""},
        {"no key", "<key>Other</key><string>v</string>", false, ""},
        {"shorter than the key", "<key>Product", false, ""},
        {"empty", "", false, ""},
    };
    for (const auto& c : cases) {
        // The sentinel shows that a failed search leaves the output as it was.
        std::string value = "untouched";
        EXPECT_EQ(EmbeddedData::FindProductDetails(c.plist, value), c.ok) << c.what;
        EXPECT_EQ(value, c.ok ? c.value : "untouched") << c.what;
    }
}

// What another user may put on a volume in place of a file: the comparison (in a child, so that a
// wait ends the child, not the test) neither waits on it nor reads it without end.
TEST(FilesEqual, TakesOnlyRegularFilesAndNeverWaits) {
    lumaris::testing::TempDir dir;
    WriteFile(dir / "file", "<plist/>");
    WriteFile(dir / "same", "<plist/>");
    // Opening a FIFO for reading blocks by default until a writer comes, and this one never gets a
    // writer, so a comparison that simply opened it would hang.
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo((dir / "held").c_str(), 0600), 0);
    // A writer holds this FIFO open (and never writes): its opening does not wait, its reading would.
    const int writer = ::open((dir / "held").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    struct Case {
        const char* what;
        std::string a, b;
        bool equal;
    } cases[] = {
        {"FIFO on the first side", dir / "fifo", dir / "file", false},
        {"FIFO on the second side", dir / "file", dir / "fifo", false},
        {"FIFO held open by a writer", dir / "held", dir / "held", false},
        {"endless device on both sides", "/dev/zero", "/dev/zero", false},
        {"equal regular files", dir / "file", dir / "same", true},
    };
    for (const auto& c : cases) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        // The exit code carries the result: 1 for equal, 0 for different. _exit skips the exit
        // handlers and buffered output that the child copied from the test process.
        if (pid == 0) ::_exit(EmbeddedData::FilesEqual(c.a, c.b) ? 1 : 0);
        int status = 0;
        // Past the bound the child is killed: the row fails and the next one runs.
        const bool ended = lumaris::testing::WaitForExitQuietly(pid, &status);
        EXPECT_TRUE(ended) << c.what << ": still waiting at the bound";
        // Without an ended child there is no exit status to examine.
        if (!ended) continue;
        // A child ended by a signal has no exit code, so this must hold before WEXITSTATUS means
        // anything.
        ASSERT_TRUE(WIFEXITED(status)) << c.what;
        EXPECT_EQ(WEXITSTATUS(status), c.equal ? 1 : 0) << c.what;
    }
    ::close(writer);
}

// Each variant differs from a.app in one respect: c.app in one letter with the file size
// unchanged, d.app in an additional file, e.app in the target of its link. b.app is a plain copy,
// so equality does not depend on the path.
TEST(ContentsEqual, ComparesFoldersFilesAndLinks) {
    lumaris::testing::TempDir dir;
    auto make = [&](const std::string& root, const std::string& body) {
        // The files come first because symlink does not create the Contents folder it needs.
        WriteFile(root + "/Contents/MacOS/Install", body);
        WriteFile(root + "/Contents/Info.plist", "<plist/>");
        // A fatal assertion in a lambda returns from the lambda only; the failure is recorded, but
        // the test body goes on.
        ASSERT_EQ(::symlink("MacOS/Install", (root + "/Contents/link").c_str()), 0);
    };
    make(dir / "a.app", "binary");
    make(dir / "b.app", "binary");
    make(dir / "c.app", "binarY");
    make(dir / "d.app", "binary");
    // The additional file is empty, so the trees differ in their entries and not in any file's
    // bytes.
    WriteFile(dir / "d.app/extra", "");
    make(dir / "e.app", "binary");
    fs::remove(dir / "e.app/Contents/link");
    // Nothing exists at the new target, so this link dangles. The difference lies in the link's
    // own text.
    ASSERT_EQ(::symlink("MacOS/Other", (dir / "e.app/Contents/link").c_str()), 0);

    EXPECT_TRUE(EmbeddedData::ContentsEqual(dir / "a.app", dir / "a.app"));
    EXPECT_TRUE(EmbeddedData::ContentsEqual(dir / "a.app", dir / "b.app"));
    EXPECT_FALSE(EmbeddedData::ContentsEqual(dir / "a.app", dir / "c.app"));
    EXPECT_FALSE(EmbeddedData::ContentsEqual(dir / "a.app", dir / "d.app"));
    EXPECT_FALSE(EmbeddedData::ContentsEqual(dir / "a.app", dir / "e.app"));
    EXPECT_FALSE(EmbeddedData::ContentsEqual(dir / "a.app", dir / "missing.app"));
    // Both paths lead to the same bytes, yet they count as different: a link is compared as a
    // link, not as the file it resolves to.
    EXPECT_FALSE(
        EmbeddedData::ContentsEqual(dir / "a.app/Contents/link", dir / "a.app/Contents/MacOS/Install"));
}

namespace {

// The last value is one accented letter written as its two UTF-8 bytes, which shows that decoding
// hands on bytes unchanged. A hex escape swallows all hex digits after it, so the escaped quote
// that follows \xA9 is what ends it.
const char* const kJson = "{\"sapCode\":\"KQWQ\",\"environment\":\"stage\",\"bytes\":\"\xC3\xA9\"}";

// Construction makes the bundle but attaches no image, so each test chooses the property list, or
// leaves the image out.
class EmbeddedDataTest : public ::testing::Test {
protected:
    // Extra() is static, so it can supply the settings for scope_ before the other members exist;
    // the paths are then built from scope_.
    EmbeddedDataTest() : scope_(Extra()) {
        volume_ = scope_.Root() + "/Volumes/Lumaris Installer";
        bundle_ = volume_ + "/Lumaris Installer.app";
        image_ = scope_.Dir() + "/Lumaris Installer.dmg";
        MakeBundle(bundle_);
    }
    // Baseline settings: the test's image tool and one system volume that is not removable. Tests
    // that describe another volume take a copy and append to it, which keeps the system entry.
    static Json::Value Extra() {
        Json::Value extra(Json::objectValue);
        extra["tools"]["hdiutil"] = lumaris::testing::HdiutilTool();
        Json::Value system(Json::objectValue);
        system["mountPoint"] = "/";
        system["name"] = "Macintosh HD";
        system["removable"] = false;
        extra["volumes"] = Json::Value(Json::arrayValue);
        extra["volumes"].append(system);
        return extra;
    }
    // The contents are fixed, so two bundles made here are equal until a test rewrites one of
    // them. The match by contents relies on this.
    static void MakeBundle(const std::string& path) {
        WriteFile(path + "/Contents/MacOS/Install", "installer executable");
        WriteFile(path + "/Contents/Info.plist", "<plist><dict/></plist>");
    }
    // EXPECT is used because ASSERT cannot appear in a function that returns a value; a failed
    // encoding is reported and the text is returned anyway.
    static std::string Base64(const std::string& bytes) {
        std::string out;
        EXPECT_TRUE(OOBEUtils::utilEncodeDataInBase64(bytes.data(), static_cast<int32_t>(bytes.size()), out));
        return out;
    }
    // The value goes in without XML escaping, so callers must pass text without markup characters.
    // Another key follows it, so the value is not the last thing in the dictionary.
    static std::string PlistWith(const std::string& value) {
        return "<?xml version=\"1.0\"?>\n<plist "
               "version=\"1.0\">\n<dict>\n\t<key>ProductDetails</key>\n\t<string>" +
               value + "</string>\n\t<key>resource-fork</key>\n\t<dict/>\n</dict>\n</plist>\n";
    }
    // Writes the image and attaches it at the volume folder with the image tool.
    void AttachImage(const std::string& plist) {
        // A failed assertion leaves this method only; the calling test still continues.
        ASSERT_TRUE(lumaris::platform::diskimage::WriteImageFile(image_, plist, std::string(4096, '\0')));
        // The mount point is the folder that already holds the bundle, which ties the bundle's
        // path to this image.
        auto run = lumaris::platform::RunTool({lumaris::testing::HdiutilTool(), "attach", image_,
                                               "-mountpoint", volume_, "-nobrowse", "-quiet"});
        ASSERT_EQ(run.exitStatus, 0) << run.output;
    }
    // Both path members are cleared first, so after a failure they show what this call alone
    // reported. The data argument is deliberately left alone, which lets a test check that a
    // failed lookup does not touch it. An empty bundle argument means the fixture's own bundle.
    bool Get(std::string& data, const std::string& sourcePath = "", const std::string& bundle = "") {
        dmg_.clear();
        vol_.clear();
        return EmbeddedData::GetEmbeddedData(sourcePath, bundle.empty() ? bundle_ : bundle, dmg_, vol_, data);
    }

    // Members are destroyed in reverse order, so the log capture ends before the profile goes
    // away.
    ProfileScope scope_;
    ModuleLogCapture log_;
    std::string volume_, bundle_, image_;
    std::string dmg_, vol_;
};

}  // namespace

TEST_F(EmbeddedDataTest, ImageOnAnAttachedVolumeGivesTheJsonBytes) {
    AttachImage(PlistWith(Base64(kJson)));
    std::string data;
    ASSERT_TRUE(Get(data));
    EXPECT_EQ(data, kJson);
    EXPECT_EQ(dmg_, image_);
    EXPECT_EQ(vol_, volume_);
    // Has compares whole messages. The two blanks in a row surround the empty source path, and the
    // closing blank belongs to the message too.
    EXPECT_TRUE(log_.Has(10, "getSelfDmgPath sourcePathValue:  appPath: " + bundle_ + " "));
    EXPECT_TRUE(
        log_.Has(20, "getSelfDmgPath volumePath: " + volume_ + " volumePathWithSlash: " + volume_ + "/ "));
    EXPECT_TRUE(log_.Has(20, "getSelfDmgPath isValidVolume 1"));
    EXPECT_TRUE(log_.Has(30, "Mounted DMG path : " + image_));
    for (const auto& line : log_.All())
        EXPECT_EQ(line.className, "ApplicationContext");
}

TEST_F(EmbeddedDataTest, BinaryBytesAreKeptWhole) {
    // The length is explicit because the text contains a zero byte: six characters, three binary
    // bytes and two closing characters make 11. Without it the string would end after the first
    // six.
    const std::string bytes("{\"a\":\"\0\x01\xff\"}", 11);
    AttachImage(PlistWith(Base64(bytes)));
    std::string data;
    ASSERT_TRUE(Get(data));
    EXPECT_EQ(data, bytes);
}

// The copy lies outside the volume, so its path says nothing about the image. It is matched
// because its contents equal those of the bundle on the volume.
TEST_F(EmbeddedDataTest, TranslocatedCopyIsMatchedByContents) {
    AttachImage(PlistWith(Base64(kJson)));
    const std::string copy = scope_.Dir() + "/translocated/X/Lumaris Installer.app";
    MakeBundle(copy);
    std::string data;
    ASSERT_TRUE(Get(data, "", copy));
    EXPECT_EQ(data, kJson);

    // Only the copy changes; the volume and the image stay attached as before. The second lookup
    // therefore fails on the comparison.
    WriteFile(copy + "/Contents/MacOS/Install", "another executable");
    data = "untouched";
    EXPECT_FALSE(Get(data, "", copy));
    EXPECT_EQ(data, "untouched");
    EXPECT_TRUE(log_.Has(20, "getSelfDmgPath isValidVolume 0"));
    EXPECT_TRUE(log_.Has(40, "Unable to fetch mounted DMG path"));
}

TEST_F(EmbeddedDataTest, SourcePathNamesTheFolderOfTheBundle) {
    AttachImage(PlistWith(Base64(kJson)));
    std::string data;
    // Nothing is created at the "elsewhere" path, so the image can be found only through the
    // source path, which names the volume folder.
    ASSERT_TRUE(Get(data, volume_, scope_.Dir() + "/elsewhere/Lumaris Installer.app"));
    EXPECT_EQ(data, kJson);
    EXPECT_TRUE(log_.Has(10, "getSelfDmgPath sourcePathValue: " + volume_ + " appPath: " + scope_.Dir() +
                                 "/elsewhere/Lumaris Installer.app "));
}

TEST_F(EmbeddedDataTest, ImageFileOpenedReadOnly) {
    AttachImage(PlistWith(Base64(kJson)));
    // With write permission gone, an open that asked for write access would fail for an ordinary
    // user. The chmod follows the attach, which has to write the file first.
    ASSERT_EQ(::chmod(image_.c_str(), 0444), 0);
    std::string data;
    ASSERT_TRUE(Get(data));
    EXPECT_EQ(data, kJson);
}

TEST_F(EmbeddedDataTest, NotRemovableVolumeGivesNothing) {
    AttachImage(PlistWith(Base64(kJson)));
    Json::Value extra = Extra();
    Json::Value plain(Json::objectValue);
    // The mount point is given without the profile's root, while volume_ has the root in front of
    // the same path.
    plain["mountPoint"] = "/Volumes/Lumaris Installer";
    plain["removable"] = false;
    extra["volumes"].append(plain);
    scope_.Update(extra);
    std::string data;
    EXPECT_FALSE(Get(data));
    // Both paths stay empty although an image is attached: the volume is turned down before either
    // is reported.
    EXPECT_EQ(dmg_, "");
    EXPECT_EQ(vol_, "");
}

// A failed lookup can still report a volume path, so a caller must go by the return value and not
// by a path that was filled in.
TEST_F(EmbeddedDataTest, RemovableVolumeWithoutAnAttachedImageGivesNothing) {
    Json::Value extra = Extra();
    Json::Value stick(Json::objectValue);
    stick["mountPoint"] = "/Volumes/Lumaris Installer";
    stick["removable"] = true;
    extra["volumes"].append(stick);
    scope_.Update(extra);
    std::string data;
    EXPECT_FALSE(Get(data));
    EXPECT_EQ(dmg_, "");
    EXPECT_EQ(vol_, volume_);  // the volume was found before the image tool was asked
}

TEST_F(EmbeddedDataTest, OutsideVolumesOnAnOldSystemFailsAtOnce) {
    AttachImage(PlistWith(Base64(kJson)));
    const std::string outside = scope_.Root() + "/Applications/Lumaris Installer.app";
    MakeBundle(outside);
    Json::Value extra(Json::objectValue);
    extra["osVersion"] = "10.11.6";
    scope_.Update(extra);
    std::string data;
    EXPECT_FALSE(Get(data, "", outside));
    // The search logs a "volumePath:" line, so the absence of one shows that the lookup gave up
    // before it looked at a volume.
    for (const auto& line : log_.All())
        EXPECT_EQ(line.message.find("volumePath:"), std::string::npos) << line.message;

    // From 10.12 the search runs; a copy with the same contents is found.
    extra["osVersion"] = "10.12.0";
    scope_.Update(extra);
    log_.Clear();
    EXPECT_TRUE(Get(data, "", outside));
    EXPECT_EQ(data, kJson);

    // Before 10.12 a path inside "/Volumes" is matched by its prefix.
    extra["osVersion"] = "10.11.6";
    scope_.Update(extra);
    // data still holds the JSON of the previous lookup; clearing it keeps the last comparison from
    // passing on the old value.
    data.clear();
    EXPECT_TRUE(Get(data));
    EXPECT_EQ(data, kJson);
}

// The first value has characters outside the Base64 alphabet, and the second has three characters
// where Base64 text comes in groups of four. Each round checks that the output stays untouched.
TEST_F(EmbeddedDataTest, ValuesThatDoNotDecodeGiveNothing) {
    const char* values[] = {"not base64!", "YWJ", ""};
    for (const char* value : values) {
        AttachImage(PlistWith(value));
        std::string data = "untouched";
        EXPECT_FALSE(Get(data)) << value;
        EXPECT_EQ(data, "untouched") << value;
        std::string error;
        // The next round writes the same image file and attaches it at the same folder, so this
        // volume has to go first.
        ASSERT_TRUE(lumaris::platform::diskimage::DetachImage(volume_, error)) << error;
    }
}

TEST_F(EmbeddedDataTest, DataValueInsteadOfStringGivesNothing) {
    AttachImage("<plist><dict><key>ProductDetails</key><data>" + Base64(kJson) + "</data></dict></plist>");
    std::string data;
    EXPECT_FALSE(Get(data));
    // The image path is reported although the lookup fails, because the image is found before its
    // property list is searched.
    EXPECT_EQ(dmg_, image_);
}

TEST_F(EmbeddedDataTest, LyingTrailerGivesNothing) {
    AttachImage(PlistWith(Base64(kJson)));
    // Point the property list far beyond the end of the file.
    std::string bytes = lumaris::testing::ReadFile(image_);
    // Overwrites eight bytes at offset 224 of the file's last 512. With 0x7f in each byte the
    // number is the same in either byte order, and it is huge and positive even when read as
    // signed.
    for (int i = 0; i < 8; ++i)
        bytes[bytes.size() - 512 + 224 + static_cast<size_t>(i)] = '\x7f';
    // The damage comes after the attach, so the image tool was given an intact file and still
    // names it to the lookup.
    WriteFile(image_, bytes);
    std::string data;
    EXPECT_FALSE(Get(data));
    EXPECT_TRUE(log_.Has(40, "Unable to read the property list of DMG file: " + image_));
}

TEST_F(EmbeddedDataTest, MissingImageFileIsLoggedWithTheError) {
    AttachImage(PlistWith(Base64(kJson)));
    // The volume stays attached after the file is gone, so the lookup still gets the path and
    // fails on opening it. Error 2 is ENOENT.
    ASSERT_EQ(::unlink(image_.c_str()), 0);
    std::string data;
    EXPECT_FALSE(Get(data));
    EXPECT_TRUE(log_.Has(40, "Unable to read DMG file from path: " + image_ + " with errorCode [2]"));
}

TEST_F(EmbeddedDataTest, MissingImageToolGivesNothing) {
    // Attaching runs the tool by its own path and not through the profile setting, so the missing
    // tool affects the lookup alone.
    AttachImage(PlistWith(Base64(kJson)));
    Json::Value extra(Json::objectValue);
    extra["tools"]["hdiutil"] = scope_.Dir() + "/no-such-tool";
    scope_.Update(extra);
    std::string data;
    EXPECT_FALSE(Get(data));
    EXPECT_EQ(dmg_, "");
    EXPECT_TRUE(log_.Has(40, "Unable to fetch mounted DMG path"));
}

// Stops one step before GetEmbeddedData: the text comes back as it stands in the property list,
// not decoded.
TEST_F(EmbeddedDataTest, ReadEmbeddedDataGivesTheBase64Text) {
    AttachImage(PlistWith(Base64(kJson)));
    std::string base64, dmg, vol;
    ASSERT_TRUE(EmbeddedData::ReadEmbeddedDataFromDmg("", bundle_, dmg, vol, base64));
    EXPECT_EQ(base64, Base64(kJson));
    EXPECT_EQ(dmg, image_);
    EXPECT_EQ(vol, volume_);
}
