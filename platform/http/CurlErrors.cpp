/*
 * Turns a libcurl result code, together with the system error seen last, into a FailureKind.
 * Classification scans a constant table of inclusive code ranges and takes the first rule that
 * contains the code, then refines connection failures by errno. The table itself can be read from
 * outside, and a separate switch gives the kinds their display text. Nothing here changes after
 * start, so calls from several threads do not affect one another.
 */
#include "platform/http/CurlErrors.h"

#include <curl/curl.h>

#include <cerrno>

namespace lumaris::platform::http {
namespace {

using K = FailureKind;

// A single code becomes a range whose two ends are equal, so the lookup needs only one kind of
// test.
constexpr CurlErrorRule One(CURLcode code, FailureKind kind) {
    return {static_cast<int>(code), static_cast<int>(code), kind};
}
// Both ends belong to the range, and first must not exceed last or the rule matches nothing.
// CURLE_SSL_CERTPROBLEM to CURLE_SSL_CIPHER covers 58 and 59; 60, a failed peer verification, has
// its own rule and becomes TlsCertificate.
constexpr CurlErrorRule Range(CURLcode first, CURLcode last, FailureKind kind) {
    return {static_cast<int>(first), static_cast<int>(last), kind};
}

// clang-format off
constexpr CurlErrorRule kTable[] = {
    One(CURLE_OK, K::None),
    One(CURLE_UNSUPPORTED_PROTOCOL, K::BadUrl),
    One(CURLE_FAILED_INIT, K::Setup),
    One(CURLE_URL_MALFORMAT, K::BadUrl),
    One(CURLE_NOT_BUILT_IN, K::Setup),
    One(CURLE_COULDNT_RESOLVE_PROXY, K::ProxyNotFound),
    One(CURLE_COULDNT_RESOLVE_HOST, K::HostNotFound),
    One(CURLE_COULDNT_CONNECT, K::CannotConnect),
    One(CURLE_WEIRD_SERVER_REPLY, K::BadResponse),
    One(CURLE_HTTP2, K::BadResponse),
    One(CURLE_PARTIAL_FILE, K::ConnectionDropped),
    One(CURLE_OUT_OF_MEMORY, K::Setup),
    One(CURLE_OPERATION_TIMEDOUT, K::TimedOut),
    One(CURLE_RANGE_ERROR, K::BadResponse),
    One(CURLE_SSL_CONNECT_ERROR, K::TlsHandshake),
    One(CURLE_ABORTED_BY_CALLBACK, K::Aborted),
    One(CURLE_BAD_FUNCTION_ARGUMENT, K::Setup),
    One(CURLE_INTERFACE_FAILED, K::CannotConnect),
    One(CURLE_TOO_MANY_REDIRECTS, K::TooManyRedirects),
    One(CURLE_UNKNOWN_OPTION, K::Setup),
    One(CURLE_GOT_NOTHING, K::ConnectionDropped),
    Range(CURLE_SSL_ENGINE_NOTFOUND, CURLE_SSL_ENGINE_SETFAILED, K::TlsHandshake),
    One(CURLE_SEND_ERROR, K::ConnectionDropped),
    One(CURLE_RECV_ERROR, K::ConnectionDropped),
    Range(CURLE_SSL_CERTPROBLEM, CURLE_SSL_CIPHER, K::TlsHandshake),
    One(CURLE_PEER_FAILED_VERIFICATION, K::TlsCertificate),
    One(CURLE_BAD_CONTENT_ENCODING, K::BadResponse),
    One(CURLE_USE_SSL_FAILED, K::TlsHandshake),
    One(CURLE_SEND_FAIL_REWIND, K::ConnectionDropped),
    One(CURLE_SSL_ENGINE_INITFAILED, K::TlsHandshake),
    One(CURLE_LOGIN_DENIED, K::Other),
    One(CURLE_SSL_CACERT_BADFILE, K::TlsCertificate),
    One(CURLE_SSL_SHUTDOWN_FAILED, K::TlsHandshake),
    One(CURLE_AGAIN, K::ConnectionDropped),
    One(CURLE_SSL_CRL_BADFILE, K::TlsCertificate),
    One(CURLE_SSL_ISSUER_ERROR, K::TlsCertificate),
    One(CURLE_SSL_PINNEDPUBKEYNOTMATCH, K::TlsCertificate),
    One(CURLE_SSL_INVALIDCERTSTATUS, K::TlsCertificate),
    One(CURLE_HTTP2_STREAM, K::BadResponse),
    One(CURLE_RECURSIVE_API_CALL, K::Setup),
    One(CURLE_AUTH_ERROR, K::Other),
    One(CURLE_HTTP3, K::BadResponse),
    One(CURLE_QUIC_CONNECT_ERROR, K::CannotConnect),
    One(CURLE_PROXY, K::ProxyRefused),
    One(CURLE_SSL_CLIENTCERT, K::TlsHandshake),
    One(CURLE_UNRECOVERABLE_POLL, K::Other),
};
// clang-format on

}  // namespace

// The switch has no default label, so a compiler that checks enum switches can point out a kind
// added without a text. The strings are literals; callers must not free them.
const char* FailureKindName(FailureKind kind) {
    switch (kind) {
        case K::None:
            return "none";
        case K::Setup:
            return "setup";
        case K::BadUrl:
            return "bad URL";
        case K::HostNotFound:
            return "host not found";
        case K::ProxyNotFound:
            return "proxy not found";
        case K::ConnectionRefused:
            return "connection refused";
        case K::CannotConnect:
            return "cannot connect";
        case K::TimedOut:
            return "timed out";
        case K::TlsHandshake:
            return "TLS handshake";
        case K::TlsCertificate:
            return "TLS certificate";
        case K::ProxyRefused:
            return "proxy refused";
        case K::ConnectionDropped:
            return "connection dropped";
        case K::TooManyRedirects:
            return "too many redirects";
        case K::BadResponse:
            return "bad response";
        case K::Aborted:
            return "aborted";
        case K::Other:
            return "other";
    }
    // Reached only by a value that is none of the enumerators, for example one cast from an
    // integer.
    return "other";
}

// The span views the static table, so it stays valid for the whole run and copies nothing.
std::span<const CurlErrorRule> CurlErrorTable() {
    return kTable;
}

FailureKind ClassifyCurlError(int curlCode, int osErrno) {
    for (const CurlErrorRule& rule : kTable) {
        // The first matching rule decides. The present ranges do not overlap; a narrower rule
        // added later would have to stand before the wider one.
        if (curlCode < rule.first || curlCode > rule.last) continue;
        // errno is consulted only for rules of kind CannotConnect, so a leftover system error
        // cannot change, say, a TLS failure. CURLE_COULDNT_CONNECT with ECONNREFUSED gives
        // ConnectionRefused, with ETIMEDOUT TimedOut, and with 0 it stays CannotConnect.
        if (rule.kind == K::CannotConnect && osErrno == ECONNREFUSED) return K::ConnectionRefused;
        if (rule.kind == K::CannotConnect && osErrno == ETIMEDOUT) return K::TimedOut;
        return rule.kind;
    }
    // A code without a rule, such as a negative number or one that a newer libcurl adds, ends
    // here.
    return K::Other;
}

}  // namespace lumaris::platform::http
