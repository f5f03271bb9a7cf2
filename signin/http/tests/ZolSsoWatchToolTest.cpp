/*
 * Runs the watch tool as a child process and judges it from outside, by its exit code, its output
 * and the JSON objects it prints one per line. Both tests first set up a ProfileScope, and the
 * expected paths are built from that profile's home.
 */
#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/value.h>

#include <sstream>
#include <string>
#include <vector>

#include "signin/platform/NotificationFiles.h"
#include "testing/support/ProfileScope.h"
#include "testing/support/RunProcess.h"

namespace {

// A line that does not parse fails the test but still adds a value, so the count always matches
// the number of lines printed.
std::vector<Json::Value> JsonLines(const std::string& text) {
    std::vector<Json::Value> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        Json::Value value;
        Json::CharReaderBuilder builder;
        std::string errors;
        std::istringstream one(line);
        EXPECT_TRUE(Json::parseFromStream(builder, one, &value, &errors)) << line;
        lines.push_back(value);
    }
    return lines;
}

TEST(ZolSsoWatchTool, PrintsItsPathsAndStopsAfterTheGivenSeconds) {
    lumaris::testing::ProfileScope profile;
    // Zero seconds lets the run end by itself, so both the first and the last line can be checked.
    auto result = lumaris::testing::RunProcess({ZOL_SSO_WATCH_TOOL, "--seconds", "0"});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    auto lines = JsonLines(result.out);
    // An assertion, because lines[0] and lines[1] are indexed below.
    ASSERT_EQ(lines.size(), 2u) << result.out;
    const std::string folder = profile.Home() + "/Library/Application Support/Orvex/";
    EXPECT_EQ(lines[0]["event"].asString(), "watching");
    EXPECT_EQ(lines[0]["flagFile"].asString(), folder + orvex::zol::internal::kSignOnNotificationFileName);
    EXPECT_EQ(lines[0]["statusFile"].asString(), folder + ".orvexstatusnotification");
    EXPECT_EQ(lines[1]["event"].asString(), "stopped");
}

TEST(ZolSsoWatchTool, RefusesUnknownArguments) {
    lumaris::testing::ProfileScope profile;
    for (auto args : std::vector<std::vector<std::string>>{{"--bogus"}, {"--seconds"}, {"--seconds", "-1"},
                                                           {"--seconds", "2x"}}) {
        // The loop variable is a copy, so the row can be changed here; afterwards args[1] is the
        // first argument of the case.
        args.insert(args.begin(), ZOL_SSO_WATCH_TOOL);
        auto result = lumaris::testing::RunProcess(args);
        EXPECT_EQ(result.exitCode, 2) << args[1];
        EXPECT_TRUE(result.out.empty());
    }
}

}  // namespace
