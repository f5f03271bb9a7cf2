#pragma once
// Bounded waits for tests. Each wait names what it waits for; when its bound passes it throws
// WaitTimeout with that name, which GoogleTest reports as the test's failure. Use the *Quietly
// forms on threads other than the test's own (a throw there would end the process): they return
// false instead.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>

namespace lumaris::testing {

// Long enough for a loaded machine under the sanitizers; only a hang reaches it.
inline constexpr std::chrono::milliseconds kWaitBound{std::chrono::seconds(120)};
// For what the code under test does at once once the test has set the scene (a call that must not
// wait on a stopped child, a held lock or a FIFO): long enough for a loaded machine, short enough
// that the old form of such a wait, bounded by the product's own longer bound or by none, fails a
// row in seconds.
inline constexpr std::chrono::milliseconds kPromptBound{std::chrono::seconds(15)};

class WaitTimeout : public std::runtime_error {
public:
    WaitTimeout(std::string_view what, std::chrono::milliseconds bound);
};

// Polls `condition` until it holds.
void WaitUntil(const std::function<bool()>& condition, std::string_view what,
               std::chrono::milliseconds bound = kWaitBound);
bool WaitUntilQuietly(const std::function<bool()>& condition, std::chrono::milliseconds bound = kWaitBound);

// condition_variable::wait with a predicate, bounded. `lock` holds the variable's mutex.
template <class Predicate>
void WaitOn(std::condition_variable& changed, std::unique_lock<std::mutex>& lock, Predicate predicate,
            std::string_view what, std::chrono::milliseconds bound = kWaitBound) {
    if (!changed.wait_for(lock, bound, std::move(predicate))) throw WaitTimeout(what, bound);
}

// Waits for a future to be ready (it is not read).
template <class Future>
void WaitReady(const Future& future, std::string_view what, std::chrono::milliseconds bound = kWaitBound) {
    if (future.wait_for(bound) != std::future_status::ready) throw WaitTimeout(what, bound);
}

// Waits for a future and returns its value.
template <class T>
T GetWithin(std::future<T>& future, std::string_view what, std::chrono::milliseconds bound = kWaitBound) {
    WaitReady(future, what, bound);
    return future.get();
}

// A one-shot signal in place of std::latch(1), whose wait has no bound.
class Signal {
public:
    void Notify();
    bool Notified();
    void Wait(std::string_view what, std::chrono::milliseconds bound = kWaitBound);
    bool WaitQuietly(std::chrono::milliseconds bound = kWaitBound);

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool notified_ = false;
};

}  // namespace lumaris::testing
