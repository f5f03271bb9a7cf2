/*
 * Holds one configuration record that can be read while a timer replaces it. A provider built from
 * a ready record has no fetch callback and schedules nothing; one built with callbacks fetches
 * during construction, and again after each ttl once scheduleNextUpdate has been called. The
 * getters return copies made under the lock, so callers keep no reference into a record that may
 * change.
 */
#include "vantrel/ingest/event/IngestConfig.h"

#include <utility>

#include "vantrel/core/types/Log.h"
#include "vantrel/core/utils/Exceptions.h"

namespace vantrel {

IngestConfigProvider::IngestConfigProvider(std::string configGuid, Config config)
    : configGuid_(std::move(configGuid)), config_(std::move(config)) {}

IngestConfigProvider::IngestConfigProvider(std::string configGuid, FetchCallback fetch, UpdateCallback update)
    : configGuid_(std::move(configGuid)),
      config_(service::config::ingest::defaultConfig()),
      fetchCallback_(std::move(fetch)),
      updateCallback_(std::move(update)) {
    // A fetch that throws here makes the construction fail, as there is no wrapper like the one in
    // the timer's task.
    updateConfig(fetchCallback_(std::string(configGuid_)));
}

IngestConfigProvider::~IngestConfigProvider() {
    VANTREL_LOG(info, "configprovider", "In ~IngestConfigProvider");
    // The scheduled task captures this, so the timer is stopped before the members it uses are
    // destroyed.
    timerEngine_.stop();
}

void IngestConfigProvider::updateConfig(Config config) {
    VANTREL_LOG(trace, "configprovider", "Update config for configGuid=" << configGuid_);
    std::lock_guard lock(configMutex_);
    config_ = std::move(config);
}

void IngestConfigProvider::scheduleNextUpdate() {
    if (!fetchCallback_) return;
    // Read anew in each round, so the ttl of a freshly fetched record sets the wait before the
    // next fetch.
    const uint64_t delay = read([](const Config& c) { return c.configService.ttl; });
    VANTREL_LOG(trace, "configprovider", "Schedule update for configGuid=" << configGuid_ << " after " << delay << " ms");
    timerEngine_.schedule(static_cast<int64_t>(delay), [this] {
        // A failed fetch keeps the current record; refreshing goes on either way.
        utils::exceptionSafeWrapper([this] {
            // The fetch finishes before updateConfig takes the lock, so getters are not held up by
            // a slow one. The update callback then already sees the new record.
            updateConfig(fetchCallback_(std::string(configGuid_)));
            if (updateCallback_) updateCallback_();
        });
        scheduleNextUpdate();
    });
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
