/*
 * Checks how the environment number is found and normalised. Discover sets up the variable and the
 * two files for one case and returns what was found; the tests use it for the accepted words and
 * for the order of the sources. The last test covers values passed in directly, where only 6 leads
 * to discovery.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "signin/base/ZolEnvironment.h"
#include "signin/base/tests/EnvironmentTestSupport.h"
#include "testing/support/ProfileScope.h"

using orvex::zol::internal::GetEnvironmentFromVariable;
using orvex::zol::internal::NormaliseEnvironment;
using orvex::zol::internal::ResolveEnvironment;
using signin_base_tests::EnvVarScope;

namespace {

constexpr const char* kName = "ZOL_ENVIRONMENT";

void WriteFile(const std::string& path, const std::string& content) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    // The stream is a temporary that closes at the end of this statement, so the content is in the
    // file before its mode is set and before anyone reads it.
    std::ofstream(path, std::ios::binary) << content;
    ::chmod(path.c_str(), 0644);
}

struct Sources {
    // An empty string means a source that exists but holds nothing, which is a different case from
    // an absent one.
    std::optional<std::string> variable, tmpFile, makerFile;
};

// Environment discovered from the given sources (absent when not set), or 0 when none gave one.
uint32_t Discover(const Sources& sources) {
    // Has to come before the files, whose paths are built from its root.
    lumaris::testing::ProfileScope profile;
    EnvVarScope variable(kName, sources.variable);
    if (sources.tmpFile) WriteFile(profile.Root() + "/tmp/ZOL_ENVIRONMENT", *sources.tmpFile);
    if (sources.makerFile)
        WriteFile(profile.Root() + "/Library/Application Support/Orvex/ZOL_ENVIRONMENT", *sources.makerFile);
    uint32_t environment = 0;
    // When nothing is found the output must still be 0, because this function returns it as the
    // mark for "none".
    if (!GetEnvironmentFromVariable(environment)) {
        EXPECT_EQ(environment, 0u);
    }
    return environment;
}

}  // namespace

TEST(ZolEnvironment, WordsOfTheVariable) {
    // Blanks around a word are dropped but a carriage return or tab is not, so " stg " gives 2
    // while "stg\r" is an unknown word. Unknown words such as "UAT" or "development" give 5 and do
    // not count as missing.
    const std::pair<const char*, uint32_t> cases[] = {
        {" production ", 5}, {"dev", 1},   {"Stage", 2},  {"UAT", 5},  {"stg\r", 5}, {" stg ", 2},
        {"Prod", 5},         {"qa", 1},    {"TEST", 5},   {"PPD", 2},  {"PRD", 5},   {"DEV\t", 5},
        {"QA", 1},           {"stg", 2},   {"development", 5},
    };
    for (const auto& [word, expected] : cases) EXPECT_EQ(Discover({word, {}, {}}), expected) << '"' << word << '"';
}

TEST(ZolEnvironment, SourcesInOrderBlanksFallThrough) {
    struct Case {
        Sources sources;
        uint32_t expected;  // 0: none found
    };
    // Sources within a row mostly name different environments, so the number tells which one was
    // used: in the first row dev would give 1, stg 2 and prod 5.
    const Case cases[] = {
        {{"dev", "stg", "prod"}, 1},                  // the variable wins
        {{{}, "stg\nignored", "dev"}, 2},             // then the tmp file's first line
        {{"   ", "qa", "stg"}, 1},                    // a blank variable falls through
        {{"", {}, "stage"}, 2},                       // as does an empty one
        {{"  ", "   \n", "Stage\nprod"}, 2},          // and a blank first line
        {{{}, {}, "dev"}, 1},                         // the maker folder's file last
        {{{}, {}, "ppd"}, 2},                         // a last line without a line feed
        {{"  ", " ", ""}, 0},                         // blanks everywhere: none
        {{{}, {}, {}}, 0},                            // no source at all
    };
    for (const auto& c : cases)
        EXPECT_EQ(Discover(c.sources), c.expected)
            << c.sources.variable.value_or("<unset>") << " | " << c.sources.tmpFile.value_or("<none>") << " | "
            << c.sources.makerFile.value_or("<none>");
}

TEST(ZolEnvironment, NormalisedAndResolvedValues) {
    // 3 is folded into 1 and 4 into 2; 0, 6, 7 and the largest value all end at 5.
    const std::pair<uint32_t, uint32_t> normalised[] = {{0, 5}, {1, 1}, {2, 2}, {3, 1},
                                                         {4, 2}, {5, 5}, {6, 5}, {7, 5}, {0xffffffffu, 5}};
    for (const auto& [value, expected] : normalised) EXPECT_EQ(NormaliseEnvironment(value), expected) << value;

    lumaris::testing::ProfileScope profile;
    {
        // Lives in its own block so that it ends before the variable is set to "dev" below.
        EnvVarScope unset(kName, std::nullopt);
        EXPECT_EQ(ResolveEnvironment(6), 5u);  // nothing names one
        EXPECT_EQ(ResolveEnvironment(4), 2u);
        EXPECT_EQ(ResolveEnvironment(3), 1u);
    }
    EnvVarScope dev(kName, "dev");
    EXPECT_EQ(ResolveEnvironment(6), 1u);
    EXPECT_EQ(ResolveEnvironment(5), 5u);  // only 6 is discovered
}
