// tools/zol_identity against the fake identity service: commands joined by "+" share one process,
// so the "pba" event goes out once for two new device tokens, and the cache answers the second call.
#include <gtest/gtest.h>
#include <json/reader.h>

#include <cstdlib>
#include <sstream>
#include <vector>

#include "testing/fixtures/IdentityServiceFixture.h"
#include "testing/support/RunProcess.h"

namespace {

using lumaris::testing::FixtureServer;
using lumaris::testing::IdentityServiceFixture;

std::vector<Json::Value> JsonLines(const std::string& text) {
    std::vector<Json::Value> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        Json::Value value;
        std::istringstream one(line);
        if (Json::parseFromStream(Json::CharReaderBuilder(), one, &value, nullptr)) lines.push_back(value);
    }
    return lines;
}

TEST(ZolIdentityDriver, CommandsShareOneProcessAndThePbaEventGoesOnce) {
    IdentityServiceFixture service(FixtureServer::Scheme::Http);
    lumaris::testing::ScriptedAnswer first, second;
    first.body = R"({"access_token":"a1","expires_in":60000,"device_token":"n1","pba":"on","dt_format":"f1"})";
    second.body = R"({"access_token":"a2","expires_in":60000,"device_token":"n2","pba":"on","dt_format":"f1"})";
    service.Script("POST", "/tav/token/v4", {first, second});
    std::map<std::string, std::string> env;
    if (const char* profile = std::getenv("LUMARIS_PLATFORM_PROFILE")) env["LUMARIS_PLATFORM_PROFILE"] = profile;
    auto result = lumaris::testing::RunProcess(
        {LUMARIS_ZOL_IDENTITY, "--identity-host", service.Origin(), "--client-id", "app-7", "--scope",
         "openid,profile", "--device-id", "m n", "token", "d1", "+", "token", "d2", "+", "cached", "n1", "+",
         "access-token", "n1", "+", "jump-workflow", "https://j/x"},
        env);
    ASSERT_EQ(result.exitCode, 0) << result.err;
    auto lines = JsonLines(result.out);
    ASSERT_EQ(lines.size(), 6u) << result.out;
    EXPECT_EQ(lines[0]["status"].asInt(), 0);
    EXPECT_TRUE(lines[0]["newDeviceToken"].asBool());
    EXPECT_TRUE(lines[1]["newDeviceToken"].asBool());
    EXPECT_EQ(lines[2]["accessToken"].asString(), "a1");
    EXPECT_EQ(lines[3]["command"].asString(), "access-token");
    EXPECT_EQ(lines[3]["accessToken"].asString(), "a2");
    EXPECT_NE(lines[4]["workflow"].asString().find("\"entryUrl\":\"https://j/x\""), std::string::npos);
    EXPECT_EQ(service.RequestsFor("POST", "/tav/token/v4").size(), 3u);

    const Json::Value& summary = lines[5];
    int pba = 0, digests = 0, formats = 0;
    for (const auto& event : summary["events"]) {
        if (event["subType"].asInt() == 110) ++pba;
        if (event["subType"].asInt() == 107) ++digests;
        if (event["subType"].asInt() == 111) ++formats;
    }
    EXPECT_EQ(pba, 1);
    EXPECT_EQ(digests, 3);
    // The cache-allowed calls have no previous answer; the bypass had "f1" before and after.
    EXPECT_EQ(formats, 2);
    ASSERT_EQ(summary["storedTokens"].size(), 3u);
    EXPECT_EQ(summary["storedTokens"][0]["deviceToken"].asString(), "n1");
    EXPECT_EQ(summary["statusTriggers"].asInt(), 0);
}

}  // namespace
