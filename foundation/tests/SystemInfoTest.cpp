/*
 * Runs the machine queries (OS version, bitness, architecture, processor, memory, volumes,
 * displays) against a described machine and checks the texts and codes they give. A ProfileScope
 * supplies that machine as JSON values and a root folder, and its Update changes the description
 * between calls. The scope must therefore exist and hold the case's values before the query runs.
 * Display queries also go through a profiler tool, whose path and output come from the same
 * profile. Many outputs start with a marker value, which tells a result left alone from one that
 * was written.
 */
#include "foundation/SystemInfo.h"

#include <gtest/gtest.h>
#include <json/reader.h>
#include <unistd.h>

#include <sstream>

#include "testing/support/JsonText.h"
#include "testing/support/ProfileScope.h"
#include "testing/support/ToolPaths.h"

using lumaris::testing::MakeDirs;
using lumaris::testing::ProfileScope;
using Record = std::map<std::string, std::string>;

namespace {

// A profile whose profiler tool reports the given graphics processors (JSON array text).
Json::Value WithDisplays(const std::string& gpus) {
    Json::Value extra(Json::objectValue);
    extra["tools"]["system_profiler"] = lumaris::testing::SystemProfilerTool();
    // Parsed so that the profile holds a JSON array. ProfilerOutputsThatGiveNothing puts a plain
    // string under the same key to give the tool's raw output instead.
    extra["displays"] = lumaris::testing::ParseJson(gpus);
    return extra;
}

// Wraps a body in a well-formed envelope, so a row built with it is turned down for its content
// and not for broken XML.
std::string Plist(const std::string& body) {
    return "<?xml version=\"1.0\"?><plist version=\"1.0\">" + body + "</plist>";
}

}  // namespace

TEST(SystemInfo, VersionAndNameFromTheProfile) {
    struct Row {
        const char* text;
        bool ok;
        OOBEUtils::OSVersion version;
        const char* name;
    };
    // One to three numbers are accepted and absent parts become 0, so "10.15" reads as 10.15.0. A
    // trailing dot, a fourth part or another separator refuses the whole text instead of keeping
    // the part that could be read.
    const Row rows[] = {
        {"13.4.0", true, {13, 4, 0}, "Mac OS 13.4.0"},
        {"12.6.1", true, {12, 6, 1}, "Mac OS 12.6.1"},
        {"10.15", true, {10, 15, 0}, "Mac OS 10.15.0"},
        {"14", true, {14, 0, 0}, "Mac OS 14.0.0"},
        {"", false, {}, ""},
        {"abc", false, {}, ""},
        {"13.4.", false, {}, ""},
        {"13.4.0.1", false, {}, ""},
        {"13-4", false, {}, ""},
    };
    ProfileScope profile;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        Json::Value update;
        update["osVersion"] = row.text;
        profile.Update(update);
        // No row contains a 7, so a 7 left over means the call did not write. A good row must set
        // all three fields: "14" has to turn minor and patch into 0.
        OOBEUtils::OSVersion version{7, 7, 7};
        EXPECT_EQ(OOBEUtils::GetCurrentOSVersion(version), row.ok);
        if (!row.ok) {
            EXPECT_EQ(version.major, 7);  // untouched
            continue;
        }
        EXPECT_EQ(version.major, row.version.major);
        EXPECT_EQ(version.minor, row.version.minor);
        EXPECT_EQ(version.patch, row.version.patch);
        std::string name;
        // The name is built from the version just read, so this also shows that the two calls fit
        // together.
        EXPECT_TRUE(OOBEUtils::GetCurrentOSName(version, name));
        EXPECT_EQ(name, row.name);
    }
}

TEST(SystemInfo, BitnessFromTheMachineName) {
    struct Case {
        const char* machine;
        // Of these names only "i386" counts as 32-bit; "i686" gives 64.
        uint32_t bits;
    } cases[] = {{"i386", 32}, {"x86_64", 64}, {"arm64", 64}, {"i686", 64}};
    ProfileScope scope;
    for (const auto& c : cases) {
        Json::Value extra(Json::objectValue);
        extra["architecture"] = c.machine;
        scope.Update(extra);
        uint32_t bits = 0;
        EXPECT_TRUE(OOBEUtils::GetCurrentOSBitness(bits));
        EXPECT_EQ(bits, c.bits) << c.machine;
    }
}

TEST(SystemInfo, ArchitectureCodeAndName) {
    struct Case {
        // Only true and 1 select ARM64. The number 2 does not count as true, and a missing key
        // gives the same X64 answer as false.
        const char* translated;  // JSON value, or null for no key
        uint32_t code;
        const char* name;
    } cases[] = {
        {"true", 2, "OS_ARCH_ARM64"}, {"1", 2, "OS_ARCH_ARM64"}, {"false", 1, "OS_ARCH_X64"},
        {"0", 1, "OS_ARCH_X64"},      {"2", 1, "OS_ARCH_X64"},   {nullptr, 1, "OS_ARCH_X64"},
    };
    for (const auto& c : cases) {
        Json::Value extra(Json::objectValue);
        if (c.translated) extra["translated"] = lumaris::testing::ParseJson(c.translated);
        // Each case gets its own scope because Update keeps the keys it is not given: after an
        // earlier case had set "translated", the row without the key could not be expressed.
        ProfileScope scope(extra);
        uint32_t code = 99;
        EXPECT_TRUE(OOBEUtils::GetCurrentOSArchitecture(code));
        EXPECT_EQ(code, c.code) << (c.translated ? c.translated : "absent");
        std::string name;
        EXPECT_TRUE(OOBEUtils::GetOSArchitectureName(code, name));
        EXPECT_EQ(name, c.name);
    }
    std::string name = "untouched";
    // Code 0 comes from no row above, yet it has a name. Code 3 is the first past the named ones
    // and must fail without writing.
    EXPECT_TRUE(OOBEUtils::GetOSArchitectureName(0, name));
    EXPECT_EQ(name, "OS_ARCH_X86");
    name = "untouched";
    EXPECT_FALSE(OOBEUtils::GetOSArchitectureName(3, name));
    EXPECT_EQ(name, "untouched");
}

TEST(SystemInfo, ProcessorDetailsAndMemory) {
    // 17179869184 bytes are 16 * 1024 * 1024 * 1024, hence "16", while the frequency is divided by
    // 1000000000 and printed with two decimals, hence "2.60".
    ProfileScope scope(lumaris::testing::ParseJson(
        R"({"cpu":{"brand":"Test CPU @ 2.60GHz","cores":6,"frequencyHz":2600000000},
                                 "memoryBytes":17179869184})"));
    Record cpu;
    EXPECT_TRUE(OOBEUtils::GetCPUDetails(cpu));
    EXPECT_EQ(cpu,
              (Record{{"name", "Test CPU @ 2.60GHz"}, {"numberOfCores", "6"}, {"frequencyInGHz", "2.60"}}));
    Record info;
    EXPECT_TRUE(OOBEUtils::GetCPUInfo(info));
    EXPECT_EQ(info, cpu);
    std::string ram;
    EXPECT_TRUE(OOBEUtils::GetMachineRAM(ram));
    EXPECT_EQ(ram, "16");

    // Update replaces the whole "cpu" object, so brand and frequency are gone and only the core
    // count is reported. The memory is one byte short of 16 units of 1024^3, which shows that the
    // division rounds down to 15.
    scope.Update(lumaris::testing::ParseJson(R"({"cpu":{"cores":4}, "memoryBytes":17179869183})"));
    // Cleared so that entries from the first profile cannot be mistaken for results of this one.
    cpu.clear();
    EXPECT_TRUE(OOBEUtils::GetCPUDetails(cpu));
    EXPECT_EQ(cpu, (Record{{"numberOfCores", "4"}}));
    info.clear();
    EXPECT_FALSE(OOBEUtils::GetCPUInfo(info));  // no name
    EXPECT_TRUE(OOBEUtils::GetMachineRAM(ram));
    EXPECT_EQ(ram, "15");

    // An empty "cpu" object still succeeds and yields an empty record, whereas a negative memory
    // size is a failure and leaves the output alone.
    scope.Update(lumaris::testing::ParseJson(R"({"cpu":{}, "memoryBytes":-1})"));
    cpu.clear();
    EXPECT_TRUE(OOBEUtils::GetCPUDetails(cpu));
    EXPECT_TRUE(cpu.empty());
    ram = "untouched";
    EXPECT_FALSE(OOBEUtils::GetMachineRAM(ram));
    EXPECT_EQ(ram, "untouched");
}

TEST(SystemInfo, FreeSpacePerVolumeLeavesOutUnreadableEntries) {
    ProfileScope scope;
    std::map<std::string, std::string> volumes;
    EXPECT_FALSE(OOBEUtils::GetFreeSpaceOnHD(volumes));  // no "/Volumes"
    MakeDirs(scope.Root() + "/Volumes");
    EXPECT_FALSE(OOBEUtils::GetFreeSpaceOnHD(volumes));  // empty "/Volumes"
    EXPECT_TRUE(volumes.empty());

    MakeDirs(scope.Root() + "/Volumes/Data");
    MakeDirs(scope.Root() + "/Volumes/My Disk");
    // The link's target does not exist, so its free space cannot be read. The entry must be left
    // out without failing the call for the other two.
    ASSERT_EQ(::symlink("/nonexistent/target", (scope.Root() + "/Volumes/Gone").c_str()), 0);
    EXPECT_TRUE(OOBEUtils::GetFreeSpaceOnHD(volumes));
    ASSERT_EQ(volumes.size(), 2u);
    EXPECT_EQ(volumes.count("Gone"), 0u);
    ASSERT_EQ(volumes.count("Data"), 1u);
    // The test sets no free-space figure, so only the form of the text and its sign can be
    // checked.
    const std::string& text = volumes["Data"];
    auto dot = text.find('.');
    ASSERT_NE(dot, std::string::npos) << text;
    EXPECT_EQ(text.size() - dot, 3u) << text;  // two decimals
    EXPECT_GE(std::stod(text), 0.0);
}

TEST(SystemInfo, SystemDriveFromTheVolumeTable) {
    // The drive name is that of the entry mounted at "/". The second table has only another mount
    // point, so the call fails and the name stays as it was.
    ProfileScope scope(
        lumaris::testing::ParseJson(R"({"volumes":[{"mountPoint":"/","name":"Macintosh HD"}]})"));
    std::string name;
    EXPECT_TRUE(OOBEUtils::GetSystemDrive(name));
    EXPECT_EQ(name, "Macintosh HD");
    scope.Update(lumaris::testing::ParseJson(R"({"volumes":[{"mountPoint":"/Volumes/X","name":"X"}]})"));
    name = "untouched";
    EXPECT_FALSE(OOBEUtils::GetSystemDrive(name));
    EXPECT_EQ(name, "untouched");
}

TEST(SystemInfo, VideoMemoryTexts) {
    // "8 GB" gives 8000 and "512 KB" gives 0.512000, so the step between units in these rows is
    // 1000 and not 1024. Amount and unit must be parted by exactly one space: "8GB" and "8 G B"
    // give no value. Both spellings of the key are read.
    struct Case {
        const char* vram;
        const char* key;       // "spdisplays_vram" or "_spdisplays_vram"
        const char* expected;  // null: no "vRAMInMB"
    } cases[] = {
        {"8 GB", "spdisplays_vram", "8000"},     {"1536 MB", "spdisplays_vram", "1536"},
        {"1.5 GB", "spdisplays_vram", "1.5000"}, {"512 KB", "spdisplays_vram", "0.512000"},
        {"4 GB", "_spdisplays_vram", "4000"},    {"8GB", "spdisplays_vram", nullptr},
        {"8 G B", "spdisplays_vram", nullptr},   {"", "spdisplays_vram", nullptr},
    };
    for (const auto& c : cases) {
        Json::Value gpu(Json::objectValue);
        gpu["sppci_model"] = "GPU";
        gpu[c.key] = c.vram;
        Json::Value gpus(Json::arrayValue);
        gpus.append(gpu);
        // Starts with no processors just to set up the tool; the Update below then replaces
        // "displays" and keeps the tool's path.
        ProfileScope scope(WithDisplays("[]"));
        Json::Value extra(Json::objectValue);
        extra["displays"] = gpus;
        scope.Update(extra);
        std::vector<Record> displays;
        std::string gl;
        // A memory text that cannot be read does not fail the call. The processor is still listed,
        // only without "vRAMInMB".
        ASSERT_TRUE(OOBEUtils::GetGPUDetails(displays, gl)) << c.vram;
        ASSERT_EQ(displays.size(), 1u);
        if (c.expected) {
            EXPECT_EQ(displays[0]["vRAMInMB"], c.expected) << c.vram;
        } else {
            // Uses count because operator[] would insert an empty entry, and a missing key would
            // then look like an empty text.
            EXPECT_EQ(displays[0].count("vRAMInMB"), 0u) << c.vram;
        }
    }
}

TEST(SystemInfo, DisplaysAndResolutionsPerProcessor) {
    // Each display gives one record, and a processor without displays gives one too: 3 + 1 + 2 =
    // 6. Values carry over between the displays of one processor but not to the next, so the last
    // processor starts again from zeros, "false" and no model name.
    ProfileScope scope(WithDisplays(R"([
        {"sppci_model":"GPU A","spdisplays_vram":"8 GB","spdisplays_ndrvs":[
            {"_spdisplays_resolution":"2560 x 1600 @ 60.00Hz","spdisplays_main":"spdisplays_yes"},
            {"_spdisplays_resolution":"no resolution"},
            {"_spdisplays_resolution":"1920 x 1080"}]},
        {"sppci_model":"GPU B"},
        {"spdisplays_ndrvs":[{"_spdisplays_resolution":" x 900"},{"spdisplays_main":"spdisplays_no"}]}
    ])"));
    Json::Value gl(Json::objectValue);
    // The OpenGL version is a profile key of its own, apart from the processors, and the number 4
    // comes back as the text "4".
    gl["openGLMajorVersion"] = 4;
    scope.Update(gl);
    std::vector<Record> displays;
    std::string openGL;
    ASSERT_TRUE(OOBEUtils::GetGPUDetails(displays, openGL));
    EXPECT_EQ(openGL, "4");
    // The whole vector is compared, so the order counts too: processors as listed, and the
    // displays of each as listed.
    std::vector<Record> expected = {
        {{"gpuModelName", "GPU A"},
         {"vRAMInMB", "8000"},
         {"widthInPixels", "2560"},
         {"heightInPixels", "1600"},
         {"isPrimary", "true"}},
        // No " x ": the earlier display's values and the main flag carry over.
        {{"gpuModelName", "GPU A"},
         {"vRAMInMB", "8000"},
         {"widthInPixels", "2560"},
         {"heightInPixels", "1600"},
         {"isPrimary", "true"}},
        {{"gpuModelName", "GPU A"},
         {"vRAMInMB", "8000"},
         {"widthInPixels", "1920"},
         {"heightInPixels", "1080"},
         {"isPrimary", "true"}},
        // A processor without displays: one record.
        {{"gpuModelName", "GPU B"}, {"widthInPixels", "0"}, {"heightInPixels", "0"}, {"isPrimary", "false"}},
        // An empty width leaves the zeros.
        {{"widthInPixels", "0"}, {"heightInPixels", "0"}, {"isPrimary", "false"}},
        {{"widthInPixels", "0"}, {"heightInPixels", "0"}, {"isPrimary", "false"}},
    };
    EXPECT_EQ(displays, expected);
}

TEST(SystemInfo, ProfilerOutputsThatGiveNothing) {
    // The rows fail at successively deeper levels, from no text at all to a proper list whose
    // "_items" is empty. Each must end in false with no record.
    struct Case {
        const char* what;
        std::string output;
    } cases[] = {
        {"empty output", ""},
        {"not a property list", "system_profiler: something went wrong"},
        {"root is not an array", Plist("<dict/>")},
        {"empty array", Plist("<array/>")},
        {"empty first element", Plist("<array><dict/></array>")},
        {"no items",
         Plist("<array><dict><key>_dataType</key><string>SPDisplaysDataType</string></dict></array>")},
        {"empty items", Plist("<array><dict><key>_items</key><array/></dict></array>")},
    };
    ProfileScope scope(WithDisplays("[]"));
    for (const auto& c : cases) {
        Json::Value extra(Json::objectValue);
        extra["displays"] = c.output;
        scope.Update(extra);
        std::vector<Record> displays;
        std::string gl = "untouched";
        EXPECT_FALSE(OOBEUtils::GetGPUDetails(displays, gl)) << c.what;
        EXPECT_TRUE(displays.empty()) << c.what;
        EXPECT_EQ(gl, "0") << c.what;  // written before anything can fail
    }
}

TEST(SystemInfo, MissingProfilerGivesNothing) {
    Json::Value extra(Json::objectValue);
    // No program exists at this path, so the tool cannot run. The outcome must equal that of
    // useless output: false, and "0" for OpenGL.
    extra["tools"]["system_profiler"] = "/nonexistent/system_profiler";
    ProfileScope scope(extra);
    std::vector<Record> displays;
    std::string gl;
    EXPECT_FALSE(OOBEUtils::GetGPUDetails(displays, gl));
    EXPECT_EQ(gl, "0");
}
