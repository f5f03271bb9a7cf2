#pragma once
// The installer's signed-in user as the identity service describes it, and the installer's own
// identity-service requests: the user's organisations, the download CDN's health check, the
// browser-delegation sign-in (its URLs, the polling of its request, the code exchange) and the
// sign-in page URL's extra parameters. The sign-in library itself is not used here.
//
// Thread safety: every operation may be called from any thread; the operations that write the
// fields hold one lock for their whole run (network requests included), readers hold it briefly.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <json/value.h>

#include "installer/signin/IdentitySettings.h"

class ConfigXml;

// Result of one browser-delegation polling step.
enum DelegationPollResult : int32_t {
    kDelegationComplete = 0,  // the authorisation code is delivered
    kDelegationWait = 1,      // too early, or a failed poll that will be retried
    kDelegationPending = 2,   // answered, not complete
    kDelegationTimedOut = 3,
    kDelegationFailed = 4,
};

class UserProfileCore {
public:
    // The identity and delegation answers are a few kilobytes of JSON: a longer one fails the request.
    static constexpr size_t kMaxIdentityAnswerBytes = 1u << 20;

    // What the profile reads of the application around it.
    struct Context {
        const ConfigXml* config = nullptr;  // required; must outlive the profile
        // Proxy user name and password for every request.
        std::function<std::pair<std::string, std::string>()> proxyCredentials;
        std::function<std::string()> locale;  // "en_US"
        // Seconds since the epoch; the system clock when empty.
        std::function<int64_t()> clock;
    };

    explicit UserProfileCore(Context context);
    UserProfileCore(const UserProfileCore&) = delete;
    UserProfileCore& operator=(const UserProfileCore&) = delete;

    // Applies the identity settings of the environment word (see IdentitySettings).
    void setEnvironment(const std::string& environment);
    IdentitySettings settings() const;

    // Takes a profile JSON text (the identity service's token response): user fields, access token,
    // and, the first time, the organisations, kept in the stored text's "yvmAppendedOrgIds". An empty
    // text or one that is not JSON changes nothing.
    void parseUserProfile(const std::string& profileJson);

    // "Bearer <access token>", or empty before a profile is parsed.
    std::string getBearerAuthHeader() const;
    bool isType1Signin() const;
    void markSigninStartTime();
    std::string getSigninElapsedSeconds() const;
    // With check: HEAD of the CDN's health check, 1 reachable or 3 failed, reported as an ingest
    // event. Without: the last result (1 before any check).
    int32_t getCDNNetworkState(bool check);
    // Appends state, marketing permission and context id parameters to a sign-in page URL.
    std::string appendAdditionalSUSIURLParams(const std::string& url) const;

    // Browser-delegation sign-in: the embedded and external sign-in URLs; false on any failure.
    bool getWebSSOUrls(std::string& internalUrl, std::string& externalUrl);
    // Starts a polling window of 600 seconds with a fresh error count.
    void setDelegatedRequestId(const std::string& id);
    DelegationPollResult pollBrowserDelegation(std::string& authCode);
    // Exchanges the code for a device token, kept as deviceTokenOrCode; false on any failure
    // (an answer without a device token included).
    bool getDeviceTokenFromAuthCode(const std::string& code, const std::string& deviceId);
    // The installer's registered redirect URI (https, ends in "/").
    std::string redirectUri() const;

    // Fields, as copies.
    std::string profileJson() const;
    std::string accessToken() const;
    std::string userId() const;
    std::string userGuid() const;
    std::string email() const;
    std::string countryCode() const;
    std::string accountType() const;
    std::string authId() const;
    std::string orgIdList() const;
    std::vector<std::string> orgIds() const;
    std::string serviceLevel() const;
    std::string serviceCode() const;
    bool signedIn() const;
    std::string debugId() const;
    std::string deviceTokenOrCode() const;
    void setDeviceTokenOrCode(const std::string& value);
    int64_t nextPollTime() const;
    int32_t pollErrorCount() const;

    // The lock the profile-writing operations hold; a caller composing several of them may hold it.
    std::recursive_mutex& lock() const { return mutex_; }

private:
    int64_t now() const;
    std::pair<std::string, std::string> proxy() const;
    void fetchTAVOrganizations();
    bool parseTAVOrganizationsAPIResponse(const std::string& body);
    static void collectOrganizationIds(const Json::Value& value, const std::string& path, std::string& text,
                                       std::vector<std::string>& ids);
    int32_t serverCallForNetworkCheck(const std::string& url, const std::string& method, std::string& errorCode,
                                      std::string& errorDescription);
    void sendNetworkCheckEvent(const std::string& errorCode, const std::string& errorDescription);

    Context context_;
    mutable std::recursive_mutex mutex_;
    IdentitySettings settings_;
    std::string debugId_;
    std::string serviceLevel_, serviceCode_;
    std::string countryCode_;
    std::string deviceTokenOrCode_;
    std::string profileJson_;
    std::string accessToken_;
    std::string userId_, userGuid_, orgIdList_, email_, accountType_, authId_;
    bool orgsFetched_ = false;
    std::vector<std::string> orgIds_;
    int64_t signinStartTime_ = 0;
    bool signedIn_ = false;
    std::string delegatedRequestId_;
    int64_t delegationStartTime_ = 0;
    int64_t nextPollTime_ = 0;
    int32_t pollErrorCount_ = 0;
    int32_t cdnState_ = 1;
};

// The URL with each query value replaced by "****" (names kept), for logs.
std::string UrlWithoutQueryValues(const std::string& url);
