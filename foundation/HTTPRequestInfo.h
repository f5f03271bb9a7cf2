#pragma once
// The request record of HTTPConnector and its integer result.
#include <cstdint>
#include <map>
#include <string>

// Header names to values; names are ordered byte-wise.
using HTTPHeaderMap = std::map<std::string, std::string>;

struct HTTPRequestInfo {
    std::string url;   // the target URL; only scheme and host when path is not empty
    std::string path;  // path and query, appended to url (and port) unchanged
    std::string method;
    HTTPHeaderMap headers;
    std::string body;            // sent only with "PUT" and "POST"
    int32_t timeoutSeconds = 0;  // the longest one attempt may run
    int32_t port = 0;            // 0: none; otherwise ":<port>" between url and path
    bool acceptCompressed = false;
    // The longest answer body accepted (0: 64 MiB), counted after inflation for a compressed one; a
    // longer one fails the request (kHTTPFailure).
    size_t maxResponseBytes = 0;
};

// The result of a request: one of the values below, or the HTTP status itself for 400 to 599
// (except 407, which is kHTTPProxyAuthRequired).
using HTTPConnectorResponse = int32_t;

constexpr HTTPConnectorResponse kHTTPSuccess = 0;
constexpr HTTPConnectorResponse kHTTPTimeout = 2;
constexpr HTTPConnectorResponse kHTTPInvalidArguments = 4;
constexpr HTTPConnectorResponse kHTTPFailure = 5;
constexpr HTTPConnectorResponse kHTTPStreamErrorPOSIX = 65;
constexpr HTTPConnectorResponse kHTTPStreamErrorNetDB = 66;
constexpr HTTPConnectorResponse kHTTPStreamErrorNetServices = 67;
constexpr HTTPConnectorResponse kHTTPStreamErrorHTTP = 68;
constexpr HTTPConnectorResponse kHTTPStreamErrorSystemConfiguration = 69;
constexpr HTTPConnectorResponse kHTTPStreamErrorOther = 70;
constexpr HTTPConnectorResponse kHTTPSSLUntrustedRoot = 97;
constexpr HTTPConnectorResponse kHTTPSSLNoRootCertificate = 98;
constexpr HTTPConnectorResponse kHTTPSSLCertificateExpired = 99;
constexpr HTTPConnectorResponse kHTTPProxyAuthRequired = 190;
constexpr HTTPConnectorResponse kHTTPProxyAuthFailed = 191;
