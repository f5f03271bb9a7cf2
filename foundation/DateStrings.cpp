/*
 * Formats the current local time, shifted by whole days for dates, through one helper that writes
 * out only on success.
 */
#include "foundation/DateStrings.h"

#include <ctime>

namespace OOBEUtils {
namespace {

bool FormatLocal(time_t when, const char* format, std::string& out) {
    struct tm tm {};
    if (localtime_r(&when, &tm) == nullptr) return false;
    char buf[64];
    size_t n = strftime(buf, sizeof buf, format, &tm);
    // strftime returns 0 when the text does not fit, leaving buf unusable.
    if (n == 0) return false;
    out.assign(buf, n);
    return true;
}

}  // namespace

bool DateString(int dayOffset, std::string& out) {
    return FormatLocal(time(nullptr) + static_cast<time_t>(dayOffset) * 86400, "%Y-%m-%d", out);
}

bool DateTimeString(std::string& out) {
    return FormatLocal(time(nullptr), "%Y-%m-%d %H-%M-%S", out);
}

}  // namespace OOBEUtils
