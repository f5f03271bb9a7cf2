#pragma once
// The one interface between the installer's workflow and its pages: every screen, button and answer
// crosses it as a view message (a name and a data text). The senders below build the message's
// data (empty, a decimal number, or compact JSON ending in a line feed), record the screen and
// report telemetry first, then hand the message to sendMessageToView of the mediator in force.
// processMessageFromView turns a page message into its effect on the workflow.
#include <json/value.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

class WorkflowViewLink;

// Workflow states and screens that the mediator sets or compares.
enum : uint32_t {
    kViewStateStartSignin = 0x0901,
    kViewStateGdprScreenShown = 0x1201,
    kViewStateLaunchQwd = 0x2201,
    kViewStateProductInstallError = 0x2305,
};

class ViewMediatorBase {
public:
    using Attributes = std::map<std::string, std::string>;

    virtual ~ViewMediatorBase() = default;

    virtual void sendMessageToView(const std::string& name, const std::string& data) = 0;
    virtual void onMessageFromView(const std::string& name, const std::string& data) = 0;
    virtual void terminateApplication() {}
    virtual void startSignInPage() {}
    virtual std::string getLocalizedString(const std::string& key) { return {}; }
    virtual std::string getProductUrl(const std::string& key) { return {}; }
    virtual void showWindow(const std::string& title, bool flag) {}
    virtual void hideWindow() {}
    // Takes the application out of the Dock and the application switcher.
    virtual void setActivationPolicyProhibited() {}
    virtual void setProxyCredentials(const std::string& user, const std::string& password) {}
    // Treats url as a page the sign-in view loaded (a redirect that carries the sign-in result);
    // true when it was a sign-in result or step. Only the windowed mediator has a sign-in view.
    virtual bool handleLoadComplete(const std::string& url, bool fromLoadFailure) { return false; }

    // The workflow this mediator reports to; null detaches it (page messages are then ignored and
    // no screen is recorded).
    void setWorkflowLink(WorkflowViewLink* link) { link_ = link; }
    WorkflowViewLink* workflowLink() const { return link_; }

    bool socialSignIn() const { return socialSignIn_.load(); }
    void setSocialSignIn(bool value) { socialSignIn_.store(value); }
    bool showSSOInfo() const { return showSSOInfo_.load(); }
    void setShowSSOInfo(bool value) { showSSOInfo_.store(value); }
    bool showElevationInfo() const { return showElevationInfo_.load(); }

    // ---- Page to native -----------------------------------------------------------------------
    // Acts on one page message; unknown names and JSON data that does not parse are ignored.
    void processMessageFromView(const std::string& name, const std::string& data);
    // The quit confirmation's answer: true when the user accepted log collection. Stores the
    // log-collection error code and reports the consent when log collection is switched on.
    bool processQuitFeedback(const std::string& data, std::string& feedback, Attributes& attributes);

    // ---- Native to page -----------------------------------------------------------------------
    // "showReconnectScreen" (1), "showResumeScreen" (2), "showQuittingScreen" (3), else
    // "showSpinnerScreen".
    void showSpinnerScreen(int kind);
    void showWelcomeScreen(bool showElevationInfo, bool showSSOInfo, bool showLoginItemInfo);
    void showSUSIScreen();
    void showWebSSOPollingScreen();
    void showSSOPollingScreen();
    void showMainScreen();
    void showProgressScreen();
    void showLaunchingScreen();
    // Skipped for the locales "zh_CN" and "zh_TW": the survey answers go out and the workflow moves
    // on to launching the desktop application.
    void showInstallCompleteWidget(const std::string& data);
    void showGDPRScreen(bool showPIINotice);
    void updateUserProfile();

    void showErrorAlert(const std::string& errorType, uint32_t buttons, const std::string& errorCode,
                        const std::string& errorParam, const std::string& errorTitle,
                        const std::string& moreInfoLink, bool appendParamsAtEnd,
                        const std::vector<std::string>& errorFixes,
                        const std::string& additionalErrorDescription);
    void showConfirmationAlert(const std::string& errorType, const std::string& errorTitle,
                               const std::string& errorParam, uint32_t buttons);
    void showInformationAlert(const std::string& errorType, const std::string& errorTitle, uint32_t buttons);
    void showCompatibilityErrorAlert(const std::string& errorType, const std::string& errorTitle,
                                     const std::string& errorCode, uint32_t buttons,
                                     const std::vector<std::string>& errorFixes);

    void showQuitConfirmation();
    void showLCTQuitConfirm();
    void showLCTProgress();
    void showLCTComplete();
    // Holds the workflow (UI action 8) while the page asks for proxy credentials; true.
    bool showProxyAlert();

    void updateOQWInstallWeightage(int weightage);
    // The workflow's JSON (oqwWeightage, asyncWeightage, productWeightage), unchanged.
    void updateInstallWeightage(const std::string& json);
    void updateOQWProgress(int percent);
    void updateProductProgress(int percent);
    void updateAsyncProgress(int percent);
    void updateVCRedistInitProgress();
    void updateOdsInitProgress();
    void updateProductExtractProgress();

    void loadSurvey(const std::string& payload);
    void loadOnboarding(const std::string& payload);
    void showOnboardingSpinner();
    void loadMessagingClient();
    // The context's messaging-client configuration with userConsentFromSurface set (and kept).
    void initMessagingClient(bool consent);
    void reinitMessagingClient();

    // The buttons of a dialog for an ErrorDialogButtons value (0 to 7; others as 0).
    Json::Value getButtonsData(uint32_t buttons);
    // enableLct for the error code and the consent box's start value.
    Json::Value getLctData(const std::string& errorCode) const;
    // The quit-confirmation reasons for the workflow's current screen.
    std::vector<std::string> feedbackOptions() const;

protected:
    void log(int level, const std::string& message) const;

private:
    void sendJson(const std::string& name, const Json::Value& data);
    void recordScreen(int screen);

    WorkflowViewLink* link_ = nullptr;
    std::atomic<bool> socialSignIn_{false};
    std::atomic<bool> showSSOInfo_{false};
    std::atomic<bool> showElevationInfo_{false};
};
