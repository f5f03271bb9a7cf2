#pragma once
// The segment buffers that download jobs handed to the serializer and that are not written yet.
// A buffer counts from the moment its segment's last piece is queued until that piece's job is gone;
// the pieces before it stay in the buffer of the download job that is still filling it.
//
// A download thread asks before it takes on more (a new segment or chunk) and waits while the
// backlog is at or over its limit, so that with n download threads and segments of S bytes the
// backlog stays below limit + n * S, and so do the segment buffers alive at once.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

namespace gde {

// The backlog of a download is this many segments.
constexpr uint64_t kWriteBacklogSegments = 2;

class WriteBacklog {
public:
    // How long one wait lasts before the waiter's cancel check is asked again.
    static constexpr std::chrono::milliseconds kWaitSlice{20};

    // 0: no limit.
    void setLimit(uint64_t bytes);
    uint64_t limit() const;

    void add(uint64_t bytes);
    // Wakes the waiting download threads.
    void release(uint64_t bytes);

    // Returns true at once while the backlog is below the limit; otherwise waits until it is, woken
    // by release() or after each slice to ask `cancelled`. False when `cancelled` answers true.
    bool waitForRoom(const std::function<bool()>& cancelled);

    uint64_t bytes() const;
    // The largest backlog seen since the limit was last set.
    uint64_t peak() const;
    // Threads waiting in waitForRoom right now.
    uint32_t waiting() const;
    // Waits that did not return at once since the limit was last set.
    uint64_t waits() const;

private:
    mutable std::mutex lock_;
    std::condition_variable released_;
    uint64_t limit_ = 0;
    uint64_t bytes_ = 0;
    uint64_t peak_ = 0;
    uint32_t waiting_ = 0;
    uint64_t waits_ = 0;
};

}  // namespace gde
