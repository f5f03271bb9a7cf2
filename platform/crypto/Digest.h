#pragma once
// One-shot message digests (OpenSSL EVP). Stateless and safe to call from any thread.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace lumaris::platform {

enum class DigestKind { Md5, Sha256, Sha1, Sha512 };

// Digest length in bytes: 16 for MD5, 20 for SHA-1, 32 for SHA-256, 64 for SHA-512.
size_t DigestLength(DigestKind kind);

// The digest of the bytes into out (resized to the digest length). False, with out unchanged, when
// the digest cannot be computed. A null pointer is accepted only with length 0.
bool ComputeDigest(DigestKind kind, const void* data, size_t length, std::vector<uint8_t>& out);

}  // namespace lumaris::platform
