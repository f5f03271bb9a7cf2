#pragma once
// One analytics log line through the given logger, else the foundation's log hook.
#include <cstdarg>
#include <cstdint>

namespace oobe {
class Logger;
}

namespace AnalyticsFramework {

void LogLine(oobe::Logger* logger, int32_t level, const char* classTag, const char* format, va_list args);

}  // namespace AnalyticsFramework
