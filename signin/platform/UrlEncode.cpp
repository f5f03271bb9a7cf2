/*
 * Encodes byte by byte without regard to characters, so "é" in UTF-8 becomes "%c3%a9".
 */
#include "signin/platform/UrlEncode.h"

namespace orvex::zol::internal {
namespace {

bool IsUnreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

}  // namespace

bool UrlEncode(const std::string& input, std::string& out) {
    static const char kDigits[] = "0123456789abcdef";
    for (char ch : input) {
        // Where char is signed, a byte above 127 would be negative and its shifted value would
        // index outside kDigits; unsigned, 0xe9 gives 14 and 9.
        auto c = static_cast<unsigned char>(ch);
        if (c == 0) break;
        if (IsUnreserved(c)) {
            out += static_cast<char>(c);
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += kDigits[c >> 4];
            out += kDigits[c & 15];
        }
    }
    return true;
}

}  // namespace orvex::zol::internal
