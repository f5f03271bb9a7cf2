/*
 * Checks the system queries against controlled and real conditions. Scoped profiles and
 * environment variables replace the facts of the machine, and a capturing logger shows which
 * failures were reported and at what level. Both kinds of override are undone when their scope
 * ends, so tests do not leak settings into each other. The disk, CPU time and footprint tests read
 * the running system instead, so they compare with a second reading or a lower bound and not with
 * fixed values.
 */
#include "vantrel/core/sysinfo/SystemInfo.h"

#include <gtest/gtest.h>
#include <json/value.h>
#include <stdlib.h>
#include <sys/statvfs.h>

#include <cstring>
#include <regex>
#include <vector>

#include "platform/folders/Profile.h"
#include "platform/sysinfo/MachineFacts.h"
#include "platform/sysinfo/SystemFacts.h"
#include "testing/support/ProfileScope.h"
#include "testing/vantrel/CaptureLogger.h"

namespace vantrel::sysinfo {
namespace {

using lumaris::testing::ProfileScope;
using lumaris::testing::ScopedCaptureLogger;

// Sets (or with null unsets) environment variables for the scope and reloads the profile.
class EnvScope {
public:
    // Old values are copied into strings before the change, since setenv may invalidate the
    // pointer getenv returned. A variable that was not set is remembered as nullopt, so it can be
    // unset again and not left empty. The names themselves are kept as pointers and must outlive
    // the scope.
    explicit EnvScope(std::vector<std::pair<const char*, const char*>> values) {
        for (auto& [name, value] : values) {
            const char* old = ::getenv(name);
            saved_.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
            value ? ::setenv(name, value, 1) : ::unsetenv(name);
        }
        // Reloading after the whole list is applied lets the profile see the complete set of
        // variables, not a half-changed one.
        lumaris::platform::Profile::Reload();
    }
    // Restores in list order, so each name should be listed once: with a duplicate, the second
    // saved entry would hold the first override and be written back last.
    ~EnvScope() {
        for (auto& [name, value] : saved_) value ? ::setenv(name, value->c_str(), 1) : ::unsetenv(name);
        lumaris::platform::Profile::Reload();
    }

private:
    std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

// The last two cases, riscv64 and m68k, are outside the table and cover the width guess from the
// name; the others are table hits.
TEST(SystemInfo, ArchitectureTextTable) {
    const std::pair<const char*, const char*> cases[] = {
        {"x86_64", "Mac-x86:64"},    {"aarch64", "Mac-ARM:64"},       {"arm64", "Mac-ARM:64"},
        {"i686", "Mac-x86:32"},      {"armv7l", "Mac-ARM:32"},        {"ppc64le", "Mac-POWERPC:64"},
        {"sparc64", "Mac-SPARC:64"}, {"riscv64", "Mac-unknown:64"},   {"m68k", "Mac-unknown:32"},
    };
    for (auto& [machine, text] : cases) EXPECT_EQ(architectureFor(machine), text) << machine;

    // Capturing starts here because the empty name is the case that must leave a warning.
    ScopedCaptureLogger logger;
    EXPECT_EQ(architectureFor(""), "Mac-unknown:unknown");
    EXPECT_TRUE(logger->has("Failed to get hw.cpu64bit_capable"));
}

// Reads the text, changes the machine underneath it and reads again. The first call may already be
// served from the cache if an earlier test filled it, so the text is also compared with a fresh
// computation.
TEST(SystemInfo, ArchitectureIsComputedOnceFromTheMachine) {
    std::string first, second;
    EXPECT_TRUE(getCpuArchitecture(first));
    EXPECT_EQ(first, architectureFor(lumaris::platform::sysinfo::MachineName().value_or("")));
    {
        ProfileScope profile{Json::Value(Json::objectValue)};
        Json::Value arch;
        // Picks a machine of the other family, so a query that recomputed would return a visibly
        // different text.
        arch["architecture"] = first.find("x86") != std::string::npos ? "aarch64" : "x86_64";
        profile.Update(arch);
        EXPECT_TRUE(getCpuArchitecture(second));
    }
    EXPECT_EQ(second, first);
}

TEST(SystemInfo, FixedAnswers) {
    std::string text = "kept";
    EXPECT_TRUE(getPlatformName(text));
    EXPECT_EQ(text, "Mac");
    // The same sentinel goes through both unsupported queries, showing that they refuse without
    // touching out.
    text = "kept";
    EXPECT_FALSE(unsupportedQuery(text));
    EXPECT_FALSE(hasConnectionType(text));
    EXPECT_EQ(text, "kept");
    EXPECT_TRUE(canSampleCpu());
    EXPECT_TRUE(canSampleMemory());
}

TEST(SystemInfo, VersionAndLocaleWithoutAProfile) {
    // LC_ALL and LC_MESSAGES take precedence over LANG, so they are cleared to let LANG decide.
    // The expected "en_US" shows that the encoding suffix is dropped.
    EnvScope env({{"LUMARIS_PLATFORM_PROFILE", nullptr}, {"LC_ALL", nullptr}, {"LC_MESSAGES", nullptr},
                  {"LANG", "en_US.UTF-8"}});
    std::string text;
    EXPECT_TRUE(getOSVersion(text));
    EXPECT_EQ(text, "13.0.0");
    EXPECT_TRUE(getLocale(text));
    EXPECT_EQ(text, "en_US");
}

TEST(SystemInfo, ProfileAnswers) {
    Json::Value keys;
    keys["osVersion"] = "12.3.1";
    keys["currentLocale"] = "de_CH";
    keys["hardwareSerial"] = "C02XK1ABJG5H";
    keys["hardwareModel"] = "MacBookPro16,1";
    keys["cpu"]["brand"] = "Test CPU @ 2.40GHz";
    keys["cpu"]["cores"] = 6;
    keys["cpu"]["frequencyHz"] = Json::UInt64(2400000000u);
    // 17179869184 is 16 GiB, which does not fit in 32 bits, so a narrowed value anywhere on the
    // way would fail the check.
    keys["memoryBytes"] = Json::UInt64(17179869184u);
    Json::Value display;
    display["_spdisplays_resolution"] = "2560 x 1600";
    Json::Value gpu;
    gpu["spdisplays_ndrvs"].append(display);
    // append stored a copy of the first display, so the object can be changed and reused as the
    // second one. Only this second entry carries the main mark.
    display["_spdisplays_resolution"] = "1440 x 900";
    display["spdisplays_main"] = "spdisplays_yes";
    gpu["spdisplays_ndrvs"].append(display);
    keys["displays"].append(gpu);
    ProfileScope profile(keys);

    std::string text;
    uint64_t number = 0;
    EXPECT_TRUE(getOSVersion(text));
    EXPECT_EQ(text, "12.3.1");
    EXPECT_TRUE(getLocale(text));
    EXPECT_EQ(text, "de_CH");
    EXPECT_TRUE(getSerialNumber(text));
    EXPECT_EQ(text, "C02XK1ABJG5H");
    EXPECT_TRUE(getHardwareModel(text));
    EXPECT_EQ(text, "MacBookPro16,1");
    EXPECT_TRUE(getCpuBrand(text));
    EXPECT_EQ(text, "Test CPU @ 2.40GHz");
    EXPECT_TRUE(getCpuCoreCount(number));
    EXPECT_EQ(number, 6u);
    EXPECT_TRUE(getCpuFrequency(number));
    EXPECT_EQ(number, 2400000000u);
    EXPECT_TRUE(getMemorySize(number));
    EXPECT_EQ(number, 17179869184u);
    EXPECT_TRUE(getScreenResolution(text));
    EXPECT_EQ(text, "1440x900");  // the main display, not the first
}

// Gives each query an absent, oversized or malformed fact and checks its own fallback. The
// sentinels "kept" and 99 tell an untouched out parameter from one that was reset: the screen
// query keeps the text, the core count becomes 0.
TEST(SystemInfo, HiddenFactsAnswerFalseWithTheirFallbacks) {
    Json::Value keys;
    keys["hardwareSerial"] = std::string(32, 'S');  // one over the limit
    keys["cpu"] = Json::Value(Json::objectValue);   // a processor that tells nothing
    keys["displays"] = Json::Value(Json::arrayValue);
    // Not a number, so the version falls back to zeros while the query still answers true.
    keys["osVersion"] = "thirteen";
    ProfileScope profile(keys);
    ScopedCaptureLogger logger;

    std::string text = "kept";
    uint64_t number = 99;
    EXPECT_FALSE(getSerialNumber(text));
    EXPECT_EQ(text, "unknown");
    text = "kept";
    EXPECT_FALSE(getScreenResolution(text));
    EXPECT_EQ(text, "kept");
    EXPECT_FALSE(getCpuCoreCount(number));
    EXPECT_EQ(number, 0u);
    EXPECT_FALSE(getCpuBrand(text));
    EXPECT_TRUE(getOSVersion(text));
    EXPECT_EQ(text, "0.0.0");
    for (const char* line : {"Failed to get machdep.cpu.core_count", "Failed to get machdep.cpu.brand_string",
                             "Error getting system Major version", "Error getting system BugFix version"})
        EXPECT_TRUE(logger->has(line)) << line;
    // A fact the machine lacks is a warning, not an error.
    size_t missing = 0;
    // Every captured line with this prefix must be a warning. The count guards against a loop that
    // passes because nothing matched; the core count and the brand supply at least two.
    for (const auto& line : logger->lines())
        if (line.message.rfind("Failed to get ", 0) == 0) {
            ++missing;
            EXPECT_EQ(line.level, LogLevel::warn) << line.message;
        }
    EXPECT_GE(missing, 2u);
}

TEST(SystemInfo, DiskSizeIsTheTotalOfTheRootFileSystem) {
    uint64_t size = 0;
    ASSERT_TRUE(getDiskSize(size));
    struct statvfs fs {};
    ASSERT_EQ(::statvfs("/", &fs), 0);
    // Block counts are in units of f_frsize, so the product is in bytes.
    EXPECT_EQ(size, uint64_t(fs.f_blocks) * fs.f_frsize);
    // Space available to ordinary users must be below the total, which catches a query that
    // returns free space instead.
    EXPECT_GT(size, uint64_t(fs.f_bavail) * fs.f_frsize);
}

TEST(SystemInfo, ProcessCpuTimeAndFootprintFromProc) {
    const double before = getProcessCpuTime();
    EXPECT_GT(before, 0.0);
    const double footprint = getMemoryFootprint();
    EXPECT_GT(footprint, 0.0);

    // Touching 64 MiB of fresh memory raises the footprint by at least half of it.
    std::vector<char> block(64u << 20);
    // Writing to the block makes its pages resident; the volatile read below keeps the compiler
    // from dropping the writes as unused.
    std::memset(block.data(), 1, block.size());
    volatile char sink = block[block.size() / 2];
    (void)sink;
    // The footprint is in KiB: the block is 65536 KiB and the required rise is 32768, leaving room
    // for other memory to be released meanwhile.
    EXPECT_GE(getMemoryFootprint(), footprint + 32 * 1024);
    EXPECT_GE(getProcessCpuTime(), before);
}

// Anonymous and swapped memory are added, 2048 + 512 = 2560. Swap may be missing and then counts
// as nothing, but without a readable RssAnon there is no result.
TEST(SystemInfo, FootprintFromStatusTextTable) {
    namespace facts = lumaris::platform::sysinfo;
    const std::pair<const char*, std::optional<double>> cases[] = {
        {"Name:\tx\nRssAnon:\t    2048 kB\nVmSwap:\t     512 kB\n", 2560.0},
        {"RssAnon:\t100 kB\n", 100.0},
        {"VmSwap:\t512 kB\n", std::nullopt},
        {"RssAnon:\tlots kB\n", std::nullopt},
        {"", std::nullopt},
    };
    for (auto& [text, expected] : cases) EXPECT_EQ(facts::FootprintKiBFromStatus(text), expected) << text;
}

}  // namespace
}  // namespace vantrel::sysinfo
