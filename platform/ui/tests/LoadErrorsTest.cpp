/*
 * Pins the numbers that UrlErrorCode gives for an error's domain and code, and those that
 * TlsErrorCode gives for a set of certificate flags.
 */
#include "platform/ui/LoadErrors.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

namespace ui = lumaris::platform::ui;

TEST(LoadErrors, EngineErrorsMapToUrlErrorCodes) {
    struct Row {
        GQuark domain;
        int code;
        int32_t expected;
    };
    // The last row is a code without a number of its own in a domain that has others: it falls
    // back to -1.
    const Row rows[] = {
        {G_IO_ERROR, G_IO_ERROR_CONNECTION_REFUSED, -1004},
        {G_IO_ERROR, G_IO_ERROR_HOST_UNREACHABLE, -1004},
        {G_IO_ERROR, G_IO_ERROR_TIMED_OUT, -1001},
        {G_RESOLVER_ERROR, G_RESOLVER_ERROR_NOT_FOUND, -1003},
        {WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED, -999},
        {WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_UNKNOWN_PROTOCOL, -1002},
        {WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_FILE_DOES_NOT_EXIST, -1100},
        {WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE, 102},
        {G_TLS_ERROR, G_TLS_ERROR_BAD_CERTIFICATE, -1202},
        {G_TLS_ERROR, G_TLS_ERROR_MISC, -1200},
        {G_IO_ERROR, G_IO_ERROR_NOT_FOUND, -1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(g_quark_to_string(row.domain)) + " " + std::to_string(row.code));
        EXPECT_EQ(ui::UrlErrorCode(g_quark_to_string(row.domain), row.code), row.expected);
    }
    // An empty domain gets the same fallback.
    EXPECT_EQ(ui::UrlErrorCode("", 0), -1);
}

TEST(LoadErrors, CertificateFlags) {
    // Two flags are set and the expiry decides: the result is -1201, not the -1203 that an unknown
    // CA gives alone.
    EXPECT_EQ(ui::TlsErrorCode(G_TLS_CERTIFICATE_EXPIRED | G_TLS_CERTIFICATE_UNKNOWN_CA), -1201);
    EXPECT_EQ(ui::TlsErrorCode(G_TLS_CERTIFICATE_NOT_ACTIVATED), -1204);
    EXPECT_EQ(ui::TlsErrorCode(G_TLS_CERTIFICATE_UNKNOWN_CA), -1203);
    EXPECT_EQ(ui::TlsErrorCode(G_TLS_CERTIFICATE_BAD_IDENTITY), -1202);
    // No flag at all gives -1200, the number G_TLS_ERROR_MISC has above.
    EXPECT_EQ(ui::TlsErrorCode(0), -1200);
}
