#pragma once
// The sign-in library's process-wide factory: the library state and the one shared logger.
#include <atomic>
#include <memory>
#include <string>

namespace orvex::zol::internal {

class Logger;

namespace testhooks {
// Drops the logger and its targets and leaves the shutdown state, as in a fresh process.
void ResetLibraryLogging();
}  // namespace testhooks

class ZolLibFactory {
public:
    // The factory, made on first use; it lives until the process ends. Never null.
    static ZolLibFactory* GetInstance();

    // The library logger with the component name set on it; empty once the library is shutting down
    // or when making it fails. The first call sets up the "ZOL" file target (file "ZOLClient_" +
    // applicationName + suffix + ".log", "default" when both are empty). Callers hold
    // LoggerAccessMutex around this call and their one log call.
    std::shared_ptr<Logger> GetLogger(const char* componentName, const char* applicationName,
                                      const char* suffix);

    // The library session identifier.
    static std::string GetSessionId();
    // The first call puts the library in its shutdown state; later calls do nothing.
    static void SetShutdownState();
    // True on a thread that is setting up the logger inside GetLogger (log sites then write nothing).
    static bool InLoggerSetUp();

    // The application's declaration that it runs in the application sandbox (configuration's
    // Sandboxed); false until set.
    void SetAppSandboxed(bool sandboxed) { appSandboxed_.store(sandboxed); }
    bool IsAppSandboxed() const { return appSandboxed_.load(); }

private:
    ZolLibFactory() = default;
    friend void testhooks::ResetLibraryLogging();

    std::shared_ptr<Logger> logger_;
    std::atomic<bool> appSandboxed_{false};
};

}  // namespace orvex::zol::internal
