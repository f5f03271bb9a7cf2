#include "foundation/HTTPLogRedaction.h"

#include <algorithm>
#include <cctype>

namespace OOBEUtils {
namespace {

std::string Lower(const std::string& text) {
    std::string out = text;
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

bool HoldsAny(const std::string& text, std::initializer_list<const char*> parts) {
    return std::any_of(parts.begin(), parts.end(),
                       [&](const char* part) { return text.find(part) != std::string::npos; });
}

// Three base64url segments separated by dots, the first an encoded JSON object.
bool LooksLikeJwt(const std::string& value) {
    if (value.compare(0, 3, "eyJ") != 0) return false;
    if (std::count(value.begin(), value.end(), '.') < 2) return false;
    return std::all_of(value.begin(), value.end(), [](unsigned char c) {
        return std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '=' || c == '%';
    });
}

// Masks the password in "scheme://user:password@host".
std::string RedactUserInfo(const std::string& url) {
    size_t sep = url.find("://");
    size_t start = sep == std::string::npos ? 0 : sep + 3;
    size_t end = url.find_first_of("/?#", start);
    if (end == std::string::npos) end = url.size();
    size_t at = url.rfind('@', end);
    if (at == std::string::npos || at < start) return url;
    size_t colon = url.find(':', start);
    if (colon == std::string::npos || colon > at) return url;
    return url.substr(0, colon + 1) + kRedacted + url.substr(at);
}

}  // namespace

bool IsSecretQueryName(const std::string& name);

namespace {

// "a=1&b=2" with the values of secret parameters masked.
std::string RedactParameters(const std::string& params) {
    std::string out;
    size_t pos = 0;
    while (true) {
        size_t amp = params.find('&', pos);
        std::string piece = params.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
        size_t eq = piece.find('=');
        if (eq != std::string::npos &&
            (IsSecretQueryName(piece.substr(0, eq)) || LooksLikeJwt(piece.substr(eq + 1)))) {
            piece = piece.substr(0, eq + 1) + kRedacted;
        }
        out += piece;
        if (amp == std::string::npos) break;
        out += '&';
        pos = amp + 1;
    }
    return out;
}

}  // namespace

bool IsSecretHeaderName(const std::string& name) {
    std::string lower = Lower(name);
    if (lower == "authorization" || lower == "proxy-authorization" || lower == "cookie" ||
        lower == "set-cookie" || lower == "set-cookie2") {
        return true;
    }
    return HoldsAny(lower,
                    {"token", "secret", "password", "passwd", "apikey", "api-key", "api_key", "session"});
}

std::string RedactHeaderValueForLog(const std::string& name, const std::string& value) {
    if (IsSecretHeaderName(name)) return kRedacted;
    size_t pos = 0;
    while ((pos = value.find("eyJ", pos)) != std::string::npos) {
        size_t end = value.find_first_of(" ,;\"", pos);
        if (LooksLikeJwt(value.substr(pos, end == std::string::npos ? std::string::npos : end - pos)))
            return kRedacted;
        pos += 3;
    }
    return value;
}

bool IsSecretQueryName(const std::string& name) {
    std::string key;
    for (char c : Lower(name)) {
        if (c != '-' && c != '_') key += c;
    }
    if (key == "key" || key == "code" || key == "sig" || key == "pwd" || key == "pass") return true;
    // A delegated sign-in's id is enough to poll for its authorization code.
    if (key == "delegatedrequestid") return true;
    return HoldsAny(key, {"token", "password", "passwd", "secret", "apikey", "signature", "credential",
                          "session", "auth"});
}

std::string RedactUrlForLog(const std::string& url) {
    std::string text = RedactUserInfo(url);
    size_t fragment = text.find('#');
    size_t query = text.find('?');
    if (query != std::string::npos && fragment != std::string::npos && query > fragment)
        query = std::string::npos;
    std::string out = text.substr(0, std::min(query, fragment));
    if (query != std::string::npos) {
        size_t end = fragment == std::string::npos ? text.size() : fragment;
        out += "?" + RedactParameters(text.substr(query + 1, end - query - 1));
    }
    if (fragment != std::string::npos) out += "#" + RedactParameters(text.substr(fragment + 1));
    return out;
}

}  // namespace OOBEUtils
