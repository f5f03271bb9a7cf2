#pragma once
// The session configuration: settings of the SDK session as a whole. Filled from a JSON document
// by overwriteWith with the ingest record's rules (unknown members and wrongly typed values
// ignored, only non-negative integers for numbers, what came before an error kept); lists and the
// domain map are replaced by an array or object that names them, endpoint maps are merged entry
// by entry.
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/regex_fwd.hpp>

#include "vantrel/core/types/Enumerations.h"

namespace vantrel::service::config::session {

struct Service {
    std::string urn;  // a host name, or a URL
    uint64_t ttl = 0;
};

using ServiceMap = std::unordered_map<Environment, Service>;

struct Config {
    Config() = default;
    // An empty record with the document applied.
    explicit Config(const std::string& document);

    void overwriteWith(const std::string& document);

    // reserved.network
    uint64_t pollInterval = 0;  // ms
    // reserved.log
    std::string prefix;
    LogLevel level = LogLevel::off;
    // reserved.error
    std::vector<uint64_t> retryInterval;  // ms
    // reserved.filerotation
    uint64_t logFileRotationSize = 0;
    uint64_t logFileRetentionPeriod = 0;  // ms
    uint64_t logFolderSize = 0;
    // reserved.permission, reserved.identity
    ServiceMap permissionEndpoint;
    ServiceMap identityEndpoint;
    std::vector<std::string> accountTypeAllowList;  // lower case
    std::unordered_map<std::string, std::vector<std::shared_ptr<const boost::regex>>> accountTypeDomainAllowList;
    // reserved.feedback.legacy
    ServiceMap feedbackPolicy;
    ServiceMap feedbackLocalization;
    // reserved.config
    std::string urn;
    uint64_t ttl = 0;  // ms
};

// The URL of an endpoint urn: unchanged when it holds "://", else "https://" in front.
std::string endpointUrl(const std::string& urn);

const std::string& builtInDocument();
// A copy of the record parsed from the built-in document (parsed on the first call).
Config defaultConfig();

}  // namespace vantrel::service::config::session
