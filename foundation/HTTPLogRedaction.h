#pragma once
// What HTTPConnector may write to a log about a request: URLs and header fields with their
// secrets replaced by "****".
#include <string>

namespace OOBEUtils {

constexpr const char* kRedacted = "****";

// True for a header field that carries credentials or session state: Authorization,
// Proxy-Authorization, Cookie, Set-Cookie, Set-Cookie2, and every name that holds "token",
// "secret", "password", "passwd", "apikey", "api-key", "api_key" or "session" (any letter case).
bool IsSecretHeaderName(const std::string& name);

// True for a query parameter whose value is a secret: its name, lower-cased without "-" and "_",
// holds "token", "password", "passwd", "secret", "apikey", "signature", "credential", "session" or
// "auth", or is "key", "code", "sig", "pwd" or "pass".
bool IsSecretQueryName(const std::string& name);

// The value as it may be logged: "****" for a secret header (above) or a value that holds a JSON
// web token, else the value.
std::string RedactHeaderValueForLog(const std::string& name, const std::string& value);

// The URL with the password of its user information and the values of secret query parameters
// (and of every parameter whose value looks like a JSON web token) replaced by "****".
std::string RedactUrlForLog(const std::string& url);

}  // namespace OOBEUtils
