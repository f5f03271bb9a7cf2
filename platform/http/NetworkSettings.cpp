/*
 * Decides how a request is routed, reading the current profile anew on each call and falling back
 * to environment variables for the proxy. ProxyForUrl() ties the pieces together: it parses the
 * URL, picks the proxy by scheme and then lets the no-proxy list overrule it. Hosts are compared
 * in lower case and without brackets, a form that ParseUrl() and HostMatchesNoProxy() both
 * produce.
 */
#include "platform/http/NetworkSettings.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "platform/folders/Profile.h"

namespace lumaris::platform::http {
namespace {

// An unset variable and an empty one give the same result, so FirstEnv() passes over both.
std::string Env(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? std::string(value) : std::string();
}

std::string FirstEnv(std::initializer_list<const char*> names) {
    for (const char* name : names) {
        std::string value = Env(name);
        if (!value.empty()) return value;
    }
    return {};
}

std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::string Trim(const std::string& text) {
    size_t begin = text.find_first_not_of(" \t");
    if (begin == std::string::npos) return {};
    size_t end = text.find_last_not_of(" \t");
    return text.substr(begin, end - begin + 1);
}

// The object must be a JSON object or null, which callers check first. A missing member or one of
// another type gives an empty text instead of an error.
std::string StringMember(const Json::Value& object, const char* key) {
    const Json::Value& value = object[key];
    return value.isString() ? value.asString() : std::string();
}

}  // namespace

ProxySettings CurrentProxySettings() {
    auto profile = Profile::Current();
    const Json::Value& raw = profile->Raw();
    ProxySettings settings;
    // The key's presence alone shuts out the environment. A "proxy" that is not an object
    // therefore leaves all three settings empty, which means direct connections.
    if (raw.isObject() && raw.isMember("proxy")) {
        const Json::Value& proxy = raw["proxy"];
        if (proxy.isObject()) {
            settings.httpProxy = StringMember(proxy, "http");
            settings.httpsProxy = StringMember(proxy, "https");
            settings.noProxy = StringMember(proxy, "noProxy");
        }
        return settings;
    }
    std::string all = FirstEnv({"all_proxy", "ALL_PROXY"});
    settings.httpProxy = Env("http_proxy");
    // The general proxy fills in only for a scheme without its own: with just https_proxy and
    // all_proxy set, http URLs use all_proxy and https URLs use https_proxy.
    if (settings.httpProxy.empty()) settings.httpProxy = all;
    settings.httpsProxy = FirstEnv({"https_proxy", "HTTPS_PROXY"});
    if (settings.httpsProxy.empty()) settings.httpsProxy = all;
    settings.noProxy = FirstEnv({"no_proxy", "NO_PROXY"});
    return settings;
}

std::string TrustedCaFile() {
    auto profile = Profile::Current();
    const Json::Value& raw = profile->Raw();
    return raw.isObject() ? StringMember(raw, "trustedCaFile") : std::string();
}

std::map<std::string, std::string> ServiceHosts() {
    auto profile = Profile::Current();
    const Json::Value& raw = profile->Raw();
    std::map<std::string, std::string> hosts;
    if (!raw.isObject() || !raw["serviceHosts"].isObject()) return hosts;
    const Json::Value& map = raw["serviceHosts"];
    for (const std::string& host : map.getMemberNames()) {
        // Entries whose value is not a string are skipped. Keys that differ only in case become
        // one entry, and the one read last wins.
        if (map[host].isString() && !host.empty()) hosts[Lower(host)] = map[host].asString();
    }
    return hosts;
}

bool ParseUrl(const std::string& url, UrlParts& out) {
    size_t sep = url.find("://");
    if (sep == std::string::npos) return false;
    std::string scheme = Lower(url.substr(0, sep));
    if (scheme != "http" && scheme != "https") return false;
    size_t authorityStart = sep + 3;
    size_t authorityEnd = url.find_first_of("/?#", authorityStart);
    std::string authority =
        url.substr(authorityStart,
                   authorityEnd == std::string::npos ? std::string::npos : authorityEnd - authorityStart);
    // The last @ ends the user information, so an @ inside a password does not become part of the
    // host.
    size_t at = authority.rfind('@');
    if (at != std::string::npos) authority.erase(0, at + 1);
    std::string host;
    std::string port;
    // An IPv6 address holds colons itself, so its brackets mark where the host ends: "[::1]:8080"
    // gives host ::1 and port 8080. After the bracket only a colon may follow.
    if (!authority.empty() && authority.front() == '[') {
        size_t close = authority.find(']');
        if (close == std::string::npos) return false;
        host = authority.substr(1, close - 1);
        if (close + 1 < authority.size()) {
            if (authority[close + 1] != ':') return false;
            port = authority.substr(close + 2);
        }
    } else {
        size_t colon = authority.rfind(':');
        host = authority.substr(0, colon);
        if (colon != std::string::npos) port = authority.substr(colon + 1);
    }
    if (host.empty()) return false;
    int portNumber = scheme == "https" ? 443 : 80;
    if (!port.empty()) {
        // At most five digits reach atoi, so the number is 99999 at the most and cannot overflow;
        // the range test then refuses 0 and anything above 65535. An empty port, as in "host:",
        // keeps the scheme's default.
        if (port.size() > 5 || !std::all_of(port.begin(), port.end(), ::isdigit)) return false;
        portNumber = std::atoi(port.c_str());
        if (portNumber <= 0 || portNumber > 65535) return false;
    }
    out.scheme = scheme;
    out.host = Lower(host);
    out.port = portNumber;
    return true;
}

bool HostMatchesNoProxy(const std::string& hostIn, const std::string& noProxy) {
    std::string host = Lower(hostIn);
    if (!host.empty() && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    size_t pos = 0;
    while (pos <= noProxy.size()) {
        size_t comma = noProxy.find(',', pos);
        std::string entry =
            Lower(Trim(noProxy.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos)));
        // Moving past the end after the last entry stops the loop, which still runs when pos
        // equals the size.
        pos = comma == std::string::npos ? noProxy.size() + 1 : comma + 1;
        if (entry.empty()) continue;
        if (entry == "*") return true;
        if (entry.front() == '[') {
            size_t close = entry.find(']');
            entry = entry.substr(1, close == std::string::npos ? std::string::npos : close - 1);
        } else if (std::count(entry.begin(), entry.end(), ':') == 1) {
            // Exactly one colon means a port. A bare IPv6 address such as ::1 has at least two and
            // stays whole.
            entry.resize(entry.find(':'));  // "host:port"
        }
        while (!entry.empty() && entry.front() == '.')
            entry.erase(0, 1);
        // Entries such as "." or ":80" have nothing left by now and cover no host.
        if (entry.empty()) continue;
        if (host == entry) return true;
        // The suffix must start right after a dot. For entry example.test, a.example.test has a
        // dot at index 1 and matches, while badexample.test has a "d" at index 2 and does not. The
        // size test keeps that index from wrapping below zero.
        if (host.size() > entry.size() &&
            host.compare(host.size() - entry.size(), entry.size(), entry) == 0 &&
            host[host.size() - entry.size() - 1] == '.') {
            return true;
        }
    }
    return false;
}

// An empty result also stands for a URL that does not parse, so a caller that must tell the two
// apart has to call ParseUrl() itself, as Transfer::Start() does.
std::string ProxyForUrl(const std::string& url, const ProxySettings& settings) {
    UrlParts parts;
    if (!ParseUrl(url, parts)) return {};
    const std::string& proxy = parts.scheme == "https" ? settings.httpsProxy : settings.httpProxy;
    if (proxy.empty() || HostMatchesNoProxy(parts.host, settings.noProxy)) return {};
    return proxy;
}

}  // namespace lumaris::platform::http
