#pragma once
// The process-wide cookie store shared by every request that asks for it (Request::useSharedCookies):
// cookies a response sets are sent with later requests to matching URLs, from any thread. Such
// requests also share the resolved host names and the TLS sessions to resume.
#include <curl/curl.h>

#include <string>
#include <vector>

namespace lumaris::platform::http {

// The share handle to attach to a transfer.
CURLSH* SharedCookieHandle();
// The stored cookies as Netscape cookie-file lines (domain, flag, path, secure, expiry, name, value).
std::vector<std::string> SharedCookieLines();
void ClearSharedCookies();

}  // namespace lumaris::platform::http
