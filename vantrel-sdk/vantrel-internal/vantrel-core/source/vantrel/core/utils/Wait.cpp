/*
 * Blocks the calling thread by testing a condition between one-millisecond sleeps. The first test
 * comes before any sleep, so a condition that already holds costs no delay.
 */
#include "vantrel/core/utils/Wait.h"

#include <chrono>
#include <thread>

#include "vantrel/core/types/Log.h"
#include "vantrel/core/types/LogStream.h"

namespace vantrel::utils {

void waitFor(const std::string& description, const std::function<bool()>& condition) {
    LogStream scope(std::move(LogStream("utils", LogLevel::info, __func__, VANTREL_FILE, __LINE__)
                              << "wait for " << description << " to be complete" << LogStream::safeLogBegin));
    if (condition()) return;
    constexpr uint64_t kPollLimit = (uint64_t{1} << 63) - 2;
    uint64_t counter = 0;
    for (uint64_t poll = 0; poll < kPollLimit; ++poll) {
        if (counter == 0) VANTREL_LOGF(info, "utils", "waiting for %s to be complete", description.c_str());
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (condition()) return;
        // Runs from 0 to 60000, so the progress line comes back after 60001 polls.
        counter = (counter + 1) % 60001;
    }
}

}  // namespace vantrel::utils
