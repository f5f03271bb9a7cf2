#pragma once
// What an application tells the sign-in library about itself: once per session (ZolAppLibConfig)
// and later its locale (ZolAppRuntimeConfig).
#include <cstdint>
#include <string>

namespace orvex::zol {

// The client identity for sign-in in the system browser, and the switch that enables it.
struct ZolConfigEntry {
    std::string ClientID;
    std::string ClientSecret;
    bool Enabled = false;
};

// Environment values: 1 development, 2 stage, 3 as 1, 4 as 2, 5 production, 6 discovered from
// ZOL_ENVIRONMENT; any other value counts as 5.
constexpr uint32_t kZolEnvironmentDevelopment = 1;
constexpr uint32_t kZolEnvironmentStage = 2;
constexpr uint32_t kZolEnvironmentProduction = 5;
constexpr uint32_t kZolEnvironmentDiscover = 6;

class ZolAppLibConfig {
public:
    ZolAppLibConfig() = default;
    // Empty client id, secret or scope select the library's defaults.
    ZolAppLibConfig(std::string appId, std::string appVersion, std::string clientId, std::string clientSecret,
                    std::string scope, bool externalBrowserAuthEnabled, uint32_t environment, int32_t runMode,
                    bool sandboxed)
        : AppID(std::move(appId)),
          AppVersion(std::move(appVersion)),
          ClientID(std::move(clientId)),
          ClientSecret(std::move(clientSecret)),
          Scope(std::move(scope)),
          Environment(environment),
          ZolRunMode(runMode),
          ExternalBrowserClient{std::string(), std::string(), externalBrowserAuthEnabled},
          Sandboxed(sandboxed) {}

    std::string AppID;
    std::string AppVersion;
    std::string ClientID;
    std::string ClientSecret;
    std::string Scope;  // comma-separated OAuth scopes
    uint32_t Environment = kZolEnvironmentProduction;
    int32_t ZolRunMode = 0;  // 1: the controller shuts the library down and starts it again first
    ZolConfigEntry ExternalBrowserClient;
    bool Sandboxed = false;  // the application declares that it runs in the application sandbox
};

class ZolAppRuntimeConfig {
public:
    ZolAppRuntimeConfig(std::string appLocale, std::string appNameForLocale, std::string appVersionForLocale)
        : AppLocale(std::move(appLocale)),
          AppNameForLocale(std::move(appNameForLocale)),
          AppVersionForLocale(std::move(appVersionForLocale)) {}

    std::string AppLocale;  // "en_US"
    std::string AppNameForLocale;
    std::string AppVersionForLocale;
};

}  // namespace orvex::zol
