// ViewMediatorBase::processMessageFromView: what each page message does.
#include <cctype>
#include <cstdio>
#include <functional>
#include <string_view>
#include <unordered_map>

#include "analytics/ETSWrapper.h"
#include "analytics/IngestWrapper.h"
#include "foundation/PlatformUtils.h"
#include "ui/ViewJson.h"
#include "ui/ViewMediatorBase.h"
#include "ui/WorkflowViewLink.h"

namespace {

using Attributes = ViewMediatorBase::Attributes;

// UI actions.
enum : int {
    kActionNone = 0,
    kActionProxyCredentials = 1,
    kActionRetry = 3,
    kActionCancel = 4,
    kActionQuitWithLogCollection = 5,
    kActionQuit = 6,
    kActionContinue = 7,
};

// Page messages, in the order the handler tests them.
enum class Message {
    // The values have no meaning of their own: kRows maps a name to one of them and the switch
    // selects its case by it. A new message needs an enumerator, a row in kRows and a case.
    kOpenurl,
    kOpenFileURL,
    kPiiLearnMoreClicked,
    kPiiAccountPreferencesClicked,
    kWelcomeContinue,
    kCancelButtonClicked,
    kQuitConfirmationYesClicked,
    kQuitConfirmationNoClicked,
    kRetryClicked,
    kProxyAlertLoginButtonClicked,
    kOpenQWD,
    kSurveyRendered,
    kSurveyAction,
    kIgnoreProductInstall,
    kSurveyAllQuestionsAnswered,
    kHelpMenuOpened,
    kHelpMenuItemClicked,
    kChatClientInitialized,
    kChatClientClicked,
    kGdprConfirmed,
    kDelayToastAction,
    kErrorLinkClicked,
    kSummaryContinueClicked,
    kEditLocationClicked,
    kOnboardingRendered,
    kOnboardingAction,
    kOpenTaskManager,
    kPostLCTWorkflowQuit,
    kSigninHere,
};

IngestWrapper& Ingest() {
    return *IngestWrapper::getInstance();
}

// Leaves sendEvent's first argument empty; welcomeContinue fills that argument and therefore calls
// Ingest().sendEvent directly.
void Telemetry(const std::string& subcategory, const std::string& type, const std::string& subtype,
               const std::string& value = {}, const Attributes& attributes = {}) {
    Ingest().sendEvent("", subcategory, type, subtype, value, attributes);
}

std::string Stage() {
    return Ingest().getWorkflowStage();
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
    return true;
}

// Only web pages go to the browser.
bool IsWebUrl(const std::string& url) {
    return (StartsWithNoCase(url, "http://") && url.size() > 7) ||
           (StartsWithNoCase(url, "https://") && url.size() > 8);
}

// "file://" and the path with backslashes as slashes, percent-encoded: "/a/b" gives file:///a/b,
// "C:\a\b" gives file:///C:/a/b. Empty for a path that is neither absolute nor a drive path.
std::string FileUrl(std::string path) {
    for (char& c : path)
        if (c == '\\') c = '/';
    // A drive path needs the slash after the colon: "C:/a" passes, while "C:a" and the bare "C:"
    // do not and come back empty.
    const bool drive = path.size() >= 3 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':' &&
                       path[2] == '/';
    if (!drive && (path.empty() || path[0] != '/')) return {};
    // A drive path lacks a leading slash, so the third slash comes from here; a path starting with
    // "/" brings it itself.
    std::string url = drive ? "file:///" : "file://";
    for (unsigned char c : path) {
        // Everything else becomes %XX byte by byte, so "#" turns into %23 and "?" into %3F and
        // neither can start a fragment or a query. "%" is escaped too: a path that already holds
        // "%20" yields "%2520", because the input is taken as a plain path and not as a URL.
        if (std::isalnum(c) || c == '/' || c == '-' || c == '.' || c == '_' || c == '~' || c == ':') {
            url += static_cast<char>(c);
        } else {
            char escaped[4];
            std::snprintf(escaped, sizeof escaped, "%%%02X", c);
            url += escaped;
        }
    }
    return url;
}

// The data as the trace line shows it: the proxy password is masked.
std::string LoggedData(const std::string& name, const std::string& data) {
    if (name != "proxyAlertLoginButtonClicked") return data;
    Json::Value root;
    // Data that cannot be parsed may still contain the password as text, so the whole of it is
    // masked.
    if (!view_json::ParseObject(data, root)) return "****";
    for (const auto& member : root.getMemberNames()) {
        std::string lower = member;
        for (char& c : lower)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (lower == "password") root[member] = "****";
    }
    std::string text = view_json::Compact(root);
    // Drops the last character of Compact's text. This depends on Compact putting one character
    // after the closing brace; if that changed, the brace itself would be cut off.
    text.pop_back();
    return text;
}

// A member read as a boolean: true, a non-zero number, or the text "true".
bool ReadFlag(const Json::Value& root, const char* member) {
    // The text form is tested first, then the JSON type: 1 and 0.5 count as true, 0 as false, and
    // a string such as "1" is false because it is not numeric.
    const std::string text = view_json::Text(root, member);
    if (text == "true") return true;
    if (text.empty() || text == "false") return false;
    const Json::Value& value = root[member];
    return value.isNumeric() && value.asDouble() != 0;
}

}  // namespace

// Reads the quit message and settles whether logs will be collected: true needs a JSON object, log
// collection enabled and consent given. feedback and attributes are also results: feedback is
// filled even when log collection is off, and the error code chosen here stays in attributes for
// the event the caller sends next.
bool ViewMediatorBase::processQuitFeedback(const std::string& data, std::string& feedback, Attributes& attributes) {
    Json::Value root;
    if (!view_json::ParseObject(data, root)) return false;
    feedback = view_json::Text(root, "feedback");
    // Placed after feedback is read, so the caller still gets it, and before the consent is read,
    // so no consent event is sent when log collection is off.
    if (!link_ || !link_->isLctEnabled()) return false;
    const bool consent = ReadFlag(root, "lctConsentValue");
    if (consent) {
        std::string code;
        // Without feedback the code is the one already present in attributes, or empty when there
        // is none. With feedback, which is itself JSON text inside the JSON, the chosen option
        // decides.
        if (feedback.empty()) {
            auto it = attributes.find("event.error_code");
            if (it != attributes.end()) code = it->second;
        } else {
            Json::Value reason;
            if (view_json::ParseObject(feedback, reason)) {
                // For example {"feedbackOption":"TakingTooLong"} gives "716"; another option, or
                // none, gives "715". Feedback that is not an object skips this, leaving code empty
                // and the attributes as they were.
                code = view_json::Text(reason, "feedbackOption") == "TakingTooLong" ? "716" : "715";
                attributes["event.error_code"] = code;
            }
        }
        // Called only with consent, and with an empty string when no code was found; after a
        // decline the stored code is left alone.
        link_->setLctData(code);
    }
    Telemetry("Log Collection", consent ? "accept" : "decline", "consent", getLocalizedString("qwi.lctConsent.desc"),
              attributes);
    return consent;
}

// Logs one named message from the page, finds its row and runs one case. Depending on the message,
// data is JSON, a plain URL or path, or text passed on as an event's value.
void ViewMediatorBase::processMessageFromView(const std::string& name, const std::string& data) {
    WorkflowViewLink* link = link_;
    if (!link) return;
    log(10, "Processing message from view: " + name + " data:" + LoggedData(name, data));

    // Rows whose data is JSON: the message is ignored unless it holds an object.
    Json::Value json;
    // Fills json, which text() reads; a case must call parsed() and see it succeed before using
    // text(), since json is empty until then.
    auto parsed = [&] { return view_json::ParseObject(data, json); };
    auto text = [&](const char* member) { return view_json::Text(json, member); };
    // Opening pages, files or programs is left to the user instance.
    auto mayOpen = [&] {
        if (!link->isElevatedChild()) return true;
        log(40, "Ignoring " + name + " in the elevated instance.");
        return false;
    };

    // Built on the first call and only read afterwards. The keys are views of string literals,
    // which live as long as the program, and name is looked up without being copied.
    static const std::unordered_map<std::string_view, Message> kRows = {
        {"openurl", Message::kOpenurl},
        {"openFileURL", Message::kOpenFileURL},
        {"piiLearnMoreClicked", Message::kPiiLearnMoreClicked},
        {"piiAccountPreferencesClicked", Message::kPiiAccountPreferencesClicked},
        {"welcomeContinue", Message::kWelcomeContinue},
        {"cancelButtonClicked", Message::kCancelButtonClicked},
        {"quitConfirmationYesClicked", Message::kQuitConfirmationYesClicked},
        {"quitConfirmationNoClicked", Message::kQuitConfirmationNoClicked},
        {"retryClicked", Message::kRetryClicked},
        {"proxyAlertLoginButtonClicked", Message::kProxyAlertLoginButtonClicked},
        {"openQWD", Message::kOpenQWD},
        {"surveyRendered", Message::kSurveyRendered},
        {"surveyAction", Message::kSurveyAction},
        {"ignoreProductInstall", Message::kIgnoreProductInstall},
        {"surveyAllQuestionsAnswered", Message::kSurveyAllQuestionsAnswered},
        {"helpMenuOpened", Message::kHelpMenuOpened},
        {"helpMenuItemClicked", Message::kHelpMenuItemClicked},
        {"chatClientInitialized", Message::kChatClientInitialized},
        {"chatClientClicked", Message::kChatClientClicked},
        {"gdprConfirmed", Message::kGdprConfirmed},
        {"delayToastAction", Message::kDelayToastAction},
        {"errorLinkClicked", Message::kErrorLinkClicked},
        {"summaryContinueClicked", Message::kSummaryContinueClicked},
        {"editLocationClicked", Message::kEditLocationClicked},
        {"onboardingRendered", Message::kOnboardingRendered},
        {"onboardingAction", Message::kOnboardingAction},
        {"openTaskManager", Message::kOpenTaskManager},
        {"postLCTWorkflowQuit", Message::kPostLCTWorkflowQuit},
        {"signinHere", Message::kSigninHere},
    };
    auto row = kRows.find(name);
    if (row == kRows.end()) return;

    switch (row->second) {
        case Message::kOpenurl:
            if (!mayOpen()) return;
            if (!IsWebUrl(data)) {
                log(40, "Not opening a URL that is not http or https: " + data);
                return;
            }
            OOBEUtils::OpenURLInBrowser(data, true);
            return;
        case Message::kOpenFileURL: {
            if (!mayOpen()) return;
            const std::string url = FileUrl(data);
            if (url.empty()) {
                log(40, "Not opening a file path that is not absolute: " + data);
                return;
            }
            OOBEUtils::OpenURLInBrowser(url, true);
            return;
        }
        case Message::kPiiLearnMoreClicked:
            ETSWrapper::getInstance()->sendEvent("pxb-pii-notice-learn-more");
            Telemetry("PII", "click", "learn-more");
            return;
        case Message::kPiiAccountPreferencesClicked:
            Telemetry("PII", "click", "account-preferences");
            return;
        case Message::kWelcomeContinue: {
            const std::string label = getLocalizedString("qwi.common.continue");
            ETSWrapper::getInstance()->sendEvent("pxb-welcome-continue-clicked");
            Ingest().sendEvent("pxb-welcome-continue-clicked", "Elevation+SSO", "click", "continue", label);
            // Only a successful start of the elevated child moves the workflow to sign-in;
            // otherwise the state stays as it was. The interface gives false for a failed start
            // too, so the log line below stands for both outcomes.
            if (link->initMessageGateway()) {
                link->setState(kViewStateStartSignin);
            } else {
                log(50, "User cancelled on elevation permission.");
            }
            return;
        }
        case Message::kCancelButtonClicked:
            link->setCurrentUIAction(kActionCancel);
            return;
        case Message::kQuitConfirmationYesClicked: {
            Attributes attributes{{"event.count", std::to_string(link->eventCount())}};
            // Comes before processQuitFeedback, which looks for "event.error_code" in these
            // attributes and may replace it.
            Ingest().addErrorData(attributes);
            std::string feedback;
            const bool consent = processQuitFeedback(data, feedback, attributes);
            if (link->isQuitConfirmationShowing()) Telemetry(Stage(), "click", "feedback", feedback, attributes);
            // The flag and, with consent, the log-collection code are in place before the action
            // is set, so whatever reacts to the action finds them.
            link->setUserQuit();
            link->setCurrentUIAction(consent ? kActionQuitWithLogCollection : kActionQuit);
            return;
        }
        case Message::kQuitConfirmationNoClicked:
            Telemetry(Stage(), "click", "continue-installation", data);
            link->setCurrentUIAction(kActionContinue);
            return;
        case Message::kRetryClicked: {
            Attributes attributes;
            Ingest().addProgressData(attributes);
            Ingest().addErrorData(attributes);
            Ingest().addScreenData(attributes);
            Telemetry(Stage(), "click", "retry", "", attributes);
            link->setCurrentUIAction(kActionRetry);
            return;
        }
        case Message::kProxyAlertLoginButtonClicked:
            if (!parsed()) return;
            // Credentials and the remember flag are stored before the action is set, so code that
            // handles the action can already read them.
            link->storeProxyCredentials(text("userName"), text("password"));
            // Only the text "true" counts here; unlike ReadFlag, a number such as 1 does not.
            link->setRememberProxyCredentials(text("rememberMe") == "true");
            link->setCurrentUIAction(kActionProxyCredentials);
            return;
        case Message::kOpenQWD:
            if (link->getState() == kViewStateProductInstallError) {
                link->launchQWDForWorkflow();
                return;
            }
            link->sendSurveyData();
            link->setState(kViewStateLaunchQwd);
            Telemetry("UserSignals:QWD-Installed", "click", "open");
            return;
        case Message::kSurveyRendered:
            // Parsing is only a gate here: the text itself, not the parsed object, is handed on.
            // The onboarding messages below do the same.
            if (parsed()) link->surveyRendered(data);
            return;
        case Message::kSurveyAction:
            if (parsed()) link->surveyAction(data);
            return;
        case Message::kIgnoreProductInstall:
            link->setIgnoreProductInstall();
            return;
        case Message::kSurveyAllQuestionsAnswered:
            link->setSurveyState(4);
            if (link->isInAppInstaller() && link->hasOnboarding()) link->showOnboarding();
            return;
        case Message::kHelpMenuOpened:
            Telemetry("Help", "render", "menu");
            return;
        case Message::kHelpMenuItemClicked: {
            if (!parsed()) return;
            const std::string type = text("type"), action = text("action");
            Attributes attributes;
            // The action is reported only for items of type "link"; for others, or without an
            // action, the attribute is absent rather than empty.
            if (type == "link" && !action.empty()) attributes["content.action"] = action;
            Telemetry("Help", "click", type, text("id"), attributes);
            return;
        }
        case Message::kChatClientInitialized:
            Telemetry("Help", "init", "chat", data);
            return;
        case Message::kChatClientClicked:
            Telemetry("Help", "click", "chat");
            return;
        case Message::kGdprConfirmed: {
            const std::string label = getLocalizedString("qwi.common.continue");
            ETSWrapper::getInstance()->sendPiiConsentEvent(
                {{"locale", link->locale()}, {"orvexID", link->userEmail()}, {"consentButtonLabel", label}}, false);
            link->setState(kViewStateGdprScreenShown);
            return;
        }
        case Message::kDelayToastAction: {
            if (!parsed()) return;
            Attributes attributes;
            Ingest().addProgressData(attributes);
            Telemetry(Stage(), text("event.type"), text("event.subtype"), "slow-stall-toast", attributes);
            return;
        }
        case Message::kErrorLinkClicked: {
            // data is the event's value, so an empty one is logged and no event is sent.
            if (data.empty()) {
                log(50, "Errorlink data is empty");
                return;
            }
            Attributes attributes;
            Ingest().addErrorData(attributes);
            Telemetry(Stage(), "click", "errorLink", data, attributes);
            return;
        }
        case Message::kSummaryContinueClicked:
            if (link->isInAppInstaller() && link->hasOnboarding()) link->showOnboarding();
            return;
        case Message::kEditLocationClicked: {
            log(30, "editLocationClicked");
            Attributes attributes;
            Ingest().addErrorData(attributes);
            Telemetry(Stage(), "click", "editInstallLocation", "", attributes);
            link->launchQWDForWorkflow();
            return;
        }
        case Message::kOnboardingRendered:
            if (parsed() && link->hasOnboarding()) link->onboardingRendered(data);
            return;
        case Message::kOnboardingAction:
            if (parsed() && link->hasOnboarding()) link->onboardingAction(data);
            return;
        case Message::kOpenTaskManager:
            if (mayOpen()) link->openActivityMonitor();
            return;
        case Message::kPostLCTWorkflowQuit:
            link->setLogCollectionActive(false);
            link->setCurrentUIAction(kActionNone);
            return;
        case Message::kSigninHere:
            // Goes straight to sign-in without initMessageGateway, unlike welcomeContinue.
            setShowSSOInfo(false);
            link->setState(kViewStateStartSignin);
            Telemetry(Stage(), "click", "errorLink", "signInHere");
            return;
    }
}
