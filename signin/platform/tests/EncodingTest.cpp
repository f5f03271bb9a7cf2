/*
 * Checks the digest, Base64 and hex helpers with tables of inputs and expected bytes. Output
 * variables are filled with marker values before the calls that may refuse, so a test can tell an
 * output left alone from one that was reset. The tests share only the two small byte helpers and
 * no state.
 */
#include <gtest/gtest.h>

#include <memory>

#include "signin/platform/Encoding.h"
#include "signin/platform/ZolCryptoUtils.h"

using namespace orvex::zol::internal;

namespace {

// Builds a string from byte values, zeros included, which a plain literal would cut short.
std::string Bytes(std::initializer_list<int> values) {
    std::string out;
    for (int v : values)
        out += static_cast<char>(v);
    return out;
}

// The pointer is borrowed and valid only while the string lives; a temporary lasts to the end of
// the full expression, which is enough for a call argument.
const unsigned char* U(const std::string& s) {
    return reinterpret_cast<const unsigned char*>(s.data());
}

}  // namespace

TEST(ZolCryptoUtils, DigestVectorsAndRefusals) {
    struct Case {
        int32_t selector;
        std::string input;
        bool ok;
        std::string hex;
    };
    // Selectors 0, 1 and 2 give 40, 64 and 128 hex digits. An unknown selector and an empty input
    // are both refused, and the output then keeps its old text.
    const Case cases[] = {
        {0, "abc", true, "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {1, "abc", true, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {2, "abc", true,
         "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
         "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
        {1, "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", true,
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {3, "abc", false, "unchanged"},
        {-1, "abc", false, "unchanged"},
        {0, "", false, "unchanged"},
        {1, "", false, "unchanged"},
        {2, "", false, "unchanged"},
    };
    for (const auto& c : cases) {
        std::string out = "unchanged";
        EXPECT_EQ(ZolCryptoUtils::ComputeDigestHex(c.selector, c.input, out), c.ok) << c.selector << c.input;
        EXPECT_EQ(out, c.hex) << c.selector << " " << c.input;
    }
}

TEST(Base64, EncodeWithAndWithoutPadding) {
    struct Case {
        std::string bytes;
        std::string standard, urlPadded, urlBare;
    };
    // The bytes FB FF split into the six-bit values 62, 63 and 60. The first two are where the
    // alphabets differ: "+/" in the standard one, "-_" in the URL one.
    const Case cases[] = {
        {"", "", "", ""},
        {"f", "Zg==", "Zg==", "Zg"},
        {"fo", "Zm8=", "Zm8=", "Zm8"},
        {"foo", "Zm9v", "Zm9v", "Zm9v"},
        {"foobar", "Zm9vYmFy", "Zm9vYmFy", "Zm9vYmFy"},
        {Bytes({0xFB, 0xFF}), "+/8=", "-_8=", "-_8"},
        {Bytes({0x00, 0x10, 0x83, 0x10, 0x51, 0x87}), "ABCDEFGH", "ABCDEFGH", "ABCDEFGH"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Base64Encode(U(c.bytes), static_cast<int32_t>(c.bytes.size())), c.standard);
        EXPECT_EQ(Base64UrlEncode(U(c.bytes), c.bytes.size(), true), c.urlPadded);
        EXPECT_EQ(Base64UrlEncode(U(c.bytes), c.bytes.size(), false), c.urlBare);
    }
    // A negative length gives an empty text.
    EXPECT_EQ(Base64Encode(U(std::string("abc")), -1), "");
}

TEST(Base64, DecodeBothAlphabetsPaddedOrNot) {
    struct Case {
        std::string encoded;
        std::string bytes;
    };
    // Decoding is lenient: a character outside the alphabets counts as value 0. In "Zm9 " the 9 is
    // 61, whose low two bits 01 followed by six zero bits make 0x40. Padding is stricter: with a
    // length that is not a multiple of 4 the result is empty.
    const Case cases[] = {
        {"", ""},
        {"Z", ""},  // one character
        {"Zg==", "f"},
        {"Zg", "f"},
        {"Zm8=", "fo"},
        {"Zm8", "fo"},
        {"Zm9vYmFy", "foobar"},
        {"Zm9vYmFyZ", "foobar"},  // 4k+1: the last character is ignored
        {"+/8=", Bytes({0xFB, 0xFF})},
        {"-_8", Bytes({0xFB, 0xFF})},
        {"Zm9vYg=a", "foo" + Bytes({0x62, 0x00})},  // the "=" before the last counts as padding
        {"Zm9v=a", ""},                             // padding with a length not a multiple of 4
        {"Zg=", ""},
        {"Zm9 ", "fo" + Bytes({0x40})},  // a blank counts as "A"
        {"Zm9A", "fo" + Bytes({0x40})},
        {"Zm9v\xff\xff\xff\xff", "foo" + Bytes({0, 0, 0})},
    };
    for (const auto& c : cases) {
        // Old content must vanish even when nothing can be decoded.
        std::string out = "previous";
        EXPECT_EQ(&Base64DecodeTo(out, c.encoded), &out);
        EXPECT_EQ(out, c.bytes) << c.encoded;
    }
}

TEST(Base64, RoundTripsEveryLength) {
    std::string bytes;
    // Lengths 0 to 69 cover each remainder modulo 3, and so each padding form, many times over.
    for (int i = 0; i < 70; ++i) {
        std::string out;
        EXPECT_EQ(Base64DecodeTo(out, Base64Encode(U(bytes), static_cast<int32_t>(bytes.size()))), bytes);
        EXPECT_EQ(Base64DecodeTo(out, Base64UrlEncode(U(bytes), bytes.size(), false)), bytes);
        EXPECT_EQ(Base64DecodeTo(out, Base64UrlEncode(U(bytes), bytes.size(), true)), bytes);
        // Appended after the checks, so the first round tests the empty string. The step 37 is
        // odd, so the values wrap modulo 256 without repeating within 70 rounds.
        bytes += static_cast<char>(i * 37 + 250);
    }
}

TEST(HexToBytes, DigitsCaseAndRefusals) {
    struct Case {
        std::string hex;
        bool ok;
        std::string bytes;
    };
    // With an odd number of digits the first one stands alone as the low half of a byte: "abc"
    // gives 0A BC.
    const Case cases[] = {
        {"abc", true, Bytes({0x0A, 0xBC})},
        {"ABC", true, Bytes({0x0A, 0xBC})},
        {"00ff10", true, Bytes({0x00, 0xFF, 0x10})},
        {"7", true, Bytes({0x07})},
        {"", true, ""},
        {"abg", false, ""},
        {"0x10", false, ""},
        {"12 4", false, ""},
    };
    for (const auto& c : cases) {
        // Marker values that a refusal has to replace with null and 0.
        unsigned char* raw = reinterpret_cast<unsigned char*>(1);
        int32_t length = -5;
        EXPECT_EQ(HexToBytes(c.hex.c_str(), &raw, &length), c.ok) << c.hex;
        // The caller owns the array; taking it over here frees it on each way out of the loop
        // body.
        std::unique_ptr<unsigned char[]> owned(raw);
        if (!c.ok) {
            EXPECT_EQ(raw, nullptr);
            EXPECT_EQ(length, 0);
            continue;
        }
        ASSERT_NE(raw, nullptr);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(raw), static_cast<size_t>(length)), c.bytes) << c.hex;
        // One zero byte follows the counted ones, so even an empty input yields a non-null buffer.
        EXPECT_EQ(raw[length], 0);
    }
}
