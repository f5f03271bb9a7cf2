// The system, proxy and network check states, and the errors and dialogs they raise.
#include <gtest/gtest.h>
#include <json/reader.h>

#include <filesystem>
#include <sstream>

#include "analytics/ETSWrapper.h"
#include "analytics/IngestWrapper.h"
#include "foundation/FileUtils.h"
#include "installer/instances/OtherInstallerHandler.h"
#include "installer/app/ContextServices.h"
#include "installer/workflow/InstallerLocks.h"
#include "installer/config/tests/ModuleLogCapture.h"
#include "installer/workflow/tests/WorkflowHarness.h"

namespace fs = std::filesystem;

namespace {

// Builds one entry for the profile's "volumes" list. A null caseSensitive leaves the key out, so
// the entry stands for a volume whose answer is unknown, which is a different case from one that
// says false.
Json::Value Volume(const std::string& mountPoint, const Json::Value& caseSensitive) {
    Json::Value v;
    v["mountPoint"] = mountPoint;
    v["name"] = mountPoint;
    if (!caseSensitive.isNull()) v["caseSensitive"] = caseSensitive;
    return v;
}

// Each test sets up facts about the machine, places the workflow in one state with setState, runs
// it with processCurrentState, and then reads the result from the workflow, the recorded view
// calls and the captured log. A check that passes shows as a move to the next state; a check that
// fails in a run with a user interface leaves the state where it was.
class CheckStates : public WorkflowTest {
protected:
    // The array is created before the loop, so even an empty list goes to the profile as an array
    // and not as null.
    void SetVolumes(std::initializer_list<Json::Value> volumes) {
        Json::Value extra;
        extra["volumes"] = Json::Value(Json::arrayValue);
        for (const auto& v : volumes)
            extra["volumes"].append(v);
        profile_.Update(extra);
    }
    void SetOsVersion(const std::string& version) {
        Json::Value extra;
        extra["osVersion"] = version;
        profile_.Update(extra);
    }
};

// ---- Case sensitivity ----------------------------------------------------------------------------

TEST_F(CheckStates, CaseSensitiveSystemVolumeStopsTheInstall) {
    ModuleLogCapture log;
    SetVolumes({Volume("/", true)});
    wf().setState(CHECK_GENERAL_SYSTEM_REQUIREMENTS);
    wf().processCurrentState();
    EXPECT_TRUE(log.Has(50, "Drive is Case sensitive. Cannot Install."));
    // The failed check does not advance the state. Together with the pending dialog action on the
    // next line, this is what lets the same check be tried again later.
    EXPECT_EQ(wf().getState(), CHECK_GENERAL_SYSTEM_REQUIREMENTS);
    EXPECT_EQ(wf().getCurrentUIAction(), UI_ACTION_DIALOG_SHOWING);
    // The workflow's code text carries a prefix letter, "P22", while the alert sent to the page
    // carries the bare number, "22".
    EXPECT_EQ(wf().getErrorCodeText(), "P22");
    const Json::Value alert = ParseJson(view_->lastData("showErrorAlert"));
    EXPECT_EQ(alert["errorType"].asString(), "qwi.error.init.caseSensitiveVolume");
    EXPECT_EQ(alert["errorCode"].asString(), "22");
    EXPECT_EQ(alert["appendChatClientLink"].asString(), "true");
    EXPECT_EQ(alert["appendParamsAtEnd"].asString(), "false");
    // isMember is needed here because reading an absent key from a const Json::Value gives null,
    // which would not tell a missing list from a null one.
    EXPECT_FALSE(alert.isMember("errorFixes"));
    const Json::Value& buttons = alert["buttonsData"];
    EXPECT_EQ(buttons["primaryButtonStr"].asString(), "quitInstallation");
    EXPECT_EQ(buttons["primaryButtonActionStr"].asString(), "onQuit");
    EXPECT_FALSE(buttons.isMember("secondaryButtonStr"));
    // The machine stands still until the page answers.
    wf().processCurrentState();
    // The count is still 1 after a second step in the same state, so a pending dialog keeps the
    // check from running again and raising a second alert.
    EXPECT_EQ(view_->count("showErrorAlert"), 1);
}

TEST_F(CheckStates, CaseSensitiveUserFolderStopsTheInstall) {
    ModuleLogCapture log;
    // The system volume is explicitly fine here, so only the user folder's volume can cause the
    // stop. The two log expectations below confirm which of the two reasons was found, since both
    // end in the same code, P22.
    SetVolumes({Volume("/", false), Volume("/Users", true)});
    wf().setState(CHECK_GENERAL_SYSTEM_REQUIREMENTS);
    wf().processCurrentState();
    EXPECT_TRUE(log.Has(50, "User folder is Case sensitive. Cannot Install."));
    EXPECT_FALSE(log.Has(50, "Drive is Case sensitive. Cannot Install."));
    EXPECT_EQ(wf().getErrorCodeText(), "P22");
}

TEST_F(CheckStates, UnreadableCaseSensitivityDoesNotStopTheInstall) {
    // The user's folder lies on a volume without a known answer, and is missing, so its question
    // cannot be answered: the case check is skipped even though the system volume is case-sensitive.
    SetVolumes({Volume("/", true), Volume("/Users", Json::Value())});
    std::string userFolder;
    // This is an ASSERT because remove_all on the next line deletes whatever path comes back; if
    // the lookup fails, the test must end before that.
    ASSERT_TRUE(OOBEUtils::GetWellKnownFolder(27, userFolder));
    fs::remove_all(userFolder);
    wf().setState(CHECK_GENERAL_SYSTEM_REQUIREMENTS);
    wf().processCurrentState();
    // The unknown answer for the user folder outweighs the known bad answer for "/": with "/"
    // marked true and a readable folder on it, the first test in this group gets P22 instead.
    EXPECT_EQ(wf().getState(), CHECK_FOR_PROXY);
    EXPECT_EQ(view_->count("showErrorAlert"), 0);
}

// ---- Processor and system version ------------------------------------------------------------

TEST_F(CheckStates, EsdInstallOnArmHostNeedsAnArmApplication) {
    ModuleLogCapture log;
    // Architecture 2 is the arm host, as the "macarm64" in the expected log line shows. The
    // refusal needs all three settings together: this host, the ESD install kind and an
    // application record for another platform.
    ctx_->architecture = 2;
    ctx_->installKind = kInstallKindESD;
    wf().setApplicationRecord("5.1.0", "osx10");
    wf().setState(CHECK_GENERAL_SYSTEM_REQUIREMENTS);
    wf().processCurrentState();
    EXPECT_TRUE(log.Has(40, "The application is not supported on macarm64."));
    const Json::Value alert = ParseJson(view_->lastData("showErrorAlert"));
    EXPECT_EQ(alert["errorType"].asString(), "qwi.error.install.invalidArchitecture.mac");
    EXPECT_EQ(alert["errorTitle"].asString(), "qwi.error.product.noProgress.title");

    // The failed check left the state in place, so no setState is needed before the retry. The
    // error state has to be cleared first, because a pending dialog would hold the next step back.
    wf().resetErrorState();
    wf().setApplicationRecord("5.1.0", "macarm64");
    wf().processCurrentState();
    EXPECT_EQ(wf().getState(), CHECK_FOR_PROXY);

    // Other install kinds are not checked.
    ctx_->installKind = kInstallKindNone;
    // This is the same "osx10" record that was refused above, on the same host. Only the install
    // kind has changed, so the pass can be put down to that alone.
    wf().setApplicationRecord("5.1.0", "osx10");
    wf().setState(CHECK_GENERAL_SYSTEM_REQUIREMENTS);
    wf().processCurrentState();
    EXPECT_EQ(wf().getState(), CHECK_FOR_PROXY);
}

// The system version limit depends on the install kind. Version 10.11.0 passes for OEMESD and ESD
// but fails for kInstallKindNone, and 10.12.0 passes for kInstallKindNone, so the stricter limit
// lies above 10.11.0 and no higher than 10.12.0.
TEST_F(CheckStates, MinimumSystemVersionByInstallKind) {
    SetOsVersion("10.11.0");
    struct Case {
        uint32_t installKind;
        bool passes;
    };
    for (const Case& c :
         {Case{kInstallKindOEMESD, true}, Case{kInstallKindESD, true}, Case{kInstallKindNone, false}}) {
        ctx_->installKind = c.installKind;
        // The rounds share one workflow, so both the error and the state are reset each time;
        // otherwise the result of one round would carry into the next.
        wf().resetErrorState();
        wf().setState(CHECK_GENERAL_SYSTEM_REQUIREMENTS);
        wf().processCurrentState();
        // Comparing two booleans covers passing and failing kinds in one line. The install kind is
        // printed on a mismatch, because the line number alone would not tell which round failed.
        EXPECT_EQ(wf().getState() == CHECK_FOR_PROXY, c.passes) << c.installKind;
    }
    // The install kind is still kInstallKindNone from the last round, the one that has just
    // failed, so this tests the strict limit from its passing side.
    SetOsVersion("10.12.0");
    wf().resetErrorState();
    wf().setState(CHECK_GENERAL_SYSTEM_REQUIREMENTS);
    wf().processCurrentState();
    EXPECT_EQ(wf().getState(), CHECK_FOR_PROXY);
}

TEST_F(CheckStates, TooOldSystemShowsK21AndWaitsForQuit) {
    ModuleLogCapture log;
    SetOsVersion("10.11.6");
    wf().setState(CHECK_GENERAL_SYSTEM_REQUIREMENTS);
    wf().processCurrentState();
    EXPECT_EQ(wf().getState(), CHECK_GENERAL_SYSTEM_REQUIREMENTS);
    EXPECT_EQ(wf().getErrorCodeText(), "K21");
    // The detail is more than a label for the page: the same "older-os" is expected below as the
    // value of the analytics event.
    EXPECT_EQ(wf().getErrorDetail(), "older-os");
    EXPECT_TRUE(log.Has(40, "Current OS is not supported."));
    Json::Value alert = ParseJson(view_->lastData("showErrorAlert"));
    EXPECT_EQ(alert["errorType"].asString(), "qwi.error.init.compatibility.osVersion.misMatch.upgradeOS");
    EXPECT_EQ(alert["errorTitle"].asString(), "qwi.error.install.title");
    EXPECT_EQ(alert["buttonsData"]["primaryButtonStr"].asString(), "quitInstallation");
    EXPECT_FALSE(alert["buttonsData"].isMember("secondaryButtonStr"));
    const auto events = IngestWrapper::getInstance()->sentEvents();
    // back() on an empty container is undefined, so an empty event list must end the test here.
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().at("event.subtype"), "qw-installer");
    EXPECT_EQ(events.back().at("event.value"), "older-os");
    // Absence is checked with count, since at() throws when the key is missing.
    EXPECT_EQ(events.back().count("event.context_guid"), 0u);

    // Only quitting ends it.
    view_->onMessageFromView("cancelButtonClicked", "");
    wf().processCurrentState();
    wf().processCurrentState();
    EXPECT_EQ(wf().getState(), TERMINATE_PXB);
    // Quitting from the dialog replaces the check's own code, so the run ends with 215. In silent
    // mode, where nobody is asked, the same check ends with 21.
    EXPECT_EQ(wf().getErrorCode(), 215);

    // With an older installer on offer, the dialog offers its download.
    ctx_->config.setValue("legacyVossenAvailable", "true");
    wf().setState(CHECK_GENERAL_SYSTEM_REQUIREMENTS);
    // The workflow has already ended once in this test, so both the state and the pending action
    // are set back by hand before the check can run again.
    wf().setCurrentUIAction(UI_ACTION_NONE);
    wf().processCurrentState();
    alert = ParseJson(view_->lastData("showErrorAlert"));
    EXPECT_EQ(alert["errorType"].asString(),
              "qwi.error.init.compatibility.osVersion.misMatch.vossenOneAvailable.mac");
    // The reference points into alert, so it is taken only after alert has been given the new
    // dialog's data.
    const Json::Value& buttons = alert["buttonsData"];
    EXPECT_EQ(buttons["primaryButtonStr"].asString(), "download");
    EXPECT_EQ(buttons["secondaryButtonStr"].asString(), "quitInstallation");
}

TEST_F(CheckStates, TooOldSystemInSilentModeEndsWithError21AndNoCodeButWhy) {
    SetOsVersion("10.6.0");
    ctx_->isSilent = true;
    wf().setState(CHECK_GENERAL_SYSTEM_REQUIREMENTS);
    ::testing::internal::CaptureStdout();
    wf().processCurrentState();
    // Nothing stands between "error code: " and the next colon, because the text code is empty in
    // this case. The output gives the reason in words, while the number 21 is only in
    // getErrorCode.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "Installation failed with error code: : the system is older than the installer needs\n");
    EXPECT_EQ(wf().getState(), TERMINATE_PXB);
    EXPECT_EQ(wf().getErrorCode(), 21);
    EXPECT_EQ(view_->count("showErrorAlert"), 0);
}

// ---- Proxy and network -----------------------------------------------------------------------

TEST_F(CheckStates, ProxyCheckPassesStoredCredentialsOn) {
    // Credentials a previous run stored in the sign-in library.
    profile().initializeZolWrapper();
    // The sign-in library has to be ready before credentials are handed to it, so the test stops
    // here if it never gets there.
    ASSERT_TRUE(profile().waitForZolReady());
    ctx_->setProxyCredentials("proxyuser", "pw");
    ctx_->rememberProxyCredentials = true;
    profile().setProxyCredentials();
    // A new sign-in profile plays the part of the next run. The context's own user and password
    // are then emptied, so that the "proxyuser" seen after the check can only have come from what
    // the library kept.
    freshSigninProfile();
    ctx_->setProxyCredentials("", "");
    ctx_->rememberProxyCredentials = false;

    // The capture starts after the preparation above, which makes the same library calls. The
    // counts of 1 below are therefore about the proxy state only.
    ModuleLogCapture log;
    wf().setState(CHECK_FOR_PROXY);
    wf().processCurrentState();
    EXPECT_EQ(wf().getState(), CHECK_FOR_NETWORK);
    EXPECT_EQ(signinCalls(log, "Inside initializeZolWrapper"), 1);
    EXPECT_EQ(ctx_->getProxyUser(), "proxyuser");
    EXPECT_EQ(ctx_->getProxyPassword(), "pw");
    EXPECT_EQ(signinCalls(log, "Inside setProxyCredentials"), 1);
    // The credentials must reach both analytics wrappers as well as the context, since each one
    // keeps its own proxy user.
    EXPECT_EQ(ETSWrapper::getInstance()->proxyUser(), "proxyuser");
    EXPECT_EQ(IngestWrapper::getInstance()->proxyUser(), "proxyuser");
}

TEST_F(CheckStates, SilentProxyCheckSkipsToTheLibraryDownload) {
    ModuleLogCapture log;
    ctx_->isSilent = true;
    wf().setState(CHECK_FOR_PROXY);
    wf().processCurrentState();
    // A silent run goes past CHECK_FOR_NETWORK altogether; the test above reaches that state from
    // the same starting point.
    EXPECT_EQ(wf().getState(), DOWNLOAD_AND_LOAD_VOZ);
    EXPECT_EQ(signinCalls(log, "Inside setProxyCredentials"), 0);
}

TEST_F(CheckStates, UnreachableNetworkShowsError206WithCdnDetail) {
    ModuleLogCapture log;
    profile().wrapper().onWorkflow(R"({"id":"MACHINE_OFFLINE"})");  // the library's offline workflow
    // The error detail comes from asking the CDN. A 503 gives CDN_SERVER_ERROR, whereas the
    // sign-in page test further down, which sets no status, gets CDN_SERVER_SUCCESS for the same
    // error 206.
    setCdnStatus(503);
    wf().setState(CHECK_FOR_NETWORK);
    wf().processCurrentState();
    EXPECT_EQ(view_->count("showSpinnerScreen"), 1);
    EXPECT_EQ(wf().getErrorDetail(), "CDN_SERVER_ERROR");
    EXPECT_EQ(wf().getErrorCodeText(), "P206");
    // confirmQuit holds the choice of buttons passed along with the error. It is 1 here, where the
    // page offers retry and quit, and 0 in the busy pxb lock test, where quitting is the only
    // choice.
    EXPECT_EQ(wf().stateBlock().confirmQuit, 1);
    const Json::Value alert = ParseJson(view_->lastData("showErrorAlert"));
    EXPECT_EQ(alert["errorType"].asString(), "qwi.error.generic.networkUnavailable");
    EXPECT_EQ(alert["errorTitle"].asString(), "qwi.error.generic.networkUnavailable.title");
    ASSERT_EQ(alert["errorFixes"].size(), 1u);
    EXPECT_EQ(alert["errorFixes"][0].asString(), "checkNetwork");
    const Json::Value& buttons = alert["buttonsData"];
    EXPECT_EQ(buttons["primaryButtonStr"].asString(), "retry");
    EXPECT_EQ(buttons["secondaryButtonStr"].asString(), "quitInstallation");
}

TEST_F(CheckStates, AlreadyInstalledCheckFetchesProductsUnlessSkipped) {
    wf().setState(CHECK_ALREADY_INSTALLED_PRODUCT);
    wf().processCurrentState();
    EXPECT_EQ(wf().getState(), SHOW_WELCOME_SCREEN);
    EXPECT_EQ(ctx_->productsData->fetchCalls.load(), 1);
    EXPECT_EQ(states_->appStoreChecks.load(), 1);

    ctx_->config.setValue("sapCode", "KQWQ");
    wf().setState(CHECK_ALREADY_INSTALLED_PRODUCT);
    wf().processCurrentState();
    EXPECT_EQ(wf().getState(), SHOW_WELCOME_SCREEN);
    // The counters add up over the whole test, so a value still at 1 means that the second pass
    // made no new fetch and no new app store check. A configured sapCode skips both, yet the state
    // reached is the same.
    EXPECT_EQ(ctx_->productsData->fetchCalls.load(), 1);
    EXPECT_EQ(states_->appStoreChecks.load(), 1);
}

// ---- Errors and dialogs ------------------------------------------------------------------------

TEST_F(CheckStates, ErrorCodeZeroOnlyStores) {
    // A nonzero code is stored first, so that the 0 read back below must have been written by
    // handleError.
    wf().setErrorCode(5);
    // Code 0 takes the storing path only: both arguments are kept, the 7 ending up in confirmQuit,
    // but no alert is shown and no packet is sent.
    wf().handleError(0, 7);
    EXPECT_EQ(wf().getErrorCode(), 0);
    EXPECT_EQ(wf().stateBlock().confirmQuit, 7);
    EXPECT_EQ(view_->count("showErrorAlert"), 0);
    EXPECT_TRUE(packets().empty());
}

TEST_F(CheckStates, AnotherInstallerErrorShowsP81) {
    wf().handleError(81, kButtonsQuit);
    EXPECT_EQ(wf().getErrorCodeText(), "P81");
    const Json::Value alert = ParseJson(view_->lastData("showErrorAlert"));
    EXPECT_EQ(alert["errorType"].asString(), "qwi.error.init.anotherInstallerRunning");
    ASSERT_EQ(alert["errorFixes"].size(), 2u);
    EXPECT_EQ(alert["errorFixes"][0].asString(), "mac.openActivityMonitor");
    // The dialog reaches the other instance with the block.
    ASSERT_FALSE(sentBlocks().empty());
    EXPECT_EQ(BlockText(sentBlocks().back().errorCodeText), "P81");
    EXPECT_EQ(sentBlocks().back().uiAction, UI_ACTION_DIALOG_SHOWING);
}

TEST_F(CheckStates, SilentErrorPrintsTheCodeAndEndsTheWorkflow) {
    ModuleLogCapture log;
    ctx_->isSilent = true;
    wf().setState(CHECK_GENERAL_SYSTEM_REQUIREMENTS);
    ::testing::internal::CaptureStdout();
    // The buttons passed here would offer a retry, but a silent run has nobody to press it, so the
    // error ends the workflow at once and leaves no dialog pending.
    wf().handleError(209, kButtonsRetryQuit);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Installation failed with error code: 209\n");
    EXPECT_EQ(wf().getState(), TERMINATE_PXB);
    EXPECT_EQ(wf().getErrorCode(), 209);
    EXPECT_EQ(wf().getCurrentUIAction(), UI_ACTION_NONE);
    EXPECT_TRUE(log.Has(30,
                        "Inside showErrorAlert. Skipping errorAlert for qwi.error.download.permision as "
                        "installer is running in silent mode"));
}

TEST_F(CheckStates, SilentProxyErrorDoesNotWaitForAPrompt) {
    ctx_->isSilent = true;
    ::testing::internal::CaptureStdout();
    // With the same arguments, a run that is not silent opens the proxy prompt, as the next test
    // shows. The silent check must win over that, or the run would wait for input that never
    // comes.
    wf().handleError(212, kButtonsRetryQuit);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Installation failed with error code: 212\n");
    EXPECT_EQ(wf().getState(), TERMINATE_PXB);
    EXPECT_EQ(view_->count("showProxyAlert"), 0);
}

TEST_F(CheckStates, ProxyErrorWithRetryPromptsForCredentials) {
    ModuleLogCapture log;
    // Error 212 is treated by its buttons. With a retry on offer it asks for credentials and
    // pauses the install; with quit only, as in the second call below, it becomes an ordinary
    // error dialog.
    wf().handleError(212, kButtonsRetryQuit);
    EXPECT_TRUE(log.Has(30, "Prompting for proxy credentials"));
    EXPECT_TRUE(log.Has(30, "Inside showProxyAlert"));
    EXPECT_EQ(view_->count("showProxyAlert"), 1);
    EXPECT_EQ(view_->count("showErrorAlert"), 0);
    EXPECT_EQ(wf().getCurrentUIAction(), UI_ACTION_DIALOG_SHOWING);
    EXPECT_EQ(wf().getInstallControl(), INSTALL_CONTROL_PAUSE);
    // This call comes while the prompt still counts as showing, and its dialog is sent all the
    // same: a pending dialog holds back processCurrentState, not handleError.
    wf().handleError(212, kButtonsQuit);
    EXPECT_EQ(ParseJson(view_->lastData("showErrorAlert"))["errorType"].asString(),
              "qwi.error.download.proxy");
}

TEST_F(CheckStates, DialogDuringLogCollectionIsDropped) {
    wf().setLogCollectionActive(true);
    wf().handleError(205, kButtonsRetryQuit);
    EXPECT_EQ(view_->count("showErrorAlert"), 0);
    // The pending action must stay clear when the dialog is dropped, or the workflow would wait
    // for an answer to something the user never saw. The error code is still stored.
    EXPECT_EQ(wf().getCurrentUIAction(), UI_ACTION_NONE);
    EXPECT_EQ(wf().getErrorCode(), 205);
}

// Information, confirmation and compatibility dialogs all reach the page through the same
// "showErrorAlert" call; the first two are told apart by dialogType.
TEST_F(CheckStates, OtherDialogs) {
    wf().setErrorCode(9);
    wf().showInformationAlert("qwi.info.key", "qwi.info.title", kButtonsContinueQuit);
    Json::Value alert = ParseJson(view_->lastData("showErrorAlert"));
    EXPECT_EQ(alert["dialogType"].asString(), "information");
    EXPECT_EQ(alert["errorType"].asString(), "qwi.info.key");
    // An information alert is not an error, so it clears the 9 set at the start.
    EXPECT_EQ(wf().getErrorCode(), 0);
    EXPECT_EQ(wf().getCurrentUIAction(), UI_ACTION_DIALOG_SHOWING);

    wf().showConfirmationAlert("qwi.confirm", "qwi.confirm.title", "703", kPrefixK, "param",
                               kButtonsContinueQuit);
    alert = ParseJson(view_->lastData("showErrorAlert"));
    EXPECT_EQ(alert["dialogType"].asString(), "confirmation");
    EXPECT_EQ(alert["errorParam"].asString(), "param");
    // The shown code is the prefix followed by the given number: kPrefixK and "703" make "K703".
    // The compatibility alert takes no prefix argument and uses P, so "12" becomes "P12" below.
    EXPECT_EQ(wf().getErrorCodeText(), "K703");

    ModuleLogCapture log;
    wf().showCompatibilityErrorAlert("", {"fixA"});
    EXPECT_EQ(wf().getErrorCodeText(), "K703");  // unchanged by an empty code
    EXPECT_TRUE(log.Has(40, "Inside showCompatibilityErrorAlert. Showing errorCode "));
    alert = ParseJson(view_->lastData("showErrorAlert"));
    EXPECT_EQ(alert["errorType"].asString(), "qwi.error.product.updateRequired");
    EXPECT_EQ(alert["errorTitle"].asString(), "qwi.error.product.updateRequired.title");
    EXPECT_EQ(alert["buttonsData"]["primaryButtonStr"].asString(), "systemReq");
    wf().showCompatibilityErrorAlert("12", {});
    EXPECT_EQ(wf().getErrorCodeText(), "P12");

    // No translated-version dialog without the products data's switch.
    ctx_->architecture = 2;
    EXPECT_FALSE(wf().showTranslatedVersionAlert());
}

TEST_F(CheckStates, SignInPageFailuresReloadTwiceThenShow206) {
    // Requests made before this point are counted first, so that the later check measures only
    // what the failures below cause.
    const size_t checks = cdn_.Requests().size();
    wf().setCurrentScreen(SUSI_SCREEN);
    wf().handleNetworkError("https://signin.invalid/a");
    // The address differs on each call and the failures still add up, so the retry count is for
    // the sign-in page as a whole and not for each address.
    wf().handleNetworkError("https://signin.invalid/b");
    EXPECT_EQ(view_->count("startSignInPage"), 2);
    EXPECT_EQ(view_->count("showErrorAlert"), 0);
    EXPECT_EQ(sleeps().size(), 2u);
    EXPECT_EQ(sleeps()[0], std::chrono::milliseconds(0));  // the configured pause
    wf().handleNetworkError("https://signin.invalid/c");
    EXPECT_EQ(view_->count("showErrorAlert"), 1);
    EXPECT_EQ(wf().failedUrl(), "https://signin.invalid/c");
    EXPECT_EQ(wf().getErrorDetail(), "CDN_SERVER_SUCCESS");
    // Only the third failure asks the CDN for a detail. The first two just pause and reload, which
    // gives two sleeps, two page starts and one request.
    EXPECT_EQ(cdn_.Requests().size(), checks + 1);
    // Showing the error sets the count back to 0, so a later failure would again have its two
    // reloads.
    EXPECT_EQ(wf().networkRetryCount(), 0u);

    // A pending dialog stops the reload.
    wf().setCurrentUIAction(UI_ACTION_DIALOG_SHOWING);
    // The retry count is 0 at this point, so a reload would be due; the pending dialog is the only
    // thing that prevents it, and the number of page starts stays at 2.
    wf().handleNetworkError("https://signin.invalid/d");
    EXPECT_EQ(view_->count("startSignInPage"), 2);
}

// ---- Locks -------------------------------------------------------------------------------------

TEST_F(CheckStates, LockStateTakesTheLocksAndListens) {
    wf().setState(ACQUIRE_LOCKS);
    wf().processCurrentState();
    EXPECT_EQ(wf().getState(), CHECK_GENERAL_SYSTEM_REQUIREMENTS);
    EXPECT_EQ(wf().currentScreen(), SPINNER_BEFORE_WELCOME_SCREEN);
    EXPECT_EQ(wf().locks().status(), kLockStatusAcquired);
    // Once the locks are held, this copy listens for other copies that are started later. The busy
    // lock test below shows the opposite role, a copy that notifies the one already running.
    EXPECT_EQ(ctx_->getOtherInstallerHandler()->mode(), OtherInstallerHandler::kModeListening);
    EXPECT_TRUE(wf().releaseLocks(false));
    EXPECT_EQ(wf().locks().status(), kLockStatusReleased);
}

TEST_F(CheckStates, SilentLockStateTakesNoPxbLockAndDoesNotListen) {
    ctx_->isSilent = true;
    wf().setState(ACQUIRE_LOCKS);
    wf().processCurrentState();
    EXPECT_EQ(wf().getState(), CHECK_GENERAL_SYSTEM_REQUIREMENTS);
    // A silent run still takes the bootstrapper lock, so it cannot run beside another holder of
    // that lock. It leaves out the pxb lock and the listening.
    EXPECT_TRUE(wf().locks().holdsBootstrapperLock());
    EXPECT_FALSE(wf().locks().holdsPxbLock());
    EXPECT_EQ(ctx_->getOtherInstallerHandler()->mode(), OtherInstallerHandler::kModeNotStarted);
}

TEST_F(CheckStates, BusyBootstrapperLockNotifiesTheRunningCopy) {
    // The holder keeps the lock until the end of the test, so every attempt by the workflow fails.
    lumaris::testing::LockHolder holder("bootstrapper");
    ASSERT_TRUE(holder.Held());
    wf().setState(ACQUIRE_LOCKS);
    wf().processCurrentState();
    EXPECT_EQ(wf().getState(), ACQUIRE_LOCKS);
    EXPECT_EQ(wf().locks().status(), kLockStatusBootstrapperBusy);
    EXPECT_EQ(ctx_->getOtherInstallerHandler()->mode(), OtherInstallerHandler::kModeNotifying);
    // The workflow stands still as if a dialog were open, although no alert is sent to the page,
    // because the running copy is notified instead.
    EXPECT_EQ(wf().getCurrentUIAction(), UI_ACTION_DIALOG_SHOWING);
    EXPECT_EQ(view_->count("showErrorAlert"), 0);
    // Four tries, one second apart (shortened here).
    int pauses = 0;
    for (auto d : sleeps())
        if (d == std::chrono::seconds(1)) ++pauses;
    // Four tries have three gaps between them, hence 3 and not 4. Only sleeps of exactly one
    // second are counted, so pauses of other lengths do not disturb the result.
    EXPECT_EQ(pauses, 3);
}

TEST_F(CheckStates, BusyBootstrapperLockInSilentModeEndsWithError81) {
    lumaris::testing::LockHolder holder("bootstrapper");
    ASSERT_TRUE(holder.Held());
    ctx_->isSilent = true;
    wf().setState(ACQUIRE_LOCKS);
    ::testing::internal::CaptureStdout();
    wf().processCurrentState();
    const std::string out = ::testing::internal::GetCapturedStdout();
    // rfind with position 0 can match only at the very start, so this is a test for a prefix. The
    // rest of the line is not compared in full, only searched for the cause below.
    EXPECT_EQ(out.rfind("Installation failed with error code: 81: the installer's lock is not taken: ", 0), 0u) << out;
    EXPECT_NE(out.find("held by another process"), std::string::npos) << out;
    EXPECT_EQ(wf().getState(), TERMINATE_PXB);
    EXPECT_EQ(wf().getErrorCode(), 81);
    EXPECT_EQ(wf().getErrorDetail(), "BootsrapperLockAcquireFailed");
}

TEST_F(CheckStates, BusyPxbLockShowsP81WithQuitOnly) {
    lumaris::testing::LockHolder holder("pxb");
    ASSERT_TRUE(holder.Held());
    wf().setState(ACQUIRE_LOCKS);
    wf().processCurrentState();
    EXPECT_EQ(wf().getState(), ACQUIRE_LOCKS);
    EXPECT_EQ(wf().getErrorCodeText(), "P81");
    EXPECT_EQ(wf().getErrorDetail(), "PXBLockAcquireFailed");
    EXPECT_EQ(wf().stateBlock().confirmQuit, 0);
    // Failing at the pxb lock must not leave the bootstrapper lock behind, since that would block
    // other copies while this one merely waits for the user to quit.
    EXPECT_FALSE(wf().locks().holdsBootstrapperLock());
    EXPECT_EQ(ctx_->getOtherInstallerHandler()->mode(), OtherInstallerHandler::kModeNotStarted);
    // The machine waits for the page.
    wf().processCurrentState();
    EXPECT_EQ(view_->count("showErrorAlert"), 1);
}

TEST_F(CheckStates, RunningOkmWorkflowOffersRetryThatTakesTheLocks) {
    // The holder is on the heap so that the lock can be let go in the middle of the test.
    auto holder = std::make_unique<lumaris::testing::LockHolder>("okm");
    ASSERT_TRUE(holder->Held());
    wf().setState(ACQUIRE_LOCKS);
    wf().processCurrentState();
    EXPECT_EQ(wf().getState(), ACQUIRE_LOCKS);
    EXPECT_EQ(wf().getErrorCodeText(), "P82");
    EXPECT_EQ(ParseJson(view_->lastData("showErrorAlert"))["errorType"].asString(),
              "qwi.error.install.okmRunning");
    EXPECT_EQ(wf().stateBlock().confirmQuit, 1);

    // Once the other workflow is gone, a retry runs every lock step again.
    holder.reset();
    view_->onMessageFromView("retryClicked", "");
    // A single step handles the retry and takes the locks. This works because the failure left the
    // state at ACQUIRE_LOCKS, so the retry starts again from the first lock.
    wf().processCurrentState();
    EXPECT_EQ(view_->count("showResumeScreen"), 1);
    EXPECT_EQ(wf().getState(), CHECK_GENERAL_SYSTEM_REQUIREMENTS);
    EXPECT_TRUE(wf().locks().holdsBootstrapperLock());
    EXPECT_TRUE(wf().locks().holdsPxbLock());
    // The retry also clears the old "P82", so that it does not linger in a workflow that has moved
    // on.
    EXPECT_EQ(wf().getErrorCodeText(), "");
}

}  // namespace
