#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <latch>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/dispatch/Pool.h"
#include "platform/dispatch/SerialQueue.h"
#include "platform/dispatch/Timers.h"
#include "testing/support/RunProcess.h"

namespace dispatch = lumaris::platform::dispatch;
using namespace std::chrono_literals;

namespace {

std::string ThreadName() {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return name;
}

}  // namespace

TEST(DispatchSerialQueue, RunsTasksOneAtATimeInOrderOnPoolThreads) {
    constexpr int kTasks = 2000;
    dispatch::SerialQueue queue;
    std::vector<int> order;
    std::atomic<int> running{0};
    std::atomic<int> overlaps{0};
    std::string threadName;
    std::latch done(kTasks);
    for (int i = 0; i < kTasks; ++i) {
        queue.async([&, i] {
            if (++running > 1) ++overlaps;
            order.push_back(i);
            if (i == 0) threadName = ThreadName();
            --running;
            done.count_down();
        });
    }
    done.wait();
    EXPECT_EQ(overlaps.load(), 0);
    ASSERT_EQ(order.size(), static_cast<size_t>(kTasks));
    for (int i = 0; i < kTasks; ++i)
        ASSERT_EQ(order[i], i);
    EXPECT_EQ(threadName.rfind("dispatch-", 0), 0u) << threadName;
}

TEST(DispatchSerialQueue, QueuingDoesNotWaitForARunningTask) {
    dispatch::SerialQueue queue;
    std::latch release(1);
    std::latch done(101);
    queue.async([&] {
        release.wait();
        done.count_down();
    });
    // Would never return if queuing waited for the blocked task.
    for (int i = 0; i < 100; ++i)
        queue.async([&] { done.count_down(); });
    release.count_down();
    done.wait();
}

TEST(DispatchSerialQueue, FortyBlockedQueuesDoNotStarveTheOneThatReleasesThem) {
    constexpr int kBlocked = 40;
    std::vector<std::unique_ptr<dispatch::SerialQueue>> queues;
    std::latch open(1);
    std::latch allWaiting(kBlocked);
    std::latch finished(kBlocked + 1);
    for (int i = 0; i < kBlocked; ++i) {
        queues.push_back(std::make_unique<dispatch::SerialQueue>());
        queues.back()->async([&] {
            allWaiting.count_down();
            open.wait();
            finished.count_down();
        });
    }
    allWaiting.wait();
    dispatch::SerialQueue opener;
    opener.async([&] {
        open.count_down();
        finished.count_down();
    });
    finished.wait();
    EXPECT_GE(dispatch::Pool::global().threadCount(), static_cast<size_t>(kBlocked + 1));
}

TEST(DispatchPool, GrowsOnlyWhileEveryWorkerIsBusyAndReportsItsCap) {
    std::mutex mutex;
    std::vector<std::string> notices;
    dispatch::PoolOptions options;
    options.name = "growth";
    options.minThreads = 2;
    options.maxThreads = 4;
    options.onCapReached = [&](const std::string& text) {
        std::lock_guard<std::mutex> lock(mutex);
        notices.push_back(text);
    };
    std::latch release(1);
    {
        dispatch::Pool pool(options);
        struct Step {
            size_t threadsOnceStarted;
            bool capReported;
        };
        // Blocked tasks started one after another: the k-th needs k busy workers plus one idle.
        const std::vector<Step> steps = {{2, false}, {3, false}, {4, false}, {4, true}};
        for (size_t k = 0; k < steps.size(); ++k) {
            std::latch started(1);
            std::string name;
            pool.post([&] {
                name = ThreadName();
                started.count_down();
                release.wait();
            });
            started.wait();
            EXPECT_EQ(name.rfind("growth-", 0), 0u) << name;
            EXPECT_EQ(pool.threadCount(), steps[k].threadsOnceStarted) << "task " << k + 1;
            std::lock_guard<std::mutex> lock(mutex);
            EXPECT_EQ(!notices.empty(), steps[k].capReported) << "task " << k + 1;
        }
        std::latch late(1);
        pool.post([&] { late.count_down(); });
        release.count_down();
        late.wait();
    }
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0], "dispatch pool growth reached its cap of 4 threads; further tasks wait for a free one");
}

TEST(DispatchTimers, PendingTimersHoldNoThread) {
    dispatch::PoolOptions options;
    options.name = "timers";
    options.minThreads = 1;
    options.maxThreads = 8;
    dispatch::Pool pool(options);
    std::atomic<int> fired{0};
    for (int i = 0; i < 10000; ++i)
        dispatch::after(12h, [&] { ++fired; }, pool);
    EXPECT_EQ(pool.threadCount(), 1u);
    EXPECT_EQ(fired.load(), 0);
}

TEST(DispatchTimers, SteadyClockTimerFires) {
    std::latch fired(1);
    dispatch::after(0ms, [&] { fired.count_down(); });
    fired.wait();
}

TEST(DispatchTimers, TestClockFiresTimersWhenAdvancedPastTheirDeadline) {
    dispatch::TestClock clock;
    std::atomic<int> shortFired{0};
    std::atomic<int> longFired{0};
    std::latch shortDone(1);
    std::latch longDone(1);
    dispatch::after(1000ms, [&] {
        ++shortFired;
        shortDone.count_down();
    });
    dispatch::after(43200000ms, [&] {
        ++longFired;
        longDone.count_down();
    });
    EXPECT_EQ(clock.pending(), 2u);
    clock.advance(999ms);
    EXPECT_EQ(clock.pending(), 2u);
    clock.advance(1ms);
    shortDone.wait();
    EXPECT_EQ(clock.pending(), 1u);
    clock.advance(43200000ms);
    longDone.wait();
    EXPECT_EQ(clock.pending(), 0u);
    EXPECT_EQ(shortFired.load(), 1);
    EXPECT_EQ(longFired.load(), 1);
}

TEST(DispatchExit, ReturningFromMainWithATimerPendingExitsAndNoTaskRunsDuringStaticDestruction) {
    auto result = lumaris::testing::RunProcess({LUMARIS_DISPATCH_EXIT_CHILD});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out, "task ran\nmain returns\nlate task released\n") << result.err;
}
