#pragma once
// The one interface between the installer's workflow and its pages: every screen, button and answer
// crosses it as a view message (a name and a data text). The page-message operations below build
// the message's JSON data and hand it to sendMessageToView; mediators override them only to do
// more than that.
#include <string>
#include <vector>

class WorkflowViewLink;

class ViewMediatorBase {
public:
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

    // The workflow this mediator reports to; null detaches it.
    void setWorkflowLink(WorkflowViewLink* link) { link_ = link; }
    WorkflowViewLink* workflowLink() const { return link_; }

    // Page messages that drive the workflow: cancel, quit, continue, retry, proxy login and the end
    // of log collection. Other messages are left to the mediators.
    virtual void processMessageFromView(const std::string& name, const std::string& data);

    // "showReconnectScreen" (1), "showResumeScreen" (2), "showQuittingScreen" (3), else
    // "showSpinnerScreen"; empty data.
    virtual void showSpinnerScreen(int kind);
    virtual void showErrorAlert(const std::string& messageKey, int buttons, const std::string& codeText,
                                const std::string& errorParam, const std::string& titleKey,
                                const std::string& moreInfoLink, bool appendParamsAtEnd,
                                const std::vector<std::string>& fixes,
                                const std::string& additionalDescription);
    virtual void showConfirmationAlert(const std::string& messageKey, const std::string& titleKey,
                                       const std::string& errorParam, int buttons);
    virtual void showInformationAlert(const std::string& messageKey, const std::string& titleKey,
                                      int buttons);
    virtual void showCompatibilityErrorAlert(const std::string& messageKey, const std::string& titleKey,
                                             const std::string& codeText, int buttons,
                                             const std::vector<std::string>& fixes);
    // Sets the workflow's UI action to 8 and sends "showProxyAlert"; true.
    virtual bool showProxyAlert();
    virtual void showQuitConfirmation();
    virtual void showLCTQuitConfirm();
    virtual void updateOQWProgress(int percent);
    // "updateOQWInstallWeightage" with the desktop application's share of the progress bar.
    virtual void updateOQWInstallWeightage(int weightage);
    // "updateInstallWeightage" with the workflow's JSON (oqwWeightage, asyncWeightage,
    // productWeightage).
    virtual void updateInstallWeightage(const std::string& json);

    // The "buttonsData" text of a button set.
    std::string buttonsData(int buttons);

protected:
    void log(int level, const std::string& message);
    std::string lctDataText() const;

private:
    WorkflowViewLink* link_ = nullptr;
};
