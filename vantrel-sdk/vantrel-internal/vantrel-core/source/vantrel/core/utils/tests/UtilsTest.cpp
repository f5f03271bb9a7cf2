/*
 * Pins down the observable behaviour of the core helpers: time texts, GUIDs, environment
 * variables, the online flag, number parsing, exception reporting and waiting. Tests of helpers
 * that log install a capturing logger first, run the helper and then compare the captured lines,
 * so message text, module name and source suffix are part of what is checked. Most inputs sit in
 * tables run by one loop, which names the failing row in its assertion message. Environment
 * variables and the online flag belong to the whole process, so the tests touching them depend on
 * what ran before.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "testing/support/TimeZoneScope.h"
#include "testing/vantrel/CaptureLogger.h"
#include "vantrel/core/types/ErrorCategories.h"
#include "vantrel/core/utils/Environment.h"
#include "vantrel/core/utils/Exceptions.h"
#include "vantrel/core/utils/Guid.h"
#include "vantrel/core/utils/NetworkStatus.h"
#include "vantrel/core/utils/Strings.h"
#include "vantrel/core/utils/Time.h"
#include "vantrel/core/utils/Wait.h"

using lumaris::testing::ScopedCaptureLogger;
using lumaris::testing::TimeZoneScope;
using vantrel::LogLevel;
using vantrel::utils::TimePoint;
namespace utils = vantrel::utils;

namespace {

// 2024-01-03T12:34:56Z
TimePoint At(int64_t micros = 0) {
    // The int64_t literal makes the multiplication 64 bits wide; the product is about 1.7e15 and
    // would not fit in 32 bits.
    return TimePoint(std::chrono::microseconds(int64_t{1704285296} * 1000000 + micros));
}

}  // namespace

TEST(Timestamps, Formats) {
    EXPECT_EQ(utils::formatTimestampMicros(At(7)), "2024-01-03T12:34:56.000007Z");
    EXPECT_EQ(utils::formatTimestampMicros(At(123456)), "2024-01-03T12:34:56.123456Z");
    // The fraction is cut, not rounded: 999999 microseconds still print second 56, not 57.
    EXPECT_EQ(utils::formatTimestampSeconds(At(999999)), "2024-01-03T12:34:56Z");
    // POSIX zone strings count the offset westwards, so the minus sign in "XYZ-1" means east.
    TimeZoneScope zone("XYZ-1");  // one hour east of UTC all year
    // Unlike the two UTC forms above, the millisecond form prints local time with its offset. It
    // also cuts: 123999 microseconds give .123, not .124.
    EXPECT_EQ(utils::formatTimestampMillis(At(123999)), "2024-01-03T13:34:56.123+0100");
}

TEST(Timestamps, ParsesEveryFormBack) {
    struct Case {
        std::string text;
        std::string utc;
    };
    // The offset is subtracted to reach UTC, so 12:34:56-0530 becomes 18:04:56. Fraction digits
    // count by position: .5 is 500000 microseconds and a seventh digit is dropped. A fraction
    // without a zone is read as UTC, while the bare 19 characters and the empty text give the
    // epoch.
    const std::vector<Case> cases = {
        {"2024-01-03T13:34:56.123+0100", "2024-01-03T12:34:56.123000Z"},
        {"2024-01-03T12:34:56.123Z", "2024-01-03T12:34:56.123000Z"},
        {"2024-01-03T12:34:56Z", "2024-01-03T12:34:56.000000Z"},
        {"2024-01-03T12:34:56-0530", "2024-01-03T18:04:56.000000Z"},
        {"2024-01-03T12:34:56.000007Z", "2024-01-03T12:34:56.000007Z"},
        {"2024-01-03T12:34:56.1234567Z", "2024-01-03T12:34:56.123456Z"},
        {"2024-01-03T12:34:56.5", "2024-01-03T12:34:56.500000Z"},
        // Offsets with a colon, and hours alone, are hours.
        {"2024-01-03T13:34:56.123+01:00", "2024-01-03T12:34:56.123000Z"},
        {"2024-01-03T07:04:56-05:30", "2024-01-03T12:34:56.000000Z"},
        {"2024-01-03T13:34:56+01", "2024-01-03T12:34:56.000000Z"},
        {"2024-01-03T12:34:56", "1970-01-01T00:00:00.000000Z"},  // 19 characters
        {"", "1970-01-01T00:00:00.000000Z"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(utils::formatTimestampMicros(utils::parseTimestamp(c.text)), c.utc) << c.text;
    // West of UTC this time, with a half-hour offset, so both the sign and the minutes must
    // survive the round trip. 42000 is a whole number of milliseconds; finer digits would be lost
    // in the text.
    TimeZoneScope zone("ABC+5:30");
    EXPECT_EQ(utils::parseTimestamp(utils::formatTimestampMillis(At(42000))), At(42000));
}

// A refused text gives the epoch and no other signal, so a caller cannot tell it from a real
// 1970-01-01T00:00:00Z.
TEST(Timestamps, RefusesOutOfRangeFieldsAsUnreadable) {
    const std::string epoch = "1970-01-01T00:00:00.000000Z";
    struct Case {
        std::string text;
        std::string utc;
    };
    // The long digit runs fit in 64 bits as read but would overflow once scaled to microseconds,
    // so the range has to be checked before the arithmetic. Among the accepted edges, second 60
    // rolls over into the next minute, and +2359 moves 12:34:56 back to 12:35:56 on the day
    // before.
    const std::vector<Case> cases = {
        {"2024701-03T.123+0100", epoch},  // a seven-digit year
        {"300000-01-01T00:00:00Z", epoch},
        {"999999999999999999-01-01T00:00:00Z", epoch},
        {"2024-13-03T12:34:56Z", epoch},
        {"2024-00-03T12:34:56Z", epoch},
        {"2024-01-32T12:34:56Z", epoch},
        {"2024-01-03T24:34:56Z", epoch},
        {"2024-01-03T12:60:56Z", epoch},
        {"2024-01-03T12:34:61Z", epoch},
        {"2024-01-03T12:34:56+999999999999999999", epoch},
        {"2024-01-03T12:34:56+01:999999999999999999", epoch},
        {"2024-01-03T12:34:56+2400", epoch},
        {"2024-01-03T12:34:56-0160", epoch},
        // The edges still read.
        {"9999-12-31T23:59:59.999999Z", "9999-12-31T23:59:59.999999Z"},
        {"1970-01-01T00:00:60Z", "1970-01-01T00:01:00.000000Z"},
        {"2024-01-03T12:34:56+2359", "2024-01-02T12:35:56.000000Z"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(utils::formatTimestampMicros(utils::parseTimestamp(c.text)), c.utc) << c.text;
}

TEST(Guid, TextForm) {
    uint8_t bytes[16];
    for (int i = 0; i < 16; ++i)
        bytes[i] = static_cast<uint8_t>(i);
    utils::Guid guid;
    guid.copy(bytes);
    // Bytes print in memory order without swapping, so 0, 1, 2, 3 open the text as 00010203.
    EXPECT_EQ(guid.toString(), "00010203-0405-0607-0809-0a0b0c0d0e0f");
    uint8_t out[16] = {};
    guid.copyOut(out);
    // Both strings are built from pointer ranges because the first byte is zero; as C strings they
    // would compare as empty.
    EXPECT_EQ(std::string(out, out + 16), std::string(bytes, bytes + 16));
    EXPECT_EQ(utils::Guid().toString(), "00000000-0000-0000-0000-000000000000");
}

TEST(Guid, GeneratedGuidsAreRandomVersionFour) {
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) {
        const std::string text = utils::Guid::generate().toString();
        // This must be an ASSERT, because the next checks index positions 14 and 19.
        ASSERT_EQ(text.size(), 36u);
        // Position 14 opens the third group and holds the version digit. Position 19 opens the
        // fourth and holds the variant, whose top bits 10 leave only 8, 9, a or b.
        EXPECT_EQ(text[14], '4') << text;
        EXPECT_NE(std::string("89ab").find(text[19]), std::string::npos) << text;
        seen.insert(text);
    }
    // The set drops duplicates, so a size of 100 means that no GUID came twice.
    EXPECT_EQ(seen.size(), 100u);
}

TEST(Environment, SetEmptyAndUnsetVariables) {
    // The last argument lets setenv replace an inherited value, so the outcome does not depend on
    // the calling shell.
    setenv("VANTREL_TEST_EMPTY", "", 1);
    unsetenv("VANTREL_TEST_UNSET");
    // The starting text makes both outcomes visible: a variable that is set but empty overwrites
    // it, an unset one leaves it alone.
    std::string value = "before";
    EXPECT_TRUE(utils::getEnv("VANTREL_TEST_EMPTY", value));
    EXPECT_EQ(value, "");
    value = "before";
    EXPECT_FALSE(utils::getEnv("VANTREL_TEST_UNSET", value));
    EXPECT_EQ(value, "before");
}

// The first read expects the initial state, so no earlier test in the process may leave the flag
// online. The return value says that the query worked; the state itself comes back through the
// argument.
TEST(NetworkStatus, OfflineUntilSet) {
    bool online = true;
    EXPECT_TRUE(vantrel::NetworkStatus::isOnline(online));
    EXPECT_FALSE(online);
    vantrel::NetworkStatus::setOnline(true);
    EXPECT_TRUE(vantrel::NetworkStatus::isOnline(online));
    EXPECT_TRUE(online);
    // Besides checking the way back, this leaves the flag offline, as the test found it.
    vantrel::NetworkStatus::setOnline(false);
    vantrel::NetworkStatus::isOnline(online);
    EXPECT_FALSE(online);
}

TEST(Stoi, NumbersAndFailures) {
    struct Case {
        std::string text;
        int32_t value;
    };
    // Leading blanks are skipped and reading stops at the first character that is no digit, so
    // "5abc" is 5. Text without leading digits, or a number beyond the 32-bit range such as
    // 99999999999, gives -1.
    const std::vector<Case> cases = {
        {"120", 120}, {"  42", 42}, {"5abc", 5}, {"-7", -7}, {"abc", -1}, {"", -1}, {"99999999999", -1},
        {"Wed, 21 Oct 2015 07:28:00 GMT", -1},
    };
    for (const auto& c : cases) {
        ScopedCaptureLogger logger(LogLevel::error);
        EXPECT_EQ(utils::stoi(c.text), c.value) << c.text;
        const auto lines = logger->lines();
        // In this table -1 stands for failure and calls for one error line, so a row with the
        // valid text "-1" would not fit here.
        if (c.value == -1) {
            ASSERT_EQ(lines.size(), 1u) << c.text;
            EXPECT_EQ(lines[0].message, "stoi failed: invalid str=" + c.text);
            EXPECT_EQ(lines[0].module, "utils");
            // The searched text stops before the line number, so edits to Strings.cpp do not break
            // the test.
            EXPECT_NE(lines[0].line.find(" (stoi.Strings.cpp."), std::string::npos);
        } else {
            EXPECT_TRUE(lines.empty()) << c.text;
        }
    }
}

TEST(Exceptions, DescribeExceptionClassifiesLogsAndAnswersACode) {
    struct Case {
        std::function<void()> raise;
        std::error_code code;
        std::string message;  // empty: no line
    };
    // System errors keep their own code, and their message ends in category:value. Other
    // exceptions, even a thrown int, become code 1. bad_alloc becomes 28 and is the one case
    // without a log line.
    const std::vector<Case> cases = {
        {[] { throw vantrel::makeSystemError(vantrel::errc::event_too_big); },
         std::error_code(15, vantrel::vantrelCategory()),
         "exception event_too_big vantrel_error:15 while saving"},
        {[] { throw std::system_error(std::error_code(404, std::generic_category()), "lost"); },
         std::error_code(404, std::generic_category()),
         "exception lost: Unknown error 404 generic:404 while saving"},
        {[] { throw std::bad_alloc(); }, std::error_code(28, vantrel::vantrelCategory()), ""},
        {[] { throw std::runtime_error("boom"); }, std::error_code(1, vantrel::vantrelCategory()),
         "exception boom while saving"},
        {[] { throw 3; }, std::error_code(1, vantrel::vantrelCategory()), "unknown exception while saving"},
    };
    // The path is given in full, but the logged suffix is expected to hold just the file name: "
    // (save.Store.cpp.42)".
    const vantrel::ErrorRecord record{"while saving", "/src/vantrel/ingest/Store.cpp", "save", 42};
    for (size_t i = 0; i < cases.size(); ++i) {
        ScopedCaptureLogger logger(LogLevel::error);
        std::error_code code;
        try {
            cases[i].raise();
        } catch (...) {
            // describeException is not handed the exception, so it has to be called inside the
            // handler, while the exception is still current.
            code = utils::describeException("event.store", record);
        }
        EXPECT_EQ(code, cases[i].code) << "case " << i;
        const auto lines = logger->lines();
        if (cases[i].message.empty()) {
            EXPECT_TRUE(lines.empty()) << "case " << i;
            continue;
        }
        ASSERT_EQ(lines.size(), 1u) << "case " << i;
        EXPECT_EQ(lines[0].module, "event.store");
        EXPECT_EQ(lines[0].message, cases[i].message) << "case " << i;
        EXPECT_NE(lines[0].line.find(" (save.Store.cpp.42)"), std::string::npos) << lines[0].line;
    }
}

TEST(Exceptions, WrapperSwallowsLogsAndAnswersTheResultOrTheDefault) {
    ScopedCaptureLogger logger(LogLevel::error);
    EXPECT_EQ(utils::exceptionSafeWrapper([] { return 5; }, 0), 5);
    // The return type must be spelled out, since a lambda that only throws would deduce void and
    // not match the int default.
    EXPECT_EQ(utils::exceptionSafeWrapper([]() -> int { throw std::runtime_error("boom"); }, -1), -1);
    utils::exceptionSafeWrapper([] { throw vantrel::makeSystemError(vantrel::errc::timeout); });
    utils::exceptionSafeWrapper([] { throw std::bad_alloc(); });
    utils::exceptionSafeWrapper([] { throw "text"; });
    // Four calls threw but three messages are expected, because bad_alloc is swallowed without a
    // line.
    EXPECT_EQ(logger->messages(), (std::vector<std::string>{"exception boom", "exception timeout vantrel_error:17",
                                                            "unknown exception"}));
    for (const auto& line : logger->lines()) {
        EXPECT_EQ(line.module, "utils");
        EXPECT_NE(line.line.find(" (exceptionSafeWrapper."), std::string::npos) << line.line;
    }
}

TEST(WaitFor, LogsItsScopeAndWaitsUntilTheConditionHolds) {
    ScopedCaptureLogger logger(LogLevel::info);
    utils::waitFor("nothing", [] { return true; });
    int calls = 0;
    // The condition fails twice, yet "waiting" is expected once; a condition that holds at the
    // first check gets no such line. A fourth evaluation would make the count 4, so the check
    // below also shows that waiting stops at the first success.
    utils::waitFor("three calls", [&] { return ++calls == 3; });
    EXPECT_EQ(calls, 3);
    EXPECT_EQ(logger->messages(),
              (std::vector<std::string>{"Begin wait for nothing to be complete", "End wait for nothing to be complete",
                                        "Begin wait for three calls to be complete",
                                        "waiting for three calls to be complete",
                                        "End wait for three calls to be complete"}));
}
