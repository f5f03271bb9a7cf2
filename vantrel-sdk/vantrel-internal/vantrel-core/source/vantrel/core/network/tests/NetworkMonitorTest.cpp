/*
 * Checks the monitor's flag rules, its fallback to polling and its netlink listening. The fixture
 * makes the socket fail through test hooks, so start() falls back to the poller, whose reads
 * return the flags the test sets. A test clock drives the timers, but a poll it releases may run
 * on another thread, so the tests wait for a log line or an armed timer before they check results.
 * The last test uses no hooks and accepts whichever state the machine is in.
 */
#include "vantrel/core/network/NetworkMonitor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/dispatch/Timers.h"
#include "platform/reachability/Reachability.h"
#include "testing/support/Wait.h"
#include "testing/vantrel/CaptureLogger.h"

namespace vantrel {
namespace {

namespace reach = lumaris::platform::reachability;
using lumaris::testing::ScopedCaptureLogger;

TEST(NetworkState, TextForms) {
    // The enum has a fixed underlying type, so the cast of 2 is well defined although no
    // enumerator has that value.
    const std::pair<NetworkState, const char*> cases[] = {
        {NetworkState::offline, "offline"}, {NetworkState::online, "online"}, {NetworkState(2), "(unknown)"}};
    for (auto& [state, text] : cases) {
        std::ostringstream out;
        out << state;
        EXPECT_EQ(out.str(), text);
    }
}

TEST(NetworkMonitor, ReachabilityRuleTable) {
    using namespace reach;
    // Three flags together show the precedence: Reachable with ConnectionRequired is offline,
    // adding ConnectionOnDemand makes it online, and adding InterventionRequired turns it offline
    // again. The last two rows show that nothing counts without Reachable.
    const std::pair<uint32_t, NetworkState> cases[] = {
        {0, NetworkState::offline},
        {kReachable, NetworkState::online},
        {kReachable | kIsDirect, NetworkState::online},
        {kReachable | kConnectionRequired | kConnectionOnDemand, NetworkState::online},
        {kReachable | kConnectionRequired | kConnectionOnTraffic, NetworkState::online},
        {kReachable | kConnectionRequired | kInterventionRequired, NetworkState::offline},
        {kReachable | kConnectionRequired | kConnectionOnDemand | kInterventionRequired, NetworkState::offline},
        {kReachable | kConnectionRequired, NetworkState::offline},
        {kConnectionRequired, NetworkState::offline},
        {kConnectionOnDemand, NetworkState::offline},
    };
    for (auto& [flags, state] : cases) EXPECT_EQ(NetworkMonitor::stateFromFlags(flags), state) << flags;
}

TEST(NetworkMonitor, FlagNamesInTheirOrder) {
    EXPECT_EQ(NetworkMonitor::flagNames(0), "");
    // 0x20002 holds bits 1 and 17, which give the two names; the bit 0x40000000 has no name and
    // leaves no text or stray separator.
    EXPECT_EQ(NetworkMonitor::flagNames(0x20002 | 0x40000000),
              "kSCNetworkReachabilityFlagsReachable|kSCNetworkReachabilityFlagsIsDirect");
    // 0x3003f sets bits 0 to 5, 16 and 17, so all eight names appear, from the lowest bit to the
    // highest.
    EXPECT_EQ(NetworkMonitor::flagNames(0x3003f),
              "kSCNetworkReachabilityFlagsTransientConnection|kSCNetworkReachabilityFlagsReachable|"
              "kSCNetworkReachabilityFlagsConnectionRequired|kSCNetworkReachabilityFlagsConnectionOnTraffic|"
              "kSCNetworkReachabilityFlagsInterventionRequired|kSCNetworkReachabilityFlagsConnectionOnDemand|"
              "kSCNetworkReachabilityFlagsIsLocalAddress|kSCNetworkReachabilityFlagsIsDirect");
}

// The socket cannot be opened; the flags are what the test sets (nothing: unreadable).
class PollerFixture : public ::testing::Test {
protected:
    void SetUp() override {
        // Installed before create(), so that the monitor's start meets the failing socket. The
        // hooks capture the fixture and must not outlive it.
        reach::SetTestHooks({[] {
                                 errno = EPERM;
                                 return -1;
                             },
                             [this]() -> std::optional<uint32_t> {
                                 // A poll may read the flags on a dispatch thread while the test
                                 // changes them; the same mutex guards reported_.
                                 std::lock_guard lock(mutex_);
                                 return flags_;
                             }});
        monitor_ = NetworkMonitor::create();
        monitor_->setCallback([this](NetworkState state) {
            std::lock_guard lock(mutex_);
            reported_.push_back(state);
        });
    }
    void TearDown() override {
        // The monitor goes first: its destruction ends polling, so no poll can call a hook that is
        // being replaced.
        monitor_.reset();
        reach::SetTestHooks({});
    }
    void setFlags(std::optional<uint32_t> flags) {
        std::lock_guard lock(mutex_);
        flags_ = flags;
    }
    std::vector<NetworkState> reported() {
        std::lock_guard lock(mutex_);
        return reported_;
    }

    ScopedCaptureLogger logger_;
    lumaris::platform::dispatch::TestClock clock_;
    std::unique_ptr<NetworkMonitor> monitor_;
    std::mutex mutex_;
    // Zero is a readable state with no flag set, hence offline; an empty optional stands for a
    // failed read, which counts as online.
    std::optional<uint32_t> flags_ = 0u;
    std::vector<NetworkState> reported_;
};

TEST_F(PollerFixture, FallsBackToThePollerWhichPollsWhileOfflineAndIdlesOnline) {
    monitor_->start();
    EXPECT_EQ(logger_->messagesStartingWith("Failed to start network monitor").size(), 1u);
    EXPECT_TRUE(logger_->has("Starting network poller"));
    EXPECT_EQ(monitor_->state(), NetworkState::offline);
    EXPECT_TRUE(reported().empty());  // offline from the start: nothing to report
    // start() has already polled once on this thread, read offline and armed the next poll.
    ASSERT_EQ(clock_.pending(), 1u);

    // The interval is read when a poll is armed, so the pending one keeps its 30000 ms and 5000
    // applies from the one after it.
    EXPECT_EQ(monitor_->setPollInterval(5000), 30000u);
    clock_.advance(std::chrono::milliseconds(29999));
    EXPECT_EQ(clock_.pending(), 1u);
    clock_.advance(std::chrono::milliseconds(1));  // the 30000 ms poll: still offline
    lumaris::testing::WaitUntil([&] { return logger_->messagesStartingWith("network is offline").size() >= 2; },
                                "the second \"network is offline\" line, from the 30000 ms poll");
    // The log line is written before the next poll is armed. Without this second wait the clock
    // could advance too early and leave the new timer 5000 ms short.
    lumaris::testing::WaitUntil([&] { return clock_.pending() >= 1; }, "the poller to arm its next poll");

    setFlags(reach::kReachable);
    clock_.advance(std::chrono::milliseconds(5000));  // the new interval applies to the next poll
    // Two lines come from one poll: the monitor logs the change, then the poller logs what it
    // read. The second follows updateNetworkState(), so the callback has returned by then.
    lumaris::testing::WaitUntil([&] { return logger_->messagesStartingWith("network is online").size() >= 2; },
                                "the second \"network is online\" line, from the 5000 ms poll");
    EXPECT_EQ(reported(), std::vector<NetworkState>{NetworkState::online});
    EXPECT_EQ(clock_.pending(), 0u);  // idle once online

    // startPoller on an idle poller polls at once, on this thread.
    setFlags(0u);
    monitor_->startPoller();
    EXPECT_EQ(reported(), (std::vector<NetworkState>{NetworkState::online, NetworkState::offline}));
    EXPECT_EQ(clock_.pending(), 1u);
    // A poll is armed, so this call returns early and does not add a second timer.
    monitor_->startPoller();
    EXPECT_TRUE(logger_->has("Network poller timer is already running"));
    EXPECT_EQ(clock_.pending(), 1u);

    monitor_->stop();  // not listening: nothing
    EXPECT_FALSE(logger_->has("Stopping network monitor"));
    monitor_.reset();
    EXPECT_TRUE(logger_->has("Begin Stopping network poller"));
    EXPECT_TRUE(logger_->has("End Stopping network poller"));
}

TEST_F(PollerFixture, UnreadableReachabilityCountsAsOnline) {
    setFlags(std::nullopt);
    monitor_->start();
    EXPECT_EQ(monitor_->state(), NetworkState::online);
    EXPECT_EQ(reported(), std::vector<NetworkState>{NetworkState::online});
    // The monitor logs the change from its initial offline state, and the poller logs its reading.
    EXPECT_EQ(logger_->messagesStartingWith("network is online").size(), 2u);  // netmon and netpoll
    EXPECT_EQ(clock_.pending(), 0u);
}

TEST_F(PollerFixture, AFailedStartTriesAgainAndReplacesThePoller) {
    monitor_->start();
    monitor_->start();
    EXPECT_EQ(logger_->messagesStartingWith("Failed to start network monitor").size(), 2u);
    EXPECT_EQ(logger_->messagesStartingWith("Starting network poller").size(), 2u);
    EXPECT_TRUE(logger_->has("End Stopping network poller"));  // the first poller went
    EXPECT_EQ(clock_.pending(), 2u);                            // its timer stays armed but is dropped
    clock_.advance(std::chrono::milliseconds(30000));
    // The advance releases both timers, but the dropped one does not poll; the new poller reads
    // offline and arms again.
    lumaris::testing::WaitUntil([&] { return clock_.pending() >= 1; }, "the new poller to arm its next poll");
    EXPECT_TRUE(reported().empty());
}

TEST(NetworkMonitor, ListensThroughNetlinkAndReportsOnlyChanges) {
    ScopedCaptureLogger logger;
    auto monitor = NetworkMonitor::create();
    std::atomic<int> calls{0};
    monitor->setCallback([&](NetworkState) { ++calls; });
    monitor->start();
    EXPECT_FALSE(logger->has("Starting network poller"));
    EXPECT_EQ(monitor->queryState(), monitor->state());
    // The stored state begins as offline, so a machine that is online gives one report and an
    // offline one gives none.
    EXPECT_EQ(calls.load(), monitor->state() == NetworkState::online ? 1 : 0);

    monitor->start();  // already listening
    EXPECT_EQ(logger->messagesStartingWith("Starting network monitor").size(), 1u);
    monitor->updateNetworkState(monitor->state());  // no change: no line, no call
    // With no poller running, these lines come from the monitor alone, one for each reported
    // change.
    EXPECT_EQ(logger->messagesStartingWith("network is ").size(), size_t(calls.load()));
    monitor->startPoller();  // no poller: nothing
    monitor->stop();
    monitor->stop();
    EXPECT_EQ(logger->messagesStartingWith("Stopping network monitor").size(), 1u);
}

}  // namespace
}  // namespace vantrel
