#pragma once
// Counts the requests of one request key inside a valid window. Once the threshold is reached,
// further requests are refused for the rest of the window plus a block period; the block period is
// halved (not below the record's block duration) after a window under the threshold and doubled
// (not above the maximum) after a window that hit it.
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "signin/platform/ThrottlingConfig.h"

namespace orvex::zol::internal {

// Steady-clock nanoseconds.
using SteadyClock = std::function<int64_t()>;
int64_t SteadyNowNanos();

class ThrottledRequestState {
public:
    // Counts the first request of the key.
    ThrottledRequestState(const std::string& requestKey, uint32_t requestType,
                          const ThrottleRequestConfig& config, SteadyClock clock = SteadyNowNanos);

    // True when the request may go (retryAfter 0); false with the seconds to wait otherwise.
    bool ValidateNextRequest(uint64_t& retryAfter);

    uint32_t CurrentBlockDuration() const;

private:
    void InitState();
    int64_t WindowEnd() const;
    int64_t BlockEnd() const;
    void StartWindow(int64_t now, bool afterQuietWindow);

    std::string requestKey_;
    uint32_t requestType_;
    uint32_t requestCount_ = 0;
    int64_t windowStart_ = 0;
    mutable std::mutex stateMutex_;
    ThrottleRequestConfig config_;
    uint32_t minBlock_ = 0;
    uint32_t maxBlock_ = 0;
    uint32_t currentBlock_ = 0;
    SteadyClock clock_;
};

}  // namespace orvex::zol::internal
