#pragma once
// The provider that holds the current ingest configuration of one instance. Built with a fetch
// function, it fetches once at construction and then, once scheduleNextUpdate has been called,
// again every configured ttl, calling the update function after each timed fetch. A timed fetch
// that fails is logged and the next one is scheduled all the same. Destroying the provider drops a
// pending refresh. Readers copy what they need under the lock; nobody calls out holding it.
#include <functional>
#include <mutex>
#include <string>

#include "vantrel/core/utils/TaskEngine.h"
#include "vantrel/service/config/IngestConfig.h"

namespace vantrel {

// Holds the current configuration of one ingest instance; every reader copies what it needs under
// the lock.
class IngestConfigProvider {
public:
    using Config = service::config::ingest::Config;

    using FetchCallback = std::function<Config(const std::string& configGuid)>;
    using UpdateCallback = std::function<void()>;

    // A provider that holds the given record and never refreshes.
    IngestConfigProvider(std::string configGuid, Config config);
    // Starts from the built-in record and fetches once (an empty fetch function throws).
    IngestConfigProvider(std::string configGuid, FetchCallback fetch, UpdateCallback update);
    ~IngestConfigProvider();
    IngestConfigProvider(const IngestConfigProvider&) = delete;
    IngestConfigProvider& operator=(const IngestConfigProvider&) = delete;

    void updateConfig(Config config);
    // Arms the next refresh after the record's ttl.
    void scheduleNextUpdate();

    // Runs the reader on the record under the lock and returns its result.
    template <class F>
    auto read(F&& reader) const {
        std::lock_guard lock(configMutex_);
        return reader(config_);
    }
    Config getConfig() const { return read([](const Config& c) { return c; }); }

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
    FetchCallback fetchCallback_;
    UpdateCallback updateCallback_;
    Timer timerEngine_;
};

}  // namespace vantrel
