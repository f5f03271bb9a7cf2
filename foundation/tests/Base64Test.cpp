/*
 * Pins down three base-64 functions of OOBEUtils: an encoder that appends to a string, a decoder
 * that hands back an array for the caller to delete[], and an iterator template that fills a
 * container. Encoding is checked against fixed texts, then together with the template in a round
 * trip of all byte values. The tests that count log messages create their UtilLogCapture before
 * making the calls.
 */
#include <list>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/StringUtils.h"
#include "foundation/tests/UtilLogCapture.h"

namespace {

struct EncodeCase {
    std::string bytes;
    std::string expected;
};

TEST(Base64Test, EncodeGroupsAndFill) {
    // One, two and three bytes end in two, one and no fill characters; abcd starts a second group.
    // FF FE FD splits into the six-bit values 63, 63, 59 and 61, which gives //79. The zero bytes
    // need an explicit length, since a plain literal would end at the first.
    const EncodeCase cases[] = {
        {"a", "YQ=="},        {"ab", "YWI="},           {"abc", "YWJj"},
        {"abcd", "YWJjZA=="}, {"\xFF\xFE\xFD", "//79"}, {std::string("\0\0\0", 3), "AAAA"},
    };
    for (const auto& c : cases) {
        // Declared inside the loop because the encoder appends: a shared string would carry the
        // earlier results.
        std::string out;
        EXPECT_TRUE(
            OOBEUtils::utilEncodeDataInBase64(c.bytes.data(), static_cast<int32_t>(c.bytes.size()), out));
        EXPECT_EQ(out, c.expected);
    }
}

TEST(Base64Test, EncodeAppends) {
    std::string out = "prefix:";
    EXPECT_TRUE(OOBEUtils::utilEncodeDataInBase64("abc", 3, out));
    EXPECT_EQ(out, "prefix:YWJj");
}

TEST(Base64Test, EncodeRejectsMissingData) {
    lumaris::testing::UtilLogCapture log;
    std::string out = "unchanged";
    EXPECT_FALSE(OOBEUtils::utilEncodeDataInBase64(nullptr, 3, out));
    EXPECT_FALSE(OOBEUtils::utilEncodeDataInBase64("abc", 0, out));
    EXPECT_EQ(out, "unchanged");
    const auto lines = log.WithText("Invalid arguments to utilEncodeDataInBase64.");
    // Must stop the test on a mismatch, as lines[0] is read next.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].level, 40);
    EXPECT_EQ(lines[0].className, "StringUtils");
}

struct DecodeCase {
    std::string text;
    bool ok;
    std::string bytes;
};

TEST(Base64Test, DecodeCases) {
    // Blanks are dropped before grouping, and fill ends only its own group, so YQ==YWJj gives a
    // and then abc. YWJjY fails as a whole although its first group is good. YW-Jj has five
    // characters because skipping the dash would leave the valid YWJj, while YW.J would pass if
    // the dot were read as zero.
    const DecodeCase cases[] = {
        {"YWJj", true, "abc"},
        {"YWI=", true, "ab"},
        {"YQ==", true, "a"},
        {"YW\nJj", true, "abc"},
        {"YW Jj\r\n", true, "abc"},
        {"\tYWJj\n", true, "abc"},
        {"YQ==YWJj", true, "aabc"},
        {"//79", true, "\xFF\xFE\xFD"},
        {"YWJ", false, ""},
        {"YWJjY", false, ""},
        {"YQ=a", false, ""},
        {"=QWJ", false, ""},
        {"Y=Jj", false, ""},
        {"====", false, ""},
        // Characters outside the alphabet fail rather than being skipped or read as zero.
        {"YW-Jj", false, ""},
        {"YW.J", false, ""},
        {"YWJj!", false, ""},
        {"YW_j", false, ""},
        {"YW:j", false, ""},
        {"YW\x80j", false, ""},
    };
    for (const auto& c : cases) {
        unsigned char* data = nullptr;
        // A value no case produces, so that a failed decode can be seen to leave length alone.
        uint32_t length = 777;
        const bool ok = OOBEUtils::utilDecodeBase64Data(c.text.c_str(), c.text.size(), &data, length);
        EXPECT_EQ(ok, c.ok) << c.text;
        if (ok) {
            ASSERT_EQ(length, c.bytes.size()) << c.text;
            ASSERT_NE(data, nullptr);
            EXPECT_EQ(std::string(reinterpret_cast<char*>(data), length), c.bytes) << c.text;
        } else {
            EXPECT_EQ(length, 777u) << c.text;
            EXPECT_EQ(data, nullptr) << c.text;
        }
        // Also reached after a failure, where data is still null and delete[] does nothing.
        delete[] data;
    }
}

// YWJ reaches the decoder and fails there as an incomplete group; the null text and the zero
// length are refused earlier, under another message.
TEST(Base64Test, DecodeFailureIsReported) {
    lumaris::testing::UtilLogCapture log;
    unsigned char* data = nullptr;
    uint32_t length = 0;
    EXPECT_FALSE(OOBEUtils::utilDecodeBase64Data("YWJ", 3, &data, length));
    EXPECT_FALSE(OOBEUtils::utilDecodeBase64Data(nullptr, 3, &data, length));
    EXPECT_FALSE(OOBEUtils::utilDecodeBase64Data("YWJj", 0, &data, length));
    const auto failed = log.WithText("Failed to decode from base 64.");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].level, 40);
    EXPECT_EQ(failed[0].className, "StringUtils");
    EXPECT_EQ(log.WithText("Invalid arguments to utilDecodeBase64Data.").size(), 2u);
}

TEST(Base64Test, DecodeWithoutArrayGivesOnlyLength) {
    uint32_t length = 0;
    EXPECT_TRUE(OOBEUtils::utilDecodeBase64Data("YWJjZA==", 8, nullptr, length));
    // Eight characters make two groups: three bytes from YWJj and one from ZA==.
    EXPECT_EQ(length, 4u);
}

TEST(Base64Test, DecodeStopsAtLengthAndAtNul) {
    unsigned char* data = nullptr;
    uint32_t length = 0;
    // Only the first four characters are read.
    ASSERT_TRUE(OOBEUtils::utilDecodeBase64Data("YWJjYWJj", 4, &data, length));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(data), length), "abc");
    delete[] data;
    data = nullptr;
    // The 12 covers four characters, the NUL and seven more. Reading past the NUL would leave an
    // incomplete last group and fail.
    ASSERT_TRUE(OOBEUtils::utilDecodeBase64Data("YWJj\0garbage", 12, &data, length));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(data), length), "abc");
    delete[] data;
}

TEST(Base64Test, EveryByteRoundTrips) {
    std::string bytes;
    for (int i = 0; i < 256; ++i)
        bytes += static_cast<char>(i);
    // Lengths 1, 2 and 3 cover each remainder of a three-byte group; 256 takes in every byte
    // value.
    for (size_t n : {size_t{1}, size_t{2}, size_t{3}, size_t{100}, size_t{256}}) {
        std::string text;
        ASSERT_TRUE(OOBEUtils::utilEncodeDataInBase64(bytes.data(), static_cast<int32_t>(n), text));
        std::vector<unsigned char> decoded;
        bool ok = false;
        OOBEUtils::Base64Decode(text.begin(), text.end(), decoded, ok);
        ASSERT_TRUE(ok) << n;
        EXPECT_EQ(std::string(decoded.begin(), decoded.end()), bytes.substr(0, n));
    }
}

// A list has neither random access nor contiguous storage, so the template may rely on no more
// than appending.
TEST(Base64Test, TemplateFillsAnyBackInsertableList) {
    const std::string text = "YW\r\nJj";
    std::list<unsigned char> out;
    bool ok = false;
    OOBEUtils::Base64Decode(text.begin(), text.end(), out, ok);
    EXPECT_TRUE(ok);
    EXPECT_EQ(std::string(out.begin(), out.end()), "abc");

    const std::string bad = "YW#j";
    // ok is still true from the first decode, so the template has to reset it. What out holds
    // after the failure is not checked.
    OOBEUtils::Base64Decode(bad.begin(), bad.end(), out, ok);
    EXPECT_FALSE(ok);
}

}  // namespace
