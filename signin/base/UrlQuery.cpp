/*
 * Cuts parameters out of URLs by plain text search and turns the outcome of an authorization
 * redirect into a value or a status. The device token and code readers share one path: cut out the
 * raw value, decode it, and look at "error" only if nothing came out. Splitting comes before
 * decoding, so an escaped "&" inside a value cannot end it early. ParseUrlQuery goes its own way
 * and leaves escapes untouched.
 */
#include "signin/base/UrlQuery.h"

#include <utility>
#include <vector>

#include "signin/platform/ZolStringUtils.h"

namespace orvex::zol::internal {
namespace {

// The match is exact and case-sensitive. An empty text, which is what an absent "error" gives,
// matches no entry and ends as 7.
AuthorizationUrlStatus StatusOfError(const std::string& error) {
    static const std::pair<const char*, AuthorizationUrlStatus> kErrors[] = {
        {"access_denied", 1},          {"invalid_request", 2}, {"invalid_client", 3},
        {"unauthorized_client", 4},    {"unsupported_grant_type", 5}, {"invalid_scope", 6},
    };
    for (const auto& [name, status] : kErrors)
        if (error == name) return status;
    return 7;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

AuthorizationUrlStatus ValueOrError(const std::string& url, const char* name, std::string& out) {
    // A parameter that is present but blank, as in "code=", counts as absent, so out is written
    // only with a non-empty value.
    std::string value = PercentDecode(GetUrlQueryParameter(url, name));
    if (!value.empty()) {
        out = value;
        return 0;
    }
    return StatusOfError(PercentDecode(GetUrlQueryParameter(url, "error")));
}

}  // namespace

std::string PercentDecode(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        // Both digits must lie inside the text, so a cut-off "%4" at the end is copied as it
        // stands. "%2F" gives 2 * 16 + 15 = 47, a "/".
        if (text[i] == '%' && i + 2 < text.size() && HexDigit(text[i + 1]) >= 0 && HexDigit(text[i + 2]) >= 0) {
            out.push_back(static_cast<char>(HexDigit(text[i + 1]) * 16 + HexDigit(text[i + 2])));
            // Decoded characters are not scanned again: "%2541" becomes "%41", not "A".
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

std::string GetUrlQueryParameter(const std::string& url, const std::string& name) {
    size_t mark = url.find('?');
    if (mark == std::string::npos || mark + 1 >= url.size() || name.empty()) return std::string();
    size_t end = url.find('#', mark + 1);
    std::string query = url.substr(mark + 1, end == std::string::npos ? std::string::npos : end - mark - 1);
    const std::string key = name + "=";
    size_t start = 0;
    // After a trailing "&" start equals the query's size, which compare still accepts. In
    // "a=1&code=xy" the second piece starts at 4 and the value of "code" runs from 9 to 11.
    while (start <= query.size()) {
        size_t next = query.find('&', start);
        size_t pieceEnd = next == std::string::npos ? query.size() : next;
        if (query.compare(start, key.size(), key) == 0 && start + key.size() <= pieceEnd)
            return query.substr(start + key.size(), pieceEnd - start - key.size());
        if (next == std::string::npos) break;
        start = next + 1;
    }
    return std::string();
}

AuthorizationUrlStatus GetDeviceTokenFromAuthorizationUrl(const std::string& url, std::string& deviceToken) {
    return ValueOrError(url, "device_token", deviceToken);
}

AuthorizationUrlStatus GetCodeFromAuthorizationUrl(const std::string& url, std::string& code) {
    return ValueOrError(url, "code", code);
}

void ParseUrlQuery(const std::string& url, std::unordered_map<std::string, std::string>& query) {
    size_t mark = url.find('?');
    if (mark == std::string::npos) return;
    const std::string text = url.substr(mark + 1);
    if (text.empty()) return;
    // Pairs as the key-value decoder splits them, but kept exactly as written.
    std::vector<std::string> pieces;
    try {
        pieces = ZolStringUtils::Split(text, "&");
    } catch (...) {
        return;
    }
    for (const auto& piece : pieces) {
        std::vector<std::string> parts = ZolStringUtils::Split(piece, "=");
        if (parts.size() != 2 || parts[1].empty()) continue;
        // emplace leaves an existing key alone, so the first of two duplicates wins, and so does
        // an entry the caller had already put in.
        query.emplace(parts[0], parts[1]);
    }
}

std::string AppendQueryToUrl(const std::string& url, const std::string& query) {
    if (url.empty()) return url;
    size_t mark = url.find('?');
    if (mark == std::string::npos) return url + "?" + query;
    if (mark + 1 < url.size()) return url + "&" + query;
    return url + query;
}

}  // namespace orvex::zol::internal
