// Access-token requests and the controller's queries, over the scripted library.
#include "signin/base/ZolLibFactory.h"
#include "signin/controller/ControllerGlobals.h"
#include "signin/controller/tests/TokenLibrary.h"

namespace controller_tests {
namespace {

using orvex::zol::ZolWorkflowEventRecord;
using orvex::zol::internal::TakeRecordedControllerEvents;

std::string Descriptor(const std::string& instanceId, const std::string& type = "EMBEDDED_BROWSER_AUTH_WORKFLOW") {
    return R"({"id":"w","type":")" + type + R"(","version":"1","instanceId":")" + instanceId + R"("})";
}

// ProcessTavResult by status, workflow text, spinner and pending workflows.
TEST_F(TokenTest, ProcessTavResultByStatusAndSpinner) {
    struct Case {
        const char* name;
        int status;
        bool workflow;
        bool spinner;
        bool otherPending;
        std::vector<std::string> own;  // the request's callbacks, in order
        std::vector<std::string> app;  // the application's
        size_t workflows;              // descriptors filed for the request
        AuthCheckTrigger trigger;
    };
    // A workflow that comes with 0 or 103 is filed only when the spinner is set, and the spinner
    // callback then runs after data for 0 and before data for 103. With 500 the workflow callback
    // replaces data, unless another workflow is pending: then the request ends with data and files
    // nothing. 218 and 220 also leave a check pending, with or without a workflow.
    const Case cases[] = {
        {"success", 0, false, false, false, {"data R"}, {}, 0, kAuthCheckNone},
        {"success with workflow", 0, true, false, false, {"data R"}, {}, 0, kAuthCheckNone},
        {"success with workflow, spinner", 0, true, true, false, {"data R", "spinner R"}, {}, 1, kAuthCheckNone},
        {"proxy with workflow", 103, true, false, false, {"data R"}, {}, 0, kAuthCheckNone},
        {"proxy with workflow, spinner", 103, true, true, false, {"spinner R", "data R"}, {}, 1, kAuthCheckNone},
        {"failure without workflow", 500, false, false, false, {"data R"}, {}, 0, kAuthCheckNone},
        {"failure with workflow", 500, true, false, false, {"workflow R"}, {}, 1, kAuthCheckNone},
        {"failure with workflow, another pending", 500, true, false, true, {"data R"}, {}, 0, kAuthCheckNone},
        {"218", 218, false, false, false, {"data R"}, {}, 0, kAuthCheckDeviceTokenInvalidated},
        {"220 with workflow", 220, true, false, false, {"workflow R"}, {}, 1, kAuthCheckDeviceTokenInvalidated},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Pending workflows and the pending trigger must not carry over from the previous row, so
        // the old controller goes first, then the library instance, before a new controller is
        // started.
        controller_.reset();
        orvex::zol::internal::ZolLibFactory::ResetInstance();
        LogDebugLines(log_);
        own_.Clear();
        auto& controller = StartedTokens();
        // The other request's workflow brings the pending count to 1 before the tested request has
        // its result, which turns the 500 row from a workflow callback into a data callback.
        if (c.otherPending) {
            const auto other = NewTokenRequest();
            std::string descriptor = Descriptor("other");
            controller.NotifyWorkflow(controller.Map().GetRequest(other), own_.Workflow(), descriptor);
            ASSERT_EQ(controller.PendingWorkflowCount(), 1u);
        }
        // The other request may already have left an event in own_; the mark limits the comparison
        // below to what ProcessTavResult adds.
        const size_t before = own_.Events().size();
        const auto id = NewTokenRequest();
        auto request = controller.Map().GetRequest(id);
        if (c.spinner) {
            request->spinner.store(true);
            request->SetSpinnerCallback(own_.Spinner());
        }
        controller.ProcessTavResult(id, TokenResult(c.status, "tok", c.workflow ? Descriptor("mine") : ""));
        auto events = own_.Events();
        events.erase(events.begin(), events.begin() + static_cast<long>(before));
        std::vector<std::string> expected;
        // Ids are known only at run time, so the closing R is replaced: with id 3, "data R"
        // becomes "data 3". The loop works on a copy because the rows are const.
        for (auto e : c.own) expected.push_back(e.replace(e.size() - 1, 1, std::to_string(id)));
        EXPECT_EQ(events, expected);
        EXPECT_EQ(request->Workflows().size(), c.workflows);
        EXPECT_EQ(controller.PendingTrigger(), c.trigger);
        // The status is kept under the id even where no data callback ran: the 500 row that shows
        // its workflow still gives 500 here.
        EXPECT_EQ(controller.GetTavAccessToken(id).GetStatus(), Status(c.status));
        EXPECT_TRUE(callbacks_.Events().empty());
    }
    // Counted over the whole table: the two rows with status 0 and a workflow log it, the two 103
    // rows with a workflow do not.
    EXPECT_EQ(LogLinesWith("ProcessTavResult: Non empty workflow returned with SUCCESS").size(), 2u);
}

// Without a workflow callback of its own the request's workflow goes to the application's.
TEST_F(TokenTest, WorkflowWithoutOwnCallbackGoesToTheApplication) {
    auto& controller = StartedTokens();
    const auto id = NewTokenRequest(false);
    controller.ProcessTavResult(id, TokenResult(500, "", Descriptor("x")));
    EXPECT_EQ(callbacks_.Events(), (std::vector<std::string>{"workflow-ready " + std::to_string(id)}));
    EXPECT_EQ(controller.GetWorkflow(id), Descriptor("x"));
    // Headless: the data callback instead.
    controller_.reset();
    own_.Clear();
    auto& headless = StartedTokens(false);
    const auto next = NewTokenRequest(false);
    headless.ProcessTavResult(next, TokenResult(500, "", Descriptor("y")));
    EXPECT_EQ(own_.Events(), (std::vector<std::string>{"data " + std::to_string(next)}));
}

TEST_F(TokenTest, RequestRunsAfterInitializeWorkflowsAndTheLookupGivesTheNewestResult) {
    auto& controller = StartedTokens();
    tokens_->fresh = {TokenResult(0, R"({"access_token":"a1"})"), TokenResult(0, R"({"access_token":"a2"})")};
    const auto id = controller.GetTavAccessToken(own_.Data(), RequestCallback(), true);
    ASSERT_NE(id, 0u);
    // Until InitializeWorkflows is called the request stays unrun and its lookup gives 1, while an
    // id that was not handed out gives 7.
    EXPECT_EQ(controller.GetTavAccessToken(id).GetStatus(), Status(1));
    EXPECT_EQ(controller.GetTavAccessToken(id + 100).GetStatus(), Status(7));
    controller.InitializeWorkflows(orvex::zol::ZolAppRuntimeConfig("en_US", "App", "1"), false);
    ASSERT_TRUE(own_.Wait(1));
    // The callback alone does not tell that the run is over, so the run is waited for too before
    // the request is executed again.
    WaitRun(id);
    auto first = controller.GetTavAccessToken(id);
    EXPECT_EQ(first.GetStatus(), Status(0));
    ASSERT_TRUE(first.GetResult());
    // The scripted result hands back its text as it stands, so the whole JSON is compared and not
    // the a1 inside it.
    EXPECT_EQ(first.GetResult()->GetAccessToken(), R"({"access_token":"a1"})");
    // A second run of the same request: the lookup gives its result.
    controller.Map().ExecuteRequest(controller.Map().GetRequest(id));
    ASSERT_TRUE(own_.Wait(2));
    WaitRun(id);
    EXPECT_EQ(controller.GetTavAccessToken(id).GetResult()->GetAccessToken(), R"({"access_token":"a2"})");
    // The forced refresh stays with the request: the second run passes true again without being
    // told.
    EXPECT_EQ(tokens_->freshCalls, (std::vector<bool>{true, true}));
    EXPECT_EQ(LogLinesWith("GetTavAccessToken: invoked clientId:").size(), 1u);
    EXPECT_EQ(LogLinesWith("data?: yes workflow?: no forceRefresh:yes").size(), 1u);
}

TEST_F(TokenTest, NoRequestWhileTerminating) {
    auto& controller = StartedTokens();
    // The state is reached through a free function and not through the controller object, so the
    // test sets it back at the end for whatever runs afterwards. A refused request gets the id 0.
    orvex::zolcontroller::detail::ControllerStateValue().store(kControllerTerminating);
    EXPECT_EQ(controller.GetTavAccessToken(own_.Data(), RequestCallback(), false), 0u);
    orvex::zolcontroller::detail::ControllerStateValue().store(kControllerConstructed);
}

// HasDeviceToken: the answer, and one telemetry event per change of answer.
TEST_F(TokenTest, HasDeviceTokenReportsChanges) {
    auto& controller = StartedTokens();
    tokens_->SetPrincipal(218, "");
    controller.HasDeviceToken();  // whatever an earlier test left, the remembered answer is now false
    TakeRecordedControllerEvents();
    struct Step {
        int status;
        std::string token;
        bool answer;
        size_t events;
    };
    // The event follows the answer, not the token: dt-1 turns false into true and reports, dt-2
    // keeps true and does not. Status 0 with an empty token counts as no token, so the answer
    // falls back to false and reports; 242 then changes nothing.
    const Step steps[] = {{218, "", false, 0}, {0, "dt-1", true, 1}, {0, "dt-2", true, 0},
                          {0, "", false, 1},   {242, "", false, 0}, {0, "dt-3", true, 1}};
    for (const auto& step : steps) {
        SCOPED_TRACE(step.status);
        tokens_->SetPrincipal(step.status, step.token);
        EXPECT_EQ(controller.HasDeviceToken(), step.answer);
        auto events = TakeRecordedControllerEvents();
        ASSERT_EQ(events.size(), step.events);
        for (auto& event : events) {
            EXPECT_EQ(event.function, "SubmitZolProfileIngestEvent");
            EXPECT_EQ(event.subType, 3);
            EXPECT_EQ(event.type, 2);
        }
    }
    // Written per true answer and not per change: steps two, three and six give 3, though step two
    // and step six alone send an event.
    EXPECT_EQ(LogLinesWith("HasDeviceToken: deviceToken is True").size(), 3u);
    // Without a device token the call returns false and leaves the caller's string as it was.
    std::string token = "kept";
    tokens_->SetPrincipal(0, "");
    EXPECT_FALSE(controller.GetPrincipalDeviceToken(token));
    EXPECT_EQ(token, "kept");
}

TEST_F(TokenTest, ProxyCredentialsAndDeviceIdentifierPassThrough) {
    auto& controller = StartedTokens();
    tokens_->proxyStatus = 13;
    EXPECT_EQ(controller.SetProxyCredentials("u", "p", true), Status(13));
    EXPECT_EQ(tokens_->proxySets, (std::vector<std::string>{"u:p:store"}));
    auto proxy = controller.GetProxyCredentials();
    ASSERT_TRUE(proxy.GetResult());
    EXPECT_EQ(proxy.GetResult()->GetUserName(), "proxy-user");
    EXPECT_EQ(LogLinesWith("SetProxyCredentials: invoked").size(), 1u);
    EXPECT_EQ(LogLinesWith("GetProxyCredentials: invoked").size(), 1u);
    // Reading the credentials is logged, but the text proxy-pass must not turn up in a log line.
    EXPECT_TRUE(LogLinesWith("proxy-pass").empty());
    auto identifier = controller.GetDeviceIdentifier();
    EXPECT_EQ(identifier.status, Status(0));
    EXPECT_FALSE(identifier.identifier.empty());
    EXPECT_EQ(controller.GetCurrentUserGuid(), "");
}

TEST_F(TokenTest, ReportWorkflowEventsFlagsCodeEightOfKindMinusOne) {
    auto& controller = StartedTokens();
    TakeRecordedControllerEvents();
    controller.ReportWorkflowEvents({}, SusiDescriptor());
    EXPECT_TRUE(TakeRecordedControllerEvents().empty());
    // Both records carry code 8 and differ in the first argument, which shows that the code alone
    // does not set the flag. The third argument comes back as the event's status.
    const ZolWorkflowEventRecord flagged(-1, 8, 4, "https://127.0.0.1/page", "", "");
    const ZolWorkflowEventRecord plain(0, 8, 5, "", "", "");
    // A descriptor that is not JSON must not hold the events back: both rounds expect one event
    // per record, in order.
    for (const std::string& descriptor : {SusiDescriptor(), std::string("not json")}) {
        controller.ReportWorkflowEvents({flagged, plain}, descriptor);
        auto events = TakeRecordedControllerEvents();
        ASSERT_EQ(events.size(), 2u);
        EXPECT_EQ(events[0].function, "SubmitZolWorkflowIngestEventForBrowser");
        EXPECT_EQ(events[0].subType, 8);
        EXPECT_EQ(events[0].status, 4);
        EXPECT_EQ(events[0].workflowJson, "https://127.0.0.1/page");
        EXPECT_TRUE(events[0].special);
        EXPECT_EQ(events[1].status, 5);
        EXPECT_FALSE(events[1].special);
    }
}

}  // namespace
}  // namespace controller_tests
