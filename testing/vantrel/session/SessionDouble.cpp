/*
 * Keeps what a test sets and what the engine reports, and hands both back on request. One mutex
 * guards the configurations, common data, recorded events, errors and the engine pointer, while
 * the states are atomics outside it. Getters return copies, so a test can inspect them while other
 * threads go on reporting.
 */
#include "testing/vantrel/session/SessionDouble.h"

#include <utility>

#include "vantrel/core/json/Json.h"
#include "vantrel/core/utils/Guid.h"

namespace vantrel {

SessionDouble::SessionDouble()
    : sessionGuid_(utils::Guid::generate().toString()), provider_([] { return loadSessionConfig(); }, nullptr) {}

// Stops the provider before taking the lock, then the engine if getExecutor ever fetched one.
SessionDouble::~SessionDouble() {
    provider_.stop();
    std::lock_guard lock(mutex_);
    if (engine_) engine_->stop();
}

void SessionDouble::setIngestConfig(const std::string& configGuid, service::config::ingest::Config config) {
    std::lock_guard lock(mutex_);
    configs_[configGuid] = std::move(config);
}

service::config::ingest::Config SessionDouble::getIngestConfig(const std::string& configGuid) {
    std::lock_guard lock(mutex_);
    const auto found = configs_.find(configGuid);
    return found != configs_.end() ? found->second : service::config::ingest::defaultConfig();
}

Session::StringMap SessionDouble::buildCommonAttributes(const std::string& commonData) {
    StringMap attributes = json::toStringMap(commonData);
    std::lock_guard lock(mutex_);
    // emplace leaves existing keys alone, so the caller's attributes win: {"a":"1"} with stored
    // a=2 and b=3 gives a=1, b=3.
    for (const auto& [key, value] : commonData_) attributes.emplace(key, value);
    return attributes;
}

void SessionDouble::setCommonData(StringMap attributes) {
    std::lock_guard lock(mutex_);
    commonData_ = std::move(attributes);
}

Session::StringMap SessionDouble::getCommonData() {
    std::lock_guard lock(mutex_);
    return commonData_;
}

std::string SessionDouble::getSessionGuid() { return sessionGuid_; }

void SessionDouble::logMetaEvent(MetaEvent event) {
    std::lock_guard lock(mutex_);
    metaEvents_.push_back(std::move(event));
}

void SessionDouble::reportError(vantrel_error error) {
    std::lock_guard lock(mutex_);
    errors_.push_back(error);
}

// The engine is fetched on first use. A changed online state reaches it only at the next call
// here, as setOnlineState does not touch the engine.
std::shared_ptr<transfer::TransferEngine> SessionDouble::getExecutor() {
    std::lock_guard lock(mutex_);
    if (!engine_) engine_ = transfer::TransferEngine::instance();
    // Enabled while online, as the session's engine is.
    if (online_.load() == State::On) engine_->start();
    else engine_->stop();
    return engine_;
}

std::vector<MetaEvent> SessionDouble::metaEvents() const {
    std::lock_guard lock(mutex_);
    return metaEvents_;
}

std::vector<vantrel_error> SessionDouble::errors() const {
    std::lock_guard lock(mutex_);
    return errors_;
}

}  // namespace vantrel
