/*
 * Connects the library's factory and helper to the identity connector and the storage manager. The
 * factory gets two providers that run when an object is asked for, the helper gets an identity
 * service that goes through such a connector, and the status hook is pointed back at the helper.
 */
#include "signin/http/SigninProviders.h"

#include "signin/api/ZolLibConfigInternal.h"
#include "signin/api/ZolLibFactory.h"
#include "signin/http/IdentityHooks.h"
#include "signin/http/TAVConnector.h"
#include "signin/platform/OSUtils.h"
#include "signin/storage/StorageManager.h"
#include "signin/storage/ZoluHelper.h"
#include "signin/telemetry/ZolStorageEvents.h"

namespace orvex::zol::internal {
namespace {

// The helper bridge's identity fetch: the token answer for the device token, always from the service.
class ConnectorIdentityServices : public ZoluIdentityServices {
public:
    int32_t FetchTokenResponse(const std::string& deviceToken, const std::string& deviceId,
                               std::string& response) override {
        auto connector = ZolLibFactory::GetInstance()->CreateTAVConnector("", "", "");
        if (!connector) return TAV_ERROR_INTERNAL;
        // Required as an output but not passed on: the caller receives only the status and the
        // response text. The final true bypasses the token cache.
        bool newDeviceToken = false;
        return static_cast<int32_t>(
            connector->FetchAccessTokenFromDeviceToken(deviceToken, deviceId, response, newDeviceToken, true));
    }
    void HandleTokenInvalidation() override { CallHandleTokenInvalidation(); }
};

}  // namespace

void InstallSigninProviders() {
    ZolLibFactory* factory = ZolLibFactory::GetInstance();
    factory->SetTAVConnectorProvider([](const std::string& scope, const std::string& clientId,
                                        const std::string& clientSecret) -> std::shared_ptr<IdentityMgtSystemConnector> {
        // The configuration is read each time a connector is made, so one made before
        // configuration has null settings while later ones get real settings.
        auto config = ZolLibFactory::GetInstance()->GetLibConfig();
        std::unique_ptr<TAVConnectorSettings> settings;
        if (config) {
            // The provider takes scope first, but the settings take client id, secret, then scope.
            // All are strings, so a mix-up would still compile. Each empty argument is replaced on
            // its own, so a caller may override just the scope.
            settings = std::make_unique<TAVConnectorSettings>(
                clientId.empty() ? config->GetClientId() : clientId,
                clientSecret.empty() ? config->GetClientSecret() : clientSecret,
                scope.empty() ? config->GetScope() : scope, config->GetTavHost());
        }
        return std::make_shared<TAVConnector>(std::move(settings));
    });
    factory->SetStorageManagerProvider([](int32_t runMode) -> std::shared_ptr<StorageManager> {
        // Starts as false because the result of the query is not checked.
        bool vdi = false;
        OSUtils::IsVDIEnvironment(vdi);
        return StorageManager::Create(vdi ? 1 : 0, runMode);
    });
    SetZoluIdentityServices(std::make_shared<ConnectorIdentityServices>());
    // From here on the trigger reaches the helper instead of being counted in the records. The
    // helper is looked up at each call, not captured.
    SetTriggerUpdateTAVStatusHook([] { return GetZoluHelper()->TriggerUpdateTAVStatus(); });

    // The lower libraries' telemetry reports reach the telemetry library from here on.
    InstallZolTelemetrySink();
}

}  // namespace orvex::zol::internal
