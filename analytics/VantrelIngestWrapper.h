#pragma once
// The installer's facade over the telemetry SDK: configures it, starts one ingest instance, takes
// the SDK online once per process, sets common attributes and submits events as flat JSON objects.
// A failed configuration step is reported with one direct POST to the ingest service. Teardown
// waits kFlushLimit for the flush; the last wrapper of the process then ends the SDK, which drops
// its pending work and lets a flush still running end with its current request. The destructor
// returns once the flush has ended: no SDK call of the wrapper outlives it.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "analytics/IngestSettings.h"
#include "analytics/VantrelApi.h"

struct VantrelConfigData {
    std::string configGuid;
    int32_t environment = 0;  // 0 production, 1 stage
    std::string project;
    std::string apiKey;
    int32_t consent = 0;  // 0 default, 1 true, any other value false
};

struct VantrelFailureInfo {
    int32_t environment = 0;  // non-zero: stage
    std::string project;
    std::string subtype;
    std::string apiName;
    std::string errorCode;  // decimal text, or empty
};

class VantrelIngestWrapper {
public:
    using Fields = std::map<std::string, std::string>;
    // Waits for the flush; false when it did not end within the limit.
    using FlushWaiter = std::function<bool(std::future<void>& done, std::chrono::milliseconds limit)>;

    static constexpr std::chrono::milliseconds kFlushLimit{10000};

    // A null api means VantrelApi::installed().
    explicit VantrelIngestWrapper(std::shared_ptr<analytics::VantrelApi> api = nullptr, IngestSettings settings = {});
    ~VantrelIngestWrapper();
    VantrelIngestWrapper(const VantrelIngestWrapper&) = delete;
    VantrelIngestWrapper& operator=(const VantrelIngestWrapper&) = delete;

    bool setVantrelConfigData(const VantrelConfigData& config, bool goOnline);
    bool sendIngestEvent(const Fields& fields, bool batch);
    void addCommonAttributes(const Fields& fields);
    void setProxyCredentials(const std::string& user, const std::string& password);
    void setFlushWaiter(FlushWaiter waiter);

    // The compact JSON object of an event, members ordered by name without regard to letter case,
    // with a trailing line feed.
    static std::string eventJson(const Fields& fields);
    std::string buildFailureEventBody(const VantrelFailureInfo& info);
    void sendFailureEvent(const VantrelFailureInfo& info);

    static int32_t liveCount();

private:
    void reportFailure(const VantrelConfigData& config, const char* api, const std::string& code);

    std::shared_ptr<analytics::VantrelApi> api_;
    const IngestSettings settings_;
    std::optional<analytics::VantrelApi::Handle> handle() const;

    mutable std::mutex handleMutex_;  // ingest_: senders on other threads may meet the configuration
    std::optional<analytics::VantrelApi::Handle> ingest_;
    std::string cpuName_;
    std::string deviceGuid_;
    FlushWaiter flushWaiter_;
};
