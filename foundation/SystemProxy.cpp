/*
 * Reads the current proxy settings once and derives a loggable dictionary from them, so the two
 * halves of a SystemProxy agree. CopySystemProxy does both steps; ProxyDictionaryFromSettings also
 * works alone on given settings. Each proxy URL goes through PutProxy, which has ProxyEndpoint
 * reduce it to host and port. No state is kept between calls.
 */
#include "foundation/SystemProxy.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "platform/folders/Profile.h"
#include "platform/http/NetworkSettings.h"

namespace OOBEUtils {
namespace {

// Cuts spaces and tabs only; a text of nothing else gives an empty string.
std::string Trim(const std::string& text) {
    size_t begin = text.find_first_not_of(" \t");
    if (begin == std::string::npos) return {};
    size_t end = text.find_last_not_of(" \t");
    return text.substr(begin, end - begin + 1);
}

// Host and port of a proxy URL; false when it names no host.
bool ProxyEndpoint(const std::string& url, std::string& host, int& port) {
    std::string scheme = "http";
    std::string rest = Trim(url);
    size_t sep = rest.find("://");
    if (sep != std::string::npos) {
        scheme = rest.substr(0, sep);
        std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        rest = rest.substr(sep + 3);
    }
    std::string authority = rest.substr(0, rest.find_first_of("/?#"));
    // The last "@" ends the credentials, so a password may hold one: "u:p@q@host:3128" leaves
    // "host:3128".
    size_t at = authority.rfind('@');
    if (at != std::string::npos) authority.erase(0, at + 1);  // credentials never reach the log
    std::string portText;
    // A bracketed IPv6 address has colons of its own, so the port is looked for only behind the
    // bracket: "[::1]:3128" gives host "[::1]" and port 3128.
    if (!authority.empty() && authority.front() == '[') {
        size_t close = authority.find(']');
        if (close == std::string::npos) return false;
        host = authority.substr(0, close + 1);
        if (close + 1 < authority.size() && authority[close + 1] == ':')
            portText = authority.substr(close + 2);
    } else {
        size_t colon = authority.rfind(':');
        host = authority.substr(0, colon);
        if (colon != std::string::npos) portText = authority.substr(colon + 1);
    }
    if (host.empty()) return false;
    port = !portText.empty() ? std::atoi(portText.c_str()) : (scheme == "https" ? 443 : 1080);
    return true;
}

// A proxy that is empty or names no host gets its enable key alone, set to 0; readers must check
// that key before asking for host and port.
void PutProxy(Json::Value& dictionary, const std::string& url, const char* enableKey, const char* hostKey,
              const char* portKey) {
    std::string host;
    int port = 0;
    if (url.empty() || !ProxyEndpoint(url, host, port)) {
        dictionary[enableKey] = 0;
        return;
    }
    dictionary[enableKey] = 1;
    dictionary[hostKey] = host;
    dictionary[portKey] = port;
}

}  // namespace

Json::Value ProxyDictionaryFromSettings(const lumaris::platform::http::ProxySettings& settings) {
    Json::Value dictionary(Json::objectValue);
    PutProxy(dictionary, settings.httpProxy, kProxyHTTPEnable, kProxyHTTPProxy, kProxyHTTPPort);
    PutProxy(dictionary, settings.httpsProxy, kProxyHTTPSEnable, kProxyHTTPSProxy, kProxyHTTPSPort);
    dictionary[kProxyAutoDiscoveryEnable] = 0;
    dictionary[kProxyAutoConfigEnable] = 0;
    Json::Value exceptions(Json::arrayValue);
    size_t pos = 0;
    const std::string& list = settings.noProxy;
    while (pos <= list.size()) {
        size_t comma = list.find(',', pos);
        std::string entry =
            Trim(list.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos));
        // Blank entries are dropped: "a, ,b," gives "a" and "b". The list key is set even when no
        // entry remains.
        if (!entry.empty()) exceptions.append(entry);
        if (comma == std::string::npos) break;
        pos = comma + 1;
    }
    dictionary[kProxyExceptionsList] = exceptions;
    return dictionary;
}

std::optional<SystemProxy> CopySystemProxy() {
    auto profile = lumaris::platform::Profile::Current();
    const Json::Value& raw = profile->Raw();
    // A missing "proxy" key passes this test, as the settings may then come from the environment.
    if (raw.isObject() && raw.isMember("proxy") && !raw["proxy"].isObject()) return std::nullopt;
    SystemProxy proxy;
    proxy.settings = lumaris::platform::http::CurrentProxySettings();
    proxy.dictionary = ProxyDictionaryFromSettings(proxy.settings);
    return proxy;
}

}  // namespace OOBEUtils
