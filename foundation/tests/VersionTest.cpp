/*
 * Checks how versions are printed, parsed and compared in three forms: a three-part OS version, a
 * five-part tuple and free text. Comparisons give -1, 0 or 1, and the table-driven ones are run in
 * both directions, so the sign must flip when the arguments are swapped.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/StringUtils.h"
#include "foundation/Version.h"

namespace {

using OOBEUtils::OSVersion;
using OOBEUtils::VersionTuple;

TEST(VersionTest, OSVersionText) {
    std::string out;
    EXPECT_TRUE(OOBEUtils::GetOSVersionStringFromOSVersion(OSVersion{13, 4, 0}, out));
    EXPECT_EQ(out, "13.4.0");
    // The last part does not fit in 32 bits, and the negative first part keeps its sign.
    EXPECT_TRUE(OOBEUtils::GetOSVersionStringFromOSVersion(OSVersion{-1, 0, 99999999999}, out));
    EXPECT_EQ(out, "-1.0.99999999999");
}

struct PartsCase {
    OSVersion a, b;
    int expected;
};

// Parts compare as numbers from left to right, so 10.7.0 is below 10.12.0 and later parts cannot
// outweigh the first.
TEST(VersionTest, CompareVersionParts) {
    const PartsCase cases[] = {
        {{10, 12, 0}, {10, 12, 0}, 0}, {{10, 7, 0}, {10, 12, 0}, -1}, {{11, 0, 0}, {10, 99, 99}, 1},
        {{10, 12, 1}, {10, 12, 0}, 1}, {{-1, 5, 5}, {0, 0, 0}, -1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(OOBEUtils::CompareVersionParts(c.a, c.b), c.expected);
        EXPECT_EQ(OOBEUtils::CompareVersionParts(c.b, c.a), -c.expected);
    }
}

struct ParseCase {
    std::string text;
    std::vector<int64_t> expected;  // all five parts, starting from 9s
};

// Parts missing from the text keep their earlier value, while present but unreadable ones become
// 0: "a.7" gives 0, 7, 9, 9, 9. Reading stops at the first non-digit, so "1234b1" counts as 1234,
// and a sixth part is ignored.
TEST(VersionTest, ParseVersionFillsGivenParts) {
    const ParseCase cases[] = {
        {"1.2.3", {1, 2, 3, 9, 9}}, {"1.2.3.4.5.6", {1, 2, 3, 4, 5}}, {"a.7", {0, 7, 9, 9, 9}},
        {"", {9, 9, 9, 9, 9}},      {"10.-2", {10, -2, 9, 9, 9}},     {"5.0.1234b1", {5, 0, 1234, 9, 9}},
        {"1..2", {1, 0, 2, 9, 9}},
    };
    for (const auto& c : cases) {
        // Starting from 9s tells an untouched part from one set to 0.
        VersionTuple tuple{{9, 9, 9, 9, 9}};
        EXPECT_TRUE(OOBEUtils::ParseVersion(c.text, tuple));
        EXPECT_EQ(std::vector<int64_t>(tuple.parts, tuple.parts + 5), c.expected) << c.text;
    }
}

TEST(VersionTest, CompareVersionTuples) {
    const VersionTuple a{{1, 2, 3, 4, 5}};
    const VersionTuple b{{1, 2, 3, 4, 6}};
    const VersionTuple c{{1, 3, 0, 0, 0}};
    EXPECT_EQ(OOBEUtils::CompareVersionTuples(a, a), 0);
    EXPECT_EQ(OOBEUtils::CompareVersionTuples(a, b), -1);
    EXPECT_EQ(OOBEUtils::CompareVersionTuples(b, a), 1);
    EXPECT_EQ(OOBEUtils::CompareVersionTuples(c, b), 1);
    EXPECT_EQ(OOBEUtils::CompareVersionTuples(VersionTuple{{-1, 0, 0, 0, 0}}, VersionTuple{}), -1);
}

// Here a 0x prefix selects hexadecimal, so "0x1f" is 31, and "abc" becomes 0.
TEST(VersionTest, SplitVersionNumbers) {
    EXPECT_EQ(OOBEUtils::SplitVersionNumbers("1.0x1f.abc"), (std::vector<int64_t>{1, 31, 0}));
    EXPECT_EQ(OOBEUtils::SplitVersionNumbers("12.6.1"), (std::vector<int64_t>{12, 6, 1}));
    EXPECT_TRUE(OOBEUtils::SplitVersionNumbers("").empty());
}

struct StringsCase {
    std::string a, b;
    int expected;
};

// When one text runs out first with equal parts so far, the shorter one is lower: "1.2" is below
// "1.2.0". "0x10" is 16 and so above "15", and "1.a" equals "1.0" because "a" reads as 0.
TEST(VersionTest, CompareVersionStrings) {
    const StringsCase cases[] = {
        {"1.2.3", "1.2.3", 0}, {"1.2", "1.10", -1},     {"0x10", "15", 1}, {"1.2", "1.2.0", -1},
        {"2", "10", -1},       {"", "1", -1},           {"", "", 0},       {"1.a", "1.0", 0},
        {"10.15.7", "11", -1}, {"13.4.0", "13.3.9", 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(OOBEUtils::CompareVersionStrings(c.a, c.b), c.expected) << c.a << " vs " << c.b;
        EXPECT_EQ(OOBEUtils::CompareVersionStrings(c.b, c.a), -c.expected) << c.b << " vs " << c.a;
    }
}

}  // namespace
