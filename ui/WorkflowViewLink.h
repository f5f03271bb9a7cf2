#pragma once
// What a view mediator may touch of the workflow and of the services around it: the workflow's
// state, pending UI action, screen, quit and log-collection fields, the proxy credentials the user
// typed, the configuration and managers that page messages drive, the channel to the other
// instance, and the installer's log. The workflow implements it; the mediator holds it without
// owning it.
#include <cstdint>
#include <string>

class WorkflowViewLink {
public:
    virtual ~WorkflowViewLink() = default;

    // ---- Workflow -----------------------------------------------------------------------------
    virtual uint32_t getState() const = 0;
    virtual void setState(uint32_t state) = 0;
    virtual void setCurrentUIAction(int action) = 0;
    virtual void setCurrentScreen(int screen) = 0;
    virtual int currentScreen() const = 0;
    virtual bool isQuitConfirmationShowing() const = 0;
    // Sets the quit-confirmed flag.
    virtual void setUserQuit() = 0;
    virtual uint32_t eventCount() const = 0;
    virtual void setLogCollectionActive(bool active) = 0;
    // The log-collection error code.
    virtual std::string lctData() const = 0;
    virtual void setLctData(const std::string& data) = 0;

    // ---- Context ------------------------------------------------------------------------------
    // Stores the credentials and the remember flag in the context's proxy fields.
    virtual void storeProxyCredentials(const std::string& user, const std::string& password) = 0;
    virtual void setRememberProxyCredentials(bool remember) = 0;
    virtual std::string locale() const = 0;
    virtual bool isElevatedChild() const = 0;
    virtual std::string userEmail() const = 0;

    // ---- Configuration and data ---------------------------------------------------------------
    virtual bool isInAppInstaller() = 0;
    virtual void setIgnoreProductInstall() = 0;
    virtual bool isSigninHereEnabled() const = 0;
    // Log collection is switched on and the tool's location is known.
    virtual bool isLctEnabled() const = 0;
    virtual bool isLctErrorCode(const std::string& code) const = 0;
    virtual bool isLctConsentPrechecked() const = 0;
    // The products data's system requirements URL, or empty.
    virtual std::string systemRequirementURL() const = 0;
    // The context's messaging-client configuration (a JSON object text).
    virtual std::string messagingClientConfig() const = 0;
    virtual void setMessagingClientConfig(const std::string& json) = 0;

    // ---- Managers and programs ----------------------------------------------------------------
    // Asks for administrator rights and starts the elevated child; false when declined or failed.
    virtual bool initMessageGateway() = 0;
    virtual int sendMessageToOtherViewMediator(const std::string& name, const std::string& data,
                                               bool fromView) = 0;
    virtual void launchQWDForWorkflow() = 0;
    virtual bool openActivityMonitor() = 0;
    virtual void sendSurveyData() = 0;
    virtual void setSurveyState(int state) = 0;
    virtual void surveyRendered(const std::string& data) = 0;
    virtual void surveyAction(const std::string& data) = 0;
    // False when this run has no onboarding manager; the others then do nothing.
    virtual bool hasOnboarding() const = 0;
    virtual void showOnboarding() = 0;
    virtual void onboardingRendered(const std::string& data) = 0;
    virtual void onboardingAction(const std::string& data) = 0;

    // One line of the installer's log, module "YVMB", with the writer's class tag.
    virtual void logFromView(int level, const std::string& classTag, const std::string& message) = 0;
};
