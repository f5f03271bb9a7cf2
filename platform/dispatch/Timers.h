#pragma once
// One-shot delayed tasks on a pool, on the steady clock or, while a TestClock lives, on that.
// A pending timer holds no thread.
#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>

#include "platform/dispatch/Pool.h"

namespace lumaris::platform::dispatch {

// Runs the task once on the pool, delay from now (a negative delay counts as 0).
void after(std::chrono::milliseconds delay, Task task, Pool& pool = Pool::global());

// While it lives, timers armed with after() wait on this clock instead of the steady clock and
// fire only when the test advances it past their deadline. Timers still pending when it is
// destroyed are dropped. One at a time.
class TestClock {
public:
    TestClock();
    ~TestClock();
    TestClock(const TestClock&) = delete;
    TestClock& operator=(const TestClock&) = delete;

    // Moves the clock on and hands every timer now due to its pool, earliest deadline first.
    void advance(std::chrono::milliseconds by);
    std::chrono::milliseconds now() const;
    size_t pending() const;

    void arm(std::chrono::milliseconds delay, Task task, Pool& pool);

private:
    struct Entry {
        Pool* pool;
        Task task;
    };
    mutable std::mutex mutex_;
    std::chrono::milliseconds now_{0};
    std::multimap<std::chrono::milliseconds, Entry> timers_;
};

}  // namespace lumaris::platform::dispatch
