/*
 * Formats a printf-style message of arbitrary length in two passes, then reports it as one line.
 */
#include "analytics/AnalyticsLog.h"

#include <cstdio>
#include <vector>

#include "foundation/FoundationLog.h"

namespace AnalyticsFramework {

void LogLine(oobe::Logger* logger, int32_t level, const char* classTag, const char* format, va_list args) {
    // The measuring pass uses up its argument list, so it works on a copy and leaves args for the
    // second pass.
    va_list measure;
    va_copy(measure, args);
    const int length = vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    if (length < 0) return;
    std::vector<char> text(static_cast<size_t>(length) + 1);
    vsnprintf(text.data(), text.size(), format, args);
    // The finished text goes through "%s" so that a percent sign in it is not read as a format
    // again.
    OOBEUtils::Report(logger, level, classTag, "%s", text.data());
}

}  // namespace AnalyticsFramework
