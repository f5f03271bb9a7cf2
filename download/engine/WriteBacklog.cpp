/*
 * Counts the bytes queued for writing and makes download threads wait while the count is at or
 * over the limit; add() raises it, and release() lowers it and wakes the waiters.
 */
#include "download/engine/WriteBacklog.h"

namespace gde {

void WriteBacklog::setLimit(uint64_t bytes) {
    std::lock_guard<std::mutex> guard(lock_);
    limit_ = bytes;
    peak_ = bytes_;
    waits_ = 0;
    // A higher limit, or 0, may let waiting threads go on.
    released_.notify_all();
}

uint64_t WriteBacklog::limit() const {
    std::lock_guard<std::mutex> guard(lock_);
    return limit_;
}

void WriteBacklog::add(uint64_t bytes) {
    std::lock_guard<std::mutex> guard(lock_);
    bytes_ += bytes;
    if (bytes_ > peak_) peak_ = bytes_;
}

void WriteBacklog::release(uint64_t bytes) {
    {
        std::lock_guard<std::mutex> guard(lock_);
        // Stops at 0: releasing 10 of 4 bytes leaves 0 and does not wrap round.
        bytes_ -= bytes < bytes_ ? bytes : bytes_;
    }
    released_.notify_all();
}

bool WriteBacklog::waitForRoom(const std::function<bool()>& cancelled) {
    std::unique_lock<std::mutex> guard(lock_);
    if (limit_ == 0 || bytes_ < limit_) return true;
    ++waits_;
    ++waiting_;
    bool room = false;
    while (true) {
        if (limit_ == 0 || bytes_ < limit_) {
            room = true;
            break;
        }
        // Asked without the lock: the check may read job state that other threads change.
        guard.unlock();
        const bool stop = cancelled && cancelled();
        guard.lock();
        if (stop) break;
        // A release during the unlocked check goes unnoticed here, but costs at most one slice,
        // since the loop then tests the backlog again.
        released_.wait_for(guard, kWaitSlice);
    }
    --waiting_;
    return room;
}

uint64_t WriteBacklog::bytes() const {
    std::lock_guard<std::mutex> guard(lock_);
    return bytes_;
}

uint64_t WriteBacklog::peak() const {
    std::lock_guard<std::mutex> guard(lock_);
    return peak_;
}

uint32_t WriteBacklog::waiting() const {
    std::lock_guard<std::mutex> guard(lock_);
    return waiting_;
}

uint64_t WriteBacklog::waits() const {
    std::lock_guard<std::mutex> guard(lock_);
    return waits_;
}

}  // namespace gde
