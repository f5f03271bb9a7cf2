#pragma once
// Encryption of stored payloads: AES in CBC mode with PKCS#7 padding under one fixed IV, and
// SHA-256. Byte strings may hold any byte, NUL included. Nothing throws or logs: a failure is an
// empty result (an empty plaintext also decrypts to an empty result).
//
// This is obfuscation, not protection: the IV is fixed (equal payloads give equal ciphertexts),
// nothing checks integrity, and the key comes from a passphrase in configuration. The byte format
// is kept because stored files rely on it; what protects stored payloads is that their folders
// and files are open to their owner only.
#include <string>

namespace vantrel::crypto {

// The 32 raw bytes of the SHA-256 digest.
std::string sha256(const std::string& data);

// Keys shorter than 16 bytes are zero-extended to 16, keys of 16 to 23 bytes to 24 (AES-192),
// and longer keys are zero-extended or cut to 32 (AES-256).
std::string encrypt(const std::string& key, std::string plaintext);
std::string decrypt(const std::string& key, std::string ciphertext);

// The key as the cipher uses it (the rule above).
std::string fixKeyLength(std::string key);

// Sets the cipher library up now, so that its own clean-up at exit runs after every at-exit
// handler registered later (work that still encrypts while the process ends).
void initialize();

}  // namespace vantrel::crypto
