#pragma once
// The sign-in library's logger: turns calls into entries and hands them to the logging core under its
// logger name. It takes no lock of its own: callers hold LoggerAccessMutex.
#include <memory>
#include <string>

#include "signin/platform/AbstractLogger.h"

namespace orvex::zol::internal {

class LoggingCore;

class Logger : public AbstractLogger {
public:
    explicit Logger(const char* name);
    // Removes every target of the core, of every name.
    ~Logger() override;
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    void LogTrace(const char* format, ...) override ZOL_PRINTF(2, 3);
    void LogDebug(const char* format, ...) override ZOL_PRINTF(2, 3);
    void LogInfo(const char* format, ...) override ZOL_PRINTF(2, 3);
    void LogWarning(const char* tag, const char* format, ...) override ZOL_PRINTF(3, 4);
    void LogError(const char* tag, const char* format, ...) override ZOL_PRINTF(3, 4);
    void LogFatal(const char* tag, const char* format, ...) override ZOL_PRINTF(3, 4);
    void Log(int32_t level, const char* tag, const char* secondTag, const char* format, ...) override
        ZOL_PRINTF(5, 6);
    void LogRaw(const char* codecId, const char* deviceId, const char* osUserId, const char* value) override;
    void LogV(int32_t level, const char* tag, const char* secondTag, const char* format,
              va_list args) override ZOL_PRINTF(5, 0);

    // Null is ignored.
    void SetSessionId(const char* id);
    void SetTargetName(const char* name);
    void SetLibraryName(const char* name);
    void SetComponentName(const char* name);

    const std::string& ComponentName() const { return componentName_; }

private:
    std::shared_ptr<LoggingCore> core_;
    std::string sessionId_;
    std::string targetName_;
    std::string libraryName_;
    std::string componentName_;
    std::string name_;
};

}  // namespace orvex::zol::internal
