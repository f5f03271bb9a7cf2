#pragma once
// Digests written as lower-case hexadecimal. Stateless; never logs.
#include <cstdint>
#include <string>

namespace orvex::zol::internal {

class ZolCryptoUtils {
public:
    // Selector 0 SHA-1, 1 SHA-256, 2 SHA-512. False, out unchanged, for an empty input, another
    // selector or a failed digest.
    static bool ComputeDigestHex(int32_t selector, const std::string& input, std::string& out);
};

}  // namespace orvex::zol::internal
