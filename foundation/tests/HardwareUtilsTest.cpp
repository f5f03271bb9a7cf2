/*
 * Checks the hardware summary that HardwareUtils builds as one JSON text, on a simulated Mac whose
 * root, home folder and system facts come from a ProfileScope. The fixture sets up that machine
 * before a test body runs; the body then prepares files under the root or home, calls
 * FetchHardwareSummary and compares both the returned text and what is left on disk. A marker file
 * in the log folder takes the place of detection; without one, the summary is also written to
 * hardwareConfig.json there. The last test needs no profile and calls the instruction set reader
 * directly.
 */
#include "foundation/HardwareUtils.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "testing/support/JsonText.h"
#include "testing/support/LogCapture.h"
#include "testing/support/ProfileScope.h"
#include "testing/support/TempDir.h"
#include "testing/support/ToolPaths.h"

using lumaris::testing::LogCapture;
using lumaris::testing::MakeDirs;
using lumaris::testing::ParseJson;
using lumaris::testing::ProfileScope;
using lumaris::testing::ReadFile;
using lumaris::testing::WriteFile;

namespace {

// A Mac with the volumes "Macintosh HD" (the system volume), "Mac" and "Data", and known facts.
Json::Value MachineProfile() {
    // The strings expected in the tests follow from these facts: 17179869184 bytes / 1073741824 =
    // "16" GB, 2600000000 Hz = "2.60" GHz, and "8 GB" of video memory becomes "8000" MB, not 8192.
    return ParseJson(R"({
        "osVersion": "12.6.1",
        "architecture": "x86_64",
        "translated": false,
        "volumes": [{"mountPoint": "/", "name": "Macintosh HD", "caseSensitive": false, "removable": false}],
        "cpu": {"brand": "Test CPU @ 2.60GHz", "cores": 8, "frequencyHz": 2600000000},
        "memoryBytes": 17179869184,
        "openGLMajorVersion": 4,
        "dpiRatio": 2.0,
        "displays": [{"sppci_model": "Test GPU", "spdisplays_vram": "8 GB", "spdisplays_ndrvs": [
            {"_spdisplays_resolution": "2560 x 1600 @ 60.00Hz", "spdisplays_main": "spdisplays_yes"}]}]
    })");
}

// Permission bits of the path itself, since lstat does not follow a final link. A failed lstat
// gives 0, so a missing path fails the comparisons with 0755 and 0700.
mode_t Mode(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

class HardwareSummary : public ::testing::Test {
protected:
    // The tool's path comes from a call, so it goes in by an Update of its own rather than in the
    // fixed profile text.
    HardwareSummary() : scope_(MachineProfile()) {
        Json::Value tools(Json::objectValue);
        tools["tools"]["system_profiler"] = lumaris::testing::SystemProfilerTool();
        scope_.Update(tools);
        // The profile lists only "Macintosh HD"; the other two volumes exist just as folders, and
        // the summary must report all three.
        for (const char* volume : {"Macintosh HD", "Mac", "Data"})
            MakeDirs(scope_.Root() + "/Volumes/" + volume);
    }

    // Only computes the path. Tests that need the folder make it first; the others leave it for
    // the code under test to create.
    std::string Folder() const { return scope_.Home() + "/Library/Logs/Lumaris/OQW"; }

    ProfileScope scope_;
};

}  // namespace

TEST_F(HardwareSummary, MarkerTextIsTheSummaryByteForByte) {
    scope_.MakeHomeDirs(Folder());
    // The double space, CR LF, tab, two-byte character and missing final line feed would not all
    // survive parsing and rewriting, so equality shows that the text is passed through as it is.
    const std::string marker = "{\"os\":{\"type\":\"mac\"},  \"ramInGB\" : \"2\"}\r\n\t\xc3\xa9 no final line feed";
    WriteFile(Folder() + "/HWCheckMarker.trace", marker);
    LogCapture log;
    std::string summary;
    ASSERT_TRUE(HardwareUtils::FetchHardwareSummary(summary));
    EXPECT_EQ(summary, marker);
    EXPECT_TRUE(log.Has("Loading local file HWCheckMarker.trace..."));
    EXPECT_EQ(::access((Folder() + "/hardwareConfig.json").c_str(), F_OK), -1);
}

TEST_F(HardwareSummary, DescribesTheMachineAndWritesTheFile) {
    std::string summary;
    ASSERT_TRUE(HardwareUtils::FetchHardwareSummary(summary));
    ASSERT_FALSE(summary.empty());
    EXPECT_EQ(summary.back(), '\n');
    EXPECT_EQ(summary.find('\n'), summary.size() - 1);  // compact: one line
    // rfind with position 0 can match only at the beginning, which makes this a prefix test.
    // "displays" sorts before the next key, "dpiRatio".
    EXPECT_EQ(summary.rfind("{\"displays\":[", 0), 0u) << summary;  // members in key order
    const Json::Value doc = ParseJson(summary);

    EXPECT_EQ(doc["os"], ParseJson(R"({"type":"mac","version":"12.6.1","name":"Mac OS 12.6.1",
                                       "architecture":"64","osArch":"OS_ARCH_X64"})"));
    // Whole volume names: "Mac" is not the system volume "Macintosh HD".
    ASSERT_EQ(doc["volumes"].size(), 3u);
    // A map compares names and flags whatever their order in the array; the order has its own
    // check below.
    std::map<std::string, std::string> primary;
    for (const Json::Value& v : doc["volumes"]) {
        primary[v["name"].asString()] = v["isPrimary"].asString();
        // The profile gives no free space, so only the type is checked.
        EXPECT_TRUE(v["freeSpaceInGB"].isString());
    }
    EXPECT_EQ(primary, (std::map<std::string, std::string>{{"Data", "false"}, {"Mac", "false"}, {"Macintosh HD", "true"}}));
    EXPECT_EQ(doc["volumes"][0]["name"].asString(), "Data");  // byte order of names
    EXPECT_EQ(doc["ramInGB"].asString(), "16");
    const Json::Value& cpu = doc["processor"];
    EXPECT_EQ(cpu["name"].asString(), "Test CPU @ 2.60GHz");
    EXPECT_EQ(cpu["numberOfCores"].asString(), "8");
    EXPECT_EQ(cpu["frequencyInGHz"].asString(), "2.60");
#if defined(__x86_64__)
    // The profile names no instruction sets. SSE2 belongs to the x86-64 baseline, so a processor
    // that runs this build must report it.
    bool sse2 = false;
    for (const Json::Value& name : cpu["instructionSet"])
        sse2 = sse2 || name.asString() == "HW_SSE2";
    EXPECT_TRUE(sse2) << summary;
    // CPUID returns the vendor as three registers of 4 bytes, 12 characters in all.
    EXPECT_EQ(cpu["vendorName"].asString().size(), 12u);
#endif
    EXPECT_EQ(doc["dpiRatio"].asString(), "2.000000");
    EXPECT_EQ(doc["openGLVersion"].asString(), "4");
    EXPECT_EQ(doc["displays"], ParseJson(R"([{"gpuModelName":"Test GPU","vRAMInMB":"8000","widthInPixels":"2560",
                                              "heightInPixels":"1600","isPrimary":"true"}])"));
    EXPECT_FALSE(doc.isMember("oqwVersion"));  // the desktop application is not installed

    // The file holds the same text; the folders made for it are 0755.
    EXPECT_EQ(ReadFile(Folder() + "/hardwareConfig.json"), summary);
    // The test did not make these folders, so their modes are the ones the code under test gave
    // them.
    EXPECT_EQ(Mode(Folder()), 0755u);
    EXPECT_EQ(Mode(scope_.Home() + "/Library/Logs/Lumaris"), 0755u);
}

TEST_F(HardwareSummary, InstalledDesktopApplicationGivesItsVersion) {
    const std::string contents = scope_.Root() + "/Applications/Utilities/Orvex Lumaris/OQW/Lumaris.app/Contents";
    MakeDirs(contents);
    WriteFile(contents + "/Info.plist",
             "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleShortVersionString</key>"
             "<string>5.2.1</string></dict></plist>");
    std::string summary;
    ASSERT_TRUE(HardwareUtils::FetchHardwareSummary(summary));
    EXPECT_EQ(ParseJson(summary)["oqwVersion"].asString(), "5.2.1");
}

TEST_F(HardwareSummary, ExistingFolderIsLeftAloneAndALinkIsNotFollowed) {
    scope_.MakeHomeDirs(Folder());
    ::chmod(Folder().c_str(), 0700);
    const std::string outside = scope_.Dir() + "/outside.txt";
    WriteFile(outside, "keep");
    // The link stands where the summary is to be written; writing through it would replace "keep"
    // in the outside file.
    ASSERT_EQ(::symlink(outside.c_str(), (Folder() + "/hardwareConfig.json").c_str()), 0);

    std::string summary;
    ASSERT_TRUE(HardwareUtils::FetchHardwareSummary(summary));
    EXPECT_EQ(Mode(Folder()), 0700u);
    EXPECT_EQ(ReadFile(outside), "keep");
    struct stat st {};
    // lstat looks at the name itself, so a regular file here means that the link was replaced.
    ASSERT_EQ(::lstat((Folder() + "/hardwareConfig.json").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(ReadFile(Folder() + "/hardwareConfig.json"), summary);
}

TEST(HardwareUtils, TranslatedProcessReadsNoInstructionSets) {
    // Both outputs are filled beforehand, so that clearing or overwriting them would show.
    std::vector<std::string> names{"kept"};
    std::string vendor = "untouched";
    EXPECT_TRUE(HardwareUtils::GetSIMDInstructions(2, names, vendor));
    EXPECT_EQ(names, std::vector<std::string>{"kept"});
    EXPECT_EQ(vendor, "untouched");
#if defined(__x86_64__)
    names.clear();
    EXPECT_TRUE(HardwareUtils::GetSIMDInstructions(1, names, vendor));
    // Detection order: leaf 1 EDX first, the extended leaf last.
    ASSERT_FALSE(names.empty());
    EXPECT_EQ(names[0], "HW_MMX");
    const auto x64 = std::find(names.begin(), names.end(), "HW_x64");
    ASSERT_NE(x64, names.end());
    // A missing HW_SSE2 gives end(), which is not less than x64, so this checks presence as well
    // as order.
    EXPECT_LT(std::find(names.begin(), names.end(), "HW_SSE2"), x64);
    std::string again;
    HardwareUtils::GetCPUVendorName(again);
    EXPECT_EQ(again, vendor);
#endif
}
