#pragma once
// A clock for the managers' watchdog waits that moves only when the test moves it. A wait ends
// when its event is signalled or when advance() carries the clock past its deadline.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <mutex>

#include "foundation/Events.h"
#include "installer/products/WaitClock.h"

class FakeWaitClock : public WaitClock {
public:
    int waitForEvent(OOBE_Event_t* event, uint64_t timeoutMs) override {
        Waiter waiter{now_ + timeoutMs, event, timeoutMs};
        {
            std::lock_guard<std::mutex> lock(mutex_);
            waiter.deadline = now_ + timeoutMs;
            waiters_.push_back(&waiter);
            ++started_;
            changed_.notify_all();
        }
        const int result = OOBEEvents::WaitforEvent(event, OOBEEvents::kWaitForever);
        std::lock_guard<std::mutex> lock(mutex_);
        waiters_.remove(&waiter);
        ++ended_;
        changed_.notify_all();
        return waiter.timedOut ? OOBEEvents::kWaitTimedOut : result;
    }

    // Moves the clock on; waits whose deadline is passed end as timed out.
    void advance(uint64_t ms) {
        std::lock_guard<std::mutex> lock(mutex_);
        now_ += ms;
        for (Waiter* waiter : waiters_) {
            if (!waiter->timedOut && waiter->deadline <= now_) {
                waiter->timedOut = true;
                OOBEEvents::SetEvnt(waiter->event);
            }
        }
    }
    // Waits until n waits have started in all (a guard of a minute against a hang).
    bool awaitStarted(uint64_t n) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(60), [&] { return started_ >= n; });
    }
    // Waits until n waits have ended in all.
    bool awaitEnded(uint64_t n) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(60), [&] { return ended_ >= n; });
    }
    // Waits until exactly n waits are in progress and returns the timeout of the newest.
    uint64_t awaitWaiting(size_t n) {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait_for(lock, std::chrono::seconds(60), [&] { return waiters_.size() == n; });
        return waiters_.empty() ? 0 : waiters_.back()->timeoutMs;
    }
    uint64_t started() {
        std::lock_guard<std::mutex> lock(mutex_);
        return started_;
    }
    uint64_t now() {
        std::lock_guard<std::mutex> lock(mutex_);
        return now_;
    }

private:
    struct Waiter {
        uint64_t deadline;
        OOBE_Event_t* event;
        uint64_t timeoutMs;
        bool timedOut = false;
    };
    std::mutex mutex_;
    std::condition_variable changed_;
    std::list<Waiter*> waiters_;
    uint64_t now_ = 0;
    uint64_t started_ = 0;
    uint64_t ended_ = 0;
};
