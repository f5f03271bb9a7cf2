#pragma once
// The work behind the library's public operations: access, cached and continue tokens, token
// invalidation, proxy credentials, the stored principal and the processing of a finished web sign-in.
// Each operation makes the connector, principal manager and storage manager it needs from the
// factory for the one call; the only state kept here is the external-browser client.
#include <cstdint>
#include <mutex>
#include <string>
#include <system_error>

#include "signin/base/APIStatusResult.h"
#include "signin/base/WorkflowResult.h"
#include "signin/base/ZolApiResults.h"
#include "signin/base/ZolAppLibConfig.h"

namespace orvex::zol::internal {

// The cached-token answer: a status and the token text by value.
struct TavCachedAccessTokenResult {
    std::error_code status;
    std::string accessToken;
};

class ZolCommonLib {
public:
    static ZolCommonLib* GetInstance();

    // Copies the configuration's external-browser client (both texts and the flag).
    void SetExternalBrowserClient(const ZolConfigEntry& client);
    ZolConfigEntry GetExternalBrowserClient() const;

    // The status line of a public operation: info "<operation> Status: <message>" on success, else an
    // error line tagged with the decimal status.
    static void LogApiStatus(const char* componentName, const char* operationName, const std::error_code& status);

    // A fresh or cached access token for the signed-in user. Nobody signed in gives 218; the service
    // refusing the device token (password changed, access denied, account disabled) clears the
    // sign-in state and gives 220; 317 carries the jump workflow.
    APIStatusResult<GetTavAccessTokenApiResult> TavAccessToken(bool forceRefresh);
    APIStatusResult<GetTavAccessTokenApiResult> TavAccessTokenInternal(const std::string& clientId,
                                                                       const std::string& scope, bool forceRefresh);
    // The connector's cache only (503 when it holds nothing usable).
    TavCachedAccessTokenResult TavCachedAccessToken();
    // A jump token for another client; an empty bearer token or target client id gives 5 without a
    // request.
    APIStatusResult<GetTavContinueTokenApiResult> TavContinueToken(const std::string& bearer,
                                                                   const std::string& targetClientId,
                                                                   const std::string& targetRedirectUri,
                                                                   const std::string& targetScope,
                                                                   const std::string& targetResponseType);
    // Drops the principal, the connector's caches, the OS-user item and the in-memory principal.
    void HandleTokenInvalidation();

    std::error_code SetProxyCredentials(const std::string& user, const std::string& password, bool store);
    APIStatusResult<GetProxyCredentialsApiResult> GetProxyCredentials();

    // Turns a finished web sign-in into a stored device token.
    APIStatusResult<ProcessAuthResultApiResult> ProcessAuthorizationResult(const WorkflowResult& result);
    APIStatusResult<GetPrincipalApiResult> GetPrincipal();
    // Saves a device token the identity service replaced on its own (called by the connector).
    int32_t HandleNewDeviceTokenStorage(const std::string& deviceToken, const std::string& tokenResponse);
    // Both sign-in addresses from the browser-delegation service; a ZolStatusCode value.
    int32_t GetTavSusiInternalExternalBrowserUrls(std::string& internalUrl, std::string& externalUrl);

    ZolCommonLib(const ZolCommonLib&) = delete;
    ZolCommonLib& operator=(const ZolCommonLib&) = delete;

private:
    ZolCommonLib() = default;

    mutable std::mutex clientMutex_;
    ZolConfigEntry externalBrowserClient_;
};

}  // namespace orvex::zol::internal
