/*
 * Checks ComputeDigest against published digests, then its treatment of zero bytes and null
 * pointers. Digests are compared as hex text, which Hex produces, so that a mismatch is readable
 * in the test output.
 */
#include "platform/crypto/Digest.h"

#include <gtest/gtest.h>

#include <string>

using lumaris::platform::ComputeDigest;
using lumaris::platform::DigestKind;
using lumaris::platform::DigestLength;

namespace {

// Two digits per byte, high half first, so leading zeros are kept: 0x09 becomes "09".
std::string Hex(const std::vector<uint8_t>& bytes) {
    static const char kDigits[] = "0123456789abcdef";
    std::string text;
    for (uint8_t b : bytes) {
        text += kDigits[b >> 4];
        text += kDigits[b & 15];
    }
    return text;
}

// One row of the table: the digest of `input` under `kind`, in lower-case hex as Hex writes it.
struct Vector {
    DigestKind kind;
    std::string input;
    std::string hex;
};

}  // namespace

TEST(ComputeDigest, MatchesPublishedTestVectors) {
    const Vector cases[] = {
        {DigestKind::Md5, "", "d41d8cd98f00b204e9800998ecf8427e"},
        {DigestKind::Md5, "abc", "900150983cd24fb0d6963f7d28e17f72"},
        {DigestKind::Md5, "The quick brown fox jumps over the lazy dog", "9e107d9d372bb6826bd81d3542a419d6"},
        {DigestKind::Sha256, "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {DigestKind::Sha256, "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {DigestKind::Sha1, "", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {DigestKind::Sha1, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {DigestKind::Sha512, "abc",
         "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
         "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> out;
        ASSERT_TRUE(ComputeDigest(c.kind, c.input.data(), c.input.size(), out)) << c.input;
        // Ties DigestLength to the size really produced, for each kind in the table.
        EXPECT_EQ(out.size(), DigestLength(c.kind));
        EXPECT_EQ(Hex(out), c.hex) << c.input;
    }
}

TEST(ComputeDigest, EmbeddedNulBytesAreHashed) {
    std::vector<uint8_t> withNul, withoutNul;
    // The length 3 keeps the zero byte in the string. If hashing skipped zero bytes, both inputs
    // would come down to "ab" and give equal digests.
    const std::string a("a\0b", 3), b("ab");
    ASSERT_TRUE(ComputeDigest(DigestKind::Sha256, a.data(), a.size(), withNul));
    ASSERT_TRUE(ComputeDigest(DigestKind::Sha256, b.data(), b.size(), withoutNul));
    EXPECT_NE(withNul, withoutNul);
}

TEST(ComputeDigest, NullDataOnlyWithZeroLength) {
    // Filled beforehand, so the check after the refused call can tell an untouched vector from a
    // cleared one.
    std::vector<uint8_t> out{1, 2, 3};
    EXPECT_FALSE(ComputeDigest(DigestKind::Md5, nullptr, 4, out));
    EXPECT_EQ(out, (std::vector<uint8_t>{1, 2, 3}));
    // Null with length 0 counts as the empty message, so the digest equals the first row of the
    // table above.
    ASSERT_TRUE(ComputeDigest(DigestKind::Md5, nullptr, 0, out));
    EXPECT_EQ(Hex(out), "d41d8cd98f00b204e9800998ecf8427e");
}
