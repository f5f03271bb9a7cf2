/*
 * Forwards the controller's library calls to the real sign-in library. One adapter class owns a
 * zol::ZolLibApi object and passes it the requests for configuration, profiles, tokens, principal
 * and proxy credentials, handing the answers back unchanged. Calls for the sync manager, ingest,
 * shutdown state and platform identifier go to ZolLibFactory instead. The adapter adds no locking,
 * caching or retries, so thread rules are those of the library behind it. Callers get the adapter
 * from MakeZolLibApi and see just the ZolLibApi interface, as the class itself is local to this
 * file.
 */
#include "signin/controller/ZolLibraryApi.h"

#include "signin/api/ZolLibApi.h"
#include "signin/base/ZolLibFactory.h"

namespace orvex::zolcontroller {
namespace {

using zol::internal::ZolLibFactory;

class ProductLibraryApi : public ZolLibApi {
public:
    zol::APIStatusResult<zol::internal::SetConfigResultInternal> SetConfig(const zol::ZolAppLibConfig& config) override {
        return api_.SetConfig(config);
    }
    std::error_code SetAppRuntimeConfig(const zol::ZolAppRuntimeConfig& config) override {
        return api_.SetAppRuntimeConfig(config);
    }
    zol::internal::InMemoryStorage* GetInMemoryStorage() override { return api_.GetInMemoryStorage(); }
    void CancelAllRequests() override { api_.CancelAllRequests(); }
    bool ReInit() override { return api_.ReInit(); }
    zol::APIStatusResult<zol::internal::GetZolProfileResultInternal> GetLatestZolProfile(
        std::unique_ptr<zol::WorkflowResult> workflowResult, int32_t subsequent, int32_t freshSignIn) override {
        // A unique_ptr cannot be copied, so the workflow result has to be moved on; it is gone
        // from this method after the call, and a null pointer is passed along as it is.
        return api_.GetLatestZolProfile(std::move(workflowResult), subsequent, freshSignIn);
    }
    void HandleTokenInvalidation() override { api_.HandleTokenInvalidation(); }
    // The factory instance is looked up at each call and no pointer to it is kept, so the adapter
    // holds no factory state that could go stale.
    void StartSyncManager() override { ZolLibFactory::GetInstance()->StartSyncManager(); }
    void StopSyncManager() override { ZolLibFactory::GetInstance()->StopSyncManager(); }
    void StartIngest(int32_t startValue) override { ZolLibFactory::GetInstance()->StartIngest(startValue); }
    void ShutdownIngest() override { ZolLibFactory::GetInstance()->ShutdownIngest(); }
    // Called on the class and not through GetInstance(), so this step does not itself ask for an
    // instance during shutdown.
    void SetShutdownState() override { ZolLibFactory::SetShutdownState(); }
    void SetIngestUserFromProfile(const zol::APIStatusResult<zol::GetZolProfileResult>& result) override {
        // Without a result the call does nothing and the ingest user set earlier stays. The status
        // is not looked at: a result that comes with an error status is still forwarded. A
        // signed-out profile's "{}" is forwarded too, which is how the earlier user gets replaced.
        if (auto profile = result.GetResult())
            ZolLibFactory::GetInstance()->SetIngestUserFromProfile(profile->GetProfile().GetUserProfileJson());
    }
    std::string GetPlatformIdentifier() override { return ZolLibFactory::GetInstance()->GetPlatformIdentifier(); }

    // Tokens, principal, authorization and proxy credentials.
    zol::internal::TavCachedAccessTokenResult TavCachedAccessToken() override { return api_.TavCachedAccessToken(); }
    zol::APIStatusResult<zol::GetTavAccessTokenApiResult> TavAccessToken(bool forceRefresh) override {
        return api_.TavAccessToken(forceRefresh);
    }
    zol::APIStatusResult<zol::GetTavContinueTokenApiResult> TavContinueToken(
        const std::string& bearer, const std::string& targetClientId, const std::string& targetRedirectUri,
        const std::string& targetScope, const std::string& targetResponseType) override {
        return api_.TavContinueToken(bearer, targetClientId, targetRedirectUri, targetScope, targetResponseType);
    }
    zol::APIStatusResult<zol::GetPrincipalApiResult> GetPrincipal() override { return api_.GetPrincipal(); }
    zol::APIStatusResult<zol::ProcessAuthResultApiResult> ProcessAuthorizationResult(
        const zol::WorkflowResult& result) override {
        return api_.ProcessAuthorizationResult(result);
    }
    std::error_code SetProxyCredentials(const std::string& user, const std::string& password, bool store) override {
        return api_.SetProxyCredentials(user, password, store);
    }
    zol::APIStatusResult<zol::GetProxyCredentialsApiResult> GetProxyCredentials() override {
        return api_.GetProxyCredentials();
    }
    int32_t GetTavSusiInternalExternalBrowserUrls(std::string& internalUrl, std::string& externalUrl) override {
        return api_.GetTavSusiInternalExternalBrowserUrls(internalUrl, externalUrl);
    }
    void LocalSignOutPlatformStep() override { api_.LocalSignOutPlatformStep(); }

private:
    zol::ZolLibApi api_;
};

}  // namespace

std::unique_ptr<ZolLibApi> MakeZolLibApi() { return std::make_unique<ProductLibraryApi>(); }

}  // namespace orvex::zolcontroller
