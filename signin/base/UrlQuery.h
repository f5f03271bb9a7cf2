#pragma once
// Reading authorization results and queries from URLs, and extending a URL's query. Only the
// authorization results (code, device token, error) are percent-decoded, once. Stateless.
#include <cstdint>
#include <string>
#include <unordered_map>

namespace orvex::zol::internal {

// 0 the value was found; else the URL's "error": 1 access_denied, 2 invalid_request, 3 invalid_client,
// 4 unauthorized_client, 5 unsupported_grant_type, 6 invalid_scope, 7 anything else or none.
using AuthorizationUrlStatus = int32_t;

// The value of the parameter name in the URL's query (after the first "?", up to a "#"): taken only
// where the name starts a parameter (right after "?" or "&"), up to the next "&" or "#". "" when absent.
std::string GetUrlQueryParameter(const std::string& url, const std::string& name);

// "%XX" escapes decoded once ("+" and malformed escapes stay as they are).
std::string PercentDecode(const std::string& text);

// "device_token" or "code" of the URL, percent-decoded, into out (0), else the status of its "error" (out unchanged).
AuthorizationUrlStatus GetDeviceTokenFromAuthorizationUrl(const std::string& url, std::string& deviceToken);
AuthorizationUrlStatus GetCodeFromAuthorizationUrl(const std::string& url, std::string& code);

// Adds the key=value pairs of the text after the first "?" (split at "&", then "="; only pieces that
// give a key and a value) whose keys the map does not hold yet.
void ParseUrlQuery(const std::string& url, std::unordered_map<std::string, std::string>& query);

// url + "&" + query when the URL has a query, url + "?" + query when it has no "?", url + query when
// it ends with its only "?"; an empty URL stays empty.
std::string AppendQueryToUrl(const std::string& url, const std::string& query);

}  // namespace orvex::zol::internal
