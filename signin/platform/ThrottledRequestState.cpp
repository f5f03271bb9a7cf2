/*
 * Decides whether a request of one key may go now, from a count, a window start and a block length
 * that adapts. Under the threshold a request is counted, or opens a new window when the old one
 * has run out; at the threshold it is refused until the window and the block behind it have both
 * passed. The constructor already counts the first request, so the first call of
 * ValidateNextRequest stands for the second. Clock values are nanoseconds while the configured
 * durations are seconds, and stateMutex_ guards the changing fields.
 */
#include "signin/platform/ThrottledRequestState.h"

#include <algorithm>
#include <chrono>

#include "signin/platform/LibraryLog.h"

namespace orvex::zol::internal {
namespace {

constexpr char kComponent[] = "ThrottledRequestState";
constexpr int64_t kNanosPerSecond = 1000000000;

long Seconds(int64_t nanos) {
    return static_cast<long>(nanos / kNanosPerSecond);
}

}  // namespace

// Monotonic, so setting the wall clock neither shortens nor lengthens a block. The zero point is
// arbitrary; just differences between two readings mean something.
int64_t SteadyNowNanos() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The config is kept as a copy, so records that ThrottlingConfig takes over later do not change a
// state already made.
ThrottledRequestState::ThrottledRequestState(const std::string& requestKey, uint32_t requestType,
                                             const ThrottleRequestConfig& config, SteadyClock clock)
    : requestKey_(requestKey), requestType_(requestType), config_(config), clock_(std::move(clock)) {
    InitState();
}

// Reads windowStart_ without locking: the caller must hold stateMutex_, which is not recursive.
// The same goes for BlockEnd and StartWindow.
int64_t ThrottledRequestState::WindowEnd() const {
    return windowStart_ + static_cast<int64_t>(config_.windowDuration) * kNanosPerSecond;
}

// The block follows the end of the window, not the moment the threshold was hit. With 120 and 30
// seconds, a burst in the first second is still held until 150 seconds after the window start.
int64_t ThrottledRequestState::BlockEnd() const {
    return WindowEnd() + static_cast<int64_t>(currentBlock_) * kNanosPerSecond;
}

uint32_t ThrottledRequestState::CurrentBlockDuration() const {
    std::lock_guard<std::mutex> lock(stateMutex_);
    return currentBlock_;
}

void ThrottledRequestState::StartWindow(int64_t now, bool afterQuietWindow) {
    requestCount_ = 1;
    windowStart_ = now;
    WithLibraryLogger(kComponent, [&](Logger& log) {
        log.LogDebug(
            "%s: Throttle Request: %s%s Type: %d, Req count: %d, Max Threshold: %d, Current time: %ld; new "
            "valid window started; %d requests remaining to hit the threshold, current valid window ends "
            "in %d secs",
            "ValidateNextRequest", requestKey_.c_str(), afterQuietWindow ? "," : "", requestType_,
            requestCount_, config_.thresholdCount, static_cast<long>(now),
            config_.thresholdCount - requestCount_, config_.windowDuration);
    });
}

void ThrottledRequestState::InitState() {
    std::lock_guard<std::mutex> lock(stateMutex_);
    int64_t now = clock_();
    requestCount_ = 1;
    windowStart_ = now;
    // The configured block duration is both the first block and the floor at which later halving
    // stops.
    minBlock_ = currentBlock_ = config_.blockDuration;
    maxBlock_ = config_.maxBlockDuration;
    WithLibraryLogger(kComponent, [&](Logger& log) {
        log.LogDebug(
            "%s: Throttle Request: %s Type: %d, Req count: %d, Max Threshold: %d, Current time: %ld; new "
            "valid window started; %d requests remaining to hit the threshold, current valid window ends "
            "in %d secs;",
            "InitState", requestKey_.c_str(), requestType_, requestCount_, config_.thresholdCount,
            static_cast<long>(now), config_.thresholdCount - requestCount_, config_.windowDuration);
    });
}

// With a window of 120 seconds, a threshold of 10 and a block of 30, the constructor counts
// request 1, the next nine calls raise the count to 10 and pass, and the call after them is
// refused until 150 seconds after the window start.
bool ThrottledRequestState::ValidateNextRequest(uint64_t& retryAfter) {
    int64_t now = clock_();
    std::lock_guard<std::mutex> lock(stateMutex_);
    const char* op = "ValidateNextRequest";
    const char* key = requestKey_.c_str();
    uint32_t threshold = config_.thresholdCount;

    // A threshold of 0 or 1 is already met by the request that opened the window, so the next call
    // goes straight to the block check.
    if (requestCount_ < threshold) {
        retryAfter = 0;
        if (WindowEnd() - now <= 0) {
            uint32_t half = currentBlock_ / 2;
            // Halving stops at the floor: with a floor of 30, a block of 120 becomes 60, then 30,
            // and then stays, as 15 is raised to 30.
            currentBlock_ = std::max(half, minBlock_);
            WithLibraryLogger(kComponent, [&](Logger& log) {
                if (half <= minBlock_) {
                    log.LogDebug(
                        "%s: Throttle Request: %s Type: %d, BlockDuration value decreased to/remained at %d "
                        "secs(Min Block Duration) (for next time use) as a reward for threshold not hit in "
                        "previous valid window",
                        op, key, requestType_, currentBlock_);
                } else {
                    log.LogDebug(
                        "%s: Throttle Request: %s Type: %d, BlockDuration value decreased to %d secs (for "
                        "next time use) as a reward for threshold not hit in previous valid window",
                        op, key, requestType_, currentBlock_);
                }
            });
            StartWindow(now, true);
            return true;
        }
        // Counted before the comparison, so the request that reaches the threshold still goes;
        // refusal starts with the one after it.
        ++requestCount_;
        if (requestCount_ < threshold) {
            WithLibraryLogger(kComponent, [&](Logger& log) {
                log.LogDebug(
                    "%s: Throttle Request: %s Type: %d, Req count: %d, Max Threshold: %d, Current time: %ld; "
                    "%d requests remaining to hit the threshold, current valid window ends in %ld secs",
                    op, key, requestType_, requestCount_, threshold, static_cast<long>(now),
                    threshold - requestCount_, Seconds(WindowEnd() - now));
            });
        } else {
            WithLibraryLogger(kComponent, [&](Logger& log) {
                log.LogDebug(
                    "%s: Throttle Request: %s Type: %d, Req count: %d, Max Threshold: %d, Current time: %ld; "
                    "Max Threshold hit; subsequent requests will be blocked for a total of %ld sec "
                    "(remaining valid window: %ld secs, block window: %d secs)",
                    op, key, requestType_, requestCount_, threshold, static_cast<long>(now),
                    Seconds(BlockEnd() - now), Seconds(WindowEnd() - now), currentBlock_);
            });
        }
        return true;
    }

    if (BlockEnd() - now <= 0) {
        retryAfter = 0;
        // Doubled in 64 bits so that a large block cannot wrap before it is capped. From 30 with a
        // maximum of 61400 the blocks run 60, 120 and so on to 30720, then 61400 instead of 61440.
        // BlockEnd uses currentBlock_, so this must come after the check above.
        uint64_t doubled = static_cast<uint64_t>(currentBlock_) * 2;
        currentBlock_ = static_cast<uint32_t>(std::min<uint64_t>(doubled, maxBlock_));
        WithLibraryLogger(kComponent, [&](Logger& log) {
            if (doubled >= maxBlock_) {
                log.LogDebug(
                    "%s: Throttle Request: %s Type: %d, BlockDuration value increased to/remained at %d "
                    "secs(Max Block Duration) (for next time use) as a penalty for threshold hit in previous "
                    "valid window",
                    op, key, requestType_, currentBlock_);
            } else {
                log.LogDebug(
                    "%s: Throttle Request: %s Type: %d, BlockDuration value increased to %d secs (for next "
                    "time use) as a penalty for threshold hit in previous valid window",
                    op, key, requestType_, currentBlock_);
            }
        });
        StartWindow(now, false);
        return true;
    }

    long remaining = Seconds(BlockEnd() - now);
    // The whole seconds are cut down, so one is added to keep the wait from ending early: 0.4
    // seconds left gives 1, 1.5 gives 2 and exactly 2 gives 3.
    retryAfter = static_cast<uint64_t>(remaining) + 1;
    WithLibraryLogger(kComponent, [&](Logger& log) {
        if (WindowEnd() - now <= 0) {
            log.LogDebug(
                "%s: Throttle Request: %s Type: %d, request blocked; requests of this type will be blocked "
                "till: %ld, Current time: %ld; current block window ends in %ld secs",
                op, key, requestType_, static_cast<long>(BlockEnd()), static_cast<long>(now), remaining);
        } else {
            log.LogDebug(
                "%s: Throttle Request: %s Type: %d, request blocked; requests of this type will be blocked "
                "till: %ld, Current time: %ld; requests will be blocked for a total of %ld sec (remaining "
                "valid window: %ld secs, block window: %d secs)",
                op, key, requestType_, static_cast<long>(BlockEnd()), static_cast<long>(now), remaining,
                Seconds(WindowEnd() - now), currentBlock_);
        }
    });
    return false;
}

}  // namespace orvex::zol::internal
