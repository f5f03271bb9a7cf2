/*
 * Supplies the SHA-256 digest to the checks in ValidatorBase, as raw bytes or as the hexadecimal
 * text compared with the stored digests.
 */
#include "download/validation/SHA256Validator.h"

#include "platform/crypto/Digest.h"

namespace orvex {

SHA256Validator::SHA256Validator() : ValidatorBase(2, "TYPE2") {}

SHA256Validator::~SHA256Validator() = default;

bool SHA256Validator::getSignatureOfData(const uint8_t* bytes, uint32_t length,
                                         std::vector<uint8_t>& digest) const {
    return lumaris::platform::ComputeDigest(lumaris::platform::DigestKind::Sha256, bytes, length, digest);
}

bool SHA256Validator::getSignatureStringOfData(const uint8_t* bytes, uint32_t length,
                                               std::string& out) const {
    std::vector<uint8_t> digest;
    if (!getSignatureOfData(bytes, length, digest)) return false;
    // 32 digest bytes give 64 digits, plus the terminating null: 65. getHashValueInHex refuses a
    // longer digest, and out then stays unchanged.
    char text[65];
    if (!getHashValueInHex(digest.data(), static_cast<uint32_t>(digest.size()), text, sizeof text))
        return false;
    out = text;
    return true;
}

}  // namespace orvex
