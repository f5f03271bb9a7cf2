// Feeds arbitrary text to the SDK's time stamp reader: it never overflows (the sanitizers watch),
// and a time it reads between the years 1000 and 9998 reads back from its own text form.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "vantrel/core/utils/Time.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using vantrel::utils::TimePoint;
    const std::string text(reinterpret_cast<const char*>(data), size);
    const TimePoint time = vantrel::utils::parseTimestamp(text);
    // 1000-01-01 and 9998-12-31, in seconds since the epoch.
    const TimePoint earliest{std::chrono::seconds(-30610224000)};
    const TimePoint latest{std::chrono::seconds(253370678400)};
    if (time >= earliest && time <= latest) {
        const std::string written = vantrel::utils::formatTimestampMicros(time);
        if (vantrel::utils::parseTimestamp(written) != time) std::abort();
    }
    // The pipeline's age test on a stored event's time.
    const auto age = vantrel::utils::now() - time;
    (void)age;
    return 0;
}
