// The welcome, sign-in, privacy-notice and main-screen states of the workflow.
#include <sys/stat.h>

#include <ctime>

#include "analytics/ETSWrapper.h"
#include "analytics/IngestWrapper.h"
#include "foundation/FileUtils.h"
#include "foundation/StringUtils.h"
#include "foundation/SystemInfo.h"
#include "foundation/XmlDocument.h"
#include "installer/app/ApplicationContext.h"
#include "installer/app/ContextServices.h"
#include "installer/config/ModuleLog.h"
#include "installer/instances/MessageGateway.h"
#include "installer/signin/UserProfile.h"
#include "installer/signin/WebSSOBrowser.h"
#include "installer/types/InstallerErrors.h"
#include "installer/workflow/WorkflowManager.h"
#include "platform/homefiles/HeldFolder.h"
#include "ui/SigninRedirect.h"
#include "ui/ViewMediatorBase.h"

namespace {

constexpr const char* kTag = "WorkflowManager";
constexpr const char* kSsoStage = "Elevation+SSO";
// Used whenever the other process can't be reached: on the welcome page when the gateway doesn't
// start, and on the main screen when its connection is inactive.
constexpr int kOtherProcessInactiveError = 1;
constexpr int kNetworkErrorCode = 206;
// Goes only into the analytics event of a failed poll; handleError gets kNetworkErrorCode for the
// same failure.
constexpr uint32_t kPollingErrorCode = 704;
// Threshold for skipping the welcome page: an administrator without web sign-in goes straight to
// sign-in on major version 12, but sees the page on 13.
constexpr int kLoginItemMajorVersion = 13;
// A folder id that merely has the same number as the version above; the two are unrelated and must
// not be merged.
constexpr OOBEUtils::WellKnownFolderId kUserApplicationSupport = 13;
constexpr const char* kPiiNoticeRelativePath = "Orvex/PII/com.orvex.pii.prefs";
// Must stay in step with the element and attribute names that savePiiNoticeShown writes, or a
// stored notice is no longer found and counts as not shown.
constexpr const char* kPiiNoticeShownXPath = "/prefs/property[@key='piiNoticeShown']";
// The sign-in redirect host (configuration key "signinRedirectHost"), where a finished browser
// sign-in is handed to the sign-in view's redirect handling. ".example" never resolves.

IngestWrapper& Ingest() {
    return *IngestWrapper::getInstance();
}

// Local time without a zone offset. The result has 19 characters, so it fits the 32-byte buffer
// with its terminator.
std::string LocalTimestamp() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[32] = {};
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    return text;
}

// Removes what lies at path (a folder recursively) through its folder's descriptor; no link is
// followed, at the name, below it or in the folders above it.
bool RemovePiiPath(const std::string& path) {
    std::string why;
    if (OOBEUtils::RemoveEntryNoFollow(path, &why)) return true;
    YVM_LOG(40, kTag, "Not removed: %s", why.c_str());
    return false;
}

// Creates the missing folders of path's parent through their parents' descriptors; below the
// console user's home no link is followed and each folder made goes to that user.
bool CreateParentFolders(const std::string& path) {
    // Works on a copy because RemoveLastPathComponent changes its argument in place. A path that
    // leaves no parent gives false without creating anything.
    std::string parent = path;
    OOBEUtils::RemoveLastPathComponent(parent);
    return !parent.empty() && OOBEUtils::CreateDirectory(parent, false);
}

// What is at path itself (not followed), looked at through its parent folder, reached by the walks
// (in the console user's home as that user): nothing, a folder, or something else.
enum class EntryKind { kNone, kFolder, kOther };
EntryKind EntryAt(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    // A usable path needs a folder part and a name. "/a/b" splits at index 2 into "/a" and "b",
    // while an empty path, "/x" and "/a/" all count as nothing there.
    if (slash == std::string::npos || slash == 0 || slash + 1 == path.size()) return EntryKind::kNone;
    std::string why;
    const auto parent = lumaris::platform::homefiles::HeldFolder::Open(path.substr(0, slash), {}, &why);
    struct stat st {};
    // A parent that can't be opened gives the same answer as a missing entry, and the reason is
    // dropped, so kNone also covers "could not look".
    if (!parent.ok() || !parent.Stat(path.substr(slash + 1), st)) return EntryKind::kNone;
    // A link is kOther even when it points to a folder, since the entry itself was examined.
    // Callers remove only kFolder.
    return S_ISDIR(st.st_mode) ? EntryKind::kFolder : EntryKind::kOther;
}

}  // namespace

// ---- Welcome -----------------------------------------------------------------------------------

void WorkflowManager::processWelcomeState() {
    // Works out whether web sign-in applies, then either starts the elevated part at once or shows
    // the page and waits for its answer.
    ApplicationContext& ctx = context();
    ViewMediatorBase* view = mediator();
    if (view) view->loadMessagingClient();
    const bool admin = ctx.isAdmin;
    OOBEUtils::OSVersion os;
    OOBEUtils::GetCurrentOSVersion(os);

    const std::string downloadUserGuid = ctx.config.getUserGuid();
    const bool webSsoEnabled = ctx.config.isWebSSOEnabled();
    const bool webSigninWanted = !downloadUserGuid.empty() || webSsoEnabled;
    UserProfile* profile = ctx.userProfile.get();
    // Kept in a member because processSigninStartState reads it to decide whether sign-in can be
    // skipped; this state has to run before that one. Without a profile the user counts as not
    // signed in.
    alreadySignedIn_ = profile && profile->checkIfUserLoggedIn();

    ETSWrapper* ets = ETSWrapper::getInstance();
    bool ssoInfo = false;
    if (alreadySignedIn_) {
        ets->sendEvent("pxb-already-signed-in");
        Ingest().sendEvent("pxb-already-signed-in", kSsoStage, "check", "signed-on-device", "yes");
    } else {
        Ingest().sendEvent("", kSsoStage, "check", "signed-on-device", "no");
        Ingest().sendEvent("", kSsoStage, "check", "signed-on-web", downloadUserGuid.empty() ? "no" : "yes");
        // A download GUID alone offers web sign-in only if a browser is found; otherwise ssoInfo
        // stays false and the browser's error text goes into the event. With web SSO enabled in
        // the configuration, the branch below needs no browser check.
        if (webSigninWanted && !webSsoEnabled) {
            std::string error;
            if (WebSSOBrowser::getInstance()->isBrowserInstalled(error)) {
                Ingest().sendEvent("pxb-webSSO-welcome", kSsoStage, "check", "sso-experience", "yes",
                                   {{"trn.product", "signed-on-web"}});
                ssoInfo = true;
            } else {
                ets->sendEvent("pxb-webSSO-skipped");
                Ingest().sendEvent("pxb-webSSO-skipped", kSsoStage, "check", "sso-experience", "skipped",
                                   {{"event.error_type", "yvm"}, {"event.error_desc", error}});
            }
        } else if (webSigninWanted) {
            Ingest().sendEvent("pxb-webSSO-welcome", kSsoStage, "check", "sso-experience", "yes",
                               {{"trn.product", "default-sso"}});
            ssoInfo = true;
        } else {
            ets->sendEvent("pxb-welcome-skipped");
            Ingest().sendEvent("pxb-welcome-skipped", kSsoStage, "check", "sso-experience", "no");
        }
    }

    // An administrator below macOS 13 without web sign-in skips the page: the elevated part starts now.
    if (admin && !ssoInfo && os.major < kLoginItemMajorVersion) {
        // A missing gateway and one that fails to start end the same way. The detail is set before
        // handleError, and the gateway's own reason is appended when there is one.
        MessageGateway* gateway = ctx.messageGateway.get();
        if (gateway && gateway->InitMessageGateway(ctx.arguments)) {
            setState(START_SIGNIN_WORKFLOW);
        } else {
            YVM_LOG(50, kTag, "Some error occured in initializing MessageGateway.");
            setErrorDetail("OtherProcessInactive" + (gateway ? gateway->inactivityReason() : std::string()));
            handleError(kOtherProcessInactiveError, kButtonsQuit);
        }
        sendStateToOtherProcess();
        return;
    }

    ets->sendEvent("pxb-welcome");
    Ingest().sendEvent("pxb-welcome", kSsoStage, "render", "welcome-page", "");
    // The waiting state comes first, so that an answer of the page is never overwritten.
    setState(SHOWING_WELCOME_SCREEN);
    if (view) view->showWelcomeScreen(!admin, ssoInfo, os.major >= kLoginItemMajorVersion);
    sendStateToOtherProcess();
}

// ---- Sign-in -----------------------------------------------------------------------------------

void WorkflowManager::processSigninStartState() {
    // Relies on the result stored by the welcome state: a signed-in user goes on to the
    // compatibility check, while others wait in the polling or sign-in screen state, depending on
    // the configuration.
    ApplicationContext& ctx = context();
    ViewMediatorBase* view = mediator();
    if (!alreadySignedIn_) {
        if (view) view->showSpinnerScreen(0);
        // The waiting state is set before startSignInPage, for the same reason as on the welcome
        // page: a quick answer must find it in place.
        setState(ctx.config.isSSOPollingEnabled() ? SSO_POLLING_STATE : SHOWING_SIGNIN_SCREEN);
        sendStateToOtherProcess();
        if (view) view->startSignInPage();
        return;
    }
    setState(CHECK_FOR_PLATFORM_COMPATIBILITY_AUTH);
    const std::string guid = ctx.userProfile ? ctx.userProfile->userGuid() : std::string();
    Ingest().sendEvent("", "Internal", "status", "user-login", guid, {{"ui.view_type", "none"}});
    sendStateToOtherProcess();
}

// Builds the origin from the configured host, or from kDefaultHost when the setting is absent. The
// polling state puts it in front of the code it received.
std::string WorkflowManager::signinRedirectOrigin() const {
    return SigninRedirectOrigin(context().config.getSetting("signinRedirectHost", SigninRedirectOrigin::kDefaultHost))
        .origin();
}

// One polling step. Result 0 delivers a code, 1 and 2 leave the workflow state untouched, 3 is a
// timeout, and other values are failures.
void WorkflowManager::processSSOPollingState() {
    ApplicationContext& ctx = context();
    UserProfile* profile = ctx.userProfile.get();
    if (!profile) return;
    std::string code;
    const int result = profile->pollBrowserDelegation(code);
    if (result == 1 || result == 2) return;
    const IngestWrapper::Attributes product{{"trn.product", "sso-polling"}};
    if (result == 0) {
        Ingest().sendEvent("", "SSO", "success", "sso-urls", "", product);
        // The code is handed to the view as if a browser had loaded the redirect page: code "abc"
        // becomes the origin followed by "/?code=abc". No state is set here, so moving on is left
        // to the view's redirect handling.
        if (ViewMediatorBase* view = mediator())
            view->handleLoadComplete(signinRedirectOrigin() + "/?code=" + code, false);
        sendStateToOtherProcess();
        return;
    }
    const std::string reason = result == 3 ? "polling-timedout" : "polling-failed";
    Ingest().sendErrorEvent("", "SSO", "sso-urls", kPollingErrorCode, "yvm", reason, 0, product);
    // Both error texts are set before handleError, so they are in place when it runs. The detail
    // tells whether the network state was 1 at the time, which separates a sign-in failure from a
    // lost connection.
    setErrorUrl(reason);
    setErrorDetail(profile->getNetworkState() == 1 ? "CDN_SERVER_SUCCESS" : "CDN_SERVER_ERROR");
    handleError(kNetworkErrorCode, kButtonsRetryQuit);
    sendStateToOtherProcess();
}

void WorkflowManager::processSigninCompleteState() {
    ApplicationContext& ctx = context();
    ViewMediatorBase* view = mediator();
    UserProfile* profile = ctx.userProfile.get();
    // A missing profile is turned into code -1 with an empty text and so takes the failure path.
    // This is what allows the code after that path to use profile without a null check.
    const SignInResult status = profile ? profile->storeDeviceTokenAndGetUserProfile() : SignInResult{-1, {}};
    const bool polling = ctx.config.isSSOPollingEnabled();
    if (status.code != 0) {
        // A failure goes back to the waiting state that matches the configuration, the same choice
        // as in processSigninStartState, before the error is raised.
        setState(polling ? SSO_POLLING_STATE : SHOWING_SIGNIN_SCREEN);
        handleNetworkError(status.text);
        sendStateToOtherProcess();
        return;
    }

    ETSWrapper::getInstance()->sendEvent("pxb-login");
    const bool browser = view && view->showSSOInfo();
    Ingest().sendEvent("", "Internal", "status", "user-login", profile->userGuid(),
                       {{"ui.view_type", browser ? "browser" : "device"}});
    if (browser) {
        // Stays empty when web SSO is not enabled, so a browser sign-in through a download GUID is
        // reported without a product.
        IngestWrapper::Attributes extra;
        if (ctx.config.isWebSSOEnabled())
            extra["trn.product"] = polling ? "default-sso-polling" : "default-sso";
        Ingest().sendEvent("pxb-login", "SSO", "success", "signin", "sso", extra);
    } else {
        Ingest().sendEvent("pxb-login", "SUSI", "success", "signin",
                           view && view->socialSignIn() ? "social-susi" : "susi");
    }
    setState(CHECK_FOR_PLATFORM_COMPATIBILITY_AUTH);
    sendStateToOtherProcess();
}

// ---- Privacy notice ----------------------------------------------------------------------------

std::string WorkflowManager::piiNoticePath() {
    // An empty result means the folder lookup failed. EntryAt treats it as nothing there, and
    // savePiiNoticeShown stops on it.
    std::string path;
    if (!OOBEUtils::GetWellKnownFolder(kUserApplicationSupport, path)) return {};
    OOBEUtils::AppendPathComponent(path, kPiiNoticeRelativePath);
    return path;
}

// Answers yes only for a readable file whose piiNoticeShown value is "yes" in any letter case, so
// the stored "YES" matches. A missing, unloadable or incomplete file means not shown. A folder at
// the name is removed on the way, so this check can change the disk.
bool WorkflowManager::isPiiNoticeShown() {
    const std::string path = piiNoticePath();
    const EntryKind kind = EntryAt(path);
    if (kind == EntryKind::kNone) return false;
    if (kind == EntryKind::kFolder) {
        RemovePiiPath(path);
        return false;
    }
    XmlDocument document;
    document.Create();
    std::string shown;
    if (!document.LoadFileNoFollow(path) || !document.SelectValue(kPiiNoticeShownXPath, shown)) return false;
    return OOBEUtils::ToLower(shown) == "yes";
}

// Builds the record in memory and writes it in one call. Failures are only logged, so the caller
// moves on to the main screen either way.
void WorkflowManager::savePiiNoticeShown() {
    ApplicationContext& ctx = context();
    const std::string path = piiNoticePath();
    if (path.empty()) {
        YVM_LOG(50, kTag, "Save PII failed - File: %s", path.c_str());
        return;
    }
    // A file or link at the name is replaced by the write; a folder there goes first.
    if (EntryAt(path) == EntryKind::kFolder) RemovePiiPath(path);
    // The result is not checked here; the write further down decides whether the save succeeded.
    CreateParentFolders(path);

    UserProfile* profile = ctx.userProfile.get();
    ViewMediatorBase* view = mediator();
    // A missing profile or view leaves an empty value, not a missing property. isPiiNoticeShown
    // reads back only piiNoticeShown.
    const std::pair<const char*, std::string> properties[] = {
        {"piiNoticeShown", "YES"},
        {"piiNoticeVersion", "2.0"},
        {"timestamp", LocalTimestamp()},
        {"orvexID", profile ? profile->userId() : std::string()},
        {"userGuid", profile ? profile->userGuid() : std::string()},
        {"locale", ctx.locale},
        {"consentButtonLabel", view ? view->getLocalizedString("qwi.common.continue") : std::string()},
    };
    XmlDocument document;
    document.Create();
    XmlDocument::Node root;
    // Once a step fails, built stays false and the remaining steps are skipped by short-circuit,
    // so an incomplete document is never written. A finished entry is a property element with key
    // "piiNoticeShown" and text "YES".
    bool built = document.LoadString("<prefs/>") && document.GetRootElement(root);
    for (const auto& [key, value] : properties) {
        XmlDocument::Node property;
        built = built && XmlDocument::AppendTextElement("property", value, root, &property) &&
                XmlDocument::SetAttribute(property, "key", key);
    }
    std::string text;
    if (!built || !document.ToString(text) ||
        !OOBEUtils::CreateFileWithContentAtPath(path, text, nullptr, false, true)) {
        YVM_LOG(50, kTag, "Save PII failed - File: %s", path.c_str());
        return;
    }
}

void WorkflowManager::processGDPRState() {
    // Three outcomes: a stored notice counts as consent, a type 1 sign-in without one gets the
    // notice screen, and the rest go to the main screen with the check reported as skipped.
    ApplicationContext& ctx = context();
    ViewMediatorBase* view = mediator();
    UserProfile* profile = ctx.userProfile.get();
    if (view) view->updateUserProfile();
    if (ctx.featuresData) ctx.featuresData->fetchFeatures();

    bool noticeNeeded = false;
    bool consentFromSurface = false;
    if (isPiiNoticeShown()) {
        Ingest().sendEvent("", "PII", "check", "pii-accepted-on-device", "yes");
        ETSWrapper::getInstance()->sendPiiConsentEvent(
            {{"locale", ctx.locale}, {"orvexID", profile ? profile->userId() : std::string()}}, true);
        consentFromSurface = true;
    } else if (profile && profile->isType1Signin()) {
        Ingest().sendEvent("", "PII", "check", "pii-accepted-on-device", "no");
        noticeNeeded = true;
    } else {
        Ingest().sendEvent("", "PII", "check", "pii-accepted-on-device", "skipped");
    }
    // Runs before the notice is shown, so without a stored notice the client starts with false.
    // processGDPRShownState initializes it again after the user continues.
    if (view) view->initMessagingClient(consentFromSurface);

    if (noticeNeeded) {
        setState(SHOWING_GDPR_SCREEN);
        setCurrentScreen(GDPR_SCREEN);
        if (view) view->showGDPRScreen(true);
    } else {
        setState(SHOW_MAIN_SCREEN);
    }
    sendStateToOtherProcess();
}

// Runs once the user has continued past the notice: it restarts the messaging client, stores the
// record and releases the workflow to the main screen.
void WorkflowManager::processGDPRShownState() {
    ViewMediatorBase* view = mediator();
    if (view) view->reinitMessagingClient();
    savePiiNoticeShown();
    Ingest().sendEvent("", "PII", "click", "continue",
                       view ? view->getLocalizedString("qwi.welcome.gdpr.continue") : std::string());
    setState(SHOW_MAIN_SCREEN);
    sendStateToOtherProcess();
}

// ---- Main screen -------------------------------------------------------------------------------

void WorkflowManager::processMainScreenState() {
    // Called repeatedly while the other process connects. The administrator process doesn't wait
    // and passes straight through to the download state.
    ApplicationContext& ctx = context();
    ViewMediatorBase* view = mediator();
    // The screen is shown once per visit, not on every step spent waiting for the elevated child.
    if (!mainScreenShown_) {
        mainScreenShown_ = true;
        ETSWrapper::getInstance()->sendCarouselLoadEvent(true);
        if (view) view->showMainScreen();
        if (!ctx.isSilent && ctx.surveyManager) ctx.surveyManager->startSurveyWorkflow();
        setProgress(1);
        if (view) view->showProgressScreen();
        if (ctx.config.isInAppInstaller() && ctx.onboardingCarouselManager)
            ctx.onboardingCarouselManager->startOnboardingWorkflow();
    }

    MessageGateway* gateway = ctx.messageGateway.get();
    if (!ctx.isAdmin) {
        // No gateway counts as inactive, so a non-administrator process without one ends in the
        // error below instead of waiting forever.
        const uint32_t connection = gateway ? gateway->connectionState() : kGatewayInactive;
        if (connection == kGatewayConnecting) {
            YVM_LOG(30, kTag, "In parent process and waiting for other Process");
            // The pause keeps the repeated calls from spinning. State and mainScreenShown_ stay as
            // they are, so the next call only checks the connection again.
            sleepFor(timing_.gatewayWaitPause);
            return;
        }
        if (connection == kGatewayInactive) {
            YVM_LOG(50, kTag, "Error Case: In parent process and otherProcessNotActive");
            // Ends this visit, so that entering the state again shows the screen anew.
            mainScreenShown_ = false;
            setErrorDetail("OtherProcessInactive" + (gateway ? gateway->inactivityReason() : std::string()));
            handleError(kOtherProcessInactiveError, kButtonsQuit);
            sendStateToOtherProcess();
            return;
        }
    }

    mainScreenShown_ = false;
    setState(DOWNLOAD_OQW_APPLICATION_XML);
    // Only the administrator process can get here without a gateway. The init packet and proxy
    // data are sent before the new state.
    if (gateway) {
        gateway->sendInitPacket();
        gateway->sendProxyData();
    }
    sendStateToOtherProcess();
}
