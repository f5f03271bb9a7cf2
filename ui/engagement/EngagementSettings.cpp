/*
 * Gathers what requests to the user-content service need: the origin for the environment, the
 * filled path template, the client id and, when a user is signed in, the bearer token.
 * UserContentRequest puts these together; sending is left to the caller, who can give the
 * connector its proxy credentials through UseContextProxy. Nothing is kept between calls, so
 * settings, locale and token are read from the host each time.
 */
#include "ui/engagement/EngagementSettings.h"

#include <cctype>
#include <chrono>

#include "foundation/PlatformUtils.h"
#include "foundation/StringUtils.h"
#include "ui/engagement/EngagementHost.h"

namespace engagement {

std::string ClientId(const EngagementHost& host) {
    return host.setting(kClientIdKey, kDefaultClientId);
}

std::string UserContentOrigin(const EngagementHost& host) {
    // The loop below removes each trailing slash, so "host//" becomes "host" and a template that
    // starts with "/" joins with just one.
    std::string origin = host.isStageEnvironment()
                             ? host.setting(kUserContentStageUrlKey, kDefaultUserContentStageUrl)
                             : host.setting(kUserContentUrlKey, kDefaultUserContentUrl);
    while (!origin.empty() && origin.back() == '/') origin.pop_back();
    return origin;
}

std::string BearerHeader(const EngagementHost& host) {
    const std::string token = host.accessToken();
    return token.empty() ? std::string() : "Bearer " + token;
}

std::string OsVersionText() {
    std::string version;
    OOBEUtils::GetOSVersionString(version, true);
    return version;
}

std::string Escaped(const std::string& value) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : value) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == ':') {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            // High half first: "/" is 0x2F, so 2 and 15 give "%2F".
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        }
    }
    return out;
}

std::string FillQueryTemplate(const EngagementHost& host, std::string text, const std::string& contextKey) {
    // Values are escaped, so none can end its parameter, add another or hold a placeholder.
    OOBEUtils::ReplaceAll(text, contextKey, Escaped(host.sapCode()));
    OOBEUtils::ReplaceAll(text, "{locale}", Escaped(host.locale()));
    // Goes in unescaped: the constant holds only digits and dots, which Escaped would keep.
    OOBEUtils::ReplaceAll(text, "{productVersion}", kInstallerVersion);
    OOBEUtils::ReplaceAll(text, "{osVersion}", Escaped(OsVersionText()));
    OOBEUtils::ReplaceAll(text, "{platform}", Escaped(host.platformWord()));
    return text;
}

HTTPRequestInfo UserContentRequest(const EngagementHost& host, const char* pathTemplate,
                                   const std::string& contextKey, const char* method) {
    HTTPRequestInfo request;
    request.url = UserContentOrigin(host) + FillQueryTemplate(host, pathTemplate, contextKey);
    request.method = method;
    request.timeoutSeconds = 60;
    request.headers["x-api-key"] = ClientId(host);
    const std::string bearer = BearerHeader(host);
    // Without a token the header is left out, not sent empty.
    if (!bearer.empty()) request.headers["Authorization"] = bearer;
    return request;
}

void UseContextProxy(const EngagementHost& host, HTTPConnector& connector) {
    const std::string user = host.proxyUser();
    // Without a proxy user the connector stays as it was.
    if (!user.empty()) connector.SetProxyCredentials(user, host.proxyPassword());
}

int64_t NowMilliseconds() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::string Decimal(int64_t value) {
    return std::to_string(value);
}

}  // namespace engagement
