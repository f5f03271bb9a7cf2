#pragma once
// The identity connector: requests to the identity service with process-wide caches (access tokens,
// profiles, workflow client configurations), client-side throttling per request key, the service's
// Retry-After answers and the mapping of outcomes to ZolInternalStatus.
//
// Operations on a connector without settings (made before configuration) answer 1 and send nothing.
// No token, secret or body reaches a log line.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "signin/http/HttpRestData.h"
#include "signin/http/IdentityMgtSystemConnector.h"
#include "signin/platform/ThrottledRequestState.h"

namespace orvex::zol::internal {

class TAVConnector : public IdentityMgtSystemConnector {
public:
    explicit TAVConnector(std::unique_ptr<TAVConnectorSettings> settings);
    ~TAVConnector() override;

    ZolInternalStatus FetchAccessTokenFromDeviceToken(const std::string& deviceToken, const std::string& deviceId,
                                                      std::string& response, bool& newDeviceToken,
                                                      bool bypassCache) override;
    ZolInternalStatus BuildJumpUrlWorkflow(const std::string& jumpUrl, const std::string& redirectUrl,
                                           std::string& workflow) override;
    ZolInternalStatus GetCachedAccessToken(const std::string& deviceToken, std::string& accessToken) override;
    ZolInternalStatus GetCachedAccessToken(const std::string& deviceToken, std::string& accessToken,
                                           std::string& response) override;
    ZolInternalStatus FetchAccessToken(const std::string& deviceToken, const std::string& deviceId,
                                       std::string& accessToken, std::string& workflow,
                                       bool& newDeviceToken) override;
    ZolInternalStatus FetchAccessToken(const std::string& deviceToken, const std::string& deviceId,
                                       TAVTokenRecord& record, std::string& workflow, bool& newDeviceToken) override;
    void ClearCaches() override { ClearAllCaches(); }
    ZolInternalStatus ParseTAVFetchAccessTokenResponse(const std::string& response, TAVTokenRecord& record) override;
    const TAVConnectorSettings* GetSettings() const override { return settings_.get(); }
    ZolInternalStatus FetchAccessTokenForAuthCode(const std::string& code, std::string& response,
                                                  uint64_t& expiresIn) override;
    ZolInternalStatus FetchDeviceTokenForAuthCode(const std::string& code, const std::string& deviceId,
                                                  const std::string& configKey, std::string& deviceToken,
                                                  std::string& accessToken, uint64_t& expiresIn,
                                                  bool& profileInResponse, std::string& response) override;
    ZolInternalStatus FetchDeviceTokenFromAuthCodeForSystemBrowser(const std::string& code,
                                                                   const std::string& deviceId,
                                                                   std::string& deviceToken, std::string& accessToken,
                                                                   uint64_t& expiresIn,
                                                                   std::string& response) override;
    ZolInternalStatus FetchProfile(const std::string& bearerToken, std::string& profile, bool bypassCache) override;
    ZolInternalStatus RevokeDeviceToken(const std::string& deviceToken, const int32_t& version) override;
    ZolInternalStatus FetchContinueToken(const std::string& bearerToken, const std::string& targetClientId,
                                         const std::string& targetScope, const std::string& targetRedirectUri,
                                         const std::string& targetResponseType, std::string& response) override;
    ZolInternalStatus ParseTAVFetchContinueTokenResponse(const std::string& response,
                                                         std::string& continueToken) override;
    std::string BuildDeviceAuthorizationQuery(const std::string& deviceId) override;
    std::string BuildLogoutQuery() override;
    ZolInternalStatus GetTavSusiInternalExternalBrowserUrls(std::string& internalUrl,
                                                            std::string& externalUrl) override;

    // The profile cache's lifetime for a Cache-Control value: the last readable "max-age=<seconds>"
    // part, else 300 s; in milliseconds.
    static uint64_t ProfileLifetimeMillis(const std::string& cacheControl);

    // Process-wide containers; each operation holds its container's mutex for its whole run.
    static void AddAccessTokenToMap(const std::string& key, const std::string& accessToken, uint64_t expiry,
                                    const std::string& response);
    static void GetAccessTokenFromMap(const std::string& key, std::string& accessToken, uint64_t& expiry,
                                      std::string& response);
    static void RemoveAccessTokenFromMap(const std::string& key);
    static void ClearAccessTokenMap();
    static void AddTAVProfileToMap(const std::string& bearerToken, const std::string& profile, uint64_t expiry);
    static bool GetTAVProfileFromMap(const std::string& bearerToken, std::string& profile, uint64_t& expiry);
    static void RemoveTAVProfileFromMap(const std::string& bearerToken);
    static void ClearTAVProfileMap();
    static void AddTAVConfigToMap(const std::string& workflowId, const std::string& clientId,
                                  const std::string& clientSecret, const std::string& scope,
                                  const std::string& redirectUrl);
    static bool GetTAVConfigFromMap(const std::string& workflowId, std::string& clientId, std::string& clientSecret,
                                    std::string& scope, std::string& redirectUrl);
    static void RemoveTAVConfigFromMap(const std::string& workflowId);
    static void ClearTAVConfigMap();
    static void ClearThrottledRequestStates();
    static void ClearThrottleEventsSent();
    // All five containers (the once-per-process "pba" flag stays).
    static void ClearAllCaches();

    // Throttling: "|" + each parameter + "|", hashed, as unsigned decimal text.
    static std::string BuildRequestThrottleKey(const std::vector<std::string>& parameters);
    // 0 (go ahead) or 41 with the seconds until the key is accepted again.
    static ZolInternalStatus ThrottleRequest(const std::string& key, uint32_t type, uint64_t& retryAfter);
    static bool IsRequestAllowed(const std::string& key, uint32_t type, uint64_t& retryAfter);
    static ThrottleRequestConfig GetThrottleConfigForType(uint32_t type);
    void SubmitZolThrottleIngestEventIfRequired(int32_t subType, ZolInternalStatus status, const std::string& path);
    // {"Retry-After": seconds} as JsonCpp writes it by default.
    static std::string RetryAfterToJson(uint64_t seconds);

    // Request outcome.
    static std::string GetErrorFromResponse(const std::string& body);
    // Exact, case-sensitive OAuth error texts; empty or unknown texts give 39.
    static ZolInternalStatus MapTavErrorToInternalStatus(const std::string& error);
    static bool ExtractRetryAfterValueFromTavResponseHeader(const KeyValueList& headers, std::string& json);
    static std::string GetResponseHeaderValue(const KeyValueList& headers, const std::string& name);
    void SubmitTavNetworkIngestEvent(int32_t subType, ZolInternalStatus status, int32_t httpCode,
                                     const std::string& error, int32_t platformError, const std::string& path,
                                     const std::string& debugId);
    void LogHttpResponse(const std::string& operation, int32_t requestStatus, int32_t httpCode,
                         const std::string& error, const std::string& debugId);

    // Decimal hash of client id + scope + device token.
    static std::string BuildTokenCacheKey(const std::string& clientId, const std::string& scope,
                                          const std::string& deviceToken);
    // An https origin the sign-in view stops at: the configuration's redirect origin.
    static std::string DefaultInterceptUrl();

private:
    ZolInternalStatus FetchAccessTokenFromDeviceTokenInternal(const std::string& deviceToken,
                                                              const std::string& deviceId, std::string& response,
                                                              std::string& debugId);
    void HandleNewDeviceToken(const std::string& deviceToken, const TAVTokenRecord& record,
                              const std::string& response, const std::string& previousResponse,
                              const std::string& debugId);
    // The client-side throttle with its refusal sequence: 0, or 41 with the Retry-After text.
    ZolInternalStatus ThrottleOrRefuse(const char* operation, uint32_t type, const std::vector<std::string>& parameters,
                                       int32_t subType, const std::string& path, std::string& response);
    // The code grants' request steps.
    ZolInternalStatus FetchDeviceTokenForAuthCodeInternal(const std::string& code, const std::string& deviceId,
                                                          const std::string& configKey, std::string& response);
    ZolInternalStatus FetchDeviceTokenFromAuthCodeForSystemBrowserInternal(const std::string& code,
                                                                           const std::string& deviceId,
                                                                           std::string& response);
    ZolInternalStatus FetchAccessTokenForAuthCodeInternal(const std::string& code, std::string& response);
    // Sends one form to the token endpoint and closes the request (telemetry, response log).
    ZolInternalStatus PostTokenForm(const char* step, int32_t subType, const std::string& clientId,
                                    const std::string& body, std::string& response);
    // The device-token grants' outer step after their request step.
    ZolInternalStatus HandOutDeviceTokenGrant(ZolInternalStatus result, const std::string& response,
                                              std::string& deviceToken, std::string& accessToken,
                                              uint64_t& expiresIn, bool* profileInResponse);
    void SubmitNetworkEventWithDetails(int32_t subType, const std::string& path, const std::string& firstDetail,
                                       const std::string& secondDetail);
    // The parser's outcome with the difference between text that is no JSON and JSON of the wrong shape.
    enum class ParseOutcome { Parsed, Empty, NotJson, WrongShape };
    ParseOutcome Parse(const std::string& response, TAVTokenRecord& record);
    // A 200 answer that grants what was asked: parsed, without an error, with the token (the device
    // token for the device grants, else the access token).
    static bool IsTokenAnswer(ParseOutcome parsed, const TAVTokenRecord& record, bool grantsDeviceToken);

    std::unique_ptr<TAVConnectorSettings> settings_;
    const char* componentName_ = "TAVConnector";
};

// The https address of the installer's web site that browser sign-ins return to.
inline constexpr const char* kBrowserSigninRedirectUri = "https://www.lumaris.orvex.example/signin/complete";
// The scope asked of the browser-delegation service.
inline constexpr const char* kBrowserSigninScope = "allow_ac_dt_exchange";

// Percent-encodes the bytes of a form value that would add or change a field ("&", "=", "+", "%",
// control characters); every other byte as given.
std::string EscapeFormValueAsGiven(const std::string& value);
// The text with JSON string escapes (without the quotes).
std::string JsonEscapeText(const std::string& value);

namespace testhooks {
// The clock of throttle states made from now on (steady nanoseconds); empty: the real clock.
void SetThrottleClock(SteadyClock clock);
// Milliseconds since the epoch for cache expiry; empty: the real clock.
void SetCacheClock(std::function<uint64_t()> clock);
}  // namespace testhooks

}  // namespace orvex::zol::internal
