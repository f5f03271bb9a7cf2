// The identity connector against the fake identity service: the device-token exchange, the cache,
// outcomes, the throttle, replaced device tokens, the jump workflow and the closing steps.
#include <gtest/gtest.h>
#include <json/reader.h>

#include <fstream>
#include <memory>
#include <regex>
#include <sstream>

#include "signin/base/CryptoUtils.h"
#include "signin/base/LibraryVersion.h"
#include "signin/base/OrvexEndpointConfig.h"
#include "signin/base/ZolAppLibConfig.h"
#include "signin/base/ZolLibConfigInternal.h"
#include "signin/base/ZolLibFactory.h"
#include "signin/base/ZolPlatformErrorRegistry.h"
#include "signin/http/HttpRequest.h"
#include "signin/http/HttpRequestMac.h"
#include "signin/http/IdentityHooks.h"
#include "signin/http/TAVConnector.h"
#include "signin/http/tests/IdentityRunSupport.h"
#include "signin/platform/ZolTelemetryRecorder.h"
#include "signin/platform/tests/LogScope.h"
#include "signin/storage/StorageManager.h"
#include "signin/telemetry/SigninProviders.h"
#include "testing/fixtures/HttpProfile.h"
#include "testing/fixtures/IdentityServiceFixture.h"
#include "testing/fixtures/SquidProxy.h"
#include "testing/support/LoopbackPort.h"

namespace {

using namespace orvex::zol::internal;
using lumaris::testing::FixtureServer;
using lumaris::testing::IdentityServiceFixture;
using lumaris::testing::ScriptedAnswer;

// Used to script the answers and count the requests, and also expected as the apiName of recorded
// events.
constexpr const char* kTokenPath = "/tav/token/v4";

using identity_tests::Answer;
using identity_tests::HostEndpoints;

// Runs each test against a local identity service, once per scheme. The hooks, caches, clocks and
// library configuration are reached through static calls and outlive a test, so SetUp clears what
// earlier tests may have left and TearDown puts back what a test replaced.
class TAVConnectorRun : public ::testing::TestWithParam<FixtureServer::Scheme> {
protected:
    void SetUp() override {
        ResetIdentityHooks();
        InstallSigninProviders();
        TAVConnector::ClearAllCaches();
        ClearRecordedNetworkEvents();
        ClearRecordedIdentityHooks();
        ZolPlatformErrorRegistry::GetInstance()->GetFirstErrors(GetCurrentThreadId(), false);
        // Retries wait in multiples of this unit. One millisecond keeps the tests with dropped
        // connections fast; TearDown returns to one second.
        testhooks::SetBackoffUnit(std::chrono::milliseconds(1));
        Configure(service_.Origin());
    }
    void TearDown() override {
        // Comes before the clocks and the configuration are taken away, so the wait is over while
        // both are still in place.
        ZoluHelper::ReleaseInstanceAndWait(30000);
        testhooks::SetBackoffUnit(std::chrono::seconds(1));
        // An empty function removes the test clock. Left in place, a frozen clock would decide
        // expiry and throttling in the tests that follow.
        testhooks::SetCacheClock({});
        testhooks::SetThrottleClock({});
        ZolLibFactory::GetInstance()->SetLibConfig(nullptr);
        ZolLibFactory::GetInstance()->SetAppRuntimeConfig(nullptr);
        TAVConnector::ClearAllCaches();
        StorageManager::ClearProxyCache();
    }
    // The id "app-7", the secret "sec-9" and the scope "openid,profile" are repeated in the
    // expectations below, so a change here must be made there too. A later call replaces the
    // configuration, which is how one test points the connector at a closed port.
    void Configure(const std::string& host) {
        auto config = std::make_shared<ZolLibConfigInternal>("app-7", "sec-9", "openid,profile", "app", "1.0",
                                                             kZolLibVersion, "MAC", "13.4.0", 5,
                                                             std::make_unique<HostEndpoints>(host), "stamp");
        ZolLibFactory::GetInstance()->SetLibConfig(config);
    }
    std::shared_ptr<IdentityMgtSystemConnector> Connector() {
        // With three empty arguments the requests carry the configured values, as client_id=app-7
        // in the form test shows.
        return ZolLibFactory::GetInstance()->CreateTAVConnector("", "", "");
    }
    // Exchanges a device token, with the fixed device id "m n", whose space shows up in the form
    // as a plus sign. With bypass set the service is asked even if a cached token is still good.
    ZolInternalStatus Fetch(const std::string& deviceToken, std::string& response, bool bypass = false,
                            bool* newToken = nullptr) {
        // The connector is handed this local flag, which starts as false. So newToken reports
        // whether the connector set it, and whatever value the caller had there before is
        // overwritten.
        bool flag = false;
        auto status = Connector()->FetchAccessTokenFromDeviceToken(deviceToken, "m n", response, flag, bypass);
        if (newToken) *newToken = flag;
        return status;
    }
    // Replaces the answers scripted before. The last answer repeats once the others are used up:
    // one entry serves ten requests in the throttle test and three dropped attempts in the retry
    // test.
    void ScriptToken(std::vector<ScriptedAnswer> answers) { service_.Script("POST", kTokenPath, std::move(answers)); }
    // Counts from the start of the test. A new script does not reset it, so tests compare with a
    // running total.
    size_t TokenRequests() const { return service_.RequestsFor("POST", kTokenPath).size(); }
    // Identity-status writes so far (the trigger writes the status file).
    size_t StatusTriggers() const { return identity_tests::StatusWrites(log_.DefaultLog()); }
    // Subtype 100 holds requests that failed, 107 a changed device token and 111 a changed token
    // format.
    std::vector<RecordedNetworkEvent> EventsOf(int32_t subType) {
        std::vector<RecordedNetworkEvent> found;
        for (auto& event : RecordedNetworkEvents())
            if (event.subType == subType) found.push_back(event);
        return found;
    }

    // Declared before the service, so the log and its profile exist before the server starts and
    // go away after it has stopped.
    signin_tests::LogScope log_{lumaris::testing::HttpProfileKeys()};
    IdentityServiceFixture service_{GetParam()};
};

INSTANTIATE_TEST_SUITE_P(Schemes, TAVConnectorRun,
                         ::testing::Values(FixtureServer::Scheme::Http, FixtureServer::Scheme::Https),
                         [](const auto& info) { return info.param == FixtureServer::Scheme::Http ? "Http" : "Https"; });

TEST_P(TAVConnectorRun, ExchangeSendsTheFormAndHeaders) {
    // One scripted answer serves both exchanges of this test.
    ScriptToken({Answer(200, R"({"access_token":"a1","expires_in":60000})")});
    ZolLibFactory::GetInstance()->SetAppRuntimeConfig(std::make_shared<orvex::zol::ZolAppRuntimeConfig>("fr_FR", "", ""));
    std::string response;
    ASSERT_EQ(Fetch("e1.p1.s1", response, true), 0u);
    EXPECT_EQ(response, R"({"access_token":"a1","expires_in":60000})");
    ZolLibFactory::GetInstance()->SetAppRuntimeConfig(nullptr);
    // The ampersand and equals sign must arrive escaped, as %26 and %3d. Sent raw, the token would
    // add a field x to the form.
    ASSERT_EQ(Fetch("e1&x=1", response, true), 0u);

    auto seen = service_.RequestsFor("POST", kTokenPath);
    ASSERT_EQ(seen.size(), 2u);
    // The exact text pins the field order and the escaping: a space becomes a plus sign, a comma
    // becomes %2c with a lower-case digit, and dots stay.
    EXPECT_EQ(seen[0].body,
              "grant_type=device&device_id=m+n&device_token=e1.p1.s1&client_id=app-7&scope=openid%2cprofile&locale=fr_FR");
    EXPECT_EQ(seen[0].Header("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(seen[0].Header("X-TAV-ClientId"), "app-7");
    EXPECT_EQ(seen[0].Header("Connection"), "close");
    EXPECT_EQ(seen[0].Header("User-Agent"), ZolLibFactory::GetInstance()->GetLibConfig()->GetUserAgent());
    EXPECT_EQ(seen[0].Header("Content-Length"), std::to_string(seen[0].body.size()));
    // The client secret is part of the configuration but must not travel in this form.
    EXPECT_EQ(seen[0].body.find("sec-9"), std::string::npos);
    // Without a runtime locale; a value cannot add a field.
    EXPECT_EQ(seen[1].body,
              "grant_type=device&device_id=m+n&device_token=e1%26x%3d1&client_id=app-7&scope=openid%2cprofile&locale=en_US");
}

TEST_P(TAVConnectorRun, CacheServesWithinTheLifetimeOnly) {
    ScriptToken({Answer(200, R"({"access_token":"a1","expires_in":5000})")});
    // Held by a shared pointer because the clock function outlives the test body, until TearDown
    // removes it. The lifetime counts in the units of this clock: 5000 from here gives an expiry
    // of 1'700'000'005'000.
    auto now = std::make_shared<uint64_t>(1'700'000'000'000);
    testhooks::SetCacheClock([now] { return *now; });
    std::string first, second;
    ASSERT_EQ(Fetch("dt", first), 0u);
    ASSERT_EQ(Fetch("dt", second), 0u);
    EXPECT_EQ(second, first);
    // The second fetch got its answer text from the cache, so the service saw one request.
    EXPECT_EQ(TokenRequests(), 1u);
    std::string token;
    EXPECT_EQ(Connector()->GetCachedAccessToken("dt", token), 0u);
    EXPECT_EQ(token, "a1");
    *now += 4999;
    EXPECT_EQ(Connector()->GetCachedAccessToken("dt", token), 0u);
    // Expiry equal to now: expired and removed.
    *now += 1;
    token = "kept";
    // 4999 plus 1 reaches the expiry exactly, which already counts as expired. The caller's token
    // is left as it was.
    EXPECT_EQ(Connector()->GetCachedAccessToken("dt", token), 44u);
    EXPECT_EQ(token, "kept");
    *now -= 10;
    // The clock is back at 4990, inside the lifetime, yet the lookup misses: the failed lookup
    // before dropped the entry instead of just skipping it.
    EXPECT_EQ(Connector()->GetCachedAccessToken("dt", token), 44u);
    EXPECT_EQ(Connector()->GetCachedAccessToken("other", token), 44u);
}

TEST_P(TAVConnectorRun, AnswersWithoutLifetimeAreNotCachedAndBypassAlwaysAsks) {
    // A lifetime of 0 and a missing lifetime both leave the cache empty, so the first three
    // fetches each reach the service. The third answer is the first one to be stored.
    ScriptToken({Answer(200, R"({"access_token":"a0","expires_in":0})"), Answer(200, R"({"access_token":"a1"})"),
                 Answer(200, R"({"access_token":"a2","expires_in":60000})"),
                 Answer(200, R"({"access_token":"a3","expires_in":60000})")});
    std::string response;
    ASSERT_EQ(Fetch("dt", response), 0u);
    EXPECT_EQ(response, R"({"access_token":"a0","expires_in":0})");
    ASSERT_EQ(Fetch("dt", response), 0u);
    EXPECT_EQ(response, R"({"access_token":"a1"})");
    ASSERT_EQ(Fetch("dt", response), 0u);
    EXPECT_EQ(TokenRequests(), 3u);
    // A bypass asks and refreshes the entry.
    ASSERT_EQ(Fetch("dt", response, true), 0u);
    EXPECT_EQ(TokenRequests(), 4u);
    std::string token;
    // The bypass skips reading the cache but not writing it, so a3 has taken the place of a2.
    EXPECT_EQ(Connector()->GetCachedAccessToken("dt", token), 0u);
    EXPECT_EQ(token, "a3");
}

TEST_P(TAVConnectorRun, AnExpiredEntryIsNeverHandedOutAgain) {
    // The service answers without a token, so a successful fetch could come from nothing but the
    // stored entry.
    ScriptToken({Answer(204, "")});
    // Built from the same client id, scope and device token that Fetch uses. With another key the
    // lookup would miss for the wrong reason.
    const std::string key = TAVConnector::BuildTokenCacheKey("app-7", "openid,profile", "dt");
    // The stored text promises a long lifetime while the entry itself has run out. The entry's own
    // expiry must decide, not the text.
    TAVConnector::AddAccessTokenToMap(key, "old", 1, R"({"access_token":"old","expires_in":99999})");
    std::string response = "caller";
    EXPECT_EQ(Fetch("dt", response), 44u);
    EXPECT_EQ(response, "caller");
    std::string token;
    EXPECT_EQ(Connector()->GetCachedAccessToken("dt", token), 44u);
    EXPECT_EQ(StatusTriggers(), 0u);
}

// Each row scripts one answer and gives the expected status and what the caller's response then
// holds. Some failures pass the body on, some replace it with a Retry-After text or an empty one,
// and some leave the response alone.
TEST_P(TAVConnectorRun, OutcomesOfTheService) {
    struct Case {
        int http;
        lumaris::testing::HeaderFields headers;
        std::string body;
        uint32_t status;
        std::string response;  // "<body>" for the answer, "<kept>" for unwritten
    };
    const std::string json40 = "{\n\t\"Retry-After\" : 40\n}";
    // Error names are matched with their case: INVALID_GRANT gives 39 like an answer without an
    // error, while invalid_grant gives 20 in a later test. A Retry-After that is a date still
    // gives 40, but with an empty response, as there is no number to pass on.
    const Case cases[] = {
        {400, {}, R"({"error":"unsupported_grant_type"})", 24, "<body>"},
        {400, {}, R"({"error":"INVALID_GRANT"})", 39, "<body>"},
        {400, {}, R"({"message":"no error"})", 39, "<body>"},
        {400, {}, R"({"error":"access_denied"})", 3, "<body>"},
        {400, {}, R"({"error":"invalid_client","jump":"https://j"})", 18, "<body>"},
        {400, {}, R"({"error":"ride_OrvexID_acct_ppe","jump":"https://j"})", 42, "<kept>"},
        {400, {}, R"({"error":"ride_OrvexID_acct_eoaChoose"})", 43, "<kept>"},
        {400, {}, R"([1])", 12, "<body>"},
        {429, {{"Retry-After", "40"}}, "", 40, json40},
        {429, {{"retry-after", "40"}}, "", 40, json40},
        {503, {{"Retry-After", "40"}}, "", 40, json40},
        {429, {{"Retry-After", "Wed, 21 Oct 2015 07:28:00 GMT"}}, "", 40, ""},
        {401, {}, R"({"error":"invalid_token"})", 11, "<kept>"},
        {407, {}, "", 9, "<kept>"},
        {404, {}, "", 44, "<kept>"},
        {500, {}, "", 44, "<kept>"},
        {200, {}, R"({"error":"interaction_required","jump":"https://j"})", 18, "<body>"},
        {200, {}, R"({"access_token":{"a":1}})", 12, "<body>"},
        {200, {}, R"({"access_token":"a","expires_in":"soon"})", 12, "<body>"},
        // Answers that are not a token answer: contradictory, empty, not JSON, wrongly typed.
        {200, {}, R"({"error":"invalid_grant","access_token":"a","device_token":"dt-new","expires_in":60000})", 12,
         "<body>"},
        {200, {}, "", 12, "<body>"},
        {200, {}, "not json", 12, "<body>"},
        {200, {}, R"({"expires_in":60000})", 12, "<body>"},
        {200, {}, R"({"access_token":5,"expires_in":60000})", 12, "<body>"},
        {200, {}, R"({"access_token":"a","device_token":true,"expires_in":60000})", 12, "<body>"},
    };
    int n = 0;
    for (const auto& c : cases) {
        // Also empties the throttle. The table has more than ten rows, and without this the
        // eleventh request would be refused with 41 before it was sent.
        TAVConnector::ClearAllCaches();
        ClearRecordedNetworkEvents();
        ScriptToken({Answer(c.http, c.body, c.headers)});
        std::string response = "<kept>";
        bool newToken = false;
        const std::string deviceToken = "dt" + std::to_string(n++);
        EXPECT_EQ(Fetch(deviceToken, response, false, &newToken), c.status) << c.http << " " << c.body;
        EXPECT_EQ(response, c.response == "<body>" ? c.body : c.response) << c.http << " " << c.body;
        if (c.status != 0) {
            // A refused answer is neither cached nor taken as a replaced device token.
            std::string cached;
            EXPECT_NE(Connector()->GetCachedAccessToken(deviceToken, cached), TAV_SUCCESS) << c.body;
            EXPECT_NE(Connector()->GetCachedAccessToken("dt-new", cached), TAV_SUCCESS) << c.body;
            EXPECT_FALSE(newToken) << c.body;
        }
        // An HTTP 200 whose content is refused leaves no failure event, since the request itself
        // went through. The other codes leave exactly one.
        auto events = EventsOf(100);
        if (c.http == 200) {
            EXPECT_TRUE(events.empty());
        } else {
            ASSERT_EQ(events.size(), 1u) << c.http;
            EXPECT_EQ(events[0].httpCode, c.http);
            EXPECT_EQ(events[0].apiName, kTokenPath);
            EXPECT_EQ(events[0].type, -1);
        }
    }
}

// A token answer is the answer to the token POST: a redirect that would repeat it as a GET without
// the form is no answer; one that carries the form on is followed.
TEST_P(TAVConnectorRun, OnlyTheTokenPostItselfIsAnswered) {
    const std::string token = R"({"access_token":"a1","device_token":"dt-r","expires_in":60000})";
    // Both methods would get a complete token at the new address. If the connector followed a
    // redirect with a GET, the fetch would succeed and the test would notice.
    service_.Script("GET", "/moved", {Answer(200, token)});
    service_.Script("POST", "/moved", {Answer(200, token)});
    struct Case {
        int code;
        uint32_t status;
    };
    int n = 0;
    // 301, 302 and 303 end in 44 without a second request. 307 and 308 keep the method and the
    // body, so the exchange goes on at the new address.
    for (const Case& c : {Case{301, 44}, Case{302, 44}, Case{303, 44}, Case{307, 0}, Case{308, 0}}) {
        SCOPED_TRACE(c.code);
        TAVConnector::ClearAllCaches();
        // The fixture keeps counting over the rows, so the number before the fetch is needed to
        // see that one was added.
        const size_t posts = service_.RequestsFor("POST", "/moved").size();
        ScriptToken({Answer(c.code, "", {{"Location", "/moved"}})});
        std::string response = "<kept>";
        const std::string deviceToken = "dr" + std::to_string(n++);
        EXPECT_EQ(Fetch(deviceToken, response), c.status);
        std::string cached;
        if (c.status == 0) {
            EXPECT_EQ(response, token);
            EXPECT_EQ(service_.RequestsFor("POST", "/moved").size(), posts + 1);
            EXPECT_EQ(service_.RequestsFor("POST", "/moved").back().body,
                      service_.RequestsFor("POST", kTokenPath).back().body);
        } else {
            EXPECT_EQ(response, "<kept>");
            EXPECT_NE(Connector()->GetCachedAccessToken(deviceToken, cached), TAV_SUCCESS);
        }
    }
    EXPECT_TRUE(service_.RequestsFor("GET", "/moved").empty());
}

TEST_P(TAVConnectorRun, AClosedPortIsANetworkError) {
    // The address is plain http in both schemes. Nothing listens on the port, so the connection is
    // refused before any TLS could start.
    Configure("http://127.0.0.1:" + std::to_string(lumaris::testing::UnusedLoopbackPort()));
    std::string response = "<kept>";
    EXPECT_EQ(Fetch("dt", response), 7u);
    EXPECT_EQ(response, "<kept>");
    auto events = EventsOf(100);
    ASSERT_EQ(events.size(), 1u);
    // No answer came, so httpCode keeps its starting value 65535, and osError carries -1004, the
    // platform code for a refused connection.
    EXPECT_EQ(events[0].status, 102);
    EXPECT_EQ(events[0].httpCode, 65535);
    EXPECT_EQ(events[0].osError, -1004);
}

TEST_P(TAVConnectorRun, DroppedConnectionsAreTriedTwiceMore) {
    ScriptedAnswer dropped;
    dropped.drop = true;
    // Two drops use up the first two attempts and the third gets the token, which makes three
    // requests.
    ScriptToken({dropped, dropped, Answer(200, R"({"access_token":"a1"})")});
    std::string response;
    EXPECT_EQ(Fetch("dt", response, true), 0u);
    EXPECT_EQ(TokenRequests(), 3u);
    // The drop now repeats. The first attempt and two retries all fail, so the total goes from 3
    // to 6 and the caller gets the network error 7.
    ScriptToken({dropped});
    EXPECT_EQ(Fetch("dt", response, true), 7u);
    EXPECT_EQ(TokenRequests(), 6u);
}

TEST_P(TAVConnectorRun, ThrottleRefusesTheEleventhRequestWithoutSending) {
    // The clock stands still, so the requests of this test fall into the same time window however
    // slowly it runs.
    auto now = std::make_shared<int64_t>(5'000'000'000'000);
    testhooks::SetThrottleClock([now] { return *now; });
    ScriptToken({Answer(200, R"({"access_token":"a1"})")});
    std::string response;
    // Ten different device tokens share one allowance, so the limit does not depend on the device
    // token. The bypass makes sure that each call really sends.
    for (int i = 0; i < 10; ++i) ASSERT_EQ(Fetch("dt" + std::to_string(i), response, true), 0u) << i;
    EXPECT_EQ(TokenRequests(), 10u);
    for (int i = 0; i < 2; ++i) {
        response.clear();
        // The refusal is made locally: the caller gets a Retry-After text as if the service had
        // sent it, while the request count stays at 10.
        EXPECT_EQ(Fetch("other-token", response, true), 41u);
        Json::Value root;
        std::istringstream in(response);
        ASSERT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), in, &root, nullptr)) << response;
        EXPECT_GT(root["Retry-After"].asUInt64(), 0u);
    }
    EXPECT_EQ(TokenRequests(), 10u);
    auto events = EventsOf(100);
    // Two refusals in a row record a single event. Its httpCode is -1 because no request was sent.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].httpCode, -1);
    EXPECT_EQ(events[0].errorText, "Request Throttled");
    EXPECT_EQ(events[0].osError, 14);
    EXPECT_EQ(events[0].status, 326);
    // Clearing the containers lets the key through again.
    TAVConnector::ClearAllCaches();
    // The clock has not moved, so it is the clearing and not the passing of time that lets this
    // request through.
    EXPECT_EQ(Fetch("dt", response, true), 0u);
}

TEST_P(TAVConnectorRun, ANewDeviceTokenIsHandedOverAndCachedUnderItsKey) {
    const std::string withProfile =
        R"({"access_token":"a2","expires_in":60000,"device_token":"e2.p2.s2","email":"e@x","userId":"u1","dt_format":"v2"})";
    const std::string withoutProfile = R"({"access_token":"a3","expires_in":60000,"device_token":"e3.p3.s3","userId":"u1"})";
    // The first answer has an email and a token format, the second has neither. That difference
    // decides the stored profile text and whether a format event is recorded.
    ScriptToken({Answer(200, withProfile, {{"X-DEBUG-ID", "dbg-7"}}), Answer(200, withoutProfile)});
    std::string response;
    bool newToken = false;
    ASSERT_EQ(Fetch("e1.p1.s1", response, false, &newToken), 0u);
    EXPECT_TRUE(newToken);
    EXPECT_EQ(response, withProfile);
    std::string token;
    // The new token is the one the caller will use next, so the access token is filed under it.
    // The old token finds nothing.
    EXPECT_EQ(Connector()->GetCachedAccessToken("e2.p2.s2", token), 0u);
    EXPECT_EQ(token, "a2");
    EXPECT_EQ(Connector()->GetCachedAccessToken("e1.p1.s1", token), 44u);

    auto digests = EventsOf(107);
    ASSERT_EQ(digests.size(), 1u);
    EXPECT_EQ(digests[0].contextGuid, "dbg-7");
    // The event names both device tokens by their SHA-512 digests, so the tokens themselves do not
    // appear in it.
    EXPECT_EQ(digests[0].errorText, "DT Hash changed from " + orvex::zol::internal::CryptoUtils::GetSha512HexDigest("e1.p1.s1") +
                                        " to " + orvex::zol::internal::CryptoUtils::GetSha512HexDigest("e2.p2.s2"));
    EXPECT_EQ(digests[0].apiName, kTokenPath);
    auto formats = EventsOf(111);
    ASSERT_EQ(formats.size(), 1u);
    // Nothing was known about an earlier format, which the event writes as <empty>.
    EXPECT_EQ(formats[0].contextGuid, "DT Format changed from <empty> to v2");

    // Without "email" no profile text; no format change (both empty); no status trigger either time.
    ASSERT_EQ(Fetch("e2.x", response, false, &newToken), 0u);
    EXPECT_TRUE(newToken);
    auto stored = RecordedIdentityHooks();
    ASSERT_EQ(stored.storedDeviceTokens.size(), 2u);
    // The profile text is the whole answer, not a selection of its members.
    EXPECT_EQ(stored.storedDeviceTokens[0], std::make_pair(std::string("e2.p2.s2"), withProfile));
    EXPECT_EQ(stored.storedDeviceTokens[1], std::make_pair(std::string("e3.p3.s3"), std::string()));
    EXPECT_EQ(StatusTriggers(), 0u);
    EXPECT_EQ(EventsOf(111).size(), 1u);
    EXPECT_EQ(EventsOf(107).size(), 2u);
    EXPECT_TRUE(EventsOf(100).empty());
}

TEST_P(TAVConnectorRun, AnAnswerTheCallRejectsStoresNoToken) {
    // Each answer carries a full token answer with a new device token next to what makes the call
    // fail: nothing of it is stored, cached or reported as a replaced token.
    const std::string token =
        R"("access_token":"a9","expires_in":60000,"device_token":"dt-new","email":"e@x","userId":"u9")";
    struct Case {
        int http;
        std::string body;
        uint32_t status;
    };
    // The first row has no error member at all. Status 400 alone is enough to reject an answer
    // that would be valid with 200.
    const Case cases[] = {
        {400, "{" + token + "}", 39},
        {400, R"({"error":"invalid_grant",)" + token + "}", 20},
        {400, R"({"error":"access_denied",)" + token + "}", 3},
        {400, R"({"error":"invalid_client","jump":"https://j",)" + token + "}", 18},
        {200, R"({"error":"interaction_required","jump":"https://j",)" + token + "}", 18},
    };
    int n = 0;
    for (const auto& c : cases) {
        TAVConnector::ClearAllCaches();
        ClearRecordedNetworkEvents();
        ClearRecordedIdentityHooks();
        // The bypass skips the cache lookup, so both ways into the exchange are checked for the
        // same result.
        for (bool bypass : {false, true}) {
            ScriptToken({Answer(c.http, c.body)});
            const std::string deviceToken = "dt" + std::to_string(n++);
            std::string response;
            bool newToken = true;
            EXPECT_EQ(Fetch(deviceToken, response, bypass, &newToken), c.status) << c.body;
            EXPECT_EQ(response, c.body);
            EXPECT_FALSE(newToken) << c.body;
            std::string cached;
            EXPECT_NE(Connector()->GetCachedAccessToken(deviceToken, cached), TAV_SUCCESS) << c.body;
            EXPECT_NE(Connector()->GetCachedAccessToken("dt-new", cached), TAV_SUCCESS) << c.body;
        }
        // Looked at after both fetches, so it covers the plain and the bypassing one.
        EXPECT_TRUE(RecordedIdentityHooks().storedDeviceTokens.empty()) << c.http << " " << c.body;
        EXPECT_TRUE(EventsOf(107).empty()) << c.body;
    }
}

// A token answer of `size` bytes, padded with a long array of numbers.
std::string PaddedTokenAnswer(size_t size) {
    // Ends with the opening bracket of the array; the position of the padding below depends on
    // that.
    const std::string head = R"({"access_token":"a1","expires_in":60000,"pad":[)";
    std::string body = head + "0";
    // The first 2 is the next ",0", the second the closing "]}". The loop stops when another
    // number would no longer fit.
    while (body.size() + 2 + 2 <= size)
        body += ",0";
    body += "]}";
    // Numbers come in steps of two bytes, so at most one byte is left to fill, with a space before
    // the bracket, where JSON allows it. For 1048576 bytes none is needed, for 1048577 one. The
    // size must be at least 50, the length with a single number, or the subtraction wraps around.
    body.insert(head.size() - 1, size - body.size(), ' ');
    return body;
}

TEST_P(TAVConnectorRun, AnIdentityAnswerPastTheCapFailsAsANetworkError) {
    // Identity answers are a few kilobytes: 1 MiB is plenty, and parsing that much stays cheap.
    const size_t cap = 1u << 20;
    EXPECT_EQ(HttpRequestMac::kMaxAnswerBytes, cap);
    struct Case {
        size_t size;
        uint32_t status;
    };
    // The cap itself still passes and one byte more fails, so the limit is inclusive.
    const Case cases[] = {{cap, 0}, {cap + 1, 7}, {2 * cap, 7}};
    int n = 0;
    for (const Case& c : cases) {
        const std::string body = PaddedTokenAnswer(c.size);
        // Guards the helper: with a body one byte off, the rows at the cap would test the wrong
        // side of it.
        ASSERT_EQ(body.size(), c.size);
        ScriptToken({Answer(200, body)});
        const std::string deviceToken = "dt" + std::to_string(n++);
        std::string response = "<kept>";
        EXPECT_EQ(Fetch(deviceToken, response), c.status) << c.size;
        std::string cached;
        // The token must be cached exactly when the fetch succeeds, so the start of an oversized
        // answer leaves nothing behind.
        EXPECT_EQ(Connector()->GetCachedAccessToken(deviceToken, cached) == TAV_SUCCESS, c.status == 0)
            << c.size;
        if (c.status != 0) EXPECT_EQ(response, "<kept>");
    }
}

TEST_P(TAVConnectorRun, TheSameDeviceTokenSendsNoTokenEvents) {
    ScriptToken({Answer(200, R"({"access_token":"a1","expires_in":60000,"device_token":"dt"})")});
    std::string response;
    bool newToken = true;
    ASSERT_EQ(Fetch("dt", response, false, &newToken), 0u);
    EXPECT_FALSE(newToken);
    EXPECT_TRUE(EventsOf(107).empty());
    // An answer that keeps the device token triggers one status write. In the test with replaced
    // tokens there is none.
    EXPECT_EQ(StatusTriggers(), 1u);
}

TEST_P(TAVConnectorRun, AJumpAnswerGivesTheWorkflowDescription) {
    ScriptToken({Answer(200, R"({"error":"interaction_required","jump":"https://j/x?a=1"})")});
    std::string accessToken = "kept", workflow;
    bool newToken = false;
    // The jump answer comes with HTTP 200 but ends in 18, and the description for the sign-in
    // window is returned in workflow.
    ASSERT_EQ(Connector()->FetchAccessToken("dt", "m n", accessToken, workflow, newToken), 18u);
    // The caller's earlier value is cleared here, unlike the cached-token lookup, which leaves it
    // on a miss.
    EXPECT_EQ(accessToken, "");
    Json::Value root;
    std::istringstream in(workflow);
    ASSERT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), in, &root, nullptr)) << workflow;
    // Members in their order.
    const char* order[] = {"chainedWorkflow", "entryUrl", "id", "initialContent", "initialDimensions", "instanceId",
                           "interceptUrl", "maxDimensions", "minDimensions", "retryOnAbort", "type", "version",
                           "postAuthWorkflow"};
    size_t last = 0;
    for (const char* name : order) {
        // Finds the first occurrence. The name retryOnAbort appears again inside postAuthWorkflow,
        // which works because that member comes last. The search also expects no space before the
        // colon.
        size_t at = workflow.find(std::string("\"") + name + "\":");
        ASSERT_NE(at, std::string::npos) << name;
        EXPECT_GT(at, last) << name;
        last = at;
    }
    EXPECT_EQ(root.size(), 13u);
    EXPECT_EQ(root["entryUrl"].asString(), "https://j/x?a=1");
    EXPECT_EQ(root["interceptUrl"].asString(), ZolLibFactory::GetInstance()->GetLibConfig()->GetRedirectOrigin());
    EXPECT_EQ(root["id"].asString(), "jump_url_handling_required");
    EXPECT_EQ(root["version"].asString(), "1");
    EXPECT_EQ(root["minDimensions"]["width"].asInt(), 800);
    EXPECT_EQ(root["postAuthWorkflow"]["retryOnAbort"].asBool(), false);
    const std::string instance = root["instanceId"].asString();
    EXPECT_TRUE(std::regex_match(instance, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}")));
    // The redirect starts as "x", so the empty value expected below proves that the lookup wrote
    // it.
    std::string clientId, secret, scope, redirect = "x";
    // The instance id is the key under which the client id, secret and scope were kept while the
    // workflow was built, so the flow can be picked up again from the id alone.
    ASSERT_TRUE(TAVConnector::GetTAVConfigFromMap(instance, clientId, secret, scope, redirect));
    EXPECT_EQ(clientId, "app-7");
    EXPECT_EQ(secret, "sec-9");
    EXPECT_EQ(scope, "openid,profile");
    EXPECT_EQ(redirect, "");

    // An address cannot add members; an empty one gives 6.
    std::string built;
    // The quotes in this address would close the string and add a member x if the text were pasted
    // in. The count stays at 13 and the address reads back unchanged.
    ASSERT_EQ(Connector()->BuildJumpUrlWorkflow(R"(https://j/","x":"y)", "https://r/", built), 0u);
    Json::Value other;
    std::istringstream otherIn(built);
    ASSERT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), otherIn, &other, nullptr));
    EXPECT_EQ(other.size(), 13u);
    EXPECT_EQ(other["entryUrl"].asString(), R"(https://j/","x":"y)");
    EXPECT_EQ(other["interceptUrl"].asString(), "https://r/");
    built = "kept";
    EXPECT_EQ(Connector()->BuildJumpUrlWorkflow("", "", built), 6u);
    EXPECT_EQ(built, "kept");
}

TEST_P(TAVConnectorRun, ClosingStepsTriggerOnceAndLogOneLinePerRequestWithoutSecrets) {
    // The fetch served from the cache uses up no answer, so the 401 goes to the second device
    // token.
    ScriptToken({Answer(200, R"({"access_token":"tok-secret-a1","expires_in":60000})", {{"X-DEBUG-ID", "dbg-1"}}),
                 Answer(401, R"({"error":"invalid_token"})")});
    std::string response;
    ASSERT_EQ(Fetch("dev-token-secret", response), 0u);
    ASSERT_EQ(Fetch("dev-token-secret", response), 0u);  // from the cache
    EXPECT_EQ(StatusTriggers(), 1u);
    // The fetch from the cache is not counted as a network success, and a success is counted
    // without recording an event.
    EXPECT_EQ(RecordedNetworkSuccesses(100), 1u);
    EXPECT_TRUE(RecordedNetworkEvents().empty());
    EXPECT_EQ(Fetch("second-token", response), 11u);
    EXPECT_EQ(StatusTriggers(), 1u);

    auto lines = signin_tests::LinesWith(log_.DefaultLog(), "LogHttpResponse");
    // Two log lines for three fetches: the one answered by the cache logs nothing.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("X-Debug-Id: dbg-1"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("HttpResponseCode: 401"), std::string::npos) << lines[1];
    std::ifstream in(log_.DefaultLog());
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The name grant_type stands for the form body. If the body were logged, this field name would
    // show it even where the values were masked.
    for (const char* secret : {"tok-secret-a1", "dev-token-secret", "second-token", "sec-9", "grant_type"})
        EXPECT_EQ(all.find(secret), std::string::npos) << secret;
}

TEST_P(TAVConnectorRun, StoredProxyCredentialsAnswerABasicSquid) {
    // Without a usable Squid on the machine the test is skipped with the reason, not failed.
    if (std::string why = lumaris::testing::SquidProxy::Unavailable(); !why.empty()) GTEST_SKIP() << why;
    lumaris::testing::SquidProxy squid({lumaris::testing::SquidProxy::Auth::Basic, "carol", "s3cret"});
    ASSERT_TRUE(squid.Running()) << squid.Error();
    Json::Value keys = lumaris::testing::HttpProfileKeys();
    lumaris::testing::SetProxy(keys, squid.Url());
    // The proxy is set through the profile while the fixture is already running, so it applies to
    // the fetches below.
    log_.Profile().Update(keys);
    ScriptToken({Answer(200, R"({"access_token":"a1"})")});
    std::string response;
    // No credentials are stored yet, so the proxy turns the request away and the fetch ends in 9,
    // as for the 407 row in the outcomes table.
    EXPECT_EQ(Fetch("dt", response, true), 9u);
    auto storage = ZolLibFactory::GetInstance()->CreateStorageManager(1);
    ASSERT_TRUE(storage);
    ASSERT_EQ(storage->SaveProxyCredentials("carol", "s3cret", true), 0);
    StorageManager::ClearProxyCache();  // read back from the stores
    EXPECT_EQ(Fetch("dt", response, true), 0u);
    EXPECT_EQ(response, R"({"access_token":"a1"})");
    // The refused fetch stopped at the proxy, so the service saw the second one alone.
    EXPECT_EQ(TokenRequests(), 1u);
}

}  // namespace
