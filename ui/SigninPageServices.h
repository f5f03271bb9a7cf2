#pragma once
// What the sign-in pages of the windowed mediator use of the installer: the user profile's sign-in
// calls, the browser, the configuration's single sign-on switches and the workflow's error paths.
#include <cstdint>
#include <string>

class SigninPageServices {
public:
    virtual ~SigninPageServices() = default;

    // ---- User profile and browser ----------------------------------------------------------------
    // The sign-in page URL; status 0 success, 1 already signed in, -1 failure (text says why).
    virtual std::string getSUSIUrl(int32_t& status, std::string& text) = 0;
    virtual bool getWebSSOUrls(std::string& internalUrl, std::string& externalUrl) = 0;
    virtual bool getDeviceTokenFromAuthCode(const std::string& code) = 0;
    virtual int getNetworkState() = 0;
    virtual void markSigninStartTime() = 0;
    virtual std::string getSigninElapsedSeconds() = 0;
    virtual void setDelegatedRequestId(const std::string& id) = 0;
    virtual std::string browserDelegationDebugId() = 0;
    virtual void setDeviceToken(const std::string& token) = 0;
    // The configured browser, falling back to the default one.
    virtual bool openUrlInExternalBrowser(const std::string& url) = 0;

    // ---- Configuration and context ---------------------------------------------------------------
    virtual bool isWebSSOEnabled() = 0;
    virtual bool isSSOPollingDisabled() = 0;
    virtual std::string proxyUser() = 0;
    virtual std::string proxyPassword() = 0;

    // ---- Workflow --------------------------------------------------------------------------------
    virtual void handleError(int code, bool showDialog) = 0;
    virtual void handleNetworkError(const std::string& text) = 0;
    // An error dialog with these fields; every other text, flag and list empty.
    virtual void showErrorAlert(const std::string& errorType, uint32_t buttons, const std::string& errorCode,
                                const std::string& errorParam) = 0;
    virtual void setErrorDetail(const std::string& text) = 0;
    virtual void setErrorUrl(const std::string& text) = 0;
};
