// The controller over the real library against the fake identity and delegation services: the
// external-browser sign-in workflow, news from other applications through the real watcher, and the
// synchronous continuation.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <map>

#include "signin/api/ZolCommonLib.h"
#include "signin/api/tests/LibTestSupport.h"
#include "signin/controller/ZolLibraryApi.h"
#include "signin/controller/tests/ControllerTestSupport.h"
#include "signin/http/FileWatchObserver.h"
#include "signin/http/ZolSSOHandler.h"
#include "signin/platform/ZolFileUtils.h"

namespace {

using namespace lib_tests;
using controller_tests::Callbacks;
using controller_tests::kHang;
using lumaris::testing::kDelegationUrlsPath;
using lumaris::testing::kTavAuthorizePath;
using lumaris::testing::kTavProfilePath;
using lumaris::testing::kTavTokenPath;
using orvex::zol::internal::RecordedControllerEvent;
using orvex::zol::internal::TakeRecordedControllerEvents;
using orvex::zolcontroller::MakeZolLibApi;
using orvex::zolcontroller::ZolController;
namespace fswatch = orvex::zol::internal::fswatch;

// GetCurrentUserGuid gives the part of userId before the "@", so a controller that has taken this
// profile in answers "U1". The same text is compared whole with the profile JSON after a finished
// sign-in, so its spelling and spacing matter.
const std::string kProfile = R"({"userId":"U1@OrvexID"})";

// The dict text goes between the plist tags unescaped, so callers pass finished plist XML. The
// file lands under the current scope's profile root, and Begin replaces that scope, so call this
// after Begin. The tests also call it before Start, so that the setting is in place whenever the
// controller reads it.
void PutPreferences(signin_tests::LogScope& scope, const std::string& file, const std::string& dict) {
    const std::string folder = scope.Profile().Root() + "/Library/Preferences";
    lumaris::testing::MakeDirs(folder);
    lumaris::testing::WriteFile(folder + "/" + file,
                                "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">" + dict +
                                    "</plist>\n");
}

// An ASSERT macro can stand only in a function that returns void. A failed write leaves this
// helper but not the calling test, which goes on and then fails on its later waits.
void WriteFlag(const std::string& path, const std::string& text) {
    ASSERT_TRUE(signin_tests::WriteUsersFile(path, text)) << path;
}

// The whole record is taken and only one function's events of one sub-type are kept; the others
// taken with them are lost. A test that needs two sub-types must therefore take the record once
// and filter it itself.
std::vector<RecordedControllerEvent> EventsOf(int subType) {
    std::vector<RecordedControllerEvent> found;
    for (auto& event : TakeRecordedControllerEvents())
        if (event.subType == subType && event.function == "SubmitZolWorkflowIngestEventForWorkflow")
            found.push_back(event);
    return found;
}

// gtest calls Begin and End once around each test. A test with a table of cases calls End and then
// Begin again at the top of each round, so every case gets its own profile, library state and
// callbacks. Only the fake service lives through all rounds, which is why requests are counted
// from a baseline.
class FixtureRuns : public ::testing::Test {
protected:
    void SetUp() override { Begin(Json::Value(Json::objectValue)); }
    void TearDown() override { End(); }
    // A fresh world: profile, library, services scripted for a signed-in user's token and profile.
    void Begin(const Json::Value& extraKeys) {
        Json::Value keys = ServiceKeys(service_);
        // Extra keys are laid over the service's keys, so a caller's key of the same name wins.
        // They must be complete before the log scope is built from them.
        for (const auto& name : extraKeys.getMemberNames()) keys[name] = extraKeys[name];
        scope_ = std::make_unique<signin_tests::LogScope>(keys);
        controller_tests::LogDebugLines(*scope_);
        // The request shutdown mark, the library, the connector caches and the in-memory principal
        // belong to the process and not to the fixture. Without these resets a case would start
        // with what the case before it left, for example still signed in.
        HttpRequest::ResetShutdown();
        ZolAppLib::Shutdown();
        TAVConnector::ClearAllCaches();
        InMemoryStorage::GetInstance()->SetPrincipal("");
        TakeRecordedControllerEvents();
        callbacks_ = std::make_unique<Callbacks>();
        seen_.clear();
        // The service keeps its request log from case to case. The count for each method and path
        // is stored here, before the controller exists, so RequestsFor can skip what earlier cases
        // sent.
        for (const auto& request : service_.Requests()) ++seen_[request.method + " " + request.path];
        service_.Script("POST", kTavTokenPath, {Answer(200, TokenAnswer("at-1", DeviceToken("U1")))});
        service_.Script("POST", kTavProfilePath, {Answer(200, kProfile)});
    }
    void End() {
        // The controller goes first, because its destruction joins its requests, and those use the
        // library, the callbacks and the log scope. The scope goes last, so that the shutdown
        // steps in between still run against this case's profile and not another one.
        controller_.reset();
        ZoluHelper::ReleaseInstanceAndWait(30000);
        ZolAppLib::Shutdown();
        TAVConnector::ClearAllCaches();
        ZolCommonLib::GetInstance()->SetExternalBrowserClient({});
        InMemoryStorage::GetInstance()->SetPrincipal("");
        scope_.reset();
    }
    // The two client ids tell the requests apart: "app-7" must show up in the authorize address
    // and "ext-3" in the delegation service's query. Without the flag the external-browser client
    // keeps its default values.
    ZolAppLibConfig Config(bool externalBrowser = false) const {
        ZolAppLibConfig config("RefApp", "9", "app-7", "sec-9", "openid,profile", false, 5, 0, false);
        if (externalBrowser) {
            config.ExternalBrowserClient.ClientID = "ext-3";
            config.ExternalBrowserClient.ClientSecret = "ext-secret";
            config.ExternalBrowserClient.Enabled = true;
        }
        return config;
    }
    // Constructed, started with the recurring checks; the initial profile request (id 1) answered.
    ZolController& Start(const ZolAppLibConfig& config) {
        // The wait for the first callback fixes the numbering that the tests rely on: event 0 is
        // the start's own answer, so the first thing a test causes is event 1 and is awaited with
        // Wait(2). The check is an EXPECT because an ASSERT cannot return a reference. The
        // returned reference is valid only until controller_ is reset.
        controller_ = std::make_unique<ZolController>(config, MakeZolLibApi());
        controller_->InitializeProfileUpdates(callbacks_->DataReady(), callbacks_->WorkflowReady(), 5000);
        controller_->InitializeWorkflows(orvex::zol::ZolAppRuntimeConfig("en_US", "RefApp", "9"), true);
        EXPECT_TRUE(callbacks_->Wait(1));
        return *controller_;
    }
    void SaveDeviceToken(const std::string& deviceToken) {
        ASSERT_EQ(UserPrincipalManager::Create()->SavePrincipal(deviceToken, "", false, "{}"), 0);
    }
    // Lines of every log file of the scope.
    std::vector<std::string> LogLinesWith(const std::string& text) {
        std::vector<std::string> files, lines;
        // The name pattern takes in every file of the log folder, so a count made from these lines
        // does not depend on which log file a line went to.
        orvex::zol::internal::ZolFileUtils::FindFilesMatching(scope_->LogFolder(), {"*"}, files);
        for (auto& file : files)
            for (auto& line : signin_tests::LinesWith(file, text)) lines.push_back(line);
        return lines;
    }
    // The service's requests for the path since the case began.
    std::vector<lumaris::testing::LoggedRequest> RequestsFor(const std::string& method, const std::string& path) {
        auto requests = service_.RequestsFor(method, path);
        // A path with no earlier requests gets a baseline of 0 from the map's operator[]. With 2
        // requests logged before the case and 3 now, the first 2 are erased and 1 is returned. The
        // min keeps the erase within the list if the service reports fewer requests than the
        // baseline.
        const size_t seen = std::min(requests.size(), seen_[method + " " + path]);
        requests.erase(requests.begin(), requests.begin() + static_cast<std::ptrdiff_t>(seen));
        return requests;
    }

    // Members are destroyed in reverse order of declaration. The controller therefore goes before
    // the callbacks it calls, and the service that everything talks to goes last. Keep this order
    // when adding members.
    IdentityServiceFixture service_;
    std::unique_ptr<signin_tests::LogScope> scope_;
    std::unique_ptr<Callbacks> callbacks_;
    std::unique_ptr<ZolController> controller_;
    std::map<std::string, size_t> seen_;  // requests by "METHOD /path" before the case began
};

// A signed-out sign-in with the external-browser client enabled and the setting on: the delegation
// service's addresses, or the embedded workflow when it fails; event 13 either way.
TEST_F(FixtureRuns, SignedOutSignInGoesToTheSystemBrowserUnlessDelegationFails) {
    struct Case {
        const char* name;
        int delegationStatus;
        bool converted;
        int eventStatus;
    };
    // Both cases get the same body with both addresses, so the HTTP status alone decides whether
    // the workflow is converted. The last column is the status expected in event 13: 0 when
    // converted, 256 when the embedded workflow is kept.
    const Case cases[] = {{"delegation answers", 200, true, 0}, {"delegation fails", 500, false, 256}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        End();
        Begin(Json::Value(Json::objectValue));
        PutPreferences(*scope_, "com.orvex.ZOL.Config.plist", "<dict><key>EnableExternalBrowserAuth</key><true/></dict>");
        const std::string internalUrl = service_.Url("/delegation/internal?s=1");
        const std::string externalUrl = service_.Url("/delegation/external");
        service_.Script("GET", kDelegationUrlsPath,
                        {Answer(c.delegationStatus, R"({"internal_url":")" + internalUrl + R"(","external_url":")" +
                                                        externalUrl + R"("})")});
        auto& controller = Start(Config(true));
        // Events recorded during construction and start are thrown away here, so that the single
        // event 13 counted below can only come from the sign-in.
        TakeRecordedControllerEvents();
        const auto id = controller.SignInWithoutSpinner();
        ASSERT_TRUE(callbacks_->Wait(2));
        EXPECT_EQ(callbacks_->Events()[1], "workflow-ready " + std::to_string(id));
        const auto descriptor = signin_tests::ParseJsonText(controller.GetWorkflow(id));
        // The trailing "&" makes the match cover the whole client id, so an id that merely begins
        // with "app-7" would fail. The rest of the authorize address is left open:
        // rfind(authorize, 0) returns 0 exactly when the address begins with this text.
        const std::string authorize = service_.Url(kTavAuthorizePath) + "?client_id=app-7&";
        EXPECT_EQ(descriptor["type"].asString(), "EMBEDDED_BROWSER_AUTH_WORKFLOW");
        if (c.converted) {
            EXPECT_EQ(descriptor["id"].asString(), "susi_auth_external_browser_workflow");
            EXPECT_EQ(descriptor["entryUrl"].asString(), internalUrl);
            // The descriptor format's keys of these two end with a space.
            EXPECT_EQ(descriptor["externalBrowserAuthWFUrl "].asString(), externalUrl);
            EXPECT_EQ(descriptor["originalEntryUrl "].asString().rfind(authorize, 0), 0u)
                << descriptor["originalEntryUrl "].asString();
        } else {
            EXPECT_EQ(descriptor["id"].asString(), "susi_auth_workflow");
            EXPECT_EQ(descriptor["entryUrl"].asString().rfind(authorize, 0), 0u) << descriptor["entryUrl"].asString();
            // A JSON key that is absent also reads as an empty string, so this holds whether the
            // descriptor leaves the external address out or carries it empty.
            EXPECT_EQ(descriptor["externalBrowserAuthWFUrl "].asString(), "");
            EXPECT_EQ(LogLinesWith("Failed to Fetch External Browser Auth from Server.").size(), 1u);
        }
        // The delegation service was asked for the external-browser client's addresses.
        auto asked = RequestsFor("GET", kDelegationUrlsPath);
        ASSERT_EQ(asked.size(), 1u);
        EXPECT_NE(asked[0].query.find("client_id=ext-3"), std::string::npos) << asked[0].query;
        // The event follows the callback on the request's thread.
        ASSERT_EQ(controller.Map().GetRequest(id)->Completion().wait_for(kHang), std::future_status::ready);
        // Taken only after the request's completion is ready; reading right after the callback
        // could find the record still empty.
        auto events = EventsOf(13);
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].status, c.eventStatus);
        EXPECT_EQ(signin_tests::ParseJsonText(events[0].workflowJson)["id"].asString(), descriptor["id"].asString());
        // Converted or not, the workflow waits for the user's result, so exactly one is pending in
        // both cases.
        EXPECT_EQ(controller.PendingWorkflowCount(), 1u);
    }
}

// The device's business parameters of the sign-in address go on to the external address.
TEST_F(FixtureRuns, BusinessParametersReachTheExternalAddress) {
    PutPreferences(*scope_, "com.orvex.ZOL.Config.plist", "<dict><key>EnableExternalBrowserAuth</key><true/></dict>");
    PutPreferences(*scope_, "com.orvex.ZOL.AuthInfo.plist",
                   "<dict><key>AuthInfo</key><dict><key>org</key><string>acme</string></dict></dict>");
    const std::string externalUrl = service_.Url("/delegation/external");
    service_.Script("GET", kDelegationUrlsPath,
                    {Answer(200, R"({"internal_url":")" + service_.Url("/delegation/internal") +
                                     R"(","external_url":")" + externalUrl + R"("})")});
    auto& controller = Start(Config(true));
    // The request is entered in the map by hand, with no work or callbacks of its own. That lets
    // the test choose the sign-in address exactly, instead of taking the one the library would
    // build.
    const unsigned long id = controller.Map().GetNextRequestId();
    controller.Map().AddRequest<orvex::zolcontroller::ProfileApiResult>(id, {}, {}, orvex::zolcontroller::kRequestProfile,
                                                                        {});
    // The address mixes parameters that go on to the external address (hints, puser) with ones
    // that do not (client_id, x). The value "u%40x" is already percent-encoded, so a second
    // encoding or a decoding on the way would show in the result.
    const std::string entry = service_.Url(kTavAuthorizePath) + "?client_id=app-7&hints=h1&x=1&puser=u%40x";
    const std::string susi = R"({"id":"susi_auth_workflow","type":"EMBEDDED_BROWSER_AUTH_WORKFLOW","version":"1",)"
                             R"("instanceId":"b-1","entryUrl":")" + entry + R"("})";
    auto profile = std::make_shared<orvex::zol::GetZolProfileResult>(susi, orvex::zol::ZolProfileData(),
                                                                     orvex::zol::make_error_code(ZolStatusCode(0)));
    // Called directly on the test's thread, so the descriptor can be read on the next line without
    // waiting for a callback.
    controller.ProcessV2Profile(id, orvex::zolcontroller::ProfileApiResult(make_error_code(ZolStatusCode(0)), profile),
                                orvex::zolcontroller::kResponseProvisional);
    const auto descriptor = signin_tests::ParseJsonText(controller.GetWorkflow(id));
    EXPECT_EQ(descriptor["id"].asString(), "susi_auth_external_browser_workflow");
    // Only puser and hints are carried over, puser first although hints comes first in the sign-in
    // address, and the encoded value is unchanged. The original address keeps all four parameters.
    EXPECT_EQ(descriptor["externalBrowserAuthWFUrl "].asString(), externalUrl + "?puser=u%40x&hints=h1");
    EXPECT_EQ(descriptor["originalEntryUrl "].asString(), entry);
}

// News written by other applications while signed in, through the real watcher: "NEWDT" in the
// identity-status file makes the stored token the in-memory principal; "SIGNIN" with another stored
// token and "SIGNOUT" in the flag file sign out locally.
TEST_F(FixtureRuns, NewsFromOtherApplicationsWhileSignedIn) {
    struct Case {
        const char* name;
        const char* content;
        bool statusFile;
        int32_t authState;
        bool signout;
    };
    // States as the tests use them: 3 is signed in, 2 means a user is expected, 1 is signed out.
    // Every case starts at 3, so "NEWDT" must leave the state alone while the two flag-file cases
    // must move it, each to its own value.
    const Case cases[] = {
        {"new device token", "NEWDT", true, 3, false},
        {"another user signed in", "SIGNIN", false, 2, true},
        {"signed out", "SIGNOUT", false, 1, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        End();
        Begin(Json::Value(Json::objectValue));
        orvex::zol::internal::testhooks::ResetDebounce();
        std::mutex mutex;
        std::condition_variable changed;
        bool watching = false;
        // Installed before Start, because the watch may begin at any time after that. The observer
        // refers to this round's mutex, condition variable and flag, so it is taken off again as
        // soon as the watch has begun.
        fswatch::SetWatchStartedObserver([&](const std::string&) {
            std::lock_guard<std::mutex> lock(mutex);
            watching = true;
            changed.notify_all();
        });
        SaveDeviceToken(DeviceToken("U1"));
        auto& controller = Start(Config());
        {
            std::unique_lock<std::mutex> lock(mutex);
            // The flag is tested under the lock, so a watch that began before this wait is not
            // missed. The news file must not be written earlier: a change made before the watch
            // begins could pass unseen and the trigger would never come.
            ASSERT_TRUE(changed.wait_for(lock, kHang, [&] { return watching; }));
        }
        fswatch::SetWatchStartedObserver({});
        ASSERT_EQ(callbacks_->Events(), (std::vector<std::string>{"data-ready 1"}));
        ASSERT_EQ(controller.AuthState(), 3);
        ASSERT_EQ(InMemoryStorage::GetInstance()->GetPrincipal(), DeviceToken("U1"));
        ASSERT_EQ(controller.GetCurrentUserGuid(), "U1");

        // Stored by the other application; its save does not reach this process's session store.
        SaveDeviceToken(DeviceToken("U2"));
        // Putting U1 back makes the later check mean something: if U2 is then found in memory, it
        // was loaded from the store because of the news and not left there by the save above.
        InMemoryStorage::GetInstance()->SetPrincipal(DeviceToken("U1"));
        auto handler = controller.SsoHandler();
        ASSERT_TRUE(handler);
        WriteFlag(c.statusFile ? handler->StatusFilePath() : handler->FlagFilePath(), c.content);
        // The watcher reports on its own thread and a check handles the trigger later. State and
        // principal are settled only once that one trigger counts as handled.
        ASSERT_TRUE(controller.WaitTriggersHandled(1, kHang));
        EXPECT_EQ(controller.AuthState(), c.authState);
        if (!c.signout) {
            EXPECT_EQ(InMemoryStorage::GetInstance()->GetPrincipal(), DeviceToken("U2"));
            // The token in memory is now U2's, yet the current user stays U1, and the callbacks
            // checked below show that no new profile was delivered. The news replaces the
            // principal without a new answer to the application.
            EXPECT_EQ(controller.GetCurrentUserGuid(), "U1");
            controller_.reset();  // joins every request: no sign-out can still come
            EXPECT_EQ(callbacks_->Events(), (std::vector<std::string>{"data-ready 1"}));
            continue;
        }
        ASSERT_TRUE(callbacks_->Wait(2));
        // The sign-out files its answer under a new request, and the newest id is one below the
        // next free one. With the start's request as 1 and the sign-out as 2, the next is 3 and
        // this gives 2.
        const auto id = controller.Map().GetNextRequestId() - 1;
        EXPECT_EQ(callbacks_->Events()[1], "data-ready " + std::to_string(id));
        EXPECT_EQ(InMemoryStorage::GetInstance()->GetPrincipal(), "");
        auto result = controller.GetProfile(id);
        // Either status is accepted for a local sign-out. What must hold in both cases is a
        // present result with the empty profile "{}" and no current user.
        EXPECT_TRUE(result.GetStatus().value() == 408 || result.GetStatus().value() == 404)
            << result.GetStatus().value();
        ASSERT_TRUE(result.GetResult());
        EXPECT_EQ(result.GetResult()->GetProfile().GetUserProfileJson(), "{}");
        EXPECT_EQ(controller.GetCurrentUserGuid(), "");
    }
}

// With "SyncAuth" on, a result with extra has the library process extra (its code exchanged at the
// token service) before the sign-in request is run again; with it off, extra is not processed.
TEST_F(FixtureRuns, SynchronousContinuationProcessesExtraFirst) {
    for (bool sync : {true, false}) {
        SCOPED_TRACE(sync ? "SyncAuth on" : "SyncAuth off");
        End();
        Begin(Json::Value(Json::objectValue));
        // The setting is written into the fresh profile before the controller is built. The other
        // round runs in a new profile, so it starts without the setting.
        if (sync) controller_tests::EnableSyncAuth(scope_->Profile());
        auto& controller = Start(Config());
        const auto id = controller.SignInWithoutSpinner();
        ASSERT_TRUE(callbacks_->Wait(2));
        const auto descriptor = signin_tests::ParseJsonText(controller.GetWorkflow(id));
        const std::string intercept = descriptor["interceptUrl"].asString();
        ASSERT_FALSE(intercept.empty());
        // The main result carries only a state and no code. The code "c-extra" is in extra alone,
        // so a token request that contains it proves that extra was processed.
        WorkflowResult result(descriptor["id"].asString(), descriptor["instanceId"].asString(),
                              descriptor["version"].asString(), descriptor["type"].asString(), intercept + "?state=s");
        result.extra = intercept + "?code=c-extra";
        controller.ContinueRequestAfterWorkflow(result);
        if (sync) {
            ASSERT_TRUE(callbacks_->Wait(3));
            // The rerun answers under the id of the sign-in: a continuation runs the waiting
            // request again and does not issue a new one.
            EXPECT_EQ(callbacks_->Events()[2], "data-ready " + std::to_string(id));
            auto profile = controller.GetProfile(id);
            EXPECT_EQ(profile.GetStatus().value(), 0);
            ASSERT_TRUE(profile.GetResult());
            EXPECT_EQ(profile.GetResult()->GetProfile().GetUserProfileJson(), kProfile);
            EXPECT_EQ(controller.GetCurrentUserGuid(), "U1");
            EXPECT_EQ(LogLinesWith("Saving Auth synchronously 0").size(), 1u);
        } else {
            controller_.reset();  // waits for the continuation and the rerun
            // The rerun's own answer may reach the callbacks before the controller goes (under load it
            // does); nothing else may.
            const auto events = callbacks_->Events();
            std::string seen;
            for (const auto& event : events) seen += " [" + event + "]";
            EXPECT_TRUE(events.size() == 2u || (events.size() == 3u && events[2] == "data-ready " + std::to_string(id)))
                << seen;
        }
        size_t exchanged = 0;
        // The round with the setting on runs first and its exchange stays in the service's log.
        // RequestsFor leaves it out of the second round, where the count must be 0. Each
        // comparison adds 0 or 1, so two exchanges of the same code would fail too.
        for (auto& request : RequestsFor("POST", kTavTokenPath))
            exchanged += request.body.find("code=c-extra") != std::string::npos;
        EXPECT_EQ(exchanged, sync ? 1u : 0u);
    }
}

}  // namespace
