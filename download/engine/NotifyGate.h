#pragma once
// A shared/exclusive lock that lets a waiting exclusive holder in before new shared holders, so a
// steady stream of shared holders cannot starve it.
#include <condition_variable>
#include <mutex>

namespace gde {

class NotifyGate {
public:
    void lock() {
        std::unique_lock<std::mutex> guard(mutex_);
        ++writersWaiting_;
        changed_.wait(guard, [this] { return !writer_ && readers_ == 0; });
        --writersWaiting_;
        writer_ = true;
    }
    void unlock() {
        std::lock_guard<std::mutex> guard(mutex_);
        writer_ = false;
        changed_.notify_all();
    }
    void lock_shared() {
        std::unique_lock<std::mutex> guard(mutex_);
        changed_.wait(guard, [this] { return !writer_ && writersWaiting_ == 0; });
        ++readers_;
    }
    void unlock_shared() {
        std::lock_guard<std::mutex> guard(mutex_);
        if (--readers_ == 0) changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    unsigned readers_ = 0;
    unsigned writersWaiting_ = 0;
    bool writer_ = false;
};

}  // namespace gde
