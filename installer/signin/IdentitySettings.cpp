/*
 * Builds the complete identity settings for an environment name in one call. The name selects a
 * row of secret keys and defaults, a pair of service hosts and a pair of client ids; each secret
 * is then looked up in the configuration and each host in the platform profile. Nothing is cached,
 * so a later change to either source shows only in settings built afterwards.
 */
#include "installer/signin/IdentitySettings.h"

#include <json/value.h>

#include "installer/config/ConfigXml.h"
#include "platform/folders/Profile.h"
#include "signin/base/OrvexEndpointConfig.h"
#include "signin/base/OrvexServiceHosts.h"

namespace {

namespace hosts = orvex::zol::internal::hosts;

constexpr const char* kScope =
    "openid,OrvexID,lumaris,velarin_sdk,read_organizations,sao.qwe_private,additional_info.account_type";

struct Defaults {
    const char* clientSecretKey;
    const char* clientSecret;
    const char* webClientSecretKey;
    const char* webClientSecret;
};

constexpr Defaults kProduction{identity_keys::kClientSecretProduction, "6f1d2c84-3b7a-4e59-a0c2-95d8e7f41b36",
                               identity_keys::kWebClientSecretProduction, "b82e4f17-c960-4d3a-8e51-0a7c39d62f94"};
constexpr Defaults kStage{identity_keys::kClientSecretStage, "0c57a9e3-6d18-4f2b-b7e4-1d93f50a8c62",
                          identity_keys::kWebClientSecretStage, "e4a93b60-2f7c-41d8-9c05-7b16d82e3fa5"};
constexpr Defaults kTest{identity_keys::kClientSecretTest, "93d0f6b2-5e41-4a87-8f3c-c62a1e07b459",
                         identity_keys::kWebClientSecretTest, "27b8c5e1-a04d-4f96-b3e2-58f9d1c6a073"};

// The profile's loopback origin for the service, or the built-in one.
std::string ServiceOrigin(const char* service, const char* builtIn) {
    const auto profile = lumaris::platform::Profile::Current();
    const Json::Value& services = profile->Raw()["signinServices"];
    // The isObject() test comes first because indexing a JSON value of another type by name is an
    // error in JsonCpp. An origin that is not on the loopback host is ignored, and the built-in
    // one is used.
    if (services.isObject() && services[service].isString() &&
        orvex::zol::internal::IsLoopbackHttpsOrigin(services[service].asString()))
        return services[service].asString();
    return builtIn;
}

}  // namespace

IdentitySettings IdentitySettings::ForEnvironment(const std::string& environment, const ConfigXml& config) {
    const bool test = environment == "TEST";
    // TEST counts as stage too, so it gets the stage hosts.
    const bool stage = test || environment == "STG" || environment == "STAGE";
    // The test case must be checked first, since stage is also true for it. "TEST" gives kTest and
    // the _test clients, "STG" gives kStage with the same client ids as production, and "stg"
    // gives kProduction.
    const Defaults& secrets = test ? kTest : stage ? kStage : kProduction;

    IdentitySettings settings;
    settings.tavHost = ServiceOrigin("identity", stage ? hosts::kStageIdentity : hosts::kProductionIdentity);
    settings.delegationHost =
        ServiceOrigin("delegation", stage ? hosts::kStageDelegation : hosts::kProductionDelegation);
    settings.clientId = test ? "LumarisInstaller_test" : "LumarisInstaller_v1_0";
    settings.webClientId = test ? "LumarisInstallerWeb_test" : "LumarisInstallerWeb_v1_0";
    settings.clientSecret = config.getSetting(secrets.clientSecretKey, secrets.clientSecret);
    settings.webClientSecret = config.getSetting(secrets.webClientSecretKey, secrets.webClientSecret);
    settings.scope = kScope;
    settings.webScope = std::string("allow_ac_dt_exchange,") + kScope;
    return settings;
}
