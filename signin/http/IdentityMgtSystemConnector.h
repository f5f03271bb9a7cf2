#pragma once
// The identity connector's interface and its settings. Connectors are short-lived; everything that
// outlives one call (caches, throttle states) is process-wide (TAVConnector.h).
#include <cstdint>
#include <string>

#include "signin/http/TAVTokenRecord.h"
#include "signin/http/ZolInternalStatus.h"

namespace orvex::zol::internal {

struct TAVConnectorSettings {
    TAVConnectorSettings(std::string clientId, std::string clientSecret, std::string scope, std::string identityHost)
        : ClientId(std::move(clientId)),
          ClientSecret(std::move(clientSecret)),
          Scope(std::move(scope)),
          IdentityHost(std::move(identityHost)) {}

    std::string ClientId;
    std::string ClientSecret;  // never logged
    std::string Scope;
    std::string IdentityHost;  // scheme and host; request URLs are this followed by a path
};

class IdentityMgtSystemConnector {
public:
    virtual ~IdentityMgtSystemConnector() = default;

    // Access token for a device token: the cache unless bypassed, else the token request. On 0 the
    // response is the token answer; on 3, 18 and 19-41 the service's error answer or the Retry-After
    // text. newDeviceToken tells whether the service replaced the device token.
    virtual ZolInternalStatus FetchAccessTokenFromDeviceToken(const std::string& deviceToken,
                                                              const std::string& deviceId, std::string& response,
                                                              bool& newDeviceToken, bool bypassCache) = 0;
    // The "jump_url_handling_required" workflow description; records the client under its instance id.
    virtual ZolInternalStatus BuildJumpUrlWorkflow(const std::string& jumpUrl, const std::string& redirectUrl,
                                                   std::string& workflow) = 0;
    // The cached access token only: 0, or 44 when there is none or it expired.
    virtual ZolInternalStatus GetCachedAccessToken(const std::string& deviceToken, std::string& accessToken) = 0;
    virtual ZolInternalStatus GetCachedAccessToken(const std::string& deviceToken, std::string& accessToken,
                                                   std::string& response) = 0;
    // A fresh access token (cache bypassed, then refreshed); on 18 the jump workflow description.
    virtual ZolInternalStatus FetchAccessToken(const std::string& deviceToken, const std::string& deviceId,
                                               std::string& accessToken, std::string& workflow,
                                               bool& newDeviceToken) = 0;
    virtual ZolInternalStatus FetchAccessToken(const std::string& deviceToken, const std::string& deviceId,
                                               TAVTokenRecord& record, std::string& workflow,
                                               bool& newDeviceToken) = 0;
    // Empties every process-wide cache and throttle container.
    virtual void ClearCaches() = 0;
    // 0, 1 (empty text) or 12 (not JSON, or members of the wrong type).
    virtual ZolInternalStatus ParseTAVFetchAccessTokenResponse(const std::string& response,
                                                               TAVTokenRecord& record) = 0;
    // Authorization-code grants. Outputs a path does not name keep what the caller passed in.
    // The plain grant: the whole token answer and its lifetime; nothing cached.
    virtual ZolInternalStatus FetchAccessTokenForAuthCode(const std::string& code, std::string& response,
                                                          uint64_t& expiresIn) = 0;
    // After an embedded sign-in or a jump workflow (configKey: its instance id, or empty). Caches the
    // access token under the new device token; profileInResponse is only ever set to true.
    virtual ZolInternalStatus FetchDeviceTokenForAuthCode(const std::string& code, const std::string& deviceId,
                                                          const std::string& configKey, std::string& deviceToken,
                                                          std::string& accessToken, uint64_t& expiresIn,
                                                          bool& profileInResponse, std::string& response) = 0;
    // After a system-browser sign-in; authenticates the client with its secret.
    virtual ZolInternalStatus FetchDeviceTokenFromAuthCodeForSystemBrowser(const std::string& code,
                                                                           const std::string& deviceId,
                                                                           std::string& deviceToken,
                                                                           std::string& accessToken,
                                                                           uint64_t& expiresIn,
                                                                           std::string& response) = 0;
    // The user profile for a bearer token: the cache while fresh (unless bypassed), else the service;
    // a cached answer also stands in when a request fails without a definite answer.
    virtual ZolInternalStatus FetchProfile(const std::string& bearerToken, std::string& profile,
                                           bool bypassCache) = 0;
    // Invalidates a device token at the service (version 1: second-generation endpoint); a success
    // empties every cache.
    virtual ZolInternalStatus RevokeDeviceToken(const std::string& deviceToken, const int32_t& version) = 0;
    // The jump-token answer for a target client; empty optional texts are left out of the request.
    virtual ZolInternalStatus FetchContinueToken(const std::string& bearerToken, const std::string& targetClientId,
                                                 const std::string& targetScope,
                                                 const std::string& targetRedirectUri,
                                                 const std::string& targetResponseType,
                                                 std::string& response) = 0;
    // The continue token of a jump-token answer: 0, 1 (empty text) or 12 (not a JSON object, or a
    // "jump" that is no text); the token is written only on 0.
    virtual ZolInternalStatus ParseTAVFetchContinueTokenResponse(const std::string& response,
                                                                 std::string& continueToken) = 0;
    // The authorize address of a device authorization without a prompt ("" without settings).
    virtual std::string BuildDeviceAuthorizationQuery(const std::string& deviceId) = 0;
    // The sign-out address ending at the library's redirect origin ("" without settings).
    virtual std::string BuildLogoutQuery() = 0;
    // The sign-in addresses for the embedded and the system browser from the delegation service;
    // written only on 0.
    virtual ZolInternalStatus GetTavSusiInternalExternalBrowserUrls(std::string& internalUrl,
                                                                    std::string& externalUrl) = 0;
    // The settings, or null for a connector made before the library was configured.
    virtual const TAVConnectorSettings* GetSettings() const = 0;
};

}  // namespace orvex::zol::internal
