#pragma once
// The sign-in library's public operations. ZolAppLib owns configuration (SetConfig,
// SetAppRuntimeConfig), the tear-down (Shutdown) and the gate: before SetConfig, and after Shutdown
// until the next SetConfig, the token, principal and authorization operations answer 2
// ("Not Configured"). The work is done by ZolCommonLib.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <system_error>

#include "signin/api/ZolCommonLib.h"
#include "signin/base/APIStatusResult.h"
#include "signin/base/GetZolProfileResult.h"
#include "signin/base/WorkflowResult.h"
#include "signin/base/ZolApiResults.h"
#include "signin/base/ZolAppLibConfig.h"

namespace orvex::zol::internal {
class InMemoryStorage;
}

namespace orvex::zol {

class ZolAppLib {
public:
    // The current holder, made on first use. Holders are shared: an operation that fetched one keeps
    // it until it returns, even when Shutdown installs a new one meanwhile.
    static std::shared_ptr<ZolAppLib> GetInstance();
    // Installs a fresh, unconfigured holder and resets the library factory; true when a library
    // instance existed.
    static bool Shutdown();

    // Starts the session logs, resolves the environment and hands the configuration to the factory.
    // A configured holder answers 3 and changes nothing.
    APIStatusResult<internal::SetConfigResultInternal> SetConfig(const ZolAppLibConfig& config);
    // Never gated, never fails.
    std::error_code SetAppRuntimeConfig(const ZolAppRuntimeConfig& config);
    bool IsConfigured() const { return configured_.load(); }

    // Gated.
    APIStatusResult<GetTavAccessTokenApiResult> TavAccessToken(bool forceRefresh);
    internal::TavCachedAccessTokenResult TavCachedAccessToken();
    APIStatusResult<GetTavContinueTokenApiResult> TavContinueToken(const std::string& bearer,
                                                                   const std::string& targetClientId,
                                                                   const std::string& targetRedirectUri,
                                                                   const std::string& targetScope,
                                                                   const std::string& targetResponseType);
    APIStatusResult<GetPrincipalApiResult> GetPrincipal();
    APIStatusResult<ProcessAuthResultApiResult> ProcessAuthorizationResult(const WorkflowResult& result);
    // The signed-in user's latest profile, or the web sign-in to show (ZolAppLibLatestProfile.cpp).
    // Synchronous; always with an inner result, whose status member is the response type (-1 on a
    // failure). subsequent: the caller has taken a first profile answer already.
    APIStatusResult<internal::GetZolProfileResultInternal> GetLatestZolProfile(
        std::unique_ptr<WorkflowResult> workflowResult, int32_t subsequent, int32_t freshSignIn);

    // Not gated.
    int32_t GetTavSusiInternalExternalBrowserUrls(std::string& internalUrl, std::string& externalUrl);
    std::error_code SetProxyCredentials(const std::string& user, const std::string& password, bool store);
    APIStatusResult<GetProxyCredentialsApiResult> GetProxyCredentials();
    void HandleTokenInvalidation();
    internal::InMemoryStorage* GetInMemoryStorage();
    void LocalSignOutPlatformStep();

    ZolAppLib() = default;
    ZolAppLib(const ZolAppLib&) = delete;
    ZolAppLib& operator=(const ZolAppLib&) = delete;

private:
    const char* const name_ = "ZolAppLib";
    std::atomic<bool> configured_{false};
};

}  // namespace orvex::zol
