/*
 * Turns a failed HTTP transfer into a platform error code, then that code into a request status.
 * ToPlatformFailure looks the failure kind up in kRules and refines bad-URL and certificate
 * failures from the curl code, the OpenSSL result and the URL. The domain it returns tells which
 * StatusOf function fits the code. Domain None has no classifier here, so look at the domain
 * before the code.
 */
#include "signin/http/UrlLoadingErrors.h"

#include <curl/curl.h>
#include <openssl/x509_vfy.h>

#include <cctype>
#include <string>

namespace orvex::zol::internal {
namespace {

using K = lumaris::platform::http::FailureKind;
using D = ErrorDomain;

// clang-format off
constexpr FailureKindRule kRules[] = {
    {K::Setup,             D::None,       0},
    {K::BadUrl,            D::UrlLoading, -1000},  // -1002 for a scheme other than http and https
    {K::HostNotFound,      D::UrlLoading, -1003},
    {K::ProxyNotFound,     D::CFNetwork,  kCFNetworkProxyFailure},
    {K::ConnectionRefused, D::UrlLoading, -1004},
    {K::CannotConnect,     D::UrlLoading, -1004},
    {K::TimedOut,          D::UrlLoading, kUrlErrorTimedOut},
    {K::TlsHandshake,      D::UrlLoading, -1200},
    {K::TlsCertificate,    D::UrlLoading, -1202},  // refined by OpenSSL's verification result
    {K::ProxyRefused,      D::CFNetwork,  kCFNetworkProxyFailure},
    {K::ConnectionDropped, D::UrlLoading, -1005},
    {K::TooManyRedirects,  D::UrlLoading, -1007},
    {K::BadResponse,       D::UrlLoading, -1017},
    {K::Aborted,           D::UrlLoading, kUrlErrorCancelled},
    {K::Other,             D::UrlLoading, -1},
};
// clang-format on

// True when the URL starts with a well-formed scheme and "://".
bool HasOtherScheme(const std::string& url) {
    const size_t colon = url.find("://");
    if (colon == std::string::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(url[0]))) return false;
    std::string scheme;
    for (size_t i = 0; i < colon; ++i) {
        const char c = url[i];
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
        scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return scheme != "http" && scheme != "https";
}

int64_t CertificateCode(const lumaris::platform::http::TransferStatus& status) {
    if (status.curlCode == CURLE_SSL_CLIENTCERT) return -1206;
    // X509_V_OK also lands in the default, so a certificate failure without a verification error
    // still gets a certificate code.
    switch (status.tlsVerifyResult) {
        case X509_V_ERR_CERT_HAS_EXPIRED:
            return -1201;  // bad date
        case X509_V_ERR_CERT_NOT_YET_VALID:
            return -1204;
        case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
            return -1203;  // the root is there but not trusted
        default:
            return -1202;  // untrusted: unknown issuer, self-signed leaf, wrong name
    }
}

}  // namespace

std::span<const FailureKindRule> FailureKindTable() {
    return kRules;
}

PlatformFailure ToPlatformFailure(const lumaris::platform::http::TransferStatus& status, const std::string& url) {
    // Tested before the table, so a client certificate problem gives -1206 whatever kind the
    // transfer carries.
    if (status.curlCode == CURLE_SSL_CLIENTCERT) return {D::UrlLoading, -1206};
    for (const FailureKindRule& rule : kRules) {
        if (rule.kind != status.kind) continue;
        if (rule.kind == K::BadUrl && (status.curlCode == CURLE_UNSUPPORTED_PROTOCOL || HasOtherScheme(url)))
            return {D::UrlLoading, -1002};
        if (rule.kind == K::TlsCertificate) return {D::UrlLoading, CertificateCode(status)};
        return {rule.domain, rule.code};
    }
    // A kind without a rule ends like K::Other.
    return {D::UrlLoading, -1};
}

HttpRequestStatus StatusOfUrlLoadingError(int64_t code) {
    // Secure connection codes lie outside this range, so -1200 ends as HTTP_REQUEST_UNKNOWN, not
    // as a network error.
    if (code >= -1009 && code <= -1002) return HTTP_REQUEST_NETWORK_ERROR;
    if (code == kUrlErrorTimedOut) return HTTP_REQUEST_TIMED_OUT;
    if (code == kUrlErrorCancelled) return HTTP_REQUEST_CANCELLED;
    return HTTP_REQUEST_UNKNOWN;
}

HttpRequestStatus StatusOfCFNetworkError(int64_t code) {
    // kCFNetworkProxyFailure (310) falls inside the range, so both proxy rules of the table end as
    // HTTP_REQUEST_PROXY_ERROR.
    return (code >= 306 && code <= 311) ? HTTP_REQUEST_PROXY_ERROR : HTTP_REQUEST_NETWORK_ERROR;
}

}  // namespace orvex::zol::internal
