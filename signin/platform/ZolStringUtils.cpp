/*
 * Splits text by regular expression, compares it without regard to case, and turns name and value
 * lists into URL query text and back. Decoding cuts the text at "&" and "=" first and decodes the
 * parts afterwards, so an encoded separator inside a value cannot break a pair apart. No state is
 * kept between calls.
 */
#include "signin/platform/ZolStringUtils.h"

#include <cctype>
#include <regex>

#include "signin/platform/UrlEncode.h"

namespace orvex::zol::internal {
namespace {

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string FormDecode(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            // The bound leaves a final "%4" as it is, while "%41" gives 4 * 16 + 1 = 65, an "A".
            // Decoded bytes are not scanned again, so "%2541" ends as "%41".
            out += ' ';
        } else if (text[i] == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 &&
                   HexValue(text[i + 2]) >= 0) {
            out += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

}  // namespace

std::vector<std::string> ZolStringUtils::Split(const std::string& text, const std::string& pattern) {
    std::regex re(pattern, std::regex::ECMAScript);
    if (text.empty()) return {};  // the token iterator would give one empty piece
    return {std::sregex_token_iterator(text.begin(), text.end(), re, -1), std::sregex_token_iterator()};
}

bool ZolStringUtils::EqualsIgnoreCase(std::string a, std::string b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        // The casts matter: tolower is undefined for negative values other than EOF, which a plain
        // char may hold.
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

bool ZolStringUtils::EncodeKeyValueString(const KeyValueList* list, std::string& text) {
    if (list == nullptr) return false;
    for (const auto& [name, value] : *list) {
        std::string encodedName, encodedValue;
        UrlEncode(name, encodedName);
        UrlEncode(value, encodedValue);
        // Tests the whole output, so pairs added to text that already has content are joined to it
        // with "&".
        if (!text.empty()) text += "&";
        text += encodedName + "=" + encodedValue;
    }
    return true;
}

bool ZolStringUtils::DecodeKeyValueString(const std::string& text, KeyValueList* list) {
    if (list == nullptr) return false;
    if (text.empty()) return true;
    for (const auto& piece : Split(text, "&")) {
        auto parts = Split(piece, "=");
        // Of "a=1&b&c=&=v" only "a=1" and "=v" are kept: "b" is one part, and so is "c=", whose
        // empty last piece is dropped.
        if (parts.size() == 2) list->emplace_back(FormDecode(parts[0]), FormDecode(parts[1]));
    }
    return true;
}

bool ZolStringUtils::ConvertNativeStringToString(const std::string& source, std::string& out) {
    out = source;
    return true;
}

bool ZolStringUtils::ConvertStringToNativeString(const std::string& source, std::string& out) {
    out = source;
    return true;
}

void ZolStringUtils::AssignCString(const char* source, std::string& out) {
    if (source != nullptr) out = source;
}

}  // namespace orvex::zol::internal
