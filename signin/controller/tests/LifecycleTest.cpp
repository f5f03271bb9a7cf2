// Construction, start, the initial profile request, sign-in requests and destruction.
#include <thread>

#include "signin/controller/tests/ControllerTestSupport.h"
#include "signin/http/ZolSSOHandler.h"
#include "testing/support/Wait.h"

namespace controller_tests {
namespace {

using orvex::zol::internal::InMemoryStorage;
using orvex::zol::internal::TakeRecordedControllerEvents;

// The user id that GetCurrentUserGuid gives for this record is the part before the "@", "A1B2C3".
const std::string kUser = R"({"userId":"A1B2C3@OrvexID","email":"a@example.test"})";

// The initial request gets id 1 as soon as profile updates are set up, but it is held back: no run
// is counted, the library has no call and its profile reads as status 1. InitializeWorkflows is
// what releases it.
TEST_F(ControllerTest, SignedOutStartAnswersOnlyAfterInitializeWorkflows) {
    auto& controller = Started();
    EXPECT_TRUE(controller.Map().GetRequest(1) != nullptr);
    EXPECT_EQ(controller.Map().GetRequest(1)->executeCount.load(), 0u);
    EXPECT_TRUE(script_->Calls().empty());
    EXPECT_TRUE(callbacks_.Events().empty());
    EXPECT_EQ(controller.GetProfile(1).GetStatus(), Status(1));

    controller.InitializeWorkflows(orvex::zol::ZolAppRuntimeConfig("ja_JP", "App", "1"), false);
    ASSERT_TRUE(callbacks_.Wait(1));
    // The callback fires from within the run, so the callback alone does not mean the run is over.
    // WaitRun comes before the checks that need the finished run.
    WaitRun(1);
    EXPECT_EQ(callbacks_.Events(), (std::vector<std::string>{"data-ready 1"}));
    auto calls = script_->Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].workflowId, "");
    EXPECT_EQ(calls[0].freshSignIn, 1);
    EXPECT_EQ(calls[0].authStateAtCall, 1);
    EXPECT_EQ(controller.GetProfile(1).GetStatus(), Status(403));
    EXPECT_EQ(controller.AuthState(), 1);
    // An id that was never issued gives status 7, which differs from both the waiting status 1 and
    // the filed 403. A caller can tell an unknown request from an unanswered one.
    EXPECT_EQ(controller.GetProfile(99).GetStatus(), Status(7));
    EXPECT_EQ(script_->runtimeLocale, "ja_JP");
    // Signed out and with false passed, the recurring checks stay off. With a stored principal the
    // same false still ends with them started, as the next test shows, so the argument alone does
    // not decide it.
    EXPECT_FALSE(controller.RecurringChecksStarted());
}

TEST_F(ControllerTest, StoredPrincipalStartsSignedIn) {
    // The principal has to be in memory before the controller starts, since the state at the time
    // of the library call is already expected to be 3.
    InMemoryStorage::GetInstance()->SetPrincipal("device-token");
    script_->Push(Answer(0, kResponseInitial, "", kUser, 3600000));
    auto& controller = Started();
    controller.InitializeWorkflows(orvex::zol::ZolAppRuntimeConfig("en_US", "App", "1"), false);
    ASSERT_TRUE(callbacks_.Wait(1));
    WaitRun(1);
    EXPECT_EQ(callbacks_.Events(), (std::vector<std::string>{"data-ready 1"}));
    auto calls = script_->Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].freshSignIn, 0);
    EXPECT_EQ(calls[0].authStateAtCall, 3);  // signed in before the library was asked
    EXPECT_EQ(controller.GetProfile(1).GetStatus(), Status(0));
    EXPECT_EQ(controller.SubsequentResponse(), 1);
    // The last argument of the scripted answer, 3600000, comes back unchanged as the refresh
    // interval, so the interval is taken from the library's answer.
    EXPECT_EQ(controller.ProfileRefreshInterval(), 3600000);
    EXPECT_TRUE(controller.RecurringChecksStarted());
    // The user record follows the initial answer.
    EXPECT_EQ(controller.GetCurrentUserGuid(), "A1B2C3");
    EXPECT_EQ(LogLinesWith("LogCurrentUser: Initial UserID=").size(), 1u);
    // The closing quote in the search text limits the match to an id of exactly 0. Together with
    // the count above it shows that the one line written carries a real user id, so it was logged
    // after the record was known.
    EXPECT_EQ(LogLinesWith("LogCurrentUser: Initial UserID=0\"").size(), 0u);
}

TEST_F(ControllerTest, RefusedConfigurationIssuesNothing) {
    // Set before Make, because the constructor is what hands the configuration to the library.
    script_->setConfigStatus = 3;
    auto& controller = Make();
    EXPECT_TRUE(controller.ConfigurationFailed());
    auto answer = controller.InitializeProfileUpdates(callbacks_.DataReady(), callbacks_.WorkflowReady(), 5000);
    // Three statuses are in play and must not be mixed up: the call returns 401, the result inside
    // it carries error 13, and the latest profile is filed as 404. No request is created, so the
    // next id is still 1.
    EXPECT_EQ(answer.GetStatus(), Status(401));
    ASSERT_TRUE(answer.GetResult());
    EXPECT_EQ(answer.GetResult()->GetErrorCode(), Status(13));
    EXPECT_EQ(controller.LatestProfileResult().GetStatus(), Status(404));
    EXPECT_EQ(controller.Map().GetRequest(1), nullptr);
    EXPECT_EQ(controller.Map().GetNextRequestId(), 1u);
    auto events = TakeRecordedControllerEvents();
    ASSERT_EQ(events.size(), 2u);  // the constructor's kind 11, then the profile event
    EXPECT_EQ(events[0].function, "SubmitZolWorkflowIngestEvent");
    EXPECT_EQ(events[0].subType, 11);
    EXPECT_EQ(events[0].status, 2);
    EXPECT_EQ(events[1].function, "SubmitZolProfileIngestEvent");
    EXPECT_EQ(events[1].subType, 2);
    EXPECT_EQ(events[1].status, 404);
    EXPECT_EQ(events[1].type, 2);
    // Destruction ends the background tasks, so a log line that is missing after it can no longer
    // turn up late. Checking before the reset would prove nothing.
    controller_.reset();
    EXPECT_TRUE(LogLinesWith("RecurringLogPosting").empty());
    EXPECT_TRUE(LogLinesWith("SubmitSystemIngestEvents").empty());
}

TEST_F(ControllerTest, RunModeOneShutsTheLibraryDownFirst) {
    orvex::zol::ZolAppLibConfig config;
    // The mode must be in the configuration given to the constructor. The first recorded step is
    // then "ReInit", ahead of "SetConfig", so the library is reset before it receives the new
    // settings. Only the first four steps are compared, and further ones may follow.
    config.ZolRunMode = 1;
    Make(config);
    auto steps = script_->Steps();
    ASSERT_GE(steps.size(), 4u);
    EXPECT_EQ((std::vector<std::string>(steps.begin(), steps.begin() + 4)),
              (std::vector<std::string>{"ReInit", "SetConfig", "StartSyncManager", "StartIngest"}));
    EXPECT_EQ(ZolController::State(), kControllerConstructed);
}

TEST_F(ControllerTest, SignInShowsTheWorkflowThenAnswersProfile) {
    // Answers are used in the order they are pushed: the first goes to the start's request 1, the
    // second to the sign-in. Waiting for callback 1 before signing in keeps the two requests from
    // taking each other's answer.
    script_->Push(Answer(218, -1));
    script_->Push(Answer(0, kResponseProvisional, SusiDescriptor()));
    auto& controller = Started();
    controller.InitializeWorkflows(orvex::zol::ZolAppRuntimeConfig("en_US", "App", "1"), false);
    ASSERT_TRUE(callbacks_.Wait(1));
    const auto id = controller.SignInWithoutSpinner();
    EXPECT_EQ(id, 2u);
    ASSERT_TRUE(callbacks_.Wait(2));
    WaitRun(2);
    EXPECT_EQ(callbacks_.Events()[1], "workflow-ready 2");
    EXPECT_EQ(controller.GetWorkflow(2), SusiDescriptor());
    EXPECT_EQ(controller.GetProfile(2).GetStatus(), Status(0));
    // The descriptor's instance id "inst-1" is tied to request 2. This is how a result that names
    // only the instance can be led back to its waiting request.
    EXPECT_EQ(controller.Map().GetWorkflowRequestId("inst-1"), 2u);
    EXPECT_EQ(controller.PendingWorkflowCount(), 1u);
    auto calls = script_->Calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].workflowId, "signin_user");
    EXPECT_EQ(calls[1].freshSignIn, 1);
    // The page's result attached by a continuation goes to the library once.
    InMemoryStorage::GetInstance()->SetPrincipal("device-token");
    script_->Push(Answer(0, kResponseInitial, "", kUser));
    script_->Push(Answer(0, kResponseUpdate, "", kUser));
    auto request = controller.Map().GetRequest(2);
    request->AttachWorkflowResult(std::make_unique<WorkflowResult>("susi_auth_workflow", "inst-1", "1",
                                                                   "EMBEDDED_BROWSER_AUTH_WORKFLOW", "https://x/?code=c"));
    // The first rerun hands the attached result to the library, so call 2 names
    // "susi_auth_workflow". The second rerun has nothing attached any more, so call 3 has an empty
    // workflow id. The wait between them keeps the runs, and so the pushed answers, in order.
    controller.Map().ExecuteRequest(request);
    ASSERT_TRUE(callbacks_.Wait(3));
    controller.Map().ExecuteRequest(request);
    ASSERT_TRUE(callbacks_.Wait(4));
    WaitRun(2);
    calls = script_->Calls();
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[2].workflowId, "susi_auth_workflow");
    EXPECT_EQ(calls[2].freshSignIn, 0);
    EXPECT_EQ(calls[3].workflowId, "");
    EXPECT_EQ(callbacks_.Events()[2], "data-ready 2");
    EXPECT_EQ(controller.GetProfile(2).GetStatus(), Status(0));
    EXPECT_EQ(controller.AuthState(), 3);
    EXPECT_EQ(controller.GetCurrentUserGuid(), "A1B2C3");
    auto events = TakeRecordedControllerEvents();
    int dimensions = 0;
    for (auto& event : events)
        if (event.function == "SubmitZolWorkflowIngestEventWithDimensions") {
            ++dimensions;
            EXPECT_EQ(event.subType, 5);
            EXPECT_EQ(event.workflowJson, SusiDescriptor());
        }
    // The request ran three times but showed its workflow once, so exactly one such event may
    // exist. It carries the descriptor that was shown.
    EXPECT_EQ(dimensions, 1);
}

TEST_F(ControllerTest, FailuresWithoutAnswerStillCallBack) {
    struct Row {
        const char* name;
        bool firstRun;
        InternalProfileApiResult answer;
        int filed;
    } rows[] = {
        {"first run, innerless 102", true, Innerless(102), 102},
        {"first run, innerless success", true, Innerless(0), 501},
        {"rerun without principal", false, Answer(0, kResponseInitial), 218},
    };
    for (auto& row : rows) {
        // The fixture is set up and taken down by hand for each row, giving each a new controller
        // and script. The row's own Callbacks start empty, so Wait(1), Wait(2) and Wait(3) count
        // from the beginning, and they still exist when TearDown runs.
        SetUp();
        Callbacks callbacks;
        script_->Push(Answer(218, -1));
        auto& controller = Make();
        controller.InitializeProfileUpdates(callbacks.DataReady(), callbacks.WorkflowReady(), 5000);
        controller.InitializeWorkflows(orvex::zol::ZolAppRuntimeConfig("en_US", "App", "1"), false);
        ASSERT_TRUE(callbacks.Wait(1));
        // A first-run row gives its bad answer straight to the sign-in. The rerun row first needs
        // a proper workflow answer, so that there is a waiting request to run again.
        if (row.firstRun) script_->Push(row.answer);
        else script_->Push(Answer(0, kResponseProvisional, SusiDescriptor()));
        const auto id = controller.SignInWithoutSpinner();
        ASSERT_TRUE(callbacks.Wait(2)) << row.name;
        if (!row.firstRun) {
            script_->Push(row.answer);
            controller.Map().ExecuteRequest(controller.Map().GetRequest(id));
            ASSERT_TRUE(callbacks.Wait(3)) << row.name;
            // The two calls are the start and the first run of the sign-in. The rerun adds none,
            // so the controller itself decides on 218 and the row's pushed answer stays unused.
            EXPECT_EQ(script_->Calls().size(), 2u) << row.name << ": the library is not asked";
        }
        EXPECT_EQ(callbacks.Events().back(), "data-ready " + std::to_string(id)) << row.name;
        EXPECT_EQ(controller.GetProfile(id).GetStatus(), Status(row.filed)) << row.name;
        TearDown();
    }
}

// A stored principal does not stop a sign-in: a warning is logged, the request still gets id 2,
// and the library is asked a second time. As the answer brings a profile and no workflow, the
// callback is data-ready.
TEST_F(ControllerTest, SignInWhileSignedInWarnsAndStillAsks) {
    InMemoryStorage::GetInstance()->SetPrincipal("device-token");
    script_->Push(Answer(0, kResponseInitial, "", kUser));
    script_->Push(Answer(0, kResponseUpdate, "", kUser));
    auto& controller = Started();
    controller.InitializeWorkflows(orvex::zol::ZolAppRuntimeConfig("en_US", "App", "1"), false);
    ASSERT_TRUE(callbacks_.Wait(1));
    EXPECT_EQ(controller.SignInWithoutSpinner(), 2u);
    ASSERT_TRUE(callbacks_.Wait(2));
    WaitRun(2);
    EXPECT_EQ(callbacks_.Events()[1], "data-ready 2");
    EXPECT_EQ(controller.GetProfile(2).GetStatus(), Status(0));
    EXPECT_EQ(LogLinesWith("SignInInternal: SignIn before SignOut?").size(), 1u);
    EXPECT_EQ(script_->Calls().size(), 2u);
}

TEST_F(ControllerTest, RequestsBeforeInitializeWorkflowsRunInsideItInIdOrder) {
    auto& controller = Started(false);
    // Before InitializeWorkflows a sign-in already gets its id but is only queued. Callers can
    // keep the id and will get their callback once workflows are initialized.
    const auto a = controller.SignInWithoutSpinner();
    const auto b = controller.SignInWithoutSpinner();
    EXPECT_EQ(a, 2u);
    EXPECT_EQ(b, 3u);
    EXPECT_TRUE(script_->Calls().empty());
    controller.InitializeWorkflows(orvex::zol::ZolAppRuntimeConfig("en_US", "App", "1"), false);
    // Checked with no wait after the call: all three runs have been counted by the time
    // InitializeWorkflows returns. Only their answers arrive later.
    for (unsigned long id : {1ul, a, b})
        EXPECT_EQ(controller.Map().GetRequest(id)->executeCount.load(), 1u) << id;
    ASSERT_TRUE(callbacks_.Wait(3));
    for (unsigned long id : {1ul, a, b})
        WaitRun(id);
    auto started = LogLinesWith("ExecuteRequest: Request id:");
    ASSERT_EQ(started.size(), 3u);
    for (size_t i = 0; i < 3; ++i)
        EXPECT_NE(started[i].find("Request id: " + std::to_string(i + 1) + " "), std::string::npos) << started[i];
    EXPECT_EQ(LogLinesWith("invoked and running in headless mode").size(), 1u);
}

TEST_F(ControllerTest, LocalesTable) {
    // A locale is taken over only on an exact match. Wrong case (EN_us), a hyphen (en-US), an
    // extra letter (en_USA), a misplaced underscore (e_nUS), a digit (e1_US) and an empty string
    // each fall back to en_US.
    struct Row {
        const char* given;
        const char* applied;
    } rows[] = {{"en_US", "en_US"}, {"fr_FR", "fr_FR"}, {"ja_JP", "ja_JP"}, {"EN_us", "en_US"},
                {"en-US", "en_US"}, {"de-DE", "en_US"}, {"en_USA", "en_US"}, {"e_nUS", "en_US"},
                {"", "en_US"},     {"e1_US", "en_US"}};
    int invalid = 0;
    for (auto& row : rows) {
        // The output starts with a value no row expects, so a call that left it untouched would
        // fail.
        std::string out = "stale";
        ZolController::GetApplicableLocale(row.given, out);
        EXPECT_EQ(out, row.applied) << row.given;
        if (std::string(row.applied) != row.given) ++invalid;
        EXPECT_EQ(LogLinesWith(std::string("GetApplicableLocale: Locale invalid ") + row.given +
                               ", switching back to fallback locale")
                      .size(),
                  std::string(row.applied) != row.given ? 1u : 0u)
            << row.given;
    }
    // Three of the ten rows are accepted, so the fallback line appears seven times in all. The
    // total is taken before the controller below starts, because its "de-DE" adds another such
    // line.
    EXPECT_EQ(LogLinesWith("switching back to fallback locale").size(), static_cast<size_t>(invalid));
    auto& controller = Started();
    controller.InitializeWorkflows(orvex::zol::ZolAppRuntimeConfig("de-DE", "App", "1"), false);
    EXPECT_EQ(script_->runtimeLocale, "en_US");
    EXPECT_EQ(controller.ApplicableLocale(), "en_US");
}

TEST_F(ControllerTest, SsoEventsSetTheTriggerDueNow) {
    auto& controller = Started();
    controller.InitializeWorkflows(orvex::zol::ZolAppRuntimeConfig("en_US", "App", "1"), true);
    EXPECT_TRUE(controller.RecurringChecksStarted());
    EXPECT_EQ(controller.PendingTrigger(), kAuthCheckNone);
    // The next regular check is more than 20 minutes away, so a trigger that is handled within the
    // wait below must have been moved forward by the event.
    EXPECT_GT(controller.NextCheckTime(), std::chrono::steady_clock::now() + std::chrono::minutes(20));
    // Due now: the check handles it at once (signed out: a user is now expected).
    controller.HandleSSOEvent(kAuthCheckSignInDetected);
    ASSERT_TRUE(controller.WaitTriggersHandled(1, kHang));
    EXPECT_EQ(controller.AuthState(), 2);
    // The delay of 600 seconds keeps the trigger pending, so it can be read back. The bound of 500
    // leaves room for a slow machine. The earlier trigger has to be handled first, or the two
    // would mix.
    controller.ForceProfileRefresh(kAuthCheckSignOutDetected, 600);
    EXPECT_EQ(controller.PendingTrigger(), kAuthCheckSignOutDetected);
    EXPECT_GT(controller.NextCheckTime(), std::chrono::steady_clock::now() + std::chrono::seconds(500));
    EXPECT_EQ(LogLinesWith("HandleSSOEvent: cause: 3").size(), 1u);
    EXPECT_EQ(LogLinesWith("ForceProfileRefresh: cause: 2, delay: 600").size(), 1u);
    // A second start changes nothing but the log. Searching for "invoked" also finds "invoked
    // already", so the count of 2 stands for one real start and one repeated call.
    controller.StartRecurringAuthAndProfileChecks();
    EXPECT_EQ(LogLinesWith("StartRecurringAuthAndProfileChecks: invoked already").size(), 1u);
    EXPECT_EQ(LogLinesWith("StartRecurringAuthAndProfileChecks: invoked").size(), 2u);
}

TEST_F(ControllerTest, DestructionEndsEveryTaskAndLogsLast) {
    auto& controller = Started();
    controller.InitializeWorkflows(orvex::zol::ZolAppRuntimeConfig("en_US", "App", "1"), true);
    ASSERT_TRUE(callbacks_.Wait(1));
    controller_.reset();
    EXPECT_EQ(ZolController::State(), kControllerTerminating);
    auto lines = signin_tests::LinesOf(log_.DefaultLog());
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.back().find("-------- Terminating session logs --------"), std::string::npos) << lines.back();
    auto steps = script_->Steps();
    // Only the last four steps are compared, as the earlier ones depend on the run. The sync
    // manager stops before the ingest does, the open requests are cancelled after that, and the
    // shutdown state comes last.
    std::vector<std::string> tail(steps.end() - 4, steps.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"StopSyncManager", "ShutdownIngest", "CancelAllRequests",
                                              "SetShutdownState"}));
}

// The watcher's thread is slow to begin and runs only once the end has begun (held by a hook until
// the handler is stopped or the end's line is written). It watches nothing for the ending owner and
// writes no line after the end's; the line stays last even when the logger is held open after it.
TEST_F(ControllerTest, AWatcherTaskThatBeginsWhileTheEndRunsStartsNothing) {
    using orvex::zol::internal::testhooks::SetWatcherStartHook;
    auto& controller = Started();
    const std::string log = log_.DefaultLog();
    std::shared_ptr<orvex::zol::internal::ZolSSOHandler> handler;
    std::mutex handlerMutex;
    // Runs on the watcher's thread while the test's thread fills in handler, hence the mutex.
    // Until the handler is set this answers false, so the hook keeps holding the watcher.
    auto stopped = [&] {
        std::lock_guard<std::mutex> lock(handlerMutex);
        return handler && !handler->IsWatching();
    };
    auto endLogged = [log] { return !signin_tests::LinesWith(log, "Terminating session logs").empty(); };
    // Installed before InitializeWorkflows, which is what starts the watcher's thread. The wait is
    // limited by kHang, so an end that never comes makes the test fail instead of blocking it for
    // good.
    SetWatcherStartHook([&] {
        lumaris::testing::WaitUntilQuietly(
            [&] { return ZolController::State() == kControllerTerminating && (stopped() || endLogged()); }, kHang);
    });
    // Takes the hook off however the test ends, also when an ASSERT returns early. It is declared
    // after the variables the hook refers to, so it is destroyed before them and the hook is not
    // left with dead references.
    struct Unhook {
        ~Unhook() { orvex::zol::internal::testhooks::SetWatcherStartHook({}); }
    } unhook;
    controller.InitializeWorkflows(orvex::zol::ZolAppRuntimeConfig("en_US", "App", "1"), true);
    {
        // The shared pointer keeps the handler alive after the controller is gone, which lets the
        // last check still ask it whether it is watching.
        std::lock_guard<std::mutex> lock(handlerMutex);
        handler = controller.SsoHandler();
    }
    ASSERT_TRUE(handler && handler->IsWatching()) << "the watch was asked for";
    ASSERT_TRUE(callbacks_.Wait(1));
    // Between the end's line and the logger's end: a watcher task running then has its line written.
    script_->beforeShutdownState = [&] {
        // Two things end this pause: the handler is stopped, or the watcher has written its line.
        // In the second case the checks below find that line and fail, so the pause gives a late
        // watcher the time to show itself.
        lumaris::testing::WaitUntilQuietly(
            [&] { return stopped() || !signin_tests::LinesWith(log, "StartSSOFileWatcher: invoked").empty(); },
            kHang);
    };
    controller_.reset();
    auto lines = signin_tests::LinesOf(log);
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.back().find("-------- Terminating session logs --------"), std::string::npos) << lines.back();
    EXPECT_TRUE(signin_tests::LinesWith(log, "StartSSOFileWatcher: invoked").empty()) << "the watch started";
    EXPECT_FALSE(handler->IsWatching());
}

TEST_F(ControllerTest, DestructionBeforeInitializeWorkflowsWaitsForNothing) {
    auto& controller = Started();
    // Two requests are waiting here, the initial one and this sign-in, and neither has ever run.
    // Destruction must drop them; waiting for their answers would never end.
    controller.SignInWithoutSpinner();
    controller_.reset();
    EXPECT_TRUE(script_->Calls().empty());
}

TEST_F(ControllerTest, ATerminatingControllerIssuesNoRequest) {
    auto& controller = Started();
    controller.InitializeWorkflows(orvex::zol::ZolAppRuntimeConfig("en_US", "App", "1"), false);
    ASSERT_TRUE(callbacks_.Wait(1));
    // A second controller's destruction marks the process-wide state.
    {
        // The second controller gets a script of its own, so its steps and calls do not mix with
        // those of the fixture's library.
        auto script = std::make_shared<ScriptedLibrary::Script>();
        ZolController other(orvex::zol::ZolAppLibConfig(), std::make_unique<ScriptedLibrary>(script));
    }
    // The state is shared by all controllers of the process, so the end of one stops new requests
    // in the other. An id of 0 means that no request was issued, and a forced refresh leaves no
    // trigger behind.
    EXPECT_EQ(controller.SignInWithoutSpinner(), 0u);
    controller.ForceProfileRefresh(kAuthCheckSignInDetected, 0);
    EXPECT_EQ(controller.PendingTrigger(), kAuthCheckNone);
}

TEST_F(ControllerTest, SystemEventsTask) {
    auto& controller = Started();
    // The line comes from a background task. Destruction ends that task, so the count afterwards
    // is final. The reference is dead from here on and must not be used.
    controller_.reset();
    (void)controller;
    EXPECT_EQ(LogLinesWith("SubmitSystemIngestEvents: Platform is ").size(), 1u);
}

// Many requests, SSO news and checks racing the start and the end (run under the race check).
TEST_F(ControllerTest, ConcurrentRequestsStartAndStop) {
    // Sign-ins may come before, during or after InitializeWorkflows. Those that come first are
    // queued and run inside it, the later ones run at once, and none may be lost or run twice.
    auto& controller = Started();
    std::vector<std::thread> threads;
    std::atomic<int> issued{0};
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 5; ++i) {
                // Only ids other than 0 are counted, since 0 means the request was refused. The
                // counter is atomic because four threads raise it, up to 20 in all.
                if (controller.SignInWithoutSpinner() != 0) ++issued;
                controller.HandleSSOEvent(kAuthCheckSignInDetected);
                controller.StartRecurringAuthAndProfileChecks();
                controller.GetCurrentUserGuid();
            }
        });
    controller.InitializeWorkflows(orvex::zol::ZolAppRuntimeConfig("en_US", "App", "1"), true);
    for (auto& thread : threads)
        thread.join();
    // The extra one is the initial profile request. The threads are joined first, so the number of
    // issued requests no longer changes.
    ASSERT_TRUE(callbacks_.Wait(static_cast<size_t>(issued.load()) + 1));
    // The first count includes the "invoked already" lines, and taking those off leaves the real
    // starts. With 21 logged calls, 20 must say "already", so exactly one caller won the race.
    EXPECT_EQ(LogLinesWith("StartRecurringAuthAndProfileChecks: invoked").size() -
                  LogLinesWith("StartRecurringAuthAndProfileChecks: invoked already").size(),
              1u);
    controller_.reset();
    // Every issued request and the initial one asked the library exactly once: 20 sign-ins give 21
    // calls. The SSO news and the checks add none.
    EXPECT_EQ(script_->Calls().size(), static_cast<size_t>(issued.load()) + 1);
}

}  // namespace
}  // namespace controller_tests

namespace controller_tests {
namespace {

TEST_F(ControllerTest, ASecondInitializeProfileUpdatesKeepsThePostingTask) {
    auto& controller = Started();
    // A second call is not refused. It adds another initial request, and both wait until workflows
    // are initialized; status 1 is the same status an unanswered request reads as.
    auto again = controller.InitializeProfileUpdates(callbacks_.DataReady(), callbacks_.WorkflowReady(), 5000);
    EXPECT_EQ(again.GetStatus(), Status(1));
    controller.InitializeWorkflows(orvex::zol::ZolAppRuntimeConfig("en_US", "App", "1"), false);
    // Both requests call back, and the reset that follows ends all runs, so the call count below
    // is final.
    ASSERT_TRUE(callbacks_.Wait(2));
    controller_.reset();
    EXPECT_EQ(script_->Calls().size(), 2u);  // two initial profile requests, both answered
}

}  // namespace
}  // namespace controller_tests
