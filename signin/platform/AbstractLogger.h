#pragma once
// The sign-in library's logger interface. Formats are printf-style; by convention the first argument
// is the calling function's name.
#include <cstdarg>
#include <cstdint>

namespace orvex::zol::internal {

enum LogLevel : int32_t {
    kLogAll = 0,
    kLogTrace = 10,
    kLogDebug = 20,
    kLogInfo = 30,
    kLogWarn = 40,
    kLogError = 50,
    kLogFatal = 60,
    kLogNone = 70,
};

#define ZOL_PRINTF(fmt, first) __attribute__((format(printf, fmt, first)))

class AbstractLogger {
public:
    virtual ~AbstractLogger() = default;
    // A null format writes nothing. A null tag counts as an empty one.
    virtual void LogTrace(const char* format, ...) ZOL_PRINTF(2, 3) = 0;
    virtual void LogDebug(const char* format, ...) ZOL_PRINTF(2, 3) = 0;
    virtual void LogInfo(const char* format, ...) ZOL_PRINTF(2, 3) = 0;
    virtual void LogWarning(const char* tag, const char* format, ...) ZOL_PRINTF(3, 4) = 0;
    virtual void LogError(const char* tag, const char* format, ...) ZOL_PRINTF(3, 4) = 0;
    virtual void LogFatal(const char* tag, const char* format, ...) ZOL_PRINTF(3, 4) = 0;
    virtual void Log(int32_t level, const char* tag, const char* secondTag, const char* format, ...)
        ZOL_PRINTF(5, 6) = 0;
    // An identity record: codec id, device id, OS user id and one more value.
    virtual void LogRaw(const char* codecId, const char* deviceId, const char* osUserId,
                        const char* value) = 0;
    virtual void LogV(int32_t level, const char* tag, const char* secondTag, const char* format, va_list args)
        ZOL_PRINTF(5, 0) = 0;
};

}  // namespace orvex::zol::internal
