/*
 * Checks the system facts mainly through profile keys, which make the expected values independent
 * of the machine. A ProfileScope supplies the profile, Update() changes it between questions, and
 * the functions must answer from the new state on the next call. Where the real machine is asked,
 * the checks are limited to bounds, presence and form.
 */
#include "platform/sysinfo/SystemFacts.h"

#include <gtest/gtest.h>
#include <json/reader.h>

#include <sstream>

#include "platform/plist/Plist.h"
#include "testing/support/JsonText.h"
#include "testing/support/ProfileScope.h"

namespace sysinfo = lumaris::platform::sysinfo;
using lumaris::testing::ProfileScope;

namespace {}  // namespace

// Missing parts become 0, as "14" gives 14, 0, 0. The refused texts cover a letter, a fourth part,
// a trailing dot and a sign.
TEST(SystemFacts, OsVersionFromTheProfile) {
    struct Case {
        const char* text;
        bool ok;
        int64_t major, minor, patch;
    } cases[] = {
        {"13.4.0", true, 13, 4, 0},  {"10.11", true, 10, 11, 0}, {"14", true, 14, 0, 0},
        {"12.6.1", true, 12, 6, 1},  {"", false, 0, 0, 0},       {"13.x.1", false, 0, 0, 0},
        {"1.2.3.4", false, 0, 0, 0}, {"13.", false, 0, 0, 0},    {"-1.2.3", false, 0, 0, 0},
    };
    ProfileScope scope;
    for (const auto& c : cases) {
        Json::Value extra(Json::objectValue);
        extra["osVersion"] = c.text;
        scope.Update(extra);
        auto v = sysinfo::ReportedOsVersion();
        // Has to stop the test on a mismatch, because the lines below dereference the value.
        ASSERT_EQ(v.has_value(), c.ok) << c.text;
        if (!c.ok) continue;
        EXPECT_EQ(v->major, c.major) << c.text;
        EXPECT_EQ(v->minor, c.minor) << c.text;
        EXPECT_EQ(v->patch, c.patch) << c.text;
    }
}

// The values are written as JSON so that true and 1 arrive as different types yet give the same
// answer. The row with 7 shows that integers pass through and are not reduced to 0 or 1.
TEST(SystemFacts, TranslationValueFromTheProfile) {
    ProfileScope scope;
    EXPECT_FALSE(sysinfo::ProcTranslated().has_value());
    struct Case {
        const char* json;
        int64_t value;
    } cases[] = {{"true", 1}, {"false", 0}, {"1", 1}, {"7", 7}, {"0", 0}};
    for (const auto& c : cases) {
        scope.Update(lumaris::testing::ParseJson(std::string("{\"translated\":") + c.json + "}"));
        ASSERT_TRUE(sysinfo::ProcTranslated().has_value()) << c.json;
        EXPECT_EQ(*sysinfo::ProcTranslated(), c.value) << c.json;
    }
}

// The memory size, 16 × 2^30, needs more than 32 bits, and the frequency is above the largest
// signed 32-bit number, so a narrowing step on the way would show.
TEST(SystemFacts, ProcessorAndMemoryFromTheProfile) {
    ProfileScope scope(
        lumaris::testing::ParseJson(R"({"cpu":{"brand":"Test CPU","cores":8,"frequencyHz":2600000000},
                                 "memoryBytes":17179869184})"));
    EXPECT_EQ(sysinfo::CpuBrand().value_or(""), "Test CPU");
    EXPECT_EQ(sysinfo::CpuCoreCount().value_or(0), 8u);
    EXPECT_EQ(sysinfo::CpuFrequencyHz().value_or(0), 2600000000u);
    EXPECT_EQ(sysinfo::MemorySize().value_or(0), 17179869184u);

    // An empty "cpu" object and a text for the memory are still present keys. The host has a
    // processor and memory, so an answer here would mean that its values leaked in.
    scope.Update(lumaris::testing::ParseJson(R"({"cpu":{}, "memoryBytes":"lots"})"));
    EXPECT_FALSE(sysinfo::CpuBrand().has_value());
    EXPECT_FALSE(sysinfo::CpuCoreCount().has_value());
    EXPECT_FALSE(sysinfo::CpuFrequencyHz().has_value());
    EXPECT_FALSE(sysinfo::MemorySize().has_value());
}

// Only lower bounds are possible, as the figures depend on the machine: at least one core and more
// than 1048576 bytes. The missing folder cannot be opened, so its free space is nothing and not
// that of its parent.
TEST(SystemFacts, RealMachineAnswersWithoutProfileKeys) {
    ProfileScope scope;
    EXPECT_GT(sysinfo::CpuCoreCount().value_or(0), 0u);
    EXPECT_GT(sysinfo::MemorySize().value_or(0), 1u << 20);
    EXPECT_TRUE(sysinfo::FreeSpace(scope.Root()).has_value());
    EXPECT_FALSE(sysinfo::FreeSpace(scope.Root() + "/missing").has_value());
    EXPECT_FALSE(sysinfo::OpenGLMajorVersion().has_value());
}

// The question "/Volumes/Data/" matches the entry without the slash. An entry with no name and a
// path with no entry both end as nothing, without a look at the device labels.
TEST(SystemFacts, VolumeNameFromTheTable) {
    ProfileScope scope(
        lumaris::testing::ParseJson(R"({"volumes":[{"mountPoint":"/Volumes/Data","name":"Data"},
                                            {"mountPoint":"/","name":"Macintosh HD"},
                                            {"mountPoint":"/Volumes/NoName"}]})"));
    EXPECT_EQ(sysinfo::VolumeName("/").value_or(""), "Macintosh HD");
    EXPECT_EQ(sysinfo::VolumeName("/Volumes/Data/").value_or(""), "Data");
    EXPECT_FALSE(sysinfo::VolumeName("/Volumes/NoName").has_value());
    EXPECT_FALSE(sysinfo::VolumeName("/Volumes/Other").has_value());
}

TEST(SystemFacts, DisplaysReportFollowsTheProfile) {
    ProfileScope scope(
        lumaris::testing::ParseJson(R"({"displays":[{"sppci_model":"GPU A","spdisplays_vram":"8 GB"}]})"));
    // Parsing the report again checks the written property list as well as its content: one
    // section whose "_items" hold the profile's array.
    auto doc = lumaris::platform::plist::Parse(sysinfo::DisplaysReport());
    ASSERT_TRUE(doc.has_value());
    ASSERT_TRUE(doc->isArray());
    EXPECT_EQ((*doc)[0]["_dataType"].asString(), "SPDisplaysDataType");
    EXPECT_EQ((*doc)[0]["_items"][0]["sppci_model"].asString(), "GPU A");

    scope.Update(lumaris::testing::ParseJson(R"({"displays":"raw text"})"));
    EXPECT_EQ(sysinfo::DisplaysReport(), "raw text");

    // Without the key the report still is a well-formed list, whatever this machine has.
    scope.Update(lumaris::testing::ParseJson(R"({"displays":null})"));
    // Null is neither text nor array, so the items come from the devices. They may be an empty
    // list on a machine without displays, hence only the type is checked.
    auto real = lumaris::platform::plist::Parse(sysinfo::DisplaysReport());
    ASSERT_TRUE(real.has_value());
    EXPECT_TRUE((*real)[0]["_items"].isArray());
}

// An integer 3 counts as a number as much as 1.5 does. Zero, a negative number and the text "2.0"
// fall back to 1.0. Exact comparison works because accepted values are returned without
// arithmetic.
TEST(SystemFacts, ScreenScaleFromTheProfile) {
    ProfileScope scope;
    EXPECT_EQ(sysinfo::ScreenScaleFactor(), 1.0);
    const struct {
        Json::Value value;
        double expected;
    } cases[] = {{2.0, 2.0}, {1.5, 1.5}, {3, 3.0}, {0, 1.0}, {-2.0, 1.0}, {"2.0", 1.0}};
    for (const auto& c : cases) {
        Json::Value extra(Json::objectValue);
        extra["dpiRatio"] = c.value;
        scope.Update(extra);
        EXPECT_EQ(sysinfo::ScreenScaleFactor(), c.expected) << c.value.toStyledString();
    }
}
