#include "vantrel/ingest/event/IngestConfig.h"

#include <utility>

namespace vantrel::service::config::ingest {

ValidationRule::ValidationRule(bool required, const std::string& pattern, std::string defaultValue)
    : required(required),
      pattern(std::make_shared<const boost::regex>(pattern.empty() ? std::string(".*") : pattern, boost::regex::perl)),
      defaultValue(std::move(defaultValue)) {}

}  // namespace vantrel::service::config::ingest

namespace vantrel {

IngestConfigProvider::IngestConfigProvider(std::string configGuid, Config config)
    : configGuid_(std::move(configGuid)), config_(std::move(config)) {}

void IngestConfigProvider::updateConfig(Config config) {
    std::lock_guard lock(configMutex_);
    config_ = std::move(config);
}

std::string IngestConfigProvider::getProject() const {
    std::lock_guard lock(configMutex_);
    return config_.project;
}

Environment IngestConfigProvider::getEnvironment() const {
    std::lock_guard lock(configMutex_);
    return config_.environment;
}

SourceCategory IngestConfigProvider::getSourceCategory() const {
    std::lock_guard lock(configMutex_);
    return config_.sourceCategory;
}

bool IngestConfigProvider::getValidationFlag() const {
    std::lock_guard lock(configMutex_);
    return config_.validation.flag;
}

service::config::ingest::ValidationSettings IngestConfigProvider::getValidation() const {
    std::lock_guard lock(configMutex_);
    return config_.validation;
}

bool IngestConfigProvider::isMetaEventEnabled() const {
    std::lock_guard lock(configMutex_);
    return config_.metaEventEnabled;
}

}  // namespace vantrel
