/*
 * Checks the engine's guarantees through a serial queue and a timer: what stop and destruction
 * wait for, which tasks are dropped, and which log lines appear. Log messages serve as the view
 * into the engine, since its counters are private; a captured line also tells a test when another
 * thread has reached a certain point. Signals and countdowns order the threads instead of sleeps,
 * and a guard captured by a task shows when the task has been destroyed, even if it never ran.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <new>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/dispatch/Timers.h"
#include "testing/support/Countdown.h"
#include "testing/support/Wait.h"
#include "testing/vantrel/CaptureLogger.h"
#include "vantrel/core/utils/TaskEngine.h"

using lumaris::testing::CaptureLogger;
using lumaris::testing::ScopedCaptureLogger;
using lumaris::testing::Countdown;
using lumaris::testing::Signal;
using vantrel::LogLevel;

namespace {

// Writes the pointer the same way as the engine's log lines do, so the texts can be compared.
std::string Address(const void* engine) {
    std::ostringstream text;
    text << engine;
    return text.str();
}

// Counts down `gone` when the last copy of it is destroyed: the task that holds it is gone,
// whether it ran or was skipped.
std::shared_ptr<void> ReleasedWhenGone(Countdown& gone) {
    // A shared_ptr calls its deleter even for a null pointer. Copies of the task share the guard,
    // so the countdown drops once per task, not once per copy.
    return std::shared_ptr<void>(nullptr, [&gone](void*) { gone.CountDown(); });
}

// Blocks until the logger has seen a line with this message.
void WaitForMessage(const CaptureLogger& logger, const std::string& message) {
    lumaris::testing::WaitUntil([&] { return logger.has(message); }, "the log line \"" + message + "\"");
}

// Starts a task that blocks until released, and waits until it runs.
class Blocker {
public:
    // The task uses this object's signals, so the Blocker must outlive it: release it and wait for
    // the queue before destroying the Blocker.
    explicit Blocker(vantrel::SerialQueue& queue) {
        queue.schedule([this] {
            started_.Notify();
            if (!release_.WaitQuietly()) ADD_FAILURE() << "gave up waiting for the test to release the blocking task";
        });
        started_.Wait("the blocking task to start");
    }
    void release() { release_.Notify(); }

private:
    Signal started_;
    Signal release_;
};

// A serial queue whose first task blocks, with counted tasks queued behind it.
struct BlockedQueue {
    BlockedQueue(const CaptureLogger& logger, int queued)
        : logger(logger), queue(std::make_unique<vantrel::SerialQueue>()), self(Address(queue.get())), gone(queued) {
        // The constructor returns only once the blocking task runs, so the tasks scheduled next
        // are certain to stay queued behind it.
        blocker = std::make_unique<Blocker>(*queue);
        for (int i = 0; i < queued; ++i)
            queue->schedule([this, guard = ReleasedWhenGone(gone)] { ++ran; });
    }
    // Runs the ending (a stop or the destruction) on another thread, which must wait for the
    // blocked task, then releases that task.
    void endWhileBlocked(const std::function<void()>& ending) {
        std::thread thread(ending);
        // This line is logged after the stopped flag is set. Releasing the blocker earlier could
        // let the queued tasks run before the stop.
        WaitForMessage(logger, "Begin wait for active tasks (this=" + self + ") to be complete");
        blocker->release();
        thread.join();
    }
    // Waits until every queued task is gone; true when none of them ran.
    bool noneRan() {
        // Waiting first makes the zero meaningful: a task still queued could otherwise run after
        // the check.
        gone.Wait("every task queued behind the blocking one to be gone");
        return ran.load() == 0;
    }

    const CaptureLogger& logger;
    // Declared before self, whose value is taken from it. Members are destroyed in reverse, so
    // gone and ran go before the queue; the queued tasks must be finished with them by then.
    std::unique_ptr<vantrel::SerialQueue> queue;
    const std::string self;
    std::atomic<int> ran{0};
    Countdown gone;
    std::unique_ptr<Blocker> blocker;
};

}  // namespace

TEST(TaskEngine, ASerialQueuesFirstLinesAreCreateScheduleAndPerform) {
    ScopedCaptureLogger logger;
    vantrel::SerialQueue queue;
    // The perform line is written on a pool thread, so it has to be waited for. It comes from the
    // empty task that the queue's constructor schedules.
    lumaris::testing::WaitUntil([&] { return logger->lines().size() >= 3; },
                                "the queue's create, schedule and perform lines");
    const auto lines = logger->lines();
    const std::string self = Address(&queue);
    EXPECT_EQ(lines[0].message, "creating this=" + self);
    EXPECT_EQ(lines[1].message, "schedule task this=" + self);
    EXPECT_EQ(lines[2].message, "perform task this=" + self);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(lines[i].level, LogLevel::trace);
        EXPECT_EQ(lines[i].module, "taskengine");
    }
    // The prefix holds the function and file that logged. The perform line shows operator()
    // because it is logged inside the lambda in run(), so moving these statements changes the
    // output.
    EXPECT_NE(lines[0].line.find("(TaskEngine.TaskEngine.cpp."), std::string::npos) << lines[0].line;
    EXPECT_NE(lines[1].line.find("(schedule.TaskEngine.h."), std::string::npos) << lines[1].line;
    EXPECT_NE(lines[2].line.find("(operator().TaskEngine.cpp."), std::string::npos) << lines[2].line;
}

TEST(TaskEngine, StopWaitsForTheRunningTaskAndIgnoresTheQueuedOnes) {
    ScopedCaptureLogger logger;
    BlockedQueue blocked(*logger, 2);
    blocked.endWhileBlocked([&] { blocked.queue->stop(); });
    // Only the 2 queued tasks count: the blocking one takes itself off the pending count before
    // the wait can end.
    EXPECT_TRUE(logger->has("stopped this=" + blocked.self + " index=0 ignored 2 pending tasks"));
    EXPECT_TRUE(logger->has("End wait for active tasks (this=" + blocked.self + ") to be complete"));
    blocked.queue.reset();
    EXPECT_TRUE(blocked.noneRan());
}

TEST(TaskEngine, DestroyingAQueueDropsItsQueuedTasks) {
    ScopedCaptureLogger logger;
    BlockedQueue blocked(*logger, 3);
    blocked.endWhileBlocked([&] { blocked.queue.reset(); });
    // Here stop() is reached through the destructor, so the same wait and the same count apply
    // without an explicit stop.
    EXPECT_TRUE(logger->has("destroying this=" + blocked.self));
    EXPECT_TRUE(logger->has("stopped this=" + blocked.self + " index=0 ignored 3 pending tasks"));
    EXPECT_TRUE(blocked.noneRan());
}

TEST(TaskEngine, EachStartOpensAGenerationAndEarlierTimerTasksNeverRun) {
    lumaris::platform::dispatch::TestClock clock;
    ScopedCaptureLogger logger;
    vantrel::Timer timer;
    const std::string self = Address(&timer);
    timer.start();  // a new engine is running: nothing happens
    EXPECT_TRUE(logger->messagesStartingWith("started").empty());

    std::atomic<int> ran{0};
    Countdown gone(2);
    timer.schedule(30000, [&ran, guard = ReleasedWhenGone(gone)] { ++ran; });
    // Twelve hours, which the test clock below passes in one step. Stopping does not cancel the
    // timers; their wrappers still fire and are skipped.
    timer.schedule(43200000, [&ran, guard = ReleasedWhenGone(gone)] { ++ran; });
    timer.stop();
    timer.start();
    timer.stop();
    timer.start();
    // The first generation has index 0 and logs no start line, so two restarts give 1 and 2.
    EXPECT_EQ(logger->messagesStartingWith("started"),
              (std::vector<std::string>{"started this=" + self + " index=1", "started this=" + self + " index=2"}));
    EXPECT_EQ(logger->messagesStartingWith("stopped"),
              (std::vector<std::string>{"stopped this=" + self + " index=0 ignored 2 pending tasks",
                                        "stopped this=" + self + " index=1 ignored 0 pending tasks"}));

    Signal current;
    timer.schedule(43200000, [&] { current.Notify(); });
    // Both old tasks come due while the engine is running again, so only their index, 0 against
    // the current 2, keeps them from running.
    clock.advance(std::chrono::milliseconds(43200000));
    current.Wait("the current generation's timer task to run");
    gone.Wait("the earlier generations' two timer tasks to be gone");
    EXPECT_EQ(ran.load(), 0);
}

TEST(TaskEngine, SchedulingOnAStoppedEngineIsDroppedAndNotCounted) {
    ScopedCaptureLogger logger;
    vantrel::SerialQueue queue;
    const std::string self = Address(&queue);
    queue.stop();
    std::atomic<int> ran{0};
    queue.schedule([&] { ++ran; });
    EXPECT_TRUE(logger->has("engine stopped; skip schedule this=" + self));
    // A repeated stop must return before it logs anything, so the number of lines stays the same.
    const size_t before = logger->lines().size();
    queue.stop();  // already stopped: no wait, no line
    EXPECT_EQ(logger->lines().size(), before);
    queue.start();
    queue.stop();
    // Only this second stop's count is checked. The constructor's empty task may still be pending
    // at the first stop, which would then count it.
    EXPECT_TRUE(logger->has("stopped this=" + self + " index=1 ignored 0 pending tasks"));
    EXPECT_EQ(ran.load(), 0);
}

TEST(TaskEngine, AThrowingTaskIsLoggedAndTheNextOneRuns) {
    ScopedCaptureLogger logger(LogLevel::error);
    vantrel::SerialQueue queue;
    Signal done;
    // Both exceptions are held back by the wrapper, so the queue's thread goes on to the next
    // task.
    queue.schedule([] { throw std::runtime_error("boom"); });
    queue.schedule([] { throw std::bad_alloc(); });
    queue.schedule([&] { done.Notify(); });
    done.Wait("the task queued after the two throwing ones to run");
    const auto lines = logger->lines();
    // Only the runtime_error leaves an error line; the bad_alloc passes without one.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].message, "exception boom");
    EXPECT_EQ(lines[0].level, LogLevel::error);
    EXPECT_EQ(lines[0].module, "utils");
}

TEST(TaskEngine, StopFromItsOwnTaskDoesNotWaitForItself) {
    ScopedCaptureLogger logger;
    auto queue = std::make_unique<vantrel::SerialQueue>();
    const std::string self = Address(queue.get());
    Signal queued;
    Signal stopped;
    Countdown gone(1);
    std::atomic<int> ran{0};
    queue->schedule([&] {
        // Makes sure the second task is queued before the stop, or the ignored count of 1 would
        // depend on timing.
        if (!queued.WaitQuietly()) ADD_FAILURE() << "gave up waiting for the test to queue the second task";
        queue->stop();
        stopped.Notify();
    });
    queue->schedule([&ran, guard = ReleasedWhenGone(gone)] { ++ran; });
    queued.Notify();
    stopped.Wait("the queue's own task to stop it");
    EXPECT_TRUE(logger->has("stop from a task of the same engine; not waiting for it this=" + self));
    // Two tasks are pending at the stop, the caller and the one behind it; the caller is taken
    // off, which leaves 1.
    EXPECT_TRUE(logger->has("stopped this=" + self + " index=0 ignored 1 pending tasks"));
    // The engine is already stopped, so the destructor does not wait and the first task may still
    // be finishing; run() keeps the State alive for it.
    queue.reset();
    gone.Wait("the task queued behind the stop to be gone");
    EXPECT_EQ(ran.load(), 0);
    // The engine's own task ended normally: a stop line per stop, the error line once.
    EXPECT_EQ(logger->messagesStartingWith("stop from a task").size(), 1u);
}

TEST(TaskEngine, RunsTheSameWithoutALoggerAndWritesNoTraceAboveTrace) {
    Countdown done(10);
    {
        // Destroyed at the end of the block, before the logger is installed, so none of its lines
        // can reach the checks below.
        vantrel::SerialQueue queue;
        for (int i = 0; i < 10; ++i)
            queue.schedule([&] { done.CountDown(); });
        done.Wait("ten tasks to run without a logger");
    }
    ScopedCaptureLogger logger(LogLevel::debug);
    Signal again;
    vantrel::SerialQueue queue;
    queue.schedule([&] { again.Notify(); });
    again.Wait("a task to run with a debug logger");
    // Waits for the running task, so the lines are complete when they are read.
    queue.stop();
    // Looks at the module rather than expecting no lines, since the wait inside stop() logs at
    // info level under utils.
    for (const auto& line : logger->lines())
        EXPECT_NE(line.module, "taskengine") << line.line;
}
