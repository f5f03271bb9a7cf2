#pragma once
// Heartbeats of one ingest instance. With reserved.heartbeat.enabled, start() starts the sampler
// and hands a heartbeat (the debug counts since the previous one and the sampler's measurements)
// to the callback every reserved.heartbeat.interval ms; stop() ends both and hands over one last
// heartbeat. With the setting off neither does anything. The callback runs on a dispatch thread;
// an exception from it is logged and the next heartbeat still comes.
#include <functional>

#include "vantrel/core/profiler/Sampler.h"
#include "vantrel/core/utils/TaskEngine.h"
#include "vantrel/ingest/event/DebugCounters.h"
#include "vantrel/ingest/event/IngestConfig.h"
#include "vantrel/ingest/event/MetaEvent.h"

namespace vantrel {

class HealthCheck {
public:
    using Callback = std::function<void(MetaEvent)>;

    HealthCheck(IngestConfigProvider& configProvider, debug::Counters& counters);
    ~HealthCheck();
    HealthCheck(const HealthCheck&) = delete;
    HealthCheck& operator=(const HealthCheck&) = delete;

    // Installed before start().
    void setCallback(Callback callback) { callback_ = std::move(callback); }
    void start();
    void stop();

private:
    void scheduleNext();
    void onHealthCheckTimeout();
    void sendHeartbeat();
    bool enabled() const;

    IngestConfigProvider& configProvider_;
    Callback callback_;
    debug::Counters& counters_;
    Sampler sampler_;
    Timer taskEngine_;
};

}  // namespace vantrel
