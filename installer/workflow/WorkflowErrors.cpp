// Installer errors and the dialogs of the workflow.
#include <cstdio>

#include "installer/app/ApplicationContext.h"
#include "installer/app/ContextServices.h"
#include "installer/types/InstallerErrors.h"
#include "installer/config/ModuleLog.h"
#include "installer/workflow/WorkflowManager.h"
#include "installer/types/WorkflowRecords.h"
#include "installer/config/YVMUtils.h"
#include "platform/homefiles/ShownPath.h"
#include "installer/signin/UserProfile.h"
#include "ui/ViewMediatorBase.h"

namespace {

constexpr const char* kTag = "WorkflowManager";
constexpr const char* kActionLine = "WorkflowManager::setCurrentUIAction : Current UI action set to : %d";
constexpr int kNetworkErrorCode = 206;
constexpr int kProxyErrorCode = 212;
// With 3, the first two failures on a sign-in screen restart the page and the third raises the
// error.
constexpr uint32_t kSignInFailuresBeforeError = 3;

// Selects the screens on which handleNetworkError may restart the sign-in page before it reports
// anything.
bool IsSignInScreen(int screen) {
    return screen == SPINNER_BETWEEN_WELCOME_SUSI || screen == SUSI_SCREEN ||
           screen == SPINNER_BEFORE_SUSI_TYPE3 || screen == SPINNER_BEFORE_WEBSSO_POLLING_SCREEN ||
           screen == SPINNER_AFTER_WEBSSO_POLLING_SCREEN;
}

}  // namespace

// Stores the code, gathers only the facts that this code's description needs, has
// DescribeInstallerError turn them into a dialog, and passes that to the proxy prompt or
// showErrorAlert. Code 0 updates the two block fields and shows nothing.
void WorkflowManager::handleError(int code, int buttons) {
    {
        std::lock_guard<std::mutex> lock(blockMutex_);
        // This value survives only where no dialog opens: showErrorAlert sets it back to 0 for a
        // dialog but leaves it in a silent run, where waitForWorkflow can return it.
        block_.errorCode = code;
        block_.confirmQuit = static_cast<uint8_t>(buttons & 0xFF);
    }
    if (code == 0) return;

    ApplicationContext& ctx = context();
    ErrorContext facts;
    facts.silent = ctx.isSilent;
    if (code == 1 || code == 81) {
        facts.tmpAccessible = YVMUtils::isTmpAccessible();
        // The permission texts are read only when the temporary folder is not accessible.
        if (!facts.tmpAccessible) {
            YVMUtils::getPrivateTmpDirectoryPermission(facts.privateTmpPermission);
            YVMUtils::getTmpDirectoryPermission(facts.tmpPermission);
        }
    }
    if (code == 21) {
        facts.installKind = ctx.installKind;
        facts.skipProductInstall = ctx.config.shouldSkipProductInstall();
        // This lock ends with the if block. It must not reach the showErrorAlert call below, which
        // locks textMutex_ again in a silent run and would deadlock.
        std::lock_guard<std::mutex> lock(textMutex_);
        facts.applicationVersion = application_.oqwVersion;
    }
    if (code == kNetworkErrorCode) getNetworkErrorMessage(facts.networkMessageKey, facts.networkFixes);

    // A silent run has no page to answer a proxy prompt: it reports the proxy error instead.
    const int describedButtons = (code == kProxyErrorCode && ctx.isSilent) ? kButtonsQuit : buttons;
    const ErrorDialog dialog = DescribeInstallerError(code, describedButtons, facts);
    // An empty detail must not overwrite one that the caller has set, such as the CDN result from
    // handleNetworkError.
    if (!dialog.errorDetail.empty()) setErrorDetail(dialog.errorDetail);
    if (dialog.proxyPrompt) {
        YVM_LOG(30, kTag, "Prompting for proxy credentials");
        // The install is paused while the credentials are asked for; storing them as a UI action
        // leads to retryCurrentState, which sets the retry control for a running install.
        setInstallControl(INSTALL_CONTROL_PAUSE);
        if (ViewMediatorBase* view = mediator()) view->showProxyAlert();
        sendStateToOtherProcess();
        return;
    }
    showErrorAlert(dialog.messageKey, buttons, dialog.codeText, dialog.errorParam, dialog.titleKey,
                   dialog.moreInfoLink, dialog.appendParams, dialog.fixes, dialog.kind,
                   dialog.additionalDescription);
}

// An interactive run gets a dialog that holds the workflow; a silent run prints the error and
// ends. Callers that also set a state should do so first, so that TERMINATE_PXB stands.
void WorkflowManager::showErrorAlert(const std::string& messageKey, int buttons, const std::string& codeText,
                                     const std::string& errorParam, const std::string& titleKey,
                                     const std::string& moreInfoLink, bool appendParams,
                                     const std::vector<std::string>& fixes, int kind,
                                     const std::string& additionalDescription) {
    if (context().isSilent) {
        YVM_LOG(30, kTag,
                "Inside showErrorAlert. Skipping errorAlert for %s as installer is running in silent mode",
                messageKey.c_str());
        std::string reason;
        {
            std::lock_guard<std::mutex> lock(textMutex_);
            // The swap takes the reason and empties the field, so a later error cannot print an
            // old reason.
            reason.swap(failureReason_);
        }
        // The reason the run knows goes after the code, on the same line.
        if (!reason.empty()) reason = ": " + lumaris::platform::homefiles::OneLine(reason);
        // With code text "21" and the reason "disk full" the line ends in "error code: 21: disk
        // full"; without a reason nothing follows the code.
        std::printf("Installation failed with error code: %s%s\n", codeText.c_str(), reason.c_str());
        // Output to a pipe is usually buffered, so the flush passes the line on before the process
        // ends.
        std::fflush(stdout);
        setState(TERMINATE_PXB);
        return;
    }
    // No dialog is opened over a log collection; the UI action stays as it is and nothing is sent.
    if (logCollectionActive_) {
        YVM_LOG(30, kTag, "Inside showErrorAlert. Skipping errorAlert for %s as installer is collecting logs",
                messageKey.c_str());
        return;
    }
    YVM_LOG(30, kTag, "Inside showErrorAlert. Showing errorAlert for %s", messageKey.c_str());
    YVM_LOG(10, kTag, kActionLine, static_cast<int>(UI_ACTION_DIALOG_SHOWING));
    {
        std::lock_guard<std::mutex> lock(blockMutex_);
        // The action is stored before the view shows the dialog. Stored afterwards, it could
        // overwrite an answer that the user has already given.
        storeUIActionLocked(UI_ACTION_DIALOG_SHOWING);
        block_.errorCode = 0;
        block_.confirmQuit = buttons != 0 ? 1 : 0;
        // An empty code text leaves the previous one in the block.
        if (!codeText.empty()) SetBlockText(block_.errorCodeText, PrefixedErrorCode(kind, codeText));
    }
    if (ViewMediatorBase* view = mediator()) {
        view->showErrorAlert(messageKey, buttons, codeText, errorParam, titleKey, moreInfoLink, appendParams,
                             fixes, additionalDescription);
    }
    sendStateToOtherProcess();
}

// Does nothing in a silent run, so the caller's state stays unchanged there. Otherwise it holds
// the workflow like showErrorAlert, and confirmQuit 1 makes a cancel ask before it quits.
void WorkflowManager::showInformationAlert(const std::string& messageKey, const std::string& titleKey,
                                           int buttons) {
    if (context().isSilent) return;
    YVM_LOG(10, kTag, kActionLine, static_cast<int>(UI_ACTION_DIALOG_SHOWING));
    {
        std::lock_guard<std::mutex> lock(blockMutex_);
        storeUIActionLocked(UI_ACTION_DIALOG_SHOWING);
        block_.errorCode = 0;
        block_.confirmQuit = 1;
    }
    if (ViewMediatorBase* view = mediator()) view->showInformationAlert(messageKey, titleKey, buttons);
    sendStateToOtherProcess();
}

// Works like showInformationAlert, but can also record a prefixed code in the block; the view
// itself is not given that code.
void WorkflowManager::showConfirmationAlert(const std::string& messageKey, const std::string& titleKey,
                                            const std::string& codeText, int kind,
                                            const std::string& errorParam, int buttons) {
    if (context().isSilent) return;
    YVM_LOG(10, kTag, kActionLine, static_cast<int>(UI_ACTION_DIALOG_SHOWING));
    {
        std::lock_guard<std::mutex> lock(blockMutex_);
        storeUIActionLocked(UI_ACTION_DIALOG_SHOWING);
        block_.errorCode = 0;
        block_.confirmQuit = 1;
        if (!codeText.empty()) SetBlockText(block_.errorCodeText, PrefixedErrorCode(kind, codeText));
    }
    if (ViewMediatorBase* view = mediator())
        view->showConfirmationAlert(messageKey, titleKey, errorParam, buttons);
    sendStateToOtherProcess();
}

// Leaves confirmQuit as an earlier call set it, unlike the other alerts. The code "21" is stored
// as "P21", while the view receives the bare "21".
void WorkflowManager::showCompatibilityErrorAlert(const std::string& codeText,
                                                  const std::vector<std::string>& fixes) {
    YVM_LOG(40, kTag, "Inside showCompatibilityErrorAlert. Showing errorCode %s", codeText.c_str());
    if (context().isSilent) return;
    YVM_LOG(10, kTag, kActionLine, static_cast<int>(UI_ACTION_DIALOG_SHOWING));
    {
        std::lock_guard<std::mutex> lock(blockMutex_);
        storeUIActionLocked(UI_ACTION_DIALOG_SHOWING);
        if (!codeText.empty()) SetBlockText(block_.errorCodeText, "P" + codeText);
        block_.errorCode = 0;
    }
    const std::string message = "qwi.error.product.updateRequired";
    if (ViewMediatorBase* view = mediator()) {
        view->showCompatibilityErrorAlert(message, message + ".title", codeText, kButtonsSystemReqQuit,
                                          fixes);
    }
    sendStateToOtherProcess();
}

// Returns true when the question has been raised, which tells the caller to stay in its state;
// false means that there is nothing to ask.
bool WorkflowManager::showTranslatedVersionAlert() {
    ApplicationContext& ctx = context();
    if (!ctx.isTranslatedProcess() || !ctx.productsData || !ctx.productsData->isTranslationModeEnabled()) {
        return false;
    }
    showConfirmationAlert("qwi.error.install.translated.version.macarm64",
                          "qwi.error.install.translated.version.title", "703", kPrefixK, "",
                          kButtonsContinueQuit);
    return true;
}

void WorkflowManager::getNetworkErrorMessage(std::string& messageKey, std::vector<std::string>& fixes) {
    ApplicationContext& ctx = context();
    // Without a user profile the CDN state passed to the message lookup is 0.
    const int cdnState = ctx.userProfile ? ctx.userProfile->getCDNNetworkState(false) : 0;
    NetworkErrorMessage(cdnState, ctx.config.isStageEnvironment(), messageKey, fixes);
}

// On a sign-in screen the first two failures pause and reload the page quietly. The third, or a
// failure on any other screen, records the URL and the CDN result and raises error 206.
void WorkflowManager::handleNetworkError(const std::string& url) {
    if (IsSignInScreen(currentScreen())) {
        const uint32_t failures = ++networkRetryCount_;
        if (failures < kSignInFailuresBeforeError) {
            // The pending UI action is handled before the pause. If it opened a dialog or ended
            // the step, the page must not be restarted over it.
            if (!processUIAction()) {
                sendStateToOtherProcess();
                return;
            }
            sleepFor(timing_.networkRetryPause);
            if (ViewMediatorBase* view = mediator()) view->startSignInPage();
            return;
        }
    }
    // The URL and the detail are stored before handleError, because the alert mirrors the block
    // that carries them.
    setErrorUrl(url);
    ApplicationContext& ctx = context();
    const bool cdnReachable = ctx.userProfile && ctx.userProfile->getCDNNetworkState(true) == 1;
    setErrorDetail(cdnReachable ? "CDN_SERVER_SUCCESS" : "CDN_SERVER_ERROR");
    handleError(kNetworkErrorCode, kButtonsRetryQuit);
    // After the third failure the count starts again, so a user who retries gets two more quiet
    // attempts.
    if (networkRetryCount_ >= kSignInFailuresBeforeError) networkRetryCount_ = 0;
}
