#pragma once
// Service hosts and fixed service paths of a deployment environment.
#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace orvex::zol::internal {

class ZolLibConfigInternal;

class IOrvexEndpointConfig {
public:
    virtual ~IOrvexEndpointConfig() = default;
    virtual std::string GetLogCollectionHost() const = 0;
    virtual std::string GetLogCollectionPath() const = 0;
    virtual std::string GetTavHost() const = 0;
    virtual std::string GetTavTokenPath() const = 0;
    virtual std::string GetTavProfilePath() const = 0;
    virtual std::string GetTavInvalidateTokenPath() const = 0;
    virtual std::string GetTavInvalidateTokenV2Path() const = 0;
    virtual std::string GetTavJumpTokenPath() const = 0;
    virtual std::string GetTavAuthorizePath() const = 0;
    virtual std::string GetTavLogoutPath() const = 0;
    virtual std::string GetIngestUrl() const = 0;
    virtual std::string GetDelegationServiceHost() const = 0;
};

// Hosts for the environments 1, 2 and 5; any other environment (3 and 4 given directly included)
// gives empty hosts. The platform profile's "signinServices" object ({"identity", "delegation",
// "ingest", "logCollection"}, each an https origin on 127.0.0.1, [::1] or localhost) replaces that
// service's origin in every environment; any other value is ignored with one error line.
class OrvexEndpointConfig : public IOrvexEndpointConfig {
public:
    OrvexEndpointConfig();  // production (5)
    explicit OrvexEndpointConfig(uint32_t environment);

    uint32_t GetEnvironment() const { return environment_; }

    std::string GetLogCollectionHost() const override;
    std::string GetLogCollectionPath() const override;
    std::string GetTavHost() const override;
    std::string GetTavTokenPath() const override;
    std::string GetTavProfilePath() const override;
    std::string GetTavInvalidateTokenPath() const override;
    std::string GetTavInvalidateTokenV2Path() const override;
    std::string GetTavJumpTokenPath() const override;
    std::string GetTavAuthorizePath() const override;
    std::string GetTavLogoutPath() const override;
    std::string GetIngestUrl() const override;
    std::string GetDelegationServiceHost() const override;

private:
    static std::string Lookup(const std::map<uint32_t, std::string>& hosts, uint32_t environment);

    uint32_t environment_;
    std::map<uint32_t, std::string> tavHosts_;
    std::map<uint32_t, std::string> ingestUrls_;
    std::map<uint32_t, std::string> delegationHosts_;
    std::map<uint32_t, std::string> logCollectionHosts_;
};

// True for "https://" followed by 127.0.0.1, [::1] or localhost and an optional ":port" (1-65535),
// nothing else: the origins "signinServices" may name.
bool IsLoopbackHttpsOrigin(const std::string& origin);

// A new endpoint configuration for the configuration's environment, or for production when there
// is no configuration.
std::unique_ptr<IOrvexEndpointConfig> CreateEndpointConfig(const ZolLibConfigInternal* config);

}  // namespace orvex::zol::internal
