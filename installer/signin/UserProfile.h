#pragma once
// The installer's side of sign-in, as the installer core uses it. Until the sign-in library is
// wired in, nobody is signed in, the network is reachable and no proxy credentials are stored;
// tests may set the answers and read how often each question was asked.
#include <atomic>
#include <string>

#include "installer/ApplicationContext.h"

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
    bool isType1Signin() const { return false; }

    // Stored proxy credentials are copied into the context's proxy fields.
    bool getProxyCredentials() {
        if (storedProxyUser.empty()) return false;
        ApplicationContext::getInstance()->setProxyCredentials(storedProxyUser, storedProxyPassword);
        return true;
    }
    // Hands the context's proxy credentials to the sign-in library.
    void setProxyCredentials() { ++proxyCredentialHandOvers; }

    // Answers; scripted by tests.
    bool signedIn = false;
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

    // Fields read by the installer core; empty until a profile is fetched.
    std::string accountId;
    std::string email;
    std::string userGuid;
    std::string serviceLevel;
    std::string serviceCode;
    std::string countryCode;

private:
    std::string environment_;
};
