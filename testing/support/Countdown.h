#pragma once
// A counting latch whose waits have a bound and name what they wait for, in place of std::latch.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string_view>

#include "testing/support/Wait.h"

namespace lumaris::testing {

class Countdown {
public:
    explicit Countdown(std::ptrdiff_t count) : count_(count) {}

    void CountDown(std::ptrdiff_t n = 1) {
        std::lock_guard lock(mutex_);
        count_ -= n;
        if (count_ <= 0) changed_.notify_all();
    }
    bool Done() {
        std::lock_guard lock(mutex_);
        return count_ <= 0;
    }
    // On the test's own thread: throws WaitTimeout naming `what` past the bound.
    void Wait(std::string_view what, std::chrono::milliseconds bound = kWaitBound) {
        std::unique_lock lock(mutex_);
        WaitOn(changed_, lock, [this] { return count_ <= 0; }, what, bound);
    }
    // On other threads: false past the bound.
    bool WaitQuietly(std::chrono::milliseconds bound = kWaitBound) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, bound, [this] { return count_ <= 0; });
    }
    void ArriveAndWait(std::string_view what, std::chrono::milliseconds bound = kWaitBound) {
        CountDown();
        Wait(what, bound);
    }
    bool ArriveAndWaitQuietly(std::chrono::milliseconds bound = kWaitBound) {
        CountDown();
        return WaitQuietly(bound);
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::ptrdiff_t count_;
};

}  // namespace lumaris::testing
