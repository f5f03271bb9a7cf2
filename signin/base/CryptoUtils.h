#pragma once
// The digests that identity requests carry. Stateless.
#include <string>

namespace orvex::zol::internal {

class CryptoUtils {
public:
    // SHA-512 of the text's bytes as 128 lower-case hexadecimal digits. False, out unchanged, when the
    // platform cannot compute it (it computes none for an empty text).
    static bool GetSha512HexDigest(const std::string& text, std::string& out);
    // The same digest, or "" when it cannot be computed.
    static std::string GetSha512HexDigest(const std::string& text);
    // SHA-256 of the text's bytes in base64url without padding (43 characters). As above on failure.
    static bool GetSha256Base64Url(const std::string& text, std::string& out);
};

}  // namespace orvex::zol::internal
