/*
 * Exercises RunCipher with known results, round trips and refused input for both algorithms. It
 * also checks how RC4 is loaded: that the legacy cipher stays out of OpenSSL's default context,
 * and that a missing module gives a result code. Because the first RC4 load lasts for the whole
 * process, the missing-module case runs in a child process.
 */
#include "platform/crypto/Cipher.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>
#include "testing/support/Hex.h"

using namespace lumaris::platform;

namespace {

// Used as 32 raw characters, not decoded from hex, so it selects AES-256.
const std::string kAesKey = "0123456789abcdef0123456789abcdef";

int32_t Encrypt(CipherAlgorithm a, const std::string& key, const std::string& in, std::string& out) {
    return RunCipher(a, CipherDirection::Encrypt, key, in, out);
}
int32_t Decrypt(CipherAlgorithm a, const std::string& key, const std::string& in, std::string& out) {
    return RunCipher(a, CipherDirection::Decrypt, key, in, out);
}

}  // namespace

TEST(Cipher, AesVectorsAndRoundTrips) {
    std::string out;
    ASSERT_EQ(Encrypt(CipherAlgorithm::Aes, kAesKey, "hello", out), kCipherSuccess);
    // "hello" is 5 bytes; 11 bytes of padding fill one block, hence 32 hex digits.
    EXPECT_EQ(lumaris::testing::HexOf(out), "a59c096412eecb79830021104f861307");
    std::string back;
    ASSERT_EQ(Decrypt(CipherAlgorithm::Aes, kAesKey, out, back), kCipherSuccess);
    EXPECT_EQ(back, "hello");

    const std::string block(16, 'x');
    ASSERT_EQ(Encrypt(CipherAlgorithm::Aes, kAesKey, block, out), kCipherSuccess);
    EXPECT_EQ(out.size(), 32u);  // a whole padding block
    std::string again;
    ASSERT_EQ(Encrypt(CipherAlgorithm::Aes, kAesKey, block, again), kCipherSuccess);
    EXPECT_EQ(again, out);  // no random initialisation vector
    // The first 16 and 24 characters of the key select AES-128 and AES-192.
    for (size_t keyLength : {16u, 24u}) {
        const std::string key = kAesKey.substr(0, keyLength);
        // The explicit length keeps the zero byte and what follows it: 4 + 1 + 4 = 9.
        std::string bytes = std::string("with\0zero", 9);
        ASSERT_EQ(Encrypt(CipherAlgorithm::Aes, key, bytes, out), kCipherSuccess) << keyLength;
        ASSERT_EQ(Decrypt(CipherAlgorithm::Aes, key, out, back), kCipherSuccess) << keyLength;
        EXPECT_EQ(back, bytes);
    }
}

TEST(Cipher, AesFailuresLeaveTheOutputAlone) {
    std::string good;
    ASSERT_EQ(Encrypt(CipherAlgorithm::Aes, kAesKey, "hello", good), kCipherSuccess);
    std::string tampered = good;
    // Changing one ciphertext byte scrambles the whole decrypted block. Key, IV and text are
    // fixed, so the outcome is the same on every run.
    tampered[15] ^= 0x55;  // the padding no longer checks out
    struct Case {
        const char* name;
        CipherDirection direction;
        std::string key;
        std::string input;
        int32_t expected;
    } cases[] = {
        {"20-byte key", CipherDirection::Encrypt, std::string(20, 'k'), "hello", kCipherParamError},
        {"empty key", CipherDirection::Decrypt, "", good, kCipherParamError},
        {"bad padding", CipherDirection::Decrypt, kAesKey, tampered, kCipherDecodeError},
        {"length not a multiple of 16", CipherDirection::Decrypt, kAesKey, good.substr(0, 15),
         kCipherAlignmentError},
    };
    for (const auto& c : cases) {
        // A recognisable value, so that any write to `out` on a failing path shows up.
        std::string out = "untouched";
        EXPECT_EQ(RunCipher(CipherAlgorithm::Aes, c.direction, c.key, c.input, out), c.expected) << c.name;
        EXPECT_EQ(out, "untouched") << c.name;
    }
}

TEST(Cipher, Rc4VectorLongKeysAndRoundTrip) {
    std::string out;
    // Keys of 3 and 4 bytes are shorter than RC4's default of 16, so these vectors also depend on
    // the key length being set.
    ASSERT_EQ(Encrypt(CipherAlgorithm::Rc4, "Key", "Plaintext", out), kCipherSuccess);
    EXPECT_EQ(lumaris::testing::HexOf(out), "bbf316e8d940af0ad3");
    ASSERT_EQ(Encrypt(CipherAlgorithm::Rc4, "Wiki", "pedia", out), kCipherSuccess);
    EXPECT_EQ(lumaris::testing::HexOf(out), "1021bf0420");

    // A 129-character key (a device identifier) is used whole: a change in its last byte changes
    // the stream.
    std::string key(129, 'a');
    std::string other = key;
    other.back() = 'b';
    const std::string data(300, 'd');
    std::string a, b, back;
    ASSERT_EQ(Encrypt(CipherAlgorithm::Rc4, key, data, a), kCipherSuccess);
    ASSERT_EQ(Encrypt(CipherAlgorithm::Rc4, other, data, b), kCipherSuccess);
    // A stream cipher adds no padding.
    EXPECT_EQ(a.size(), data.size());
    EXPECT_NE(a, b);
    ASSERT_EQ(Decrypt(CipherAlgorithm::Rc4, key, a, back), kCipherSuccess);
    EXPECT_EQ(back, data);
    // The key schedule uses 256 key bytes at most: a 512-byte key works like its first 256.
    std::string longKey(512, 'k');
    // One differing byte makes it matter which part of the key is used; a key of equal bytes would
    // give the same stream at any length.
    longKey[0] = 'L';
    ASSERT_EQ(Encrypt(CipherAlgorithm::Rc4, longKey, data, a), kCipherSuccess);
    ASSERT_EQ(Encrypt(CipherAlgorithm::Rc4, longKey.substr(0, 256), data, b), kCipherSuccess);
    EXPECT_EQ(a, b);

    std::string untouched = "x";
    // An empty key and one of 513 bytes lie just outside the accepted range of 1 to 512.
    EXPECT_EQ(Encrypt(CipherAlgorithm::Rc4, "", data, untouched), kCipherParamError);
    EXPECT_EQ(Encrypt(CipherAlgorithm::Rc4, std::string(513, 'k'), data, untouched), kCipherParamError);
    EXPECT_EQ(untouched, "x");
}

TEST(Cipher, TheDefaultContextNeverSeesTheLegacyCipher) {
    std::string out;
    // RC4 has to be loaded first; otherwise the fetch below would fail whether or not the contexts
    // are kept apart.
    ASSERT_EQ(Encrypt(CipherAlgorithm::Rc4, "Key", "Plaintext", out), kCipherSuccess);
    // A null context means OpenSSL's default one.
    EVP_CIPHER* rc4 = EVP_CIPHER_fetch(nullptr, "RC4", nullptr);
    EXPECT_EQ(rc4, nullptr);
    EVP_CIPHER_free(rc4);
}

TEST(Cipher, AMissingModuleFailsRc4Cleanly) {
    // This loads into a context of its own and leaves the process's shared RC4 alone.
    EXPECT_FALSE(LegacyRc4LoadsFrom("/nonexistent-module-folder"));
    // A fresh process whose first load looks in an empty folder.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The "threadsafe" style starts the test program anew for the child, so an RC4 load made by an
    // earlier test is not inherited. The exit code carries both checks back: 0 only if the status
    // is right and the output is untouched.
    EXPECT_EXIT(
        {
            testhooks::SetRc4ModuleFolder("/nonexistent-module-folder");
            std::string out = "untouched";
            const int32_t status = RunCipher(CipherAlgorithm::Rc4, CipherDirection::Encrypt, "Key", "x", out);
            std::exit(status == kCipherUnimplemented && out == "untouched" ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    // AES does not go through the legacy provider, so it works whatever became of RC4.
    std::string out;
    EXPECT_EQ(RunCipher(CipherAlgorithm::Aes, CipherDirection::Encrypt, kAesKey, "x", out), kCipherSuccess);
}
