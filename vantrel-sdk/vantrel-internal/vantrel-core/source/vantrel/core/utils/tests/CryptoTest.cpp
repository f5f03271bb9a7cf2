/*
 * Pins down the byte-level results of hashing, encryption and decryption, so that data stays
 * readable by other tools. Fixed digests check the hash; round trips, padding lengths, failure
 * results and the treatment of odd key lengths check the cipher. The last test hands a ciphertext
 * to the openssl command, which checks the format independently of the code's own decrypt.
 */
#include "vantrel/core/utils/Crypto.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/process/Spawn.h"
#include "testing/support/TempDir.h"

namespace vantrel::crypto {
namespace {

using namespace std::string_literals;

std::string hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    // Unsigned, so that a byte such as 0xe3 shifts to 14 and gives "e3"; a negative char would
    // index outside the digits.
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

TEST(Crypto, Sha256Vectors) {
    // The digest comes back as 32 raw bytes, hence hex() for the comparison. The s suffix keeps
    // the two NUL bytes, where a plain literal would end at the first.
    const std::pair<std::string, const char*> cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"\0\0"s, "96a296d224f285c67bee93c30f8a309157f0daa35dc5b87e410b78630a09cfc7"},
    };
    for (auto& [data, digest] : cases) {
        EXPECT_EQ(sha256(data).size(), 32u);
        EXPECT_EQ(hex(sha256(data)), digest);
    }
}

TEST(Crypto, CiphertextLengthsAndRoundTrips) {
    const std::string key = sha256("passphrase");
    // Padding is added even to full blocks: 15 bytes fill one block of 16, 16 bytes need a second
    // one, and 1000 bytes round up to 63 blocks, 1008 bytes.
    const std::pair<std::string, size_t> cases[] = {
        {"", 16}, {std::string(15, 'a'), 16}, {std::string(16, 'a'), 32}, {std::string(17, 'a'), 32},
        {"\0with\0NULs\0"s, 16}, {std::string(1000, '\0'), 1008},
    };
    for (auto& [plain, length] : cases) {
        const std::string cipher = encrypt(key, plain);
        EXPECT_EQ(cipher.size(), length) << plain.size();
        EXPECT_EQ(decrypt(key, cipher), plain) << plain.size();
        EXPECT_EQ(encrypt(key, plain), cipher);  // no randomness
    }
}

TEST(Crypto, FailuresGiveEmptyResults) {
    const std::string key = sha256("passphrase");
    const std::string cipher = encrypt(key, "a payload of some length");
    // Failure is reported only as an empty string, which is also what a correctly decrypted empty
    // plaintext gives.
    EXPECT_EQ(decrypt(key, ""), "");
    EXPECT_EQ(decrypt(key, std::string(15, 'x')), "");
    // The 24-byte text encrypts to 32 bytes; 17 of them are not a whole number of blocks.
    EXPECT_EQ(decrypt(key, cipher.substr(0, 17)), "");
    // Another key: the padding check fails (for this fixed key pair).
    EXPECT_EQ(decrypt(sha256("another"), cipher), "");
}

TEST(Crypto, KeyLengthRule) {
    const std::string key16 = "0123456789abcdef";
    const std::string key24 = key16 + "ghijklmn";
    const std::string key32 = key24 + "opqrstuv";
    const std::string plain = "payload";
    // Each pair must end as the same key after the length is fixed: 16 and 17 bytes are both
    // extended to 24, and 40 bytes are cut to the first 32.
    const struct {
        std::string key;
        std::string sameAs;
    } cases[] = {
        {"short", "short" + std::string(10, '\0')},
        {"", std::string(15, '\0')},
        {key16, key16 + std::string(1, '\0')},
        {key16, key16 + std::string(7, '\0')},
        {key24, key24 + std::string(8, '\0')},
        {key32 + "wxyz0123", key32},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(encrypt(c.key, plain), encrypt(c.sameAs, plain)) << c.key.size();
    }
    EXPECT_EQ(fixKeyLength(key16).size(), 24u);  // AES-192, not AES-128
    EXPECT_EQ(fixKeyLength(key24).size(), 32u);  // AES-256, not AES-192
    // Zero-extension stops at each size: 15 bytes become AES-128, 16 bytes AES-192.
    EXPECT_NE(encrypt("short" + std::string(10, '\0'), plain), encrypt("short" + std::string(11, '\0'), plain));
    // The left key is extended to 24 bytes; the right one already has 24 and goes on to 32, so the
    // ciphers differ.
    EXPECT_NE(encrypt(key16, plain), encrypt(key16 + std::string(8, '\0'), plain));
}

TEST(Crypto, OpensslCommandDecryptsThePayload) {
    lumaris::testing::TempDir dir;
    const std::string passphrase = "configured passphrase";
    // The NUL inside the text shows that the payload is handled by length, not as a C string.
    const std::string plain = "{\"event\":\"x\"}\0tail"s;
    lumaris::testing::WriteFile(dir / "payload.bin", encrypt(sha256(passphrase), plain));
    // The key is the passphrase's digest in hex and the IV is fixed, so a change to either in
    // encrypt makes this test fail.
    auto run = lumaris::platform::RunTool({"/usr/bin/openssl", "enc", "-d", "-aes-256-cbc", "-K",
                                           hex(sha256(passphrase)), "-iv", "3c7bc1d1310ebd5f7ded53289d8cfc92", "-in",
                                           dir / "payload.bin", "-out", dir / "plain.bin"});
    ASSERT_TRUE(run.started) << "openssl is needed";
    ASSERT_EQ(run.exitStatus, 0) << run.output;
    EXPECT_EQ(lumaris::testing::ReadFile(dir / "plain.bin"), plain);
}

}  // namespace
}  // namespace vantrel::crypto
