/*
 * Checks how the text printed by a helper program is split into a status, a message and name-value
 * pairs. The status is the leading number; after the first separator comes either one message or,
 * if a line feed follows at once, a list of fields that each end in a separator. Outputs start
 * with marker values, so the tables also show which of them a rejected or partial answer leaves
 * alone.
 */
#include "signin/platform/HelperOutput.h"

#include <gtest/gtest.h>

using namespace orvex::zol::internal;

namespace {
// A std::string, so that "0" + M in the tables joins text.
const std::string M = kHelperFieldSeparator;
}

TEST(HelperOutput, ListAndSingleForms) {
    struct Case {
        const char* name;
        std::string output;
        bool withPairs;
        bool result;
        int32_t status;
        std::string text;
        KeyValueList pairs;
    } cases[] = {
        {"list, line feed stays in the field", "0" + M + "\nabc" + M + "\n", true, true, 0, "\nabc", {}},
        {"single", "7" + M + "done", true, true, 7, "done", {}},
        {"no marker", "12 and more", true, true, 12, "unchanged", {}},
        {"nothing after the marker", "3" + M, true, false, 3, "unchanged", {}},
        {"empty output is no answer", "", true, false, -99, "unchanged", {}},
        {"a loader's complaint is no answer", "dyld: Library not loaded", true, false, -99, "unchanged", {}},
        {"a sign alone is no status", "-" + M + "t", true, false, -99, "unchanged", {}},
        {"pairs skip empty fields, a lone name is dropped",
         "1" + M + "\ntext" + M + "a" + M + M + "b" + M + "c" + M + "tail",
         true,
         true,
         1,
         "\ntext",
         {{"a", "b"}}},
        {"no pair list", "1" + M + "\ntext" + M + "a" + M + "b" + M, false, true, 1, "\ntext", {}},
        {"list form with one field only", " 42" + M + "\n", true, true, 42, "unchanged", {}},
        {"single form keeps later markers", "5" + M + "a" + M + "b", true, true, 5, "a" + M + "b", {}},
        {"leading blanks and a sign", "  -8" + M + "x", true, true, -8, "x", {}},
        {"not a number is no answer", "x1" + M + "t", true, false, -99, "unchanged", {}},
    };
    for (const auto& c : cases) {
        int32_t status = -99;
        std::string text = "unchanged";
        KeyValueList pairs;
        // False does not mean that nothing was written: "3" plus a separator returns false but
        // sets the status to 3. In the pair case "b" follows "a" because the empty field between
        // them is skipped; "tail" lacks its closing separator and does not count, which leaves "c"
        // without a value, and it is dropped.
        EXPECT_EQ(ParseHelperOutput(c.output, status, text, c.withPairs ? &pairs : nullptr), c.result)
            << c.name;
        EXPECT_EQ(status, c.status) << c.name;
        EXPECT_EQ(text, c.text) << c.name;
        EXPECT_EQ(pairs, c.pairs) << c.name;
    }
}

TEST(HelperOutput, LeadingNumberSaturatesAtThirtyTwoBits) {
    // Values beyond the range stop at its ends: 2147483648, one too many, gives INT32_MAX. Text
    // without digits gives 0, the same as a real zero, so ParseHelperOutput has to recognise a
    // missing number separately.
    struct Case {
        const char* text;
        int32_t value;
    } cases[] = {
        {"2147483647", INT32_MAX},
        {"2147483648", INT32_MAX},
        {"99999999999999999999999", INT32_MAX},
        {"-2147483648", INT32_MIN},
        {"-2147483649", INT32_MIN},
        {"-99999999999999999999", INT32_MIN},
        {"\t\n 17abc", 17},
        {"+5", 5},
        {"-", 0},
        {"", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(LeadingInteger(c.text), c.value) << c.text;
}
