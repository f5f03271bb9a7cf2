#pragma once
// The event-tracking service's manager: its endpoint, proxy credentials, client-app descriptors,
// the events handed to the worker, and the post of one event list with its acknowledgement.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "analytics/AnalyticsEvent.h"

namespace oobe {
class Logger;
}

namespace AnalyticsFramework {

class AsynchEventProcessor;

class AnalyticsManager {
public:
    virtual ~AnalyticsManager() = default;
    virtual int32_t send(const std::vector<AnalyticsData*>& events) = 0;
};

// Results of the manager's operations.
constexpr int32_t kAnalyticsOk = 0;
constexpr int32_t kAnalyticsNoGuid = -2;
constexpr int32_t kAnalyticsNullArgument = -3;
constexpr int32_t kAnalyticsXmlFailure = -6;
constexpr int32_t kAnalyticsUnknownDescriptor = -8;

// Local time as "yyyy-MM-ddTHH:mm:ss.SSS+hh:mm".
std::string FormatTimeStamp(std::chrono::system_clock::time_point time);

class ETSManager : public AnalyticsManager {
public:
    // The process-wide manager, made under the framework's lock on first use.
    static ETSManager* getInstance();
    // Stops the worker and deletes the manager.
    static void deleteInstance();

    ~ETSManager() override;

    // Endpoint by environment (1 development, 2 and 3 QA, 4 to 6 stage, any other production),
    // proxy credentials (null ones are left as they were) and, once, the worker thread.
    void init(oobe::Logger* logger, int32_t environment, const char* proxyUser, const char* proxyPassword);
    void setProxyCredentials(const std::string& user, const std::string& password);
    // Registers a descriptor; id receives its lower-case GUID.
    int32_t addClientAppDescriptor(const std::string& name, const std::string& version, const std::string& prefix,
                                   std::string& id);

    // Stamps, renders and posts each event; 0, the first post's failure, or a negative result.
    int32_t send(const std::vector<AnalyticsData*>& events) override;

    // Hands the event to the worker; false for a null event or when no worker runs.
    bool queueEvent(std::shared_ptr<AnalyticsData> data);
    void removePending(const std::string& id);
    size_t pendingCount() const;
    // Waits up to seconds for the worker to drain its queue, then discards what is left.
    void waitForQueue(int32_t seconds);

    std::string url() const;
    std::string path() const;
    // Key of a registered descriptor; empty when the id is not registered.
    std::string descriptorKey(const std::string& id) const;
    // The pause before the one repeat of a post that got no acknowledgement (1 second).
    void setRetryPause(std::function<void(std::chrono::milliseconds)> pause);

private:
    ETSManager() = default;
    struct Descriptor {
        std::string xml;
        std::string key;
    };
    int32_t sendOne(AnalyticsData& data);
    // The connector's result; acknowledged is set when the answer names guid.
    int32_t postEvent(const std::string& body, const std::string& guid, bool& acknowledged);
    void log(int32_t level, const char* format, ...) __attribute__((format(printf, 3, 4)));

    mutable std::mutex configMutex_;
    std::string url_;
    std::string path_;
    std::string proxyUser_;
    std::string proxyPassword_;
    std::atomic<oobe::Logger*> logger_{nullptr};
    std::function<void(std::chrono::milliseconds)> retryPause_;

    mutable std::mutex descriptorsMutex_;
    std::map<std::string, Descriptor> descriptors_;

    mutable std::mutex pendingMutex_;
    std::map<std::string, std::shared_ptr<AnalyticsData>> pending_;

    std::mutex processorMutex_;
    std::unique_ptr<AsynchEventProcessor> processor_;
};

}  // namespace AnalyticsFramework
