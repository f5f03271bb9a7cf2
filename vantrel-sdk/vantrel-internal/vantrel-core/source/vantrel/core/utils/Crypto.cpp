/*
 * Wraps the platform's AES and SHA-256 calls so that a failure, whether reported or thrown, comes
 * back as an empty string. Encrypting and decrypting differ only in the direction passed to run,
 * which fits the key and adds the IV, so both sides derive the same cipher settings from the same
 * key.
 */
#include "vantrel/core/utils/Crypto.h"

#include <openssl/crypto.h>

#include <vector>

#include "platform/crypto/AesCbc.h"
#include "platform/crypto/Digest.h"

namespace vantrel::crypto {
namespace {

// The fixed IV: 3c91e07a5fd24b86a0e1c73d9b5f2e48. Plain bytes, never destroyed: encryption still
// runs from the session's end at exit.
std::string fixedIv() {
    static constexpr char kIv[] = "\x3c\x91\xe0\x7a\x5f\xd2\x4b\x86\xa0\xe1\xc7\x3d\x9b\x5f\x2e\x48";
    // The explicit length leaves out the literal's terminating zero.
    return std::string(kIv, 16);
}

std::string run(lumaris::platform::CipherDirection direction, const std::string& key, const std::string& data) {
    try {
        // Fitting the key can allocate and throw, so it happens inside the try as well.
        return lumaris::platform::AesCbcPkcs7(direction, fixKeyLength(key), fixedIv(), data).value_or(std::string());
    } catch (...) {
        return {};
    }
}

}  // namespace

std::string fixKeyLength(std::string key) {
    // The comparisons are strict: 5 bytes become 16, exactly 16 become 24, exactly 24 become 32,
    // and 40 are cut to 32.
    if (key.size() < 16)
        key.resize(16, '\0');
    else if (key.size() < 24)
        key.resize(24, '\0');
    else
        key.resize(32, '\0');
    return key;
}

std::string sha256(const std::string& data) {
    try {
        std::vector<uint8_t> digest;
        if (!lumaris::platform::ComputeDigest(lumaris::platform::DigestKind::Sha256, data.data(), data.size(), digest))
            return {};
        return std::string(digest.begin(), digest.end());
    } catch (...) {
        return {};
    }
}

std::string encrypt(const std::string& key, std::string plaintext) {
    return run(lumaris::platform::CipherDirection::Encrypt, key, plaintext);
}

std::string decrypt(const std::string& key, std::string ciphertext) {
    return run(lumaris::platform::CipherDirection::Decrypt, key, ciphertext);
}

// Options of 0 would return before the set-up when nothing was asked for yet.
void initialize() { OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr); }

}  // namespace vantrel::crypto
