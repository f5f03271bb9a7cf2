/*
 * Draws random bytes from OpenSSL and spells each as two hex digits, high half first: the byte
 * 0xa7 becomes "a7".
 */
#include "platform/crypto/RandomHex.h"

#include <openssl/rand.h>

#include <vector>

namespace lumaris::platform {

std::string RandomHex(size_t bytes) {
    std::vector<unsigned char> random(bytes);
    // Zero bytes give the same empty text as a failed generator.
    if (bytes == 0 || RAND_bytes(random.data(), static_cast<int>(bytes)) != 1) return {};
    static const char kHex[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes * 2);
    for (unsigned char byte : random) {
        text += kHex[byte >> 4];
        text += kHex[byte & 15];
    }
    return text;
}

}  // namespace lumaris::platform
