/*
 * Checks the time helpers and the session identifier, partly against fixed inputs and partly
 * against the live clock. One fixed moment is formatted in several zones by switching the
 * process's TZ through ZoneScope, so those results are compared exactly. Results that depend on
 * the clock are checked only by shape or by a lower bound. The session tests share one identifier
 * held by static calls, so both begin with Reset and do not build on what an earlier test left.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <regex>
#include <thread>

#include "signin/platform/SessionId.h"
#include "signin/platform/ZolTimeUtils.h"
#include "signin/platform/tests/ZoneScope.h"

using orvex::zol::internal::SessionId;
using orvex::zol::internal::ZolTimeUtils;

using signin_tests::ZoneScope;

TEST(ZolTimeUtils, TimestampsOfAFixedMoment) {
    // 7999 microseconds are 7 ms and 999 µs; the expected 007 shows that the fraction is cut off,
    // where rounding would give 008.
    const struct timeval at = {1714570987, 7999};  // 2024-05-01 13:43:07.007 UTC
    struct Case {
        const char* zone;
        std::string fileStamp;
        std::string withZone;
    };
    // A POSIX TZ string counts hours west of UTC as positive, so XST5 is behind UTC (13:43 becomes
    // 08:43, -0500) and YST-5:30 is ahead of it (19:13, +0530).
    const Case cases[] = {
        {"UTC0", "2024-05-01 13-43-07-007", "2024-05-01T13:43:07.007+0000"},
        {"XST5", "2024-05-01 08-43-07-007", "2024-05-01T08:43:07.007-0500"},
        {"YST-5:30", "2024-05-01 19-13-07-007", "2024-05-01T19:13:07.007+0530"},
    };
    for (const auto& c : cases) {
        ZoneScope zone(c.zone);
        EXPECT_EQ(ZolTimeUtils::TimestampStringAt(at), c.fileStamp) << c.zone;
        EXPECT_EQ(ZolTimeUtils::TimestampWithZoneAt(at), c.withZone) << c.zone;
    }
    std::string stamp;
    EXPECT_TRUE(ZolTimeUtils::GetTimestampString(stamp));
    EXPECT_TRUE(std::regex_match(stamp, std::regex(R"(\d{4}-\d\d-\d\d \d\d-\d\d-\d\d-\d{3})"))) << stamp;
    EXPECT_TRUE(std::regex_match(ZolTimeUtils::GetCurrentTimestampWithZone(),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d{4})")));
}

TEST(ZolTimeUtils, CurrentMillisFollowsTheClockAndTheFloor) {
    struct timeval before {};
    ZolTimeUtils::GetTimeOfDay(before);
    uint64_t now = ZolTimeUtils::GetCurrentTimeMillis();
    EXPECT_GE(now, static_cast<uint64_t>(before.tv_sec) * 1000);
    // The argument is a floor. 10^12 ms is about 31 years ahead of the clock, so the floor itself
    // must come back.
    const uint64_t future = now + 1000000000000ull;
    EXPECT_EQ(ZolTimeUtils::GetCurrentTimeMillis(future), future);
    EXPECT_GE(ZolTimeUtils::GetCurrentTimeMillis(0), now);
}

TEST(ZolTimeUtils, ParseSecondsToMillis) {
    struct Case {
        std::string text;
        bool ok;
        int64_t millis;
    };
    // Leading spaces and a sign are accepted and text after the digits is ignored. Too large a
    // product is clamped to the int64_t limits: 9223372036854775 * 1000 still fits, with 807 to
    // spare.
    const Case cases[] = {
        {"42", true, 42000},
        {"42abc", true, 42000},
        {"  7", true, 7000},
        {"-3", true, -3000},
        {"+5s", true, 5000},
        {"0", true, 0},
        {"abc", false, -1},
        {"", false, -1},
        {"- 3", false, -1},
        {"9223372036854775807", true, INT64_MAX},
        {"99999999999999999999999", true, INT64_MAX},
        {"-9223372036854775808", true, INT64_MIN},
        {"9223372036854775", true, 9223372036854775000},
    };
    for (const auto& c : cases) {
        int64_t out = -1;
        EXPECT_EQ(ZolTimeUtils::ParseSecondsToMillis(c.text, out), c.ok) << c.text;
        EXPECT_EQ(out, c.millis) << c.text;
    }
}

TEST(SessionId, StableUntilResetThenNew) {
    SessionId::Reset();
    const std::string first = SessionId::Get();
    EXPECT_TRUE(std::regex_match(
        first, std::regex(R"([0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\.[1-9][0-9]*)")))
        << first;
    EXPECT_EQ(SessionId::Get(), first);
    EXPECT_EQ(SessionId::Sync(first), first);

    EXPECT_TRUE(SessionId::Reset());
    const std::string second = SessionId::Get();
    // The first 36 characters are the hex groups with their hyphens, index 36 is the dot, and the
    // decimal time starts at 37.
    EXPECT_NE(second.substr(0, 36), first.substr(0, 36));
    // The time part is the creation's: never earlier than the first one's.
    EXPECT_GE(std::stoull(second.substr(37)), std::stoull(first.substr(37)));
}

TEST(SessionId, ConcurrentFirstCallsMakeOneIdentifier) {
    SessionId::Reset();
    // Sized before the threads start, so each thread writes its own element and nothing
    // reallocates under them.
    std::vector<std::string> seen(8);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < seen.size(); ++i)
        threads.emplace_back([&seen, i] { seen[i] = SessionId::Get(); });
    for (auto& t : threads)
        t.join();
    for (const auto& id : seen)
        EXPECT_EQ(id, seen[0]);
}
