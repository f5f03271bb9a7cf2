// Profile fetch, continue token and addresses, revocation and browser sign-in addresses against the
// fake identity service.
#include <gtest/gtest.h>

#include "signin/base/CryptoUtils.h"
#include "signin/base/ZolAppLibConfig.h"
#include "signin/base/ZolLibFactory.h"
#include "signin/http/tests/IdentityRunSupport.h"

namespace identity_tests {
namespace {

constexpr const char* kProfilePath = "/tav/profile/v1";
constexpr const char* kJumpPath = "/tav/jumptoken/v1";
constexpr const char* kRevokeV1 = "/tav/invalidate_token/v1";
constexpr const char* kRevokeV2 = "/tav/invalidate_token/v2";
constexpr const char* kUrlsPath = "/vlun/delegation/browser/v1/urls";
// Compared character by character with the text the connector makes from a Retry-After of 40, so
// the tab and the spaces round the colon count.
const std::string kJson40 = "{\n\t\"Retry-After\" : 40\n}";

using Headers = std::set<std::pair<std::string, std::string>>;

class Services : public IdentityRun {
protected:
    // Gives the headers common to the requests checked here. Tests add the call's own headers and
    // compare complete sets, so an unexpected extra header fails as surely as a missing one. The
    // length comes from the body received.
    Headers Base(const LoggedRequest& seen) const {
        Headers headers{{"host", service_.Origin().substr(std::string("http://").size())},
                        {"accept", "*/*"},
                        {"user-agent", UserAgent()}};
        headers.emplace("content-length", std::to_string(seen.body.size()));
        return headers;
    }
    ZolInternalStatus Profile(const std::string& token, std::string& profile, bool bypass = false) {
        return Connector()->FetchProfile(token, profile, bypass);
    }
    size_t ProfileRequests() const { return Seen("POST", kProfilePath).size(); }
    void UseClock() {
        now_ = std::make_shared<uint64_t>(1'700'000'000'000);
        // The lambda holds its own shared pointer, not the fixture, so the clock it reads stays
        // alive until TearDown replaces it, while tests move the time through now_.
        auto now = now_;
        testhooks::SetCacheClock([now] { return *now; });
    }
    std::shared_ptr<uint64_t> now_;
};

// ---- profile

TEST_F(Services, ProfileIsPostedWithTheBearerTokenAndCached) {
    // The clock has to be in place before the first fetch, because the entry's expiry is reckoned
    // from the time of that answer.
    UseClock();
    // One scripted answer serves all three requests of this test: the last answer in a script is
    // repeated.
    Script("POST", kProfilePath, {Answer(200, R"({"email":"e@x"})", {{"Cache-Control", "private, max-age=600"}})});
    std::string profile;
    ASSERT_EQ(Profile("bt&1", profile), 0u);
    EXPECT_EQ(profile, R"({"email":"e@x"})");
    auto seen = Seen("POST", kProfilePath);
    ASSERT_EQ(seen.size(), 1u);
    // The "&" in the token becomes %26; left raw it would end the value and start a new form pair.
    EXPECT_EQ(seen[0].body, "bearer_token=bt%261");
    Headers expected = Base(seen[0]);
    expected.emplace("content-type", "application/x-www-form-urlencoded");
    EXPECT_EQ(HeaderSet(seen[0]), expected);
    // The fetched answer leads to one status write. The count is still 1 after the cached read
    // below, so a cache hit writes nothing.
    EXPECT_EQ(StatusTriggers(), 1u);
    EXPECT_EQ(RecordedNetworkSuccesses(101), 1u);

    // Within max-age from the cache; a bypass asks; at the expiry it asks again.
    *now_ += 599'999;
    profile.clear();
    ASSERT_EQ(Profile("bt&1", profile), 0u);
    EXPECT_EQ(profile, R"({"email":"e@x"})");
    EXPECT_EQ(ProfileRequests(), 1u);
    EXPECT_EQ(StatusTriggers(), 1u);
    // The entry still has one millisecond to live here, so the second request is due to the bypass
    // flag and not to expiry.
    ASSERT_EQ(Profile("bt&1", profile, true), 0u);
    EXPECT_EQ(ProfileRequests(), 2u);
    *now_ += 600'000;
    // The clock now stands a full 600'000 ms after the bypass fetch. Even an entry stored by that
    // fetch expires at this very millisecond, so a third request has to go out.
    ASSERT_EQ(Profile("bt&1", profile), 0u);
    EXPECT_EQ(ProfileRequests(), 3u);
    // The bearer token must not reach the log in its raw form.
    EXPECT_EQ(LogText().find("bt&1"), std::string::npos);
}

TEST(ProfileLifetime, CacheControlValues) {
    // Seconds go in and milliseconds come out, with 300'000 when no usable max-age is found. The
    // last valid value wins, so 10 then 20 gives 20'000, but a bad later one does not undo a good
    // one: 5 then x stays 5'000. Zero is a real lifetime, not the default. 18446744073709551 times
    // 1000 still fits in 64 bits; one second more would overflow and is capped at UINT64_MAX.
    // Digits too long to fit at all count as malformed.
    const std::pair<std::string, uint64_t> cases[] = {
        {"", 300'000},
        {"no-store", 300'000},
        {"private, max-age=600", 600'000},
        {"MAX-AGE=600", 600'000},
        {"Private, Max-Age=60", 60'000},
        {"max-age=0", 0},
        {"  max-age=7  ,public", 7'000},
        {"max-age=10, max-age=20", 20'000},
        {"max-age=5, max-age=x", 5'000},
        {"max-age", 300'000},
        {"max-age=", 300'000},
        {"max-age=-3", 300'000},
        {"max-age=12abc", 300'000},
        {"max-age=99999999999999999999999", 300'000},
        {"max-age=18446744073709551", 18'446'744'073'709'551'000u},
        {"max-age=18446744073709552", UINT64_MAX},
    };
    for (const auto& [value, lifetime] : cases)
        EXPECT_EQ(TAVConnector::ProfileLifetimeMillis(value), lifetime) << value;
}

TEST_F(Services, ProfileLifetimeComesFromTheAnswer) {
    UseClock();
    struct Case {
        lumaris::testing::HeaderFields headers;
        uint64_t freshFor;  // ms
    };
    const Case cases[] = {
        {{}, 300'000},
        {{{"Cache-Control", "max-age=0"}}, 0},
        {{{"cache-control", "max-age=60"}}, 60'000},
        {{{"Cache-Control", "max-age=bad"}}, 300'000},
    };
    int n = 0;
    for (const Case& c : cases) {
        // A token of its own keeps a row from being served the entry cached by an earlier row.
        const std::string token = "tok" + std::to_string(n++);
        Script("POST", kProfilePath, {Answer(200, R"({"n":1})", c.headers)});
        std::string profile;
        ASSERT_EQ(Profile(token, profile), 0u);
        const size_t asked = ProfileRequests();
        // For 60'000 the profile still comes from the cache at +59'999 and is asked for again at
        // +60'000. A lifetime of 0 has no such last fresh millisecond, so the very next fetch must
        // send a request.
        if (c.freshFor > 0) {
            *now_ += c.freshFor - 1;
            ASSERT_EQ(Profile(token, profile), 0u);
            EXPECT_EQ(ProfileRequests(), asked) << token;
            *now_ += 1;
        }
        ASSERT_EQ(Profile(token, profile), 0u);
        EXPECT_EQ(ProfileRequests(), asked + 1) << token;
    }
}

TEST_F(Services, ProfileOutcomes) {
    struct Case {
        int http;
        lumaris::testing::HeaderFields headers;
        std::string body;
        uint32_t status;
        std::string profile;  // "<body>" for the answer
        bool cached;
    };
    // A success status is not enough: 200 or 204 without a body gives 44. A 400 hands its body to
    // the caller, and a 429 gives JSON built from Retry-After. Both 429 and 503 map to 40, but
    // without the header the text is empty. Of these rows, just the 200 with a body leaves a cache
    // entry.
    const Case cases[] = {
        {200, {}, R"({"email":"e"})", 0, "<body>", true},
        {200, {}, "", 44, "", false},
        {204, {}, "", 44, "", false},
        {400, {}, R"({"error":"invalid_grant"})", 20, "<body>", false},
        {429, {{"Retry-After", "40"}}, "", 40, kJson40, false},
        {503, {}, "", 40, "", false},
        {401, {}, "", 11, "", false},
        {404, {}, "", 44, "", false},
    };
    int n = 0;
    for (const Case& c : cases) {
        ClearRecordedNetworkEvents();
        const std::string token = "p" + std::to_string(n++);
        Script("POST", kProfilePath, {Answer(c.http, c.body, c.headers)});
        // Filled beforehand to show that the profile output is overwritten on failure too; no row
        // expects "kept" back.
        std::string profile = "kept";
        EXPECT_EQ(Profile(token, profile), c.status) << c.http << c.body;
        EXPECT_EQ(profile, c.profile == "<body>" ? c.body : c.profile) << c.http << c.body;
        std::string entry;
        uint64_t expiry = 0;
        // Looks into the cache map directly, since another fetch would send a request and could
        // change what is being checked.
        EXPECT_EQ(TAVConnector::GetTAVProfileFromMap(token, entry, expiry), c.cached) << c.http;
        // The 200 and 204 rows are left out, so this test fixes no event count for a success
        // status with an empty body.
        if (c.http != 200 && c.http != 204) EXPECT_EQ(EventsOf(101).size(), 1u) << c.http;
    }
}

TEST_F(Services, AFailedProfileFetchFallsBackToTheCachedAnswer) {
    Script("POST", kProfilePath, {Answer(200, R"({"email":"e"})"), Dropped()});
    std::string profile;
    ASSERT_EQ(Profile("bt", profile), 0u);
    // A network error (tried twice more), then an answer without a profile: the cached text with 0.
    profile.clear();
    // Bypass skips the cache on the way in but not as a fallback. The one good request and three
    // dropped attempts make the 4 counted below.
    ASSERT_EQ(Profile("bt", profile, true), 0u);
    EXPECT_EQ(profile, R"({"email":"e"})");
    EXPECT_EQ(ProfileRequests(), 4u);
    // A new script replaces the old one, whose dropped answer would otherwise go on repeating.
    Script("POST", kProfilePath, {Answer(204, "")});
    profile.clear();
    ASSERT_EQ(Profile("bt", profile, true), 0u);
    EXPECT_EQ(profile, R"({"email":"e"})");
    // One line for the network error and one for the 204, so both fallbacks are visible in the log
    // although the caller gets status 0.
    EXPECT_EQ(signin_tests::LinesWith(log_.DefaultLog(), "FetchProfile : Got error, using cache entry").size(), 2u);
    // 401 drops the entry: a later network error has nothing to fall back on.
    Script("POST", kProfilePath, {Answer(401, ""), Dropped()});
    // The 401 is returned as 11 with empty text even though a cached profile exists at this point;
    // a refused token must not be covered up by old data.
    EXPECT_EQ(Profile("bt", profile, true), 11u);
    EXPECT_EQ(profile, "");
    EXPECT_EQ(Profile("bt", profile, true), 7u);
    EXPECT_EQ(profile, "");
}

TEST_F(Services, AThrottledProfileFetchNeverUsesTheCache) {
    auto clock = std::make_shared<int64_t>(5'000'000'000'000);
    // With a frozen throttle clock no time passes between calls, so the limit is reached however
    // slowly the test runs.
    testhooks::SetThrottleClock([clock] { return *clock; });
    Script("POST", kProfilePath, {Answer(200, R"({"email":"e"})")});
    std::string profile;
    ZolInternalStatus status = TAV_SUCCESS;
    int sent = 0;
    // The loop also counts the refused call: if the fourth is refused, sent is 4 and the service
    // has seen 3 requests. The test does not fix the limit itself, just that it lies below 100
    // calls.
    for (; sent < 100 && status == TAV_SUCCESS; ++sent) status = Profile("bt", profile, true);
    // 41 is the connector's own refusal, distinct from the 40 given when the service answers 429.
    ASSERT_EQ(status, 41u);
    EXPECT_EQ(ProfileRequests(), static_cast<size_t>(sent - 1));
    EXPECT_GT(ParseJson(profile)["Retry-After"].asUInt64(), 0u);
    // The earlier calls succeeded with this same token, yet the caller gets the wait time and not
    // the old profile.
    EXPECT_EQ(profile.find("email"), std::string::npos);
    auto events = EventsOf(101);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].errorText, "Request Throttled");
}

// ---- continue token and addresses

TEST_F(Services, ContinueTokenBodyLeavesOutEmptyPairsAndEncodesOnlyTheScope) {
    Script("POST", kJumpPath, {Answer(200, R"({"jump":"J1"})")});
    std::string response;
    // Scope, redirect address and response type are empty here, so their pairs must be missing
    // from the first body, not present with empty values.
    ASSERT_EQ(Connector()->FetchContinueToken("bt", "target-1", "", "", "", response), 0u);
    EXPECT_EQ(response, R"({"jump":"J1"})");
    // Changes the locale between the calls. Without a runtime config the first body has en_US; the
    // second must pick up fr_FR.
    ZolLibFactory::GetInstance()->SetAppRuntimeConfig(std::make_shared<orvex::zol::ZolAppRuntimeConfig>("fr_FR", "", ""));
    ASSERT_EQ(Connector()->FetchContinueToken("bt", "target-1", "a b,c", "https://r/x?y=1", "code", response), 0u);
    auto seen = Seen("POST", kJumpPath);
    ASSERT_EQ(seen.size(), 2u);
    // The two values are encoded differently in the second body. The redirect address keeps ":",
    // "/" and "?" but its "=" becomes %3d, while the scope "a b,c" turns into "a+b%2cc", with the
    // space as "+" and the comma escaped.
    EXPECT_EQ(seen[0].body, "bearer_token=bt&target_client_id=target-1&client_id=app-7&locale=en_US");
    EXPECT_EQ(seen[1].body,
              "bearer_token=bt&target_client_id=target-1&client_id=app-7&target_redirect_uri=https://r/x?y%3d1"
              "&target_scope=a+b%2cc&target_response_type=code&locale=fr_FR");
    Headers expected = Base(seen[0]);
    expected.emplace("content-type", "application/x-www-form-urlencoded");
    // The header names the target client, whereas client_id in the body is the calling app.
    expected.emplace("x-tav-clientid", "target-1");
    EXPECT_EQ(HeaderSet(seen[0]), expected);
    EXPECT_EQ(StatusTriggers(), 0u);
    EXPECT_EQ(RecordedNetworkSuccesses(102), 2u);
}

TEST_F(Services, ContinueTokenOutcomes) {
    struct Case {
        ScriptedAnswer answer;
        uint32_t status;
        std::string response;  // "<body>": the answer
        size_t requests;
    };
    // The response is written for 400 and 429, where the caller gets something to act on, and left
    // alone for the other failures. Even the dropped connection counts one request: unlike the
    // profile fetch, this call is not tried again.
    const Case cases[] = {
        {Answer(400, R"({"error":"invalid_scope"})"), 23, "<body>", 1},
        {Answer(429, "", {{"Retry-After", "40"}}), 40, kJson40, 1},
        {Answer(204, ""), 44, "kept", 1},
        {Answer(500, ""), 44, "kept", 1},
        {Dropped(), 7, "kept", 1},
    };
    int n = 0;
    for (const Case& c : cases) {
        ClearRecordedNetworkEvents();
        Script("POST", kJumpPath, {c.answer});
        // The service keeps requests from earlier rows, so the row's own count is a difference.
        const size_t before = Seen("POST", kJumpPath).size();
        std::string response = "kept";
        EXPECT_EQ(Connector()->FetchContinueToken("bt" + std::to_string(n++), "t", "", "", "", response), c.status)
            << c.answer.status;
        EXPECT_EQ(response, c.response == "<body>" ? c.answer.body : c.response) << c.answer.status;
        EXPECT_EQ(Seen("POST", kJumpPath).size() - before, c.requests);
        // The 204 row returns 44 as the 500 row does, but its event count is left open here.
        if (c.answer.status != 204) {
            auto events = EventsOf(102);
            ASSERT_EQ(events.size(), 1u) << c.answer.status;
            EXPECT_EQ(events[0].apiName, kJumpPath);
        }
    }
}

TEST_F(Services, AThrottledContinueTokenSendsNothing) {
    auto clock = std::make_shared<int64_t>(5'000'000'000'000);
    testhooks::SetThrottleClock([clock] { return *clock; });
    Script("POST", kJumpPath, {Answer(200, R"({"jump":"J"})")});
    std::string response;
    ZolInternalStatus status = TAV_SUCCESS;
    int sent = 0;
    // The arguments stay the same on every turn so that the calls fall under one throttle key. As
    // in the profile test, the last call counted is the refused one, which never reaches the
    // service.
    for (; sent < 100 && status == TAV_SUCCESS; ++sent) status = Connector()->FetchContinueToken("bt", "t", "s", "r", "c", response);
    ASSERT_EQ(status, 41u);
    EXPECT_EQ(Seen("POST", kJumpPath).size(), static_cast<size_t>(sent - 1));
    EXPECT_GT(ParseJson(response)["Retry-After"].asUInt64(), 0u);
    // Another target client is another key.
    EXPECT_EQ(Connector()->FetchContinueToken("bt", "t2", "s", "r", "c", response), 0u);
}

TEST_F(Services, ContinueTokenParser) {
    struct Case {
        std::string text;
        uint32_t status;
        std::string token;  // "kept" when unwritten
    };
    // Empty text is a bad argument (1), unlike text that cannot be used (12). The root must be an
    // object and "jump" must not be an object or array. A missing or null "jump" counts as success
    // and writes an empty token, so callers cannot take status 0 as proof of a token.
    const Case cases[] = {
        {"", 1, "kept"},
        {"not json", 12, "kept"},
        {"[1]", 12, "kept"},
        {R"({"jump":{"a":1}})", 12, "kept"},
        {R"({"jump":[1]})", 12, "kept"},
        {"{}", 0, ""},
        {R"({"jump":null})", 0, ""},
        {R"({"jump":"J9","x":1})", 0, "J9"},
    };
    for (const Case& c : cases) {
        std::string token = "kept";
        EXPECT_EQ(Connector()->ParseTAVFetchContinueTokenResponse(c.text, token), c.status) << c.text;
        EXPECT_EQ(token, c.token) << c.text;
    }
    // Four lines for the four rows with status 12; the empty text is turned down without this
    // line.
    EXPECT_EQ(signin_tests::LinesWith(log_.DefaultLog(), "ParseTAVFetchContinueTokenResponse : Parsing Failed").size(),
              4u);
}

TEST_F(Services, AuthorizeAndSignOutAddresses) {
    std::string hashed;
    ASSERT_TRUE(CryptoUtils::GetSha256Base64Url("device-42", hashed));
    // SHA-256 gives 32 bytes, which base64url writes as 43 characters once the padding is left
    // off.
    ASSERT_EQ(hashed.size(), 43u);
    const std::string address = Connector()->BuildDeviceAuthorizationQuery("device-42");
    EXPECT_EQ(address, service_.Origin() + "/tav/authorize/v3?client_id=app-7&response_type=device&hashed_device_id=" +
                           hashed + "&prompt=none&scope=openid,profile");
    // The same device must give the same address again, so nothing random or time-based may enter
    // the query.
    EXPECT_EQ(Connector()->BuildDeviceAuthorizationQuery("device-42"), address);
    // The raw device id must not appear in the address, just its hash.
    EXPECT_EQ(address.find("device-42"), std::string::npos);
    EXPECT_NE(Connector()->BuildDeviceAuthorizationQuery("device-43"), address);

    const std::string origin = ZolLibFactory::GetInstance()->GetLibConfig()->GetRedirectOrigin();
    ASSERT_EQ(origin.rfind("https://", 0), 0u);
    std::string encoded = origin;
    for (const auto& [from, to] : {std::pair<std::string, std::string>{":", "%3a"}, {"/", "%2f"}}) {
        for (size_t at = encoded.find(from); at != std::string::npos; at = encoded.find(from, at + to.size()))
            encoded.replace(at, from.size(), to);
    }
    EXPECT_EQ(Connector()->BuildLogoutQuery(),
              service_.Origin() + "/tav/logout/v1?client_id=app-7&redirect_uri=" + encoded + "&prompt=none");
    // Without settings there is no host or client to build from, and the result is an empty string
    // rather than a crash.
    TAVConnector unconfigured(nullptr);
    EXPECT_EQ(unconfigured.BuildLogoutQuery(), "");
    // Building an address sends nothing; opening it is left to the caller.
    EXPECT_TRUE(Seen("GET", "/tav/authorize/v3").empty());
}

// ---- revocation

TEST_F(Services, RevocationPathsFollowTheVersion) {
    // A success status without a 200 answer: 44 with its event.
    Script("POST", kRevokeV1, {Answer(202, "")});
    // Both paths get the same answer, so the path a request arrives on is what tells the versions
    // apart.
    Script("POST", kRevokeV2, {Answer(202, "")});
    // Version 1 alone selects the v2 path. Both 0 and 2 go to v1, so the number must not be read
    // as the path's version.
    const std::pair<int32_t, const char*> cases[] = {{1, kRevokeV2}, {0, kRevokeV1}, {2, kRevokeV1}};
    for (const auto& [version, path] : cases) {
        ClearRecordedNetworkEvents();
        // Two rows share the v1 path, so the second of them starts with one request already
        // counted.
        const size_t before = Seen("POST", path).size();
        EXPECT_EQ(Connector()->RevokeDeviceToken("dt&x", version), 44u) << version;
        auto seen = Seen("POST", path);
        ASSERT_EQ(seen.size(), before + 1) << version;
        EXPECT_EQ(seen.back().body, "token_type=device_token&token=dt%26x&client_id=app-7&cascading=all");
        Headers expected = Base(seen.back());
        expected.emplace("content-type", "application/x-www-form-urlencoded");
        expected.emplace("x-tav-clientid", "app-7");
        EXPECT_EQ(HeaderSet(seen.back()), expected);
        auto events = EventsOf(103);
        ASSERT_EQ(events.size(), 1u);
        // The event carries the v1 path even when the request went to v2, so recorded events
        // cannot tell the two paths apart.
        EXPECT_EQ(events[0].apiName, kRevokeV1);
        EXPECT_EQ(events[0].httpCode, 202);
    }
}

TEST_F(Services, ASuccessfulRevocationEmptiesEveryCache) {
    // The three answers are used in order by the three revocations below, which makes it possible
    // to check the caches after each kind of outcome.
    Script("POST", kRevokeV2, {Answer(401, ""), Answer(202, ""), Answer(200, "anything")});
    Script("POST", kProfilePath, {Answer(200, R"({"email":"e"})")});
    std::string profile;
    ASSERT_EQ(Profile("bt", profile), 0u);
    // The key must match the configured client and scope, or the connector would not find the
    // entry. The largest expiry rules out that it simply ages out during the test.
    TAVConnector::AddAccessTokenToMap(TAVConnector::BuildTokenCacheKey("app-7", "openid,profile", "dt"), "at",
                                      UINT64_MAX, "{}");
    TAVConnector::AddTAVConfigToMap("wf", "c", "s", "sc", "r");
    std::string token;
    // Proves the token is really cached first; otherwise the later 44 would show nothing.
    ASSERT_EQ(Connector()->GetCachedAccessToken("dt", token), 0u);
    // 401 and 202 change nothing.
    EXPECT_EQ(Connector()->RevokeDeviceToken("dt", 1), 11u);
    // The 401 leaves no event, while the 202 that follows leaves one.
    EXPECT_TRUE(EventsOf(103).empty());
    EXPECT_EQ(Connector()->RevokeDeviceToken("dt", 1), 44u);
    EXPECT_EQ(EventsOf(103).size(), 1u);
    ASSERT_EQ(Connector()->GetCachedAccessToken("dt", token), 0u);
    ASSERT_EQ(Profile("bt", profile), 0u);
    // Still 1 after the second fetch, so the failed revocations left the cached profile in place.
    EXPECT_EQ(ProfileRequests(), 1u);

    // The 200 counts as success whatever its body holds; this one is not even JSON.
    EXPECT_EQ(Connector()->RevokeDeviceToken("dt", 1), 0u);
    // Access tokens, configs and profiles are all emptied, including the "wf" config and the "bt"
    // profile, which have nothing to do with the revoked token "dt".
    EXPECT_EQ(Connector()->GetCachedAccessToken("dt", token), 44u);
    std::string a, b, c, d;
    EXPECT_FALSE(TAVConnector::GetTAVConfigFromMap("wf", a, b, c, d));
    ASSERT_EQ(Profile("bt", profile), 0u);
    EXPECT_EQ(ProfileRequests(), 2u);
}

TEST_F(Services, RevocationWithoutAClientOrOverAClosedPort) {
    auto connector = std::make_shared<TAVConnector>(
        std::make_unique<TAVConnectorSettings>("", "s", "sc", service_.Origin()));
    // An empty client id is turned down before anything is sent. Version 1 would use the v2 path,
    // which the last line of the test finds unused.
    EXPECT_EQ(connector->RevokeDeviceToken("dt", 1), 1u);
    Script("POST", kRevokeV1, {Dropped()});
    // An empty device token, by contrast, is not refused: the request goes out with "token=". The
    // dropped connection gives 7 after one attempt.
    EXPECT_EQ(Connector()->RevokeDeviceToken("", 0), 7u);
    auto seen = Seen("POST", kRevokeV1);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].body, "token_type=device_token&token=&client_id=app-7&cascading=all");
    // A network error leaves no event for a revocation, whereas a continue token fetch records
    // one.
    EXPECT_TRUE(EventsOf(103).empty());
    EXPECT_TRUE(Seen("POST", kRevokeV2).empty());
}

// ---- browser sign-in addresses

TEST_F(Services, BrowserAddressesAreAskedWithTheQueryInOrder) {
    Script("GET", kUrlsPath, {Answer(200, R"({"internal_url":"https://in/x","external_url":"https://ex/y"})")});
    std::string internal, external;
    ASSERT_EQ(Connector()->GetTavSusiInternalExternalBrowserUrls(internal, external), 0u);
    EXPECT_EQ(internal, "https://in/x");
    EXPECT_EQ(external, "https://ex/y");
    auto seen = Seen("GET", kUrlsPath);
    ASSERT_EQ(seen.size(), 1u);
    // Here the redirect address is fully encoded, unlike the one in the continue token body, and
    // the order of the pairs is fixed by comparing the whole query.
    EXPECT_EQ(seen[0].query,
              "locale=en_US&client_id=app-7&redirect_uri=https%3a%2f%2fwww.lumaris.orvex.example%2fsignin%2fcomplete"
              "&scope=allow_ac_dt_exchange");
    EXPECT_EQ(seen[0].body, "");
    Headers expected = Base(seen[0]);
    // The form content type is sent although a GET has no body, and the base set expects a content
    // length of 0.
    expected.emplace("content-type", "application/x-www-form-urlencoded");
    expected.emplace("x-tav-clientid", "app-7");
    // This call asks for the connection to be closed, which the profile, continue token and
    // revocation requests do not.
    expected.emplace("connection", "close");
    EXPECT_EQ(HeaderSet(seen[0]), expected);
    EXPECT_EQ(StatusTriggers(), 0u);
}

TEST_F(Services, BrowserAddressOutcomes) {
    struct Case {
        ScriptedAnswer answer;
        uint32_t status;
        std::string internal, external;
    };
    // A missing address is no error and comes back as "", overwriting the old value. When one
    // address has the wrong type, neither is written: the valid "x" in that row is dropped and
    // both outputs keep their old text. Failures leave them alone as well.
    const Case cases[] = {
        {Answer(200, R"({"external_url":"https://ex"})"), 0, "", "https://ex"},
        {Answer(200, ""), 12, "ki", "ke"},
        {Answer(200, "not json"), 12, "ki", "ke"},
        {Answer(200, "[1]"), 12, "ki", "ke"},
        {Answer(200, R"({"internal_url":{"a":1},"external_url":"x"})"), 12, "ki", "ke"},
        {Answer(204, ""), 44, "ki", "ke"},
        {Answer(503, R"({"error":"down"})"), 44, "ki", "ke"},
        {Answer(429, "", {{"Retry-After", "40"}}), 40, "ki", "ke"},
        {Dropped(), 7, "ki", "ke"},
    };
    for (const Case& c : cases) {
        ClearRecordedNetworkEvents();
        Script("GET", kUrlsPath, {c.answer});
        const size_t before = Seen("GET", kUrlsPath).size();
        std::string internal = "ki", external = "ke";
        EXPECT_EQ(Connector()->GetTavSusiInternalExternalBrowserUrls(internal, external), c.status)
            << c.answer.status << c.answer.body;
        EXPECT_EQ(internal, c.internal) << c.answer.body;
        EXPECT_EQ(external, c.external) << c.answer.body;
        // One request per row, including the dropped and the 503 ones, so this call does not
        // retry.
        EXPECT_EQ(Seen("GET", kUrlsPath).size(), before + 1);
        if (c.answer.status == 503) {
            auto events = EventsOf(113);
            ASSERT_EQ(events.size(), 1u);
            EXPECT_EQ(events[0].apiName, kUrlsPath);
            // The event text is taken from the "error" field of the answer's body.
            EXPECT_EQ(events[0].errorText, "down");
        }
    }
    EXPECT_EQ(signin_tests::LinesWith(log_.DefaultLog(), "Fetch External SUSI URL Failed. Http error 503").size(), 1u);
    // With the library config gone the call gives 1, although the connector has complete settings
    // of its own; the two are separate needs.
    ZolLibFactory::GetInstance()->SetLibConfig(nullptr);
    auto connector = std::make_shared<TAVConnector>(
        std::make_unique<TAVConnectorSettings>("c", "s", "sc", service_.Origin()));
    std::string internal, external;
    EXPECT_EQ(connector->GetTavSusiInternalExternalBrowserUrls(internal, external), 1u);
}

}  // namespace
}  // namespace identity_tests

namespace identity_tests {
namespace {

// Without an identity host no request can be made: 5, a fatal line, nothing sent; the profile's
// cached answer still stands in.
TEST_F(Services, NoRequestObjectGivesFive) {
    // Built directly, because Configure would replace an empty host with the service's origin.
    auto connector =
        std::make_shared<TAVConnector>(std::make_unique<TAVConnectorSettings>("app-7", "sec-9", "openid", ""));
    // The variable other is handed in for two outputs at once, since just text is checked for
    // being left alone.
    std::string text = "kept", other;
    uint64_t expires = 0;
    bool flag = false;
    EXPECT_EQ(connector->FetchDeviceTokenForAuthCode("c", "d", "", other, other, expires, flag, text), 5u);
    EXPECT_EQ(connector->FetchDeviceTokenFromAuthCodeForSystemBrowser("c", "d", other, other, expires, text), 5u);
    EXPECT_EQ(connector->FetchAccessTokenForAuthCode("c", text, expires), 5u);
    EXPECT_EQ(text, "kept");
    EXPECT_EQ(connector->FetchContinueToken("b", "t", "", "", "", text), 5u);
    EXPECT_EQ(connector->RevokeDeviceToken("dt", 1), 5u);
    EXPECT_EQ(connector->FetchProfile("bt", text, true), 5u);
    // The profile fetch clears its output on failure, unlike the calls above that left "kept" in
    // place. Nothing is cached for "bt" yet, so there is no fallback.
    EXPECT_EQ(text, "");
    // An expiry of 0 makes the entry stale from the start. The next fetch therefore tries to send,
    // fails for want of a host, and then returns the stale text with status 0.
    TAVConnector::AddTAVProfileToMap("bt", R"({"email":"old"})", 0);
    EXPECT_EQ(connector->FetchProfile("bt", text, false), 0u);
    EXPECT_EQ(text, R"({"email":"old"})");
    // Seven calls, seven lines: the profile fetch that ends with 0 logs the missing request object
    // too.
    EXPECT_EQ(signin_tests::LinesWith(log_.DefaultLog(), "HttpRequest instance not found in").size(), 7u);
    EXPECT_TRUE(service_.Requests().empty());
    EXPECT_TRUE(RecordedNetworkEvents().empty());
}

}  // namespace
}  // namespace identity_tests
