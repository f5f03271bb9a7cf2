/*
 * Tests serial queues, pool growth, timers and process exit with real threads. Tasks report back
 * through Signals and Countdowns, and the test thread waits on these before it reads what the
 * tasks wrote. Queue tests use the process-wide pool, while tests that check exact thread counts
 * build their own with small limits. The exit test runs a separate program and compares its
 * output.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/dispatch/Pool.h"
#include "platform/dispatch/SerialQueue.h"
#include "platform/dispatch/Timers.h"
#include "testing/support/Countdown.h"
#include "testing/support/RunProcess.h"
#include "testing/support/Wait.h"

namespace dispatch = lumaris::platform::dispatch;
using namespace std::chrono_literals;
using lumaris::testing::Countdown;
using lumaris::testing::Signal;

namespace {

std::string ThreadName() {
    // Room for the 15 bytes Linux keeps of a thread name plus the terminating null.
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
    Countdown done(kTasks);
    for (int i = 0; i < kTasks; ++i) {
        queue.async([&, i] {
            // A second task running at the same time would see a count of 2 here.
            if (++running > 1) ++overlaps;
            // The vector has no lock of its own; it relies on the queue running one task at a
            // time.
            order.push_back(i);
            if (i == 0) threadName = ThreadName();
            --running;
            done.CountDown();
        });
    }
    done.Wait("the serial queue to run all 2000 tasks");
    EXPECT_EQ(overlaps.load(), 0);
    ASSERT_EQ(order.size(), static_cast<size_t>(kTasks));
    for (int i = 0; i < kTasks; ++i)
        ASSERT_EQ(order[i], i);
    EXPECT_EQ(threadName.rfind("dispatch-", 0), 0u) << threadName;
}

TEST(DispatchSerialQueue, QueuingDoesNotWaitForARunningTask) {
    dispatch::SerialQueue queue;
    Signal release;
    // One blocked task plus the 100 queued behind it.
    Countdown done(101);
    queue.async([&] {
        if (!release.WaitQuietly()) ADD_FAILURE() << "gave up waiting for the test to release the blocked task";
        done.CountDown();
    });
    // Would never return if queuing waited for the blocked task.
    for (int i = 0; i < 100; ++i)
        queue.async([&] { done.CountDown(); });
    release.Notify();
    done.Wait("the blocked task and the 100 queued behind it to run");
}

TEST(DispatchSerialQueue, FortyBlockedQueuesDoNotStarveTheOneThatReleasesThem) {
    constexpr int kBlocked = 40;
    std::vector<std::unique_ptr<dispatch::SerialQueue>> queues;
    Signal open;
    Countdown allWaiting(kBlocked);
    Countdown finished(kBlocked + 1);
    for (int i = 0; i < kBlocked; ++i) {
        // A queue of its own for each task, because tasks on one queue would wait for each other
        // and only the first would block a worker.
        queues.push_back(std::make_unique<dispatch::SerialQueue>());
        queues.back()->async([&] {
            allWaiting.CountDown();
            if (!open.WaitQuietly()) ADD_FAILURE() << "gave up waiting for the opener queue's task";
            finished.CountDown();
        });
    }
    // Once all 40 have started, each holds a worker, so the opener can run only if the pool has
    // kept a further one idle.
    allWaiting.Wait("the 40 blocked queues' tasks to start");
    dispatch::SerialQueue opener;
    opener.async([&] {
        open.Notify();
        finished.CountDown();
    });
    finished.Wait("the opener's task and the 40 it released to end");
    // 40 blocked workers and the one that ran the opener make at least 41. It is a lower bound
    // because the process-wide pool may have started with more.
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
    // Declared before the pool, so it outlives the workers that the pool's destructor joins.
    Signal release;
    {
        dispatch::Pool pool(options);
        struct Step {
            size_t threadsOnceStarted;
            bool capReported;
        };
        // Blocked tasks started one after another: the k-th needs k busy workers plus one idle.
        const std::vector<Step> steps = {{2, false}, {3, false}, {4, false}, {4, true}};
        for (size_t k = 0; k < steps.size(); ++k) {
            Signal started;
            std::string name;
            pool.post([&] {
                name = ThreadName();
                started.Notify();
                if (!release.WaitQuietly()) ADD_FAILURE() << "gave up waiting for the test to release the pool's tasks";
            });
            // The pool grows and reports before it calls a task's body, so both results are
            // settled once the body has signalled.
            started.Wait("the pool to start blocked task " + std::to_string(k + 1));
            EXPECT_EQ(name.rfind("growth-", 0), 0u) << name;
            EXPECT_EQ(pool.threadCount(), steps[k].threadsOnceStarted) << "task " << k + 1;
            std::lock_guard<std::mutex> lock(mutex);
            EXPECT_EQ(!notices.empty(), steps[k].capReported) << "task " << k + 1;
        }
        Signal late;
        // Queued while all four workers are blocked, so it can start only after the release.
        pool.post([&] { late.Notify(); });
        release.Notify();
        late.Wait("the task queued behind the capped pool's blocked ones to run");
    }
    // The late task can find every worker busy again as it starts, yet the cap is reported only
    // once.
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
    // Far more timers than the cap of 8 threads; a thread held by any of them would show as growth
    // beyond the first.
    for (int i = 0; i < 10000; ++i)
        dispatch::after(12h, [&] { ++fired; }, pool);
    EXPECT_EQ(pool.threadCount(), 1u);
    EXPECT_EQ(fired.load(), 0);
}

TEST(DispatchTimers, SteadyClockTimerFires) {
    Signal fired;
    // Even a delay of zero goes through the timer and the pool; the task is not run inside
    // after().
    dispatch::after(0ms, [&] { fired.Notify(); });
    fired.Wait("a timer due at once to fire");
}

TEST(DispatchTimers, TestClockFiresTimersWhenAdvancedPastTheirDeadline) {
    // Must exist before the timers are armed, since after() picks the clock at that moment.
    dispatch::TestClock clock;
    std::atomic<int> shortFired{0};
    std::atomic<int> longFired{0};
    Signal shortDone;
    Signal longDone;
    dispatch::after(1000ms, [&] {
        ++shortFired;
        shortDone.Notify();
    });
    dispatch::after(43200000ms, [&] {
        ++longFired;
        longDone.Notify();
    });
    EXPECT_EQ(clock.pending(), 2u);
    // The clock stands at 999, one short of the first deadline. The next step brings it to exactly
    // 1000, which is enough to fire.
    clock.advance(999ms);
    EXPECT_EQ(clock.pending(), 2u);
    clock.advance(1ms);
    shortDone.Wait("the one-second timer to fire when the test clock passes its deadline");
    // advance() removes due timers before it posts them, so the count does not depend on when the
    // tasks run.
    EXPECT_EQ(clock.pending(), 1u);
    // The clock now reads 43201000, beyond the long timer's deadline of 43200000, which was
    // counted from 0.
    clock.advance(43200000ms);
    longDone.Wait("the twelve-hour timer to fire when the test clock passes its deadline");
    EXPECT_EQ(clock.pending(), 0u);
    EXPECT_EQ(shortFired.load(), 1);
    EXPECT_EQ(longFired.load(), 1);
}

TEST(DispatchExit, ReturningFromMainWithATimerPendingExitsAndNoTaskRunsDuringStaticDestruction) {
    // Exit has to be watched from outside, so a child program goes through it. It leaves a
    // twelve-hour timer pending and queues one more task during static destruction.
    auto result = lumaris::testing::RunProcess({LUMARIS_DISPATCH_EXIT_CHILD});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    // The exact match also proves what is absent: neither the timer's line nor the late task's own
    // line was printed, though the late task's callable was destroyed.
    EXPECT_EQ(result.out, "task ran\nmain returns\nlate task released\n") << result.err;
}
