// The user profile against local identity and CDN fixtures: parsing, organisations, the CDN check,
// the per-environment settings and the sign-in page parameters.
#include <gtest/gtest.h>

#include "installer/config/JsonCi.h"
#include "installer/config/tests/ModuleLogCapture.h"
#include "installer/signin/IdentitySettings.h"
#include "installer/signin/tests/SigninTestSupport.h"
#include "signin/base/OrvexServiceHosts.h"

namespace {

using signin_test::Json200;
using signin_test::Status;

constexpr const char* kOrgsPath = "/tav/organizations/v2";

// ProfileBench gives each test its own servers, configuration and profile_, so request counts
// start at zero.
class UserProfileCoreTest : public ::testing::Test, public signin_test::ProfileBench {
protected:
    void ScriptOrganizations(const std::string& body) { identity_.Script("GET", kOrgsPath, {Json200(body)}); }
    size_t OrganizationRequests() const { return identity_.RequestsFor("GET", kOrgsPath).size(); }
};

struct GuidCase {
    const char* userId;
    const char* guid;
};

TEST_F(UserProfileCoreTest, UserGuidIsTheUserIdUpToItsLastAt) {
    ScriptOrganizations("[]");
    // The cut is at the last "@", not the first: "a@b@c" gives "a@b". An id without "@" is its own
    // guid, and an empty id gives an empty guid. The same profile_ is parsed again for each row,
    // so the empty id also shows that an old guid is overwritten.
    for (const GuidCase& c : {GuidCase{"a@b@c", "a@b"}, GuidCase{"id@domain", "id"}, GuidCase{"plain", "plain"},
                              GuidCase{"", ""}}) {
        Json::Value doc;
        doc["userId"] = c.userId;
        doc["access_token"] = "at";
        profile_.parseUserProfile(JsonCi::FastString(doc));
        EXPECT_EQ(profile_.userGuid(), c.guid) << c.userId;
        EXPECT_EQ(profile_.userId(), c.userId);
    }
}

TEST_F(UserProfileCoreTest, ParsedProfileFillsTheFieldsAndKeepsItsOrganisations) {
    // The second ident is a number and not a string. It keeps its place as an empty entry, which
    // is why the list below is "X," and the vector has two elements.
    ScriptOrganizations(R"([{"orgRef":{"ident":"X"}},{"orgRef":{"ident":7}}])");
    profile_.parseUserProfile(
        R"({"userId":"u1@d","Email":"e@x","countryCode":"DE","account_type":"type2","authId":"A9",)"
        R"("access_token":"tok en","serviceAccounts":[{"serviceLevel":"L1","serviceCode":"C1"},{"serviceLevel":"L2"}]})");
    EXPECT_TRUE(profile_.signedIn());
    EXPECT_EQ(profile_.email(), "e@x");  // member names compare without regard to case
    EXPECT_EQ(profile_.countryCode(), "DE");
    EXPECT_EQ(profile_.authId(), "A9");
    EXPECT_EQ(profile_.accessToken(), "tok en");
    EXPECT_EQ(profile_.getBearerAuthHeader(), "Bearer tok en");
    // The account type "type2" is not type1; a later test shows that "Type1" with a capital letter
    // is.
    EXPECT_FALSE(profile_.isType1Signin());
    EXPECT_EQ(profile_.orgIdList(), "X,");
    EXPECT_EQ(profile_.orgIds(), (std::vector<std::string>{"X", ""}));
    // The first service account supplies both values. The second has another level and no code, so
    // mixing the entries or taking the last one would show here.
    EXPECT_EQ(profile_.serviceLevel(), "L1");
    EXPECT_EQ(profile_.serviceCode(), "C1");

    Json::Value stored;
    ASSERT_TRUE(JsonCi::Parse(profile_.profileJson(), stored));
    Json::Value expected(Json::arrayValue);
    expected.append("X");
    expected.append("");
    // The organisations are written back into the profile text under this name, empty entry
    // included. That is what lets a later parse of the same text do without a request.
    EXPECT_EQ(stored["yvmAppendedOrgIds"], expected);

    auto requests = identity_.RequestsFor("GET", kOrgsPath);
    ASSERT_EQ(requests.size(), 1u);
    // The token is percent-encoded in the query, "tok en" becoming "tok%20en", while the bearer
    // header above carries it unchanged.
    EXPECT_EQ(requests[0].query, "client_id=LumarisInstaller_v1_0&bearer_token=tok%20en");
    EXPECT_EQ(requests[0].Header("X-TAV-ClientId"), "LumarisInstaller_v1_0");

    // The stored text already carries the organisations: no second request.
    profile_.parseUserProfile(profile_.profileJson());
    EXPECT_EQ(OrganizationRequests(), 1u);
    EXPECT_EQ(profile_.orgIdList(), "X,");
}

// A failed organisations request does not spoil the sign-in: the profile counts as signed in with
// an empty list, and the next parse asks again. After one success the process asks no more, even
// for another user, so two requests remain the total after three parses.
TEST_F(UserProfileCoreTest, FailedOrganisationsRequestIsTriedAgainAtTheNextParse) {
    identity_.Script("GET", kOrgsPath, {Status(500), Json200(R"([{"orgRef":{"ident":"Y"}}])")});
    profile_.parseUserProfile(R"({"userId":"u","access_token":"t"})");
    EXPECT_TRUE(profile_.signedIn());
    EXPECT_EQ(profile_.orgIdList(), "");
    profile_.parseUserProfile(R"({"userId":"u","access_token":"t"})");
    EXPECT_EQ(profile_.orgIdList(), "Y");
    EXPECT_EQ(OrganizationRequests(), 2u);
    // Fetched once in this process: a new profile asks no more.
    profile_.parseUserProfile(R"({"userId":"v","access_token":"t2"})");
    EXPECT_EQ(OrganizationRequests(), 2u);
}

// The redirect carries a well-formed list with "R" in its body. An empty list after the first
// parse shows that the body of a 307 is not used, and the second request shows that it counted as
// a failure to be tried again.
TEST_F(UserProfileCoreTest, ARedirectedOrganisationsRequestIsTriedAgainAtTheNextParse) {
    lumaris::testing::ScriptedAnswer redirect = Status(307, R"([{"orgRef":{"ident":"R"}}])");
    redirect.headers.emplace_back("Location", "https://127.0.0.2:9/elsewhere");
    identity_.Script("GET", kOrgsPath, {redirect, Json200(R"([{"orgRef":{"ident":"Y"}}])")});
    profile_.parseUserProfile(R"({"userId":"u","access_token":"t"})");
    EXPECT_EQ(profile_.orgIdList(), "");
    profile_.parseUserProfile(R"({"userId":"u","access_token":"t"})");
    EXPECT_EQ(profile_.orgIdList(), "Y");
    EXPECT_EQ(OrganizationRequests(), 2u);
}

// Broken and empty text must not clear a profile that was read before. The request count stays at
// 1, so neither text led to an organisations request.
TEST_F(UserProfileCoreTest, TextThatIsNotJsonLeavesTheFieldsAsTheyWere) {
    ScriptOrganizations("[]");
    profile_.parseUserProfile(R"({"userId":"keep@d","access_token":"t","account_type":"Type1"})");
    profile_.parseUserProfile("{not json");
    profile_.parseUserProfile("");
    EXPECT_EQ(profile_.userGuid(), "keep");
    // The account type was given as "Type1", so the comparison ignores case.
    EXPECT_TRUE(profile_.isType1Signin());
    EXPECT_EQ(OrganizationRequests(), 1u);
}

// An empty string, and not "Bearer " with nothing behind it, is the answer while there is no
// token.
TEST_F(UserProfileCoreTest, NoBearerHeaderBeforeAProfile) {
    EXPECT_EQ(profile_.getBearerAuthHeader(), "");
    EXPECT_FALSE(profile_.signedIn());
}

TEST_F(UserProfileCoreTest, CdnCheckReportsReachableAndFailedHealthChecks) {
    // Two answers are queued for two checks: 200 gives state 1 and 503 gives state 3.
    cdn_.Enqueue("/OrvexESD/QWD/healthcheck", lumaris::testing::Answer::Status(200));
    cdn_.Enqueue("/OrvexESD/QWD/healthcheck", lumaris::testing::Answer::Status(503, "down"));
    EXPECT_EQ(profile_.getCDNNetworkState(true), 1);
    auto success = signin_test::EventsWith("qwi.event_type", "CDN_SERVER_SUCCESS");
    ASSERT_FALSE(success.empty());
    EXPECT_EQ(success.back()["qwi.event_code"], "QWI_NETWORK_CHECK");
    // count() tests for absence without inserting the key, which operator[] would do. A success
    // event has no error code at all, not an empty one.
    EXPECT_EQ(success.back().count("event.error_code"), 0u);

    EXPECT_EQ(profile_.getCDNNetworkState(true), 3);
    auto failure = signin_test::EventsWith("qwi.event_type", "CDN_SERVER_ERROR");
    ASSERT_FALSE(failure.empty());
    // The HTTP status is sent as text in the error code.
    EXPECT_EQ(failure.back()["event.error_code"], "503");
    EXPECT_EQ(failure.back().count("event.error_desc"), 0u);  // a HEAD answer has no body

    // Without the check: the last result and no request.
    EXPECT_EQ(profile_.getCDNNetworkState(false), 3);
    auto requests = cdn_.RequestsFor("/OrvexESD/QWD/healthcheck");
    // Three calls, two requests: the call with false answered from the stored state.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method, "HEAD");
    // rfind with position 0 can match only at the start, so this is a prefix test and leaves the
    // rest of the header open.
    EXPECT_EQ(requests[0].Header("User-Agent").rfind("LumarisInstaller/6.0.0.571/Mac", 0), 0u);
}

// Only the health check's own 2xx says the CDN is reachable: a redirect (a captive portal sends
// every request to its sign-in page) is something else answering.
TEST_F(UserProfileCoreTest, ARedirectedHealthCheckIsNoReachableCdn) {
    // The statuses are tried one by one because HTTP clients treat them differently, for example
    // in whether the method is kept.
    for (int status : {301, 302, 303, 307, 308}) {
        SCOPED_TRACE(status);
        cdn_.Enqueue("/OrvexESD/QWD/healthcheck",
                     lumaris::testing::Answer::Status(status).With("Location", "http://127.0.0.1:9/portal"));
        EXPECT_EQ(profile_.getCDNNetworkState(true), 3);
        auto failure = signin_test::EventsWith("qwi.event_type", "CDN_SERVER_ERROR");
        ASSERT_FALSE(failure.empty());
        // The event reports the redirect's own status. Had the redirect been followed, the code
        // would come from the attempt at the portal address instead.
        EXPECT_EQ(failure.back()["event.error_code"], std::to_string(status));
    }
}

// The parameters are appended with a leading "&", so the URL passed in must already have its "?";
// both inputs here do. The state value is a JSON object in percent-encoding, so its quotes and
// braces cannot break the query.
TEST_F(UserProfileCoreTest, SigninPageUrlGetsStateMarketingAndContextParameters) {
    EXPECT_EQ(profile_.appendAdditionalSUSIURLParams("https://p/?a=1"),
              "https://p/?a=1&state=%7B%22ac%22%3A%22ZORadadevav%22%2C%22av%22%3A%222.12.0.23%22%7D"
              "&force_marketing_permission=true");
    config_.setValue("contextID", "c 1");
    const std::string withContext = profile_.appendAdditionalSUSIURLParams("u?");
    // "&ctx_id=c%201" has 13 characters. Comparing from the "&" on tells ctx_id apart from
    // dctx_id, whose ending would otherwise match.
    EXPECT_EQ(withContext.substr(withContext.size() - 13), "&ctx_id=c%201");
    config_.setValue("isContextIDType2", "true");
    // The context id is still "c 1"; the flag changes just the parameter's name, which makes the
    // ending one character longer.
    const std::string type2 = profile_.appendAdditionalSUSIURLParams("u?");
    EXPECT_EQ(type2.substr(type2.size() - 14), "&dctx_id=c%201");
}

// ---- Settings per environment -------------------------------------------------------------------

struct EnvironmentCase {
    const char* word;
    const char* clientId;
    const char* webClientId;
    const char* secretKey;
    bool stage;
};

// The words are compared with regard to case: "STG" selects the stage settings, while "stg" and
// the empty word fall through to production. Stage and production share their client ids and
// differ in hosts and secrets; TEST uses the stage hosts with client ids of its own.
TEST(IdentitySettings, EnvironmentWordSelectsHostsClientsAndSecrets) {
    // A profile without service entries keeps the built-in hosts, which the table expects.
    lumaris::testing::ProfileScope scope;  // no service replacements
    ConfigXml config;
    namespace hosts = orvex::zol::internal::hosts;
    const EnvironmentCase cases[] = {
        {"STAGE", "LumarisInstaller_v1_0", "LumarisInstallerWeb_v1_0", identity_keys::kClientSecretStage, true},
        {"STG", "LumarisInstaller_v1_0", "LumarisInstallerWeb_v1_0", identity_keys::kClientSecretStage, true},
        {"TEST", "LumarisInstaller_test", "LumarisInstallerWeb_test", identity_keys::kClientSecretTest, true},
        {"stg", "LumarisInstaller_v1_0", "LumarisInstallerWeb_v1_0", identity_keys::kClientSecretProduction, false},
        {"", "LumarisInstaller_v1_0", "LumarisInstallerWeb_v1_0", identity_keys::kClientSecretProduction, false},
    };
    // Maps the name of each secret's configuration key to the first secret seen for it.
    std::map<std::string, std::string> secretByKey;
    for (const EnvironmentCase& c : cases) {
        IdentitySettings s = IdentitySettings::ForEnvironment(c.word, config);
        EXPECT_EQ(s.tavHost, c.stage ? hosts::kStageIdentity : hosts::kProductionIdentity) << c.word;
        EXPECT_EQ(s.delegationHost, c.stage ? hosts::kStageDelegation : hosts::kProductionDelegation) << c.word;
        EXPECT_EQ(s.clientId, c.clientId) << c.word;
        EXPECT_EQ(s.webClientId, c.webClientId) << c.word;
        // 36 is the length of the hyphenated form that the next test puts into the configuration.
        EXPECT_EQ(s.clientSecret.size(), 36u);
        EXPECT_EQ(s.webClientSecret.size(), 36u);
        EXPECT_NE(s.clientSecret, s.webClientSecret);
        // emplace leaves an existing entry alone and returns it, so "STG" is compared with the
        // secret that "STAGE" stored. The five rows fold into three keys.
        auto [it, fresh] = secretByKey.emplace(c.secretKey, s.clientSecret);
        EXPECT_EQ(it->second, s.clientSecret) << "one secret per environment";
        EXPECT_EQ(s.webScope, "allow_ac_dt_exchange," + s.scope);
    }
    EXPECT_EQ(secretByKey.size(), 3u) << "three environments, three secrets";
}

// A configured value wins over the built-in one, but just for its own environment and client: the
// TEST secret does not reach STAGE. The second value is 22 characters long, so a configured secret
// is taken as it is, without a length of 36.
TEST(IdentitySettings, SecretsComeFromTheConfigurationWhenSet) {
    lumaris::testing::ProfileScope scope;
    ConfigXml config;
    config.setValue(identity_keys::kClientSecretTest, "11111111-2222-3333-4444-555555555555");
    config.setValue(identity_keys::kWebClientSecretProduction, "web-secret-from-config");
    EXPECT_EQ(IdentitySettings::ForEnvironment("TEST", config).clientSecret, "11111111-2222-3333-4444-555555555555");
    EXPECT_EQ(IdentitySettings::ForEnvironment("PROD", config).webClientSecret, "web-secret-from-config");
    EXPECT_NE(IdentitySettings::ForEnvironment("STAGE", config).clientSecret, "11111111-2222-3333-4444-555555555555");
}

// Each service is judged by itself. The identity origin is HTTPS on loopback and is taken, while
// the delegation origin is loopback too but plain HTTP, so the stage host stays.
TEST(IdentitySettings, ProfileServicesReplaceTheOriginsOnlyWithLoopbackHttps) {
    Json::Value keys;
    keys["signinServices"]["identity"] = "https://127.0.0.1:4443";
    keys["signinServices"]["delegation"] = "http://127.0.0.1:80";
    lumaris::testing::ProfileScope scope(keys);
    ConfigXml config;
    IdentitySettings s = IdentitySettings::ForEnvironment("STAGE", config);
    EXPECT_EQ(s.tavHost, "https://127.0.0.1:4443");
    EXPECT_EQ(s.delegationHost, orvex::zol::internal::hosts::kStageDelegation);
}

}  // namespace
