#pragma once
// The library's one shared logger and its state word, kept here so that every sign-in layer can log.
// ZolLibFactory (signin/base) answers for them to the layers above.
//
// The library's call convention for one log line: under LoggerAccessMutex, fetch the logger for the
// component and write once. Nothing is written while the library shuts down, inside the logger's own
// set-up (the mutex is already held there), or when logging throws.
#include <memory>
#include <mutex>
#include <string>

#include "signin/platform/Logger.h"
#include "signin/platform/LoggerAccessMutex.h"

namespace orvex::zol::internal {

class LibraryLogger {
public:
    // Library state: "" at start, "INIT_STATE", "WORKFLOW_STATE", "SHUTDOWN_STATE". Without force a
    // state of "SHUTDOWN_STATE" is kept.
    static void SetLibraryState(const std::string& state, bool force);
    static std::string GetLibraryState();
    // The first call (until Reset) puts the library in its shutdown state.
    static void SetShutdownState();

    // The library logger with the component name set on it; empty once the library is shutting down
    // or when making it fails. The first call sets up the "ZOL" file target (file "ZOLClient_" +
    // applicationName + suffix + ".log", "default" when both are empty). Callers hold
    // LoggerAccessMutex around this call and their one log call.
    static std::shared_ptr<Logger> Get(const char* componentName, const char* applicationName,
                                       const char* suffix);
    // True on a thread that is setting up the logger inside Get (log sites then write nothing).
    static bool InSetUp();

    // Whether the library was used (a log site or the factory) since the last ClearUsed.
    static void MarkUsed();
    static bool WasUsed();
    static void ClearUsed();

    // Takes the logger out (under LoggerAccessMutex and the state mutex); the caller lets it go.
    static std::shared_ptr<Logger> Release();
    // Back to "WORKFLOW_STATE" with the shutdown latch open.
    static void Reset();
};

template <typename Write>
void WithLibraryLogger(const char* componentName, Write&& write) noexcept {
    if (LibraryLogger::InSetUp()) return;
    try {
        std::lock_guard<std::mutex> lock(LoggerAccessMutex());
        LibraryLogger::MarkUsed();
        if (auto logger = LibraryLogger::Get(componentName, "", "")) write(*logger);
    } catch (...) {
    }
}

}  // namespace orvex::zol::internal
