#pragma once
// Time helpers of the sign-in library. Stateless; local times follow the process's time zone.
#include <sys/time.h>

#include <cstdint>
#include <string>

namespace orvex::zol::internal {

class ZolTimeUtils {
public:
    static void GetTimeOfDay(struct timeval& now);
    // Local time as "YYYY-MM-DD HH-MM-SS-mmm" (for file names). Always true.
    static bool GetTimestampString(std::string& stamp);
    // Milliseconds since the epoch, or floor when that is larger.
    static uint64_t GetCurrentTimeMillis(uint64_t floor = 0);
    // Local time as "YYYY-MM-DDTHH:MM:SS.mmm" followed by the "%z" offset.
    static std::string GetCurrentTimestampWithZone();
    // The leading decimal integer (blanks and a sign allowed before it) times 1000, saturated at the
    // 64-bit limits; false, out unchanged, without a leading number.
    static bool ParseSecondsToMillis(const std::string& text, int64_t& millis);

    // The two time stamps for a given moment.
    static std::string TimestampStringAt(const struct timeval& at);
    static std::string TimestampWithZoneAt(const struct timeval& at);
};

}  // namespace orvex::zol::internal
