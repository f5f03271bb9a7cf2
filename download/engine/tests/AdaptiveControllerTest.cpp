/*
 * Checks how the number of active download threads follows the measured rate. A table first tests
 * adaptiveTransition() on its own; the Controller fixture then drives a whole AdaptiveController
 * with a scripted clock and byte count, so that many seconds pass without waiting. start() has to
 * come first, because it creates the controller; step() or next() then moves time forward. The
 * tests compare rates, states, active threads and the statistics sent with values worked out by
 * hand.
 */
#include "download/engine/AdaptiveController.h"

#include <gtest/gtest.h>

#include <ostream>

#include "download/engine/DownloadGlobalData.h"
#include "download/engine/DownloadThreadPool.h"
#include "download/engine/EngineLog.h"
#include "download/engine/FileSerializerJob.h"
#include "download/engine/tests/EngineHarness.h"
#include "download/engine/tests/TestSupport.h"

namespace gde {
namespace {

using testing::EngineHarness;
using testing::EngineLogLines;
using testing::RecordingIntercept;

// --- the state machine ---

struct TransitionCase {
    uint32_t state;
    Divergence divergence;
    uint32_t stability;
    uint32_t lastProbe;
    AdaptiveTransition expected;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// TransitionCase. It makes a failing row readable by its state names.
void PrintTo(const TransitionCase& c, std::ostream* os) {
    *os << adaptiveStateName(c.state) << " divergence " << c.divergence << " stability " << c.stability
        << " lastProbe " << adaptiveStateName(c.lastProbe);
}

class Transitions : public ::testing::TestWithParam<TransitionCase> {};

TEST_P(Transitions, FollowTheTable) {
    const TransitionCase& c = GetParam();
    AdaptiveTransition next = adaptiveTransition(c.state, c.divergence, c.stability, c.lastProbe);
    // Four separate EXPECTs, so that a wrong row shows each field that differs and not just the
    // first.
    EXPECT_EQ(next.state, c.expected.state);
    EXPECT_EQ(next.result, c.expected.result);
    EXPECT_EQ(next.stabilityCount, c.expected.stabilityCount);
    EXPECT_EQ(next.lastProbe, c.expected.lastProbe);
}

// Short names that keep each row of the table on one line.
constexpr Divergence E = kEqualDivergence;
constexpr Divergence P = kPositiveDivergence;
constexpr Divergence N = kNegativeDivergence;
constexpr uint32_t kRemove = kRemoveThread;
constexpr uint32_t kHold = kHoldThreads;
constexpr uint32_t kAdd = kAddThread;

// A row reads state, divergence, stability count and last probe, then the expected state, thread
// action, stability count and last probe. For example, NOP with an equal divergence and a count of
// 0 holds and counts 1; with a count of 1 it probes, and the kind of probe alternates: after
// PROBE_EXCITE comes PROBE_DAMP, which removes a thread. State 9 is not a known state and is
// expected to act like NOP.
INSTANTIATE_TEST_SUITE_P(
    Table, Transitions,
    ::testing::Values(
        // Equal
        TransitionCase{DAMP, E, 5, PROBE_EXCITE, {DAMP, kRemove, 0, PROBE_EXCITE}},
        TransitionCase{NOP, E, 0, PROBE_EXCITE, {NOP, kHold, 1, PROBE_EXCITE}},
        TransitionCase{NOP, E, 1, PROBE_EXCITE, {PROBE_DAMP, kRemove, 0, PROBE_DAMP}},
        TransitionCase{NOP, E, 1, PROBE_DAMP, {PROBE_EXCITE, kAdd, 0, PROBE_EXCITE}},
        TransitionCase{EXCITE, E, 3, PROBE_EXCITE, {NOP, kHold, 0, PROBE_EXCITE}},
        TransitionCase{PROBE_EXCITE, E, 0, PROBE_EXCITE, {NOP, kRemove, 0, PROBE_EXCITE}},
        TransitionCase{PROBE_DAMP, E, 0, PROBE_DAMP, {DAMP, kRemove, 0, PROBE_DAMP}},
        TransitionCase{9, E, 0, PROBE_EXCITE, {NOP, kHold, 1, PROBE_EXCITE}},
        // Positive
        TransitionCase{DAMP, P, 1, PROBE_EXCITE, {DAMP, kRemove, 0, PROBE_EXCITE}},
        TransitionCase{NOP, P, 1, PROBE_EXCITE, {EXCITE, kAdd, 0, PROBE_EXCITE}},
        TransitionCase{EXCITE, P, 0, PROBE_EXCITE, {EXCITE, kAdd, 0, PROBE_EXCITE}},
        TransitionCase{PROBE_EXCITE, P, 0, PROBE_EXCITE, {EXCITE, kAdd, 0, PROBE_EXCITE}},
        TransitionCase{PROBE_DAMP, P, 0, PROBE_DAMP, {DAMP, kRemove, 0, PROBE_DAMP}},
        // Negative
        TransitionCase{DAMP, N, 0, PROBE_EXCITE, {EXCITE, kAdd, 0, PROBE_EXCITE}},
        TransitionCase{NOP, N, 1, PROBE_EXCITE, {DAMP, kRemove, 0, PROBE_EXCITE}},
        TransitionCase{EXCITE, N, 0, PROBE_EXCITE, {DAMP, kRemove, 0, PROBE_EXCITE}},
        TransitionCase{PROBE_EXCITE, N, 0, PROBE_EXCITE, {NOP, kRemove, 0, PROBE_EXCITE}},
        TransitionCase{PROBE_DAMP, N, 0, PROBE_DAMP, {NOP, kAdd, 0, PROBE_DAMP}}));

TEST(AdaptiveStateNames, AreThoseOfTheStatistics) {
    EXPECT_STREQ(adaptiveStateName(DAMP), "DAMP");
    EXPECT_STREQ(adaptiveStateName(NOP), "NOP");
    EXPECT_STREQ(adaptiveStateName(EXCITE), "EXCITE");
    EXPECT_STREQ(adaptiveStateName(PROBE_EXCITE), "PROBE_EXCITE");
    EXPECT_STREQ(adaptiveStateName(PROBE_DAMP), "PROBE_DAMP");
    // An unknown value gets the name of NOP, in line with the row for state 9 in the table.
    EXPECT_STREQ(adaptiveStateName(17), "NOP");
}

// --- the controller over a scripted rate table ---

class Controller : public ::testing::Test {
protected:
    // threads in the pool, active at the start, and the connection limit.
    void start(uint32_t threads, uint32_t active, uint64_t connections, uint8_t activation = 1) {
        DownloadInput in = h.input();
        in.preference.connectionCount = connections;
        in.adaptiveThreadActivation = activation;
        // A failed ASSERT leaves only start(), not the test that called it; the controller is then
        // still null.
        ASSERT_TRUE(h.data->init(in));
        h.data->addDLEIntercept(NOTIFY_ADAPTIVE_STATS, &stats);
        ASSERT_TRUE(pool.init(threads));
        for (uint32_t i = 0; i < active; ++i)
            pool.activateNext();
        controller = std::make_unique<AdaptiveController>(pool, *h.data);
    }

    // One step at this second with this network byte count.
    void step(uint64_t second, uint64_t bytes) {
        // The clock and the byte count are set before the step, since the rate is worked out from
        // both.
        h.clock = second;
        h.data->networkBytes = bytes;
        controller->adaptiveStep();
    }

    // Steps one second apart at a constant rate (kilobytes per second) until the controller decides.
    int stepUntilDecided(uint64_t rate, int limit = 100) {
        for (int i = 1; i <= limit; ++i) {
            next(rate);
            // tickCount() goes back to 0 in the step that decides. decided() alone is not enough,
            // as it can still be true from an earlier decision.
            if (controller->decided() && controller->tickCount() == 0) return i;
        }
        // No decision within the limit; no expected step count can match this.
        return -1;
    }
    void next(uint64_t rate) {
        second_ += 1;
        // The counter is cumulative: a rate of 800 adds 800000 bytes for each second.
        bytes_ += rate * 1000;
        step(second_, bytes_);
    }

    // The order matters: pool is built from the job pool inside h, and members are destroyed in
    // reverse, so the controller goes before the pool and the data it refers to.
    EngineHarness h;
    DownloadThreadPool pool{h.data->getJobPool()};
    RecordingIntercept stats;
    std::unique_ptr<AdaptiveController> controller;
    uint64_t second_ = 1000;
    uint64_t bytes_ = 0;
};

TEST_F(Controller, RateIsMeasuredOncePerSecond) {
    start(1, 1, 1);
    step(100, 0);
    EXPECT_EQ(controller->lastSampleTime(), 100u);
    EXPECT_EQ(controller->lastRate(), 0u);
    step(101, 2000000);
    EXPECT_EQ(controller->lastRate(), 2000u);
    // A second step within the same second gives a rate of 0 and does not move the base of the
    // next measurement. The step at 103 therefore counts from 2000000 bytes at second 101: 3000000
    // bytes in 2 s are 1500 kilobytes per second. It still counts as a sample, which makes four.
    step(101, 3000000);
    EXPECT_EQ(controller->lastRate(), 0u);
    EXPECT_EQ(controller->lastSampleTime(), 101u);
    step(103, 5000000);
    EXPECT_EQ(controller->lastRate(), 1500u);
    EXPECT_EQ(controller->sampleCount(), 4u);
}

TEST_F(Controller, MovingMeanAndVarianceOfTheMeans) {
    start(1, 1, 1);
    step(100, 0);
    step(101, 2000000);
    // The rates 0 and 2000 have the mean 1000. The moving means so far are 0 and 1000, so their
    // mean is 500 and their variance (500 * 500 + 500 * 500) / 2 = 250000.
    EXPECT_EQ(controller->movingMean(), 1000u);
    EXPECT_EQ(controller->meanOfMeans(), 500u);
    EXPECT_EQ(controller->variance(), 250000u);
    // Eight samples: the first (rate 0) leaves the ring.
    for (uint64_t s = 102; s <= 108; ++s)
        step(s, 2000000 * (s - 100));
    // Nine steps were made, from second 100 to 108, but the count stays at 8. With the first rate
    // of 0 gone, only rates of 2000 are left.
    EXPECT_EQ(controller->sampleCount(), 8u);
    EXPECT_EQ(controller->movingMean(), 2000u);
}

TEST_F(Controller, DecisionWaitsForTheActiveThreadsQuarterPlusFour) {
    // Four active threads give 4 / 4 + 4 = 5 ticks that pass without a decision; the sixth step
    // decides. With one to three active threads the quarter rounds down to 0, so the fifth step
    // decides, as the tests below expect.
    start(4, 4, 4);
    for (int i = 1; i <= 5; ++i)
        next(0);
    EXPECT_EQ(controller->tickCount(), 5u);
    EXPECT_FALSE(controller->decided());
    EXPECT_EQ(controller->state(), static_cast<uint32_t>(EXCITE));
    next(0);
    EXPECT_TRUE(controller->decided());
    EXPECT_EQ(controller->tickCount(), 0u);
    EXPECT_EQ(controller->state(), static_cast<uint32_t>(NOP));
    EXPECT_EQ(pool.getActiveCount(), 4u);
}

TEST_F(Controller, FlatRateProbesByRemovingAThreadFirst) {
    EngineLogLines lines;
    start(3, 2, 3);
    EXPECT_EQ(stepUntilDecided(0), 5);  // EXCITE, flat: hold
    EXPECT_EQ(controller->state(), static_cast<uint32_t>(NOP));
    EXPECT_EQ(stepUntilDecided(0), 5);  // NOP, flat once: hold
    EXPECT_EQ(controller->stabilityCount(), 1u);
    EXPECT_EQ(pool.getActiveCount(), 2u);
    EXPECT_EQ(stepUntilDecided(0), 5);  // flat twice: probe by removing
    EXPECT_EQ(controller->state(), static_cast<uint32_t>(PROBE_DAMP));
    EXPECT_EQ(controller->lastProbe(), static_cast<uint32_t>(PROBE_DAMP));
    EXPECT_EQ(pool.getActiveCount(), 1u);
    // Of threads 0 and 1, the one with the higher index was switched off.
    EXPECT_FALSE(pool.isActive(1));
    EXPECT_TRUE(lines.has(kEngineInfo, "decrementing the thread count. now the active thread count is 1"));
    EXPECT_TRUE(lines.has(kEngineTrace, "probe damping the system - 2"));
}

TEST_F(Controller, RemovingTheLastThreadHoldsInstead) {
    start(2, 1, 2);
    stepUntilDecided(0);
    stepUntilDecided(0);
    stepUntilDecided(0);  // the probe would remove the only thread
    // decidedState() keeps what the transition chose, while state() shows NOP because the removal
    // could not be carried out.
    EXPECT_EQ(controller->decidedState(), static_cast<uint32_t>(PROBE_DAMP));
    EXPECT_EQ(controller->state(), static_cast<uint32_t>(NOP));
    EXPECT_EQ(pool.getActiveCount(), 1u);
}

TEST_F(Controller, GrowingRateAddsAThread) {
    EngineLogLines lines;
    start(3, 2, 3);
    // Only a lower bound is checked: more than 8 steps, where a rate of 0 with two active threads
    // needs 5.
    EXPECT_GT(stepUntilDecided(800), 8);
    EXPECT_EQ(controller->divergenceLabel(), "Positive Divergence");
    EXPECT_EQ(controller->state(), static_cast<uint32_t>(EXCITE));
    EXPECT_EQ(pool.getActiveCount(), 3u);
    // Threads 0 and 1 were active from the start, so the added one is index 2.
    EXPECT_TRUE(pool.isActive(2));
    EXPECT_TRUE(lines.has(kEngineInfo, "incrementing the thread. now the active thread count is 3"));
}

TEST_F(Controller, AddingBeyondTheConnectionLimitHoldsInstead) {
    // Both threads of the pool are active and the limit is 2 connections, so the chosen EXCITE has
    // no thread to add and the state falls back to NOP.
    start(2, 2, 2);
    stepUntilDecided(800);
    EXPECT_EQ(controller->decidedState(), static_cast<uint32_t>(EXCITE));
    EXPECT_EQ(controller->state(), static_cast<uint32_t>(NOP));
    EXPECT_EQ(pool.getActiveCount(), 2u);
}

TEST_F(Controller, UnstableRateDecidesNothing) {
    start(3, 2, 3);
    // Eight seconds slow, eight fast: the moving mean never settles.
    for (int i = 0; i < 40; ++i)
        next((i / 8) % 2 == 0 ? 10 : 5000);
    // The rate counts as unstable while the variance is above the square of a tenth of the mean:
    // for a mean of 1000 that is 100 * 100 = 10000. All 40 steps go by without a decision, so the
    // state is still the EXCITE it began with.
    EXPECT_GT(controller->variance(), (controller->meanOfMeans() / 10) * (controller->meanOfMeans() / 10));
    EXPECT_FALSE(controller->decided());
    EXPECT_EQ(controller->state(), static_cast<uint32_t>(EXCITE));
    EXPECT_EQ(pool.getActiveCount(), 2u);
}

TEST_F(Controller, DiskBacklogRemovesAThreadEvenWhileUnstable) {
    std::vector<AdaptiveStatsPayload> payloads;
    RecordingIntercept capture([&](uint32_t, void* data, uint32_t) {
        // Copied during the call, because the test reads the values only after the steps are done.
        payloads.push_back(*static_cast<const AdaptiveStatsPayload*>(data));
        return 0;
    });
    start(3, 3, 3);
    h.data->addDLEIntercept(NOTIFY_ADAPTIVE_STATS, &capture);
    // 501 queued serialization jobs are enough to count as a backlog here.
    for (int i = 0; i < 501; ++i)
        h.data->getJobPool().enqueueJob(std::make_unique<FileSerializerJob>(i), kSerializationJobKind);
    // Five steps, because three active threads give 3 / 4 + 4 = 4 ticks before the decision. The
    // rate jumps between 10 and 5000 to keep the variance above the limit, so the removal can come
    // only from the backlog.
    for (int i = 0; i < 5; ++i)
        next(i % 2 == 0 ? 10 : 5000);
    EXPECT_GT(controller->variance(), (controller->meanOfMeans() / 10) * (controller->meanOfMeans() / 10));
    EXPECT_TRUE(controller->decided());
    EXPECT_EQ(controller->state(), static_cast<uint32_t>(DAMP));
    EXPECT_EQ(pool.getActiveCount(), 2u);
    // One more step, whose payload shows the decision of the fifth; with one payload for each step
    // that makes six.
    next(10);
    ASSERT_EQ(payloads.size(), 6u);
    EXPECT_STREQ(payloads.back().backlogState, "DAMP");
    EXPECT_STREQ(payloads.back().decidedState, "NOP");
}

TEST_F(Controller, WithoutActivationOnlyStatisticsAreSent) {
    start(3, 2, 3, 0);
    for (int i = 0; i < 30; ++i)
        next(i < 15 ? 0 : 900);
    EXPECT_EQ(stats.callsOf(NOTIFY_ADAPTIVE_STATS).size(), 30u);
    EXPECT_EQ(pool.getActiveCount(), 2u);
    EXPECT_FALSE(controller->decided());
    // Without decisions nothing sets the tick count back, so it equals the number of steps.
    EXPECT_EQ(controller->tickCount(), 30u);
}

TEST_F(Controller, StatisticsCarryTheLastDecision) {
    std::vector<AdaptiveStatsPayload> payloads;
    RecordingIntercept capture([&](uint32_t, void* data, uint32_t size) {
        // The size is checked before the pointer is read as this type.
        EXPECT_EQ(size, sizeof(AdaptiveStatsPayload));
        payloads.push_back(*static_cast<const AdaptiveStatsPayload*>(data));
        return 0;
    });
    start(3, 2, 3);
    h.data->addDLEIntercept(NOTIFY_ADAPTIVE_STATS, &capture);
    stepUntilDecided(0);
    // The step after the decision, so that its payload carries the result.
    next(0);
    const AdaptiveStatsPayload& last = payloads.back();
    EXPECT_STREQ(last.decidedState, "NOP");
    EXPECT_STREQ(last.backlogState, "NOP");
    EXPECT_STREQ(last.divergenceLabel, "Equal Divergence");
    EXPECT_EQ(last.decided, 1);
    // The first payload was sent before any decision: the state reads NOP, the divergence label is
    // empty and decided is 0.
    EXPECT_STREQ(payloads.front().decidedState, "NOP");
    EXPECT_STREQ(payloads.front().divergenceLabel, "");
    EXPECT_EQ(payloads.front().decided, 0);
}

}  // namespace
}  // namespace gde
