#pragma once
// Log lines of the ingest manager: component " ZolIngestManager", empty sub-components, written
// under the library's log mutex; nothing when there is no logger, and a failure to log is swallowed.
#include "signin/platform/LibraryLog.h"

namespace orvex::zol::internal::IngestLog {

inline constexpr const char* kComponent = " ZolIngestManager";

template <typename... Args>
void Debug(const char* format, Args... args) {
    WithLibraryLogger(kComponent, [&](Logger& log) { log.LogDebug(format, args...); });
}
template <typename... Args>
void Info(const char* format, Args... args) {
    WithLibraryLogger(kComponent, [&](Logger& log) { log.LogInfo(format, args...); });
}
template <typename... Args>
void Error(const std::string& tag, const char* format, Args... args) {
    WithLibraryLogger(kComponent, [&](Logger& log) { log.LogError(tag.c_str(), format, args...); });
}

}  // namespace orvex::zol::internal::IngestLog
