// The health check on the test clock: heartbeat timing, the counts each carries, the last one at
// stop, and nothing at all when heartbeats are off.
#include "vantrel/ingest/main/HealthCheck.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "platform/dispatch/Timers.h"
#include "testing/support/Wait.h"
#include "testing/vantrel/CaptureLogger.h"
#include "vantrel/core/json/Json.h"

namespace {

using lumaris::platform::dispatch::TestClock;
using vantrel::HealthCheck;
using vantrel::MetaEvent;
using vantrel::debug::Action;
using vantrel::debug::Item;
using vantrel::debug::Reason;
using vantrel::ingest::PipelineKind;
using namespace std::chrono_literals;

// Collects the JSON of the heartbeats handed to the callback, which may run on another thread than
// the test; the mutex guards the list and each add wakes a waiting test.
struct Beats {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> events;

    void add(MetaEvent event) {
        std::lock_guard lock(mutex);
        events.push_back(std::move(event.json));
        changed.notify_all();
    }
    // Counts from 1: waitFor(1) returns events[0], so n must not be 0. The result is a copy,
    // usable after the lock is gone while later beats grow the vector.
    std::string waitFor(size_t n) {
        std::unique_lock lock(mutex);
        lumaris::testing::WaitOn(changed, lock, [&] { return events.size() >= n; },
                                 "heartbeat " + std::to_string(n) + " from the health check");
        return events[n - 1];
    }
    size_t size() {
        std::lock_guard lock(mutex);
        return events.size();
    }
};

// The "success" count of (auth, event, saved) in a heartbeat's "entity.debug", 0 when absent.
uint64_t SavedIn(const std::string& json) {
    // Down to "auth", a missing level means that nothing was counted and gives 0. Below it the
    // path is read without a look first, so it must be there whenever "auth" is.
    vantrel::json::Document document;
    EXPECT_TRUE(vantrel::json::parseObject(document, json)) << json;
    if (!document.HasMember("entity.debug")) return 0;
    const auto& cache = document["entity.debug"]["cache"];
    if (!cache.HasMember("primary")) return 0;
    const auto& auth = cache["primary"];
    if (!auth.HasMember("auth")) return 0;
    return auth["auth"]["event"]["saved"]["success"].GetUint64();
}

// Each test makes its provider and HealthCheck as locals, so they are destroyed before these
// members, which the callbacks and the check still use.
class HealthCheckTest : public ::testing::Test {
public:
    vantrel::service::config::ingest::Config Config(bool enabled, uint64_t interval) {
        auto config = vantrel::service::config::ingest::defaultConfig();
        config.heartbeat.enabled = enabled;
        config.heartbeat.interval = interval;
        config.profiler = {100000, 5, 100000, 5};
        return config;
    }
    // Adds to exactly the counter that SavedIn reads back: primary, auth, event, saved, success.
    void Count(uint64_t n) { counters_.add("primary", PipelineKind::auth, Item::event, Action::saved, Reason::success, n); }
    // Needed between a beat and the next advance: moving the clock before the timer is armed again
    // would make the new interval start from the later time, and the expected beat would not come.
    void WaitForTimers(size_t n) {
        lumaris::testing::WaitUntil([&] { return clock_.pending() >= n; },
                                    std::to_string(n) + " timer(s) armed on the test clock");
    }

    TestClock clock_;
    lumaris::testing::ScopedCaptureLogger log_{vantrel::LogLevel::trace};
    vantrel::debug::Counters counters_{"primary"};
    Beats beats_;
};

TEST_F(HealthCheckTest, HeartbeatsComeEveryIntervalWithTheCountsSinceThePreviousOne) {
    vantrel::IngestConfigProvider provider("cfg", Config(true, 1000));
    HealthCheck check(provider, counters_);
    EXPECT_TRUE(log_->has("Initializing healthcheck"));
    check.setCallback([this](MetaEvent e) { beats_.add(std::move(e)); });
    check.start();
    EXPECT_TRUE(log_->has("Started Sampler"));
    // Taken from the clock right after start, so the later waits ask for as many timers as start
    // itself armed.
    const size_t armed = clock_.pending();  // the heartbeat's timer and the sampler's
    ASSERT_GE(armed, 1u);
    Count(3);

    // 999 ms gives nothing and one more gives the beat, which pins the interval to exactly 1000
    // ms.
    clock_.advance(999ms);
    EXPECT_EQ(beats_.size(), 0u);
    clock_.advance(1ms);
    const std::string first = beats_.waitFor(1);
    EXPECT_EQ(SavedIn(first), 3u);
    EXPECT_NE(first.find(R"("event.workflow":"Vantrel","event.subcategory":"SDK","event.type":"heartbeat","event.subtype":"app")"),
              std::string::npos)
        << first;

    // A new interval applies from the next arming: the one armed now still waits 1000 ms.
    WaitForTimers(armed);  // re-armed
    provider.updateConfig(Config(true, 5000));
    // Counted after the first beat, so the second must carry 2; a total that was not reset would
    // show 5.
    Count(2);
    clock_.advance(1000ms);
    EXPECT_EQ(SavedIn(beats_.waitFor(2)), 2u);
    WaitForTimers(armed);
    // This timer was armed after the update, so it waits 5000 ms. Nothing was counted since the
    // second beat, hence the 0 in the third.
    clock_.advance(4999ms);
    EXPECT_EQ(beats_.size(), 2u);
    clock_.advance(1ms);
    EXPECT_EQ(SavedIn(beats_.waitFor(3)), 0u);
    WaitForTimers(armed);

    Count(7);
    check.stop();
    // Read without a wait: stop() must have delivered the last beat by the time it returns, and
    // that beat carries the 7 counted since the third.
    ASSERT_EQ(beats_.size(), 4u);
    const std::string last = beats_.waitFor(4);
    EXPECT_EQ(SavedIn(last), 7u);
    EXPECT_NE(last.find("\"entity.perf\""), std::string::npos) << last;
    // Two full intervals; a timer that outlived stop() would add a beat here.
    clock_.advance(10000ms);
    EXPECT_EQ(beats_.size(), 4u);
}

TEST_F(HealthCheckTest, WithHeartbeatsOffNothingStarts) {
    vantrel::IngestConfigProvider provider("cfg", Config(false, 1000));
    HealthCheck check(provider, counters_);
    check.setCallback([this](MetaEvent e) { beats_.add(std::move(e)); });
    check.start();
    // Neither the heartbeat's timer nor the sampler's is armed, and stop() below sends no last
    // beat either.
    EXPECT_EQ(clock_.pending(), 0u);
    clock_.advance(100000ms);
    check.stop();
    EXPECT_EQ(beats_.size(), 0u);
    EXPECT_FALSE(log_->has("Started Sampler"));
    EXPECT_FALSE(log_->has("Stopped Sampler"));
}

TEST_F(HealthCheckTest, ACallbackThatThrowsDoesNotEndTheHeartbeats) {
    vantrel::IngestConfigProvider provider("cfg", Config(true, 1000));
    HealthCheck check(provider, counters_);
    std::atomic<int> calls{0};
    check.setCallback([&](MetaEvent e) {
        // Thrown before the beat is stored, so beats_ holds only what later calls bring.
        if (++calls == 1) throw std::runtime_error("callback broke");
        beats_.add(std::move(e));
    });
    check.start();
    const size_t armed = clock_.pending();
    clock_.advance(1000ms);
    lumaris::testing::WaitUntil([&] { return log_->has("exception callback broke"); },
                                "the log line of the callback's exception");
    WaitForTimers(armed);
    clock_.advance(1000ms);
    // The first beat stored is the second one sent.
    beats_.waitFor(1);
    // Checked before stop(), whose last beat would be a further call.
    EXPECT_EQ(calls.load(), 2);
    check.stop();
}

}  // namespace
