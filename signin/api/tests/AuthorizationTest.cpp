// Processing a finished web sign-in, the principal and the sign-in addresses.
#include "signin/api/tests/LibTestSupport.h"
#include "signin/base/ZolLibFactory.h"
#include "ui/SigninRedirect.h"

namespace lib_tests {
namespace {

using lumaris::testing::kDelegationUrlsPath;
using lumaris::testing::kTavTokenPath;

// Adds nothing to LibRun and serves to group these tests. They script the service's answers, run
// an operation through api_, and judge it by its status, the requests logged since a count taken
// beforehand and, for sign-ins, what was stored.
class Authorization : public LibRun {};

// Where the sign-in page's workflow ends: the library's redirect origin and "/".
const std::string kIntercept = std::string("https://") + SigninRedirectOrigin::kDefaultHost + "/";

// Returns the raw value of a form field, without percent-decoding. A match counts only at the
// start of the body or after "&": looking for "code" in "xcode=1&code=c1" passes over the hit at 1
// and takes the one at 8, giving "c1". An absent field and an empty one both give "".
std::string FormValue(const std::string& body, const std::string& name) {
    const std::string key = name + "=";
    size_t at = 0;
    while ((at = body.find(key, at)) != std::string::npos) {
        if (at == 0 || body[at - 1] == '&') {
            const size_t start = at + key.size();
            // For the last field find returns npos; the length is then far too large and substr
            // cuts it off at the end of the body.
            return body.substr(start, body.find('&', start) - start);
        }
        at += key.size();
    }
    return "";
}

// Runs each kind of workflow to success. Three rows exchange a code, and the system-browser row
// brings a device token in its address; all must end with the same stored token and principal.
TEST_F(Authorization, EachKindExchangesOrChecksAndStores) {
    struct Row {
        const char* id;
        const char* type;
        const char* url;
        const char* grant;   // grant_type of the one request
        const char* client;  // its client_id
        // The number expected in the "is a new dt" log line; only the jump row has 1.
        int newDeviceToken;
    };
    const Row rows[] = {
        {"susi_auth_workflow", "", "https://signin-return.lumaris.orvex.example/?code=c1", "device", "app-7",
         0},
        {"jump_url_handling_required", "", "https://signin-return.lumaris.orvex.example/?code=c1&state=s",
         "device", "app-7", 1},
        {"susi_auth_external_browser_workflow", "", "https://signin-return.lumaris.orvex.example/?code=c1",
         "bearer_authorization_code_device", "ext-3", 0},
        {"system_browser_login", "SYSTEM_BROWSER_WORKFLOW", nullptr, "device", "app-7", 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.id);
        // Every row starts again from a fresh fixture, so the stored token and the log lines,
        // counted as exactly one below, belong to this row alone.
        LibRun::TearDown();
        LibRun::SetUp();
        Configure("ext-3", "ext-secret");
        const std::string deviceToken = DeviceToken("U1");
        service_.Script("POST", kTavTokenPath, {Answer(200, TokenAnswer("AT1", deviceToken))});
        const size_t before = service_.RequestsFor("POST", kTavTokenPath).size();
        // The row without an address gets one here, since it must carry the device token made
        // above.
        const std::string url = row.url ? row.url : "https://r.example.test/?device_token=" + deviceToken;
        auto result = api_.ProcessAuthorizationResult(WorkflowResult(row.id, "inst-1", "", row.type, url));
        EXPECT_EQ(result.GetStatus().value(), 0);
        ASSERT_NE(result.GetResult(), nullptr);
        EXPECT_TRUE(result.GetResult()->GetText().empty());
        auto requests = service_.RequestsFor("POST", kTavTokenPath);
        // Drops the requests logged before the call, leaving those that processing the result
        // caused.
        requests.erase(requests.begin(), requests.begin() + before);
        if (row.url) {
            // One exchange of the code (the identity update may then fetch the token answer).
            std::vector<LoggedRequest> exchanges;
            for (const auto& request : requests)
                if (FormValue(request.body, "code") == "c1") exchanges.push_back(request);
            requests = exchanges;
        }
        ASSERT_EQ(requests.size(), 1u);
        if (row.url) {
            EXPECT_EQ(FormValue(requests[0].body, "grant_type"), row.grant);
            EXPECT_EQ(FormValue(requests[0].body, "code"), "c1");
            EXPECT_EQ(FormValue(requests[0].body, "client_id"), row.client);
        } else {
            // The device token read from the address is tried once before it is kept.
            EXPECT_NE(requests[0].body.find(deviceToken), std::string::npos);
        }
        EXPECT_EQ(StoredDeviceToken(), deviceToken);
        EXPECT_TRUE(OsUserItemStored());
        EXPECT_EQ(LinesWith("ProcessAuthorizationResult - is a new dt : " + std::to_string(row.newDeviceToken)).size(), 1u);
        EXPECT_EQ(LinesWith("ProcessAuthorizationResult Status: Success").size(), 1u);
        // Identity update with the token answer: the session store holds the new token, helper or not.
        EXPECT_EQ(api_.GetInMemoryStorage()->GetPrincipal(), deviceToken);
        auto principal = api_.GetPrincipal();
        ASSERT_EQ(principal.GetStatus().value(), 0);
        ASSERT_NE(principal.GetResult(), nullptr);
        EXPECT_EQ(principal.GetResult()->GetDeviceToken(), deviceToken);
        EXPECT_EQ(principal.GetResult()->GetUserGuid(), "U1");
        EXPECT_EQ(principal.GetResult()->GetIdentifierForTavInteraction(),
                  ZolLibFactory::GetInstance()->GetIdentifierForTAVInteraction(true));
        EXPECT_TRUE(principal.GetResult()->GetExtra().empty());
        // The token itself must not appear in the log, even though the steps around it are logged.
        EXPECT_TRUE(LinesWith(deviceToken).empty());
    }
}

// The jump workflow's instance id selects the client its workflow was built for.
TEST_F(Authorization, JumpWorkflowExchangesWithTheClientOfItsInstance) {
    Configure();
    SignIn(DeviceToken("U1"));
    // The answers are used in order: the 400 with a jump address turns the token request into
    // status 317 with a workflow, and the 200 then serves the exchange of that workflow's code and
    // brings the token of U2.
    service_.Script("POST", kTavTokenPath,
                    {Answer(400, "{\"error\":\"interaction_required\",\"jump\":\"https://jump.example.test/j\"}"),
                     Answer(200, TokenAnswer("AT1", DeviceToken("U2")))});
    // Asks for "jump-client" so that its id can be told apart from app-7, which the jump row of
    // the previous test gets with the instance id "inst-1".
    auto jump = ZolCommonLib::GetInstance()->TavAccessTokenInternal("jump-client", "", true);
    ASSERT_EQ(jump.GetStatus().value(), 317);
    const Json::Value workflow = signin_tests::ParseJsonText(jump.GetResult()->GetWorkflow());
    const std::string instanceId = workflow["instanceId"].asString();
    ASSERT_FALSE(instanceId.empty());
    // Counted after the jump request, so that index "before" below is the first request of the
    // exchange.
    const size_t before = service_.RequestsFor("POST", kTavTokenPath).size();
    auto result = api_.ProcessAuthorizationResult(
        WorkflowResult("jump_url_handling_required", instanceId, "", "", kIntercept + "?code=c2"));
    EXPECT_EQ(result.GetStatus().value(), 0);
    auto requests = service_.RequestsFor("POST", kTavTokenPath);
    // More than one request is allowed, because the identity update may send another after the
    // exchange.
    ASSERT_GT(requests.size(), before);
    EXPECT_EQ(FormValue(requests[before].body, "code"), "c2");
    EXPECT_EQ(FormValue(requests[before].body, "client_id"), "jump-client");
    EXPECT_EQ(StoredDeviceToken(), DeviceToken("U2"));
    EXPECT_EQ(LinesWith("ProcessAuthorizationResult - is a new dt : 1").size(), 1u);
}

// Covers results refused before any request and ones the service turns down. The rows share one
// library: each must leave nothing stored, so the next starts from the same state.
TEST_F(Authorization, FailuresStoreNothing) {
    struct Row {
        const char* id;
        const char* type;
        const char* url;
        int tokenStatus;  // 0: no request expected
        const char* answer;
        int expected;
    };
    // The first three rows, an error address, an empty code and a type that does not fit the
    // workflow, give 236 with no request sent. The last two differ only in the service's error:
    // invalid_grant gives 303 and access_denied 301.
    const Row rows[] = {
        {"susi_auth_workflow", "", "https://r.example.test/?error=access_denied", 0, "", 236},
        {"susi_auth_workflow", "", "https://signin-return.lumaris.orvex.example/?code=", 0, "", 236},
        {"system_browser_login", "OTHER_TYPE", "https://r.example.test/?device_token=abc", 0, "", 236},
        {"susi_auth_workflow", "", "https://signin-return.lumaris.orvex.example/?code=c1", 400,
         "{\"error\":\"invalid_grant\"}", 303},
        {"system_browser_login", "SYSTEM_BROWSER_WORKFLOW", "https://r.example.test/?device_token=forged",
         400, "{\"error\":\"invalid_grant\"}", 303},
        {"system_browser_login", "SYSTEM_BROWSER_WORKFLOW", "https://r.example.test/?device_token=forged",
         400, "{\"error\":\"access_denied\"}", 301},
    };
    Configure();
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.id) + " " + row.url);
        // Rows that expect no request still get a scripted answer, a 500, and the count below
        // shows whether one was sent after all.
        service_.Script("POST", kTavTokenPath, {Answer(row.tokenStatus ? row.tokenStatus : 500, row.answer)});
        const size_t before = service_.RequestsFor("POST", kTavTokenPath).size();
        auto result = api_.ProcessAuthorizationResult(WorkflowResult(row.id, "", "", row.type, row.url));
        EXPECT_EQ(result.GetStatus().value(), row.expected);
        EXPECT_EQ(service_.RequestsFor("POST", kTavTokenPath).size() - before, row.tokenStatus ? 1u : 0u);
        EXPECT_TRUE(StoredDeviceToken().empty());
        EXPECT_FALSE(OsUserItemStored());
    }
    // With nothing stored, reading the principal gives 218, the code MapPrincipalReadStatus uses
    // for no principal, and there is no result object.
    EXPECT_EQ(api_.GetPrincipal().GetStatus().value(), 218);
    EXPECT_EQ(api_.GetPrincipal().GetResult(), nullptr);
}

// A code counts only at the intercept URL of its workflow: the sign-in page's redirect origin, or
// the redirect a jump workflow was built with.
TEST_F(Authorization, ACodeIsTakenOnlyAtTheWorkflowsInterceptUrl) {
    Configure();
    // The intercept URL without its closing slash, so that rows can put other text straight after
    // the host name.
    const std::string origin = kIntercept.substr(0, kIntercept.size() - 1);
    struct Row {
        const char* id;
        std::string url;
        bool taken;
    };
    const Row rows[] = {
        {"susi_auth_workflow", kIntercept + "?code=c9", true},
        {"susi_auth_workflow", kIntercept + "done?code=c9", true},
        {"susi_auth_workflow", "https://evil.example/x?code=c9", false},
        {"susi_auth_workflow", origin + "?code=c9", false},
        {"susi_auth_workflow", origin + ".evil.example/?code=c9", false},
        {"susi_auth_workflow", origin + "@evil.example/?code=c9", false},
        {"susi_auth_workflow", "http://" + origin.substr(8) + "/?code=c9", false},
        {"susi_auth_workflow", "https://evil.example/" + kIntercept + "?code=c9", false},
        {"susi_auth_external_browser_workflow", "https://evil.example/x?code=c9", false},
        {"jump_url_handling_required", "https://back.example.test/cb?code=c9", true},
        {"jump_url_handling_required", "https://back.example.test/cb/x?code=c9", true},
        {"jump_url_handling_required", "https://back.example.test/cbx?code=c9", false},
        {"jump_url_handling_required", kIntercept + "?code=c9", false},
        {"jump_url_handling_required", "https://evil.example/x?code=c9", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.id) + " " + row.url);
        // Signs U1 in again for each row, since a row that was taken leaves U2 stored. The last
        // check can then tell a replaced token from an untouched one.
        SignIn(DeviceToken("U1"));
        std::string instanceId;
        if (std::string(row.id) == "jump_url_handling_required") {
            // A jump workflow of its own, built with the redirect "https://back.example.test/cb".
            service_.Script(
                "POST", kTavTokenPath,
                {Answer(400,
                        "{\"error\":\"interaction_required\",\"jump\":\"https://jump.example.test/j\","
                        "\"redirect_uri\":\"https://back.example.test/cb\"}")});
            // This request uses up the 400 scripted above, and its workflow carries the instance
            // id that links the later result to the ".../cb" redirect.
            auto jump = ZolCommonLib::GetInstance()->TavAccessTokenInternal("", "", true);
            ASSERT_EQ(jump.GetStatus().value(), 317);
            instanceId =
                signin_tests::ParseJsonText(jump.GetResult()->GetWorkflow())["instanceId"].asString();
            ASSERT_FALSE(instanceId.empty());
        }
        // Success is scripted for refused rows too, so a 236 there comes from the check of the
        // address and not from the service.
        service_.Script("POST", kTavTokenPath, {Answer(200, TokenAnswer("AT2", DeviceToken("U2")))});
        // Taken after the jump request, which would otherwise count as an exchange in the refused
        // rows.
        const size_t before = service_.RequestsFor("POST", kTavTokenPath).size();
        auto result = api_.ProcessAuthorizationResult(WorkflowResult(row.id, instanceId, "", "", row.url));
        EXPECT_EQ(result.GetStatus().value(), row.taken ? 0 : 236);
        // A refused address must cause no request at all, so its code never leaves the library; a
        // taken one may cause more than the exchange.
        EXPECT_EQ(service_.RequestsFor("POST", kTavTokenPath).size() > before, row.taken);
        EXPECT_EQ(StoredDeviceToken(), DeviceToken(row.taken ? "U2" : "U1"));
    }
}

// Runs once with an external client id and once with an empty one, where the configured app-7 has
// to stand in. Both must return the two addresses from the service's answer unchanged.
TEST_F(Authorization, SignInAddressesUseTheExternalClientWhenGiven) {
    const std::string body = "{\"internal_url\":\"https://in.example.test/\",\"external_url\":\"https://ex.example.test/\"}";
    for (const char* ext : {"ext-3", ""}) {
        LibRun::TearDown();
        LibRun::SetUp();
        service_.Script("GET", kDelegationUrlsPath, {Answer(200, body)});
        // Counted before Configure, so the single request required below covers configuration and
        // lookup together.
        const size_t before = service_.RequestsFor("GET", kDelegationUrlsPath).size();
        Configure(ext, "ext-secret");
        std::string internalUrl, externalUrl;
        EXPECT_EQ(api_.GetTavSusiInternalExternalBrowserUrls(internalUrl, externalUrl), 0);
        EXPECT_EQ(internalUrl, "https://in.example.test/");
        EXPECT_EQ(externalUrl, "https://ex.example.test/");
        auto requests = service_.RequestsFor("GET", kDelegationUrlsPath);
        requests.erase(requests.begin(), requests.begin() + before);
        ASSERT_EQ(requests.size(), 1u);
        // The first character of ext tells whether it is empty: "ext-3" expects "client_id=ext-3"
        // in the query, and "" expects "client_id=app-7".
        EXPECT_NE(requests[0].query.find(std::string("client_id=") + (*ext ? ext : "app-7")), std::string::npos)
            << requests[0].query;
    }
}

}  // namespace
}  // namespace lib_tests
