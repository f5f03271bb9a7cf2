/*
 * Turns each log call into one entry for the shared logging core, together with the session,
 * target, library and component names set beforehand. The printf-style calls all end in LogV,
 * while LogRaw goes to the core directly. The logger's own name, fixed at construction, picks
 * which registered targets receive an entry. No level is filtered here; the level travels with the
 * message.
 */
#include "signin/platform/Logger.h"

#include "signin/platform/LoggingCore.h"

namespace orvex::zol::internal {
namespace {

// Null keeps the old value, while an empty string clears it.
void Assign(std::string& field, const char* value) {
    if (value) field = value;
}

const char* OrEmpty(const char* tag) {
    return tag ? tag : "";
}

}  // namespace

// A macro because va_start must run in the variadic function itself; a null format returns before
// any argument is touched.
#define ZOL_FORWARD(level, tag)                      \
    do {                                             \
        if (!format) return;                         \
        va_list args;                                \
        va_start(args, format);                      \
        LogV(level, OrEmpty(tag), "", format, args); \
        va_end(args);                                \
    } while (0)

Logger::Logger(const char* name) : core_(LoggingCore::GetInstance()) {
    Assign(name_, name);
}

Logger::~Logger() {
    // An exception leaving a destructor would end the process, so it is swallowed.
    try {
        if (core_) core_->RemoveAllTargets();
    } catch (...) {
    }
}

void Logger::LogTrace(const char* format, ...) {
    ZOL_FORWARD(kLogTrace, "");
}

void Logger::LogDebug(const char* format, ...) {
    ZOL_FORWARD(kLogDebug, "");
}

void Logger::LogInfo(const char* format, ...) {
    ZOL_FORWARD(kLogInfo, "");
}

void Logger::LogWarning(const char* tag, const char* format, ...) {
    ZOL_FORWARD(kLogWarn, tag);
}

void Logger::LogError(const char* tag, const char* format, ...) {
    ZOL_FORWARD(kLogError, tag);
}

void Logger::LogFatal(const char* tag, const char* format, ...) {
    ZOL_FORWARD(kLogFatal, tag);
}

void Logger::Log(int32_t level, const char* tag, const char* secondTag, const char* format, ...) {
    if (!format) return;
    va_list args;
    va_start(args, format);
    LogV(level, OrEmpty(tag), OrEmpty(secondTag), format, args);
    va_end(args);
}

#undef ZOL_FORWARD

void Logger::LogRaw(const char* codecId, const char* deviceId, const char* osUserId, const char* value) {
    core_->DispatchRecord(name_.c_str(), sessionId_.c_str(), codecId, deviceId, osUserId, value);
}

void Logger::LogV(int32_t level, const char* tag, const char* secondTag, const char* format, va_list args) {
    if (!format) return;
    // A va_list parameter may have decayed to a pointer, so the address passed on is that of a
    // local copy.
    va_list copy;
    va_copy(copy, args);
    core_->DispatchMessage(name_.c_str(), level, sessionId_.c_str(), targetName_.c_str(),
                           libraryName_.c_str(), componentName_.c_str(), tag, secondTag, format, &copy, 0);
    va_end(copy);
}

void Logger::SetSessionId(const char* id) {
    Assign(sessionId_, id);
}

void Logger::SetTargetName(const char* name) {
    Assign(targetName_, name);
}

void Logger::SetLibraryName(const char* name) {
    Assign(libraryName_, name);
}

void Logger::SetComponentName(const char* name) {
    Assign(componentName_, name);
}

}  // namespace orvex::zol::internal
