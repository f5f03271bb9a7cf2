/*
 * Declares the adapter through which the sign-in pages reach the installer while depending only on
 * their own abstract interface. It holds references to four long-lived objects and owns none of
 * them.
 */
#pragma once
// The sign-in pages' services in the installer: the user profile, the web sign-in browser, the
// configuration and the workflow's error paths.
#include "ui/SigninPageServices.h"

// Forward declarations are enough because this header only holds references; the full types are
// needed where the calls are made.
class ApplicationContext;
class UserProfile;
class WebSSOBrowser;
class WorkflowManager;

class WorkflowSigninServices : public SigninPageServices {
public:
    // The four objects must outlive this one, and none can be null, so a caller without a user
    // profile has to do without the services altogether.
    WorkflowSigninServices(ApplicationContext& context, UserProfile& profile, WebSSOBrowser& browser,
                           WorkflowManager& workflow)
        : context_(context), profile_(profile), browser_(browser), workflow_(workflow) {}

    std::string getSUSIUrl(int32_t& status, std::string& text) override;
    bool getWebSSOUrls(std::string& internalUrl, std::string& externalUrl) override;
    bool getDeviceTokenFromAuthCode(const std::string& code) override;
    int getNetworkState() override;
    void markSigninStartTime() override;
    std::string getSigninElapsedSeconds() override;
    void setDelegatedRequestId(const std::string& id) override;
    std::string browserDelegationDebugId() override;
    void setDeviceToken(const std::string& token) override;
    bool openUrlInExternalBrowser(const std::string& url) override;
    bool isWebSSOEnabled() override;
    bool isSSOPollingDisabled() override;
    std::string proxyUser() override;
    std::string proxyPassword() override;
    void handleError(int code, bool showDialog) override;
    void handleNetworkError(const std::string& text) override;
    void showErrorAlert(const std::string& errorType, uint32_t buttons, const std::string& errorCode,
                        const std::string& errorParam) override;
    void setErrorDetail(const std::string& text) override;
    void setErrorUrl(const std::string& text) override;

private:
    // References cannot be reseated, so an instance serves the same four objects for its whole
    // life and cannot be assigned to.
    ApplicationContext& context_;
    UserProfile& profile_;
    WebSSOBrowser& browser_;
    WorkflowManager& workflow_;
};
