/*
 * Builds the configuration in one pass, so that everything is settled when the constructor
 * returns. The defaults are laid out first, then the endpoint configuration is made if none was
 * given, then missing client values are filled in, and last the hosts are copied and the
 * User-Agent is put together. FromAppConfig feeds the first constructor, which only adds the
 * current time and delegates to the second.
 */
#include "signin/base/ZolLibConfigInternal.h"

#include "signin/base/LibraryVersion.h"
#include "signin/base/ZolEnvironment.h"
#include "signin/platform/OSUtils.h"
#include "signin/platform/ZolTimeUtils.h"
#include "ui/SigninRedirect.h"

namespace orvex::zol::internal {

ZolLibConfigInternal::ZolLibConfigInternal(std::string clientId, std::string clientSecret, std::string scope,
                                           std::string appId, std::string appVersion, std::string libVersion,
                                           std::string osName, std::string osVersion, uint32_t environment,
                                           std::unique_ptr<IOrvexEndpointConfig> endpointConfig)
    : ZolLibConfigInternal(std::move(clientId), std::move(clientSecret), std::move(scope), std::move(appId),
                           std::move(appVersion), std::move(libVersion), std::move(osName), std::move(osVersion),
                           environment, std::move(endpointConfig), ZolTimeUtils::GetCurrentTimestampWithZone()) {}

ZolLibConfigInternal::ZolLibConfigInternal(std::string clientId, std::string clientSecret, std::string scope,
                                           std::string appId, std::string appVersion, std::string libVersion,
                                           std::string osName, std::string osVersion, uint32_t environment,
                                           std::unique_ptr<IOrvexEndpointConfig> endpointConfig,
                                           const std::string& timestamp)
    : ClientId(std::move(clientId)),
      ClientSecret(std::move(clientSecret)),
      Scope(std::move(scope)),
      AppId(std::move(appId)),
      AppVersion(std::move(appVersion)),
      LibVersion(std::move(libVersion)),
      OsName(std::move(osName)),
      OsVersion(std::move(osVersion)),
      Environment(environment),
      EndpointConfig(std::move(endpointConfig)) {
    // The three maps get the same keys, so a lookup that succeeds in one succeeds in the others;
    // the fallback below tests only DefaultClientIds and relies on this.
    for (uint32_t key : {1u, 3u, 2u, 4u, 5u}) {
        DefaultClientIds[key] = kReferenceClientId;
        DefaultClientSecrets[key] = kReferenceClientSecret;
        DefaultScopes[key] = kReferenceScope;
    }
    RedirectOrigin = std::string("https://") + SigninRedirectOrigin::kDefaultHost;
    // Must come before the host getters below, which use the pointer without a check.
    if (!EndpointConfig) EndpointConfig = std::make_unique<OrvexEndpointConfig>(Environment);
    // One empty value replaces all three: an id and secret given with an empty scope are both
    // dropped for the defaults. With environment 7, which is no key of the maps, the values of key
    // 5 are taken, while Environment itself stays 7.
    if (ClientId.empty() || ClientSecret.empty() || Scope.empty()) {
        // Environments outside the maps' keys take the production defaults.
        uint32_t key = DefaultClientIds.count(Environment) ? Environment : 5u;
        ClientId = DefaultClientIds[key];
        ClientSecret = DefaultClientSecrets[key];
        Scope = DefaultScopes[key];
    }
    TavHost = EndpointConfig->GetTavHost();
    IngestUrl = EndpointConfig->GetIngestUrl();
    DelegationServiceHost = EndpointConfig->GetDelegationServiceHost();
    UserAgent = BuildUserAgent(LibVersion, OsName, OsVersion, timestamp);
}

// The environment is resolved before construction, so the stored number and the endpoints agree: a
// configured 3 becomes 1, and the null endpoint configuration makes the constructor build one for
// 1.
std::unique_ptr<ZolLibConfigInternal> ZolLibConfigInternal::FromAppConfig(const ZolAppLibConfig& config) {
    std::string osName, osVersion;
    OSUtils::GetOsName(osName);
    OSUtils::GetOsVersion(osVersion);
    return std::make_unique<ZolLibConfigInternal>(config.ClientID, config.ClientSecret, config.Scope, config.AppID,
                                                  config.AppVersion, kZolLibVersion, osName, osVersion,
                                                  ResolveEnvironment(config.Environment), nullptr);
}

std::string ZolLibConfigInternal::BuildUserAgent(const std::string& libVersion, const std::string& osName,
                                                 const std::string& osVersion, const std::string& timestamp) {
    return "ZOL Client/" + libVersion + " (" + osName + "/" + osVersion + ") [" + timestamp + "]";
}

}  // namespace orvex::zol::internal
