/*
 * Checks the JSON text that the messaging client configuration builds from the host's locale,
 * stage flag, token and settings. One test compares the members for several contexts; the other
 * changes the host between calls to see which values the configuration keeps.
 */
#include <gtest/gtest.h>

#include "testing/support/JsonText.h"
#include "ui/engagement/MessagingClientConfig.h"
#include "ui/engagement/tests/FakeEngagementHost.h"

namespace {

TEST(MessagingClient, MembersFollowTheContext) {
    struct Row {
        const char* locale;
        bool stage;
        const char* token;
        const char* clientId;  // null: the default
        const char* language;
        const char* region;
        const char* bearer;
        const char* id;
    };
    // The locale splits at either "_" or "-": "fr_CA" gives "fr" and "CA", "de-DE" gives "de" and
    // "DE", and "ja" has no region. An empty token gives an empty member rather than a bare
    // "Bearer ".
    const Row rows[] = {
        {"en_US", false, "t1", nullptr, "en", "US", "Bearer t1", "MorvanGlassPickerBundy_k7_3"},
        {"fr_CA", true, "", nullptr, "fr", "CA", "", "MorvanGlassPickerBundy_k7_3"},
        {"de-DE", false, "t2", "other-client", "de", "DE", "Bearer t2", "other-client"},
        {"ja", false, "", nullptr, "ja", "", "", "MorvanGlassPickerBundy_k7_3"},
    };
    for (const Row& row : rows) {
        FakeEngagementHost host;
        host.localeText = row.locale;
        host.stage = row.stage;
        host.token = row.token;
        // Left unset for null rows, so the configuration has to fall back to its default id.
        if (row.clientId) host.settings["clientId"] = row.clientId;
        MessagingClientConfig config(host);
        const std::string text = config.toJsonText(false);
        ASSERT_EQ(text.back(), '\n');
        const Json::Value v = lumaris::testing::ParseJson(text);
        EXPECT_EQ(v["appid"].asString(), "LumarisInstaller");
        EXPECT_EQ(v["appver"].asString(), "2.12.0.23");
        EXPECT_EQ(v["language"].asString(), row.language) << row.locale;
        EXPECT_EQ(v["region"].asString(), row.region) << row.locale;
        EXPECT_EQ(v["clientId"].asString(), row.id);
        EXPECT_EQ(v["accessToken"].asString(), row.bearer);
        EXPECT_EQ(v["cookiesEnabled"].asString(), "true");
        EXPECT_EQ(v["appType"].asString(), "desktop");
        // Outside the stage environment the member must be absent, not just empty; isMember()
        // tells these apart, while asString() gives an empty string for both.
        EXPECT_EQ(v.isMember("env"), row.stage);
        if (row.stage) EXPECT_EQ(v["env"].asString(), "stage");
        EXPECT_EQ(v["userConsentFromSurface"].asString(), "false");
        // Flags such as "true" must be JSON strings, not booleans; asString() above would accept
        // either, so the type is checked here for each member present.
        for (const auto& name : v.getMemberNames()) EXPECT_TRUE(v[name].isString()) << name;
    }
}

TEST(MessagingClient, ConsentIsKeptAndTheTokenIsTakenOnce) {
    FakeEngagementHost host;
    host.token = "first";
    MessagingClientConfig config(host);
    EXPECT_EQ(lumaris::testing::ParseJson(config.text()).isMember("userConsentFromSurface"), false);
    // Called for its effect on the kept text, so the returned string is dropped; before this call
    // the text had no consent member.
    config.toJsonText(true);
    // Changed after the text was first built, so "Bearer first" below shows that the host's token
    // is not read again.
    host.token = "second";
    const Json::Value kept = lumaris::testing::ParseJson(config.text());
    EXPECT_EQ(kept["userConsentFromSurface"].asString(), "true");
    EXPECT_EQ(kept["accessToken"].asString(), "Bearer first");
    config.setText("not json");  // ignored
    EXPECT_EQ(lumaris::testing::ParseJson(config.text())["userConsentFromSurface"].asString(), "true");
}

}  // namespace
