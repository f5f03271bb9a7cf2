/*
 * Implements the bounded waits, either by polling a condition about every millisecond or by
 * blocking on a Signal's condition variable. The quiet forms return false at the bound, and the
 * throwing forms call them and raise WaitTimeout.
 */
#include "testing/support/Wait.h"

#include <cstdio>
#include <thread>

namespace lumaris::testing {

WaitTimeout::WaitTimeout(std::string_view what, std::chrono::milliseconds bound)
    : std::runtime_error("gave up after " + std::to_string(bound.count()) + " ms waiting for: " + std::string(what)) {
    // Said at once: unwinding may still block (a future's destructor), before the test can report.
    std::fprintf(stderr, "%s\n", this->what());
}

bool WaitUntilQuietly(const std::function<bool()>& condition, std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!condition()) {
        // One last look, since the condition may have come true while this thread was held off
        // past the deadline.
        if (std::chrono::steady_clock::now() >= deadline) return condition();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

void WaitUntil(const std::function<bool()>& condition, std::string_view what, std::chrono::milliseconds bound) {
    if (!WaitUntilQuietly(condition, bound)) throw WaitTimeout(what, bound);
}

void Signal::Notify() {
    std::lock_guard lock(mutex_);
    // Stays set, so a wait that starts after Notify returns at once.
    notified_ = true;
    changed_.notify_all();
}

bool Signal::Notified() {
    std::lock_guard lock(mutex_);
    return notified_;
}

bool Signal::WaitQuietly(std::chrono::milliseconds bound) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, bound, [this] { return notified_; });
}

void Signal::Wait(std::string_view what, std::chrono::milliseconds bound) {
    if (!WaitQuietly(bound)) throw WaitTimeout(what, bound);
}

}  // namespace lumaris::testing
