#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <latch>
#include <memory>
#include <new>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/dispatch/Timers.h"
#include "testing/vantrel/CaptureLogger.h"
#include "vantrel/core/utils/TaskEngine.h"

using lumaris::testing::CaptureLogger;
using lumaris::testing::ScopedCaptureLogger;
using vantrel::LogLevel;

namespace {

std::string Address(const void* engine) {
    std::ostringstream text;
    text << engine;
    return text.str();
}

// Counts down the latch when the last copy of it is destroyed: the task that holds it is gone,
// whether it ran or was skipped.
std::shared_ptr<void> ReleasedWhenGone(std::latch& gone) {
    return std::shared_ptr<void>(nullptr, [&gone](void*) { gone.count_down(); });
}

// Blocks until the logger has seen a line with this message.
void WaitForMessage(const CaptureLogger& logger, const std::string& message) {
    for (size_t seen = 0;; ++seen) {
        logger.waitForLines(seen + 1);
        if (logger.lines()[seen].message == message) return;
    }
}

// Starts a task that blocks until released, and waits until it runs.
class Blocker {
public:
    explicit Blocker(vantrel::SerialQueue& queue) {
        queue.schedule([this] {
            started_.count_down();
            release_.wait();
        });
        started_.wait();
    }
    void release() { release_.count_down(); }

private:
    std::latch started_{1};
    std::latch release_{1};
};

// A serial queue whose first task blocks, with counted tasks queued behind it.
struct BlockedQueue {
    BlockedQueue(const CaptureLogger& logger, int queued)
        : logger(logger), queue(std::make_unique<vantrel::SerialQueue>()), self(Address(queue.get())), gone(queued) {
        blocker = std::make_unique<Blocker>(*queue);
        for (int i = 0; i < queued; ++i)
            queue->schedule([this, guard = ReleasedWhenGone(gone)] { ++ran; });
    }
    // Runs the ending (a stop or the destruction) on another thread, which must wait for the
    // blocked task, then releases that task.
    void endWhileBlocked(const std::function<void()>& ending) {
        std::thread thread(ending);
        WaitForMessage(logger, "Begin wait for active tasks (this=" + self + ") to be complete");
        blocker->release();
        thread.join();
    }
    // Waits until every queued task is gone; true when none of them ran.
    bool noneRan() {
        gone.wait();
        return ran.load() == 0;
    }

    const CaptureLogger& logger;
    std::unique_ptr<vantrel::SerialQueue> queue;
    const std::string self;
    std::atomic<int> ran{0};
    std::latch gone;
    std::unique_ptr<Blocker> blocker;
};

}  // namespace

TEST(TaskEngine, ASerialQueuesFirstLinesAreCreateScheduleAndPerform) {
    ScopedCaptureLogger logger;
    vantrel::SerialQueue queue;
    logger->waitForLines(3);
    const auto lines = logger->lines();
    const std::string self = Address(&queue);
    EXPECT_EQ(lines[0].message, "creating this=" + self);
    EXPECT_EQ(lines[1].message, "schedule task this=" + self);
    EXPECT_EQ(lines[2].message, "perform task this=" + self);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(lines[i].level, LogLevel::trace);
        EXPECT_EQ(lines[i].module, "taskengine");
    }
    EXPECT_NE(lines[0].line.find("(TaskEngine.TaskEngine.cpp."), std::string::npos) << lines[0].line;
    EXPECT_NE(lines[1].line.find("(schedule.TaskEngine.h."), std::string::npos) << lines[1].line;
    EXPECT_NE(lines[2].line.find("(operator().TaskEngine.cpp."), std::string::npos) << lines[2].line;
}

TEST(TaskEngine, StopWaitsForTheRunningTaskAndIgnoresTheQueuedOnes) {
    ScopedCaptureLogger logger;
    BlockedQueue blocked(*logger, 2);
    blocked.endWhileBlocked([&] { blocked.queue->stop(); });
    EXPECT_TRUE(logger->has("stopped this=" + blocked.self + " index=0 ignored 2 pending tasks"));
    EXPECT_TRUE(logger->has("End wait for active tasks (this=" + blocked.self + ") to be complete"));
    blocked.queue.reset();
    EXPECT_TRUE(blocked.noneRan());
}

TEST(TaskEngine, DestroyingAQueueDropsItsQueuedTasks) {
    ScopedCaptureLogger logger;
    BlockedQueue blocked(*logger, 3);
    blocked.endWhileBlocked([&] { blocked.queue.reset(); });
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
    std::latch gone(2);
    timer.schedule(30000, [&ran, guard = ReleasedWhenGone(gone)] { ++ran; });
    timer.schedule(43200000, [&ran, guard = ReleasedWhenGone(gone)] { ++ran; });
    timer.stop();
    timer.start();
    timer.stop();
    timer.start();
    EXPECT_EQ(logger->messagesStartingWith("started"),
              (std::vector<std::string>{"started this=" + self + " index=1", "started this=" + self + " index=2"}));
    EXPECT_EQ(logger->messagesStartingWith("stopped"),
              (std::vector<std::string>{"stopped this=" + self + " index=0 ignored 2 pending tasks",
                                        "stopped this=" + self + " index=1 ignored 0 pending tasks"}));

    std::latch current(1);
    timer.schedule(43200000, [&] { current.count_down(); });
    clock.advance(std::chrono::milliseconds(43200000));
    current.wait();
    gone.wait();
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
    const size_t before = logger->lines().size();
    queue.stop();  // already stopped: no wait, no line
    EXPECT_EQ(logger->lines().size(), before);
    queue.start();
    queue.stop();
    EXPECT_TRUE(logger->has("stopped this=" + self + " index=1 ignored 0 pending tasks"));
    EXPECT_EQ(ran.load(), 0);
}

TEST(TaskEngine, AThrowingTaskIsLoggedAndTheNextOneRuns) {
    ScopedCaptureLogger logger(LogLevel::error);
    vantrel::SerialQueue queue;
    std::latch done(1);
    queue.schedule([] { throw std::runtime_error("boom"); });
    queue.schedule([] { throw std::bad_alloc(); });
    queue.schedule([&] { done.count_down(); });
    done.wait();
    const auto lines = logger->lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].message, "exception boom");
    EXPECT_EQ(lines[0].level, LogLevel::error);
    EXPECT_EQ(lines[0].module, "utils");
}

TEST(TaskEngine, StopFromItsOwnTaskDoesNotWaitForItself) {
    ScopedCaptureLogger logger;
    auto queue = std::make_unique<vantrel::SerialQueue>();
    const std::string self = Address(queue.get());
    std::latch queued(1);
    std::latch stopped(1);
    std::latch gone(1);
    std::atomic<int> ran{0};
    queue->schedule([&] {
        queued.wait();
        queue->stop();
        stopped.count_down();
    });
    queue->schedule([&ran, guard = ReleasedWhenGone(gone)] { ++ran; });
    queued.count_down();
    stopped.wait();
    EXPECT_TRUE(logger->has("stop from a task of the same engine; not waiting for it this=" + self));
    EXPECT_TRUE(logger->has("stopped this=" + self + " index=0 ignored 1 pending tasks"));
    queue.reset();
    gone.wait();
    EXPECT_EQ(ran.load(), 0);
    // The engine's own task ended normally: a stop line per stop, the error line once.
    EXPECT_EQ(logger->messagesStartingWith("stop from a task").size(), 1u);
}

TEST(TaskEngine, RunsTheSameWithoutALoggerAndWritesNoTraceAboveTrace) {
    std::latch done(10);
    {
        vantrel::SerialQueue queue;
        for (int i = 0; i < 10; ++i)
            queue.schedule([&] { done.count_down(); });
        done.wait();
    }
    ScopedCaptureLogger logger(LogLevel::debug);
    std::latch again(1);
    vantrel::SerialQueue queue;
    queue.schedule([&] { again.count_down(); });
    again.wait();
    queue.stop();
    for (const auto& line : logger->lines())
        EXPECT_NE(line.module, "taskengine") << line.line;
}
