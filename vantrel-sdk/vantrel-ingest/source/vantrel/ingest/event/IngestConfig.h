#pragma once
// The ingest configuration of one instance, as far as the event model reads it, and the provider
// that guards it. Parsing, fetching and refreshing the record belong to the configuration service.
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include <boost/regex.hpp>

#include "vantrel/core/types/Enumerations.h"

namespace vantrel::service::config::ingest {

// One rule of the validation section. The compiled pattern is shared between copies; a rule
// without a pattern accepts any value.
struct ValidationRule {
    ValidationRule() = default;
    // Compiles the pattern (Perl syntax); throws boost::regex_error for a bad one.
    ValidationRule(bool required, const std::string& pattern, std::string defaultValue);

    bool required = false;
    std::shared_ptr<const boost::regex> pattern;
    std::string defaultValue;
};

using ValidationRules = std::unordered_map<std::string, ValidationRule>;

struct ValidationSettings {
    bool flag = true;
    ValidationRules rules;
};

struct Config {
    // setup.ingest
    std::string project;
    std::string apiKey;
    Environment environment = Environment::stage;
    SourceType sourceType = SourceType::component;
    SourceCategory sourceCategory = SourceCategory::UNKNOWN;
    Consent consent = Consent::Default;
    // reserved.validation
    ValidationSettings validation;
    // reserved.event
    bool metaEventEnabled = true;
};

}  // namespace vantrel::service::config::ingest

namespace vantrel {

// Holds the current configuration of one ingest instance; every reader copies what it needs under
// the lock.
class IngestConfigProvider {
public:
    using Config = service::config::ingest::Config;

    IngestConfigProvider(std::string configGuid, Config config);
    IngestConfigProvider(const IngestConfigProvider&) = delete;
    IngestConfigProvider& operator=(const IngestConfigProvider&) = delete;

    void updateConfig(Config config);

    const std::string& configGuid() const { return configGuid_; }
    std::string getProject() const;
    Environment getEnvironment() const;
    SourceCategory getSourceCategory() const;
    bool getValidationFlag() const;
    service::config::ingest::ValidationSettings getValidation() const;
    bool isMetaEventEnabled() const;

private:
    mutable std::mutex configMutex_;
    const std::string configGuid_;
    Config config_;
};

}  // namespace vantrel
