/*
 * Converts between microsecond time points and text. Formatting splits the time into whole seconds
 * and microseconds, lets strftime write a template with zeros for the fraction, and puts the real
 * digits over those zeros. Parsing reads fields at fixed positions, checks their ranges, computes
 * the day count arithmetically without consulting the local time zone, then adds the fraction and
 * takes off the offset. A time that cannot be formatted gives an empty string.
 */
#include "vantrel/core/utils/Time.h"

#include <cstdio>

namespace vantrel::utils {
namespace {

using std::chrono::microseconds;
using std::chrono::seconds;

// Splits a time point into whole seconds (rounded down) and the microseconds within them.
void Split(TimePoint time, time_t& wholeSeconds, int64_t& micros) {
    const int64_t count = time.time_since_epoch().count();
    int64_t secs = count / 1000000;
    int64_t rest = count % 1000000;
    // Division rounds toward zero, so a time before 1970 needs a step down: a count of -1 gives
    // secs 0 and rest -1, which become -1 and 999999.
    if (rest < 0) {
        rest += 1000000;
        --secs;
    }
    wholeSeconds = static_cast<time_t>(secs);
    micros = rest;
}

// strftime of the time point in UTC or local time; empty when it fails. micros gets the
// microseconds within the second.
std::string Format(TimePoint time, bool local, const char* format, size_t capacity, int64_t& micros) {
    time_t secs = 0;
    Split(time, secs, micros);
    struct tm parts {};
    if (!(local ? localtime_r(&secs, &parts) : gmtime_r(&secs, &parts))) return std::string();
    // The capacity includes strftime's closing NUL, so callers pass the text length plus one. A
    // five-digit year no longer fits and gives an empty string.
    std::string out(capacity, '\0');
    const size_t n = std::strftime(out.data(), out.size(), format, &parts);
    if (n == 0) return std::string();
    out.resize(n);
    return out;
}

// Days from 1970-01-01 to the civil date (proleptic Gregorian).
int64_t DaysFromCivil(int64_t year, int64_t month, int64_t day) {
    // Years are counted from March, which puts the leap day last. 1970-01-01 becomes year 1969
    // with era 4, yoe 369, doy 306 and doe 135080, and 4 * 146097 + 135080 - 719468 is 0.
    year -= month <= 2;
    const int64_t era = (year >= 0 ? year : year - 399) / 400;
    const int64_t yoe = year - era * 400;
    const int64_t doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

// Decimal digits from text[pos]; stops at the first other character. count gets how many were read.
int64_t ReadDigits(const std::string& text, size_t pos, size_t& count, size_t maxDigits = 18) {
    // The default limit of 18 digits keeps the value below 10^18, which fits int64_t.
    int64_t value = 0;
    count = 0;
    while (pos + count < text.size() && count < maxDigits && text[pos + count] >= '0' && text[pos + count] <= '9') {
        value = value * 10 + (text[pos + count] - '0');
        ++count;
    }
    return value;
}

int64_t ReadNumberAt(const std::string& text, size_t pos) {
    size_t count = 0;
    // Gives 0 when there is no digit at pos or pos is past the end.
    return ReadDigits(text, pos, count);
}

}  // namespace

TimePoint now() {
    return std::chrono::time_point_cast<microseconds>(std::chrono::system_clock::now());
}

time_t nowSeconds(uint32_t& micros) {
    time_t secs = 0;
    int64_t rest = 0;
    Split(now(), secs, rest);
    micros = static_cast<uint32_t>(rest);
    return secs;
}

std::string formatTimestampMicros(TimePoint time) {
    int64_t micros = 0;
    // 27 characters and the NUL fill the 28. The six zeros start at index 20, just before the Z,
    // and are replaced below.
    std::string text = Format(time, false, "%FT%T.000000Z", 28, micros);
    if (text.size() < 8) return std::string();
    char digits[8];
    std::snprintf(digits, sizeof digits, "%06d", static_cast<int>(micros));
    text.replace(text.size() - 7, 6, digits);
    return text;
}

std::string nowTimestampMicros() {
    return formatTimestampMicros(now());
}

std::string formatTimestampSeconds(TimePoint time) {
    int64_t micros = 0;
    return Format(time, false, "%FT%TZ", 21, micros);
}

std::string formatTimestampMillis() {
    return formatTimestampMillis(now());
}

std::string formatTimestampMillis(TimePoint time) {
    int64_t micros = 0;
    std::string text = Format(time, true, "%FT%T.000%z", 29, micros);
    const size_t dot = text.find('.');
    if (dot == std::string::npos) return std::string();
    char digits[4];
    // Cut, not rounded: 123999 microseconds give 123, so the value stays within three digits.
    std::snprintf(digits, sizeof digits, "%03d", static_cast<int>(micros / 1000));
    text.replace(dot + 1, 3, digits);
    return text;
}

TimePoint parseTimestamp(const std::string& text) {
    // The shortest form has 20 characters, so the reads up to index 17 and the substr at 19 stay
    // inside the text.
    if (text.size() < 20) return TimePoint();
    // Reads on to the first non-digit, so a date written without hyphens gives a huge year and
    // fails the range check.
    const int64_t year = ReadNumberAt(text, 0);
    const int64_t month = ReadNumberAt(text, 5);
    const int64_t day = ReadNumberAt(text, 8);
    const int64_t hour = ReadNumberAt(text, 11);
    const int64_t minute = ReadNumberAt(text, 14);
    const int64_t second = ReadNumberAt(text, 17);
    // Fields out of their range make the text unreadable; within them nothing below can overflow.
    if (year > 9999 || month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60)
        return TimePoint();
    int64_t total = (DaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second) * 1000000;

    const std::string tail = text.substr(19);
    const size_t dot = tail.find('.');
    if (dot != std::string::npos) {
        // Up to six fraction digits, read exactly (no floating-point rounding).
        size_t count = 0;
        int64_t fraction = ReadDigits(tail, dot + 1, count, 6);
        // Scales a short fraction to microseconds: .5 reads as 5 with count 1 and becomes 500000.
        for (size_t i = count; i < 6; ++i)
            fraction *= 10;
        total += fraction;
    }

    // The tail starts after the seconds, so the hyphens of the date cannot be taken for an
    // offset's sign.
    const size_t sign = tail.find_first_of("+-Z");
    if (sign != std::string::npos && tail[sign] != 'Z') {
        size_t count = 0;
        const int64_t first = ReadDigits(tail, sign + 1, count);
        int64_t hours = 0;
        int64_t minutes = 0;
        if (count == 2 && sign + 3 < tail.size() && tail[sign + 3] == ':') {
            hours = first;  // ±hh:mm
            minutes = ReadNumberAt(tail, sign + 4);
        } else if (count == 2) {
            hours = first;  // ±hh
        } else if (count <= 4) {
            hours = first / 100;  // ±hhmm
            minutes = first % 100;
        } else {
            return TimePoint();
        }
        if (hours > 23 || minutes > 59) return TimePoint();
        // A plus offset means local time is ahead of UTC, so it is subtracted: 13:34 with +0100
        // reads 100, which is 1 hour and 0 minutes, and ends as 12:34 UTC.
        const int64_t offsetMinutes = tail[sign] == '-' ? -(hours * 60 + minutes) : hours * 60 + minutes;
        total -= offsetMinutes * 60 * 1000000;
    }
    return TimePoint(microseconds(total));
}

}  // namespace vantrel::utils
