/*
 * Reads the system clock and formats moments as local time, and turns a count of seconds in text
 * into milliseconds. The functions for the current moment fetch it and hand it to the matching
 * formatter, so a formatter can be run on a fixed moment. Nothing is kept between calls.
 */
#include "signin/platform/ZolTimeUtils.h"

#include <cctype>
#include <cstdio>
#include <ctime>
#include <limits>

namespace orvex::zol::internal {
namespace {

struct tm LocalTime(time_t seconds) {
    struct tm local {};
    localtime_r(&seconds, &local);
    return local;
}

}  // namespace

void ZolTimeUtils::GetTimeOfDay(struct timeval& now) {
    gettimeofday(&now, nullptr);
}

std::string ZolTimeUtils::TimestampStringAt(const struct timeval& at) {
    struct tm local = LocalTime(at.tv_sec);
    char date[64];
    std::strftime(date, sizeof date, "%Y-%m-%d %H-%M-%S", &local);
    char text[96];
    // Microseconds are cut, not rounded, so 999999 gives "999" and cannot spill into the next
    // second; 7000 gives "007".
    std::snprintf(text, sizeof text, "%s-%.3d", date, static_cast<int>(at.tv_usec / 1000));
    return text;
}

std::string ZolTimeUtils::TimestampWithZoneAt(const struct timeval& at) {
    struct tm local = LocalTime(at.tv_sec);
    char zone[16];
    std::strftime(zone, sizeof zone, "%z", &local);
    char text[96];
    std::snprintf(text, sizeof text, "%d-%02d-%02dT%02d:%02d:%02d.%03d%s", local.tm_year + 1900,
                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                  static_cast<int>(at.tv_usec / 1000), zone);
    return text;
}

bool ZolTimeUtils::GetTimestampString(std::string& stamp) {
    struct timeval now {};
    GetTimeOfDay(now);
    stamp = TimestampStringAt(now);
    return true;
}

uint64_t ZolTimeUtils::GetCurrentTimeMillis(uint64_t floor) {
    struct timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    uint64_t millis = static_cast<uint64_t>(now.tv_sec) * 1000 + static_cast<uint64_t>(now.tv_nsec) / 1000000;
    // The realtime clock can be set back; a caller that passes its last value as floor never gets
    // a smaller one.
    return millis > floor ? millis : floor;
}

std::string ZolTimeUtils::GetCurrentTimestampWithZone() {
    struct timeval now {};
    GetTimeOfDay(now);
    return TimestampWithZoneAt(now);
}

bool ZolTimeUtils::ParseSecondsToMillis(const std::string& text, int64_t& millis) {
    size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])))
        ++i;
    bool negative = false;
    // Either sign is consumed here, so a lone "-" fails the digit check below.
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    if (i >= text.size() || !std::isdigit(static_cast<unsigned char>(text[i]))) return false;
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
    int64_t seconds = 0;  // accumulated negatively so that the minimum fits
    bool saturated = false;
    for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
        int digit = text[i] - '0';
        // Tested before multiplying, since signed overflow is undefined. With seconds at
        // -922337203685477580, digit 8 lands exactly on the minimum and digit 9 saturates.
        if (seconds < (kMin + digit) / 10) saturated = true;
        if (!saturated) seconds = seconds * 10 - digit;
    }
    if (saturated) {
        millis = negative ? kMin : kMax;
    } else if (negative) {
        millis = seconds < kMin / 1000 ? kMin : seconds * 1000;
    } else {
        // The range check comes first, so neither the negation nor the product can overflow;
        // "12.9" stops at the dot and gives 12000.
        millis = seconds < -(kMax / 1000) ? kMax : -seconds * 1000;
    }
    return true;
}

}  // namespace orvex::zol::internal
