/*
 * Checks percent-encoding and decoding of UTF-8 strings, both of which rewrite their argument in
 * place and report success. Tables cover accepted text, separate lists cover refused text, and a
 * last test chains the two calls to show that decoding undoes encoding.
 */
#include <string>

#include <gtest/gtest.h>

#include "foundation/StringUtils.h"

namespace {

struct Case {
    std::string in;
    std::string out;
};

// The row with a zero byte passes its length of 3, because a string built from the bare literal
// would stop at "a".
TEST(UrlEncodingTest, EncodeEscapesEverythingButUnreserved) {
    const Case cases[] = {
        {"abc", "abc"},
        {"", ""},
        {"a b", "a%20b"},
        {":/?#[]@$&+,;= ", "%3A%2F%3F%23%5B%5D%40%24%26%2B%2C%3B%3D%20"},
        {"AZaz09-._~!'()*", "AZaz09-._~!'()*"},
        {"\"<>\\^`{|}%", "%22%3C%3E%5C%5E%60%7B%7C%7D%25"},
        {"caf\xC3\xA9", "caf%C3%A9"},
        {"\xF0\x9F\x98\x80", "%F0%9F%98%80"},
        {"{\"ac\":\"x\"}", "%7B%22ac%22%3A%22x%22%7D"},
        {std::string("a\0b", 3), "a%00b"},
    };
    for (const auto& c : cases) {
        std::string text = c.in;
        EXPECT_TRUE(OOBEUtils::URLEncode(text)) << c.in;
        EXPECT_EQ(text, c.out) << c.in;
    }
}

TEST(UrlEncodingTest, EncodeRefusesInvalidUtf8) {
    // These are an impossible byte, a cut-off sequence, an overlong form, a surrogate, a code
    // point above U+10FFFF and a lone continuation byte. Refused text must come back unchanged.
    for (std::string bad : {"\xFF", "a\xC3", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\x80"}) {
        std::string text = bad;
        EXPECT_FALSE(OOBEUtils::URLEncode(text));
        EXPECT_EQ(text, bad);
    }
}

TEST(UrlEncodingTest, DecodeReplacesEscapes) {
    const Case cases[] = {
        {"a%20b", "a b"}, {"%C3%A9", "\xC3\xA9"}, {"%c3%a9", "\xC3\xA9"}, {"a+b", "a+b"}, {"100%25", "100%"},
        {"", ""},         {"plain", "plain"},     {"%3A%2F", ":/"},
    };
    for (const auto& c : cases) {
        std::string text = c.in;
        EXPECT_TRUE(OOBEUtils::URLDecode(text)) << c.in;
        EXPECT_EQ(text, c.out) << c.in;
    }
}

TEST(UrlEncodingTest, DecodeRefusesBadEscapesAndInvalidUtf8) {
    // "%ff" and "%C3" are well-formed escapes, but the bytes they yield are not valid UTF-8, so
    // decoding has to check its result too.
    for (std::string bad : {"%", "%4", "a%2", "%zz", "%g0", "%ff", "%C3", "%C0%AF", "ok%ED%A0%80"}) {
        std::string text = bad;
        EXPECT_FALSE(OOBEUtils::URLDecode(text)) << bad;
        EXPECT_EQ(text, bad);
    }
}

TEST(UrlEncodingTest, EncodeThenDecodeRoundTrips) {
    std::string original;
    // Starts at 1 because the table above already covers the zero byte.
    for (int c = 1; c < 128; ++c)
        original += static_cast<char>(c);
    original += "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
    std::string text = original;
    ASSERT_TRUE(OOBEUtils::URLEncode(text));
    for (char c : text)
        EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) ||
                    std::string("-._~!'()*%").find(c) != std::string::npos);
    ASSERT_TRUE(OOBEUtils::URLDecode(text));
    EXPECT_EQ(text, original);
}

}  // namespace
