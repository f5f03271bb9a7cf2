/*
 * Runs tasks on named threads, either detached or behind a future. Both ways pass through RunTask,
 * which names the thread, swallows what the task throws and puts the earlier name back. Detached
 * tasks are also counted in one shared state under a mutex, so that WaitForDetached can sleep
 * until the count is zero.
 */
#include "signin/platform/ThreadWrapper.h"

#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/threads/ThreadStart.h"
#include "signin/platform/OSUtils.h"

namespace orvex::zol::internal::threading {
namespace {

void RunTask(const std::string& name, const std::function<void()>& task) {
    std::string saved = ThreadWrapper::SetThreadName(name);
    try {
        task();  // an empty function throws std::bad_function_call
    } catch (...) {
    }
    ThreadWrapper::RestoreThreadName(std::move(saved));
}

// Detached tasks not yet ended. Kept for good: detached threads may end during exit.
struct Detached {
    std::mutex mutex;
    std::condition_variable ended;
    size_t running = 0;
};

Detached& DetachedState() {
    static auto* state = new Detached;
    return *state;
}

void DetachedEnded() {
    auto& state = DetachedState();
    std::lock_guard<std::mutex> lock(state.mutex);
    if (--state.running == 0) state.ended.notify_all();
}

}  // namespace

void ThreadWrapper::RunDetached(std::function<void()> task, std::string name) {
    {
        // Counted before the thread exists: a quick task could otherwise lower the unsigned count
        // below 0, and a waiter could see zero too early.
        std::lock_guard<std::mutex> lock(DetachedState().mutex);
        ++DetachedState().running;
    }
    try {
        lumaris::platform::StartThread("sign-in task", [task = std::move(task),
                                                        name = std::move(name)]() mutable {
            RunTask(name, task);
            task = nullptr;  // what the task holds goes before it counts as ended
            DetachedEnded();
        }).detach();
    } catch (...) {
        // With no thread to lower the count, it is taken back here before the error goes on to the
        // caller.
        DetachedEnded();
        throw;
    }
}

bool ThreadWrapper::WaitForDetached(std::chrono::milliseconds timeout) {
    auto& state = DetachedState();
    std::unique_lock<std::mutex> lock(state.mutex);
    return state.ended.wait_for(lock, timeout, [&] { return state.running == 0; });
}

std::future<void> ThreadWrapper::RunAsync(std::function<void()>&& task, std::string name) {
    // std::async makes its thread without going through StartThread, so the start check is called
    // by hand first.
    lumaris::platform::CheckThreadStart("sign-in task");
    return std::async(std::launch::async,
                      [task = std::move(task), name = std::move(name)] { RunTask(name, task); });
}

std::string ThreadWrapper::SetThreadName(const std::string& name) {
    return OSUtils::SetThreadName(name);
}

void ThreadWrapper::RestoreThreadName(std::string saved) noexcept {
    try {
        OSUtils::SetThreadNameVerbatim(saved);
    } catch (...) {
    }
}

}  // namespace orvex::zol::internal::threading
