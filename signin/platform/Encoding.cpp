/*
 * Turns bytes into Base64 text and back, and hex text into bytes. Both encoders run through one
 * Encode and differ in alphabet and padding, while the decoder reads either alphabet through a
 * single table made at compile time. Running out of memory for the result is not thrown to the
 * caller: the Base64 functions give an empty string and HexToBytes gives false.
 */
#include "signin/platform/Encoding.h"

#include <array>
#include <cstring>
#include <limits>
#include <new>

namespace orvex::zol::internal {
namespace {

constexpr const char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr const char kBase64UrlAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Maps a character to its six-bit value, with both alphabets' last two characters side by side.
// Every other character, "=" included, keeps 0, the same value as "A".
constexpr std::array<uint8_t, 256> MakeDecodeTable() {
    std::array<uint8_t, 256> table{};
    for (int i = 0; i < 26; ++i) {
        table['A' + i] = static_cast<uint8_t>(i);
        table['a' + i] = static_cast<uint8_t>(26 + i);
    }
    for (int i = 0; i < 10; ++i)
        table['0' + i] = static_cast<uint8_t>(52 + i);
    table['+'] = table['-'] = 62;
    table['/'] = table['_'] = 63;
    return table;
}

constexpr std::array<uint8_t, 256> kDecode = MakeDecodeTable();

std::string Encode(const unsigned char* data, size_t length, const char* alphabet, bool pad) {
    std::string out;
    if (data == nullptr || length == 0) return out;
    try {
        // Four characters for each started group of three bytes: 5 bytes give (5 + 2) / 3 * 4 = 8.
        // Without padding this is an upper bound.
        out.reserve((length + 2) / 3 * 4);
        size_t i = 0;
        for (; i + 3 <= length; i += 3) {
            // Three bytes are joined into 24 bits and cut into four sextets: "Man" is 0x4D616E,
            // which gives 19, 22, 5, 46 and so "TWFu".
            uint32_t v = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8) | data[i + 2];
            out += alphabet[(v >> 18) & 63];
            out += alphabet[(v >> 12) & 63];
            out += alphabet[(v >> 6) & 63];
            out += alphabet[v & 63];
        }
        size_t left = length - i;
        // One byte left gives two characters and two "=", two bytes give three and one: "M"
        // becomes "TQ==" and "Ma" becomes "TWE=".
        if (left > 0) {
            uint32_t v = uint32_t{data[i]} << 16;
            if (left == 2) v |= uint32_t{data[i + 1]} << 8;
            out += alphabet[(v >> 18) & 63];
            out += alphabet[(v >> 12) & 63];
            if (left == 2) out += alphabet[(v >> 6) & 63];
            if (pad) out.append(3 - left, '=');
        }
    } catch (const std::bad_alloc&) {
        out.clear();
    }
    return out;
}

uint8_t Sextet(char c) {
    // The cast keeps the index within 0 to 255; where char is signed, a byte above 127 would
    // otherwise be a negative index.
    return kDecode[static_cast<unsigned char>(c)];
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string Base64Encode(const unsigned char* data, int32_t length) {
    // Negative lengths are turned away before the cast, which would make them huge.
    if (length <= 0) return {};
    return Encode(data, static_cast<size_t>(length), kBase64Alphabet, true);
}

std::string Base64UrlEncode(const unsigned char* data, size_t length, bool pad) {
    return Encode(data, length, kBase64UrlAlphabet, pad);
}

std::string& Base64DecodeTo(std::string& out, const std::string& encoded) {
    out.clear();
    size_t n = encoded.size();
    // A single character holds six bits, less than a byte; the check also keeps encoded[n - 2]
    // within the text.
    if (n <= 1) return out;
    size_t padding = (encoded[n - 1] == '=' ? 1 : 0) + (encoded[n - 2] == '=' ? 1 : 0);
    if (padding > 0 && n % 4 != 0) return out;
    try {
        size_t full = n / 4;  // groups of four decoded to three bytes
        size_t tail = 0;      // characters of a short last group
        if (padding > 0) {
            // The padded group is taken out of the full ones and decoded as a tail: "TWE=" has
            // full 0 and tail 3 and gives two bytes, "TQ==" has tail 2 and gives one.
            --full;
            tail = padding == 1 ? 3 : 2;
        } else if (n % 4 >= 2) {
            tail = n % 4;  // 4k+1: the last character is ignored
        }
        out.reserve(full * 3 + 2);
        for (size_t g = 0; g < full; ++g) {
            const char* c = encoded.data() + g * 4;
            uint8_t a = Sextet(c[0]), b = Sextet(c[1]), d3 = Sextet(c[2]), d4 = Sextet(c[3]);
            out += static_cast<char>((a << 2) | (b >> 4));
            // The left shifts here and in the next line carry bits above the low eight, which the
            // mask drops. The first byte needs none, as two sextets shifted that way reach at most
            // 255.
            out += static_cast<char>(((b << 4) | (d3 >> 2)) & 0xFF);
            out += static_cast<char>(((d3 << 6) | d4) & 0xFF);
        }
        if (tail >= 2) {
            const char* c = encoded.data() + full * 4;
            uint8_t a = Sextet(c[0]), b = Sextet(c[1]);
            out += static_cast<char>((a << 2) | (b >> 4));
            if (tail == 3) out += static_cast<char>(((b << 4) | (Sextet(c[2]) >> 2)) & 0xFF);
        }
    } catch (const std::bad_alloc&) {
        out.clear();
    }
    return out;
}

// On success the caller owns the buffer and frees it with delete[]. Once both pointers are known
// to be non-null, a failure leaves a null buffer and length 0. An empty text succeeds with length
// 0 and a non-null buffer.
bool HexToBytes(const char* hex, unsigned char** out, int32_t* length) {
    if (out == nullptr || length == nullptr) return false;
    *out = nullptr;
    *length = 0;
    if (hex == nullptr) return false;
    size_t n = std::strlen(hex);
    // m is at most n / 2 + 1, so this bound keeps both the reported length and the buffer size m +
    // 2 within int32_t.
    if (n / 2 + 3 > static_cast<size_t>(std::numeric_limits<int32_t>::max())) return false;
    size_t m = (n + 1) / 2;
    unsigned char* buffer = new (std::nothrow) unsigned char[m + 2];
    if (buffer == nullptr) return false;
    size_t in = 0, at = 0;
    // With an odd count the first digit makes a byte of its own: "abc" gives 0x0A, 0xBC. An even
    // number of digits then remains, so hex[in + 1] below is always a digit position of the text.
    if (n % 2 == 1) {
        int low = HexDigit(hex[in++]);
        if (low < 0) {
            delete[] buffer;
            return false;
        }
        buffer[at++] = static_cast<unsigned char>(low);
    }
    for (; in < n; in += 2) {
        int high = HexDigit(hex[in]), low = HexDigit(hex[in + 1]);
        if (high < 0 || low < 0) {
            delete[] buffer;
            return false;
        }
        buffer[at++] = static_cast<unsigned char>(high * 16 + low);
    }
    // A closing zero after the data, not counted in the length.
    buffer[m] = 0;
    *out = buffer;
    *length = static_cast<int32_t>(m);
    return true;
}

}  // namespace orvex::zol::internal
