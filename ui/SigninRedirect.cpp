/*
 * Splits absolute URLs into parts and decides whether a URL is the sign-in redirect.
 * SigninRedirectOrigin passes its own host through ParseUrl, the same function that matches uses
 * on incoming URLs, so hosts can be compared by plain equality. After a match, QueryValue can read
 * results out of parts.query. Nothing is percent-decoded on the way.
 */
#include "ui/SigninRedirect.h"

#include <cctype>

namespace signin_redirect {
namespace {

std::string Lower(std::string text) {
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Five digits at most keep value within 99999, so the int cannot overflow before the range test,
// where 65536 is refused. port is written only on success.
bool ParsePort(const std::string& text, int& port) {
    if (text.empty() || text.size() > 5) return false;
    int value = 0;
    for (char c : text) {
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
        value = value * 10 + (c - '0');
    }
    if (value > 65535) return false;
    port = value;
    return true;
}

}  // namespace

bool ParseUrl(const std::string& url, UrlParts& parts) {
    parts = UrlParts{};
    const size_t colon = url.find(':');
    if (colon == std::string::npos || colon == 0 || url.compare(colon, 3, "://") != 0) return false;
    for (size_t i = 0; i < colon; ++i) {
        const auto c = static_cast<unsigned char>(url[i]);
        if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return false;
    }
    parts.scheme = Lower(url.substr(0, colon));
    const size_t start = colon + 3;
    size_t end = url.find_first_of("/?#", start);
    if (end == std::string::npos) end = url.size();
    std::string authority = url.substr(start, end - start);
    if (const size_t at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);
    std::string portText;
    bool hasPort = false;
    if (!authority.empty() && authority.front() == '[') {
        const size_t close = authority.find(']');
        if (close == std::string::npos) return false;
        // An IPv6 address keeps its brackets; they are what separates its own colons from the
        // port's.
        parts.host = Lower(authority.substr(0, close + 1));
        if (close + 1 < authority.size()) {
            if (authority[close + 1] != ':') return false;
            portText = authority.substr(close + 2);
            hasPort = true;
        }
    } else {
        const size_t portColon = authority.find(':');
        parts.host = Lower(authority.substr(0, portColon));
        if (portColon != std::string::npos) {
            portText = authority.substr(portColon + 1);
            hasPort = true;
        }
    }
    if (parts.host.empty()) return false;
    if (hasPort) {
        if (!ParsePort(portText, parts.port)) return false;
    } else {
        parts.port = parts.scheme == "https" ? 443 : parts.scheme == "http" ? 80 : 0;
    }
    size_t fragment = url.find('#', end);
    if (fragment == std::string::npos) fragment = url.size();
    const size_t question = url.find('?', end);
    // A "?" after the "#" belongs to the fragment and starts no query.
    const size_t pathEnd = question != std::string::npos && question < fragment ? question : fragment;
    parts.path = url.substr(end, pathEnd - end);
    if (parts.path.empty()) parts.path = "/";
    if (question != std::string::npos && question < fragment) {
        parts.hasQuery = true;
        parts.query = url.substr(question + 1, fragment - question - 1);
    }
    return true;
}

bool QueryValue(const std::string& query, const std::string& key, bool wholeRest, std::string& value) {
    const std::string prefix = key + "=";
    // Moving from "&" to "&" compares the key only at the start of a parameter, so "xkey=1" does
    // not match "key".
    for (size_t start = 0; start <= query.size();) {
        size_t end = query.find('&', start);
        if (end == std::string::npos) end = query.size();
        if (query.compare(start, prefix.size(), prefix) == 0 && start + prefix.size() <= end) {
            const size_t from = start + prefix.size();
            // For key "u" in "u=x&b=2" the value is "x", or "x&b=2" with wholeRest.
            value = wholeRest ? query.substr(from) : query.substr(from, end - from);
            return true;
        }
        start = end + 1;
    }
    return false;
}

}  // namespace signin_redirect

SigninRedirectOrigin::SigninRedirectOrigin(const std::string& host) {
    signin_redirect::UrlParts parts;
    // A configured value that is not a plain host name falls back to ours.
    const bool plain = !host.empty() && host.find_first_of("@[]:/?#") == std::string::npos;
    // ParseUrl lower-cases the host, which matches relies on. The characters are excluded
    // beforehand because "a/b" would otherwise parse with host "a".
    host_ = plain && signin_redirect::ParseUrl("https://" + host + "/", parts) ? parts.host : kDefaultHost;
}

std::string SigninRedirectOrigin::origin() const {
    return "https://" + host_;
}

bool SigninRedirectOrigin::matches(const std::string& url, signin_redirect::UrlParts& parts) const {
    // A URL without a port has already been given 443, so it matches like one that names it. parts
    // is overwritten even when the answer is false.
    return signin_redirect::ParseUrl(url, parts) && parts.scheme == "https" && parts.host == host_ &&
           parts.port == 443;
}

bool SigninRedirectOrigin::matches(const std::string& url) const {
    signin_redirect::UrlParts parts;
    return matches(url, parts);
}
