/*
 * Connects the factory and the telemetry library to the concrete sign-in objects by registering
 * callbacks. InstallSigninProviders hands over lambdas that build a connector, a storage manager
 * or an HTTP request when they are called, plus one shared ConnectorIdentityServices. That object
 * asks the factory for a connector at each token fetch, so the connector provider registered in
 * the same function has to be in place before the first fetch.
 */
#include "signin/telemetry/SigninProviders.h"

#include "signin/base/ZolLibConfigInternal.h"
#include "signin/base/ZolLibFactory.h"
#include "signin/http/HttpRequest.h"
#include "signin/http/IdentityHooks.h"
#include "signin/http/TAVConnector.h"
#include "signin/storage/StorageManager.h"
#include "signin/storage/ZoluHelper.h"
#include "signin/telemetry/ZolIngestManager.h"
#include "signin/telemetry/ZolStorageEvents.h"

namespace orvex::zol::internal {
namespace {

// The helper bridge's identity fetch: the token answer for the device token, always from the service.
class ConnectorIdentityServices : public ZoluIdentityServices {
public:
    int32_t FetchTokenResponse(const std::string& deviceToken, const std::string& deviceId,
                               std::string& response) override {
        // The three empty strings make the connector provider below take scope, client id and
        // client secret from the library configuration.
        auto connector = ZolLibFactory::GetInstance()->CreateTAVConnector("", "", "");
        if (!connector) return TAV_ERROR_INTERNAL;
        bool newDeviceToken = false;
        return static_cast<int32_t>(
            connector->FetchAccessTokenFromDeviceToken(deviceToken, deviceId, response, newDeviceToken, true));
    }
    void HandleTokenInvalidation() override { CallHandleTokenInvalidation(); }
};

}  // namespace

void InstallSigninProviders() {
    ZolLibFactory::SetTAVConnectorProvider([](const std::string& scope, const std::string& clientId,
                                        const std::string& clientSecret) -> std::shared_ptr<IdentityMgtSystemConnector> {
        // Read at each call, so a connector gets the configuration that holds when it is made, not
        // the one from installation time.
        auto config = ZolLibFactory::GetInstance()->GetLibConfig();
        std::unique_ptr<TAVConnectorSettings> settings;
        if (config) {
            // Each non-empty argument wins over its own configured value; the host comes from the
            // configuration in either case.
            settings = std::make_unique<TAVConnectorSettings>(
                clientId.empty() ? config->GetClientId() : clientId,
                clientSecret.empty() ? config->GetClientSecret() : clientSecret,
                scope.empty() ? config->GetScope() : scope, config->GetTavHost());
        }
        // Without a library configuration settings is still null here, and the connector is made
        // all the same.
        return std::make_shared<TAVConnector>(std::move(settings));
    });
    ZolLibFactory::SetStorageManagerProvider([](uint32_t vdi, int32_t runMode) -> std::shared_ptr<StorageManager> {
        return StorageManager::Create(vdi, runMode);
    });
    SetZoluIdentityServices(std::make_shared<ConnectorIdentityServices>());
    SetTriggerUpdateTAVStatusHook([] { return GetZoluHelper()->TriggerUpdateTAVStatus(); });

    // The lower libraries' telemetry reports reach the telemetry library from here on.
    InstallZolTelemetrySink();

    // The ingest manager's requests.
    SetZolIngestHttpTransport(
        {[](const std::string& url, const KeyValueList& headers, const std::string& body, const std::string& proxyUser,
            const std::string& proxyPassword) -> std::shared_ptr<HttpRequest> {
             std::shared_ptr<HttpRequest> request = HttpRestConnectorForPost(url, headers, {}, body);
             // A null request has nowhere to put the credentials; it goes back to the caller as it
             // is.
             if (request) request->SetProxyCredentials(proxyUser, proxyPassword);
             return request;
         },
         [](HttpRequest& request, HttpRestResponseData& response, uint32_t timeoutSeconds) {
             return request.SendHttpRequestSync(response, timeoutSeconds, 0);
         },
         [](HttpRequest& request) { request.Cancel(); }});
}

}  // namespace orvex::zol::internal
