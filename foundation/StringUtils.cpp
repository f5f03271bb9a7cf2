/*
 * Converts text to and from numbers, base64, percent escapes, gzip and versions, through free
 * functions that keep no state between calls. Functions that can reject input return false, and
 * the two base64 functions also report the reason through the logger they are given. The URL
 * functions and the gunzip build their result in a local string and swap it in only once it has
 * passed every check, so a half-made result never reaches the caller. Cutting by a delimiter is
 * the shared first step of query and version parsing. Version tuples then read their pieces as
 * plain decimal, while version strings also accept hexadecimal pieces.
 */
#include "foundation/StringUtils.h"

#include <uuid/uuid.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ios>
#include <sstream>

#include "foundation/FoundationLog.h"
#include "foundation/GunzipStream.h"

namespace OOBEUtils {
namespace {

constexpr int32_t kLevelWarn = 40;
constexpr const char* kTag = "StringUtils";

void ReportTo(oobe::Logger* logger, const char* message) {
    // The message goes in as an argument of "%s", so a percent sign in it is not read as a format
    // directive.
    Report(logger, kLevelWarn, kTag, "%s", message);
}

// Gives 0 to 15, or -1 for a character that is no hex digit; callers must test for the negative
// value before shifting it.
int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The ranges are spelled out, so the answer does not depend on the locale as isalnum would. Bytes
// from 0x80 up give false, so each byte of a multi-byte character gets its own escape.
bool IsUnreserved(unsigned char c) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
    switch (c) {
        case '-':
        case '.':
        case '_':
        case '~':
        case '!':
        case '\'':
        case '(':
        case ')':
        case '*':
            return true;
        default:
            return false;
    }
}

}  // namespace

bool ConvertToUTF8(const std::string& text, std::string& utf8) {
    utf8 = text;
    return true;
}

bool ConvertFromUTF8(const std::string& utf8, std::string& text) {
    text = utf8;
    return true;
}

std::string ToUTF8(const std::string& text) {
    return text;
}

std::string FromUTF8(const std::string& utf8) {
    return utf8;
}

int32_t ToInt(const std::string& text) {
    return static_cast<int32_t>(std::strtol(text.c_str(), nullptr, 10));
}

int32_t StringToInt(const std::string& text) {
    return ToInt(text);
}

int64_t StringToInt64(const std::string& text) {
    return static_cast<int64_t>(std::strtoll(text.c_str(), nullptr, 10));
}

int64_t ParseNumber(const std::string& text) {
    if (text.empty()) return 0;
    std::istringstream in(text);
    int64_t value = 0;
    // The prefix is looked for only at the very start, so a sign or a blank before it leads to the
    // decimal branch. "0x1F" gives 31.
    if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        in >> std::hex >> value;
    } else {
        in >> value;
    }
    // Extraction also fails when the number does not fit 64 bits, so an overflow gives 0 just like
    // unreadable text.
    return in.fail() ? 0 : value;
}

bool IntToString(int32_t value, std::string& out) {
    out = ToString(static_cast<int>(value));
    return true;
}

bool Int64ToString(int64_t value, std::string& out) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(value));
    out = buf;
    return true;
}

bool DoubleToString(double value, std::string& out) {
    // "%f" writes every digit before the point: the largest double takes 309 of them, plus a sign,
    // the point and six decimals, 317 characters in all, which fits here.
    char buf[512];
    std::snprintf(buf, sizeof buf, "%f", value);
    out = buf;
    return true;
}

std::string ToString(int value) {
    char buf[256];
    std::snprintf(buf, sizeof buf, "%d", value);
    return buf;
}

std::string ToString(long value) {
    char buf[256];
    std::snprintf(buf, sizeof buf, "%ld", value);
    return buf;
}

std::string FormatInt(int value) {
    return ToString(value);
}

bool CreateGUID(std::string& out) {
    uuid_t id;
    uuid_generate_random(id);
    // 36 characters and the closing NUL, the size uuid_unparse_upper writes.
    char text[37];
    uuid_unparse_upper(id, text);
    out = text;
    return true;
}

std::string GetErrorText(int32_t code) {
    // errno holds the last failure only until another call changes it, so a caller passing -1 must
    // do so right after the call that failed.
    if (code == -1) code = errno;
    char buf[256];
    // This form of strerror_r returns the text, which may be a constant string elsewhere and not
    // in buf, so only the returned pointer may be used.
    const char* message = strerror_r(code, buf, sizeof buf);
    return "Error " + std::to_string(code) + " " + message;
}

void GetErrorText(int32_t code, std::string& out) {
    out = GetErrorText(code);
}

bool utilEncodeDataInBase64(const void* data, int32_t length, std::string& out, oobe::Logger* logger) {
    if (data == nullptr || length <= 0) {
        ReportTo(logger, "Invalid arguments to utilEncodeDataInBase64.");
        return false;
    }
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const auto* bytes = static_cast<const unsigned char*>(data);
    const size_t size = static_cast<size_t>(length);
    // Each group of up to three bytes becomes four characters: 4 bytes need (4 + 2) / 3 * 4 = 8.
    // The present size is added because the text is appended to what out already holds.
    out.reserve(out.size() + (size + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= size; i += 3) {
        const uint32_t bits = (uint32_t{bytes[i]} << 16) | (uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
        out += kAlphabet[(bits >> 18) & 63];
        out += kAlphabet[(bits >> 12) & 63];
        out += kAlphabet[(bits >> 6) & 63];
        out += kAlphabet[bits & 63];
    }
    // One or two bytes are left over. The missing ones count as zero bits and their places are
    // filled with "=". The single byte 0x4D gives the indexes 19 and 16, so "TQ==".
    if (i < size) {
        const bool two = i + 1 < size;
        const uint32_t bits = (uint32_t{bytes[i]} << 16) | (two ? uint32_t{bytes[i + 1]} << 8 : 0);
        out += kAlphabet[(bits >> 18) & 63];
        out += kAlphabet[(bits >> 12) & 63];
        out += two ? kAlphabet[(bits >> 6) & 63] : '=';
        out += '=';
    }
    return true;
}

bool utilDecodeBase64Data(const char* text, size_t length, unsigned char** outData, uint32_t& outLength,
                          oobe::Logger* logger) {
    if (text == nullptr || length == 0) {
        ReportTo(logger, "Invalid arguments to utilDecodeBase64Data.");
        return false;
    }
    // The length is only an upper bound: the text ends at a NUL if one comes earlier, and nothing
    // past the length is read.
    const size_t size = strnlen(text, length);
    std::vector<unsigned char> bytes;
    bool ok = false;
    Base64Decode(text, text + size, bytes, ok);
    if (!ok) {
        ReportTo(logger, "Failed to decode from base 64.");
        return false;
    }
    // The outputs are first written here, after decoding has succeeded. Text of blanks alone
    // decodes to no bytes: that is a success with outLength 0 and *outData left as it was, so
    // callers must look at the length before using or freeing the array.
    outLength = static_cast<uint32_t>(bytes.size());
    if (outData != nullptr && !bytes.empty()) {
        *outData = new unsigned char[bytes.size()];
        std::memcpy(*outData, bytes.data(), bytes.size());
    }
    return true;
}

// Walks the text one character at a time. The lead byte tells how many bytes follow, its remaining
// bits start the code point, and each following byte adds six bits. E2 82 AC starts with 2,
// becomes 130, then 0x20AC. An empty text is valid.
bool IsValidUTF8(const std::string& text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const size_t n = text.size();
    size_t i = 0;
    while (i < n) {
        const unsigned char c = p[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        size_t extra = 0;
        uint32_t cp = 0;
        // The smallest code point that needs this length; anything lower is an overlong form. C0
        // 80 yields 0, below 0x80, and is refused.
        uint32_t min = 0;
        if ((c & 0xE0) == 0xC0) {
            extra = 1, cp = c & 0x1F, min = 0x80;
        } else if ((c & 0xF0) == 0xE0) {
            extra = 2, cp = c & 0x0F, min = 0x800;
        } else if ((c & 0xF8) == 0xF0) {
            extra = 3, cp = c & 0x07, min = 0x10000;
        } else {
            // A continuation byte with no lead byte before it, or a byte from 0xF8 up, cannot
            // start a character.
            return false;
        }
        // The character needs extra + 1 bytes. Since i is below n the subtraction cannot wrap, and
        // this check keeps the loop below inside the text.
        if (n - i <= extra) return false;
        for (size_t k = 1; k <= extra; ++k) {
            if ((p[i + k] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (p[i + k] & 0x3F);
        }
        // Besides overlong forms, this refuses the UTF-16 surrogates and values past the last code
        // point, such as F4 90 80 80, which yields 0x110000.
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += extra + 1;
    }
    return true;
}

bool URLEncode(std::string& text) {
    if (!IsValidUTF8(text)) return false;
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string encoded;
    // Three characters per byte is the worst case, so the string never has to grow.
    encoded.reserve(text.size() * 3);
    // The bytes must be unsigned: a negative char shifted right by four would index before the
    // start of kHex. The byte 0x2F becomes "%2F", and a space "%20", not "+".
    for (unsigned char c : text) {
        if (IsUnreserved(c)) {
            encoded += static_cast<char>(c);
        } else {
            encoded += '%';
            encoded += kHex[c >> 4];
            encoded += kHex[c & 0x0F];
        }
    }
    text.swap(encoded);
    return true;
}

bool URLDecode(std::string& text) {
    if (text.empty()) return true;
    std::string decoded;
    decoded.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            decoded += text[i];
            continue;
        }
        // Both digits must lie inside the text: "%41" has size 3 and passes at i = 0, "%4" fails.
        // A "+" is not an escape and stays a plus.
        if (i + 2 >= text.size()) return false;
        const int hi = HexValue(text[i + 1]);
        const int lo = HexValue(text[i + 2]);
        if (hi < 0 || lo < 0) return false;
        decoded += static_cast<char>((hi << 4) | lo);
        i += 2;
    }
    // Validity can be judged only on the whole result, because one character may be spread over
    // several escapes.
    if (!IsValidUTF8(decoded)) return false;
    text.swap(decoded);
    return true;
}

bool GunzipString(const std::string& compressed, std::string& out, size_t maxOut, bool* tooLarge) {
    // out is emptied before the input is read, so the two arguments must be different strings.
    out.clear();
    if (tooLarge != nullptr) *tooLarge = false;
    if (compressed.empty()) return true;

    std::string result;
    bool over = false;
    GunzipStream stream;
    const GunzipStream::Result rc =
        stream.Feed(compressed.data(), compressed.size(), [&](const char* data, size_t size) {
            // result never exceeds maxOut, so the subtraction cannot wrap, whereas adding the two
            // sizes could overflow. With a bound of 10 and 8 bytes kept, a chunk of 3 is refused
            // whole because only 2 fit.
            if (size > maxOut - result.size()) {
                over = true;
                return false;
            }
            // Room grows by doubling, but never past the bound.
            if (result.size() + size > result.capacity())
                result.reserve(std::min(maxOut, std::max(2 * result.capacity(), result.size() + size)));
            result.append(data, size);
            return true;
        });
    if (over && tooLarge != nullptr) *tooLarge = true;
    // Only a stream that reached its end (trailer checked) counts as success.
    if (rc != GunzipStream::Result::End) return false;
    out.swap(result);
    return true;
}

void ReplaceAll(std::string& text, const std::string& search, const std::string& replacement) {
    // An empty search text is found at every position, so the loop below would not end properly.
    if (search.empty()) return;
    size_t pos = 0;
    while ((pos = text.find(search, pos)) != std::string::npos) {
        text.replace(pos, search.size(), replacement);
        // Skipping the inserted text is what ends the loop when the replacement contains the
        // search text, as in "a" replaced by "aa".
        pos += replacement.size();
    }
}

size_t Split(std::vector<std::string>& out, const std::string& text, const std::string& delimiter) {
    out.clear();
    if (text.empty()) return 0;
    if (delimiter.empty()) {
        out.push_back(text);
        return 1;
    }
    size_t start = 0;
    size_t pos;
    while ((pos = text.find(delimiter, start)) != std::string::npos) {
        out.push_back(text.substr(start, pos - start));
        start = pos + delimiter.size();
    }
    // The rest after the last delimiter is added even when empty, so n delimiters give n + 1
    // pieces: "a,,b," cut at "," gives "a", "", "b" and "".
    out.push_back(text.substr(start));
    return out.size();
}

std::string Join(const std::vector<std::string>& pieces, const std::string& separator) {
    std::string result;
    for (size_t i = 0; i < pieces.size(); ++i) {
        if (i != 0) result += separator;
        result += pieces[i];
    }
    return result;
}

std::string ToLower(const std::string& text) {
    std::string result(text);
    // Works byte by byte. The cast to unsigned char is required, since tolower is undefined for
    // negative values other than EOF, which plain char can produce for UTF-8 bytes. ToUpper does
    // the same.
    for (char& c : result)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return result;
}

std::string ToUpper(const std::string& text) {
    std::string result(text);
    for (char& c : result)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return result;
}

bool ParseUrlQuery(const std::string& url, std::map<std::string, std::string>& query) {
    if (url.empty()) return false;
    const size_t mark = url.find('?');
    // A URL without a query is a success that adds nothing. The map is not cleared here or below,
    // so entries the caller put in stay unless a key replaces them.
    if (mark == std::string::npos) return true;
    std::vector<std::string> pieces;
    Split(pieces, url.substr(mark + 1), "&");
    for (const std::string& piece : pieces) {
        std::vector<std::string> parts;
        // "a=" cuts into "a" and an empty piece, so a key with an empty value is stored, while a
        // bare "a" is one piece and is skipped.
        if (Split(parts, piece, "=") >= 2) query[parts[0]] = parts[1];
    }
    return true;
}

bool GetOSVersionStringFromOSVersion(const OSVersion& version, std::string& out) {
    out = std::to_string(version.major) + "." + std::to_string(version.minor) + "." +
          std::to_string(version.patch);
    return true;
}

namespace {
// Compares instead of subtracting, as a 64-bit difference could overflow or change sign when
// narrowed to int. The result is -1, 0 or 1, which lets the callers below use any nonzero value as
// the final answer.
int Compare(int64_t a, int64_t b) {
    return a < b ? -1 : (a > b ? 1 : 0);
}
}  // namespace

int CompareVersionParts(const OSVersion& a, const OSVersion& b) {
    if (int c = Compare(a.major, b.major)) return c;
    if (int c = Compare(a.minor, b.minor)) return c;
    return Compare(a.patch, b.patch);
}

bool ParseVersion(const std::string& text, VersionTuple& out) {
    std::vector<std::string> pieces;
    Split(pieces, text, ".");
    // "1.2" sets only the first two parts, so the caller must give the tuple its starting values.
    // An empty piece reads as 0: "1..3" sets 1, 0 and 3.
    for (size_t i = 0; i < pieces.size() && i < 5; ++i)
        out.parts[i] = ToInt(pieces[i]);
    return true;
}

int CompareVersionTuples(const VersionTuple& a, const VersionTuple& b) {
    for (int i = 0; i < 5; ++i) {
        if (int c = Compare(a.parts[i], b.parts[i])) return c;
    }
    return 0;
}

// Keeps one number for each piece, with 0 for an empty or unreadable one, so the count of numbers
// still shows how many parts the text had.
std::vector<int64_t> SplitVersionNumbers(const std::string& text) {
    std::vector<std::string> pieces;
    Split(pieces, text, ".");
    std::vector<int64_t> numbers;
    numbers.reserve(pieces.size());
    for (const std::string& piece : pieces)
        numbers.push_back(ParseNumber(piece));
    return numbers;
}

// Parts compare as numbers, not text, so "1.10" is above "1.9".
int CompareVersionStrings(const std::string& a, const std::string& b) {
    const std::vector<int64_t> left = SplitVersionNumbers(a);
    const std::vector<int64_t> right = SplitVersionNumbers(b);
    for (size_t i = 0; i < left.size() && i < right.size(); ++i) {
        if (int c = Compare(left[i], right[i])) return c;
    }
    // Reached when all shared parts are equal. An empty text has no numbers and so comes before
    // any other version.
    return Compare(static_cast<int64_t>(left.size()), static_cast<int64_t>(right.size()));
}

}  // namespace OOBEUtils
