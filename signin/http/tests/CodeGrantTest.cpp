// Authorization-code grants against the fake identity service.
#include <gtest/gtest.h>

#include "signin/http/tests/IdentityRunSupport.h"
#include "signin/platform/Encoding.h"
#include "signin/platform/ZolTelemetryRecorder.h"

namespace identity_tests {
namespace {

// Drives the three authorization-code calls of TAVConnector against a scripted HTTP service and
// checks both directions: the form and headers that went out, and the status, output arguments,
// token cache, status file, log and telemetry that resulted. A test scripts the answer for the
// token path first, then calls the connector, then reads the logged requests back through Seen.
// Outputs often start with marker texts such as "kd" or "<kept>", so that an argument left
// unwritten can be told from one written empty. Caches, counters and recorded events outlive a
// single call, so the table tests clear them or compare differences.
constexpr const char* kTokenPath = "/tav/token/v4";

using Headers = std::set<std::pair<std::string, std::string>>;

// A dot-separated token whose payload names the client.
std::string CodeFor(const std::string& clientId) {
    // Only the middle part carries data; "h" and "s" just fill the places before and after the
    // dots. The client id is pasted in without JSON escaping, so it must hold no quote or
    // backslash. CodeFor("app-7") encodes {"id":"c1","client_id":"app-7"}.
    const std::string payload = R"({"id":"c1","client_id":")" + clientId + "\"}";
    return "h." + Base64UrlEncode(reinterpret_cast<const unsigned char*>(payload.data()), payload.size(), false) +
           ".s";
}

class CodeGrant : public IdentityRun {
protected:
    void SetUp() override {
        // The base set-up runs first; the recorded storage events are then emptied, so that a test
        // counts only events of its own calls.
        IdentityRun::SetUp();
        InstallTelemetryRecorder();
        ClearRecordedStorageEvents();
    }
    Headers Expected(const std::string& clientId, const LoggedRequest& seen) const {
        return {{"host", service_.Origin().substr(std::string("http://").size())},
                {"accept", "*/*"},
                {"content-type", "application/x-www-form-urlencoded"},
                {"x-tav-clientid", clientId},
                {"connection", "close"},
                {"user-agent", UserAgent()},
                {"content-length", std::to_string(seen.body.size())}};
    }
    // Counts the token requests logged so far, not those of the last call; tests with several
    // calls take the difference from an earlier value.
    size_t Requests() const { return Seen("POST", kTokenPath).size(); }
    // Asks the configured connector, whatever connector made the grant. Any status but TAV_SUCCESS
    // counts as not cached.
    bool Cached(const std::string& deviceToken, std::string& accessToken) {
        return Connector()->GetCachedAccessToken(deviceToken, accessToken) == TAV_SUCCESS;
    }
};

// A full grant that several tests share. They also compare it with the response handed back, so
// the answer has to come through byte for byte.
const std::string kGranted =
    R"({"access_token":"at-1","device_token":"dt-new","expires_in":60000,"email":"e@x","userId":"u1"})";

TEST_F(CodeGrant, EmbeddedGrantSendsItsFormAndHandsOutAndCaches) {
    Script("POST", kTokenPath, {Answer(200, kGranted, {{"X-DEBUG-ID", "dbg-2"}})});
    std::string deviceToken, accessToken, response;
    uint64_t expires = 0;
    bool profile = false;
    ASSERT_EQ(Connector()->FetchDeviceTokenForAuthCode("co&de=1", "dev 1", "", deviceToken, accessToken, expires,
                                                       profile, response),
              0u);
    EXPECT_EQ(deviceToken, "dt-new");
    EXPECT_EQ(accessToken, "at-1");
    // The lifetime is handed out as the number in the answer, 60000, without conversion.
    EXPECT_EQ(expires, 60000u);
    EXPECT_TRUE(profile);
    EXPECT_EQ(response, kGranted);
    auto seen = Seen("POST", kTokenPath);
    ASSERT_EQ(seen.size(), 1u);
    // A value cannot add a field; nothing else is encoded and no secret is sent.
    EXPECT_EQ(seen[0].body, "grant_type=device&code=co%26de%3d1&client_id=app-7&device_id=dev 1");
    EXPECT_EQ(HeaderSet(seen[0]), Expected("app-7", seen[0]));
    // A grant fills the cache under the device token from the answer, "dt-new", so a later lookup
    // needs no request.
    std::string cached;
    ASSERT_TRUE(Cached("dt-new", cached));
    EXPECT_EQ(cached, "at-1");
    EXPECT_EQ(StatusTriggers(), 1u);
    EXPECT_EQ(StatusFileText(), "TAV_ACTIVE");
    // Each kind of grant records its successes under its own number: 108 here, 114 for the system
    // browser and 100 for the plain grant. Failures of this call are looked up under 108 too.
    EXPECT_EQ(RecordedNetworkSuccesses(108), 1u);
    // The authorization code must not reach the log; "co&de" is a piece of it in the form the
    // caller gave.
    EXPECT_EQ(LogText().find("co&de"), std::string::npos);
}

// Differs from the embedded grant in its grant_type and in the added client_secret field, while
// the tokens are handed out and cached in the same way. The secret belongs in the body only, which
// the log search at the end checks.
TEST_F(CodeGrant, SystemBrowserGrantSendsTheSecret) {
    Script("POST", kTokenPath, {Answer(200, kGranted)});
    std::string deviceToken, accessToken, response;
    uint64_t expires = 0;
    ASSERT_EQ(Connector()->FetchDeviceTokenFromAuthCodeForSystemBrowser("code-2", "dev-1", deviceToken, accessToken,
                                                                        expires, response),
              0u);
    EXPECT_EQ(deviceToken, "dt-new");
    EXPECT_EQ(accessToken, "at-1");
    EXPECT_EQ(expires, 60000u);
    auto seen = Seen("POST", kTokenPath);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].body,
              "grant_type=bearer_authorization_code_device&code=code-2&client_id=app-7&device_id=dev-1&client_secret=sec-9");
    EXPECT_EQ(HeaderSet(seen[0]), Expected("app-7", seen[0]));
    std::string cached;
    EXPECT_TRUE(Cached("dt-new", cached));
    EXPECT_EQ(RecordedNetworkSuccesses(114), 1u);
    EXPECT_EQ(LogText().find("sec-9"), std::string::npos);
}

// The caller gets the raw answer and the lifetime, and no tokens are taken out for it. Although
// the answer names the device token "dt-3", a cache lookup for it must miss afterwards.
TEST_F(CodeGrant, PlainGrantHandsBackTheAnswerAndCachesNothing) {
    const std::string answer = R"({"access_token":"at-3","device_token":"dt-3","expires_in":900})";
    Script("POST", kTokenPath, {Answer(200, answer)});
    std::string response;
    uint64_t expires = 0;
    ASSERT_EQ(Connector()->FetchAccessTokenForAuthCode("code-3", response, expires), 0u);
    EXPECT_EQ(response, answer);
    EXPECT_EQ(expires, 900u);
    auto seen = Seen("POST", kTokenPath);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].body,
              "grant_type=authorization_code&code=code-3&client_id=app-7&client_secret=sec-9&scope=openid%2cprofile");
    EXPECT_EQ(HeaderSet(seen[0]), Expected("app-7", seen[0]));
    std::string cached;
    EXPECT_FALSE(Cached("dt-3", cached));
    EXPECT_EQ(RecordedNetworkSuccesses(100), 1u);
}

TEST_F(CodeGrant, MissingInputsSendNothingAndKeepTheOutputs) {
    struct Case {
        const char* what;
        std::string clientId, secret, scope, code;
        // Expected status of each call: 1 means refused before anything is sent, 0 means sent and
        // granted. The embedded grant goes through without secret or scope, the system-browser
        // grant needs the secret but no scope, and the plain grant needs the scope but goes
        // through without the secret.
        uint32_t embedded, systemBrowser, plain;
    };
    const Case cases[] = {
        {"empty code", "app-7", "sec-9", "openid", "", 1, 1, 1},
        {"no secret", "app-7", "", "openid", "c", 0, 1, 0},
        {"no scope", "app-7", "sec-9", "", "c", 0, 0, 1},
    };
    Script("POST", kTokenPath, {Answer(200, kGranted)});
    for (const Case& c : cases) {
        // A configuration without all three takes the defaults: give the connector its settings.
        auto connector = std::make_shared<TAVConnector>(
            std::make_unique<TAVConnectorSettings>(c.clientId, c.secret, c.scope, service_.Origin()));
        // The request log keeps growing over the cases, so each case counts from here.
        const size_t before = Requests();
        std::string deviceToken = "kd", accessToken = "ka", response = "kr";
        uint64_t expires = 7;
        bool profile = false;
        EXPECT_EQ(connector->FetchDeviceTokenForAuthCode(c.code, "d", "", deviceToken, accessToken, expires, profile,
                                                         response),
                  c.embedded)
            << c.what;
        // A refused call must leave all its outputs alone; joining the three markers checks them
        // in one comparison.
        if (c.embedded == 1) {
            EXPECT_EQ(deviceToken + accessToken + response, "kdkakr") << c.what;
            EXPECT_EQ(expires, 7u);
        }
        // A granted embedded call has just written "dt-new" here, so the marker is put back before
        // the next call is judged.
        deviceToken = "kd";
        EXPECT_EQ(connector->FetchDeviceTokenFromAuthCodeForSystemBrowser(c.code, "d", deviceToken, accessToken,
                                                                          expires, response),
                  c.systemBrowser)
            << c.what;
        if (c.systemBrowser == 1) EXPECT_EQ(deviceToken, "kd") << c.what;
        response = "kr";
        EXPECT_EQ(connector->FetchAccessTokenForAuthCode(c.code, response, expires), c.plain) << c.what;
        if (c.plain == 1) EXPECT_EQ(response, "kr") << c.what;
        // Each comparison adds 1 for a call expected to go out. For "no secret" the statuses are
        // 0, 1, 0, which makes 1 + 0 + 1 = 2 requests.
        const size_t sent = (c.embedded == 0) + (c.systemBrowser == 0) + (c.plain == 0);
        EXPECT_EQ(Requests() - before, sent) << c.what;
    }
    // A connector made before configuration sends nothing.
    TAVConnector unconfigured(nullptr);
    std::string a, b, r;
    uint64_t e = 0;
    bool p = false;
    EXPECT_EQ(unconfigured.FetchDeviceTokenForAuthCode("c", "d", "", a, b, e, p, r), 1u);
}

// An entry stored under the workflow key supplies the client id for one grant. The client named
// inside the code is compared with it, but a mismatch is only reported: the request still goes out
// with the entry's client and succeeds. Without an entry the configured client "app-7" is used and
// no mismatch is reported, even though the code names "x".
TEST_F(CodeGrant, AJumpWorkflowsClientIsUsedCheckedAndForgotten) {
    Script("POST", kTokenPath, {Answer(200, kGranted)});
    struct Case {
        const char* what;
        std::string entryClient;  // "" for no entry under the key
        std::string code;
        std::string sentClient;
        // The message holds the entry's client first and the code's client second. "plain-code"
        // has no readable payload, so its second value is empty and the text ends in a blank.
        std::string mismatch;  // the event's message, "" for none
    };
    const Case cases[] = {
        {"other client", "jump-1", CodeFor("app-7"), "jump-1", "Map val jump-1 Auth val app-7"},
        {"not a token", "jump-1", "plain-code", "jump-1", "Map val jump-1 Auth val "},
        {"same client", "jump-1", CodeFor("jump-1"), "jump-1", ""},
        {"no entry", "", CodeFor("x"), "app-7", ""},
    };
    for (const Case& c : cases) {
        ClearRecordedStorageEvents();
        // A key of its own for each case, such as "wf-other client", keeps one case from finding
        // another's entry.
        const std::string key = std::string("wf-") + c.what;
        if (!c.entryClient.empty()) TAVConnector::AddTAVConfigToMap(key, c.entryClient, "s", "sc", "r");
        const size_t before = Requests();
        std::string deviceToken, accessToken, response;
        uint64_t expires = 0;
        bool profile = false;
        EXPECT_EQ(Connector()->FetchDeviceTokenForAuthCode(c.code, "d", key, deviceToken, accessToken, expires,
                                                           profile, response),
                  0u)
            << c.what;
        auto seen = Seen("POST", kTokenPath);
        ASSERT_EQ(seen.size(), before + 1) << c.what;
        // The & on both sides makes this match the whole value, so a longer id that merely begins
        // with the expected one would not pass.
        EXPECT_NE(seen.back().body.find("&client_id=" + c.sentClient + "&"), std::string::npos) << c.what;
        EXPECT_EQ(seen.back().Header("X-TAV-ClientId"), c.sentClient) << c.what;
        std::string id, secret, scope, redirect;
        // The entry serves one grant only: a lookup under the same key must fail once the call has
        // returned.
        EXPECT_FALSE(TAVConnector::GetTAVConfigFromMap(key, id, secret, scope, redirect)) << c.what;
        std::vector<RecordedStorageEvent> events;
        // Other storage events may be recorded during a grant as well, so only those with subtype
        // 112 are counted.
        for (const auto& event : RecordedStorageEvents())
            if (event.subType == 112) events.push_back(event);
        if (c.mismatch.empty()) {
            EXPECT_TRUE(events.empty()) << c.what;
            continue;
        }
        ASSERT_EQ(events.size(), 1u) << c.what;
        EXPECT_EQ(events[0].subType, 112);
        EXPECT_EQ(events[0].status, 302);
        EXPECT_EQ(events[0].osErrorText, "-1");
        EXPECT_EQ(events[0].errorDescription, c.mismatch);
        EXPECT_EQ(events[0].type, -1);
    }
    // Read once after the loop, so the count of two covers all four cases together.
    auto lines = signin_tests::LinesWith(log_.DefaultLog(), "failed in parsing auth code");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("ZolStatusCode:221"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("FetchDeviceTokenForAuthCodeInternal"), std::string::npos) << lines[0];

    // An entry used by a grant that cannot be sent is removed all the same.
    Configure("", "", "");
    // Both the settings and the entry have an empty client, so neither source can supply an id and
    // the call is refused with 1.
    auto connector = std::make_shared<TAVConnector>(std::make_unique<TAVConnectorSettings>("", "", "", service_.Origin()));
    TAVConnector::AddTAVConfigToMap("wf-empty", "", "s", "sc", "r");
    std::string a, b, r;
    uint64_t e = 0;
    bool p = false;
    const size_t before = Requests();
    EXPECT_EQ(connector->FetchDeviceTokenForAuthCode(CodeFor(""), "d", "wf-empty", a, b, e, p, r), 1u);
    std::string id, secret, scope, redirect;
    EXPECT_FALSE(TAVConnector::GetTAVConfigFromMap("wf-empty", id, secret, scope, redirect));
    EXPECT_EQ(Requests(), before);
}

// Walks one embedded grant through the answers a service can give. A 200 alone is not enough:
// without a device token it ends in 44, and with an unreadable body, a wrongly typed token or an
// "error" member in 12, even when usable tokens stand beside the error. For 400 the error text
// decides: "invalid_client" with a jump address gives 18, where the plain error table has 19.
TEST_F(CodeGrant, OutcomesOfTheService) {
    const std::string json40 = "{\n\t\"Retry-After\" : 40\n}";
    struct Case {
        int http;
        lumaris::testing::HeaderFields headers;
        std::string body;
        uint32_t status;
        // 429 replaces the response with the Retry-After value as JSON, and 503 without that
        // header writes it empty, which differs from leaving it unwritten as 401 and 500 do.
        std::string response;  // "<body>": the answer; "<kept>": unwritten
        bool handedOut;
    };
    const Case cases[] = {
        {200, {}, kGranted, 0, "<body>", true},
        {200, {}, R"({"access_token":"a","expires_in":5})", 44, "<body>", false},
        {200, {}, "not json", 12, "<body>", false},
        {200, {}, "", 12, "<body>", false},
        {200, {}, R"({"error":"invalid_grant","device_token":"dt-new","access_token":"at-1","expires_in":60000})", 12,
         "<body>", false},
        {200, {}, R"({"device_token":5})", 12, "<body>", false},
        {200, {}, R"({"device_token":{"x":1}})", 12, "<body>", false},
        {204, {}, "", 44, "<kept>", false},
        {400, {}, R"({"error":"invalid_grant"})", 20, "<body>", false},
        {400, {}, R"({"error":"invalid_client","jump":"https://j"})", 18, "<body>", false},
        {429, {{"Retry-After", "40"}}, "", 40, json40, false},
        {503, {}, "", 40, "", false},
        {401, {}, "", 11, "<kept>", false},
        {500, {}, "", 44, "<kept>", false},
    };
    int n = 0;
    for (const Case& c : cases) {
        // The first case caches "dt-new"; without clearing, the lookup in the later cases would
        // still find it and report a token that was never handed out.
        TAVConnector::ClearAllCaches();
        ClearRecordedNetworkEvents();
        const size_t writesBefore = StatusTriggers();
        Script("POST", kTokenPath, {Answer(c.http, c.body, c.headers)});
        const std::string tag = std::to_string(c.http) + " " + c.body;
        std::string deviceToken = "kd", accessToken = "ka", response = "<kept>";
        uint64_t expires = 3;
        bool profile = false;
        EXPECT_EQ(Connector()->FetchDeviceTokenForAuthCode("code" + std::to_string(n++), "d", "", deviceToken,
                                                           accessToken, expires, profile, response),
                  c.status)
            << tag;
        // "<kept>" is also the starting value of the response, so comparing with the table text
        // itself proves that nothing was written.
        EXPECT_EQ(response, c.response == "<body>" ? c.body : c.response) << tag;
        EXPECT_EQ(deviceToken != "kd", c.handedOut) << tag;
        EXPECT_EQ(profile, c.handedOut) << tag;
        std::string cached;
        EXPECT_EQ(Cached("dt-new", cached), c.handedOut) << tag;
        // The status trigger follows the HTTP code, not the outcome: "not json" under 200 still
        // counts one, while 204 counts none.
        EXPECT_EQ(StatusTriggers() - writesBefore, c.http == 200 ? 1u : 0u) << tag;
        if (c.http != 200 && c.http != 204) {
            auto events = EventsOf(108);
            ASSERT_EQ(events.size(), 1u) << tag;
            EXPECT_EQ(events[0].httpCode, c.http);
            EXPECT_EQ(events[0].apiName, kTokenPath);
        }
    }
    // The plain grant hands its answer to the caller for a jump answer too.
    Script("POST", kTokenPath, {Answer(400, R"({"error":"invalid_client","jump":"https://j","expires_in":4})")});
    // Here status 18 comes with the body and the lifetime 4 filled in, whereas the 500 that
    // follows leaves the response at "kept".
    std::string response;
    uint64_t expires = 9;
    EXPECT_EQ(Connector()->FetchAccessTokenForAuthCode("c", response, expires), 18u);
    EXPECT_EQ(response, R"({"error":"invalid_client","jump":"https://j","expires_in":4})");
    EXPECT_EQ(expires, 4u);
    Script("POST", kTokenPath, {Answer(500, "")});
    response = "kept";
    EXPECT_EQ(Connector()->FetchAccessTokenForAuthCode("c", response, expires), 44u);
    EXPECT_EQ(response, "kept");
}

// A dropped connection gives status 7 in all three calls. The single scripted drop serves each of
// them, and three calls leading to exactly three requests shows that none was sent again.
TEST_F(CodeGrant, NetworkErrorsAreNotRetried) {
    Script("POST", kTokenPath, {Dropped()});
    std::string deviceToken, accessToken, response;
    uint64_t expires = 0;
    bool profile = false;
    EXPECT_EQ(Connector()->FetchDeviceTokenForAuthCode("c", "d", "", deviceToken, accessToken, expires, profile,
                                                       response),
              7u);
    EXPECT_EQ(Connector()->FetchAccessTokenForAuthCode("c", response, expires), 7u);
    EXPECT_EQ(Connector()->FetchDeviceTokenFromAuthCodeForSystemBrowser("c", "d", deviceToken, accessToken, expires,
                                                                        response),
              7u);
    EXPECT_EQ(Requests(), 3u);
}

}  // namespace
}  // namespace identity_tests
