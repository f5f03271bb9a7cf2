// The dispatcher, UI actions and mirroring of the workflow state machine.
#include "installer/instances/OtherInstallerHandler.h"
#include "installer/workflow/WorkflowManager.h"

#include <gtest/gtest.h>
#include <json/reader.h>

#include <sstream>

#include "analytics/ETSWrapper.h"
#include "analytics/IngestWrapper.h"
#include "foundation/StringUtils.h"
#include "installer/app/ContextServices.h"
#include "installer/products/DesktopServiceHost.h"
#include "installer/products/ProductInstallManager.h"
#include "installer/products/tests/SuiteMessageLog.h"
#include "installer/workflow/InstallerLocks.h"
#include "installer/config/tests/ModuleLogCapture.h"
#include "installer/workflow/tests/WorkflowHarness.h"

namespace {

// ---- Tables and start ----------------------------------------------------------------------------

TEST_F(WorkflowTest, StateTableNamesEveryStateAndHandlersWhereTheyExist) {
    // The size is pinned on purpose: a state added to or dropped from the table fails here until
    // the number follows.
    EXPECT_EQ(wf().stateNames().size(), 38u);
    for (const auto& [id, name] : wf().stateNames()) {
        const bool waiting = IsWaitingState(id);
        // Every named state either waits or has a handler, and STATE_NONE has no handler either
        // way. A new waiting state must therefore be known to IsWaitingState, or this line fails
        // with its name.
        EXPECT_EQ(wf().hasHandler(id), !waiting && id != STATE_NONE) << name;
        // Index 6 is not used.
        EXPECT_NE(id >> 8, 6u) << name;
    }
    EXPECT_EQ(wf().stateName(CHECK_FOR_NETWORK), "CHECK_FOR_NETWORK");
    EXPECT_EQ(wf().stateName(WAITING_TO_LAUNCH_QWD), "WAITING_TO_LAUNCH_QWD");
    EXPECT_EQ(wf().screenName(LAUNCH_SCREEN), "LAUNCH_SCREEN");
    // The fixture sets handlers and timing but starts nothing, so the machine still has no state.
    EXPECT_EQ(wf().getState(), STATE_NONE);
}

// What the view has logged keeps its own ending line feeds (a document sent to the page ends in one,
// which the run script's summary reads back); any other control in it is shown on one line.
TEST_F(WorkflowTest, ViewLinesKeepTheirOwnEndingLineFeedsTable) {
    const struct {
        const char* message;
        const char* shown;
    } rows[] = {
        {"Sending error message to UI message: showErrorAlert data: {\"errorCode\":\"23\"}\n",
         "Sending error message to UI message: showErrorAlert data: {\"errorCode\":\"23\"}\n"},
        {"page says a\nb\n\n", "page says a\\nb\n\n"},
        {"page says \u202Eab", "page says \\u202eab"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.message);
        // A new capture for each row, so that the count of one line below holds for that row
        // alone.
        ModuleLogCapture log;
        wf().logFromView(10, "ViewMediatorUI", row.message);
        const auto lines = log.All();
        // One call gives one log entry, even when the message holds several line feeds.
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].shown, row.shown);
    }
}

TEST_F(WorkflowTest, TestWorkflowStartsAtWelcomeAndSecondStartIsRefused) {
    ModuleLogCapture log;
    // The flag makes the run go straight to the welcome page; the assertions below check that
    // neither the network check nor the locks were touched on the way.
    ctx_->isTestWorkflow = true;
    ctx_->isAdmin = true;
    ASSERT_TRUE(wf().StartWorkflow());
    // The state is set before the view is asked to show the page: wait for both.
    ASSERT_TRUE(waitFor([&] {
        return wf().getState() == SHOWING_WELCOME_SCREEN && view_->count("showWelcomeScreen") > 0;
    }));
    EXPECT_EQ(view_->count("showWelcomeScreen"), 1);
    EXPECT_EQ(signinCalls(log, "Inside getNetworkState."), 0);  // no check state ran
    // The refused second start still returns true, so the return value cannot tell the two cases
    // apart. Only the level 40 warning in the log does.
    EXPECT_TRUE(wf().StartWorkflow());
    bool warned = false;
    for (const auto& line : log.All())
        if (line.level == 40 && line.message.find("StartWorkflow: thread (") == 0 &&
            line.message.find(") is already running") != std::string::npos)
            warned = true;
    EXPECT_TRUE(warned);
    // No lock was taken in the test workflow.
    EXPECT_FALSE(wf().locks().holdsBootstrapperLock());
    // The welcome state waits for the user and does not end by itself, so the thread is stopped
    // and joined while the log capture and the fixture still exist.
    wf().stopAndJoin();
}

// ---- Dispatcher rules ----------------------------------------------------------------------------

TEST_F(WorkflowTest, ElevatedChildSkipsUserStatesAndRunsAdminAndTerminalOnes) {
    // An elevated child must not run steps that belong to the user's instance. It leaves such a
    // state in place, without running the handler or moving on, and acts only on admin states and
    // on termination.
    ModuleLogCapture log;
    ctx_->isElevatedChild = true;
    ctx_->isAdmin = true;
    wf().setState(CHECK_FOR_NETWORK);
    wf().processCurrentState();
    EXPECT_EQ(signinCalls(log, "Inside getNetworkState."), 0);
    EXPECT_EQ(wf().getState(), CHECK_FOR_NETWORK);

    wf().setState(POST_OQW_INSTALL_ADMIN);
    // POST_OQW_INSTALL_ADMIN has no scripted step, so ScriptedStates moves on to parkState, which
    // would otherwise be the welcome screen.
    states_->parkState = TERMINATE_PXB;
    wf().processCurrentState();
    EXPECT_EQ(states_->visited(), std::vector<uint32_t>{POST_OQW_INSTALL_ADMIN});

    wf().setState(TERMINATE_PXB);
    wf().processCurrentState();
    // Termination runs in the child too: it raises the stop flag and closes the view, so both
    // instances can end.
    EXPECT_TRUE(ctx_->stopRequested.load());
    EXPECT_TRUE(view_->terminated());
}

TEST_F(WorkflowTest, AdminStateWaitsForConnectingChildAndFailsWithoutOne) {
    ModuleLogCapture log;
    // INSTALL_OQW needs admin rights and the fixture's context has none, so this instance depends
    // on the elevated child. While the gateway is connecting or connected the dispatcher leaves
    // the state alone.
    wf().setState(INSTALL_OQW);
    ctx_->messageGateway->setConnectionState(kGatewayConnecting);
    wf().processCurrentState();
    ctx_->messageGateway->setConnectionState(kGatewayConnected);
    wf().processCurrentState();
    EXPECT_EQ(wf().getState(), INSTALL_OQW);
    EXPECT_TRUE(states_->visited().empty());

    // With the gateway inactive nobody can do the admin step, which is fatal. The second argument
    // is the reason, and it is appended to "OtherProcessInactive" to form the error detail.
    ctx_->messageGateway->setConnectionState(kGatewayInactive, "-commBridgeIPCFailed");
    wf().processCurrentState();
    EXPECT_EQ(wf().getState(), FATAL_ERROR_STATE);
    EXPECT_EQ(wf().getErrorDetail(), "OtherProcessInactive-commBridgeIPCFailed");
    EXPECT_EQ(wf().getCurrentUIAction(), UI_ACTION_DIALOG_SHOWING);
    EXPECT_EQ(wf().getErrorCodeText(), "P1");
    // Zero means that a later cancel quits without asking first.
    EXPECT_EQ(wf().stateBlock().confirmQuit, 0);
    EXPECT_TRUE(log.Has(50, "Admin only state(INSTALL_OQW) and otherProcessNotActive"));
    const Json::Value alert = ParseJson(view_->lastData("showErrorAlert"));
    EXPECT_EQ(alert["errorType"].asString(), "qwi.error.init.generic");
    // The page gets the bare number, while the block keeps the text with its prefix: code 1 is "1"
    // here and "P1" above.
    EXPECT_EQ(alert["errorCode"].asString(), "1");
}

TEST_F(WorkflowTest, PendingDialogHoldsTheMachineAndSendsNothing) {
    ModuleLogCapture log;
    wf().setState(CHECK_FOR_NETWORK);
    wf().setCurrentUIAction(UI_ACTION_DIALOG_SHOWING);
    // Send the block once and drop the packet, so that a packet found after the five steps could
    // only come from those steps.
    wf().sendStateToOtherProcess();
    clearPackets();
    for (int i = 0; i < 5; ++i)
        wf().processCurrentState();
    EXPECT_EQ(signinCalls(log, "Inside getNetworkState."), 0);
    EXPECT_TRUE(packets().empty());
    // The dialog action alone held the machine. Once it is cleared, the next single step runs the
    // network check and moves on.
    wf().setCurrentUIAction(UI_ACTION_NONE);
    wf().processCurrentState();
    EXPECT_EQ(signinCalls(log, "Inside getNetworkState."), 1);
    EXPECT_EQ(wf().getState(), CHECK_ALREADY_INSTALLED_PRODUCT);
}

TEST_F(WorkflowTest, StateWithoutHandlerOnlyLogs) {
    ModuleLogCapture log;
    wf().processCurrentState();  // STATE_NONE
    // An id that is not in the state table. Like STATE_NONE it gives one logged miss and stays as
    // it is, hence two misses in all.
    wf().setState(0x7F01);
    wf().processCurrentState();
    EXPECT_EQ(wf().getState(), 0x7F01u);
    int misses = 0;
    for (const auto& line : log.All())
        if (line.level == 30 && line.message == "currState not found, error case") ++misses;
    EXPECT_EQ(misses, 2);
}

TEST_F(WorkflowTest, WaitingStateRunsNoHandler) {
    wf().setState(SHOWING_WELCOME_SCREEN);
    wf().processCurrentState();
    wf().setState(WAITING_TO_LAUNCH_QWD);
    ctx_->isElevatedChild = true;  // waited in both instances
    wf().processCurrentState();
    // ScriptedStates notes a state before running its step, so an empty list shows that neither
    // waiting state was handed over.
    EXPECT_TRUE(states_->visited().empty());
}

// ---- UI actions ----------------------------------------------------------------------------------

TEST_F(WorkflowTest, CancelShowsQuitConfirmationOnceThenQuits) {
    wf().setState(SHOWING_WELCOME_SCREEN);
    // A click only stores the action; nothing is shown until the dispatcher's next step handles
    // it.
    view_->onMessageFromView("cancelButtonClicked", "");
    wf().processCurrentState();
    EXPECT_EQ(view_->count("showQuitConfirmation"), 1);
    WorkflowStateBlock b = wf().stateBlock();
    EXPECT_EQ(b.uiAction, UI_ACTION_DIALOG_SHOWING);
    // The install is paused while the user decides. Answering no resumes it, as the continue case
    // further down shows.
    EXPECT_EQ(b.installControl, INSTALL_CONTROL_PAUSE);
    EXPECT_EQ(b.quitConfirmationShown, 1);

    // A second cancel while the confirmation is shown quits.
    view_->onMessageFromView("cancelButtonClicked", "");
    // This step only turns the second cancel into UI_ACTION_QUIT. The quit itself needs one more
    // step, so the state changes after the next call and not here.
    wf().processCurrentState();
    EXPECT_EQ(view_->count("showQuitConfirmation"), 1);
    EXPECT_EQ(wf().getCurrentUIAction(), UI_ACTION_QUIT);
    wf().processCurrentState();
    EXPECT_EQ(wf().getState(), TERMINATE_PXB);
    // A quit by the user records 215 when no error code is set yet.
    EXPECT_EQ(wf().getErrorCode(), 215);
    EXPECT_EQ(wf().getInstallControl(), INSTALL_CONTROL_CANCEL);
    EXPECT_EQ(view_->count("showQuittingScreen"), 1);
    EXPECT_FALSE(ETSWrapper::getInstance()->submittedEvents().empty());
}

TEST_F(WorkflowTest, QuitConfirmedKeepsAnEarlierErrorCode) {
    wf().setState(SHOWING_GDPR_SCREEN);
    wf().setErrorCode(206);
    // The scripted page answers inside sendMessageToView, so the single step below both shows the
    // confirmation and receives the yes.
    view_->answer("showQuitConfirmation", "quitConfirmationYesClicked");
    view_->onMessageFromView("cancelButtonClicked", "");
    wf().processCurrentState();
    EXPECT_EQ(wf().stateBlock().userQuit, 1);
    EXPECT_EQ(wf().getCurrentUIAction(), UI_ACTION_QUIT);
    wf().processCurrentState();
    EXPECT_EQ(wf().getState(), TERMINATE_PXB);
    // The quit does not overwrite a code that is already set: 206 stays, where a quit without an
    // error would give 215.
    EXPECT_EQ(wf().getErrorCode(), 206);
}

TEST_F(WorkflowTest, CancelAfterQuitOnlyErrorQuitsAtOnce) {
    wf().setState(CHECK_GENERAL_SYSTEM_REQUIREMENTS);
    // An error whose only button is quit leaves nothing to confirm, so handleError clears
    // confirmQuit and the cancel below goes straight to quitting.
    wf().handleError(22, kButtonsQuit);
    EXPECT_EQ(wf().stateBlock().confirmQuit, 0);
    EXPECT_EQ(wf().getErrorCode(), 0);  // zero while the dialog shows
    view_->onMessageFromView("cancelButtonClicked", "");
    wf().processCurrentState();
    EXPECT_EQ(view_->count("showQuitConfirmation"), 0);
    wf().processCurrentState();
    EXPECT_EQ(wf().getState(), TERMINATE_PXB);
    // The code was zero while the dialog was up, so the quit records 215 and not the 22 of the
    // error.
    EXPECT_EQ(wf().getErrorCode(), 215);
}

TEST_F(WorkflowTest, QuitDuringDesktopApplicationInstallLeavesTheState) {
    ctx_->isAdmin = true;
    wf().setState(INSTALLING_OQW);
    wf().setCurrentUIAction(UI_ACTION_QUIT);
    wf().processCurrentState();
    // During this install a quit only sets the cancel control. The state stays and no 215 is
    // recorded, unlike a quit from the welcome screen.
    EXPECT_EQ(wf().getState(), INSTALLING_OQW);
    EXPECT_EQ(wf().getInstallControl(), INSTALL_CONTROL_CANCEL);
    EXPECT_EQ(wf().getErrorCode(), 0);
}

TEST_F(WorkflowTest, QuitDuringProductInstallCancelsTheProduct) {
    SuiteMessageLog sent;
    // The manager sends through this local log, so the command can be read back after the step.
    ctx_->productInstallManager = std::make_unique<ProductInstallManager>(*ctx_->desktopServiceHost, sent);
    wf().setState(INSTALLING_PRODUCT);
    wf().setCurrentUIAction(UI_ACTION_QUIT);
    wf().processCurrentState();
    // The context outlives `sent`, so the manager that writes to it has to go first.
    ctx_->productInstallManager.reset();
    ASSERT_EQ(sent.messages().size(), 1u);
    EXPECT_EQ(sent.messages()[0].first, "hollin.SuiteMessage.oqwx.apps.performAppAction");
    EXPECT_NE(sent.messages()[0].second.find("<command>cancel</command>"), std::string::npos);
    // Here the quit does leave the state at once, after the cancel command has been sent.
    EXPECT_EQ(wf().getState(), TERMINATE_PXB);
}

TEST_F(WorkflowTest, QuitWithLogCollectionStartsTheCollector) {
    ctx_->featuresData->lctEnabled = true;
    // A refused local port: the tool's download fails.
    ctx_->featuresData->setLctLocation("https://127.0.0.1:1/manifest");
    wf().setState(SHOWING_WELCOME_SCREEN);
    // The feedback value is itself JSON packed in a string, hence the doubled escapes. With the
    // collector enabled and consent given, the yes becomes a quit with log collection and not a
    // plain quit.
    view_->answer("showQuitConfirmation", "quitConfirmationYesClicked",
                  R"({"feedback":"{\"feedbackOption\":\"TakingTooLong\"}","lctConsentValue":true})");
    view_->onMessageFromView("cancelButtonClicked", "");
    wf().processCurrentState();
    EXPECT_EQ(wf().getCurrentUIAction(), UI_ACTION_QUIT_WITH_LOG_COLLECTION);
    wf().processCurrentState();
    EXPECT_EQ(wf().getState(), TERMINATE_PXB);
    EXPECT_EQ(wf().stateBlock().quitConfirmationShown, 0);
    LctWorkflowHandler* lct = ctx_->getLctWorkflowHandler();
    EXPECT_EQ(lct->errorCode(), "716");
    // The collection can still be running after the step that started it, so wait for its end
    // before counting what the page was sent.
    lct->waitForCollection();
    EXPECT_EQ(view_->count("showLCTProgress"), 1);
    // The page is told that the collection is complete even though the download failed.
    EXPECT_EQ(view_->count("showLCTComplete"), 1);
}

TEST_F(WorkflowTest, QuitWithLogCollectionInTheChildGoesToTheUserInstance) {
    ctx_->isElevatedChild = true;
    ctx_->isAdmin = true;
    wf().setLctData("lct");
    wf().setState(DOWNLOADING_VOZ);
    wf().setCurrentUIAction(UI_ACTION_QUIT_WITH_LOG_COLLECTION);
    // The child does not collect logs itself. It passes the stored data on unchanged in a StartLct
    // packet and creates no handler of its own.
    wf().processCurrentState();
    bool sent = false;
    for (const auto& p : packets())
        if (p.id == CB_PktID_StartLct && p.body == "lct") sent = true;
    EXPECT_TRUE(sent);
    EXPECT_FALSE(ctx_->lctWorkflowHandler);
}

TEST_F(WorkflowTest, QuitDuringLogCollectionOnlyEndsIt) {
    wf().setState(SHOWING_WELCOME_SCREEN);
    wf().setLogCollectionActive(true);
    view_->onMessageFromView("cancelButtonClicked", "");
    wf().processCurrentState();
    // While logs are being collected a cancel concerns the collection only: it has its own
    // confirmation, and the install control stays untouched instead of going to pause.
    EXPECT_EQ(view_->count("showLCTQuitConfirm"), 1);
    EXPECT_EQ(view_->count("showQuitConfirmation"), 0);
    EXPECT_EQ(wf().getInstallControl(), INSTALL_CONTROL_NONE);
    view_->onMessageFromView("quitConfirmationYesClicked", "{}");
    wf().processCurrentState();
    EXPECT_FALSE(wf().isLogCollectionActive());
    // The yes ended the collection, not the workflow, so the user is back at the same screen.
    EXPECT_EQ(wf().getState(), SHOWING_WELCOME_SCREEN);
}

TEST_F(WorkflowTest, ContinueGoesBackToSignInOrResumes) {
    // Both sign-in screens go back to the start of the sign-in when the user chooses not to quit.
    for (uint32_t state : {SHOWING_SIGNIN_SCREEN, SHOWING_TYPE3_SIGNIN_SCREEN}) {
        wf().setState(state);
        view_->onMessageFromView("quitConfirmationNoClicked", "");
        wf().processCurrentState();
        EXPECT_EQ(wf().getState(), START_SIGNIN_WORKFLOW);
    }
    ctx_->isAdmin = true;
    wf().setState(INSTALLING_OQW);
    wf().setInstallControl(INSTALL_CONTROL_PAUSE);
    {
        // The continue action clears the shown code.
        wf().handleError(201, kButtonsRetryQuit);
        EXPECT_EQ(wf().getErrorCodeText(), "P201");
    }
    // handleError left the dialog action pending, which would hold the machine. Continue replaces
    // it, turns the pause into a resume and clears the code text, while the state stays.
    wf().setCurrentUIAction(UI_ACTION_CONTINUE);
    wf().processCurrentState();
    EXPECT_EQ(wf().getInstallControl(), INSTALL_CONTROL_RESUME);
    EXPECT_EQ(wf().getErrorCodeText(), "");
    EXPECT_EQ(wf().getState(), INSTALLING_OQW);
}

TEST_F(WorkflowTest, RetryTable) {
    struct Case {
        uint32_t from;
        uint32_t to;
    };
    // A retry does not always repeat the failed state. The first two rows and the network check
    // move to another check or screen, the download goes back to the state that starts it, and the
    // last row stays where it is.
    const Case cases[] = {
        {CHECK_FOR_PLATFORM_COMPATIBILITY_AUTH, CHECK_PRODUCT_SYSTEM_REQUIREMENTS_AUTH},
        {CHECK_PRODUCT_SYSTEM_REQUIREMENTS_AUTH, SHOW_GDPR_SCREEN},
        {DOWNLOADING_VOZ, DOWNLOAD_AND_LOAD_VOZ},
        {CHECK_FOR_NETWORK, CHECK_ALREADY_INSTALLED_PRODUCT},
        {SHOWING_GDPR_SCREEN, SHOWING_GDPR_SCREEN},
    };
    for (const auto& c : cases) {
        wf().setState(c.from);
        wf().retryCurrentState();
        EXPECT_EQ(wf().getState(), c.to) << wf().stateName(c.from);
    }
    // A retry while polling restarts the sign-in page. The count works because
    // ScriptedViewMediator records startSignInPage like a message.
    wf().setState(SSO_POLLING_STATE);
    wf().retryCurrentState();
    EXPECT_EQ(view_->count("showReconnectScreen"), 1);
    EXPECT_EQ(view_->count("startSignInPage"), 1);

    SuiteMessageLog sent;
    ctx_->productInstallManager = std::make_unique<ProductInstallManager>(*ctx_->desktopServiceHost, sent);
    // For a product, retry means sending the install command again through the manager.
    wf().setState(INSTALL_PRODUCT);
    wf().retryCurrentState();
    ctx_->productInstallManager.reset();
    ASSERT_EQ(sent.messages().size(), 1u);
    EXPECT_EQ(sent.messages()[0].first, "hollin.SuiteMessage.oqwx.apps.performAppAction");
    EXPECT_NE(sent.messages()[0].second.find("<command>install</command>"), std::string::npos);
}

TEST_F(WorkflowTest, RetryOfTheInstallReportsTheRetry) {
    wf().setState(INSTALLING_OQW);
    // The code and the progress are set before the retry because the reported event is built from
    // them: 201 gives the error fields below, and 37 becomes event.value.
    wf().setErrorCode(201);
    wf().setProgressRecord(1, 2, 37);
    wf().retryCurrentState();
    EXPECT_EQ(wf().getInstallControl(), INSTALL_CONTROL_RETRY);
    const auto events = IngestWrapper::getInstance()->sentEvents();
    ASSERT_FALSE(events.empty());
    // Only the newest event is examined, so events sent before the retry do not matter.
    const auto& e = events.back();
    EXPECT_EQ(e.at("event.context_guid"), "OQWX_BOOTSTRAP_DL_RETRY");
    EXPECT_EQ(e.at("event.subcategory"), "QWI Install");
    EXPECT_EQ(e.at("event.subtype"), "retry");
    EXPECT_EQ(e.at("event.error_code"), "201");
    EXPECT_EQ(e.at("event.error_type"), "download");
    EXPECT_EQ(e.at("event.error_desc"), "VOZ_STATUS_DOWNLOAD_ERROR");
    EXPECT_EQ(e.at("event.value"), "37");
    EXPECT_EQ(ETSWrapper::getInstance()->submittedEvents().back().at("errorText"),
              "VOZ_STATUS_DOWNLOAD_ERROR");
}

TEST_F(WorkflowTest, RetryInTheLockStateAfterABusyBootstrapperLock) {
    wf().setState(ACQUIRE_LOCKS);
    // Sets the busy result directly, so no other process has to hold the lock.
    wf().locks().setStatus(kLockStatusBootstrapperBusy);
    wf().retryCurrentState();
    // The retry counts as a later attempt and clears the busy status, so the next try starts
    // without the old result.
    EXPECT_FALSE(wf().locks().firstLockAttempt());
    EXPECT_EQ(wf().locks().status(), kLockStatusNone);
    EXPECT_EQ(view_->count("showResumeScreen"), 1);
}

TEST_F(WorkflowTest, RetryInTheNetworkCheckSkipsTheCheck) {
    ModuleLogCapture log;
    // Feeding the offline workflow to the wrapper makes the check fail with 206 without touching
    // the real network.
    profile().wrapper().onWorkflow(R"({"id":"MACHINE_OFFLINE"})");  // the library's offline workflow
    wf().setState(CHECK_FOR_NETWORK);
    view_->answer("showErrorAlert", "retryClicked");
    ASSERT_TRUE(stepUntil([&] { return wf().getState() == SHOWING_WELCOME_SCREEN; }));
    // Still one call after the retry: the machine went on to CHECK_ALREADY_INSTALLED_PRODUCT, as
    // in the retry table, and did not check again.
    EXPECT_EQ(signinCalls(log, "Inside getNetworkState."), 1);
    EXPECT_EQ(view_->count("showErrorAlert"), 1);
    const Json::Value alert = ParseJson(view_->lastData("showErrorAlert"));
    EXPECT_EQ(alert["errorType"].asString(), "qwi.error.generic.serverUnreachable");
    EXPECT_EQ(alert["errorCode"].asString(), "206");
    // Retry cleared the error texts and the failed URL.
    EXPECT_EQ(wf().getErrorDetail(), "");
    EXPECT_EQ(wf().getErrorCodeText(), "");
    EXPECT_EQ(view_->count("showWelcomeScreen"), 1);
}

TEST_F(WorkflowTest, ProxyPromptCredentialsMoveOnWithoutNewCheck) {
    ModuleLogCapture log;
    profile().wrapper().onWorkflow(R"({"id":"PROXY_AUTH_REQUIRED_SYSTEM_PREF"})");  // the library's proxy workflow
    wf().setState(CHECK_FOR_NETWORK);
    view_->answer("showProxyAlert", "proxyAlertLoginButtonClicked",
                  R"({"userName":"pat","password":"s3cret","rememberMe":"true"})");
    // This step shows the prompt and takes its scripted answer, so the context already holds the
    // credentials. The next step hands them to the sign-in library, both analytics wrappers, the
    // other instance and the view.
    wf().processCurrentState();
    EXPECT_EQ(wf().getCurrentUIAction(), UI_ACTION_PROXY_CREDENTIALS);
    EXPECT_EQ(ctx_->getProxyUser(), "pat");
    EXPECT_EQ(ctx_->getProxyPassword(), "s3cret");
    EXPECT_TRUE(ctx_->rememberProxyCredentials.load());
    wf().processCurrentState();
    EXPECT_EQ(wf().getState(), SHOW_WELCOME_SCREEN);
    EXPECT_EQ(signinCalls(log, "Inside getNetworkState."), 1);
    // rememberMe arrives as the string "true" and reaches the wrapper as 1.
    EXPECT_EQ(signinCalls(log, "Inside setProxyCredentials saveondisk 1"), 1);
    EXPECT_EQ(ETSWrapper::getInstance()->proxyUser(), "pat");
    EXPECT_EQ(IngestWrapper::getInstance()->proxyUser(), "pat");
    bool proxyPacket = false;
    for (const auto& p : packets())
        if (p.id == CB_PktID_ProxyData) proxyPacket = true;
    EXPECT_TRUE(proxyPacket);
    bool viewGotThem = false;
    // The recorded data is the user name alone, so the password is not compared here.
    for (const auto& m : view_->messages())
        if (m.name == "setProxyCredentials" && m.data == "pat") viewGotThem = true;
    EXPECT_TRUE(viewGotThem);
}

// ---- Mirroring -----------------------------------------------------------------------------------

TEST_F(WorkflowTest, ChangedBlockIsSentOnceAndProgressAloneSendsNothing) {
    wf().setState(CHECK_FOR_PROXY);
    wf().setErrorUrl("https://example.invalid/a/very/long/path/that/does/not/fit");
    wf().sendStateToOtherProcess();
    // Nothing changed since the first call, so this one must not add a packet.
    wf().sendStateToOtherProcess();
    ASSERT_EQ(packets().size(), 1u);
    WorkflowStateBlock b;
    std::string url;
    ASSERT_TRUE(DecodeStateBlock(packets()[0].body, b, url));
    EXPECT_EQ(b.state, CHECK_FOR_PROXY);
    // DecodeStateBlock returns the URL separately from the block, and it has to arrive whole,
    // however long it is.
    EXPECT_EQ(url, "https://example.invalid/a/very/long/path/that/does/not/fit");

    // A new progress value goes to this instance's page but is no reason to send the block.
    // Progress has its own packet, covered by the next test.
    wf().setProgress(50);
    wf().sendStateToOtherProcess();
    EXPECT_EQ(packets().size(), 1u);
    EXPECT_EQ(view_->lastData("updateOQWProgress"), "50");
    wf().setProgress(40);  // not greater than what was sent
    EXPECT_EQ(view_->count("updateOQWProgress"), 1);

    wf().setCurrentScreen(MAIN_SCREEN);
    wf().sendStateToOtherProcess();
    // A change of screen does count as a change of the block, so a second packet goes out.
    ASSERT_EQ(packets().size(), 2u);
}

TEST_F(WorkflowTest, ProgressRecordIsSentWhenItChanges) {
    wf().setProgressRecord(2, 4, 10);
    wf().sendProgressToOtherProcess();
    // The second call finds the record equal to the last one sent and stays silent.
    wf().sendProgressToOtherProcess();
    ASSERT_EQ(packets().size(), 1u);
    EXPECT_EQ(packets()[0].id, CB_PktID_Progress);
    WorkflowProgressRecord r{};
    ASSERT_TRUE(DecodeProgressRecord(packets()[0].body, r));
    EXPECT_EQ(r.progress, 10u);

    // A received record becomes the current and last-sent one.
    ASSERT_TRUE(wf().receiveProgressFromOtherProcess(EncodeProgressRecord({5, 6, 70})));
    EXPECT_EQ(wf().progressRecord().progress, 70u);
    // Because the received record also counts as sent, it is not echoed back. Without that rule
    // the two instances would keep sending it to each other.
    wf().sendProgressToOtherProcess();
    EXPECT_EQ(packets().size(), 1u);
    // A short record is ignored.
    EXPECT_TRUE(wf().receiveProgressFromOtherProcess("AAAA"));
    // The call above returned true although it took nothing over, so its result does not show
    // whether a record was accepted.
    EXPECT_EQ(wf().progressRecord().progress, 70u);
}

TEST_F(WorkflowTest, ReceivedBlockReplacesTheWholeBlockAndIsNotEchoed) {
    wf().setState(SHOW_MAIN_SCREEN);
    wf().sendStateToOtherProcess();
    clearPackets();

    // Starts from the initial block, so that fields not set below arrive with their defaults and
    // replace what this instance had.
    WorkflowStateBlock other = InitialStateBlock();
    other.state = DOWNLOADING_VOZ;
    other.uiAction = UI_ACTION_DIALOG_SHOWING;
    other.errorCode = 0;
    SetBlockText(other.errorCodeText, "P205");
    SetBlockText(other.errorDetail, "hash");
    other.screen = MAIN_SCREEN;
    ASSERT_TRUE(wf().receiveStateFromOtherProcess(EncodeStateBlock(other, "https://cdn/x")));
    const WorkflowStateBlock b = wf().stateBlock();
    EXPECT_EQ(b.state, DOWNLOADING_VOZ);
    EXPECT_EQ(b.uiAction, UI_ACTION_DIALOG_SHOWING);
    EXPECT_EQ(wf().getErrorCodeText(), "P205");
    EXPECT_EQ(wf().failedUrl(), "https://cdn/x");
    // The received block is now the last exchanged one, so there is no difference left to send.
    wf().sendStateToOtherProcess();
    EXPECT_TRUE(packets().empty());

    // A block shorter than 264 bytes changes nothing.
    std::string shortText;
    std::string bytes(200, 'x');
    // With padding, 200 bytes become 268 base64 characters, which is more than 264. The limit
    // therefore has to be checked on the decoded bytes and not on the text.
    OOBEUtils::utilEncodeDataInBase64(bytes.data(), 200, shortText);
    EXPECT_TRUE(wf().receiveStateFromOtherProcess(shortText));
    EXPECT_EQ(wf().getState(), DOWNLOADING_VOZ);
}

TEST_F(WorkflowTest, ReceivedBlockKeepsAnActionSetHereAfterItWasSent) {
    wf().setState(SHOWING_WELCOME_SCREEN);
    // Marks the current action as exchanged; only an action set after this point is protected from
    // a received block.
    wf().sendStateToOtherProcess();
    // The other instance sends its block; meanwhile the user clicks cancel here.
    WorkflowStateBlock other = wf().stateBlock();
    // A changed screen makes it visible below that the rest of the block was taken over.
    other.screen = WELCOME_SCREEN;
    const std::string inFlight = EncodeStateBlock(other, "");
    view_->onMessageFromView("cancelButtonClicked", "");
    ASSERT_TRUE(wf().receiveStateFromOtherProcess(inFlight));
    // The block was encoded before the click and still carries the old action. Taking it over
    // would lose the user's cancel, so the local action wins while the other fields are replaced.
    EXPECT_EQ(wf().getCurrentUIAction(), UI_ACTION_CANCEL);
    EXPECT_EQ(wf().currentScreen(), WELCOME_SCREEN);
    // The kept action goes to the other instance with the next block.
    clearPackets();
    wf().sendStateToOtherProcess();
    ASSERT_EQ(sentBlocks().size(), 1u);
    EXPECT_EQ(sentBlocks()[0].uiAction, UI_ACTION_CANCEL);

    // Once exchanged, a received block replaces the action again.
    other.uiAction = UI_ACTION_DIALOG_SHOWING;
    // The cancel has been sent by now, so the other instance knew of it and its newer action is
    // accepted.
    ASSERT_TRUE(wf().receiveStateFromOtherProcess(EncodeStateBlock(other, "")));
    EXPECT_EQ(wf().getCurrentUIAction(), UI_ACTION_DIALOG_SHOWING);

    // An action consumed here does not shield the block's next action.
    wf().setCurrentUIAction(UI_ACTION_RETRY);
    // Handling the retry uses it up before it was ever sent. The protection must end with it, or
    // the dialog action below would be dropped.
    wf().processUIAction();
    other.uiAction = UI_ACTION_DIALOG_SHOWING;
    other.state = CHECK_FOR_NETWORK;
    ASSERT_TRUE(wf().receiveStateFromOtherProcess(EncodeStateBlock(other, "")));
    EXPECT_EQ(wf().getCurrentUIAction(), UI_ACTION_DIALOG_SHOWING);
}

// ---- A whole run on the workflow thread ----------------------------------------------------------

TEST_F(WorkflowTest, WindowedRunThroughLocksAndChecksEndsOnQuit) {
    ModuleLogCapture log;
    // Scripted before the start, because the workflow thread itself sends the confirmation and
    // gets the answer there.
    view_->answer("showQuitConfirmation", "quitConfirmationYesClicked");
    ASSERT_TRUE(wf().StartWorkflow());
    // The state is set before the page message goes out: wait for the screen as well.
    ASSERT_TRUE(waitFor([&] {
        return wf().getState() == SHOWING_WELCOME_SCREEN && wf().currentScreen() == WELCOME_SCREEN;
    }));
    EXPECT_TRUE(wf().locks().holdsBootstrapperLock());
    EXPECT_TRUE(wf().locks().holdsPxbLock());
    EXPECT_EQ(ctx_->getOtherInstallerHandler()->mode(), OtherInstallerHandler::kModeListening);
    // Each check ran exactly once on the way to the welcome screen.
    EXPECT_EQ(signinCalls(log, "Inside initializeZolWrapper"), 1);
    EXPECT_EQ(signinCalls(log, "Inside getNetworkState."), 1);
    EXPECT_EQ(ctx_->productsData->fetchCalls.load(), 1);
    EXPECT_EQ(states_->appStoreChecks.load(), 1);
    EXPECT_EQ(wf().currentScreen(), WELCOME_SCREEN);

    // The page's cancel button, as the main thread delivers it.
    view_->onMessageFromView("cancelButtonClicked", "");
    // Returns the exit code, here the user quit's 215. It waits for the run to end, so the checks
    // below read final values.
    EXPECT_EQ(wf().waitForWorkflow(), 215);
    EXPECT_EQ(wf().getState(), TERMINATE_PXB);
    EXPECT_TRUE(view_->terminated());
    EXPECT_EQ(view_->count("showQuitConfirmation"), 1);
    EXPECT_EQ(view_->count("hideWindow"), 1);
    EXPECT_EQ(view_->count("setActivationPolicyProhibited"), 1);
    EXPECT_EQ(ctx_->surveyManager->state(), 4u);  // the survey was finished
    EXPECT_FALSE(wf().locks().holdsBootstrapperLock());
    EXPECT_EQ(wf().locks().status(), kLockStatusReleased);
    // The states went by in order, each one mirrored.
    std::vector<uint32_t> states;
    // A state can be sent several times as its screen or action changes, so repeats in a row are
    // folded into one.
    for (const auto& b : sentBlocks())
        if (states.empty() || states.back() != b.state) states.push_back(b.state);
    // ACQUIRE_LOCKS, where a started run begins, is missing because no block goes out before the
    // locks state has been left.
    const std::vector<uint32_t> expected = {CHECK_GENERAL_SYSTEM_REQUIREMENTS,
                                            CHECK_FOR_PROXY,
                                            CHECK_FOR_NETWORK,
                                            CHECK_ALREADY_INSTALLED_PRODUCT,
                                            SHOW_WELCOME_SCREEN,
                                            SHOWING_WELCOME_SCREEN,
                                            TERMINATE_PXB};
    EXPECT_EQ(states, expected);
}

TEST_F(WorkflowTest, StopFlagSetBeforeStartEndsTheThreadAtOnce) {
    // The flag is raised before the thread exists, so the loop must look at it before its first
    // step.
    ctx_->stopRequested = true;
    ASSERT_TRUE(wf().StartWorkflow());
    EXPECT_EQ(wf().waitForWorkflow(), 0);
    // StartWorkflow has set the first state, but no step ran: the exit code is 0 and the state
    // never moves on.
    EXPECT_EQ(wf().getState(), ACQUIRE_LOCKS);
    EXPECT_TRUE(states_->visited().empty());
}

}  // namespace
