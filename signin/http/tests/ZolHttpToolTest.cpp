// The zol_http driver against a fixture server.
#include <gtest/gtest.h>
#include <json/reader.h>

#include <sstream>

#include "testing/fixtures/FixtureServer.h"
#include "testing/fixtures/HttpProfile.h"
#include "testing/support/LoopbackPort.h"
#include "testing/support/ProfileScope.h"
#include "testing/support/RunProcess.h"

namespace {

using namespace lumaris::testing;

Json::Value RunTool(const ProfileScope& profile, std::vector<std::string> args, int expectedExit) {
    // The tool's path must come first, as the program to run; the profile path in the environment
    // makes the child process use this test's profile.
    args.insert(args.begin(), LUMARIS_ZOL_HTTP_TOOL);
    auto result = RunProcess(args, {{"LUMARIS_PLATFORM_PROFILE", profile.ProfilePath()}});
    // Non-fatal checks, because gtest's ASSERT macros need a void function. After a parse failure
    // the test has already failed, though the caller still gets a value.
    EXPECT_EQ(result.exitCode, expectedExit) << result.out << result.err;
    Json::Value value;
    Json::CharReaderBuilder builder;
    std::istringstream in(result.out);
    EXPECT_TRUE(Json::parseFromStream(builder, in, &value, nullptr)) << result.out;
    return value;
}

TEST(ZolHttpTool, PrintsTheOutcomeAndTheRegisteredErrors) {
    ProfileScope profile(HttpProfileKeys());
    FixtureServer server;
    server.Enqueue("/tav/token/v4", Answer::Status(200, R"({"a":1})").With("X-Request-Id", "r1"));
    auto ok = RunTool(profile,
                  {"--url", server.Url("/tav/token/v4"), "--method", "POST", "--header", "X-TAV-ClientId: app-7",
                   "--query", "b=x y", "--body", "grant_type=device"},
                  0);
    EXPECT_EQ(ok["status"].asInt(), 0);
    EXPECT_EQ(ok["httpCode"].asInt(), 200);
    EXPECT_EQ(ok["body"].asString(), R"({"a":1})");
    auto seen = server.Requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].Header("X-TAV-ClientId"), "app-7");
    // The space given on the command line arrives as a plus sign, so the tool encodes the query
    // before sending it.
    EXPECT_EQ(seen[0].query, "b=x+y");
    EXPECT_EQ(seen[0].body, "grant_type=device");

    // Nothing listens on this port, so the connection is refused and no HTTP answer exists; the
    // checks below expect 65535 in httpCode, exit code 1 and one registered error.
    const std::string closed = "http://127.0.0.1:" + std::to_string(UnusedLoopbackPort()) + "/";
    auto refused = RunTool(profile, {"--url", closed}, 1);
    EXPECT_EQ(refused["status"].asInt(), 3);
    EXPECT_EQ(refused["httpCode"].asInt(), 65535);
    ASSERT_EQ(refused["errors"].size(), 1u);
    EXPECT_EQ(refused["errors"][0]["osStatus"].asInt(), -1004);
}

}  // namespace
