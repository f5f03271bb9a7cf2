#pragma once
// How requests leave the machine, from the platform profile (platform/folders/Profile.h):
//   "proxy"          {"http": URL, "https": URL, "noProxy": "host,.domain,10.0.0.1"}. When the key is
//                    present it is used as it stands (an empty object: every request goes direct).
//                    When it is absent the environment decides: http_proxy; https_proxy or HTTPS_PROXY;
//                    all_proxy or ALL_PROXY for a scheme without its own; no_proxy or NO_PROXY.
//                    HTTP_PROXY in capitals is ignored, as every CGI-safe client does.
//   "trustedCaFile"  PEM file whose certificates are trusted in addition to the system store; reached
//                    through the walks (platform/homefiles OpenFileAtPath: no link on the way or at its
//                    name but root's in root's own folders, a regular file of a trusted owner) and read up to
//                    16 MiB.
//   "serviceHosts"   {host: "127.0.0.1:port"}: connections to that host (any port) go to the address
//                    instead; the Host header and the name checked in the server's certificate stay
//                    the host. The key "*" takes every other host except the loopback names
//                    (127.0.0.1, localhost with or without its final dot, [::1]), when no proxy is
//                    used: a test profile sends it to a closed local port so that no built-in host is
//                    looked up for real.
#include <map>
#include <string>

#include "platform/http/HttpTypes.h"

namespace lumaris::platform::http {

ProxySettings CurrentProxySettings();
std::string TrustedCaFile();
// The "serviceHosts" key for every host the map does not name.
inline constexpr const char* kEveryOtherHost = "*";

std::map<std::string, std::string> ServiceHosts();

struct UrlParts {
    std::string scheme;  // lower case
    std::string host;    // lower case, without brackets
    int port = 0;        // the explicit port, else 80 for http and 443 for https
};
// False when the text is not an absolute http or https URL with a host.
bool ParseUrl(const std::string& url, UrlParts& out);

// True when host is covered by the no-proxy list: "*", the host itself, or a domain it lies in
// ("example.test" and ".example.test" both cover "a.example.test"). Ports in entries are ignored.
bool HostMatchesNoProxy(const std::string& host, const std::string& noProxy);
// The proxy URL for a request to url, or "" for a direct connection.
std::string ProxyForUrl(const std::string& url, const ProxySettings& settings);

}  // namespace lumaris::platform::http
