// Profile answers by response type and by failure, fed straight to the processing.
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <sys/stat.h>

#include "signin/controller/tests/ControllerTestSupport.h"
#include "signin/platform/ServerConfiguredControlProfile.h"

namespace controller_tests {
namespace {

using orvex::zol::internal::InMemoryStorage;
using orvex::zol::internal::TakeRecordedControllerEvents;

// The userId holds two "@" signs on purpose. The guid runs up to the last one, so
// "F00D@OrvexID@extra" becomes "F00D@OrvexID", which is the value the tests below expect. Cutting
// at the first "@" would give "F00D" and fail them.
const std::string kUser = R"({"userId":"F00D@OrvexID@extra","email":"b@example.test"})";

// Counts the results filed for one request. The cast is unchecked and the pointer is dereferenced
// at once, so the id must belong to a request still in the map that was added for
// ProfileApiResult.
size_t ResultCount(ZolController& controller, unsigned long id) {
    return static_cast<TypedRequest<ProfileApiResult>&>(*controller.Map().GetRequest(id)).ResultCount();
}

std::vector<std::string> Only(Callbacks& callbacks, size_t from) {
    auto events = callbacks.Events();
    return std::vector<std::string>(events.begin() + static_cast<long>(std::min(from, events.size())), events.end());
}

// Drives HandleV2Response directly instead of ProcessV2Profile, so that only the handler's own
// effects show: its return value, the auth state, a stored status, the callbacks and the current
// user. FailureTable and the single tests below cover the full path.
TEST_F(ControllerTest, ResponseTypesTable) {
    struct Row {
        const char* name;
        int32_t type;
        std::string message;
        std::string user;
        // Seeds the controller's subsequent-response value with 1 or 0. It changes the outcome: a
        // provisional answer leaves auth state 1 alone on the first fetch but moves it to 3 when
        // subsequent.
        bool subsequent;
        int32_t authBefore;
        bool headed;
        // expected
        bool handled;
        int32_t authAfter;
        // Zero means that the handler stored nothing. The check then expects status 1, which is
        // what the map reports for a request with no result of its own; any other number is
        // compared as it stands.
        int newestStatus;
        std::vector<std::string> events;  // with {id} for the request id
        std::string userGuid;
    };
    const std::string s = SusiDescriptor();
    // Rows are best read in pairs that differ in one input. With a workflow, the headed
    // provisional row expects workflow-ready while the headless one expects data-ready. Sign-out
    // stores 408 in both of its rows, but data-ready comes only when the state was 3 before. The
    // silent rows carry kUser and still expect an empty guid, so a silent answer must not adopt
    // the user.
    std::vector<Row> rows = {
        {"provisional, signed out", kResponseProvisional, s, "", false, 1, true, true, 1, 0, {"workflow-ready {id}"}, ""},
        {"provisional, subsequent", kResponseProvisional, s, "", true, 1, true, true, 3, 0, {"workflow-ready {id}"}, ""},
        {"provisional, headless", kResponseProvisional, s, "", false, 1, false, true, 1, 0, {"data-ready {id}"}, ""},
        {"provisional without workflow, headed", kResponseProvisional, "", "", false, 1, true, true, 1, 0, {}, ""},
        {"initial with user", kResponseInitial, "", kUser, false, 1, true, true, 3, 0, {"data-ready {id}"}, "F00D@OrvexID"},
        {"initial with {}", kResponseInitial, "", "{}", false, 1, true, true, 1, 0, {"data-ready {id}"}, ""},
        {"update with workflow", kResponseUpdate, s, kUser, true, 3, true, true, 3, 0,
         {"data-ready {id}", "workflow-ready {id}"}, "F00D@OrvexID"},
        {"silent with workflow", kResponseSilent, s, kUser, true, 3, true, true, 3, 0, {"workflow-ready {id}"}, ""},
        {"silent, headless", kResponseSilent, "", kUser, true, 3, false, true, 3, 0, {}, ""},
        {"sign-in after initial", kResponseSignIn, "", kUser, true, 1, true, true, 3, 407, {"data-ready {id}"},
         "F00D@OrvexID"},
        {"sign-out while signed in", kResponseSignOut, "", "{}", true, 3, true, true, 1, 408, {"data-ready {id}"}, ""},
        {"sign-out while signed out", kResponseSignOut, "", "{}", true, 1, true, true, 1, 408, {}, ""},
        {"sign-out-quit", kResponseSignOutQuit, "", "{}", true, 3, true, true, 1, 404, {"data-ready {id}"}, ""},
    };
    for (auto& row : rows) {
        // SetUp and TearDown run by hand for each row, on top of the pair googletest runs around
        // the whole test body. Both therefore have to tolerate being called repeatedly within one
        // test.
        SetUp();
        Callbacks callbacks;
        auto& controller = Make();
        // A null workflow callback is what makes a row headless. The same choice is made again in
        // the HandleV2Response call below, and the two must agree for the row to mean what its
        // name says.
        controller.InitializeProfileUpdates(callbacks.DataReady(), row.headed ? callbacks.WorkflowReady() : nullptr,
                                            5000);
        controller.SetSubsequentResponseForTest(row.subsequent ? 1 : 0);
        controller.SetAuthStateForTest(row.authBefore);
        const auto id = NewRequest();
        auto answer = Answer(0, row.type, row.message, row.user);
        auto request = controller.Map().GetRequest(id);
        // The user record is derived from the same answer that is handed in, and the response type
        // is passed separately. All three arguments have to come from the same row, since the
        // handler is given them independently.
        const bool handled = controller.HandleV2Response(id, Converted(answer), request,
                                                         ZolController::DeriveUserRecord(Converted(answer)),
                                                         row.headed ? callbacks.WorkflowReady() : nullptr, row.type);
        EXPECT_EQ(handled, row.handled) << row.name;
        EXPECT_EQ(controller.AuthState(), row.authAfter) << row.name;
        auto newest = controller.Map().GetResult<ProfileApiResult>(id);
        // The processing files the answer itself; the handler adds only its own statuses.
        EXPECT_EQ(newest->GetStatus(), Status(row.newestStatus == 0 ? 1 : row.newestStatus)) << row.name;
        std::vector<std::string> expected;
        // Each event is taken by value because replace edits the string in place. Every entry must
        // contain "{id}": without it find returns npos and replace throws std::out_of_range. For
        // request 2, "data-ready {id}" becomes "data-ready 2".
        for (auto event : row.events)
            expected.push_back(event.replace(event.find("{id}"), 4, std::to_string(id)));
        EXPECT_EQ(callbacks.Events(), expected) << row.name;
        EXPECT_EQ(controller.GetCurrentUserGuid(), row.userGuid) << row.name;
        // Sign-out-quit has to show up in the controller-wide latest result too, not just in the
        // result stored for the request.
        if (row.type == kResponseSignOutQuit) EXPECT_EQ(controller.LatestProfileResult().GetStatus(), Status(404));
        TearDown();
    }
}

// Signs in with one request and out with the next, through the full processing. The guid must be
// set in between, otherwise the empty guid at the end would prove nothing.
TEST_F(ControllerTest, SignOutInvalidatesTokenAndForgetsTheUser) {
    auto& controller = Started();
    // Marks the first fetch as done. Without this the sign-in would be refused and answered with
    // 403, as SignInBeforeTheFirstInitialIsNotHandled shows.
    controller.SetSubsequentResponseForTest(1);
    const auto first = NewRequest();
    controller.ProcessV2Profile(first, Converted(Answer(0, kResponseSignIn, "", kUser)), kResponseSignIn);
    EXPECT_EQ(controller.GetCurrentUserGuid(), "F00D@OrvexID");
    const auto second = NewRequest();
    controller.ProcessV2Profile(second, Converted(Answer(0, kResponseSignOut, "", "{}")), kResponseSignOut);
    EXPECT_EQ(controller.GetCurrentUserGuid(), "");
    EXPECT_EQ(controller.AuthState(), 1);
    auto steps = script_->Steps();
    // Exactly one invalidation over both requests: the sign-in must not cause one, and the
    // sign-out must not repeat it.
    EXPECT_EQ(std::count(steps.begin(), steps.end(), "HandleTokenInvalidation"), 1);
    // The closing quote in the pattern pins the end of the id, so a longer id that merely starts
    // with 0 does not match.
    EXPECT_EQ(LogLinesWith("LogCurrentUser: SignOut UserID=0\"").size(), 1u);
    EXPECT_EQ(LogLinesWith("LogCurrentUser: SignIn UserID=").size(), 1u);
    EXPECT_EQ(controller.GetProfile(second).GetStatus(), Status(408));
    // In a started controller the first NewRequest yields id 2 and the second id 3, so each
    // request is announced once and in order. Other tests here spell out ids on the same basis.
    EXPECT_EQ(callbacks_.Events(), (std::vector<std::string>{"data-ready 2", "data-ready 3"}));
}

// Type 9 has no handler. The answer still carries both a workflow and a user, so acting on either
// one would show up as an event, a stored result or a guid.
TEST_F(ControllerTest, UndefinedTypeChangesNothing) {
    auto& controller = Started();
    const auto id = NewRequest();
    auto answer = Converted(Answer(0, 9, SusiDescriptor(), kUser));
    EXPECT_FALSE(controller.HandleV2Response(id, answer, controller.Map().GetRequest(id),
                                             ZolController::DeriveUserRecord(answer), callbacks_.WorkflowReady(), 9));
    EXPECT_EQ(controller.AuthState(), 1);
    EXPECT_EQ(ResultCount(controller, id), 0u);
    EXPECT_TRUE(callbacks_.Events().empty());
    EXPECT_EQ(controller.GetCurrentUserGuid(), "");
    // The text holds the facts of this call: the first request has id 2, the type is 9, the
    // answer's status is 0, and no earlier response makes the sequence "initial".
    EXPECT_EQ(LogLinesWith("Cannot handle undefined response (request 2 type 9 status 0 sequence initial)").size(), 1u);
}

// The sign-in answer is refused as a first answer, yet its user is still remembered. That leftover
// user changes how the next failure ends, which is why the second half of the test uses the same
// controller.
TEST_F(ControllerTest, SignInBeforeTheFirstInitialIsNotHandled) {
    auto& controller = Started();
    const auto id = NewRequest();
    controller.ProcessV2Profile(id, Converted(Answer(0, kResponseSignIn, "", kUser)), kResponseSignIn);
    // The handler stored nothing of its own; the first-fetch failure rule answered instead.
    EXPECT_EQ(ResultCount(controller, id), 2u);
    EXPECT_EQ(controller.GetProfile(id).GetStatus(), Status(403));
    EXPECT_EQ(controller.GetCurrentUserGuid(), "F00D@OrvexID");
    EXPECT_EQ(controller.SubsequentResponse(), 0);
    // Now a profile is known: the next failing first fetch falls back on it.
    const auto next = NewRequest();
    // The same 102 failure without a known user leaves the subsequent value at 0, as
    // RepeatedFirstFetchFailuresStayUnknown checks. Here the remembered user turns it into a
    // completed first fetch: subsequent 1, auth state 3 and the recurring checks running, although
    // the request itself still reports 403.
    controller.ProcessV2Profile(next, Converted(Answer(102, -1)), -1);
    EXPECT_EQ(controller.GetProfile(next).GetStatus(), Status(403));
    EXPECT_EQ(controller.SubsequentResponse(), 1);
    EXPECT_EQ(controller.AuthState(), 3);
    EXPECT_TRUE(controller.RecurringChecksStarted());
    EXPECT_EQ(LogLinesWith("LogCurrentUser: Cached UserID=").size(), 1u);
}

// Sends failed answers through ProcessV2Profile, so the counts include the answer that the
// processing files itself. What follows depends on the status, on whether a first fetch is still
// pending and on whether the controller is headed.
TEST_F(ControllerTest, FailureTable) {
    struct Row {
        const char* name;
        int status;
        std::string message;
        bool subsequent;
        bool headed;
        // One means that only the failed answer was filed; two means that a follow-up status was
        // added after it. For "102 first fetch" these are 102 and then 403.
        int results;  // results filed for the request
        int newest;
        // This can differ from newest. A subsequent 102 leaves 102 on the request while the latest
        // profile stays at 1, so a passing failure does not replace the last known profile state.
        int latest;  // latest profile status afterwards
        std::vector<std::string> events;
        AuthCheckTrigger trigger;
    };
    const std::string offline = OfflineDescriptor();
    // A descriptor is announced only for subsequent failures. "102 first fetch" carries the same
    // offline descriptor as the subsequent row, but expects data-ready and 403 instead of
    // workflow-ready. Of all the rows, only 220 leaves a pending auth check.
    std::vector<Row> rows = {
        {"249 headed", 249, "", false, true, 2, 404, 404, {}, kAuthCheckNone},
        {"14 headless", 14, "", true, false, 2, 404, 404, {"data-ready {id}"}, kAuthCheckNone},
        {"103 subsequent, proxy descriptor", 103, offline, true, true, 2, 1, 1, {"workflow-ready {id}"}, kAuthCheckNone},
        {"102 subsequent, offline descriptor", 102, offline, true, true, 1, 102, 1, {"workflow-ready {id}"},
         kAuthCheckNone},
        {"102 subsequent, headless", 102, "", true, false, 1, 102, 1, {}, kAuthCheckNone},
        {"220 subsequent", 220, "", true, true, 1, 220, 1, {}, kAuthCheckDeviceTokenInvalidated},
        {"102 first fetch", 102, offline, false, true, 2, 403, 403, {"data-ready {id}"}, kAuthCheckNone},
        {"103 first fetch", 103, "", false, true, 2, 403, 403, {"data-ready {id}"}, kAuthCheckNone},
        {"110 first fetch", 110, "", false, false, 2, 403, 403, {"data-ready {id}"}, kAuthCheckNone},
    };
    for (auto& row : rows) {
        SetUp();
        Callbacks callbacks;
        auto& controller = Make();
        controller.InitializeProfileUpdates(callbacks.DataReady(), row.headed ? callbacks.WorkflowReady() : nullptr,
                                            5000);
        controller.SetSubsequentResponseForTest(row.subsequent ? 1 : 0);
        const auto id = NewRequest();
        // Failed answers carry response type -1, in the answer and in the argument alike, so the
        // outcome is decided by the status and not by a type handler.
        controller.ProcessV2Profile(id, Converted(Answer(row.status, -1, row.message)), -1);
        EXPECT_EQ(ResultCount(controller, id), static_cast<size_t>(row.results)) << row.name;
        EXPECT_EQ(controller.GetProfile(id).GetStatus(), Status(row.newest)) << row.name;
        EXPECT_EQ(controller.LatestProfileResult().GetStatus(), Status(row.latest)) << row.name;
        std::vector<std::string> expected;
        for (auto event : row.events)
            expected.push_back(event.replace(event.find("{id}"), 4, std::to_string(id)));
        EXPECT_EQ(callbacks.Events(), expected) << row.name;
        EXPECT_EQ(controller.PendingTrigger(), row.trigger) << row.name;
        // No failure in this table moves the subsequent value: a failed first fetch leaves 0 and a
        // later failure leaves 1.
        EXPECT_EQ(controller.SubsequentResponse(), row.subsequent ? 1 : 0) << row.name;
        TearDown();
    }
    EXPECT_EQ(LogLinesWith("Initial profile fetch got NO CONTENT response from server, use cached profile").size(), 1u);
}

// With no user known, a failed first fetch must not count as the first fetch. The subsequent value
// stays 0, so the second round takes the same path as the first: 403, one data callback and one
// "no cache" line each time.
TEST_F(ControllerTest, RepeatedFirstFetchFailuresStayUnknown) {
    auto& controller = Started();
    for (int i = 0; i < 2; ++i) {
        const auto id = NewRequest();
        controller.ProcessV2Profile(id, Converted(Answer(102, -1)), -1);
        EXPECT_EQ(controller.GetProfile(id).GetStatus(), Status(403));
        EXPECT_EQ(controller.SubsequentResponse(), 0);
    }
    EXPECT_EQ(callbacks_.Events(), (std::vector<std::string>{"data-ready 2", "data-ready 3"}));
    EXPECT_EQ(LogLinesWith("Initial profile failure: no cache").size(), 2u);
    EXPECT_FALSE(controller.RecurringChecksStarted());
}

// The fifth argument of Answer is the refresh interval. Only a successful answer may change the
// controller's own interval.
TEST_F(ControllerTest, SuccessAdoptsTheRefreshIntervalAndLogsHandled) {
    auto& controller = Started();
    const auto id = NewRequest();
    controller.ProcessV2Profile(id, Converted(Answer(0, kResponseInitial, "", kUser, 120000)), kResponseInitial);
    EXPECT_EQ(controller.ProfileRefreshInterval(), 120000);
    // One result on success: the answer itself. The initial handler adds no status of its own,
    // unlike sign-in or sign-out.
    EXPECT_EQ(ResultCount(controller, id), 1u);
    EXPECT_EQ(LogLinesWith("ProcessV2Profile: handler succeeded (latest profile status 1)").size(), 1u);
    EXPECT_EQ(LogLinesWith("Update refresh interval to 120000").size(), 1u);
    // A failure keeps the interval.
    const auto failed = NewRequest();
    // The failed answer carries an interval of 5, so adopting it by mistake would change the
    // expected 120000.
    controller.ProcessV2Profile(failed, Converted(Answer(102, -1, "", "", 5)), -1);
    EXPECT_EQ(controller.ProfileRefreshInterval(), 120000);
}

// Feeds the same failing answer twice and changes only the stored principal in between, so the
// step from state 2 to 3 can come from nothing but the principal. State 2 has to survive the first
// round.
TEST_F(ControllerTest, AuthStateTwoBecomesThreeOnceAPrincipalExists) {
    auto& controller = Started();
    controller.SetSubsequentResponseForTest(1);
    controller.SetAuthStateForTest(2);
    controller.ProcessV2Profile(NewRequest(), Converted(Answer(102, -1)), -1);
    EXPECT_EQ(controller.AuthState(), 2);
    InMemoryStorage::GetInstance()->SetPrincipal("device-token");
    controller.ProcessV2Profile(NewRequest(), Converted(Answer(102, -1)), -1);
    EXPECT_EQ(controller.AuthState(), 3);
}

// A spinner request must always get its callback, even when the answer brings no workflow, or the
// one who waits behind the spinner would never hear back. The callback is used once: the flag is
// cleared and the callback is dropped afterwards.
TEST_F(ControllerTest, SpinnerRequestsAreCalledBackWithAnEmptyDescriptor) {
    auto& controller = Started();
    const auto id = NewRequest();
    auto request = controller.Map().GetRequest(id);
    request->spinner = true;
    std::vector<unsigned long> spinnerCalls;
    // The list is captured by reference and read without a lock right after the processing, so the
    // callback has to run before ProcessV2Profile returns.
    request->SetSpinnerCallback([&](unsigned long rid) { spinnerCalls.push_back(rid); });
    controller.ProcessV2Profile(id, Converted(Answer(0, kResponseSilent)), kResponseSilent);
    EXPECT_EQ(spinnerCalls, (std::vector<unsigned long>{id}));
    EXPECT_FALSE(request->spinner.load());
    EXPECT_FALSE(request->GetSpinnerCallback());
    EXPECT_EQ(controller.GetWorkflow(id), "");
    // The spinner call must not count as a pending workflow, and the application's own workflow
    // callback must stay silent as well.
    EXPECT_EQ(controller.PendingWorkflowCount(), 0u);
    EXPECT_TRUE(callbacks_.Events().empty());
}

// Separates three things that a notification may do: call back, store the descriptor and raise the
// pending count. Only a readable embedded workflow without a spinner does all three.
TEST_F(ControllerTest, NotifyWorkflowCountsAndDiscards) {
    auto& controller = Started();
    struct Row {
        const char* name;
        std::string descriptor;
        bool spinner;
        bool called;
        std::string stored;
        // By how much the pending count must rise. System browser workflows and spinner requests
        // are called back and stored but add 0.
        uint32_t pending;
    } rows[] = {
        {"embedded", SusiDescriptor("i1"), false, true, SusiDescriptor("i1"), 1},
        {"system browser", R"({"id":"x","type":"SYSTEM_BROWSER_WORKFLOW","version":"1","instanceId":"i2"})", false, true,
         R"({"id":"x","type":"SYSTEM_BROWSER_WORKFLOW","version":"1","instanceId":"i2"})", 0},
        {"spinner request", SusiDescriptor("i3"), true, true, SusiDescriptor("i3"), 0},
        {"unreadable", "not json", false, false, "", 0},
        {"unreadable with spinner", "not json", true, true, "", 0},
    };
    for (auto& row : rows) {
        const auto id = NewRequest();
        auto request = controller.Map().GetRequest(id);
        request->spinner = row.spinner;
        // All rows share one controller, so counts are taken before the call and compared as
        // differences. Absolute values would depend on the order of the rows.
        const auto before = controller.PendingWorkflowCount();
        const auto events = callbacks_.Events().size();
        std::string descriptor = row.descriptor;
        controller.NotifyWorkflow(request, callbacks_.WorkflowReady(), descriptor);
        EXPECT_EQ(callbacks_.Events().size() - events, row.called ? 1u : 0u) << row.name;
        EXPECT_EQ(controller.GetWorkflow(id), row.stored) << row.name;
        EXPECT_EQ(controller.PendingWorkflowCount() - before, row.pending) << row.name;
        EXPECT_EQ(request->workflowNotifications.load(), row.called ? 1u : 0u) << row.name;
    }
    // Rows take ids from 2 upwards, so "i1" in the first row belongs to request 2 and "i3" in the
    // third to request 4. The lookup by instance id works for spinner requests too, although they
    // are not counted as pending.
    EXPECT_EQ(controller.Map().GetWorkflowRequestId("i1"), 2u);
    EXPECT_EQ(controller.Map().GetWorkflowRequestId("i3"), 4u);
    std::string text = SusiDescriptor();
    // The first call has no request and the second no workflow callback. Either one is enough for
    // the notification to be skipped with a log line.
    controller.NotifyWorkflow(nullptr, callbacks_.WorkflowReady(), text);
    controller.NotifyWorkflow(controller.Map().GetRequest(2), nullptr, text);
    EXPECT_EQ(LogLinesWith("Did not notify WF either bad request or app is headless").size(), 2u);
}

// The external browser is enabled in the preferences and in the configuration, yet both halves end
// with the embedded workflow: first because fetching the external authentication fails, then
// because the server's setting switches it off.
TEST_F(ControllerTest, ExternalBrowserSwitchFallsBackToTheEmbeddedWorkflow) {
    const std::string plist = log_.Profile().Root() + "/Library/Preferences";
    ASSERT_EQ(system(("mkdir -p '" + plist + "'").c_str()), 0);
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // plist before the controller is made.
    std::ofstream(plist + "/com.orvex.ZOL.Config.plist")
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict><key>EnableExternalBrowserAuth"
           "</key><true/></dict></plist>\n";
    orvex::zol::ZolAppLibConfig config;
    config.ExternalBrowserClient.Enabled = true;
    auto& controller = Make(config);
    controller.InitializeProfileUpdates(callbacks_.DataReady(), callbacks_.WorkflowReady(), 5000);
    // Taking the events also empties the record. This drops what the start-up produced, so that
    // the count of one below belongs to the answer alone.
    TakeRecordedControllerEvents();
    const auto id = NewRequest();
    controller.ProcessV2Profile(id, Converted(Answer(0, kResponseProvisional, SusiDescriptor())), kResponseProvisional);
    EXPECT_EQ(controller.GetWorkflow(id), SusiDescriptor());
    // The failed fetch must stay invisible to the application: one workflow-ready call, with the
    // original descriptor stored.
    EXPECT_EQ(callbacks_.Events(), (std::vector<std::string>{"workflow-ready 2"}));
    auto events = TakeRecordedControllerEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].function, "SubmitZolWorkflowIngestEventForWorkflow");
    EXPECT_EQ(events[0].subType, 13);
    EXPECT_EQ(events[0].status, 256);
    EXPECT_EQ(events[0].osErrorText, "-1");
    EXPECT_EQ(events[0].errorDescription, "External Browser WF OTAC Fail");
    EXPECT_EQ(LogLinesWith("Failed to Fetch External Browser Auth from Server.").size(), 1u);
    // Switched off by the server: event 12 and the embedded workflow, without asking.
    orvex::zol::internal::ServerConfiguredControlProfile::GetInstance().SetExternalBrowserAuthDisabled(true);
    const auto next = NewRequest();
    controller.ProcessV2Profile(next, Converted(Answer(0, kResponseProvisional, SusiDescriptor("i9"))),
                                kResponseProvisional);
    // The setting lives in a singleton that outlasts this test. It is put back before the checks,
    // because a failing ASSERT returns at once and would leave it switched on for later tests.
    orvex::zol::internal::ServerConfiguredControlProfile::GetInstance().SetExternalBrowserAuthDisabled(false);
    events = TakeRecordedControllerEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].function, "SubmitZolWorkflowIngestEvent");
    EXPECT_EQ(events[0].subType, 12);
    EXPECT_EQ(controller.GetWorkflow(next), SusiDescriptor("i9"));
}

TEST_F(ControllerTest, GetProfileReportsSigninAndSignoutStatuses) {
    auto& controller = Started();
    controller.SetSubsequentResponseForTest(1);
    const auto id = NewRequest();
    controller.ProcessV2Profile(id, Converted(Answer(0, kResponseSignIn, "", kUser)), kResponseSignIn);
    // Drops the events of the sign-in, so that the single event checked below stems from the two
    // GetProfile calls.
    TakeRecordedControllerEvents();
    EXPECT_EQ(controller.GetProfile(id).GetStatus(), Status(407));
    // No request has id 99. The call must answer with status 7 instead of failing on the missing
    // entry.
    EXPECT_EQ(controller.GetProfile(99).GetStatus(), Status(7));
    auto events = TakeRecordedControllerEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].subType, 5);
    EXPECT_EQ(events[0].type, 2);
    EXPECT_EQ(LogLinesWith("GetProfile: request 99 recieved").size(), 1u);
    EXPECT_EQ(LogLinesWith("GetProfile: request 99 returned status 7").size(), 1u);
}

// Clearing leaves an empty profile, not a missing one: the latest result still has a payload,
// whose user JSON is "{}", and its status is back at 1. Callers that dereference the payload
// depend on this.
TEST_F(ControllerTest, ClearInMemoryUserProfile) {
    auto& controller = Started();
    controller.SetSubsequentResponseForTest(1);
    controller.ProcessV2Profile(NewRequest(), Converted(Answer(0, kResponseSignIn, "", kUser)), kResponseSignIn);
    ASSERT_EQ(controller.GetCurrentUserGuid(), "F00D@OrvexID");
    controller.ClearInMemoryUserProfile();
    EXPECT_EQ(controller.GetCurrentUserGuid(), "");
    EXPECT_EQ(controller.LatestProfileResult().GetResult()->GetProfile().GetUserProfileJson(), "{}");
    EXPECT_EQ(controller.LatestProfileResult().GetStatus(), Status(1));
}

// The cut is made at the last "@": "A@B@C" gives "A@B", and "plain" is kept whole. A userId that
// is not a string, an empty text and unreadable JSON all still give a record, with an empty guid.
TEST(DeriveUserRecord, GuidIsTheUserIdUpToItsLastAt) {
    struct Row {
        const char* json;
        bool record;
        const char* guid;
    } rows[] = {
        {R"({"userId":"ABC@OrvexID"})", true, "ABC"},
        {R"({"userId":"A@B@C"})", true, "A@B"},
        {R"({"userId":"plain"})", true, "plain"},
        {R"({"userId":7})", true, ""},
        {"{}", true, ""},
        {"", true, ""},
        {"not json", true, ""},
    };
    for (auto& row : rows) {
        auto derived = ZolController::DeriveUserRecord(Converted(Answer(0, 1, "", row.json)));
        // This has to be an ASSERT, since the next line dereferences the record.
        ASSERT_EQ(derived.second != nullptr, row.record) << row.json;
        EXPECT_EQ(derived.second->userGuid, row.guid) << row.json;
    }
    // A result with a failure status and no payload is the case that yields no record at all, so
    // users of the pair must check the second member for null.
    EXPECT_EQ(ZolController::DeriveUserRecord(ProfileApiResult(Status(102), nullptr)).second, nullptr);
}

// The application's data callback asks the controller about the user while the answer is being
// processed: the call answers (the callback runs on the processing thread, inside its work).
TEST_F(ControllerTest, TheDataCallbackMayAskAboutTheUser) {
    struct Row {
        const char* name;
        std::function<std::string(ZolController&)> call;
        int status;  // of the answer
        const char* said;  // what the call answered
    };
    const Row rows[] = {
        {"GetCurrentUserGuid after a success", [](ZolController& c) { return c.GetCurrentUserGuid(); }, 0,
         "F00D@OrvexID"},
        {"GetCurrentUserGuid after a failed first fetch", [](ZolController& c) { return c.GetCurrentUserGuid(); }, 102,
         ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto& controller = Make();
        // The promise and the flag are shared with the callback, which may outlive this iteration
        // if the processing gets stuck. The flag is needed because a second set_value on the same
        // promise throws.
        auto answered = std::make_shared<std::promise<std::string>>();
        auto once = std::make_shared<std::once_flag>();
        controller.InitializeProfileUpdates(
            [&controller, &row, answered, once](unsigned long) {
                std::call_once(*once, [&] { answered->set_value(row.call(controller)); });
            },
            RequestCallback(), 5000);
        const auto id = NewRequest();
        auto result = answered->get_future();
        // The processing gets its own thread so that a callback blocked on a lock held by the
        // processing shows up as a timeout here, instead of hanging the whole test run.
        std::thread processing([&controller, id, status = row.status] {
            controller.ProcessV2Profile(id, Converted(Answer(status, kResponseInitial, "", status == 0 ? kUser : "", 5)),
                                        kResponseInitial);
        });
        if (result.wait_for(kHang) != std::future_status::ready) {
            ADD_FAILURE() << "the callback's call never returned";
            // A thread that is still joinable when destroyed ends the process through
            // std::terminate. A stuck one cannot be joined, so it is detached and the test gives
            // up on the remaining rows.
            processing.detach();
            (void)controller_.release();  // still in use by the stuck thread
            return;
        }
        processing.join();
        EXPECT_EQ(result.get(), row.said);
        // The controller goes only after the join, because the processing thread works on it
        // through a reference. The next row then starts with a new one and no remembered user.
        controller_.reset();
    }
}

}  // namespace
}  // namespace controller_tests
