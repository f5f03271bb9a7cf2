/*
 * Connects the factory to the classes above it by handing it lambdas and hooks, so the lower layer
 * can reach them without naming them. Each lambda looks up its singleton or builds its object when
 * it is called, not while it is being registered. The providers go in first, then the service
 * table as a whole, then the two identity hooks.
 */
#include "signin/api/ZolLibrary.h"

#include <mutex>

#include "signin/api/ZolCommonLib.h"
#include "signin/base/ZolLibFactory.h"
#include "signin/http/IdentityHooks.h"
#include "signin/http/IdentityMgtSystemConnector.h"
#include "signin/storage/InMemoryStorage.h"
#include "signin/storage/StorageManager.h"
#include "signin/storage/SyncManager.h"
#include "signin/storage/UserPrincipal.h"
#include "signin/storage/UserPrincipalManager.h"
#include "signin/storage/ZoluHelper.h"
#include "signin/telemetry/SigninProviders.h"
#include "signin/telemetry/ZolIngestContext.h"
#include "signin/telemetry/ZolIngestManager.h"

namespace orvex::zol::internal {

void InstallZolLibrary() {
    static std::once_flag once;
    // Threads arriving together wait here until the first has finished, so none goes on with a
    // half-filled factory. If the block throws, the flag stays unset and the next call runs it all
    // again.
    std::call_once(once, [] {
        InstallSigninProviders();
        ZolLibFactory::SetStoredIdentifierReader(&ReadStoredIdentifierForTAVInteraction);

        LibraryServices services;
        services.createUserPrincipalManager = []() -> std::shared_ptr<UserPrincipalManager> {
            return UserPrincipalManager::Create();
        };
        services.createUserPrincipalDao = [] { return std::make_shared<UserPrincipalDao>(); };
        services.createUserProfileDao = [] { return std::make_shared<UserProfileDao>(); };
        services.commonLib = [] { return ZolCommonLib::GetInstance(); };
        services.zoluHelper = [](const std::string& callerName) { return ZoluHelper::GetInstance(callerName); };
        services.inMemoryStorage = [] { return InMemoryStorage::GetInstance(); };
        services.clearConnectorCaches = [] {
            // Three empty arguments make the connector take its settings from the configuration in
            // force. It is null while no connector provider is installed, and then there is
            // nothing to clear.
            if (auto connector = ZolLibFactory::GetInstance()->CreateTAVConnector("", "", "")) connector->ClearCaches();
        };
        services.releaseZoluHelper = [] { ZoluHelper::ReleaseInstance(); };
        services.clearInMemoryStorage = [] { InMemoryStorage::GetInstance()->Clear(); };
        services.clearProxyCache = [] { StorageManager::ClearProxyCache(); };
        services.startIngest = [](int32_t flag) { ZolIngestManager::StartIngest(flag); };
        services.shutdownIngest = [] { ZolIngestManager::Shutdown(); };
        services.startSync = [] { SyncManager::GetInstance().StartAndSyncAll(); };
        services.stopSync = [] { SyncManager::GetInstance().stop(); };
        services.setIngestUserFromProfile = [](const std::string& profile) {
            ZolIngestContext::GetInstance()->SetAuthIdFromUserProfileJson(profile);
        };
        ZolLibFactory::SetLibraryServices(std::move(services));

        // Read, changed and written back, so hooks other than these two keep the values they had.
        IdentityHooks hooks = GetIdentityHooks();
        // ZolCommonLib calls InstallZolLibrary on its first use, so it is fetched when the hook
        // runs; fetching it during installation could re-enter the once block and hang.
        hooks.handleNewDeviceTokenStorage = [](const std::string& deviceToken, const std::string& response) {
            return ZolCommonLib::GetInstance()->HandleNewDeviceTokenStorage(deviceToken, response);
        };
        hooks.handleTokenInvalidation = [] { ZolCommonLib::GetInstance()->HandleTokenInvalidation(); };
        SetIdentityHooks(std::move(hooks));
    });
}

}  // namespace orvex::zol::internal
