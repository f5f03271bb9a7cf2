/*
 * Keeps a working copy of the session configuration fresh and passes its log settings to the
 * current logger, if there is one. A refresh calls the fetch function, replaces the record under
 * configMutex_ and then sets level and file parameters. Timed refreshes form a chain in which a
 * timer task refreshes, calls the update function and arms the next task, until stop ends it.
 */
#include "vantrel/ingest/session/SessionConfigProvider.h"

#include <cstdlib>
#include <memory>
#include <utility>

#include "vantrel/core/json/Json.h"
#include "vantrel/core/types/Log.h"
#include "vantrel/core/types/Logger.h"
#include "vantrel/core/utils/Exceptions.h"

namespace vantrel {

namespace {

std::mutex sessionConfigMutex;

std::unique_ptr<service::config::session::Config>& cachedSessionConfig() {
    static std::unique_ptr<service::config::session::Config> cached;
    return cached;
}

}  // namespace

service::config::session::Config loadSessionConfig() {
    std::lock_guard lock(sessionConfigMutex);
    auto& cached = cachedSessionConfig();
    if (!cached) cached = std::make_unique<service::config::session::Config>(service::config::session::defaultConfig());
    if (const char* level = std::getenv("VANTREL_CONFIG_RESERVED_LOG_LEVEL"))
        cached->overwriteWith(json::fromDottedKey("reserved.log.level", level));
    return *cached;
}

SessionConfigProvider::SessionConfigProvider(FetchCallback fetch, UpdateCallback update)
    : config_(service::config::session::defaultConfig()),
      fetchCallback_(std::move(fetch)),
      updateCallback_(std::move(update)) {
    refresh();
}

SessionConfigProvider::~SessionConfigProvider() {
    VANTREL_LOG(info, "session.configprovider", "In ~SessionConfigProvider");
    // The timer task captures this, so it has to end before the members it uses are destroyed.
    timerEngine_.stop();
}

void SessionConfigProvider::refresh() {
    // The fetch runs before updateConfig takes the lock, and a throw from it leaves the old record
    // in place.
    updateConfig(fetchCallback_());
    Logger* logger = Logger::current().get();
    if (!logger) return;
    const auto [level, params] = read([](const Config& c) {
        return std::make_pair(c.level, Logger::FileParams{c.prefix, c.logFileRotationSize, c.logFolderSize,
                                                          c.logFileRetentionPeriod});
    });
    logger->setLevel(level);
    logger->setLogFileParams(params);
}

void SessionConfigProvider::updateConfig(Config config) {
    VANTREL_LOG(trace, "session.configprovider", "Update session config");
    std::lock_guard lock(configMutex_);
    config_ = std::move(config);
}

void SessionConfigProvider::scheduleNextUpdate() {
    // Read anew each round, so a ttl that a refresh has just changed already sets the next delay.
    const uint64_t delay = read([](const Config& c) { return c.ttl; });
    VANTREL_LOG(trace, "session.configprovider", "Schedule update for session config after " << delay << " ms");
    timerEngine_.schedule(static_cast<int64_t>(delay), [this] {
        // A failed refresh keeps the current record; refreshing goes on either way.
        utils::exceptionSafeWrapper([this] {
            refresh();
            if (updateCallback_) updateCallback_();
        });
        scheduleNextUpdate();
    });
}

void SessionConfigProvider::stop() { timerEngine_.stop(); }

uint64_t SessionConfigProvider::retryInterval(uint32_t attempt) const {
    return read([attempt](const Config& c) -> uint64_t {
        // Keeps size() - 1 from wrapping; with three entries, attempts 0, 1 and 2 take their own
        // entry and attempt 7 takes the last.
        if (c.retryInterval.empty()) return 0;
        return c.retryInterval[std::min<size_t>(attempt, c.retryInterval.size() - 1)];
    });
}

}  // namespace vantrel
