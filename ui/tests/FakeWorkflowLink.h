/*
 * Replaces the workflow behind a view mediator with plain public fields: a test sets the values
 * the getters return, runs the mediator, then reads what the setters, counters and lists kept.
 * TelemetryScope clears two process-wide singletons before and after a test and feeds one of them
 * a scripted workflow view. ParseJson turns text into a value and reports bad text through that
 * value.
 */
#pragma once
// A workflow as the view mediator sees it: every call is recorded, every answer scripted.
#include <json/reader.h>
#include <json/value.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "analytics/ETSWrapper.h"
#include "analytics/IngestWrapper.h"
#include "ui/RecordingViewMediator.h"
#include "ui/WorkflowViewLink.h"

// Nothing is locked, so a test that calls it from several threads must do its own synchronising.
// Records are not cleared between calls; use a new object for a fresh start.
class FakeWorkflowLink : public WorkflowViewLink {
public:
    uint32_t getState() const override { return state; }
    void setState(uint32_t value) override { state = value; }
    // Kept as a list, so order and repeats can be checked; setCurrentScreen keeps just the last
    // value.
    void setCurrentUIAction(int action) override { actions.push_back(action); }
    void setCurrentScreen(int value) override { screen = value; }
    int currentScreen() const override { return screen; }
    bool isQuitConfirmationShowing() const override { return quitConfirmationShowing; }
    // One-way, and separate from quitConfirmationShowing, which no method here changes: a test
    // sets that one itself.
    void setUserQuit() override { quitConfirmed = true; }
    // Returns a number the test sets. No call on this object raises it.
    uint32_t eventCount() const override { return events; }
    void setLogCollectionActive(bool active) override { logCollectionActive = active; }
    std::string lctData() const override { return lctErrorCode; }
    void setLctData(const std::string& data) override { lctErrorCode = data; }

    void storeProxyCredentials(const std::string& u, const std::string& p) override {
        proxyUser = u;
        proxyPassword = p;
    }
    void setRememberProxyCredentials(bool value) override { remember = value; }
    std::string locale() const override { return localeText; }
    bool isElevatedChild() const override { return elevatedChild; }
    std::string userEmail() const override { return email; }

    bool isInAppInstaller() override { return inApp; }
    void setIgnoreProductInstall() override { ignoreProductInstall = true; }
    bool isSigninHereEnabled() const override { return signinHere; }
    bool isLctEnabled() const override { return lctEnabled; }
    // With the defaults even "206" is refused, because lctEnabled is false. Once it is true, "206"
    // matches lctCode and "207" does not.
    bool isLctErrorCode(const std::string& code) const override { return lctEnabled && code == lctCode; }
    bool isLctConsentPrechecked() const override { return lctPrechecked; }
    std::string systemRequirementURL() const override { return systemRequirements; }
    std::string messagingClientConfig() const override { return messagingConfig; }
    // Writes the same field the getter reads, so a test can preset a configuration and see whether
    // it was replaced.
    void setMessagingClientConfig(const std::string& json) override { messagingConfig = json; }

    // The start is counted before the scripted result is returned, so failed starts count too.
    bool initMessageGateway() override {
        ++gatewayStarts;
        return gatewayStartResult;
    }
    // The message goes no further than the relayed list, and the result is 0 whatever was sent.
    int sendMessageToOtherViewMediator(const std::string& name, const std::string& data, bool fromView) override {
        relayed.push_back({name, data, fromView});
        return 0;
    }
    void launchQWDForWorkflow() override { ++qwdLaunches; }
    bool openActivityMonitor() override {
        ++monitorOpens;
        return true;
    }
    // Counted apart from the calls list, so a test cannot read from this object whether it came
    // before or after a surveyRendered.
    void sendSurveyData() override { ++surveySends; }
    void setSurveyState(int value) override { surveyState = value; }
    // The survey and onboarding reports share one list, which keeps their order. An entry is the
    // method name, a space and the untouched data, such as "surveyRendered {}".
    void surveyRendered(const std::string& data) override { calls.push_back("surveyRendered " + data); }
    void surveyAction(const std::string& data) override { calls.push_back("surveyAction " + data); }
    bool hasOnboarding() const override { return onboarding; }
    void showOnboarding() override { calls.push_back("showOnboarding"); }
    void onboardingRendered(const std::string& data) override { calls.push_back("onboardingRendered " + data); }
    void onboardingAction(const std::string& data) override { calls.push_back("onboardingAction " + data); }

    void logFromView(int level, const std::string& tag, const std::string& message) override {
        logs.push_back({level, tag, message});
    }
    // Looks for an exact match of level and whole message, and only among lines tagged
    // ViewMediatorBase; the same text under another tag is not found.
    bool logged(int level, const std::string& message) const {
        for (const auto& line : logs)
            if (line.level == level && line.message == message && line.tag == "ViewMediatorBase") return true;
        return false;
    }

    // Workflow.
    uint32_t state = 0x0501;
    std::vector<int> actions;
    int screen = 11;
    bool quitConfirmationShowing = false;
    bool quitConfirmed = false;
    uint32_t events = 0;
    bool logCollectionActive = true;
    // Starts as a non-empty word so that a test can tell a stored empty text from no call to
    // setLctData.
    std::string lctErrorCode = "unchanged";
    // Context.
    std::string proxyUser, proxyPassword;
    bool remember = false;
    std::string localeText = "en_US";
    bool elevatedChild = false;
    std::string email;
    // Configuration and data.
    bool inApp = false;
    bool ignoreProductInstall = false;
    bool signinHere = true;
    bool lctEnabled = false;
    std::string lctCode = "206";
    bool lctPrechecked = false;
    std::string systemRequirements;
    std::string messagingConfig;
    // Managers.
    bool gatewayStartResult = true;
    int gatewayStarts = 0;
    std::vector<RecordingViewMediator::Message> relayed;
    int qwdLaunches = 0;
    int monitorOpens = 0;
    int surveySends = 0;
    int surveyState = 0;
    bool onboarding = false;
    std::vector<std::string> calls;
    struct Line {
        int level;
        std::string tag, message;
    };
    std::vector<Line> logs;
};

// Starts every test with empty telemetry and analytics, the workflow's telemetry view scripted.
class TelemetryScope {
public:
    // The old instances go first, so the source is set on the instance that getInstance returns
    // afterwards. The lambda holds this object's address, so the scope must stay in place while
    // the wrapper can still call it.
    TelemetryScope() {
        IngestWrapper::destroyInstance();
        ETSWrapper::destroyInstance();
        IngestWrapper::getInstance()->setWorkflowSource([this] { return view; });
    }
    // Destroying the ingest wrapper also ends its use of the lambda that points into this scope,
    // before view goes away.
    ~TelemetryScope() {
        IngestWrapper::destroyInstance();
        ETSWrapper::destroyInstance();
    }
    std::vector<IngestWrapper::Attributes> events() const { return IngestWrapper::getInstance()->sentEvents(); }
    std::vector<std::map<std::string, std::string>> analytics() const {
        return ETSWrapper::getInstance()->submittedEvents();
    }
    // Read each time the lambda runs, so a test may change it after the scope was built.
    IngestWrapper::WorkflowView view;
};

inline Json::Value ParseJson(const std::string& text) {
    Json::Value root;
    Json::CharReaderBuilder builder;
    std::istringstream in(text);
    std::string errors;
    // Bad text comes back as a string value, for instance "unparsable: {" for a lone brace, so a
    // failed comparison shows the input. Such a value has no members: check the type before
    // looking one up.
    if (!Json::parseFromStream(builder, in, &root, &errors)) return Json::Value("unparsable: " + text);
    return root;
}
