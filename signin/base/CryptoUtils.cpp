/*
 * Computes digests as hexadecimal text through the platform and hands them on as they are or, for
 * base64url, by way of raw bytes.
 */
#include "signin/base/CryptoUtils.h"

#include "signin/platform/Encoding.h"
#include "signin/platform/ZolCryptoUtils.h"

namespace orvex::zol::internal {

bool CryptoUtils::GetSha512HexDigest(const std::string& text, std::string& out) {
    std::string digest;
    if (!ZolCryptoUtils::ComputeDigestHex(2, text, digest)) return false;
    out = digest;
    return true;
}

std::string CryptoUtils::GetSha512HexDigest(const std::string& text) {
    std::string digest;
    // The result can be ignored: on failure digest stays empty.
    GetSha512HexDigest(text, digest);
    return digest;
}

bool CryptoUtils::GetSha256Base64Url(const std::string& text, std::string& out) {
    std::string hex;
    if (!ZolCryptoUtils::ComputeDigestHex(1, text, hex)) return false;
    unsigned char* bytes = nullptr;
    int32_t length = 0;
    // Base64url must cover the 32 raw bytes, not their 64 hexadecimal digits.
    if (!HexToBytes(hex.c_str(), &bytes, &length)) return false;
    std::string encoded = Base64UrlEncode(bytes, static_cast<size_t>(length), false);
    // This function owns the array from HexToBytes.
    delete[] bytes;
    out = encoded;
    return true;
}

}  // namespace orvex::zol::internal
