#pragma once
// Task engines: the guard that every SDK object with asynchronous work embeds.
//
// An engine runs tasks on a SerialQueue (one at a time, in order) or a Timer (once, after a
// delay), on the threads of the process-wide dispatch pool. stop() drops every queued task and
// waits for the one running; start() opens a new generation, and tasks queued in an earlier
// generation never run. A task body never lets an exception out (exceptionSafeWrapper).
//
// stop() called from one of the engine's own tasks does not wait for that task (it would wait
// for ever): it logs an error and waits only for the engine's other running tasks. Once the
// process is ending (utils::beginProcessEnd) it does not wait for a task whose thread is inside a
// call into the host either: that thread parks when the call returns.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "vantrel/core/types/Log.h"

namespace lumaris::platform::dispatch {
class SerialQueue;
}

namespace vantrel {

class TaskEngine {
public:
    struct State {
        std::atomic<uint64_t> index{0};
        std::atomic<uint64_t> active{0};
        std::atomic<uint64_t> pending{0};
        std::atomic<bool> stopped{false};
        std::atomic<uint64_t> inHost{0};  // running tasks whose thread is inside a call into the host
    };

    TaskEngine();
    ~TaskEngine();
    TaskEngine(const TaskEngine&) = delete;
    TaskEngine& operator=(const TaskEngine&) = delete;

    void start();
    void stop();

    // The calling thread enters (or leaves) its outermost call into the host: the tasks it is
    // running are counted as inside one (utils::HostCallScope calls it).
    static void noteHostCall(bool entering);

    // Wraps the task with the engine's bookkeeping and hands it to kind.scheduleImpl(argument, …).
    // On a stopped engine the task is dropped.
    template <class Kind, class Argument>
    void schedule(Kind& kind, Argument argument, std::function<void()> task) {
        if (state_->stopped.load()) {
            VANTREL_LOG(trace, "taskengine", "engine stopped; skip schedule this=" << static_cast<const void*>(this));
            return;
        }
        std::weak_ptr<State> weak = state_;
        const uint64_t index = state_->index.load();
        VANTREL_LOG(trace, "taskengine", "schedule task this=" << static_cast<const void*>(this));
        ++state_->pending;
        kind.scheduleImpl(argument, [engine = static_cast<const void*>(this), weak = std::move(weak), index,
                                     task = std::move(task)] { run(engine, weak, index, task); });
    }

private:
    static void run(const void* engine, const std::weak_ptr<State>& weak, uint64_t index,
                    const std::function<void()>& task);

    std::shared_ptr<State> state_;
};

class SerialQueue : public TaskEngine {
public:
    SerialQueue();
    ~SerialQueue();

    void schedule(std::function<void()> task) { TaskEngine::schedule(*this, 0, std::move(task)); }
    void scheduleImpl(int, std::function<void()> wrapper);

private:
    std::unique_ptr<lumaris::platform::dispatch::SerialQueue> queue_;
};

class Timer : public TaskEngine {
public:
    // Runs the task once, delayMs milliseconds from now.
    void schedule(int64_t delayMs, std::function<void()> task) {
        TaskEngine::schedule(*this, delayMs, std::move(task));
    }
    void scheduleImpl(int64_t delayMs, std::function<void()> wrapper);
};

}  // namespace vantrel
