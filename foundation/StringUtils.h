#pragma once
// Text helpers of the foundation: numbers, identifiers, base64, URL escaping, lists, case,
// versions and gunzip. Strings are UTF-8 byte strings. Messages use the class tag "StringUtils".
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "foundation/Version.h"

namespace oobe {
class Logger;
}

namespace OOBEUtils {

// Conversions between the platform string and UTF-8 (the same byte string here: copies).
bool ConvertToUTF8(const std::string& text, std::string& utf8);
bool ConvertFromUTF8(const std::string& utf8, std::string& text);
std::string ToUTF8(const std::string& text);
std::string FromUTF8(const std::string& utf8);

// atoi / atoll semantics: the leading decimal number, 0 when there is none.
int32_t ToInt(const std::string& text);
int32_t StringToInt(const std::string& text);
int64_t StringToInt64(const std::string& text);
// Hexadecimal after "0x"/"0X", decimal otherwise; 0 for an empty or unreadable text.
int64_t ParseNumber(const std::string& text);

bool IntToString(int32_t value, std::string& out);
bool Int64ToString(int64_t value, std::string& out);
bool DoubleToString(double value, std::string& out);  // "%f"
std::string ToString(int value);
std::string ToString(long value);
std::string FormatInt(int value);

// A new random UUID: 36 upper-case characters, 8-4-4-4-12.
bool CreateGUID(std::string& out);

// "Error <code> <system text>"; -1 means the current errno.
std::string GetErrorText(int32_t code);
void GetErrorText(int32_t code, std::string& out);

// Appends the base64 text of the bytes to out (out is not cleared). False for null data or length 0.
bool utilEncodeDataInBase64(const void* data, int32_t length, std::string& out,
                            oobe::Logger* logger = nullptr);

// Decodes at most `length` characters of text (stopping at a NUL). On success outLength receives
// the byte count and, when outData is given and the count is at least 1, *outData a new[] array
// the caller frees with delete[]. On failure the outputs are untouched.
bool utilDecodeBase64Data(const char* text, size_t length, unsigned char** outData, uint32_t& outLength,
                          oobe::Logger* logger = nullptr);

namespace base64_detail {
// Value of a base64 alphabet character, -1 for any other byte.
constexpr int Value(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}
constexpr bool IsSkipped(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}
}  // namespace base64_detail

// Decodes standard base64 from [first, last), appending bytes to output (push_back). Blanks and
// line ends are skipped; any other character outside the alphabet and "=" fails. Groups of four
// are decoded in turn ("=" fill may also close a group in the middle); an incomplete last group,
// or "=" in a group's first two places, or a third "=" without a fourth, fails. ok tells success.
template <typename InputIt, typename Output>
void Base64Decode(InputIt first, InputIt last, Output& output, bool& ok) {
    ok = true;
    unsigned char group[4];
    int count = 0;
    for (; first != last; ++first) {
        const auto c = static_cast<unsigned char>(*first);
        if (base64_detail::IsSkipped(c)) continue;
        if (c != '=' && base64_detail::Value(c) < 0) {
            ok = false;
            return;
        }
        group[count++] = c;
        if (count < 4) continue;
        count = 0;
        if (group[0] == '=' || group[1] == '=') {
            ok = false;
            return;
        }
        int bytes = 3;
        if (group[2] == '=') {
            if (group[3] != '=') {
                ok = false;
                return;
            }
            bytes = 1;
        } else if (group[3] == '=') {
            bytes = 2;
        }
        uint32_t bits = 0;
        for (int i = 0; i < 4; ++i) {
            const int v = group[i] == '=' ? 0 : base64_detail::Value(group[i]);
            bits = (bits << 6) | static_cast<uint32_t>(v);
        }
        output.push_back(static_cast<unsigned char>((bits >> 16) & 0xFF));
        if (bytes >= 2) output.push_back(static_cast<unsigned char>((bits >> 8) & 0xFF));
        if (bytes >= 3) output.push_back(static_cast<unsigned char>(bits & 0xFF));
    }
    if (count != 0) ok = false;
}

// Percent-escapes every byte except A-Z a-z 0-9 - . _ ~ ! ' ( ) * (upper-case hex). False, with
// the text unchanged, when the text is not valid UTF-8.
bool URLEncode(std::string& text);
// Replaces every percent escape. False, with the text unchanged, for an invalid escape or a
// result that is not valid UTF-8. An empty text gives true.
bool URLDecode(std::string& text);

// The most GunzipString inflates unless told otherwise: the largest answer body a caller keeps.
constexpr size_t kGunzipDefaultLimit = 64u << 20;
// Inflates a gzip stream of at most maxOut inflated bytes. An empty input gives an empty out and
// true. A corrupt or truncated stream, or one that inflates to more than maxOut bytes, gives false
// and an empty out; tooLarge (when given) is set for the latter, which stops as soon as it is seen.
bool GunzipString(const std::string& compressed, std::string& out, size_t maxOut = kGunzipDefaultLimit,
                  bool* tooLarge = nullptr);

bool IsValidUTF8(const std::string& text);

// Replaces every occurrence left to right; inserted text is not searched again. An empty search
// text changes nothing.
void ReplaceAll(std::string& text, const std::string& search, const std::string& replacement);
// Cuts the text at every delimiter, empty pieces included; an empty text gives none, an empty
// delimiter the whole text. Returns the number of pieces.
size_t Split(std::vector<std::string>& out, const std::string& text, const std::string& delimiter);
std::string Join(const std::vector<std::string>& pieces, const std::string& separator);
std::string ToLower(const std::string& text);
std::string ToUpper(const std::string& text);

// key=value pairs after the first "?", separated by "&"; later keys replace earlier ones; pieces
// without "=" are skipped; nothing is decoded. False for an empty URL.
bool ParseUrlQuery(const std::string& url, std::map<std::string, std::string>& query);

// Versions.
bool GetOSVersionStringFromOSVersion(const OSVersion& version, std::string& out);
int CompareVersionParts(const OSVersion& a, const OSVersion& b);
// atoi of the first five "."-separated pieces; parts without a piece keep their values.
bool ParseVersion(const std::string& text, VersionTuple& out);
int CompareVersionTuples(const VersionTuple& a, const VersionTuple& b);
std::vector<int64_t> SplitVersionNumbers(const std::string& text);
// Numeric, part by part; with an equal beginning the longer version is greater (1.2 < 1.2.0).
int CompareVersionStrings(const std::string& a, const std::string& b);

}  // namespace OOBEUtils
