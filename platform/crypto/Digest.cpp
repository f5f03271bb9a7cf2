/*
 * Maps each DigestKind to OpenSSL's algorithm and hashes the bytes in one call, through a local
 * buffer, so that the caller's vector changes only on success.
 */
#include "platform/crypto/Digest.h"

#include <openssl/evp.h>

namespace lumaris::platform {
namespace {

const EVP_MD* Algorithm(DigestKind kind) {
    switch (kind) {
        case DigestKind::Md5:
            return EVP_md5();
        case DigestKind::Sha1:
            return EVP_sha1();
        case DigestKind::Sha512:
            return EVP_sha512();
        // Leaves the switch for the shared return, so the function gives an algorithm for every
        // value of `kind`.
        case DigestKind::Sha256:
            break;
    }
    return EVP_sha256();
}

}  // namespace

size_t DigestLength(DigestKind kind) {
    return static_cast<size_t>(EVP_MD_get_size(Algorithm(kind)));
}

bool ComputeDigest(DigestKind kind, const void* data, size_t length, std::vector<uint8_t>& out) {
    if (data == nullptr && length != 0) return false;
    static const unsigned char kEmpty = 0;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    // With length 0 a null pointer is replaced by a valid address; the byte there is not hashed.
    if (EVP_Digest(data != nullptr ? data : &kEmpty, length, digest, &size, Algorithm(kind), nullptr) != 1)
        return false;
    out.assign(digest, digest + size);
    return true;
}

}  // namespace lumaris::platform
