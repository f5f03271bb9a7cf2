// HTTPConnector's proxy behaviour: detection for the log, credentials, and the retries after 407.
#include <cmath>
#include <limits>

#include "foundation/HTTPConnector.h"
#include "platform/http/HttpTypes.h"

namespace http = lumaris::platform::http;

namespace {

constexpr size_t kProxyTextBuffer = 1024;

// The integer value of a number (truncated, clamped to 32 bits).
int64_t IntegerValue(const Json::Value& value) {
    if (value.isInt64()) return value.asInt64();
    if (value.isUInt64()) return std::numeric_limits<int64_t>::max();
    double number = value.asDouble();
    if (std::isnan(number)) return 0;
    if (number >= 9.2e18) return std::numeric_limits<int64_t>::max();
    if (number <= -9.2e18) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(number);
}

int32_t Clamp32(int64_t value) {
    if (value > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
    if (value < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(value);
}

// The scheme used to answer a challenge: the strongest one offered that is supported.
uint32_t ChosenScheme(uint32_t offered) {
    for (uint32_t scheme : {http::kAuthNtlm, http::kAuthDigest, http::kAuthBasic}) {
        if ((offered & scheme) != 0) return scheme;
    }
    return http::kAuthNone;
}

}  // namespace

bool HTTPConnector::SetProxyCredentials(const std::string& userName, const std::string& password) {
    if (userName.empty()) {
        Log(10, "Empty userName while setting proxy credentials for HTTP request");
        return false;
    }
    proxyUserName_ = userName;
    proxyPassword_ = password;
    return true;
}

bool HTTPConnector::GetProxySetting(const Json::Value& dictionary, const char* enableKey, const char* hostKey,
                                    const char* portKey, std::string& hostText, int32_t& port) {
    if (!dictionary.isObject() || enableKey == nullptr || !dictionary.isMember(enableKey)) return false;
    const Json::Value& enable = dictionary[enableKey];
    if (!enable.isNumeric() || IntegerValue(enable) == 0) return false;
    if (hostKey != nullptr && dictionary.isMember(hostKey)) {
        const Json::Value& host = dictionary[hostKey];
        if (host.isString() && host.asString().size() < kProxyTextBuffer) hostText = host.asString();
    }
    if (portKey != nullptr && dictionary.isMember(portKey)) {
        const Json::Value& number = dictionary[portKey];
        if (number.isNumeric()) port = Clamp32(IntegerValue(number));
    }
    return true;
}

std::optional<OOBEUtils::SystemProxy> HTTPConnector::DetectProxy() {
    std::optional<OOBEUtils::SystemProxy> proxy = OOBEUtils::CopySystemProxy();
    if (!proxy) {
        Log(20, "Unable to get Proxy Dictionary");
        return proxy;
    }
    const Json::Value& dictionary = proxy->dictionary;
    std::string host;
    int32_t port = 0;
    const bool httpProxy = GetProxySetting(dictionary, OOBEUtils::kProxyHTTPEnable,
                                           OOBEUtils::kProxyHTTPProxy, OOBEUtils::kProxyHTTPPort, host, port);
    if (httpProxy) {
        Log(30, "Proxy Detected - Direct (http)");
        if (!host.empty() && port != 0) Log(30, "Proxy URL: %s:%d", host.c_str(), port);
    }
    host.clear();
    port = 0;
    const bool httpsProxy =
        GetProxySetting(dictionary, OOBEUtils::kProxyHTTPSEnable, OOBEUtils::kProxyHTTPSProxy,
                        OOBEUtils::kProxyHTTPSPort, host, port);
    if (httpsProxy) {
        Log(30, "Proxy Detected - Direct (https)");
        if (!host.empty() && port != 0) Log(30, "Proxy URL: %s:%d", host.c_str(), port);
    }
    std::string configUrl;
    int32_t unused = 0;
    if (GetProxySetting(dictionary, OOBEUtils::kProxyAutoDiscoveryEnable,
                        OOBEUtils::kProxyAutoConfigURLString, nullptr, configUrl, unused)) {
        Log(30, "Proxy Detected - WPAD");
        if (!configUrl.empty()) Log(30, "Proxy URL: %s", configUrl.c_str());
    } else if (GetProxySetting(dictionary, OOBEUtils::kProxyAutoConfigEnable,
                               OOBEUtils::kProxyAutoConfigURLString, nullptr, configUrl, unused)) {
        Log(30, "Proxy Detected - PAC");
        if (!configUrl.empty()) Log(30, "Proxy URL: %s", configUrl.c_str());
    } else if (!httpProxy && !httpsProxy) {
        Log(30, "No default proxy present on machine");
    }
    return proxy;
}

bool HTTPConnector::ApplyAuthenticationCredentials(AuthState& auth, uint32_t offeredSchemes,
                                                   const std::string& userName, const std::string& password) {
    const uint32_t scheme = ChosenScheme(offeredSchemes);
    if (scheme == http::kAuthNone) {
        Log(50, "Failed to create authentication object from response in applyAuthenticationCredentials");
        return false;
    }
    std::string domain;
    std::string user = userName;
    size_t backslash = userName.find('\\');
    if (backslash != std::string::npos) {
        domain = userName.substr(0, backslash);
        user = userName.substr(backslash + 1);
    }
    auth.scheme = scheme;
    // Only NTLM takes the account domain; the other schemes get the bare user name.
    auth.credentials.user = scheme == http::kAuthNtlm && !domain.empty() ? domain + "\\" + user : user;
    auth.credentials.password = password;
    return true;
}

HTTPConnectorResponse HTTPConnector::ApplyProxyRetries(const HTTPRequestInfo& request, Exchange& exchange,
                                                       HTTPHeaderMap& responseHeaders,
                                                       std::string& responseBody) {
    HTTPConnectorResponse result = kHTTPProxyAuthRequired;
    for (int pass = 1; pass <= 2; ++pass) {
        responseBody.clear();
        responseHeaders.clear();
        if (!ApplyAuthenticationCredentials(exchange.proxy, exchange.proxyChallenge, proxyUserName_,
                                            proxyPassword_)) {
            return kHTTPFailure;
        }
        NewCancelId();
        result = RunAttempt(request, exchange, responseHeaders, responseBody);
        if (result == 401) {
            // The origin server wants credentials too: one more attempt with the server's.
            responseBody.clear();
            if (!ApplyAuthenticationCredentials(exchange.server, exchange.serverChallenge, serverUserName_,
                                                serverPassword_)) {
                return kHTTPFailure;
            }
            NewCancelId();
            result = RunAttempt(request, exchange, responseHeaders, responseBody);
            if (result == kHTTPProxyAuthRequired && pass == 2) result = kHTTPProxyAuthFailed;
            return result;
        }
        if (result != kHTTPProxyAuthRequired) return result;
        if (pass == 1 && !proxyUserName_.empty()) continue;
        return kHTTPProxyAuthFailed;
    }
    return kHTTPProxyAuthFailed;
}
