#pragma once
// The machine's proxy settings as a proxy dictionary, the form HTTPConnector reads for its log.
//
// On this platform the settings come from the platform profile's "proxy" key or, without it, from
// the environment (platform/http/NetworkSettings.h). Only direct HTTP and HTTPS proxies exist here:
// automatic discovery and configuration scripts are never enabled.
#include <json/value.h>

#include <optional>
#include <string>

#include "platform/http/HttpTypes.h"

namespace OOBEUtils {

// Keys of the dictionary. Enable and port values are integers, the others strings.
constexpr const char* kProxyHTTPEnable = "HTTPEnable";
constexpr const char* kProxyHTTPProxy = "HTTPProxy";
constexpr const char* kProxyHTTPPort = "HTTPPort";
constexpr const char* kProxyHTTPSEnable = "HTTPSEnable";
constexpr const char* kProxyHTTPSProxy = "HTTPSProxy";
constexpr const char* kProxyHTTPSPort = "HTTPSPort";
constexpr const char* kProxyAutoDiscoveryEnable = "ProxyAutoDiscoveryEnable";
constexpr const char* kProxyAutoConfigEnable = "ProxyAutoConfigEnable";
constexpr const char* kProxyAutoConfigURLString = "ProxyAutoConfigURLString";
constexpr const char* kProxyExceptionsList = "ExceptionsList";  // array of the no-proxy entries

struct SystemProxy {
    Json::Value dictionary;
    lumaris::platform::http::ProxySettings settings;  // what requests use
};

// Nothing when the settings cannot be read (a profile "proxy" value that is not an object).
std::optional<SystemProxy> CopySystemProxy();

// The dictionary of the settings. A proxy URL without a scheme is taken as http://; without a port
// the port is 443 for an https:// proxy and 1080 otherwise (libcurl's defaults).
Json::Value ProxyDictionaryFromSettings(const lumaris::platform::http::ProxySettings& settings);

}  // namespace OOBEUtils
