/*
 * Checks how the session's log level is read from an environment variable, and how a provider
 * refreshes its configuration on a timer. The level tests set the variable for a scope and load
 * again, and because the applied level outlives a load they first put it in a known state. The
 * provider test feeds configurations through a callback, moves a test clock by one ttl and waits
 * for the update callback before it reads the counters.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/dispatch/Timers.h"
#include "testing/support/Wait.h"
#include "testing/vantrel/CaptureLogger.h"
#include "vantrel/ingest/session/SessionConfigProvider.h"

namespace {

using lumaris::platform::dispatch::TestClock;
using lumaris::testing::ScopedCaptureLogger;
using vantrel::LogLevel;
using vantrel::SessionConfigProvider;
using namespace std::chrono_literals;

// Sets the variable (or removes it) for the scope and restores what was there.
class EnvScope {
public:
    EnvScope(const char* name, std::optional<std::string> value) : name_(name) {
        // Copied into a string because setenv or unsetenv may invalidate the pointer getenv
        // returned.
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) setenv(name, value->c_str(), 1);
        else unsetenv(name);
    }
    ~EnvScope() {
        if (old_) setenv(name_, old_->c_str(), 1);
        else unsetenv(name_);
    }

private:
    // Only the pointer is kept, so the name must outlive the scope; a string literal does.
    const char* name_;
    std::optional<std::string> old_;
};

constexpr const char* kVariable = "VANTREL_CONFIG_RESERVED_LOG_LEVEL";

// The process-wide record keeps the last applied level: every row starts from a known level.
LogLevel LevelAfter(const std::optional<std::string>& value) {
    {
        EnvScope reset(kVariable, "info");
        vantrel::loadSessionConfig();
    }
    // Opened after the reset scope has closed, so what it saves and later restores is the caller's
    // value and not "info".
    EnvScope scope(kVariable, value);
    return vantrel::loadSessionConfig().level;
}

TEST(LoadSessionConfig, LevelComesFromTheVariable) {
    struct Row {
        std::optional<std::string> value;
        LogLevel expected;
        const char* warning;
    };
    // Rows that expect info without a warning show the level left by the reset: for "5", info is
    // applied first, the load of "5" does not change it, and info comes back.
    const Row rows[] = {
        {std::nullopt, LogLevel::info, nullptr},
        {"trace", LogLevel::trace, nullptr},
        {"debug", LogLevel::debug, nullptr},
        {"\"warn\"", LogLevel::warn, nullptr},
        {"Trace", LogLevel::error, "unknown loglevel: Trace defaulting to error"},
        {"DEBUG", LogLevel::error, "unknown loglevel: DEBUG defaulting to error"},
        {"", LogLevel::error, "unknown loglevel:  defaulting to error"},
        {"true", LogLevel::info, nullptr},
        {"5", LogLevel::info, nullptr},
        {"[1]", LogLevel::info, nullptr},
        // A double quote inside is escaped when the value is quoted: an unknown name, not a parse failure.
        {"de\"bug", LogLevel::error, "unknown loglevel: de\"bug defaulting to error"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.value.value_or("<unset>"));
        // A fresh capture per row, so a warning logged for an earlier row cannot satisfy this one.
        ScopedCaptureLogger logger;
        EXPECT_EQ(LevelAfter(row.value), row.expected);
        if (row.warning) EXPECT_TRUE(logger->has(row.warning));
        EXPECT_TRUE(logger->messagesStartingWith("failed to parse config").empty());
    }
}

TEST(LoadSessionConfig, AnAppliedLevelStaysWhenTheVariableGoes) {
    {
        EnvScope scope(kVariable, "debug");
        EXPECT_EQ(vantrel::loadSessionConfig().level, LogLevel::debug);
    }
    // Removes the variable altogether, so the debug seen below can only come from the level
    // applied in the closed scope.
    EnvScope unset(kVariable, std::nullopt);
    EXPECT_EQ(vantrel::loadSessionConfig().level, LogLevel::debug);
    EXPECT_EQ(vantrel::loadSessionConfig().retryInterval.size(), 4u);
}

struct Calls {
    std::mutex mutex;
    std::condition_variable changed;
    int fetches = 0;
    int updates = 0;
    // Tests a running total under the mutex, so an update that came before the call still ends the
    // wait.
    void waitFor(int wantedUpdates) {
        std::unique_lock lock(mutex);
        lumaris::testing::WaitOn(changed, lock, [&] { return updates >= wantedUpdates; },
                                 std::to_string(wantedUpdates) + " config update(s) from the provider");
    }
};

TEST(SessionConfigProvider, RefreshesEveryTtlAndAppliesTheLevelToTheLogger) {
    TestClock clock;
    ScopedCaptureLogger logger(LogLevel::trace);
    Calls calls;
    std::atomic<LogLevel> next{LogLevel::warn};
    SessionConfigProvider provider(
        [&] {
            std::lock_guard lock(calls.mutex);
            ++calls.fetches;
            auto config = vantrel::service::config::session::defaultConfig();
            config.ttl = 2000;
            config.level = next.load();
            return config;
        },
        [&] {
            std::lock_guard lock(calls.mutex);
            ++calls.updates;
            calls.changed.notify_all();
        });
    // The constructor fetches once by itself and applies the level to the logger, but does not
    // report that first fetch as an update.
    EXPECT_EQ(calls.fetches, 1);
    EXPECT_EQ(calls.updates, 0);
    EXPECT_EQ(logger->getLevel(), LogLevel::warn);

    next = LogLevel::debug;
    provider.scheduleNextUpdate();
    // The timer must be armed before the clock moves; a timer armed after the advance would be due
    // at 4000 ms and would not fire.
    lumaris::testing::WaitUntil([&] { return clock.pending() == 1; }, "the provider to arm its refresh timer");
    clock.advance(2000ms);
    calls.waitFor(1);
    EXPECT_EQ(calls.fetches, 2);
    EXPECT_EQ(logger->getLevel(), LogLevel::debug);
    // Index 3 gives 900000 and so does 17: an index past the end of the table stays at the longest
    // interval.
    EXPECT_EQ(provider.retryInterval(0), 30000u);
    EXPECT_EQ(provider.retryInterval(3), 900000u);
    EXPECT_EQ(provider.retryInterval(17), 900000u);
    // The callbacks use locals of this test by reference; these are declared before the provider,
    // so they also outlive it.
    provider.stop();
}

}  // namespace
