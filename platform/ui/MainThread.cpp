/*
 * Carries work from other threads to the main thread through one locked queue, which a GLib source
 * on the default context empties. Post leaves after queueing, while PerformAndWait sleeps on a
 * Waiter until its task has run or been dropped. Work queued before the first RunMainLoop is kept,
 * and work arriving after a loop has ended is refused until the next run. BindMainThread has to
 * come first, as IsMainThread decides between running a task directly and queueing it.
 */
#include "platform/ui/MainThread.h"

#include <glib.h>
#include <gtk/gtk.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

namespace lumaris::platform::ui {
namespace {

// Shared by the queue item and the sleeping thread, so it lives until both are done with it.
struct Waiter {
    std::mutex mutex;
    std::condition_variable changed;
    bool finished = false;
    // Tells a task that ran from one dropped at the loop's end; both set finished.
    bool ran = false;
};

struct Queued {
    std::function<void()> task;
    std::shared_ptr<Waiter> waiter;
};

struct State {
    std::mutex mutex;
    std::deque<Queued> queue;
    // True while a Drain source is pending or running, so a burst of tasks adds one source.
    bool scheduled = false;
    bool ended = false;
    GMainLoop* loop = nullptr;
    std::thread::id mainThread;
    std::once_flag bound;
};

State& Shared() {
    static State* state = new State;  // used until the process ends
    return *state;
}

void Release(const std::shared_ptr<Waiter>& waiter, bool ran) {
    if (!waiter) return;
    std::lock_guard<std::mutex> lock(waiter->mutex);
    waiter->finished = true;
    waiter->ran = ran;
    waiter->changed.notify_all();
}

gboolean Drain(gpointer) {
    State& state = Shared();
    for (;;) {
        Queued item;
        {
            std::lock_guard<std::mutex> lock(state.mutex);
            if (state.queue.empty()) {
                // Cleared under the same lock that saw the queue empty, so a task added just
                // afterwards schedules a new Drain.
                state.scheduled = false;
                return G_SOURCE_REMOVE;
            }
            item = std::move(state.queue.front());
            state.queue.pop_front();
        }
        // Runs without the lock, so the task itself may call Post or QuitMainLoop.
        item.task();
        Release(item.waiter, true);
    }
}

// False when the loop has ended (the item is dropped).
bool Enqueue(Queued item) {
    State& state = Shared();
    std::lock_guard<std::mutex> lock(state.mutex);
    if (state.ended) return false;
    state.queue.push_back(std::move(item));
    if (!state.scheduled) {
        state.scheduled = true;
        g_idle_add_full(G_PRIORITY_DEFAULT, &Drain, nullptr, nullptr);
    }
    return true;
}

}  // namespace

void BindMainThread() {
    State& state = Shared();
    std::call_once(state.bound, [&state] { state.mainThread = std::this_thread::get_id(); });
}

bool IsMainThread() {
    return Shared().mainThread == std::this_thread::get_id();
}

bool InitGui() {
    BindMainThread();
    if (!IsMainThread()) return false;
    return gtk_init_check(nullptr, nullptr) != FALSE;
}

bool PerformAndWait(const std::function<void()>& task) {
    // Queueing from the main thread would wait for a Drain that this very thread has to run.
    if (IsMainThread()) {
        if (MainLoopEnded()) return false;
        task();
        return true;
    }
    auto waiter = std::make_shared<Waiter>();
    if (!Enqueue({task, waiter})) return false;
    std::unique_lock<std::mutex> lock(waiter->mutex);
    waiter->changed.wait(lock, [&] { return waiter->finished; });
    return waiter->ran;
}

void Post(std::function<void()> task) {
    Enqueue({std::move(task), nullptr});
}

void RunMainLoop() {
    BindMainThread();
    State& state = Shared();
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        state.ended = false;
        state.loop = loop;
    }
    g_main_loop_run(loop);
    std::deque<Queued> dropped;
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        // Set in the same locked step that takes the queue, so no task can slip in behind and
        // leave its waiter asleep.
        state.ended = true;
        state.loop = nullptr;
        dropped.swap(state.queue);
    }
    for (Queued& item : dropped)
        Release(item.waiter, false);
    g_main_loop_unref(loop);
}

void QuitMainLoop() {
    State& state = Shared();
    // RunMainLoop clears loop under this lock before its unref, so the pointer stays valid during
    // the quit.
    std::lock_guard<std::mutex> lock(state.mutex);
    if (state.loop) g_main_loop_quit(state.loop);
}

bool MainLoopEnded() {
    State& state = Shared();
    std::lock_guard<std::mutex> lock(state.mutex);
    return state.ended;
}

bool RunUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    GMainContext* context = g_main_context_default();
    while (!done()) {
        // Asks once more, as the condition may have come true at the deadline.
        if (std::chrono::steady_clock::now() >= deadline) return done();
        // Wakes at least every 50 ms to look at the clock.
        guint timer = g_timeout_add(50, [](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, nullptr);
        g_main_context_iteration(context, TRUE);
        // A timer that fired has removed itself. One still pending is destroyed, or each pass
        // would leave another behind.
        GSource* source = g_main_context_find_source_by_id(context, timer);
        if (source) g_source_destroy(source);
    }
    return true;
}

}  // namespace lumaris::platform::ui
