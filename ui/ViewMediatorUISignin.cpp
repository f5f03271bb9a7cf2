// The sign-in pages of the windowed mediator: the sign-in view, the type-3 window and the hand-off
// to the browser, and what their redirects to the sign-in redirect origin mean.
#include "analytics/ETSWrapper.h"
#include "analytics/IngestWrapper.h"
#include "foundation/PlatformUtils.h"
#include "foundation/StringUtils.h"
#include "foundation/UrlArguments.h"
#include "ui/SigninPageServices.h"
#include "ui/ViewMediatorUI.h"
#include "ui/WorkflowViewLink.h"

namespace {

constexpr const char* kTag = "ViewMediatorUI";
// Passed to the host's error handling when the network state is kProxyAuthenticationRequired and
// when either sign-in view fails with load error type 1.
constexpr int kConnectionError = 212;
// Goes out with each error event sent below. The insecure-connection alert in onTavType3LoadError
// passes the same number as the text "704", so the two have to change together.
constexpr uint32_t kErrorCode = 704;
constexpr int kProxyAuthenticationRequired = 2;

// Workflow states and screens set here.
constexpr uint32_t kStateCompatibilityAuth = 0x0e01;
constexpr uint32_t kStateType3Signin = 0x0c05;
constexpr uint32_t kStateSigninComplete = 0x0d01;
// These values go to the workflow link as plain integers through setScreen, so renumbering an
// entry changes what the link is told.
enum Screen {
    kSpinnerBetweenWelcomeSusi = 3,
    kSusiScreen = 4,
    kSpinnerBeforeSusiType3 = 5,
    kSpinnerAfterSusiType3 = 6,
    kSpinnerAfterSusiScreen = 7,
    kSpinnerBeforeWebSSOPolling = 8,
    kSpinnerAfterWebSSOPolling = 9,
};

// Takes its argument by value because URLDecode edits the string in place; the caller's text stays
// as it was.
std::string Decoded(std::string text) {
    OOBEUtils::URLDecode(text);
    return text;
}

std::string Encoded(std::string text) {
    OOBEUtils::URLEncode(text);
    return text;
}

// Prints url exactly as given. Callers pass it through loggableUrl first, which keeps the query of
// a redirect out of the log.
std::string Describe(const char* what, int type, const std::string& url, int code) {
    return std::string(what) + " type: " + std::to_string(type) + " url: " + url +
           " code:" + std::to_string(code);
}

std::string DescribeWarning(const char* what, const std::string& mainUrl, const std::string& failingUrl,
                            int type, int code) {
    return std::string(what) + ": Main Url: " + mainUrl + " , Error in loading Url: " + failingUrl +
           " type: " + std::to_string(type) + " code:" + std::to_string(code);
}

// Both ends of the range count: -1200 and -1204 match, -1205 does not.
bool IsInsecureConnection(int code) {
    return code == -1022 || (code <= -1200 && code >= -1204);
}

}  // namespace

// Without a workflow link the state change is dropped silently, and the same holds for setScreen.
void ViewMediatorUI::setWorkflowState(uint32_t state) {
    if (auto* link = workflowLink()) link->setState(state);
}

void ViewMediatorUI::setScreen(int screen) {
    if (auto* link = workflowLink()) link->setCurrentScreen(screen);
}

// Redirect URLs carry tokens and codes in their query: only the origin and path are logged.
std::string ViewMediatorUI::loggableUrl(const std::string& url) const {
    signin_redirect::UrlParts parts;
    if (!redirect_.matches(url, parts)) return url;
    // A redirect with path "/type3" and a query is logged as the origin, then "/type3?<query
    // withheld>". The marker still tells a reader of the log that a query was there.
    return redirect_.origin() + parts.path + (parts.hasQuery ? "?<query withheld>" : "");
}

// Empty when no sign-in services are set, so callers can merge the result without a check of their
// own.
std::map<std::string, std::string> ViewMediatorUI::ssoAttributes() {
    std::map<std::string, std::string> attributes;
    if (auto* services = signin()) {
        attributes["trn.number"] = services->browserDelegationDebugId();
        attributes["trn.quantity"] = services->getSigninElapsedSeconds();
    }
    return attributes;
}

std::string ViewMediatorUI::getUrlQueryParameter(const std::string& url, const std::string& key) {
    std::map<std::string, std::string> arguments;
    // A URL that cannot be parsed also yields "", so a caller cannot tell a bad URL, a missing key
    // and an empty value apart.
    if (!OOBEUtils::ParseArguments(url, "", arguments)) return {};
    auto it = arguments.find(key);
    return it == arguments.end() ? std::string() : it->second;
}

// ---- Starting the sign-in page ---------------------------------------------------------------------

void ViewMediatorUI::startSignInPage() {
    SigninPageServices* services = signin();
    if (!services) {
        logUi(50, kTag, "startSignInPage: no sign-in services");
        return;
    }
    switchToMainView();
    int32_t status = 0;
    std::string statusText;
    const std::string pageUrl = services->getSUSIUrl(status, statusText);
    // Status 1 ends the start before any screen is set or page loaded; the workflow carries on
    // from the new state instead.
    if (status == 1) {
        setWorkflowState(kStateCompatibilityAuth);
        return;
    }
    setScreen(kSpinnerBetweenWelcomeSusi);
    // handleLoadComplete ignores everything while this flag is set, so a retry after a failed load
    // would never get past the spinner if it were not cleared before the next loadUrl.
    tavViewError_.store(false);
    // Also decides whether later error events are labelled "susi" or "social-susi", so a fresh
    // start must not inherit it from an earlier social attempt.
    setSocialSignIn(false);
    auto* ets = ETSWrapper::getInstance();
    auto* ingest = IngestWrapper::getInstance();

    // The SSO branch either ends the start with a return or, when the browser does not open, falls
    // through to the ordinary sign-in page below.
    if (showSSOInfo()) {
        setScreen(kSpinnerBeforeWebSSOPolling);
        std::string internalUrl, externalUrl;
        if (!services->getWebSSOUrls(internalUrl, externalUrl)) {
            ets->sendEvent("pxb-webSSO-getUrls-failed");
            IngestWrapper::Attributes attributes;
            const std::string debugId = services->browserDelegationDebugId();
            if (!debugId.empty()) attributes["trn.number"] = debugId;
            ingest->sendErrorEvent("pxb-webSSO-getUrls-failed", "SSO", "sso-urls", kErrorCode, "yvm",
                                   "get-urls-failed", 0, attributes);
            // Unless web SSO is enabled, turning the flag off makes the next startSignInPage skip
            // this branch and use the ordinary page. The same step follows a browser that does not
            // open and a failed code exchange in handleRedirect.
            if (!services->isWebSSOEnabled()) setShowSSOInfo(false);
            services->handleNetworkError("");
            return;
        }
        if (!services->openUrlInExternalBrowser(externalUrl)) {
            logUi(40, kTag, "The browser did not open; the sign-in page is shown here");
            if (!services->isWebSSOEnabled()) setShowSSOInfo(false);
        } else if (services->isSSOPollingDisabled()) {
            showSSOPollingScreen();
            // In this mode the sign-in view loads nothing; the id taken from the internal URL is
            // all that is kept of the request.
            services->setDelegatedRequestId(getUrlQueryParameter(internalUrl, "delegated_request_id"));
            return;
        } else {
            // The browser shows the external page while the sign-in view loads the internal one.
            // The outcome comes back through that view as a redirect, where handleRedirect looks
            // for a code or an error.
            services->markSigninStartTime();
            ingest->sendEvent("", "SSO", "success", "sso-urls", "");
            if (layer()) layer()->loadUrl(ViewId::Tav, internalUrl);
            return;
        }
    }

    // Tested only now, because the SSO branch does not need the page URL: an empty one matters
    // only when the sign-in page itself has to be shown.
    if (pageUrl.empty()) {
        if (services->getNetworkState() == kProxyAuthenticationRequired) {
            switchToMainView();
            services->handleError(kConnectionError, true);
        } else {
            services->handleNetworkError("getSUSIUrl-failed : " + statusText);
        }
        return;
    }
    // Sent before loading begins; its partner "pxb-susi-load-end" is sent by handleLoadComplete
    // once a page that is not a redirect has loaded.
    ets->sendEvent("pxb-susi-load-start");
    ingest->sendEvent("pxb-susi-load-start", "SUSI", "load-start", "susi-page", "susi");
    if (layer()) layer()->loadUrl(ViewId::Tav, pageUrl);
}

// ---- Load complete and redirects ---------------------------------------------------------------------

bool ViewMediatorUI::handleLoadComplete(const std::string& url, bool fromLoadFailure) {
    logUi(10, kTag, "handleLoadComplete: " + loggableUrl(url));
    if (tavViewError_.load()) {
        logUi(40, kTag, "Ignoring handleLoadComplete as tav html view is in error state");
        return false;
    }
    signin_redirect::UrlParts parts;
    if (redirect_.matches(url, parts)) return handleRedirect(url, parts);
    if (fromLoadFailure) return false;
    setScreen(kSusiScreen);
    ETSWrapper::getInstance()->sendEvent("pxb-susi-load-end");
    auto* ingest = IngestWrapper::getInstance();
    ingest->sendEvent("pxb-susi-load-end", ingest->getWorkflowStage(), "load-end", "susi-page", "susi");
    auto* link = workflowLink();
    // While the quit confirmation is up the view is not switched, though the screen and the events
    // are already set. Having no link counts as no confirmation.
    if (!link || !link->isQuitConfirmationShowing()) switchToTavView();
    return true;
}

// Callers store the device token before calling this. The state is set last, so the token, the
// view and the screen are all in place when the workflow is told that sign-in is complete.
void ViewMediatorUI::completeSignin(int screen) {
    switchToMainView();
    showSpinnerScreen(0);
    setScreen(screen);
    setWorkflowState(kStateSigninComplete);
}

// Known paths are tested first, then the query in the order device_token, code, error, so a URL
// with both a code and an error counts as a success. True means the redirect was dealt with, even
// if its outcome was a failure; only reportUnknownRedirect gives false, which lets
// onTavViewLoadError go on to raise a network error.
bool ViewMediatorUI::handleRedirect(const std::string& url, const signin_redirect::UrlParts& parts) {
    auto* ets = ETSWrapper::getInstance();
    auto* ingest = IngestWrapper::getInstance();
    SigninPageServices* services = signin();
    const std::string& path = parts.path;
    std::string value;

    if (path == "/type3") {
        // A missing or empty redirect_uri leaves nothing to open, so the URL is reported as
        // unknown before the view or screen is touched.
        if (!signin_redirect::QueryValue(parts.query, "redirect_uri", false, value) || value.empty())
            return reportUnknownRedirect(url, parts);
        switchToMainView();
        showSpinnerScreen(0);
        setScreen(kSpinnerBeforeSusiType3);
        openTavType3Window(Decoded(value), getLocalizedString("qwi.window.type3title"));
        setWorkflowState(kStateType3Signin);
        return true;
    }
    if (path == "/delegation_start") {
        // Stays set until the next startSignInPage, so error events in between are labelled
        // "social-susi".
        setSocialSignIn(true);
        ets->sendEvent("pxb-susi-social-start");
        ingest->sendEvent("pxb-susi-social-start", "SUSI", "load-start", "susi-page", "social-susi");
        std::string internalUrl, externalUrl;
        if (signin_redirect::QueryValue(parts.query, "internal_url", false, value))
            internalUrl = Decoded(value);
        if (signin_redirect::QueryValue(parts.query, "external_url", false, value))
            externalUrl = Decoded(value);
        // With no internal_url the view keeps its current page; the browser half below is still
        // tried.
        if (!internalUrl.empty() && layer()) layer()->loadUrl(ViewId::Tav, internalUrl);
        // Only a secure page goes to the browser.
        signin_redirect::UrlParts external;
        if (signin_redirect::ParseUrl(externalUrl, external) && external.scheme == "https") {
            OOBEUtils::OpenURLInBrowser(externalUrl, false);
        } else {
            logUi(40, kTag, "The social sign-in's browser page is not https; it was not opened");
        }
        return true;
    }
    if (path == "/delegation_end") {
        ets->sendEvent("pxb-susi-social-end");
        ingest->sendEvent("pxb-susi-social-end", "SUSI", "load-end", "susi-page", "social-susi");
        std::string internalUrl;
        if (signin_redirect::QueryValue(parts.query, "internal_url", false, value))
            internalUrl = Decoded(value);
        // Without a page to continue on, sign-in starts over, which also clears the social flag.
        // Otherwise the view loads internal_url behind the main view's spinner, and
        // handleLoadComplete brings it forward when the page is ready.
        if (internalUrl.empty()) {
            showSpinnerScreen(0);
            startSignInPage();
        } else {
            if (layer()) layer()->loadUrl(ViewId::Tav, internalUrl);
            switchToMainView();
            showSpinnerScreen(0);
        }
        bringWindowToFront();
        return true;
    }
    if (path == "/delegation_error") {
        ets->sendEvent("pxb-susi-social-error");
        ingest->sendErrorEvent("pxb-susi-social-error", "SUSI", "signin", kErrorCode, "yvm",
                               "susi-social-error", 0);
        // Only the alert depends on the services; the workflow returns to the start of sign-in
        // either way.
        if (services) services->showErrorAlert("qwi.error.tav.socialSignIn", 1, "", "");
        setWorkflowState(kViewStateStartSignin);
        bringWindowToFront();
        return true;
    }

    if (signin_redirect::QueryValue(parts.query, "device_token", false, value)) {
        logUi(10, kTag, "got device token");
        if (services) services->setDeviceToken(value);
        completeSignin(kSpinnerAfterSusiScreen);
        return true;
    }
    if (signin_redirect::QueryValue(parts.query, "code", false, value)) {
        logUi(10, kTag, "got code param in redirect url");
        // Outside SSO the code itself is stored as the device token. In SSO it first has to be
        // exchanged for one, which is done below.
        if (!showSSOInfo()) {
            if (services) services->setDeviceToken(value);
            completeSignin(kSpinnerAfterSusiScreen);
            return true;
        }
        switchToMainView();
        bringWindowToFront();
        showSpinnerScreen(0);
        setScreen(kSpinnerAfterWebSSOPolling);
        // On success only the state is left to set, since the view, spinner and screen were
        // handled above; completeSignin would replace the SSO screen with another. Missing
        // services take the failure path and are still reported.
        if (services && services->getDeviceTokenFromAuthCode(value)) {
            ingest->sendEvent("", ingest->getWorkflowStage(), "success", "device-token-from-auth-code", "");
            setWorkflowState(kStateSigninComplete);
            return true;
        }
        ets->sendEvent("pxb-webSSO-fetchTokenFromCode-failed");
        ingest->sendErrorEvent("pxb-webSSO-fetchTokenFromCode-failed", ingest->getWorkflowStage(),
                               "device-token-from-auth-code", kErrorCode, "yvm",
                               "device-token-from-code-failed", 0, ssoAttributes());
        logUi(50, kTag, "Unable to fetch device token from authorisation code");
        if (services && !services->isWebSSOEnabled()) setShowSSOInfo(false);
        if (services) services->handleNetworkError("");
        // Still true: the failure has been reported here, and false would make onTavViewLoadError
        // set the error flag and report it a second time.
        return true;
    }
    if (signin_redirect::QueryValue(parts.query, "error", true, value)) {
        std::map<std::string, std::string> analytics{{"errorParamValue", value}};
        IngestWrapper::Attributes attributes{{"qwi.loaded_url", Encoded(url)}};
        if (!showSSOInfo()) {
            ets->sendEvent("pxb-SUSI-error", analytics);
            attributes["event.value"] = socialSignIn() ? "social-susi" : "susi";
            ingest->sendErrorEvent("pxb-SUSI-error", "SUSI", "signin", kErrorCode, "yvm", value, 0,
                                   attributes);
        } else {
            ets->sendEvent("pxb-webSSO-switchToSUSI", analytics);
            // Adds the SSO details to the loaded URL already in attributes, rather than replacing
            // the map as reportUnknownRedirect does.
            for (const auto& [key, text] : ssoAttributes())
                attributes[key] = text;
            ingest->sendErrorEvent("pxb-webSSO-switchToSUSI", "SSO", "signin", kErrorCode, "yvm", value, 0,
                                   attributes);
            logUi(30, kTag, "got error param in redirect url falling back");
            // With SSO off, the next startSignInPage goes straight to the ordinary sign-in page
            // instead of repeating the attempt that just failed.
            setShowSSOInfo(false);
        }
        setWorkflowState(kViewStateStartSignin);
        bringWindowToFront();
        return true;
    }
    return reportUnknownRedirect(url, parts);
}

bool ViewMediatorUI::reportUnknownRedirect(const std::string& url, const signin_redirect::UrlParts& parts) {
    // A bare "/favicon.ico" request sends no analytics, but is still logged and still returns
    // false. With a query or a "#" it is reported like other unknown redirects.
    if (!(parts.path == "/favicon.ico" && !parts.hasQuery && url.find('#') == std::string::npos)) {
        const std::string encoded = Encoded(url);
        ETSWrapper::getInstance()->sendEvent("pxb-unidentified-oobe-redirect", {{"loadedUrl", encoded}});
        const bool sso = showSSOInfo();
        IngestWrapper::Attributes attributes;
        if (sso) {
            attributes = ssoAttributes();
        } else {
            attributes["event.value"] = socialSignIn() ? "social-susi" : "susi";
        }
        IngestWrapper::getInstance()->sendErrorEvent("pxb-unidentified-oobe-redirect", sso ? "SSO" : "SUSI",
                                                     "signin", kErrorCode, "yvm",
                                                     "unidentified-oobe-redirect:" + encoded, 0, attributes);
    }
    logUi(30, kTag, "got oobe redirect url: " + loggableUrl(url));
    return false;
}

// ---- Sign-in view callbacks ----------------------------------------------------------------------------

bool ViewMediatorUI::onTavViewLoadComplete(const std::string& url) {
    // The result is dropped: a finished load is answered with true whether or not it meant
    // anything for sign-in.
    handleLoadComplete(url, false);
    return true;
}

bool ViewMediatorUI::onTavViewLoadWarning(int type, const std::string& mainUrl, const std::string& failingUrl,
                                          int code) {
    logUi(40, kTag,
          DescribeWarning("Warning in tav html type", loggableUrl(mainUrl), loggableUrl(failingUrl), type,
                          code));
    // The failing URL is examined, not the main one, as it is the one that may be a redirect.
    // Passing true keeps a warning from counting as a loaded sign-in page, and the error flag is
    // left alone.
    handleLoadComplete(failingUrl, true);
    return true;
}

bool ViewMediatorUI::onTavViewLoadError(int type, const std::string& url, int code) {
    logUi(50, kTag, Describe("Error in tav html", type, loggableUrl(url), code));
    // Has to run before the error flag is set, or handleLoadComplete would ignore the redirect
    // that this failure carries. Type 0 errors end here without setting the flag, so a later load
    // is still handled.
    if (handleLoadComplete(url, true) || type == 0) return true;
    tavViewError_.store(true);
    SigninPageServices* services = signin();
    if (type == 1) {
        if (services) services->handleError(kConnectionError, true);
        setWorkflowState(kViewStateStartSignin);
        return true;
    }
    const bool sso = showSSOInfo();
    IngestWrapper::Attributes attributes;
    if (sso) attributes = ssoAttributes();
    attributes["event.value"] = loggableUrl(url);
    // The code is sent unsigned, so a negative one wraps: -1200 becomes 4294966096.
    IngestWrapper::getInstance()->sendErrorEvent("", sso ? "SSO" : "SUSI", "signin", kErrorCode, "yvm",
                                                 "tavHtmlLoadError", static_cast<uint32_t>(code), attributes);
    if (services) services->handleNetworkError("tavHtmlLoadError");
    return true;
}

bool ViewMediatorUI::onTavViewNavigation(const std::string& url) {
    if (!redirect_.matches(url)) return false;
    if (WindowLayer* l = layer())
        l->performOnMainThread([this, url] { onTavViewLoadError(2, url, 102); }, false);
    // The navigation is stopped even without a window layer; the redirect's result is then not
    // processed.
    return true;
}

// ---- Type-3 window -------------------------------------------------------------------------------------

void ViewMediatorUI::openTavType3Window(const std::string& url, const std::string& title) {
    WindowLayer* l = layer();
    if (!l) return;
    l->setTavType3Title(title);
    // Cleared before the new view exists, so an error from the previous type-3 page cannot make
    // handleTavType3LoadComplete ignore the new one.
    type3ViewError_.store(false);
    std::string authTitle = getLocalizedString("qwi.window.title");
    const std::string product = host() ? host()->productName() : std::string();
    if (authTitle.empty()) {
        authTitle = product;
    } else {
        // A title of "{0} Setup" with the product "Demo" becomes "Demo Setup"; an empty title
        // falls back to the product name alone.
        OOBEUtils::ReplaceAll(authTitle, "{0}", product);
    }
    if (!l->createTavType3View(url, authTitle, getLocalizedString("qwi.error.proxy.connecting"))) {
        logUi(50, kTag, "The type-3 sign-in view could not be created");
        return;
    }
    SigninPageServices* services = signin();
    const std::string user = services ? services->proxyUser() : std::string();
    // Set only after the view has been created, since the credentials apply to that view. A
    // non-empty user implies that services is not null.
    if (!user.empty()) l->setAuthProxy(ViewId::TavType3, user, services->proxyPassword());
}

void ViewMediatorUI::handleTavType3LoadComplete(const std::string& url) {
    logUi(10, kTag, "handleTavType3LoadComplete: " + loggableUrl(url));
    if (type3ViewError_.load()) {
        logUi(40, kTag, "Ignoring handleTavType3LoadComplete as tav type3 html view is in error state");
        return;
    }
    WindowLayer* l = layer();
    signin_redirect::UrlParts parts;
    if (redirect_.matches(url, parts)) {
        std::string code;
        // Only a code counts here; paths and the other parameters that handleRedirect knows are
        // not looked at. Without one the window and the current view stay as they are.
        if (!signin_redirect::QueryValue(parts.query, "code", false, code)) {
            reportUnknownRedirect(url, parts);
            return;
        }
        if (l) l->hideTavType3Window();
        // Undoes the 2 stored below when the type-3 window is shown.
        currentView_.store(0);
        logUi(10, kTag, "got auth code");
        if (SigninPageServices* services = signin()) services->setDeviceToken(code);
        completeSignin(kSpinnerAfterSusiType3);
        return;
    }
    // Reached for each loaded page that is not a redirect, so the window comes up once there is a
    // page to show, and a sign-in of several pages repeats this harmlessly.
    if (l) l->showTavType3Window();
    currentView_.store(2);
}

bool ViewMediatorUI::onTavType3LoadComplete(const std::string& url) {
    handleTavType3LoadComplete(url);
    return true;
}

bool ViewMediatorUI::onTavType3LoadWarning(int type, const std::string& mainUrl,
                                           const std::string& failingUrl, int code) {
    // Unlike the sign-in view's warning, this one is only logged: the failing URL is not checked
    // for a redirect. Type-3 redirects come in through onTavType3Navigation or a completed load.
    logUi(40, kTag,
          DescribeWarning("Warning in tavtype3 html", loggableUrl(mainUrl), loggableUrl(failingUrl), type,
                          code));
    return true;
}

bool ViewMediatorUI::onTavType3LoadError(int type, const std::string& url, int code) {
    // These errors leave type3ViewError_ unset, so a page that loads afterwards is still shown and
    // its redirect still accepted.
    if (type == 0 || (type == 2 && code == 401)) {
        logUi(40, kTag, Describe("Ignoring error in tavtype3 html", type, loggableUrl(url), code));
        return true;
    }
    logUi(50, kTag, Describe("Error in tavtype3 html", type, loggableUrl(url), code));
    type3ViewError_.store(true);
    SigninPageServices* services = signin();
    if (type == 1) {
        if (services) services->handleError(kConnectionError, true);
        setWorkflowState(kViewStateStartSignin);
        return true;
    }
    if (IsInsecureConnection(code)) {
        logUi(50, kTag, "Error loading insecure url " + loggableUrl(url));
        signin_redirect::UrlParts parts;
        // The alert shows just scheme and host, leaving out path and query; a URL that cannot be
        // parsed is used whole.
        const std::string origin =
            signin_redirect::ParseUrl(url, parts) ? parts.scheme + "://" + parts.host : url;
        if (services) {
            services->setErrorDetail(std::to_string(code));
            services->setErrorUrl("qwi.error.tav.insecureUrl : " + origin);
            services->showErrorAlert("qwi.error.tav.insecureUrl", 1, "704", origin);
        }
        // Turns SSO on, where failures elsewhere turn it off, so the next startSignInPage tries
        // the browser before the embedded page.
        setShowSSOInfo(true);
        setWorkflowState(kViewStateStartSignin);
        return true;
    }
    const bool sso = showSSOInfo();
    IngestWrapper::getInstance()->sendErrorEvent("", sso ? "SSO" : "SUSI", "signin", kErrorCode, "yvm",
                                                 "tavType3HtmlLoadError", static_cast<uint32_t>(code),
                                                 {{"event.value", loggableUrl(url)}});
    if (services) services->handleNetworkError("tavType3HtmlLoadError");
    return true;
}

bool ViewMediatorUI::onTavType3Navigation(const std::string& url) {
    if (!redirect_.matches(url)) return false;
    // Goes through load-complete rather than load-error, so an unknown redirect is reported
    // without setting type3ViewError_, and the window can go on being used.
    if (WindowLayer* l = layer()) l->performOnMainThread([this, url] { onTavType3LoadComplete(url); }, false);
    return true;
}
