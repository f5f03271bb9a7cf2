#pragma once
// The controller's handle on the sign-in library: holds nothing; each operation forwards to the
// same-named ZolAppLib operation (CancelAllRequests and ReInit to the HTTP layer first).
#include <cstdint>
#include <string>
#include <system_error>

#include "signin/api/lib/ZolAppLib.h"

namespace orvex::zol {

class ZolLibApi {
public:
    ZolLibApi() = default;

    APIStatusResult<internal::SetConfigResultInternal> SetConfig(const ZolAppLibConfig& config);
    std::error_code SetAppRuntimeConfig(const ZolAppRuntimeConfig& config);
    internal::InMemoryStorage* GetInMemoryStorage();
    void LocalSignOutPlatformStep();
    // Stops every request in flight; later requests fail as cancelled until ReInit.
    void CancelAllRequests();
    APIStatusResult<GetPrincipalApiResult> GetPrincipal();
    APIStatusResult<ProcessAuthResultApiResult> ProcessAuthorizationResult(const WorkflowResult& result);
    APIStatusResult<internal::GetZolProfileResultInternal> GetLatestZolProfile(
        std::unique_ptr<WorkflowResult> workflowResult, int32_t subsequent, int32_t freshSignIn);
    std::error_code SetProxyCredentials(const std::string& user, const std::string& password, bool store);
    APIStatusResult<GetProxyCredentialsApiResult> GetProxyCredentials();
    int32_t GetTavSusiInternalExternalBrowserUrls(std::string& internalUrl, std::string& externalUrl);
    APIStatusResult<GetTavAccessTokenApiResult> TavAccessToken(bool forceRefresh);
    void HandleTokenInvalidation();
    internal::TavCachedAccessTokenResult TavCachedAccessToken();
    APIStatusResult<GetTavContinueTokenApiResult> TavContinueToken(const std::string& bearer,
                                                                   const std::string& targetClientId,
                                                                   const std::string& targetRedirectUri,
                                                                   const std::string& targetScope,
                                                                   const std::string& targetResponseType);
    // Accepts requests again, then shuts the library down; true when a library instance existed.
    bool ReInit();
};

}  // namespace orvex::zol
