/*
 * Checks the string helpers with tables of inputs and results: splitting by a regular expression,
 * comparing without case, and turning name and value pairs into form-encoded text and back.
 * Decoding follows the splitting rules, so a change to how empty pieces are treated shows up in
 * both tests.
 */
#include <gtest/gtest.h>

#include <regex>

#include "signin/platform/ZolStringUtils.h"

using orvex::zol::internal::KeyValueList;
using orvex::zol::internal::ZolStringUtils;

TEST(ZolStringUtils, Split) {
    struct Case {
        std::string text, pattern;
        std::vector<std::string> pieces;
    };
    // Empty pieces at the start and in the middle are kept, but one at the end is dropped, and
    // empty text gives no pieces at all.
    const Case cases[] = {
        {"", "&", {}},
        {"abc", "&", {"abc"}},
        {"a&b&c", "&", {"a", "b", "c"}},
        {"&a", "&", {"", "a"}},
        {"a&", "&", {"a"}},
        {"a&&b", "&", {"a", "", "b"}},
        {"a1b22c", "[0-9]+", {"a", "b", "c"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ZolStringUtils::Split(c.text, c.pattern), c.pieces) << c.text << " / " << c.pattern;
    // The pattern is a regular expression, not literal text, so an unclosed group throws.
    EXPECT_THROW(ZolStringUtils::Split("a", "("), std::regex_error);
}

TEST(ZolStringUtils, EqualsIgnoreCase) {
    struct Case {
        std::string a, b;
        bool equal;
    };
    const Case cases[] = {
        {"Bearer", "bEARER", true}, {"", "", true},    {"abc", "abcd", false},
        {"a-1", "A-1", true},       {"a", "b", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ZolStringUtils::EqualsIgnoreCase(c.a, c.b), c.equal) << c.a << " ~ " << c.b;
}

TEST(ZolStringUtils, EncodeKeyValueString) {
    struct Case {
        std::string before;
        KeyValueList pairs;
        std::string after;
    };
    // Pairs are appended to what the text already holds, with "&" put in between only if it is not
    // empty. A space becomes "+", other reserved bytes become lowercase hex, and "~", "-", "." and
    // "_" stay.
    const Case cases[] = {
        {"", {{"a b", "x/y"}}, "a+b=x%2fy"},
        {"k=v", {{"n", "1"}}, "k=v&n=1"},
        {"",
         {{"grant_type", "device"}, {"scope", "openid,profile"}},
         "grant_type=device&scope=openid%2cprofile"},
        {"", {{"~keep-._", "&="}}, "~keep-._=%26%3d"},
        {"keep", {}, "keep"},
    };
    for (const auto& c : cases) {
        std::string text = c.before;
        EXPECT_TRUE(ZolStringUtils::EncodeKeyValueString(&c.pairs, text));
        EXPECT_EQ(text, c.after);
    }
    std::string text = "untouched";
    EXPECT_FALSE(ZolStringUtils::EncodeKeyValueString(nullptr, text));
    EXPECT_EQ(text, "untouched");
}

TEST(ZolStringUtils, DecodeKeyValueString) {
    struct Case {
        std::string text;
        KeyValueList pairs;
    };
    const Case cases[] = {
        {"", {}},
        {"a=1&b=2", {{"a", "1"}, {"b", "2"}}},
        {"=v", {{"", "v"}}},          // a piece starting with "=" has an empty name
        {"a=&b=1", {{"b", "1"}}},     // a piece ending with "=" splits into one part
        {"a=1=2&b=3", {{"b", "3"}}},  // three parts
        {"noequals&c=4", {{"c", "4"}}},
        {"a+b=x%2fy", {{"a b", "x/y"}}},                                      // "+" and "%hh" decoded
        {"p=100%25&q=%zz&r=%4", {{"p", "100%"}, {"q", "%zz"}, {"r", "%4"}}},  // a stray "%" stays
    };
    for (const auto& c : cases) {
        KeyValueList list;
        // Malformed pieces are skipped without failing the call; the result is false only for the
        // null list below.
        EXPECT_TRUE(ZolStringUtils::DecodeKeyValueString(c.text, &list)) << c.text;
        EXPECT_EQ(list, c.pairs) << c.text;
    }
    EXPECT_FALSE(ZolStringUtils::DecodeKeyValueString("a=1", nullptr));
}

TEST(ZolStringUtils, KeyValueRoundTrip) {
    // Separators inside names and values survive because decoding splits first and unescapes
    // afterwards: "k&=" travels as "k%26%3d". The utf8 entry covers bytes above 0x7f. Empty values
    // are not listed, since a piece such as "a=" is dropped on decoding.
    const KeyValueList lists[] = {
        {{"name", "value"}},
        {{"a b", "x/y"}, {"k&=", "v=&+%"}, {"utf8", "gr\xc3\xbc\xc3\x9f"}},
        {{"event.pagename", "Sign In"}, {"percent", "100%"}, {"plus", "1+1"}},
    };
    for (const auto& pairs : lists) {
        std::string text;
        ASSERT_TRUE(ZolStringUtils::EncodeKeyValueString(&pairs, text));
        KeyValueList back;
        ASSERT_TRUE(ZolStringUtils::DecodeKeyValueString(text, &back));
        EXPECT_EQ(back, pairs) << text;
    }
}

TEST(ZolStringUtils, ConversionsAndCString) {
    std::string out = "x";
    EXPECT_TRUE(ZolStringUtils::ConvertNativeStringToString("na\xc3\xafve", out));
    EXPECT_EQ(out, "na\xc3\xafve");
    EXPECT_TRUE(ZolStringUtils::ConvertStringToNativeString("back", out));
    EXPECT_EQ(out, "back");
    // A null pointer leaves the earlier text in place rather than clearing it.
    ZolStringUtils::AssignCString(nullptr, out);
    EXPECT_EQ(out, "back");
    ZolStringUtils::AssignCString("c-string", out);
    EXPECT_EQ(out, "c-string");
}
