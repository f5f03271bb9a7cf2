#pragma once
// The installer's side of sign-in, as the installer core uses it. Until the sign-in library is
// wired in, nobody is signed in, the network is reachable and no proxy credentials are stored;
// tests may set the answers and read how often each question was asked.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "installer/app/ApplicationContext.h"
#include "installer/signin/WebSSOBrowser.h"

// Outcome of a sign-in library call: status 0 success, -1 failure (text says why); getSUSIUrl also
// answers 1 when the user is already signed in.
struct SigninStatus {
    int32_t status = 0;
    std::string text;
};

class UserProfile {
public:
    void setEnvironment(const std::string& environment) { environment_ = environment; }
    const std::string& environment() const { return environment_; }

    void initializeZolWrapper() { ++zolWrapperStarts; }
    void waitForZolReady() {}

    bool checkIfUserLoggedIn() { return signedIn; }
    std::string getBearerAuthHeader() const {
        return accessToken.empty() ? std::string() : "Bearer " + accessToken;
    }
    int getNetworkState() {
        ++networkStateQueries;
        return networkState.load();
    }
    int getCDNNetworkState(bool refresh) {
        if (refresh) ++cdnRefreshes;
        return cdnNetworkState.load();
    }
    bool isType1Signin() const { return type1Signin; }

    // Stored proxy credentials are copied into the context's proxy fields.
    bool getProxyCredentials() {
        if (storedProxyUser.empty()) return false;
        ApplicationContext::getInstance()->setProxyCredentials(storedProxyUser, storedProxyPassword);
        return true;
    }
    // Hands the context's proxy credentials to the sign-in library.
    void setProxyCredentials() { ++proxyCredentialHandOvers; }

    // The sign-in page URL; empty with status -1 on failure, status 1 when already signed in.
    std::string getSUSIUrl(SigninStatus& status) {
        std::lock_guard<std::mutex> lock(scriptMutex_);
        ++susiUrlRequests;
        status = susiStatus;
        if (signedIn) status = {1, {}};
        return status.status == 0 ? susiUrl : std::string();
    }
    // The embedded and browser sign-in URLs of the browser-delegation service.
    bool getWebSSOUrls(std::string& internalUrl, std::string& externalUrl) {
        std::lock_guard<std::mutex> lock(scriptMutex_);
        ++webSSOUrlRequests;
        if (!webSSOUrlsAvailable) return false;
        internalUrl = webSSOInternalUrl;
        externalUrl = webSSOExternalUrl;
        browserDelegationDebugId = webSSODebugId;
        return true;
    }
    // Exchanges an authorisation code for a device token and stores it.
    bool getDeviceTokenFromAuthCode(const std::string& code) {
        std::lock_guard<std::mutex> lock(scriptMutex_);
        exchangedAuthCodes.push_back(code);
        if (!authCodeExchangeSucceeds) return false;
        deviceToken = exchangedDeviceToken;
        return true;
    }
    // Stores the device token of a finished web sign-in and fetches the user's profile.
    SigninStatus storeDeviceTokenAndGetUserProfile() {
        std::lock_guard<std::mutex> lock(scriptMutex_);
        ++profileFetches;
        if (profileFetchStatus.status == 0) signedIn = true;
        return profileFetchStatus;
    }
    // One poll of the browser-delegation request: 0 done (code filled), 1 or 2 not yet, 3 timed
    // out, other values failed. Scripted answers are used in order; the last one repeats.
    int pollBrowserDelegation(std::string& authCode) {
        std::lock_guard<std::mutex> lock(scriptMutex_);
        ++delegationPolls;
        if (pollAnswers.empty()) return 1;
        const int answer = pollAnswers.front();
        if (pollAnswers.size() > 1) pollAnswers.pop_front();
        if (answer == 0) authCode = delegationAuthCode;
        return answer;
    }
    void markSigninStartTime() { signinStart_ = std::chrono::steady_clock::now(); }
    // Whole seconds since markSigninStartTime, as decimal text.
    std::string getSigninElapsedSeconds() const {
        return std::to_string(
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - signinStart_)
                .count());
    }
    void setDelegatedRequestId(const std::string& id) {
        delegatedRequestId = id;
        delegatedRequestStart_ = std::chrono::steady_clock::now();
        pollingErrorCount = 0;
    }

    // Answers; scripted by tests.
    bool signedIn = false;
    bool type1Signin = false;
    std::string susiUrl;
    SigninStatus susiStatus;
    bool webSSOUrlsAvailable = false;
    std::string webSSOInternalUrl;
    std::string webSSOExternalUrl;
    std::string webSSODebugId;
    bool authCodeExchangeSucceeds = true;
    std::string exchangedDeviceToken;
    SigninStatus profileFetchStatus;
    std::deque<int> pollAnswers;
    std::string delegationAuthCode;
    std::string accessToken;
    std::atomic<int> networkState{1};
    std::atomic<int> cdnNetworkState{1};
    std::string storedProxyUser;
    std::string storedProxyPassword;

    // What was asked.
    std::atomic<int> zolWrapperStarts{0};
    std::atomic<int> networkStateQueries{0};
    std::atomic<int> cdnRefreshes{0};
    std::atomic<int> proxyCredentialHandOvers{0};
    int susiUrlRequests = 0;
    int webSSOUrlRequests = 0;
    int profileFetches = 0;
    int delegationPolls = 0;
    std::vector<std::string> exchangedAuthCodes;

    // Fields read by the installer core; empty until a profile is fetched.
    std::string accountId;
    std::string email;
    std::string userGuid;
    std::string serviceLevel;
    std::string serviceCode;
    std::string countryCode;
    // The device token of a finished web sign-in (the sign-in pages or SIGNIN_COMPLETE store it).
    std::string deviceToken;
    std::string browserDelegationDebugId;
    std::string delegatedRequestId;
    int pollingErrorCount = 0;

private:
    std::string environment_;
    std::mutex scriptMutex_;
    std::chrono::steady_clock::time_point signinStart_ = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point delegatedRequestStart_;
};
