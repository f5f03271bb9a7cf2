#pragma once
// The session configuration as the process sees it. loadSessionConfig is its one source: the
// built-in document parsed once, with the log level of VANTREL_CONFIG_RESERVED_LOG_LEVEL applied on
// every call (once applied, a level stays until another value replaces it). The provider holds the
// session's working copy: it fetches at construction, and once scheduleNextUpdate has been called
// every configured ttl, applying level and file settings to the installed SDK logger and calling
// the update function after each timed fetch. A failed timed fetch is logged and the next one is
// scheduled all the same.
#include <functional>
#include <mutex>
#include <string>

#include "vantrel/core/types/Enumerations.h"
#include "vantrel/core/utils/TaskEngine.h"
#include "vantrel/service/config/SessionConfig.h"

namespace vantrel {

service::config::session::Config loadSessionConfig();

class SessionConfigProvider {
public:
    using Config = service::config::session::Config;
    using FetchCallback = std::function<Config()>;
    using UpdateCallback = std::function<void()>;

    // Starts from the built-in record and refreshes once (an empty fetch function throws).
    SessionConfigProvider(FetchCallback fetch, UpdateCallback update);
    ~SessionConfigProvider();
    SessionConfigProvider(const SessionConfigProvider&) = delete;
    SessionConfigProvider& operator=(const SessionConfigProvider&) = delete;

    void refresh();
    void updateConfig(Config config);
    void scheduleNextUpdate();
    // Drops a pending refresh and waits for a running one; nothing is refreshed afterwards.
    void stop();

    template <class F>
    auto read(F&& reader) const {
        std::lock_guard lock(configMutex_);
        return reader(config_);
    }
    Config getConfig() const { return read([](const Config& c) { return c; }); }
    // Entry min(attempt, count - 1) of the retry list; 0 for an empty list.
    uint64_t retryInterval(uint32_t attempt) const;

private:
    mutable std::mutex configMutex_;
    Config config_;
    FetchCallback fetchCallback_;
    UpdateCallback updateCallback_;
    Timer timerEngine_;
};

}  // namespace vantrel
