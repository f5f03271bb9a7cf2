/*
 * Writes each byte as two digits, high half first, so the byte 0x3a becomes "3a".
 */
#include "testing/support/Hex.h"

namespace lumaris::testing {

std::string HexOf(const std::string& bytes) {
    static const char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    // Read as unsigned, a byte above 0x7f cannot turn into a negative index.
    for (unsigned char b : bytes) {
        text += kDigits[b >> 4];
        text += kDigits[b & 15];
    }
    return text;
}

}  // namespace lumaris::testing
