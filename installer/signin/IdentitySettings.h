#pragma once
// The installer's identity settings for one environment: the identity and browser-delegation
// service origins, and the installer's two clients (the library client and the web client) with
// their secrets. Secrets are configuration values (config.xml keys, with built-in defaults) and are
// never logged.
#include <string>

class ConfigXml;

struct IdentitySettings {
    std::string tavHost;         // https origin, no trailing "/"
    std::string delegationHost;  // https origin, no trailing "/"
    std::string clientId;
    std::string clientSecret;
    std::string scope;
    std::string webClientId;
    std::string webClientSecret;
    std::string webScope;

    // "STG" or "STAGE": stage; "TEST": stage with the test clients; anything else (compared exactly):
    // production. The platform profile's "signinServices" {"identity", "delegation"} (https origins
    // on the loopback host) replace the service origins in every environment. The secrets come from
    // the configuration keys below when set there.
    static IdentitySettings ForEnvironment(const std::string& environment, const ConfigXml& config);
};

// Configuration keys of the secrets, by environment.
namespace identity_keys {
constexpr const char* kClientSecretProduction = "signinClientSecretProduction";
constexpr const char* kClientSecretStage = "signinClientSecretStage";
constexpr const char* kClientSecretTest = "signinClientSecretTest";
constexpr const char* kWebClientSecretProduction = "signinWebClientSecretProduction";
constexpr const char* kWebClientSecretStage = "signinWebClientSecretStage";
constexpr const char* kWebClientSecretTest = "signinWebClientSecretTest";
}  // namespace identity_keys
