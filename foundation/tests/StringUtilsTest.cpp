/*
 * Checks the OOBEUtils text helpers by value: encoding copies, conversion between numbers and
 * text, error texts, GUIDs, replace, split, join, case mapping and URL query parsing. Many tests
 * walk a table of inputs and expected results and print the input on a mismatch, so a new edge
 * case is usually one more row. The tests share no state. Some preload an output argument with old
 * content, which shows whether the call overwrites it, clears it or merges into it.
 */
#include <cerrno>
#include <climits>
#include <cstring>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/StringUtils.h"

namespace {

TEST(StringUtilsTest, PlatformConversionsCopy) {
    // Holds a two-byte and a three-byte UTF-8 sequence, so equality shows that multi-byte text
    // passes through unchanged.
    const std::string text = "caf\xC3\xA9 \xE2\x82\xAC";
    std::string out = "old";
    EXPECT_TRUE(OOBEUtils::ConvertToUTF8(text, out));
    EXPECT_EQ(out, text);
    out = "old";
    EXPECT_TRUE(OOBEUtils::ConvertFromUTF8(text, out));
    EXPECT_EQ(out, text);
    EXPECT_EQ(OOBEUtils::ToUTF8(text), text);
    EXPECT_EQ(OOBEUtils::FromUTF8(text), text);
}

struct IntCase {
    const char* text;
    int32_t expected;
};

TEST(StringUtilsTest, ToIntReadsTheLeadingNumber) {
    // Leading spaces and a sign are accepted and reading stops at the first other character:
    // "12abc" gives 12, and "0x1f" gives 0 because the x ends the number.
    const IntCase cases[] = {{"42", 42}, {"  -7", -7}, {"+5", 5},   {"12abc", 12},
                             {"abc", 0}, {"", 0},      {"0x1f", 0}, {"-0", 0}};
    for (const auto& c : cases) {
        EXPECT_EQ(OOBEUtils::ToInt(c.text), c.expected) << c.text;
        EXPECT_EQ(OOBEUtils::StringToInt(c.text), c.expected) << c.text;
    }
}

TEST(StringUtilsTest, StringToInt64ReadsTheLeadingNumber) {
    // 9000000000 is above INT32_MAX (2147483647), so a result cut to 32 bits would fail here.
    const std::pair<const char*, int64_t> cases[] = {
        {"9000000000", 9000000000LL}, {"-9000000000", -9000000000LL}, {"17 apples", 17}, {"x", 0}, {"", 0}};
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(OOBEUtils::StringToInt64(text), expected) << text;
}

TEST(StringUtilsTest, ParseNumberTakesHexAfterPrefix) {
    // Only the 0x prefix switches to base 16: "0x10" is 16, while "010" stays 10 and is not read
    // as octal. A value beyond int64_t gives 0 instead of the nearest limit, and so does a prefix
    // with no hex digit after it.
    const std::pair<const char*, int64_t> cases[] = {{"0xff", 255},
                                                     {"0XFF", 255},
                                                     {"10", 10},
                                                     {"", 0},
                                                     {"abc", 0},
                                                     {"-12", -12},
                                                     {"12abc", 12},
                                                     {"  7", 7},
                                                     {"0x10", 16},
                                                     {"010", 10},
                                                     {"99999999999999999999", 0},
                                                     {"0xzz", 0}};
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(OOBEUtils::ParseNumber(text), expected) << text;
}

TEST(StringUtilsTest, NumbersToText) {
    std::string out;
    EXPECT_TRUE(OOBEUtils::IntToString(-5, out));
    EXPECT_EQ(out, "-5");
    EXPECT_TRUE(OOBEUtils::IntToString(INT32_MAX, out));
    EXPECT_EQ(out, "2147483647");
    // INT64_MIN has no positive counterpart in int64_t, so a conversion that negates first would
    // overflow on it.
    EXPECT_TRUE(OOBEUtils::Int64ToString(INT64_MIN, out));
    EXPECT_EQ(out, "-9223372036854775808");
    EXPECT_TRUE(OOBEUtils::DoubleToString(1.5, out));
    EXPECT_EQ(out, "1.500000");
    EXPECT_TRUE(OOBEUtils::DoubleToString(-0.25, out));
    EXPECT_EQ(out, "-0.250000");
    EXPECT_TRUE(OOBEUtils::DoubleToString(1e300, out));
    EXPECT_EQ(out.substr(0, 4), "1000");
    // 1e300 has 301 digits before the point, and the point with six decimals adds 7, so the text
    // must hold 308 characters without being cut.
    EXPECT_EQ(out.size(), 301u + 7u);
    EXPECT_EQ(OOBEUtils::ToString(123), "123");
    EXPECT_EQ(OOBEUtils::ToString(-9000000000L), "-9000000000");
    EXPECT_EQ(OOBEUtils::FormatInt(-1), "-1");
}

TEST(StringUtilsTest, CreateGUIDIsUpperCaseRandomUuid) {
    // The third group must start with 4 (the random UUID version) and the fourth with 8, 9, A or B
    // (the variant bits). Lower-case digits do not match.
    const std::regex shape("^[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}$");
    std::string first;
    std::string second;
    ASSERT_TRUE(OOBEUtils::CreateGUID(first));
    ASSERT_TRUE(OOBEUtils::CreateGUID(second));
    EXPECT_TRUE(std::regex_match(first, shape)) << first;
    EXPECT_TRUE(std::regex_match(second, shape)) << second;
    EXPECT_NE(first, second);
}

TEST(StringUtilsTest, GetErrorTextNamesCodeAndSystemText) {
    EXPECT_EQ(OOBEUtils::GetErrorText(2), std::string("Error 2 ") + std::strerror(ENOENT));
    // A code of -1 makes the call take errno, so errno is set directly before it, with nothing
    // between that could change it.
    errno = EACCES;
    EXPECT_EQ(OOBEUtils::GetErrorText(-1), std::string("Error 13 ") + std::strerror(EACCES));
    std::string out;
    OOBEUtils::GetErrorText(ENOENT, out);
    EXPECT_EQ(out, std::string("Error 2 ") + std::strerror(ENOENT));
}

struct ReplaceCase {
    std::string text, search, replacement, expected;
};

TEST(StringUtilsTest, ReplaceAllNeverRescansReplacements) {
    // Replaced text is not searched again: each a in "aaa" becomes "aa" once, giving six letters,
    // where a rescan would never end. An empty search string leaves the text as it is.
    const ReplaceCase cases[] = {
        {"aaa", "a", "aa", "aaaaaa"}, {"a.b.c", ".", "::", "a::b::c"}, {"abc", "x", "y", "abc"},
        {"abab", "ab", "", ""},       {"xx", "", "y", "xx"},           {"", "a", "b", ""},
        {"%2020", "%20", " ", " 20"},
    };
    for (const auto& c : cases) {
        std::string text = c.text;
        OOBEUtils::ReplaceAll(text, c.search, c.replacement);
        EXPECT_EQ(text, c.expected) << c.text << " / " << c.search;
    }
}

struct SplitCase {
    std::string text, delimiter;
    std::vector<std::string> expected;
};

TEST(StringUtilsTest, SplitKeepsEmptyPieces) {
    // N delimiters give N + 1 pieces, so the three commas of "a,,b," give four, two of them empty.
    // Empty text is the exception and gives none; an empty delimiter gives the whole text as one
    // piece.
    const SplitCase cases[] = {
        {"a,,b,", ",", {"a", "", "b", ""}},
        {"", ",", {}},
        {"abc", ",", {"abc"}},
        {"a::b", "::", {"a", "b"}},
        {",", ",", {"", ""}},
        {"1.2.3", ".", {"1", "2", "3"}},
        {"abc", "", {"abc"}},
    };
    for (const auto& c : cases) {
        // The old element must be gone afterwards, even in the row that expects no pieces.
        std::vector<std::string> out = {"stale"};
        EXPECT_EQ(OOBEUtils::Split(out, c.text, c.delimiter), c.expected.size()) << c.text;
        EXPECT_EQ(out, c.expected) << c.text;
    }
}

TEST(StringUtilsTest, JoinPutsSeparatorBetween) {
    EXPECT_EQ(OOBEUtils::Join({}, ","), "");
    EXPECT_EQ(OOBEUtils::Join({"a"}, ","), "a");
    EXPECT_EQ(OOBEUtils::Join({"a", "", "b"}, "-"), "a--b");
    // Because Split keeps empty pieces, Join with the same separator restores the text, trailing
    // comma included.
    std::vector<std::string> pieces;
    OOBEUtils::Split(pieces, "x,,y,", ",");
    EXPECT_EQ(OOBEUtils::Join(pieces, ","), "x,,y,");
}

TEST(StringUtilsTest, CaseMappingTouchesAsciiOnly) {
    const std::string mixed = "AbC-z\xC3\x89!";
    EXPECT_EQ(OOBEUtils::ToLower(mixed), "abc-z\xC3\x89!");
    EXPECT_EQ(OOBEUtils::ToUpper(mixed), "ABC-Z\xC3\x89!");
    EXPECT_EQ(OOBEUtils::ToLower(""), "");
}

struct QueryCase {
    std::string url;
    bool result;
    std::map<std::string, std::string> expected;
};

TEST(StringUtilsTest, ParseUrlQueryReadsPairs) {
    // In the first row b has no '=' and is dropped, the value of c ends at its second '=', and the
    // later a wins. Only the first '?' starts the query; '#' and percent escapes stay as they are.
    // A URL without a query succeeds with no pairs, but an empty URL fails.
    const QueryCase cases[] = {
        {"x?a=1&b&c=2=3&a=4", true, {{"a", "4"}, {"c", "2"}}},
        {"", false, {}},
        {"https://host/path", true, {}},
        {"x?k=v#frag", true, {{"k", "v#frag"}}},
        {"x?a=%20b", true, {{"a", "%20b"}}},
        {"x?=v&w=", true, {{"", "v"}, {"w", ""}}},
        {"x?a=1?b=2", true, {{"a", "1?b"}}},
    };
    for (const auto& c : cases) {
        std::map<std::string, std::string> out;
        EXPECT_EQ(OOBEUtils::ParseUrlQuery(c.url, out), c.result) << c.url;
        EXPECT_EQ(out, c.expected) << c.url;
    }
}

TEST(StringUtilsTest, ParseUrlQueryKeepsEarlierEntriesAndReplacesSameKeys) {
    // Unlike Split, the parser merges into the map it is given: "keep" survives and "a" is
    // replaced. A URL with no query then leaves both entries in place.
    std::map<std::string, std::string> out = {{"keep", "1"}, {"a", "old"}};
    EXPECT_TRUE(OOBEUtils::ParseUrlQuery("x?a=new", out));
    EXPECT_EQ(out, (std::map<std::string, std::string>{{"keep", "1"}, {"a", "new"}}));
    EXPECT_TRUE(OOBEUtils::ParseUrlQuery("no-query", out));
    EXPECT_EQ(out.size(), 2u);
}

}  // namespace
