/*
 * Translates load failures into URL error codes in two independent ways. UrlErrorCode looks up a
 * GError's domain and number in a fixed table, with a fallback for what the table lacks.
 * TlsErrorCode instead reads a set of certificate flags and reports the first problem in its own
 * order.
 */
#include "platform/ui/LoadErrors.h"

#include <gio/gio.h>
#include <webkit2/webkit2.h>

#include <array>

namespace lumaris::platform::ui {
namespace {

struct Row {
    // Must not be null, since the lookup compares it with a std::string. Declaring kTable longer
    // than its rows would leave null domains at the end.
    const char* domain;
    int code;
    int32_t urlError;
};

// WebKit's own domains and the GIO, resolver and TLS errors it passes through from the network.
const std::array<Row, 20> kTable = {{
    {"WebKitNetworkError", WEBKIT_NETWORK_ERROR_CANCELLED, kUrlErrorCancelled},
    {"WebKitNetworkError", WEBKIT_NETWORK_ERROR_UNKNOWN_PROTOCOL, kUrlErrorUnsupportedUrl},
    {"WebKitNetworkError", WEBKIT_NETWORK_ERROR_FILE_DOES_NOT_EXIST, kUrlErrorFileDoesNotExist},
    {"WebKitNetworkError", WEBKIT_NETWORK_ERROR_TRANSPORT, kUrlErrorConnectionLost},
    {"WebKitNetworkError", WEBKIT_NETWORK_ERROR_FAILED, kUrlErrorUnknown},
    {"WebKitPolicyError", WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE, kFrameLoadInterrupted},
    {"WebKitPolicyError", WEBKIT_POLICY_ERROR_CANNOT_SHOW_URI, kUrlErrorUnsupportedUrl},
    {"g-io-error-quark", G_IO_ERROR_CONNECTION_REFUSED, kUrlErrorCannotConnectToHost},
    {"g-io-error-quark", G_IO_ERROR_HOST_UNREACHABLE, kUrlErrorCannotConnectToHost},
    {"g-io-error-quark", G_IO_ERROR_NETWORK_UNREACHABLE, kUrlErrorNotConnected},
    {"g-io-error-quark", G_IO_ERROR_TIMED_OUT, kUrlErrorTimedOut},
    {"g-io-error-quark", G_IO_ERROR_CANCELLED, kUrlErrorCancelled},
    {"g-io-error-quark", G_IO_ERROR_CONNECTION_CLOSED, kUrlErrorConnectionLost},
    {"g-io-error-quark", G_IO_ERROR_BROKEN_PIPE, kUrlErrorConnectionLost},
    {"g-io-error-quark", G_IO_ERROR_PROXY_FAILED, kUrlErrorCannotConnectToHost},
    {"g-resolver-error-quark", G_RESOLVER_ERROR_NOT_FOUND, kUrlErrorCannotFindHost},
    {"g-resolver-error-quark", G_RESOLVER_ERROR_TEMPORARY_FAILURE, kUrlErrorCannotFindHost},
    {"g-tls-error-quark", G_TLS_ERROR_BAD_CERTIFICATE, kUrlErrorCertificateUntrusted},
    {"g-tls-error-quark", G_TLS_ERROR_HANDSHAKE, kUrlErrorSecureConnectionFailed},
    {"soup-session-error-quark", 3 /* SOUP_SESSION_ERROR_PARSING */, kUrlErrorBadServerResponse},
}};

}  // namespace

int32_t UrlErrorCode(const std::string& domain, int code) {
    for (const Row& row : kTable) {
        // Both parts must match, because code numbers repeat between domains. GLib gives
        // CONNECTION_CLOSED and BROKEN_PIPE the same number, so their two rows must agree.
        if (domain == row.domain && code == row.code) return row.urlError;
    }
    // TLS errors without a row still report a failed secure connection, -1200; other unlisted
    // errors give -1.
    if (domain == "g-tls-error-quark") return kUrlErrorSecureConnectionFailed;
    return kUrlErrorUnknown;
}

int32_t TlsErrorCode(unsigned flags) {
    // Several flags can be set at once, so the order decides: an expired certificate from an
    // unknown CA gives -1201, not -1203.
    if (flags & (G_TLS_CERTIFICATE_EXPIRED)) return kUrlErrorCertificateBadDate;
    if (flags & G_TLS_CERTIFICATE_NOT_ACTIVATED) return kUrlErrorCertificateNotYetValid;
    if (flags & G_TLS_CERTIFICATE_UNKNOWN_CA) return kUrlErrorCertificateUnknownRoot;
    // Reached by the remaining flags, such as a certificate for another host.
    if (flags != 0) return kUrlErrorCertificateUntrusted;
    return kUrlErrorSecureConnectionFailed;
}

}  // namespace lumaris::platform::ui
