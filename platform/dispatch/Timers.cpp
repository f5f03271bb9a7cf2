/*
 * Delays a task either with a steady_timer on the pool's context or, when a TestClock is
 * registered in gTestClock, with an entry in that clock's map. Both ways the task runs on the pool
 * it was armed for.
 */
#include "platform/dispatch/Timers.h"

#include <atomic>
#include <memory>
#include <vector>

namespace lumaris::platform::dispatch {
namespace {
std::atomic<TestClock*> gTestClock{nullptr};
}

void after(std::chrono::milliseconds delay, Task task, Pool& pool) {
    if (Pool::exiting()) return;
    if (delay.count() < 0) delay = std::chrono::milliseconds(0);
    if (TestClock* clock = gTestClock.load()) {
        clock->arm(delay, std::move(task), pool);
        return;
    }
    auto timer = std::make_shared<boost::asio::steady_timer>(pool.context(), delay);
    // The handler holds the timer's shared_ptr; without it the timer would be destroyed on return
    // and the wait cancelled.
    timer->async_wait([timer, wrapped = pool.wrap(std::move(task))](const boost::system::error_code& error) {
        if (!error) wrapped();
    });
}

TestClock::TestClock() {
    gTestClock.store(this);
}

TestClock::~TestClock() {
    gTestClock.store(nullptr);
}

void TestClock::arm(std::chrono::milliseconds delay, Task task, Pool& pool) {
    std::lock_guard<std::mutex> lock(mutex_);
    timers_.emplace(now_ + delay, Entry{&pool, std::move(task)});
}

void TestClock::advance(std::chrono::milliseconds by) {
    std::vector<Entry> due;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        now_ += by;
        // A deadline equal to now_ counts as due, and timers with equal deadlines keep the order
        // they were armed in.
        auto end = timers_.upper_bound(now_);
        for (auto it = timers_.begin(); it != end; ++it)
            due.push_back(std::move(it->second));
        timers_.erase(timers_.begin(), end);
    }
    // Posted without the lock, so a task that arms a new timer can take mutex_.
    for (auto& entry : due)
        entry.pool->post(std::move(entry.task));
}

std::chrono::milliseconds TestClock::now() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return now_;
}

size_t TestClock::pending() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return timers_.size();
}

}  // namespace lumaris::platform::dispatch
