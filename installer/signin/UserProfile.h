#pragma once
// The installer's sign-in profile: the identity settings of the configured environment, the sign-in
// library through the wrapper, and the signed-in user's fields that telemetry, downloads and pages
// read. The application context owns one.
//
// Thread safety: the operations that write the profile (checkIfUserLoggedIn, getSUSIUrl,
// storeDeviceTokenAndGetUserProfile, getDeviceTokenFromAuthCode, pollBrowserDelegation) hold one
// lock for their whole run; field readers may wait for it. telemetryFields() never waits for a
// sign-in call: it reads a copy taken after each change.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "installer/signin/UserProfileCore.h"
#include "installer/signin/ZOLWrapper.h"

class ApplicationContext;

class UserProfile {
public:
    // Test seams; the defaults are the product's.
    struct Options {
        ZOLWrapper::Timeouts timeouts;
        std::function<int64_t()> clock;  // seconds since the epoch; the system clock when empty
    };
    explicit UserProfile(ApplicationContext& context, Options options = {});
    // Stops the sign-in controller first.
    ~UserProfile();
    UserProfile(const UserProfile&) = delete;
    UserProfile& operator=(const UserProfile&) = delete;

    void setEnvironment(const std::string& environment);
    IdentitySettings settings() const { return core_.settings(); }

    // Start-up: the library with the installer's client, then the wait for its first answer.
    void initializeZolWrapper();
    bool waitForZolReady();
    // Stored proxy credentials are copied into the context's proxy fields.
    bool getProxyCredentials();
    // Hands the context's proxy credentials (and its remember-me choice) to the sign-in library.
    void setProxyCredentials();
    std::string getDeviceId();

    bool checkIfUserLoggedIn();
    // Takes a profile text (the identity service's token response) as a sign-in does.
    void parseUserProfile(const std::string& profileJson);
    // Stores the sign-in result (deviceTokenOrCode) and fetches the user's profile.
    SignInResult storeDeviceTokenAndGetUserProfile();
    // The sign-in page URL; code 1 (URL empty) when somebody is signed in already.
    std::string getSUSIUrl(SignInResult& result);
    std::string getBearerAuthHeader() const { return core_.getBearerAuthHeader(); }
    bool isType1Signin() const { return core_.isType1Signin(); }
    void markSigninStartTime() { core_.markSigninStartTime(); }
    std::string getSigninElapsedSeconds() const { return core_.getSigninElapsedSeconds(); }
    int32_t getNetworkState();
    int32_t getCDNNetworkState(bool check) { return core_.getCDNNetworkState(check); }

    // Browser sign-in.
    bool getWebSSOUrls(std::string& internalUrl, std::string& externalUrl) {
        return core_.getWebSSOUrls(internalUrl, externalUrl);
    }
    void setDelegatedRequestId(const std::string& id) { core_.setDelegatedRequestId(id); }
    int pollBrowserDelegation(std::string& authCode);
    bool getDeviceTokenFromAuthCode(const std::string& code);

    // Fields.
    std::string accessToken() const { return core_.accessToken(); }
    std::string userId() const { return core_.userId(); }
    std::string userGuid() const { return core_.userGuid(); }
    std::string email() const { return core_.email(); }
    std::string countryCode() const { return core_.countryCode(); }
    std::string accountType() const { return core_.accountType(); }
    std::string authId() const { return core_.authId(); }
    std::string orgIdList() const { return core_.orgIdList(); }
    std::string serviceLevel() const { return core_.serviceLevel(); }
    std::string serviceCode() const { return core_.serviceCode(); }
    std::string profileJson() const { return core_.profileJson(); }
    bool signedIn() const { return core_.signedIn(); }
    std::string browserDelegationDebugId() const { return core_.debugId(); }
    // The web sign-in result: a device token (browser sign-in) or an authorisation code (page).
    std::string deviceTokenOrCode() const { return core_.deviceTokenOrCode(); }
    void setDeviceTokenOrCode(const std::string& value) { core_.setDeviceTokenOrCode(value); }

    // What telemetry reads of the signed-in user.
    struct TelemetryFields {
        std::string userGuid, serviceLevel, serviceCode, countryCode;
        std::string orgId, authId, accountType, signinClientId;
    };
    TelemetryFields telemetryFields() const;

    ZOLWrapper& wrapper() { return *wrapper_; }
    UserProfileCore& core() { return core_; }

private:
    void refreshTelemetryFields();

    ApplicationContext& context_;
    UserProfileCore core_;
    std::unique_ptr<ZOLWrapper> wrapper_;
    std::string deviceId_;
    std::recursive_mutex& writeLock_;
    mutable std::mutex telemetryMutex_;
    TelemetryFields telemetry_;
};
