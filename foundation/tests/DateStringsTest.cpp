/*
 * Checks the local date and date-time strings against strftime, reading the clock before and after
 * each call so that a tick in between cannot fail the test.
 */
#include "foundation/DateStrings.h"

#include <gtest/gtest.h>

#include <ctime>
#include <regex>

namespace {
std::string Local(time_t when, const char* format) {
    struct tm tm {};
    localtime_r(&when, &tm);
    char buf[64];
    strftime(buf, sizeof buf, format, &tm);
    return buf;
}
}  // namespace

TEST(DateStrings, LocalDatesAndTimes) {
    for (int offset : {0, -1, -2, 3}) {
        const time_t before = time(nullptr) + offset * 86400;
        std::string out;
        ASSERT_TRUE(OOBEUtils::DateString(offset, out));
        const time_t after = time(nullptr) + offset * 86400;
        // Two dates are accepted because midnight may pass during the call.
        EXPECT_TRUE(out == Local(before, "%Y-%m-%d") || out == Local(after, "%Y-%m-%d")) << out;
    }
    std::string stamp;
    const time_t before = time(nullptr);
    ASSERT_TRUE(OOBEUtils::DateTimeString(stamp));
    const time_t after = time(nullptr);
    EXPECT_TRUE(std::regex_match(stamp, std::regex(R"(\d{4}-\d\d-\d\d \d\d-\d\d-\d\d)"))) << stamp;
    // Zero-padded fields, largest unit first, make text order follow clock order.
    EXPECT_GE(stamp, Local(before, "%Y-%m-%d %H-%M-%S"));
    EXPECT_LE(stamp, Local(after, "%Y-%m-%d %H-%M-%S"));
}
