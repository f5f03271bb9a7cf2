// The sign-in wrapper over the real controller and library against the fake identity service:
// configuration per environment, the sign-in page, the code hand-over, the profile, refusals and
// their error events, and shutdown while callbacks may come.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "analytics/IngestWrapper.h"
#include "installer/config/ConfigXml.h"
#include "installer/config/tests/ModuleLogCapture.h"
#include "installer/signin/ZOLWrapper.h"
#include "signin/api/tests/LibTestSupport.h"
#include "signin/base/ZolAppLibConfig.h"
#include "signin/controller/ZolController.h"
#include "testing/fixtures/SignedInRoad.h"

namespace {

using namespace lib_tests;
using lumaris::testing::kTavProfilePath;
using lumaris::testing::kTavTokenPath;

// The error events the wrapper sent for one API, in order.
std::vector<IngestWrapper::Attributes> ErrorEventsFor(const std::string& api, size_t from) {
    // The comparison with the colon included is a prefix test: "GetSUSIURL:-1:url-empty" belongs
    // to GetSUSIURL, and a longer API name with the same beginning does not match. Events before
    // index from are skipped; callers take that index from EventCount() just ahead of the step
    // they test.
    std::vector<IngestWrapper::Attributes> out;
    const auto events = IngestWrapper::getInstance()->sentEvents();
    for (size_t i = from; i < events.size(); ++i) {
        auto desc = events[i].find("event.error_desc");
        if (desc != events[i].end() && desc->second.rfind(api + ":", 0) == 0) out.push_back(events[i]);
    }
    return out;
}

size_t EventCount() {
    return IngestWrapper::getInstance()->sentEvents().size();
}

class WrapperWorld : public ::testing::Test {
protected:
    void SetUp() override {
        // Every library service (ingest and log collection too) at the fixture.
        Json::Value keys = ServiceKeys(service_);
        keys["signinServices"] = lumaris::testing::SigninServiceKeys(service_.Origin())["signinServices"];
        scope_ = std::make_unique<signin_tests::LogScope>(keys);
        // These resets are static calls on state that outlives a fixture, so a shutdown or a
        // cached answer from an earlier test does not carry over into this one.
        HttpRequest::ResetShutdown();
        ZolAppLib::Shutdown();
        TAVConnector::ClearAllCaches();
        config_ = std::make_unique<ConfigXml>();  // inside the profile: it looks up a user folder
        config_->setEnvironment("PROD");
        IngestWrapper::getInstance();
        // A script with a single answer serves repeated requests: the sign-in test sends two token
        // requests against this one. A test that needs another answer scripts the same path again.
        service_.Script("POST", kTavTokenPath, {Answer(200, TokenAnswer("at-1", DeviceToken("U1")))});
        service_.Script("POST", kTavProfilePath, {Answer(200, kProfile)});
    }
    // The order matters. The wrapper goes first, then the controller is given up to 30 seconds to
    // finish its work, then the library shuts down. The profile goes last, as the steps before it
    // may still use it.
    void TearDown() override {
        wrapper_.reset();
        ZoluHelper::ReleaseInstanceAndWait(30000);
        ZolAppLib::Shutdown();
        TAVConnector::ClearAllCaches();
        scope_.reset();
    }
    // The wrapper keeps a raw pointer to config_ and a callback into this fixture, so both must
    // outlive it. The returned reference is valid until the next Make() or wrapper_.reset().
    ZOLWrapper& Make(ZOLWrapper::Timeouts timeouts = Quick()) {
        ZOLWrapper::Context context;
        context.config = config_.get();
        context.locale = [] { return std::string("en_US"); };
        // Reads the flag when it is called, not when the wrapper is made, so a test can change
        // ssoInfo_ without building a new wrapper.
        context.ssoInfoShown = [this] { return ssoInfo_; };
        context.timeouts = timeouts;
        wrapper_ = std::make_unique<ZOLWrapper>(context);
        return *wrapper_;
    }
    ZOLWrapper& Started() {
        auto& wrapper = Make();
        // EXPECT rather than ASSERT, because a fatal assertion returns without a value and cannot
        // be used in a function that returns a reference.
        EXPECT_TRUE(wrapper.initializeZolWrapper("LumarisInstaller_v1_0", "secret-1", "openid"));
        EXPECT_TRUE(wrapper.waitForZOLReadyCB());
        return wrapper;
    }
    // Hang guards only: each wait ends as soon as its callback comes.
    static ZOLWrapper::Timeouts Quick() { return {30000, 30000, 30000, 30000}; }
    // Stores a user as an earlier sign-in would have. It has to run before the wrapper starts if
    // the start is to find that user. A failed ASSERT here leaves only this helper, not the
    // calling test.
    void SignInStored() {
        ASSERT_EQ(UserPrincipalManager::Create()->SavePrincipal(DeviceToken("U1"), "", false, kProfile), 0);
    }
    size_t Seen(const std::string& path) const { return service_.RequestsFor("POST", path).size(); }

    // The user ID carries a suffix here, while the tests expect getUserGuid to return plain "U1",
    // the name given to DeviceToken.
    const std::string kProfile = R"({"userId":"U1@OrvexID","email":"u@example.test"})";
    IdentityServiceFixture service_;
    std::unique_ptr<signin_tests::LogScope> scope_;
    std::unique_ptr<ConfigXml> config_;
    bool ssoInfo_ = false;
    // Declared last and so destroyed first, ahead of the configuration and the fixture members it
    // refers to.
    std::unique_ptr<ZOLWrapper> wrapper_;
};

TEST_F(WrapperWorld, EnvironmentOfTheConfiguration) {
    struct Case {
        const char* word;
        uint32_t environment;
    };
    // Three words select environment 2. An empty word gives the same 5 as "PROD", so an unset
    // environment means production.
    const Case cases[] = {{"STAGE", 2}, {"STG", 2}, {"TEST", 2}, {"PROD", 5}, {"", 5}};
    auto& wrapper = Make();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.word);
        // One wrapper serves all rows: it reads the environment through its pointer on each call,
        // so the change takes effect without a new wrapper.
        config_->setEnvironment(c.word);
        // A new capture for each row, so the expected log line must come from this row's call.
        ModuleLogCapture log;
        auto record = wrapper.initZolAppLibConfig("cid", "csecret", "openid");
        ASSERT_TRUE(record);
        EXPECT_EQ(record->Environment, c.environment);
        // The application ID and version are the wrapper's own fixed values; only the client ID
        // and secret checked below come from the arguments.
        EXPECT_EQ(record->AppID, "LumarisInstaller1");
        EXPECT_EQ(record->AppVersion, "2.1");
        EXPECT_EQ(record->ClientID, "cid");
        EXPECT_EQ(record->ClientSecret, "csecret");
        EXPECT_FALSE(record->ExternalBrowserClient.Enabled);
        EXPECT_TRUE(log.Has(30, "Inside initZolAppLibConfig. Environment: " + std::to_string(c.environment)));
        for (const auto& line : log.All()) EXPECT_EQ(line.message.find("csecret"), std::string::npos);
    }
}

TEST_F(WrapperWorld, WorkflowTextsForTheSigninPage) {
    struct Case {
        std::string workflow;
        bool ok;
        std::string url, error, eventValue;
    };
    const std::string good =
        R"({"id":"susi_auth_workflow","type":"EMBEDDED_BROWSER_AUTH_WORKFLOW","entryUrl":"https://127.0.0.1/a?x=1"})";
    // The checks are told apart by their error: text that is not JSON, the right type without a
    // URL, and a wrong type. The last row has a usable URL and is refused all the same, so the
    // type decides before the URL can count.
    const Case cases[] = {
        {good, true, "https://127.0.0.1/a?x=1", "", ""},
        {"{not json", false, "", "parsing-failed", "{not json"},
        {R"({"id":"susi_auth_workflow","type":"EMBEDDED_BROWSER_AUTH_WORKFLOW"})", false, "", "url-empty", ""},
        {R"({"id":"susi_auth_workflow","type":"SYSTEM_BROWSER_WORKFLOW","entryUrl":"https://127.0.0.1/a"})", false,
         "", "invalid-id/type", "id : susi_auth_workflow, type : SYSTEM_BROWSER_WORKFLOW"},
    };
    auto& wrapper = Make();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.workflow);
        const size_t before = EventCount();
        // Starts with a value so that the checks can see whether a refused workflow clears it.
        std::string url = "old", error;
        EXPECT_EQ(wrapper.parseWorkflowResultForSUSI(c.workflow, url, error), c.ok);
        EXPECT_EQ(error, c.error);
        if (c.ok) {
            EXPECT_EQ(url, c.url);
            EXPECT_TRUE(ErrorEventsFor("GetSUSIURL", before).empty());
            continue;
        }
        // After a parsing failure the content of url is left open, so callers should go by the
        // return value. The other two refusals empty it.
        if (c.error != "parsing-failed") {
            EXPECT_EQ(url, "");
        }
        auto events = ErrorEventsFor("GetSUSIURL", before);
        ASSERT_EQ(events.size(), 1u);
        // The description is built as API, code and reason, for example "GetSUSIURL:-1:url-empty".
        EXPECT_EQ(events[0]["event.error_desc"], "GetSUSIURL:-1:" + c.error);
        // An empty eventValue in the table means that the field is not checked for that row, not
        // that it must be empty.
        if (!c.eventValue.empty()) {
            EXPECT_EQ(events[0]["event.value"], c.eventValue);
        }
    }
}

TEST_F(WrapperWorld, CodeHandOverNeedsAWorkflowAndAToken) {
    auto& wrapper = Make();
    std::string error;
    EXPECT_FALSE(wrapper.storeDeviceToken("c7", error));
    EXPECT_EQ(error, "workflowResult-empty");
    // Both inputs are lacking here and the error names the workflow, so that check comes before
    // the one for the token.
    EXPECT_FALSE(wrapper.storeDeviceToken("", error));
    EXPECT_EQ(error, "workflowResult-empty");
    // Puts a workflow in place without a controller, which lets the next call get as far as the
    // token check.
    wrapper.addWorkflowresultToMap(0, R"({"id":"susi_auth_workflow","interceptUrl":"https://127.0.0.1/"})");
    EXPECT_FALSE(wrapper.storeDeviceToken("", error));
    EXPECT_EQ(error, "devicetoken-empty");
    EXPECT_EQ(Seen(kTavTokenPath), 0u);
}

// The whole road: start, the sign-in page, the code hand-over, the signed-in user and the profile.
TEST_F(WrapperWorld, SignsInThroughThePageCode) {
    // The capture starts before the wrapper does, so the search for the secret at the end also
    // covers the log lines of the start.
    ModuleLogCapture log;
    auto& wrapper = Started();
    EXPECT_EQ(wrapper.getNetworkState(), kNetworkStateReachable);
    EXPECT_FALSE(wrapper.isDeviceTokenPresent());

    std::string url;
    SignInResult info;
    ASSERT_TRUE(wrapper._getSUSIURL(url, info)) << info.text;
    EXPECT_EQ(info.code, 0);
    // A prefix test: the URL must begin with the service's authorize path, and whatever query
    // follows is not compared.
    EXPECT_EQ(url.rfind(service_.Origin() + lumaris::testing::kTavAuthorizePath, 0), 0u) << url;

    std::string error;
    ASSERT_TRUE(wrapper.storeDeviceToken("c7", error)) << error;
    auto exchanges = service_.RequestsFor("POST", kTavTokenPath);
    ASSERT_EQ(exchanges.size(), 1u);
    EXPECT_NE(exchanges[0].body.find("code=c7"), std::string::npos) << exchanges[0].body;
    std::string guid;
    EXPECT_TRUE(wrapper.getUserGuid(guid));
    EXPECT_EQ(guid, "U1");
    EXPECT_TRUE(wrapper.isDeviceTokenPresent());

    std::string profile;
    ASSERT_TRUE(wrapper.getTAVProfile(profile, error)) << error;
    EXPECT_NE(profile.find("\"access_token\":\"at-1\""), std::string::npos) << profile;
    // The first token request exchanged the code; fetching the profile made the second, which
    // brought the access token "at-1" that appears in the profile text.
    EXPECT_EQ(Seen(kTavTokenPath), 2u);

    std::string deviceId;
    EXPECT_TRUE(wrapper.getTAVDeviceID(deviceId));
    EXPECT_FALSE(deviceId.empty());
    // Neither the secret nor the code's value reaches the log.
    for (const auto& line : log.All()) {
        EXPECT_EQ(line.message.find("secret-1"), std::string::npos) << line.message;
        EXPECT_EQ(line.message.find("code=c7"), std::string::npos) << line.message;
    }
}

TEST_F(WrapperWorld, RefusedCodeFailsWithOneErrorEvent) {
    // Takes the place of the successful answer from SetUp, so the exchange of the code is refused.
    service_.Script("POST", kTavTokenPath, {Answer(400, R"({"error":"invalid_grant"})")});
    auto& wrapper = Started();
    std::string url, error;
    SignInResult info;
    ASSERT_TRUE(wrapper._getSUSIURL(url, info)) << info.text;
    // Counted after the sign-in page has been fetched, so only events from the hand-over are
    // examined.
    const size_t before = EventCount();
    EXPECT_FALSE(wrapper.storeDeviceToken("c7", error));
    EXPECT_EQ(error, "303 : TAV Error : Invalid Grant");
    auto events = ErrorEventsFor("StoreDeviceToken", before);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["event.subcategory"], "Boot Strap");
    EXPECT_EQ(events[0]["event.error_code"], "705");
    EXPECT_EQ(events[0]["event.error_type"], "yvm");
    // The same failure has two forms: the caller's text puts spaces around the colon after 303,
    // while the event has the API name in front and no spaces there.
    EXPECT_EQ(events[0]["event.error_desc"], "StoreDeviceToken:303:TAV Error : Invalid Grant");
    std::string guid;
    EXPECT_FALSE(wrapper.getUserGuid(guid));
}

TEST_F(WrapperWorld, BrowserSigninHandsOverADeviceToken) {
    // With this flag set, storeDeviceToken takes its argument as a finished device token. Without
    // it, as in SignsInThroughThePageCode, the argument is a code to be exchanged.
    ssoInfo_ = true;
    auto& wrapper = Started();
    std::string url, error;
    SignInResult info;
    ASSERT_TRUE(wrapper._getSUSIURL(url, info)) << info.text;
    ASSERT_TRUE(wrapper.storeDeviceToken(DeviceToken("U1"), error)) << error;
    // The device token is stored as it is: no code goes to the service.
    for (const auto& request : service_.RequestsFor("POST", kTavTokenPath))
        EXPECT_EQ(request.body.find("authorization_code"), std::string::npos) << request.body;
    std::string guid;
    EXPECT_TRUE(wrapper.getUserGuid(guid));
    EXPECT_EQ(guid, "U1");
}

TEST_F(WrapperWorld, SigninPageAfterAnEarlierRequestFoundAUser) {
    SignInStored();
    auto& wrapper = Started();
    std::string url, error;
    SignInResult info;
    EXPECT_FALSE(wrapper._getSUSIURL(url, info));
    // Code 1 separates a user who is already signed in from a real failure, which gives -1. Both
    // return false, so a caller must look at the code.
    EXPECT_EQ(info.code, 1);
    EXPECT_EQ(info.text, "User-Already-SignedIn");

    // The principal is held in two places, the stored one and the copy in memory. Both are cleared
    // so that the next request finds no user and asks for a new page.
    ASSERT_EQ(UserPrincipalManager::Create()->RemovePrincipal(), 0);
    orvex::zol::internal::InMemoryStorage::GetInstance()->SetPrincipal("");
    SignInResult again;
    ASSERT_TRUE(wrapper._getSUSIURL(url, again)) << again.text;
    EXPECT_EQ(again.code, 0);
    EXPECT_FALSE(url.empty());
}

TEST_F(WrapperWorld, ProfileNeedsSuccessAndAPayload) {
    SignInStored();
    auto& wrapper = Started();
    service_.Script("POST", kTavTokenPath, {Answer(401, R"({"error":"invalid_token"})")});
    // The start of a signed-in user may already have fetched an access token. With the caches
    // emptied, the profile call has to ask the service again and meets the scripted 401.
    TAVConnector::ClearAllCaches();
    std::string profile = "old", error;
    const size_t before = EventCount();
    EXPECT_FALSE(wrapper.getTAVProfile(profile, error));
    // A failed call leaves the caller's string as it was, so old content must not be taken for a
    // new profile.
    EXPECT_EQ(profile, "old");
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(ErrorEventsFor("GetTAVProfile", before).size(), 1u);
}

// The wrapper is made but not initialized. Calls that need the controller return false at once
// instead of waiting for an answer that cannot come.
TEST_F(WrapperWorld, NoControllerAnswersFalse) {
    auto& wrapper = Make();
    std::string text, error;
    SignInResult info;
    EXPECT_FALSE(wrapper._getSUSIURL(text, info));
    EXPECT_EQ(info.code, -1);
    EXPECT_FALSE(wrapper.getTAVProfile(text, error));
    EXPECT_FALSE(wrapper.getUserGuid(text));
    EXPECT_FALSE(wrapper.isDeviceTokenPresent());
    EXPECT_FALSE(wrapper.getTAVDeviceID(text));
    // With nothing started there is nothing to wait for, so this returns true. On its own, true
    // does not prove that sign-in can be used.
    EXPECT_TRUE(wrapper.waitForZOLReadyCB());
}

TEST_F(WrapperWorld, ProxyCredentialsResetTheNetworkState) {
    auto& wrapper = Started();
    EXPECT_EQ(wrapper.getNetworkState(), kNetworkStateReachable);
    EXPECT_TRUE(wrapper.setProxyCredentials("puser", "ppass", true));
    std::string user, password;
    ASSERT_TRUE(wrapper.getProxyCredentials(user, password));
    EXPECT_EQ(user, "puser");
    EXPECT_EQ(password, "ppass");
    // The state was reachable before the credentials were set, so this shows only that it stays
    // so. NetworkWorkflowsSetTheNetworkState covers the return from the offline and proxy states.
    EXPECT_EQ(wrapper.getNetworkState(), kNetworkStateReachable);
}

// A signed-in start whose profile answer comes late: the wrapper goes while the controller may still
// call back; the callback finds no wrapper (the sanitizers see no use after free).
TEST_F(WrapperWorld, GoesWhileTheControllerMayCallBack) {
    SignInStored();
    ScriptedAnswer slow = Answer(200, kProfile);
    // The delay keeps the profile answer outstanding when the wrapper is destroyed. For the same
    // reason the loop uses Make() and not Started(), which would wait for the ready callback.
    slow.delayMs = 300;
    service_.Script("POST", kTavProfilePath, {slow});
    // Repeating it also starts a new wrapper while the answer meant for the previous one may still
    // be on its way.
    for (int round = 0; round < 3; ++round) {
        auto& wrapper = Make();
        ASSERT_TRUE(wrapper.initializeZolWrapper("LumarisInstaller_v1_0", "secret-1", "openid"));
        wrapper_.reset();
    }
    // A second start on one wrapper is refused.
    auto& wrapper = Make();
    ASSERT_TRUE(wrapper.initializeZolWrapper("c", "s", "o"));
    EXPECT_FALSE(wrapper.initializeZolWrapper("c", "s", "o"));
}

}  // namespace

namespace {

// The library's offline and proxy workflows (what it sends when a request cannot reach the service)
// set the network state until proxy credentials are set.
TEST_F(WrapperWorld, NetworkWorkflowsSetTheNetworkState) {
    struct Case {
        const char* id;
        int32_t state;
    };
    // The type sent is the same for every row, so the ID alone selects the state. The last row is
    // an ordinary sign-in workflow and must leave the network reachable.
    const Case cases[] = {{"MACHINE_OFFLINE", kNetworkStateOffline},
                          {"PROXY_AUTH_REQUIRED_SYSTEM_PREF", kNetworkStateProxyAuth},
                          {"PROXY_AUTH_REQUIRED_SYSTEM_PREF_RESIDUAL", kNetworkStateProxyAuth},
                          {"susi_auth_workflow", kNetworkStateReachable}};
    auto& wrapper = Started();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        // Calls the handler directly, so no real network failure is needed to reach these states.
        wrapper.onWorkflow(std::string(R"({"id":")") + c.id + R"(","type":"EMBEDDED_BROWSER_AUTH_WORKFLOW"})");
        EXPECT_EQ(wrapper.getNetworkState(), c.state);
        // Also prepares the next row: without this reset, the sign-in row would still find the
        // proxy state of the row before it.
        EXPECT_TRUE(wrapper.setProxyCredentials("u", "p", false));
        EXPECT_EQ(wrapper.getNetworkState(), kNetworkStateReachable);
    }
}

}  // namespace
