/*
 * Sends periodic heartbeats built from debug counts and profiler samples. A one-shot timer drives
 * them: each firing sends a heartbeat and then arms the next, so the chain lasts only while each
 * timeout re-arms it. The callback has to be set before start(), and the configuration, counters
 * and callback target are used until stop() has sent the last heartbeat.
 */
#include "vantrel/ingest/main/HealthCheck.h"

#include "vantrel/core/types/Log.h"
#include "vantrel/core/types/LogStream.h"
#include "vantrel/core/utils/Exceptions.h"

namespace vantrel {

namespace {

constexpr const char* kModule = "healthcheck";

Sampler::Config samplerConfig(const IngestConfigProvider& provider) {
    Sampler::Config config;
    config.cpuSampleInterval = provider.read([](const auto& c) { return c.profiler.cpuSampleInterval; });
    config.cpuSampleCount = provider.read([](const auto& c) { return c.profiler.cpuSampleCount; });
    config.memorySampleInterval = provider.read([](const auto& c) { return c.profiler.memorySampleInterval; });
    config.memorySampleCount = provider.read([](const auto& c) { return c.profiler.memorySampleCount; });
    return config;
}

}  // namespace

HealthCheck::HealthCheck(IngestConfigProvider& configProvider, debug::Counters& counters)
    : configProvider_(configProvider), counters_(counters), sampler_(samplerConfig(configProvider)) {
    // Not started until start() finds heartbeats enabled.
    taskEngine_.stop();
    VANTREL_LOG_FN(always, kModule, "HealthCheck", "Initializing healthcheck");
}

HealthCheck::~HealthCheck() { taskEngine_.stop(); }

bool HealthCheck::enabled() const {
    return configProvider_.read([](const auto& c) { return c.heartbeat.enabled; });
}

void HealthCheck::start() {
    if (!enabled()) return;
    sampler_.start();
    taskEngine_.start();
    scheduleNext();
}

void HealthCheck::stop() {
    if (!enabled()) return;
    sampler_.stop();
    taskEngine_.stop();
    sendHeartbeat();
}

void HealthCheck::scheduleNext() {
    // Read anew for each arming, so a changed interval applies from the next heartbeat on.
    const uint64_t interval = configProvider_.read([](const auto& c) { return c.heartbeat.interval; });
    taskEngine_.schedule(static_cast<int64_t>(interval), [this] {
        LogStream trace(std::move(LogStream(kModule, LogLevel::trace, "operator()", VANTREL_FILE, __LINE__)
                                  << "timer fire" << LogStream::safeLogBegin));
        utils::exceptionSafeWrapper([this] { onHealthCheckTimeout(); });
    });
}

void HealthCheck::onHealthCheckTimeout() {
    LogStream trace(std::move(LogStream(kModule, LogLevel::trace, "onHealthCheckTimeout", VANTREL_FILE, __LINE__)
                              << "health check timeout" << LogStream::safeLogBegin));
    // The destructor re-arms the timer even when sendHeartbeat() throws, and swallows its own
    // errors because an exception leaving a destructor ends the process. Arming comes after
    // sending: with a 1000 ms interval and a callback taking 200 ms, heartbeats are about 1200 ms
    // apart.
    struct Rearm {
        HealthCheck* self;
        ~Rearm() {
            try {
                self->scheduleNext();
            } catch (...) {
            }
        }
    } rearm{this};
    sendHeartbeat();
}

void HealthCheck::sendHeartbeat() {
    const debug::Counters since(counters_.name(), counters_.takeSnapshot());
    MetaEvent heartbeat = MetaEvent::heartbeat(since, sampler_.snapshot());
    if (callback_) callback_(std::move(heartbeat));
}

}  // namespace vantrel
