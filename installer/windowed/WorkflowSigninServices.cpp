/*
 * Passes each sign-in page request on to the object that can serve it, keeping no state of its
 * own. Tokens, sign-in addresses, timing and network state go to the user profile, external links
 * to the browser, switches to the configuration, proxy credentials to the context and errors to
 * the workflow. Little is translated on the way: a result structure is unpacked, a flag becomes a
 * number and one call is filled out with fixed arguments.
 */
#include "installer/windowed/WorkflowSigninServices.h"

#include "installer/app/ApplicationContext.h"
#include "installer/workflow/WorkflowManager.h"
#include "installer/signin/UserProfile.h"
#include "installer/signin/WebSSOBrowser.h"

// Unpacks the profile's result into the two output parameters, so the page side needs no knowledge
// of SignInResult. Both are overwritten on every call, even when the returned address is empty.
std::string WorkflowSigninServices::getSUSIUrl(int32_t& status, std::string& text) {
    SignInResult result;
    std::string url = profile_.getSUSIUrl(result);
    status = result.code;
    text = result.text;
    return url;
}

bool WorkflowSigninServices::getWebSSOUrls(std::string& internalUrl, std::string& externalUrl) {
    return profile_.getWebSSOUrls(internalUrl, externalUrl);
}

bool WorkflowSigninServices::getDeviceTokenFromAuthCode(const std::string& code) {
    return profile_.getDeviceTokenFromAuthCode(code);
}

int WorkflowSigninServices::getNetworkState() {
    return profile_.getNetworkState();
}

void WorkflowSigninServices::markSigninStartTime() {
    profile_.markSigninStartTime();
}

std::string WorkflowSigninServices::getSigninElapsedSeconds() {
    return profile_.getSigninElapsedSeconds();
}

void WorkflowSigninServices::setDelegatedRequestId(const std::string& id) {
    profile_.setDelegatedRequestId(id);
}

std::string WorkflowSigninServices::browserDelegationDebugId() {
    return profile_.browserDelegationDebugId();
}

// Goes to the profile's setter that accepts either a token or a code; nothing here checks which
// one was given.
void WorkflowSigninServices::setDeviceToken(const std::string& token) {
    profile_.setDeviceTokenOrCode(token);
}

bool WorkflowSigninServices::openUrlInExternalBrowser(const std::string& url) {
    return browser_.openUrlInExternalBrowser(url);
}

bool WorkflowSigninServices::isWebSSOEnabled() {
    return context_.config.isWebSSOEnabled();
}

bool WorkflowSigninServices::isSSOPollingDisabled() {
    return context_.config.isSSOPollingDisabled();
}

std::string WorkflowSigninServices::proxyUser() {
    return context_.getProxyUser();
}

std::string WorkflowSigninServices::proxyPassword() {
    return context_.getProxyPassword();
}

// The workflow takes a number where the pages have a flag: true becomes 1 and false becomes 0.
void WorkflowSigninServices::handleError(int code, bool showDialog) {
    workflow_.handleError(code, showDialog ? 1 : 0);
}

void WorkflowSigninServices::handleNetworkError(const std::string& text) {
    workflow_.handleNetworkError(text);
}

// The pages supply only the type, the buttons and the code with its parameter; the workflow's
// remaining arguments are fixed here as empty, false or zero.
void WorkflowSigninServices::showErrorAlert(const std::string& errorType, uint32_t buttons,
                                            const std::string& errorCode, const std::string& errorParam) {
    workflow_.showErrorAlert(errorType, static_cast<int>(buttons), errorCode, errorParam, "", "", false, {},
                             0, "");
}

void WorkflowSigninServices::setErrorDetail(const std::string& text) {
    workflow_.setErrorDetail(text);
}

void WorkflowSigninServices::setErrorUrl(const std::string& text) {
    workflow_.setErrorUrl(text);
}
