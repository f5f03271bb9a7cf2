/*
 * Supplies the MD5 digest to the checks in ValidatorBase, as raw bytes or as the hexadecimal text
 * compared with the stored digests.
 */
#include "download/validation/MD5Validator.h"

#include "platform/crypto/Digest.h"

namespace orvex {

MD5Validator::MD5Validator() : ValidatorBase(1, "TYPE1") {}

MD5Validator::~MD5Validator() = default;

bool MD5Validator::getSignatureOfData(const uint8_t* bytes, uint32_t length,
                                      std::vector<uint8_t>& digest) const {
    return lumaris::platform::ComputeDigest(lumaris::platform::DigestKind::Md5, bytes, length, digest);
}

bool MD5Validator::getSignatureStringOfData(const uint8_t* bytes, uint32_t length, std::string& out) const {
    std::vector<uint8_t> digest;
    if (!getSignatureOfData(bytes, length, digest)) return false;
    // 16 digest bytes give 32 digits, plus the terminating null; getHashValueInHex refuses a
    // longer digest.
    char text[33];
    if (!getHashValueInHex(digest.data(), static_cast<uint32_t>(digest.size()), text, sizeof text))
        return false;
    out = text;
    return true;
}

}  // namespace orvex
