/*
 * Checks the texts of error codes and the conversions between enumerations and strings, mostly by
 * running tables of inputs and expected results. Conversions from text are also checked for the
 * warning they log, with a capturing logger installed around each call. Numbers in the tables are
 * the enumerators' underlying values, so renumbering an enumeration fails here too.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "testing/vantrel/CaptureLogger.h"
#include "vantrel/core/types/Enumerations.h"
#include "vantrel/core/types/ErrorCategories.h"

using lumaris::testing::ScopedCaptureLogger;
using vantrel::LogLevel;

TEST(ErrorCategories, MessagesAndNames) {
    struct Case {
        // A reference, because error categories cannot be copied and are told apart by address.
        const std::error_category& category;
        int value;
        std::string message;
    };
    // The rows sit on both sides of the last code that has a text: 27 and 28 in one category, 7
    // and 8 in the other. Texts are compared exactly, including the spelling "not_implemeted".
    const std::vector<Case> cases = {
        {vantrel::vantrelCategory(), 0, "none"},
        {vantrel::vantrelCategory(), 1, "unknown"},
        {vantrel::vantrelCategory(), 15, "event_too_big"},
        {vantrel::vantrelCategory(), 24, "not_implemeted"},
        {vantrel::vantrelCategory(), 27, "auth_unknown"},
        {vantrel::vantrelCategory(), 28, "Unrecognized error code: 28"},
        {vantrel::vantrelCategory(), -1, "Unrecognized error code: -1"},
        {vantrel::vantrelHttpCategory(), 0, "none"},
        {vantrel::vantrelHttpCategory(), 3, "cancel_ignored"},
        {vantrel::vantrelHttpCategory(), 7, "offline"},
        {vantrel::vantrelHttpCategory(), 8, "Unrecognized error code: 8"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.category.message(c.value), c.message) << c.category.name() << " " << c.value;
    EXPECT_STREQ(vantrel::vantrelCategory().name(), "vantrel_error");
    EXPECT_STREQ(vantrel::vantrelHttpCategory().name(), "vantrel_http_error");
    // std::error_code compares categories by address, so each call has to return the same object.
    EXPECT_EQ(&vantrel::vantrelCategory(), &vantrel::vantrelCategory());
    // Equal numbers from different categories must stay different errors.
    EXPECT_NE(std::error_code(7, vantrel::vantrelCategory()), std::error_code(7, vantrel::vantrelHttpCategory()));
}

TEST(ErrorCategories, SystemErrorCarriesTheCode) {
    const std::system_error error = vantrel::makeSystemError(vantrel::errc::event_too_big);
    EXPECT_EQ(error.code(), std::error_code(15, vantrel::vantrelCategory()));
    // what() is the category's message alone, with no prefix before it.
    EXPECT_STREQ(error.what(), "event_too_big");
}

TEST(Enumerations, FromTextWithWarningsForUnknownTexts) {
    struct Case {
        // A callable rather than a result, so that the conversion runs inside the loop while that
        // row's logger is installed.
        std::function<int()> convert;
        int expected;
        std::string warning;  // empty: no line
    };
    using namespace vantrel;
    // Matching is exact: "Prod" and " true" fail on case and on a leading space. "UNKNOWN" gives 4
    // yet still warns, so a warning cannot be inferred from the returned value. The fallback
    // differs by type, for example stage (1) for environments and default (-1) for TriBool.
    const std::vector<Case> cases = {
        {[] { return int(environmentFromString("prod")); }, 0, ""},
        {[] { return int(environmentFromString("stage")); }, 1, ""},
        {[] { return int(environmentFromString("Prod")); }, 1, "unknown environment: Prod defaulting to stage"},
        {[] { return int(logLevelFromString("trace")); }, 6, ""},
        {[] { return int(logLevelFromString("off")); }, 0, ""},
        {[] { return int(logLevelFromString("")); }, 2, "unknown loglevel:  defaulting to error"},
        {[] { return int(sourceTypeFromString("host")); }, 0, ""},
        {[] { return int(sourceTypeFromString("Host")); }, 1, "unknown source type: Host defaulting to component"},
        {[] { return int(sourceCategoryFromString("SERVICE")); }, 3, ""},
        {[] { return int(sourceCategoryFromString("UNKNOWN")); },
         4,
         "unknown source category: UNKNOWN defaulting to UNKNOWN"},
        {[] { return int(consentFromString("default")); }, 0, ""},
        {[] { return int(consentFromString("false")); }, 2, ""},
        {[] { return int(consentFromString(" true")); }, 0, "unknown consent:  true defaulting to default"},
        {[] { return int(triBoolFromString("default")); }, -1, ""},
        {[] { return int(triBoolFromString("true")); }, 1, ""},
        {[] { return int(triBoolFromString("yes")); }, -1, "unknown tribool: yes defaulting to default"},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        // A fresh logger for each row keeps one row's warning out of the next row's count.
        ScopedCaptureLogger logger(LogLevel::info);
        EXPECT_EQ(cases[i].convert(), cases[i].expected) << "case " << i;
        const auto lines = logger->lines();
        if (cases[i].warning.empty()) {
            // GoogleTest evaluates the streamed message only when the check fails, so front() is
            // not called on an empty list.
            EXPECT_TRUE(lines.empty()) << "case " << i << ": " << lines.front().line;
        } else {
            // ASSERT leaves the test on a wrong count, before lines[0] could be read from an empty
            // list; the remaining rows are then skipped.
            ASSERT_EQ(lines.size(), 1u) << "case " << i;
            EXPECT_EQ(lines[0].level, LogLevel::warn);
            EXPECT_EQ(lines[0].module, "types");
            EXPECT_EQ(lines[0].message, cases[i].warning) << "case " << i;
            // The pattern starts at the common ending of the converters' names, so one check
            // serves them all, and it leaves the line number open.
            EXPECT_NE(lines[0].line.find("FromString.Enumerations.cpp."), std::string::npos) << lines[0].line;
        }
    }
}

TEST(Enumerations, TextForms) {
    using namespace vantrel;
    // The casts make values without an enumerator, such as 7, one past trace. Their text depends
    // on the type: "unknown", "UNKNOWN" or "default".
    const std::vector<std::pair<std::string, std::string>> cases = {
        {toString(Environment::prod), "prod"},
        {toString(Environment::stage), "stage"},
        {toString(static_cast<Environment>(2)), "unknown"},
        {toString(LogLevel::off), "off"},
        {toString(LogLevel::always), "always"},
        {toString(LogLevel::warn), "warn"},
        {toString(LogLevel::trace), "trace"},
        {toString(static_cast<LogLevel>(7)), "unknown"},
        {toString(SourceCategory::WEB), "WEB"},
        {toString(SourceCategory::UNKNOWN), "UNKNOWN"},
        {toString(static_cast<SourceCategory>(9)), "UNKNOWN"},
        {toString(TriBool::False), "false"},
        {toString(TriBool::True), "true"},
        {toString(TriBool::Default), "default"},
        {toString(static_cast<TriBool>(5)), "default"},
    };
    for (const auto& [actual, expected] : cases)
        EXPECT_EQ(actual, expected);
}

TEST(Enumerations, WarningsNeedALoggerThatAdmitsThem) {
    {
        // error is 2 and warn is 3, so this logger gets no warning, while the returned fallback
        // stays the same.
        ScopedCaptureLogger logger(LogLevel::error);
        EXPECT_EQ(vantrel::environmentFromString("Prod"), vantrel::Environment::stage);
        EXPECT_TRUE(logger->lines().empty());
    }
    // Repeated after the scoped logger has ended: the result must not depend on a logger being
    // there.
    EXPECT_EQ(vantrel::environmentFromString("Prod"), vantrel::Environment::stage);
}
