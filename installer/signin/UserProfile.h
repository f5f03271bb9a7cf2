#pragma once
// The installer's side of sign-in, as the installer core uses it. Until the sign-in library is
// wired in, nobody is signed in, the network is reachable and no proxy credentials are stored;
// tests may set the answers.
#include <string>

class UserProfile {
public:
    void setEnvironment(const std::string& environment) { environment_ = environment; }
    const std::string& environment() const { return environment_; }

    bool checkIfUserLoggedIn() { return signedIn; }
    std::string getBearerAuthHeader() const {
        return accessToken.empty() ? std::string() : "Bearer " + accessToken;
    }
    int getNetworkState() { return networkState; }
    int getCDNNetworkState(bool refresh) { return cdnNetworkState; }
    bool isType1Signin() const { return false; }

    // Answers; scripted by tests.
    bool signedIn = false;
    std::string accessToken;
    int networkState = 1;
    int cdnNetworkState = 1;

    // Fields read by the installer core; empty until a profile is fetched.
    std::string accountId;
    std::string userGuid;
    std::string serviceLevel;
    std::string serviceCode;
    std::string countryCode;

private:
    std::string environment_;
};
