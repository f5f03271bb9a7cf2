/*
 * Supplies hosts by environment and fixed paths for the identity, delegation, ingest and log
 * collection services. The constructor fills one table per service and then lets the platform
 * profile replace entries with loopback origins. The getters afterwards only look up the chosen
 * environment, so a later profile change does not affect an existing object.
 */
#include "signin/base/OrvexEndpointConfig.h"

#include <json/value.h>

#include <cctype>

#include "platform/folders/Profile.h"
#include "signin/base/OrvexServiceHosts.h"
#include "signin/base/ZolLibConfigInternal.h"
#include "signin/platform/LibraryLog.h"

namespace orvex::zol::internal {
namespace {

constexpr uint32_t kDevelopment = 1;
constexpr uint32_t kStage = 2;
constexpr uint32_t kProduction = 5;

// Logs the name of the service, not the refused value.
void LogIgnoredService(const std::string& service) {
    WithLibraryLogger("OrvexEndpointConfig", [&](Logger& log) {
        log.LogError("", "%s: signinServices entry \"%s\" is not an https origin on the loopback host; ignored",
                     "OrvexEndpointConfig", service.c_str());
    });
}

// The profile's origin for the service, when it names a usable one.
bool LoopbackOverride(const Json::Value& services, const char* service, std::string& origin) {
    // An absent service is normal and returns without a log line; only an entry that is present
    // but unusable is reported.
    if (!services.isObject() || !services.isMember(service)) return false;
    const Json::Value& value = services[service];
    if (value.isString() && IsLoopbackHttpsOrigin(value.asString())) {
        origin = value.asString();
        return true;
    }
    LogIgnoredService(service);
    return false;
}

// Changes the values but adds no keys, so an environment outside the table, such as 3, still gets
// an empty host after an override.
void Override(std::map<uint32_t, std::string>& hosts, const std::string& value) {
    for (auto& [environment, host] : hosts) host = value;
}

}  // namespace

bool IsLoopbackHttpsOrigin(const std::string& origin) {
    const std::string scheme = "https://";
    if (origin.compare(0, scheme.size(), scheme) != 0) return false;
    std::string rest = origin.substr(scheme.size());
    std::string host, port;
    // An IPv6 address contains colons itself, so its end is found by the bracket; the brackets
    // stay part of host for the comparison below.
    if (!rest.empty() && rest[0] == '[') {
        size_t close = rest.find(']');
        if (close == std::string::npos) return false;
        host = rest.substr(0, close + 1);
        rest = rest.substr(close + 1);
    } else {
        size_t colon = rest.find(':');
        // Without a colon the count is npos and substr takes everything, leaving no port.
        host = rest.substr(0, colon);
        rest = colon == std::string::npos ? std::string() : rest.substr(colon);
    }
    if (host != "127.0.0.1" && host != "[::1]" && host != "localhost") return false;
    if (rest.empty()) return true;
    // Two to six characters means the colon plus one to five digits. This also keeps the number at
    // 99999 or less, so stol below cannot overflow.
    if (rest[0] != ':' || rest.size() < 2 || rest.size() > 6) return false;
    port = rest.substr(1);
    // stol would accept a sign, leading blanks or trailing text, so every character must be a
    // digit first.
    for (char c : port)
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    long number = std::stol(port);
    // The length check alone lets ":0" and ":70000" through; the range refuses them.
    return number >= 1 && number <= 65535;
}

OrvexEndpointConfig::OrvexEndpointConfig() : OrvexEndpointConfig(kProduction) {}

// Development shares the stage hosts for identity, ingest and delegation and has its own only for
// log collection. An unknown environment is accepted here and shows up later as empty hosts.
OrvexEndpointConfig::OrvexEndpointConfig(uint32_t environment)
    : environment_(environment),
      tavHosts_{{kDevelopment, hosts::kStageIdentity},
                {kStage, hosts::kStageIdentity},
                {kProduction, hosts::kProductionIdentity}},
      ingestUrls_{{kDevelopment, std::string(hosts::kStageIngest) + hosts::kIngestPath},
                  {kStage, std::string(hosts::kStageIngest) + hosts::kIngestPath},
                  {kProduction, std::string(hosts::kProductionIngest) + hosts::kIngestPath}},
      delegationHosts_{{kDevelopment, hosts::kStageDelegation},
                       {kStage, hosts::kStageDelegation},
                       {kProduction, hosts::kProductionDelegation}},
      logCollectionHosts_{{kDevelopment, hosts::kDevelopmentLogCollection},
                          {kStage, hosts::kStageLogCollection},
                          {kProduction, hosts::kProductionLogCollection}} {
    const Json::Value& services = lumaris::platform::Profile::Current()->Raw()["signinServices"];
    // Without a "signinServices" entry the built-in hosts stay.
    if (services.isNull()) return;
    std::string origin;
    // Each service is handled separately, so one unusable entry leaves the others' overrides in
    // force. origin is written only on success, so an earlier value is never applied to a later
    // service.
    if (LoopbackOverride(services, "identity", origin)) Override(tavHosts_, origin);
    if (LoopbackOverride(services, "delegation", origin)) Override(delegationHosts_, origin);
    // This table holds complete URLs, unlike the others, so the path has to be added to the bare
    // origin.
    if (LoopbackOverride(services, "ingest", origin)) Override(ingestUrls_, origin + hosts::kIngestPath);
    if (LoopbackOverride(services, "logCollection", origin)) Override(logCollectionHosts_, origin);
}

// Uses find because operator[] would insert missing keys and cannot be called on a const map; an
// unknown environment gives "".
std::string OrvexEndpointConfig::Lookup(const std::map<uint32_t, std::string>& hosts, uint32_t environment) {
    auto it = hosts.find(environment);
    return it == hosts.end() ? std::string() : it->second;
}

std::string OrvexEndpointConfig::GetLogCollectionHost() const {
    return Lookup(logCollectionHosts_, environment_);
}
std::string OrvexEndpointConfig::GetLogCollectionPath() const {
    return "/qelvo/v1";
}
std::string OrvexEndpointConfig::GetTavHost() const {
    return Lookup(tavHosts_, environment_);
}
// Paths do not depend on the environment; a caller joins them to the host, which may be empty.
std::string OrvexEndpointConfig::GetTavTokenPath() const {
    return "/tav/token/v4";
}
std::string OrvexEndpointConfig::GetTavProfilePath() const {
    return "/tav/profile/v1";
}
std::string OrvexEndpointConfig::GetTavInvalidateTokenPath() const {
    return "/tav/invalidate_token/v1";
}
std::string OrvexEndpointConfig::GetTavInvalidateTokenV2Path() const {
    return "/tav/invalidate_token/v2";
}
std::string OrvexEndpointConfig::GetTavJumpTokenPath() const {
    return "/tav/jumptoken/v1";
}
std::string OrvexEndpointConfig::GetTavAuthorizePath() const {
    return "/tav/authorize/v3";
}
std::string OrvexEndpointConfig::GetTavLogoutPath() const {
    return "/tav/logout/v1";
}
std::string OrvexEndpointConfig::GetIngestUrl() const {
    return Lookup(ingestUrls_, environment_);
}
std::string OrvexEndpointConfig::GetDelegationServiceHost() const {
    return Lookup(delegationHosts_, environment_);
}

// The new object copies the environment number and keeps no pointer to the configuration, which
// may be destroyed afterwards.
std::unique_ptr<IOrvexEndpointConfig> CreateEndpointConfig(const ZolLibConfigInternal* config) {
    if (!config) return std::make_unique<OrvexEndpointConfig>();
    return std::make_unique<OrvexEndpointConfig>(config->GetEnvironment());
}

}  // namespace orvex::zol::internal
