/*
 * Turns a selector into a digest kind, has the platform compute the digest into a local buffer and
 * spells each byte as two digits. The result is assigned to out as the last step, which keeps out
 * unchanged on the failing paths.
 */
#include "signin/platform/ZolCryptoUtils.h"

#include <vector>

#include "platform/crypto/Digest.h"

namespace orvex::zol::internal {

bool ZolCryptoUtils::ComputeDigestHex(int32_t selector, const std::string& input, std::string& out) {
    using lumaris::platform::DigestKind;
    if (input.empty()) return false;
    DigestKind kind;
    switch (selector) {
        case 0:
            kind = DigestKind::Sha1;
            break;
        case 1:
            kind = DigestKind::Sha256;
            break;
        case 2:
            kind = DigestKind::Sha512;
            break;
        default:
            return false;
    }
    std::vector<uint8_t> digest;
    if (!lumaris::platform::ComputeDigest(kind, input.data(), input.size(), digest)) return false;
    static const char kDigits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(digest.size() * 2);
    for (uint8_t b : digest) {
        // High half first: 0x4f gives 4, then 15, written "4f".
        hex += kDigits[b >> 4];
        hex += kDigits[b & 15];
    }
    out = hex;
    return true;
}

}  // namespace orvex::zol::internal
