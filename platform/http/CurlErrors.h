#pragma once
// What became of a transfer, and the written map from libcurl's result codes to the kinds of
// failure that callers turn into their own error codes. The table is CurlErrorTable().
#include <span>
#include <string>

namespace lumaris::platform::http {

enum class FailureKind {
    None,
    Setup,              // the request could not be set up (bad option, no memory, unreadable profile)
    BadUrl,             // malformed URL or a scheme other than http and https
    HostNotFound,       // name resolution of the origin failed
    ProxyNotFound,      // name resolution of the proxy failed
    ConnectionRefused,  // nobody listens at the address
    CannotConnect,      // any other failure to connect
    TimedOut,
    TlsHandshake,       // TLS could not be negotiated
    TlsCertificate,     // the peer's certificate is not trusted or does not name the host
    ProxyRefused,       // the proxy refused the tunnel or failed
    ConnectionDropped,  // the connection ended before the response was complete
    TooManyRedirects,
    BadResponse,  // the response could not be parsed or decoded
    Aborted,      // stopped by the caller
    Other,
};
const char* FailureKindName(FailureKind kind);

struct CurlErrorRule {
    int first;  // CURLcode range, inclusive
    int last;
    FailureKind kind;
};
std::span<const CurlErrorRule> CurlErrorTable();
// The kind of a result code; a connection failure with ECONNREFUSED is ConnectionRefused.
FailureKind ClassifyCurlError(int curlCode, int osErrno);

struct TransferStatus {
    int curlCode = 0;      // CURLcode
    int osErrno = 0;       // the system error libcurl saw last (CURLINFO_OS_ERRNO), 0 when none
    long connectCode = 0;  // the proxy's status for CONNECT (CURLINFO_HTTP_CONNECTCODE), 0 without a tunnel
    long tlsVerifyResult = 0;  // OpenSSL's verification result for the server (X509_V_*), 0 when none failed
    // libcurl's description; for a trusted certificate file that cannot be had, its path and why
    std::string text;
    FailureKind kind = FailureKind::None;
    bool Ok() const { return curlCode == 0 && kind == FailureKind::None; }
};

}  // namespace lumaris::platform::http
