#pragma once
// Time stamps in the SDK's three text forms and the parser that reads them back.
#include <chrono>
#include <cstdint>
#include <ctime>
#include <string>

namespace vantrel::utils {

using TimePoint = std::chrono::time_point<std::chrono::system_clock, std::chrono::microseconds>;

TimePoint now();
// Whole seconds since the epoch; micros gets the microseconds within the second.
time_t nowSeconds(uint32_t& micros);
// "2024-01-03T12:34:56.123456Z" (UTC).
std::string formatTimestampMicros(TimePoint time);
std::string nowTimestampMicros();
// "2024-01-03T12:34:56Z" (UTC).
std::string formatTimestampSeconds(TimePoint time);
// The local time as "2024-01-03T13:34:56.123+0100".
std::string formatTimestampMillis();
std::string formatTimestampMillis(TimePoint time);
// Any of the forms above (and offsets written +hh:mm or +hh); a text shorter than 20 characters
// gives the epoch, and so does one whose year is above 9999 or whose month, day, hour, minute,
// second (up to 60) or offset (up to 23:59) is out of its range. Never fails: other malformed texts
// give whatever the fixed-position reads yield.
TimePoint parseTimestamp(const std::string& text);

}  // namespace vantrel::utils
