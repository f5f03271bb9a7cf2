#pragma once
// The process-wide lock around every log line of the sign-in library: a log site holds it while it
// fetches the library logger and writes one entry. Lock order: a state, configuration or profile
// lock first, then this mutex, then a log target's write lock.
#include <mutex>

namespace orvex::zol::internal {

// Lives until the process ends (never destroyed), so log sites that run at exit stay safe.
std::mutex& LoggerAccessMutex();

// The same mutex under the names the API and controller layers use.
inline std::mutex& LibraryLogMutex() {
    return LoggerAccessMutex();
}
inline std::mutex& ZolLogMutex() {
    return LoggerAccessMutex();
}

}  // namespace orvex::zol::internal
