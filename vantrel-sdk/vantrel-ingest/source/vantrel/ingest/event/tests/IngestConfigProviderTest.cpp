/*
 * Drives a config provider with a hand-advanced TestClock, so refresh times are exact and no test
 * sleeps through a ttl. Calls supplies both callbacks: fetch numbers its results and update counts
 * notifications. After scheduleNextUpdate a test waits for the timer to be armed, advances the
 * clock, then waits for the counts before it reads the config. Clock and Calls are declared ahead
 * of the provider, so they outlive the callbacks that refer to them.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>

#include "platform/dispatch/Timers.h"
#include "testing/support/Wait.h"
#include "testing/vantrel/CaptureLogger.h"
#include "vantrel/ingest/event/IngestConfig.h"

namespace {

using lumaris::platform::dispatch::TestClock;
using lumaris::testing::ScopedCaptureLogger;
using vantrel::IngestConfigProvider;
using vantrel::service::config::ingest::Config;
using namespace std::chrono_literals;

// Counts fetches and updates; a fetch may be told to throw.
struct Calls {
    std::mutex mutex;
    std::condition_variable changed;
    int fetches = 0;
    int updates = 0;
    int throwAt = -1;  // the fetch number that throws
    // In milliseconds: with 2000, advancing 1999ms fetches nothing and one more millisecond does.
    uint64_t ttl = 2000;

    Config fetch(const std::string& guid) {
        std::lock_guard lock(mutex);
        ++fetches;
        changed.notify_all();
        // The count is raised and announced before the throw, so waitFor also sees a failed fetch.
        if (fetches == throwAt) throw std::runtime_error("fetch failed");
        Config config = vantrel::service::config::ingest::defaultConfig();
        config.configService.ttl = ttl;
        // The fetch number shows which fetch a config came from: the third fetch for "g" gives
        // "g-3".
        config.project = guid + "-" + std::to_string(fetches);
        return config;
    }
    void update() {
        std::lock_guard lock(mutex);
        ++updates;
        changed.notify_all();
    }
    // Both numbers are minimums, so a test that needs an exact count must check it separately.
    void waitFor(int wantedFetches, int wantedUpdates) {
        std::unique_lock lock(mutex);
        lumaris::testing::WaitOn(changed, lock, [&] { return fetches >= wantedFetches && updates >= wantedUpdates; },
                                 std::to_string(wantedFetches) + " config fetch(es) and " + std::to_string(wantedUpdates) +
                                     " update(s) from the provider");
    }
};

// Waits until the next refresh is armed.
void WaitForArmed(const TestClock& clock) {
    lumaris::testing::WaitUntil([&] { return clock.pending() == 1; }, "the provider to arm its next refresh");
}

TEST(IngestConfigProvider, FetchesAtConstructionThenEveryTtlUpdatingAfterTimedFetchesOnly) {
    TestClock clock;
    Calls calls;
    IngestConfigProvider provider("guid", [&](const std::string& g) { return calls.fetch(g); }, [&] { calls.update(); });
    EXPECT_EQ(calls.fetches, 1);
    EXPECT_EQ(calls.updates, 0);
    EXPECT_EQ(provider.getConfig().project, "guid-1");
    EXPECT_EQ(clock.pending(), 0u);

    provider.scheduleNextUpdate();
    WaitForArmed(clock);
    clock.advance(1999ms);
    EXPECT_EQ(clock.pending(), 1u);
    EXPECT_EQ(calls.fetches, 1);
    clock.advance(1ms);
    calls.waitFor(2, 1);
    // The update callback having run does not show that the next timer exists; advancing too early
    // would leave the following fetch short of its ttl.
    WaitForArmed(clock);
    EXPECT_EQ(provider.getConfig().project, "guid-2");
    clock.advance(2000ms);
    calls.waitFor(3, 2);
    WaitForArmed(clock);
    EXPECT_EQ(provider.getConfig().project, "guid-3");
}

TEST(IngestConfigProvider, FailedRefreshIsLoggedAndRefreshingGoesOn) {
    TestClock clock;
    ScopedCaptureLogger logger;
    Calls calls;
    // Fetch 1 happens in the constructor, so 2 is the first timed fetch.
    calls.throwAt = 2;
    IngestConfigProvider provider("g", [&](const std::string& g) { return calls.fetch(g); }, [&] { calls.update(); });
    provider.scheduleNextUpdate();
    WaitForArmed(clock);
    clock.advance(2000ms);
    calls.waitFor(2, 0);
    WaitForArmed(clock);
    // A failed fetch leaves the previous config in place and skips the update callback.
    EXPECT_EQ(provider.getConfig().project, "g-1");
    EXPECT_EQ(calls.updates, 0);
    EXPECT_FALSE(logger->messagesStartingWith("exception fetch failed").empty());
    clock.advance(2000ms);
    calls.waitFor(3, 1);
    EXPECT_EQ(provider.getConfig().project, "g-3");
}

TEST(IngestConfigProvider, DestroyedWithARefreshPendingFetchesNoMore) {
    TestClock clock;
    Calls calls;
    {
        IngestConfigProvider provider("g", [&](const std::string& g) { return calls.fetch(g); }, [&] { calls.update(); });
        provider.scheduleNextUpdate();
        WaitForArmed(clock);
    }
    // Five ttls of 2000ms pass, enough to fire a timer that had survived the provider.
    clock.advance(10000ms);
    std::lock_guard lock(calls.mutex);
    EXPECT_EQ(calls.fetches, 1);
    EXPECT_EQ(calls.updates, 0);
}

TEST(IngestConfigProvider, FixedRecordProviderNeverArmsARefresh) {
    TestClock clock;
    IngestConfigProvider provider("g", vantrel::service::config::ingest::defaultConfig());
    provider.scheduleNextUpdate();
    EXPECT_EQ(clock.pending(), 0u);
    EXPECT_EQ(provider.read([](const Config& c) { return c.batchSize; }), 50u);
}

TEST(IngestConfigProvider, ConstructionWithoutFetchFunctionThrows) {
    // Construction fetches at once, so calling the empty std::function throws here and not at a
    // later refresh.
    EXPECT_THROW(IngestConfigProvider("g", IngestConfigProvider::FetchCallback(), nullptr), std::bad_function_call);
}

}  // namespace
