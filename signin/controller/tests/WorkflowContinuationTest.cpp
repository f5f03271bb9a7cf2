// Jump URLs, the external-browser sign-in workflow and the continuation after a workflow, over the
// scripted library.
#include <json/reader.h>

#include <fstream>
#include <future>
#include <mutex>

#include "signin/controller/tests/TokenLibrary.h"

namespace controller_tests {
namespace {

using orvex::zol::internal::TakeRecordedControllerEvents;

// Shared by the scripted continue-token answer and the expected entryUrl, so the two cannot drift
// apart.
const std::string kJump = "https://127.0.0.1/tav/jump/v1?token=j1";

// The entry URL has a query so that its percent-encoded form can be checked in the continue-token
// call. Without the unauthenticated URL its key is left out altogether, not set to an empty text.
std::string AuthDescriptor(bool unauthenticated) {
    return std::string(R"({"id":"app","type":"EMBEDDED_BROWSER_AUTH_WORKFLOW","version":"1","instanceId":"a-1",)") +
           R"("entryUrl":"https://127.0.0.1/app?x=1",)" +
           (unauthenticated ? R"("unauthenticatedEntryUrl":"https://127.0.0.1/public",)" : "") +
           R"("initialAuth":{"clientId":"target","scope":"openid"}})";
}

// The outcome of the parse is not reported; broken text shows up as failed comparisons of the
// fields read from the value.
Json::Value Parse(const std::string& text) {
    Json::Value value;
    std::string errors;
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    reader->parse(text.data(), text.data() + text.size(), &value, &errors);
    return value;
}

TEST_F(TokenTest, JumpUrlFromCachedThenFreshTokenElseUnauthenticatedEntry) {
    struct Case {
        const char* name;
        int cachedStatus;
        bool fresh;
        bool continueOk;
        bool unauthenticated;
        std::string entry;
        std::vector<std::string> bearers;  // access tokens handed to the continue-token calls
    };
    // The cached token is tried first and a fresh one after it. The last row has both but no
    // continue-token answer, so both bearers are used up before the unauthenticated URL is taken.
    // With no token and no unauthenticated URL, the descriptor keeps the entryUrl it came with.
    const Case cases[] = {
        {"cached", 0, false, true, false, kJump, {"cached-at"}},
        {"fresh", 218, true, true, false, kJump, {"fresh-at"}},
        {"no token, unauthenticated url", 218, false, true, true, "https://127.0.0.1/public", {}},
        {"no token, no unauthenticated url", 218, false, true, false, "https://127.0.0.1/app?x=1", {}},
        {"no continue token", 0, true, false, true, "https://127.0.0.1/public", {"cached-at", "fresh-at"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The old controller is dropped before its script is replaced. The new script also starts
        // with an empty continueCalls, so the bearers below belong to this row alone.
        controller_.reset();
        tokens_ = std::make_shared<TokenScript>();
        tokens_->cachedStatus = c.cachedStatus;
        tokens_->cachedToken = c.cachedStatus == 0 ? "cached-at" : "";
        if (c.fresh) tokens_->fresh = {TokenResult(0, R"({"access_token":"fresh-at"})")};
        if (c.continueOk) tokens_->continueAnswers = {{0, R"({"jump":")" + kJump + R"("})"}};
        auto& controller = StartedTokens();
        const auto id = NewRequest();
        // NotifyWorkflow rewrites this string in place, which is why it is a named variable.
        // GetWorkflow must later give the rewritten text, with the new entryUrl and without
        // initialAuth.
        std::string descriptor = AuthDescriptor(c.unauthenticated);
        controller.NotifyWorkflow(controller.Map().GetRequest(id), callbacks_.WorkflowReady(), descriptor);
        auto delivered = Parse(controller.GetWorkflow(id));
        EXPECT_EQ(delivered["entryUrl"].asString(), c.entry);
        // The member is taken out whichever URL was chosen, even when no token could be had.
        EXPECT_FALSE(delivered.isMember("initialAuth"));
        EXPECT_EQ(controller.GetWorkflow(id), descriptor);
        std::vector<std::string> bearers;
        // The arguments come from the descriptor: clientId and scope out of initialAuth, and the
        // original entryUrl percent-encoded with lower-case hex digits, so "?x=1" becomes
        // "%3fx%3d1" while the dots stay.
        for (auto& call : tokens_->continueCalls) {
            bearers.push_back(call[0]);
            EXPECT_EQ(call[1], "target");
            EXPECT_EQ(call[2], "https%3a%2f%2f127.0.0.1%2fapp%3fx%3d1");
            EXPECT_EQ(call[3], "openid");
            EXPECT_EQ(call[4], "token");
        }
        EXPECT_EQ(bearers, c.bearers);
    }
}

TEST(JumpUrlText, ParseAndExtract) {
    signin_tests::LogScope log;
    LogDebugLines(log);
    EXPECT_EQ(ZolController::ParseJumpUrl(""), "");
    EXPECT_EQ(ZolController::ParseJumpUrl(R"({"jump":"https://127.0.0.1/j"})"), "https://127.0.0.1/j");
    EXPECT_EQ(ZolController::ParseJumpUrl(R"({"other":1})"), "");
    // An empty answer and one without a jump member give an empty URL but do not count as parse
    // failures; the text that is not JSON is the first to log one.
    EXPECT_TRUE(signin_tests::LinesWith(log.DefaultLog(), "Parsing jump url was unsuccessful").empty());
    EXPECT_EQ(ZolController::ParseJumpUrl("not json"), "");
    EXPECT_EQ(signin_tests::LinesWith(log.DefaultLog(), "Parsing jump url was unsuccessful").size(), 1u);
    EXPECT_EQ(ZolController::ExtractAccessToken(R"({"access_token":"a"})"), "a");
    EXPECT_EQ(ZolController::ExtractAccessToken("not json"), "");
    // Answers nested past the guarded reader's depth are not read.
    const std::string deep = std::string(200, '[') + std::string(200, ']');
    // The jump member is well formed and stands before the nested part, yet the result is empty:
    // the whole answer is refused, not just the part that is too deep.
    EXPECT_EQ(ZolController::ParseJumpUrl(R"({"jump":"https://127.0.0.1/j","x":)" + deep + "}"), "");
    EXPECT_EQ(signin_tests::LinesWith(log.DefaultLog(), "nested deeper than").size(), 1u);
    EXPECT_EQ(ZolController::ExtractAccessToken(R"({"access_token":"a","x":)" + deep + "}"), "");
    // Each query value becomes ***, while the parameter names, the fragment and the other members
    // stay readable.
    EXPECT_EQ(ZolController::RedactQueryValues(R"({"entryUrl":"https://h/p?code=abc&x=1#f","id":"w"})"),
              R"({"entryUrl":"https://h/p?code=***&x=***#f","id":"w"})");
}

TEST_F(TokenTest, ExternalBrowserConversion) {
    auto& controller = StartedTokens();
    // The start value shows whether a failing call touched the output: it must survive both
    // failures below.
    std::string converted = "unchanged", instance;
    EXPECT_EQ(controller.GetExternalBrowserSusiWorkflow(OfflineDescriptor(), converted, instance), 236);
    // The instance id is filled in even though the conversion fails with 236.
    EXPECT_EQ(instance, "off-1");
    EXPECT_EQ(converted, "unchanged");
    tokens_->urlsStatus = 240;
    // A failure to get the URLs is reported as 256, not as the library's own 240.
    EXPECT_EQ(controller.GetExternalBrowserSusiWorkflow(SusiDescriptor(), converted, instance), 256);
    EXPECT_EQ(converted, "unchanged");
    tokens_->urlsStatus = 0;
    ASSERT_EQ(controller.GetExternalBrowserSusiWorkflow(SusiDescriptor(), converted, instance), 0);
    auto value = Parse(converted);
    EXPECT_EQ(value["id"].asString(), "susi_auth_external_browser_workflow");
    // The id names the external browser workflow, but the type is still the embedded one.
    EXPECT_EQ(value["type"].asString(), "EMBEDDED_BROWSER_AUTH_WORKFLOW");
    EXPECT_EQ(value["entryUrl"].asString(), "https://127.0.0.1/internal");
    // The descriptor format's keys of these two end with a space.
    EXPECT_EQ(value["originalEntryUrl "].asString(), "https://127.0.0.1/tav/authorize/v3");
    EXPECT_EQ(value["externalBrowserAuthWFUrl "].asString(), "https://127.0.0.1/external");
    EXPECT_EQ(instance, "inst-1");
}

// Continuation modes by the request's api and the response's markers.
TEST_F(TokenTest, ContinuationModesByApiAndMarker) {
    struct Case {
        const char* name;
        RequestDataAPI api;
        std::string response;
        std::vector<std::string> notified;  // callbacks, in order ("own", "app")
        bool rerun;
        int countChange;        // executeCount after minus before
        std::string attached;   // id of the attached workflow result ("" none)
    };
    // retry_request=false ends the request with callbacks, retry_request=true reruns it without
    // the result, and no marker reruns it with the result attached and raises executeCount by 1.
    // Markers count as a whole parameter or value, so "code=xsignouty" and
    // "code=retry_request=false" are ordinary responses. For a sign-in, signout changes the id of
    // the attached result; a token request ignores it and calls back to its own callback alone.
    const Case cases[] = {
        {"sign-in, false", kRequestProfile, "https://127.0.0.1/?code=c&retry_request=false", {"own", "app"}, false, 0, ""},
        {"sign-in, true", kRequestProfile, "https://127.0.0.1/?retry_request=true", {}, true, 0, ""},
        {"sign-in, none", kRequestProfile, "https://127.0.0.1/?code=c", {}, true, 1, "w"},
        {"sign-in, signout", kRequestProfile, "https://127.0.0.1/?code=c&signout", {}, true, 1,
         "signout_user_without_confirmation"},
        {"sign-in, signout value", kRequestProfile, "https://127.0.0.1/?action=signout", {}, true, 1,
         "signout_user_without_confirmation"},
        {"sign-in, signout inside a value", kRequestProfile, "https://127.0.0.1/?code=xsignouty", {}, true, 1, "w"},
        {"sign-in, marker text inside a value", kRequestProfile, "https://127.0.0.1/?code=retry_request=false", {},
         true, 1, "w"},
        {"token, none", kRequestAccessToken, "https://127.0.0.1/?code=c&signout", {}, true, 1, "w"},
        {"token, false", kRequestAccessToken, "https://127.0.0.1/?retry_request=false", {"own"}, false, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        controller_.reset();
        auto& controller = StartedTokens();
        // callbacks_ keeps its events from row to row, so this row's are found by position. The
        // mark is taken before NotifyWorkflow, which adds a workflow-ready event of its own.
        const size_t appBefore = callbacks_.Events().size();
        // The request's task records what it was handed instead of running the library.
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<std::string> runs;
        std::vector<std::string> notified;
        auto& map = controller.Map();
        const unsigned long id = map.GetNextRequestId();
        // The task has to exist before the request it looks at, so it goes through this pointer,
        // which is filled in once AddRequest has returned.
        std::weak_ptr<Request> weak;
        // The task and the callbacks refer to locals of this loop body, so the controller has to
        // be gone before the row ends; the reset further down sees to that.
        RequestTask task = [&] {
            return std::async(std::launch::async, [&] {
                auto request = weak.lock();
                // Takes the result the continuation attached, if there is one. An empty string in
                // runs therefore means a rerun without a result, as in the retry_request=true row.
                auto attached = request ? request->TakeWorkflowResult() : nullptr;
                std::lock_guard<std::mutex> lock(mutex);
                runs.push_back(attached ? attached->GetId() : std::string());
                changed.notify_all();
            });
        };
        auto record = [&](const std::string& name) {
            // The name is captured by copy because the parameter is gone by the time the callback
            // runs.
            return [&, name](unsigned long) {
                std::lock_guard<std::mutex> lock(mutex);
                notified.push_back(name);
                changed.notify_all();
            };
        };
        // The result type has to go with the api: access token requests and profile requests are
        // made from different templates.
        std::shared_ptr<Request> request =
            c.api == kRequestAccessToken
                ? map.AddRequest<AccessTokenApiResult>(id, record("own"), RequestCallback(), c.api, task)
                : map.AddRequest<ProfileApiResult>(id, record("own"), RequestCallback(), c.api, task);
        weak = request;
        // The instance id ties the two halves together: NotifyWorkflow files the request under
        // c-1, and the result below finds it by the same id.
        std::string descriptor = SusiDescriptor("c-1");
        controller.NotifyWorkflow(request, callbacks_.WorkflowReady(), descriptor);
        ASSERT_EQ(controller.PendingWorkflowCount(), 1u);
        // Read before the continuation starts, so the difference is its doing. A rerun as such
        // does not count: the retry_request=true row reruns with a change of 0.
        const uint32_t before = request->executeCount.load();
        WorkflowResult result("w", "c-1", "1", "EMBEDDED_BROWSER_AUTH_WORKFLOW", c.response);
        controller.ContinueRequestAfterWorkflow(result);
        // The count is down as soon as the call returns, whether or not the continuation has
        // finished.
        EXPECT_EQ(controller.PendingWorkflowCount(), 0u);
        {
            std::unique_lock<std::mutex> lock(mutex);
            const size_t own = c.notified.empty() ? 0 : 1;
            // A rerun is awaited through runs, a plain notification through the request's own
            // callback. The application's callback does not go through this condition variable and
            // is awaited separately.
            ASSERT_TRUE(changed.wait_for(lock, kHang, [&] { return c.rerun ? !runs.empty() : notified.size() >= own; }));
        }
        // Two events are due since the mark: workflow-ready from NotifyWorkflow and data-ready
        // from the continuation.
        if (!c.rerun && c.notified.size() > 1) ASSERT_TRUE(callbacks_.Wait(appBefore + 2));
        controller_.reset();  // waits for the continuation
        // No lock is needed any more, since the reset above waited for the thread that wrote to
        // it.
        std::vector<std::string> seen = notified;
        auto events = callbacks_.Events();
        // The prefix test leaves out the workflow-ready event, so "app" stands for data-ready
        // alone.
        for (size_t i = appBefore; i < events.size(); ++i)
            if (events[i].rfind("data-ready", 0) == 0) seen.push_back("app");
        EXPECT_EQ(seen, c.notified);
        EXPECT_EQ(runs.empty(), !c.rerun);
        if (c.rerun) EXPECT_EQ(runs[0], c.attached);
        EXPECT_EQ(static_cast<int>(request->executeCount.load() - before), c.countChange);
    }
}

TEST_F(TokenTest, UnknownInstanceOnlyLowersThePendingCount) {
    auto& controller = StartedTokens();
    WorkflowResult result("w", "nobody", "1", "EMBEDDED_BROWSER_AUTH_WORKFLOW", "https://127.0.0.1/?code=c");
    controller.ContinueRequestAfterWorkflow(result);  // at 0 it stays 0
    EXPECT_EQ(controller.PendingWorkflowCount(), 0u);
    const auto id = NewRequest();
    std::string descriptor = SusiDescriptor("known");
    controller.NotifyWorkflow(controller.Map().GetRequest(id), callbacks_.WorkflowReady(), descriptor);
    ASSERT_EQ(controller.PendingWorkflowCount(), 1u);
    // The count goes from 1 to 0 although the workflow filed under "known" has had no answer; its
    // request is neither found nor run.
    controller.ContinueRequestAfterWorkflow(result);
    EXPECT_EQ(controller.PendingWorkflowCount(), 0u);
    EXPECT_EQ(controller.Map().GetRequest(id)->executeCount.load(), 0u);
    EXPECT_TRUE(LogLinesWith("ContinueRequestAfterWorkflow: invoked").empty());
}

TEST_F(TokenTest, FlaggedResultWithoutPrincipalRequestsACheck) {
    auto& controller = StartedTokens();
    const auto id = NewRequest();
    std::string descriptor = SusiDescriptor("f-1");
    controller.NotifyWorkflow(controller.Map().GetRequest(id), callbacks_.WorkflowReady(), descriptor);
    // retry_request=false keeps the request from running again, so the check below comes from the
    // flag and the missing device token.
    WorkflowResult result("w", "f-1", "1", "EMBEDDED_BROWSER_AUTH_WORKFLOW", "https://127.0.0.1/?retry_request=false");
    result.flag = true;
    tokens_->SetPrincipal(218, "");
    controller.ContinueRequestAfterWorkflow(result);
    controller_.reset();  // waits for the detached refresh
    EXPECT_EQ(LogLinesWith("ForceProfileRefresh: cause: 1, delay: 0").size(), 1u);
    EXPECT_EQ(LogLinesWith("checking if device token is invalidated").size(), 1u);
}

// A synchronous continuation reruns its request while holding continuationLock; the run that showed
// the workflow (status 220) still has to raise its check, which takes that lock. Starting the rerun
// must not wait for that run.
TEST_F(TokenTest, SyncContinuationDoesNotWaitForTheRunThatShowedTheWorkflow) {
    // Switched on before the controller is started, and in the next test too.
    EnableSyncAuth(log_.Profile());
    auto& controller = StartedTokens();
    controller.InitializeWorkflows(orvex::zol::ZolAppRuntimeConfig("en_US", "App", "1"), true);
    // Request 1 has to be over before the answers are scripted, so that they are left for the
    // request made below.
    WaitRun(1);
    // The first run gets 220 with the workflow, the rerun gets the token.
    tokens_->fresh = {TokenResult(220, "", SusiDescriptor("s-1")), TokenResult(0, R"({"access_token":"at-2"})")};
    // Set once the continuation task holds continuationLock and processes the page's outcome.
    auto authorizing = std::make_shared<std::promise<void>>();
    auto authorizingSeen = authorizing->get_future().share();
    tokens_->onAuthorization = [authorizing] {
        // A promise can be set just once; a further authorization would throw here, and the first
        // one is enough.
        try {
            authorizing->set_value();
        } catch (const std::future_error&) {
        }
    };
    auto* c = &controller;
    auto* own = &own_;
    // Called on the run that got 220, which cannot reach its check until this returns. The
    // response has no marker, so the continuation reruns the request.
    RequestCallback workflow = [c, own, authorizingSeen](unsigned long id) {
        own->Workflow()(id);
        WorkflowResult result("susi_auth_workflow", "s-1", "1", "EMBEDDED_BROWSER_AUTH_WORKFLOW",
                              "https://127.0.0.1/?code=c");
        result.extra = "https://127.0.0.1/?code=c";
        c->ContinueRequestAfterWorkflow(result);
        // The run goes on to its check only once the continuation holds the lock.
        authorizingSeen.wait_for(kHang);
    };
    const auto id = controller.GetTavAccessToken(own_.Data(), workflow, false);
    ASSERT_TRUE(own_.Wait(2));  // "workflow", then the rerun's "data"
    // The wait runs under a time limit of its own, so that a deadlock ends as a failed test and
    // not as a hung one.
    const bool returned = ReturnsWithin([c] { c->WaitTriggersHandled(1, kHang); }, kHang);
    if (!returned) {
        controller_.release();  // its threads are blocked for good
        FAIL() << "the continuation and the run that showed the workflow wait for each other";
    }
    EXPECT_EQ(own_.Events(), (std::vector<std::string>{"workflow " + std::to_string(id), "data " + std::to_string(id)}));
    EXPECT_EQ(tokens_->authorizations, (std::vector<std::string>{"https://127.0.0.1/?code=c"}));
    EXPECT_EQ(LogLinesWith("Saving Auth synchronously 0").size(), 1u);
    // The lookup gives the rerun's token, not the 220 of the run that showed the workflow.
    EXPECT_EQ(controller.GetTavAccessToken(id).GetResult()->GetAccessToken(), R"({"access_token":"at-2"})");
}

// A synchronous continuation that only notifies: the request's data callback runs after
// continuationLock is released, so it may start a new request (which takes that lock).
TEST_F(TokenTest, ANotifyOnlySyncContinuationCallsBackOutsideItsLock) {
    EnableSyncAuth(log_.Profile());
    auto& controller = StartedTokens();
    controller.InitializeWorkflows(orvex::zol::ZolAppRuntimeConfig("en_US", "App", "1"), true);
    WaitRun(1);
    tokens_->fresh = {TokenResult(220, "", SusiDescriptor("s-1"))};
    auto* c = &controller;
    auto started = std::make_shared<std::promise<unsigned long>>();
    // Keeps a second data callback from setting the promise again, which would throw. The new
    // request gets empty callbacks, so it does not come back here.
    auto once = std::make_shared<std::once_flag>();
    RequestCallback data = [c, started, once](unsigned long) {
        std::call_once(*once, [&] { started->set_value(c->GetTavAccessToken(RequestCallback(), RequestCallback(), false)); });
    };
    RequestCallback workflow = [c](unsigned long) {
        // The marker makes this a continuation that only notifies, so the data callback follows
        // without another run.
        WorkflowResult result("susi_auth_workflow", "s-1", "1", "EMBEDDED_BROWSER_AUTH_WORKFLOW",
                              "https://127.0.0.1/?code=c&retry_request=false");
        result.extra = "https://127.0.0.1/?code=c";
        c->ContinueRequestAfterWorkflow(result);
    };
    controller.GetTavAccessToken(data, workflow, false);
    // Taking the future after the request has started loses nothing: the promise keeps a value
    // that was set earlier.
    auto next = started->get_future();
    if (next.wait_for(kHang) != std::future_status::ready) {
        (void)controller_.release();  // its threads are blocked for good
        FAIL() << "the data callback's new request waits for the lock its continuation holds";
    }
    EXPECT_NE(next.get(), 0u);
    EXPECT_EQ(LogLinesWith("Saving Auth synchronously 0").size(), 1u);
}

TEST_F(TokenTest, ProcessAuthorizationResultSyncPassesTheStatusOn) {
    auto& controller = StartedTokens();
    tokens_->authorizationStatus = 231;
    WorkflowResult result("w", "i", "1", "EMBEDDED_BROWSER_AUTH_WORKFLOW", "https://127.0.0.1/?code=c");
    // Called directly, with no workflow pending and no request behind it: the library's 231 has to
    // come back unchanged and be named in the log.
    EXPECT_EQ(controller.ProcessAuthorizationResultSync(result).GetStatus(), Status(231));
    EXPECT_EQ(tokens_->authorizations, (std::vector<std::string>{"https://127.0.0.1/?code=c"}));
    EXPECT_EQ(LogLinesWith("Failed Process Authorization(sync): 231").size(), 1u);
}

}  // namespace
}  // namespace controller_tests
