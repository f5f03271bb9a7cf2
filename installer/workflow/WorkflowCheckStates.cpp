// The lock state and the system, proxy and network check states of the workflow.
#include "analytics/ETSWrapper.h"
#include "analytics/IngestWrapper.h"
#include "foundation/FileUtils.h"
#include "foundation/StringUtils.h"
#include "foundation/SystemInfo.h"
#include "installer/instances/OtherInstallerHandler.h"
#include "installer/app/ApplicationContext.h"
#include "installer/app/ContextServices.h"
#include "installer/workflow/DeferredStateHandlers.h"
#include "installer/workflow/InstallerLocks.h"
#include "installer/config/ModuleLog.h"
#include "installer/workflow/WorkflowManager.h"
#include "installer/signin/UserProfile.h"
#include "platform/folders/Profile.h"
#include "ui/ViewMediatorBase.h"

namespace {

constexpr const char* kTag = "WorkflowManager";
constexpr int kCaseSensitiveError = 22;
constexpr int kArchitectureError = 25;
constexpr int kOsVersionError = 21;
// These two results of getNetworkState stop the network check; any other value, 1 included, lets
// the workflow go on.
constexpr int kNetworkProxyAuthRequired = 2;
constexpr int kNetworkUnreachable = 3;
constexpr OOBEUtils::WellKnownFolderId kUserMakerFolder = 27;

}  // namespace

// ---- Locks -------------------------------------------------------------------------------------

void WorkflowManager::processAcquireLocksState() {
    setCurrentScreen(SPINNER_BEFORE_WELCOME_SCREEN);
    ApplicationContext& ctx = context();
    InstallerLockOptions options;
    options.silent = ctx.isSilent;
    options.kzu = ctx.isSilentUpdate;
    // Only a successful acquire changes the state here. After a failure it stays ACQUIRE_LOCKS, so
    // the loop runs this handler again unless a dialog holds it or a lock hook has set another
    // state.
    if (locks_->acquire(options)) {
        setState(CHECK_GENERAL_SYSTEM_REQUIREMENTS);
        if (!ctx.isSilent) ctx.getOtherInstallerHandler()->start(OtherInstallerHandler::kModeListening);
    } else if (locks_->status() == kLockStatusBootstrapperBusy) {
        if (ctx.isSilent) {
            locks_->reportBusyBootstrapperLock();
        } else {
            ctx.getOtherInstallerHandler()->start(OtherInstallerHandler::kModeNotifying);
            // The showing-dialog action makes processUIAction return false, which holds the
            // workflow in this state until the action is replaced. A retry then calls
            // resetForRetry before the locks are tried again.
            setCurrentUIAction(UI_ACTION_DIALOG_SHOWING);
        }
    }
    sendStateToOtherProcess();
}

bool WorkflowManager::acquireOqwInstallationLock() {
    return locks_->acquireOqwInstallationLock();
}

bool WorkflowManager::releaseLocks(bool keepInstallationLock) {
    return locks_->release(keepInstallationLock);
}

// ---- System requirements -----------------------------------------------------------------------

void WorkflowManager::processSystemRequirementsState() {
    ApplicationContext& ctx = context();

    const std::string root = lumaris::platform::Profile::Current()->SystemPath("/");
    std::string userFolder;
    bool rootCaseSensitive = false;
    bool userCaseSensitive = false;
    const bool rootKnown = OOBEUtils::IsVolumeCaseSensitive(root, rootCaseSensitive);
    const bool userKnown = OOBEUtils::GetWellKnownFolder(kUserMakerFolder, userFolder) &&
                           OOBEUtils::IsVolumeCaseSensitive(userFolder, userCaseSensitive);
    // Both queries must succeed before either result counts: if the user folder cannot be found,
    // userKnown is false and the check is passed over, even when the root is reported as
    // case-sensitive.
    if (rootKnown && userKnown && (rootCaseSensitive || userCaseSensitive)) {
        if (rootCaseSensitive) {
            YVM_LOG(50, kTag, "Drive is Case sensitive. Cannot Install.");
        } else {
            YVM_LOG(50, kTag, "User folder is Case sensitive. Cannot Install.");
        }
        failWith(kCaseSensitiveError, kButtonsQuit,
                 rootCaseSensitive ? "the system volume is case-sensitive" : "the user's volume is case-sensitive");
        sendStateToOtherProcess();
        return;
    }

    std::string applicationPlatform;
    {
        // The platform is copied so that textMutex_ is free again before an error is reported;
        // setFailureReason and, in a silent run, showErrorAlert lock the same mutex.
        std::lock_guard<std::mutex> lock(textMutex_);
        applicationPlatform = application_.platform;
    }
    // An empty platform also differs from "macarm64", so for this install kind in a translated
    // process the application record has to be filled before this state runs.
    if (ctx.installKind == kInstallKindESD && ctx.isTranslatedProcess() &&
        applicationPlatform != "macarm64") {
        YVM_LOG(40, kTag, "The application is not supported on macarm64.");
        failWith(kArchitectureError, kButtonsQuit, "the application is not made for this processor");
        sendStateToOtherProcess();
        return;
    }

    OOBEUtils::OSVersion minimum;
    minimum.major = 10;
    // ESD and OEMESD installs accept 10.7 and the other kinds need 10.12: on 10.11 the first two
    // pass, while the others end in the older-os error.
    minimum.minor = (ctx.installKind == kInstallKindESD || ctx.installKind == kInstallKindOEMESD) ? 7 : 12;
    OOBEUtils::OSVersion current;
    OOBEUtils::GetCurrentOSVersion(current);
    // A positive result means that the minimum is newer than the running system; an equal version
    // passes.
    if (OOBEUtils::CompareVersionParts(minimum, current) > 0) {
        if (ctx.isSilent) {
            failWith(kOsVersionError, kButtonsQuit, "the system is older than the installer needs");
        } else {
            // The detail goes into the block before the alert, because showErrorAlert mirrors the
            // block to the other process.
            setErrorDetail("older-os");
            const bool legacy = ctx.config.isLegacyVossenAvailable();
            showErrorAlert(legacy ? "qwi.error.init.compatibility.osVersion.misMatch.vossenOneAvailable.mac"
                                  : "qwi.error.init.compatibility.osVersion.misMatch.upgradeOS",
                           legacy ? kButtonsDownloadQuit : kButtonsQuit, std::to_string(kOsVersionError), "",
                           "qwi.error.install.title", "", false, {}, kPrefixK, "");
        }
        IngestWrapper::getInstance()->sendEvent("", "Boot Strap", "detect", "qw-installer", "older-os", {});
        YVM_LOG(40, kTag, "Current OS is not supported.");
        sendStateToOtherProcess();
        return;
    }

    setState(CHECK_FOR_PROXY);
    sendStateToOtherProcess();
}

// ---- Proxy and network -------------------------------------------------------------------------

void WorkflowManager::processProxyCheckState() {
    ApplicationContext& ctx = context();
    UserProfile* profile = ctx.userProfile.get();
    if (profile) {
        profile->initializeZolWrapper();
        // The wrapper has to be initialized and ready before the profile is asked for proxy
        // credentials.
        profile->waitForZolReady();
        if (profile->getProxyCredentials()) {
            profile->setProxyCredentials();
            const std::string user = ctx.getProxyUser();
            const std::string password = ctx.getProxyPassword();
            // The view and both analytics senders each keep their own proxy settings, so the same
            // pair is handed to all three. UI_ACTION_PROXY_CREDENTIALS does this again when the
            // user enters new credentials.
            if (ViewMediatorBase* view = mediator()) view->setProxyCredentials(user, password);
            ETSWrapper::getInstance()->setProxyCredentials(user, password);
            IngestWrapper::getInstance()->setProxyCredentials(user, password);
        }
    }
    // A silent run has nobody to answer screens, so it jumps over the network, welcome, sign-in
    // and GDPR states and goes straight to the download.
    setState(ctx.isSilent ? DOWNLOAD_AND_LOAD_VOZ : CHECK_FOR_NETWORK);
    sendStateToOtherProcess();
}

void WorkflowManager::processNetworkCheckState() {
    ApplicationContext& ctx = context();
    ViewMediatorBase* view = mediator();
    if (view) view->showSpinnerScreen(0);
    // Without a user profile the state counts as 1, which matches neither failure below, so the
    // check passes.
    const int networkState = ctx.userProfile ? ctx.userProfile->getNetworkState() : 1;
    if (networkState == kNetworkProxyAuthRequired) {
        // The state is left unchanged here. When the credentials action arrives, retryCurrentState
        // moves from CHECK_FOR_NETWORK to CHECK_ALREADY_INSTALLED_PRODUCT, so this test is not
        // repeated.
        if (view) view->showProxyAlert();
        sendStateToOtherProcess();
        return;
    }
    if (networkState == kNetworkUnreachable) {
        handleNetworkError("");
        sendStateToOtherProcess();
        return;
    }
    setState(CHECK_ALREADY_INSTALLED_PRODUCT);
    sendStateToOtherProcess();
}

void WorkflowManager::processAlreadyInstalledCheckState() {
    ApplicationContext& ctx = context();
    // Without a product to install there is nothing to look up, and the welcome state follows at
    // once.
    if (!ctx.config.shouldSkipProductInstall()) {
        if (ctx.productsData) ctx.productsData->fetchProductsData(ctx.config.getSapCode(), true);
        deferred_->detectAppStoreInstalledProduct(*this);
    }
    setState(SHOW_WELCOME_SCREEN);
    sendStateToOtherProcess();
}
