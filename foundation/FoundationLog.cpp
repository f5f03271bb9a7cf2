/*
 * Routes the foundation's messages to one destination. SetLogger stores a callback and a fallback
 * logger in two process-wide atomics, and Report picks the first target that is not null, in the
 * order own logger, callback, fallback.
 */
#include "foundation/FoundationLog.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <string>

#include "foundation/Logger.h"

namespace OOBEUtils {
namespace {
std::atomic<LogCallback> gCallback{nullptr};
std::atomic<oobe::Logger*> gFallback{nullptr};

// Works on a copy, so the caller's va_list stays usable. Text longer than 4095 bytes is cut to fit
// the buffer and its terminator.
std::string Format(const char* format, va_list args) {
    char buf[4096];
    va_list copy;
    va_copy(copy, args);
    vsnprintf(buf, sizeof buf, format, copy);
    va_end(copy);
    return buf;
}
}  // namespace

bool SetLogger(LogCallback callback, oobe::Logger* logger) {
    gCallback.store(callback);
    gFallback.store(logger);
    return true;
}

void Report(oobe::Logger* own, int32_t level, const char* classTag, const char* format, ...) {
    if (format == nullptr) return;
    va_list args;
    va_start(args, format);
    if (own != nullptr) {
        static_cast<oobe::AbstractLogger*>(own)->VLog(level, "", classTag, format, args);
    } else if (LogCallback cb = gCallback.load()) {
        // The callback is variadic: hand it the finished text.
        std::string text = Format(format, args);
        cb(level, "OOBEUtils", classTag, "", "", "%s", text.c_str());
    } else if (oobe::Logger* fallback = gFallback.load()) {
        static_cast<oobe::AbstractLogger*>(fallback)->VLog(level, "", classTag, format, args);
    }
    va_end(args);
}

}  // namespace OOBEUtils
