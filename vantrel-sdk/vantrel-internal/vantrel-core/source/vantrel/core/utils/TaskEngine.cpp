/*
 * Runs scheduled tasks through a wrapper, so that an engine can be stopped or destroyed while
 * tasks are still queued. The wrapper holds a weak reference to the engine's State and the
 * generation it was queued in; run() locks the State, counts itself active and executes the body
 * only if the engine is running in that same generation. stop() sets the stopped flag, waits for
 * the active count to fall and then clears the pending count. A per-thread chain of running tasks
 * lets stop() and noteHostCall() find the tasks they were called from.
 */
#include "vantrel/core/utils/TaskEngine.h"

#include <sstream>

#include "platform/dispatch/SerialQueue.h"
#include "platform/dispatch/Timers.h"
#include "vantrel/core/utils/Exceptions.h"
#include "vantrel/core/utils/HostCall.h"
#include "vantrel/core/utils/Wait.h"

namespace vantrel {
namespace {

// A task body running on this thread. accounted: its pending count was already dropped by a
// stop() it called itself. inHost: counted in its engine's inHost.
struct RunningTask {
    TaskEngine::State* state;
    bool accounted;
    // The task this one runs inside on the same thread, or null; it becomes tRunning again when
    // this one ends.
    RunningTask* outer;
    bool inHost = false;
};

thread_local RunningTask* tRunning = nullptr;

}  // namespace

TaskEngine::TaskEngine() : state_(std::make_shared<State>()) {
    VANTREL_LOG(trace, "taskengine", "creating this=" << static_cast<const void*>(this));
    start();
}

TaskEngine::~TaskEngine() {
    try {
        VANTREL_LOG(trace, "taskengine", "destroying this=" << static_cast<const void*>(this));
        stop();
    } catch (...) {
    }
}

void TaskEngine::start() {
    // A new State is not stopped, so the constructor's call returns here and the first generation
    // keeps index 0; only a start after a stop raises it.
    if (!state_->stopped.exchange(false)) return;
    const uint64_t index = ++state_->index;
    VANTREL_LOG(trace, "taskengine", "started this=" << static_cast<const void*>(this) << " index=" << index);
}

void TaskEngine::noteHostCall(bool entering) {
    for (RunningTask* task = tRunning; task; task = task->outer) {
        // The flag keeps a task from being counted twice, or taken off without having been
        // counted.
        if (entering && !task->inHost) {
            task->inHost = true;
            ++task->state->inHost;
        } else if (!entering && task->inHost) {
            task->inHost = false;
            --task->state->inHost;
        }
    }
}

void TaskEngine::stop() {
    // Only the first caller goes on; a second stop returns at once, even while the first is still
    // waiting.
    if (state_->stopped.exchange(true)) return;
    // Tasks of this engine that this very thread is running cannot be waited for.
    uint64_t own = 0;
    uint64_t ownUnaccounted = 0;
    uint64_t ownInHost = 0;
    for (RunningTask* task = tRunning; task; task = task->outer) {
        if (task->state != state_.get()) continue;
        ++own;
        if (task->inHost) ++ownInHost;
        if (!task->accounted) {
            // The exchange below sets the pending count to 0, so run() must not take this task off
            // again or the unsigned count would wrap.
            task->accounted = true;
            ++ownUnaccounted;
        }
    }
    if (own > 0)
        VANTREL_LOG(error, "taskengine",
                    "stop from a task of the same engine; not waiting for it this=" << static_cast<const void*>(this));
    std::ostringstream description;
    description << "active tasks (this=" << static_cast<const void*>(this) << ")";
    // While the process ends, a task inside a call into the host on another thread may be waiting
    // for this one; it parks when the call returns.
    utils::waitFor(description.str(), [this, own, ownInHost] {
        // This thread's own tasks are already in own, so they are taken off here. With 2 active, 1
        // own and 1 inside the host on another thread, the limit is 1 + 1 and the wait ends.
        const uint64_t inHost = utils::processEnding() ? state_->inHost.load() - ownInHost : 0;
        return state_->active.load() <= own + inHost;
    });
    // Called from a task with one more queued behind it, the count is 2; less the caller's own, 1
    // is reported as ignored.
    uint64_t ignored = state_->pending.exchange(0);
    ignored = ignored >= ownUnaccounted ? ignored - ownUnaccounted : 0;
    VANTREL_LOG(trace, "taskengine",
                "stopped this=" << static_cast<const void*>(this) << " index=" << state_->index.load() << " ignored "
                                << ignored << " pending tasks");
}

void TaskEngine::run(const void* engine, const std::weak_ptr<State>& weak, uint64_t index,
                     const std::function<void()>& task) {
    utils::exceptionSafeWrapper([&] {
        std::shared_ptr<State> state = weak.lock();
        if (!state) return;
        // Must come before the stopped check: a stop() that sets the flag after the check then
        // finds this task active and waits for it, and one that set it earlier makes the check
        // fail.
        ++state->active;
        struct Active {
            State& state;
            ~Active() { --state.active; }
        } active{*state};
        if (state->stopped.load() || state->index.load() != index) return;
        VANTREL_LOG(trace, "taskengine", "perform task this=" << engine);
        RunningTask running{state.get(), false, tRunning};
        tRunning = &running;
        // Destroyed before active, also when the task throws, so the pending count drops first and
        // a stop() whose wait has ended counts only tasks that did not run.
        struct Finish {
            RunningTask& running;
            State& state;
            ~Finish() {
                tRunning = running.outer;
                if (!running.accounted) --state.pending;
            }
        } finish{running, *state};
        task();
    });
}

SerialQueue::SerialQueue() : queue_(std::make_unique<lumaris::platform::dispatch::SerialQueue>()) {
    schedule([] {});
}

SerialQueue::~SerialQueue() {
    // The dispatch queue goes first; the base destructor then calls stop(), which waits for a task
    // still running.
    queue_.reset();
}

void SerialQueue::scheduleImpl(int, std::function<void()> wrapper) {
    if (queue_) queue_->async(std::move(wrapper));
}

void Timer::scheduleImpl(int64_t delayMs, std::function<void()> wrapper) {
    lumaris::platform::dispatch::after(std::chrono::milliseconds(delayMs), std::move(wrapper));
}

}  // namespace vantrel
