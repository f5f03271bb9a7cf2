#pragma once
// The library's resolved configuration: the application's values with defaults filled in, the
// environment's service hosts, the system data and the User-Agent of every library request.
// Immutable once made; read without locks.
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "signin/base/OrvexEndpointConfig.h"
#include "signin/base/ZolAppLibConfig.h"

namespace orvex::zol::internal {

// The reference application's client identity: the default of every environment.
constexpr const char* kReferenceClientId = "zol_refapp1";
constexpr const char* kReferenceScope = "openid,OrvexID";
// Never logged or shown.
constexpr const char* kReferenceClientSecret = "4c9b7e2a-61d3-4f08-a5e9-0b3d7c12f8a6";

class ZolLibConfigInternal {
public:
    // Unless client id, secret and scope are all given, all three are the environment's defaults.
    // A null endpoint configuration is replaced by one for the environment.
    ZolLibConfigInternal(std::string clientId, std::string clientSecret, std::string scope, std::string appId,
                         std::string appVersion, std::string libVersion, std::string osName, std::string osVersion,
                         uint32_t environment, std::unique_ptr<IOrvexEndpointConfig> endpointConfig);
    // The same with the User-Agent's time stamp given (tests).
    ZolLibConfigInternal(std::string clientId, std::string clientSecret, std::string scope, std::string appId,
                         std::string appVersion, std::string libVersion, std::string osName, std::string osVersion,
                         uint32_t environment, std::unique_ptr<IOrvexEndpointConfig> endpointConfig,
                         const std::string& timestamp);
    // What configuring the library makes of the application's record: the environment resolved,
    // library version, system name and version filled in, the endpoints of the environment.
    static std::unique_ptr<ZolLibConfigInternal> FromAppConfig(const ZolAppLibConfig& config);

    ZolLibConfigInternal(const ZolLibConfigInternal&) = delete;
    ZolLibConfigInternal& operator=(const ZolLibConfigInternal&) = delete;

    const std::string& GetClientId() const { return ClientId; }
    const std::string& GetClientSecret() const { return ClientSecret; }
    const std::string& GetScope() const { return Scope; }
    const std::string& GetAppId() const { return AppId; }
    const std::string& GetAppVersion() const { return AppVersion; }
    const std::string& GetLibVersion() const { return LibVersion; }
    const std::string& GetOsName() const { return OsName; }
    const std::string& GetOsVersion() const { return OsVersion; }
    uint32_t GetEnvironment() const { return Environment; }
    const std::string& GetUserAgent() const { return UserAgent; }
    const std::string& GetIngestUrl() const { return IngestUrl; }
    const std::string& GetDelegationServiceHost() const { return DelegationServiceHost; }
    const std::string& GetTavHost() const { return TavHost; }
    const std::string& GetRedirectOrigin() const { return RedirectOrigin; }
    IOrvexEndpointConfig* GetEndpointConfig() const { return EndpointConfig.get(); }
    const std::map<uint32_t, std::string>& GetDefaultClientIds() const { return DefaultClientIds; }
    const std::map<uint32_t, std::string>& GetDefaultScopes() const { return DefaultScopes; }

    // Replaces the User-Agent; only before the configuration is shared (drivers and tests).
    void SetUserAgent(std::string userAgent) { UserAgent = std::move(userAgent); }

    // "ZOL Client/<lib> (<os>/<version>) [<stamp>]".
    static std::string BuildUserAgent(const std::string& libVersion, const std::string& osName,
                                      const std::string& osVersion, const std::string& timestamp);

private:
    std::string TavHost;
    std::string ClientId;
    std::string ClientSecret;
    std::string Scope;
    std::string AppId;
    std::string AppVersion;
    std::string LibVersion;
    std::string OsName;
    std::string OsVersion;
    std::string IngestUrl;
    std::string DelegationServiceHost;
    uint32_t Environment;
    std::unique_ptr<IOrvexEndpointConfig> EndpointConfig;
    std::string UserAgent;
    std::map<uint32_t, std::string> DefaultClientIds;
    std::map<uint32_t, std::string> DefaultClientSecrets;
    std::map<uint32_t, std::string> DefaultScopes;
    std::string RedirectOrigin;
};

}  // namespace orvex::zol::internal
