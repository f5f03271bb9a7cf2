#include "foundation/HTTPStreamError.h"

#include <netdb.h>
#include <openssl/x509_vfy.h>

#include <cerrno>

#include "platform/http/CurlErrors.h"

namespace {

using lumaris::platform::http::FailureKind;

int32_t CertificateCode(int curlCode, long verifyResult) {
    switch (verifyResult) {
        case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
        case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
            return kSSLUnknownRootCert;
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
        case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
            return kSSLNoRootCert;
        case X509_V_ERR_CERT_HAS_EXPIRED:
            return kSSLCertExpired;
        default:
            return curlCode;
    }
}

}  // namespace

HTTPStreamError StreamErrorFromTransfer(int curlCode, int osErrno, long tlsVerifyResult) {
    FailureKind kind = lumaris::platform::http::ClassifyCurlError(curlCode, osErrno);
    switch (kind) {
        case FailureKind::None:
            return {};
        case FailureKind::HostNotFound:
        case FailureKind::ProxyNotFound:
            return {kStreamErrorDomainNetDB, EAI_NONAME};
        case FailureKind::ConnectionRefused:
            return {kStreamErrorDomainPOSIX, ECONNREFUSED};
        case FailureKind::CannotConnect:
        case FailureKind::ConnectionDropped:
            return {kStreamErrorDomainPOSIX, osErrno != 0 ? osErrno : ECONNRESET};
        case FailureKind::TimedOut:
            return {kStreamErrorDomainPOSIX, ETIMEDOUT};
        case FailureKind::TlsCertificate:
        case FailureKind::TlsHandshake:
            return {kStreamErrorDomainSSL, CertificateCode(curlCode, tlsVerifyResult)};
        case FailureKind::BadUrl:
        case FailureKind::BadResponse:
        case FailureKind::TooManyRedirects:
        case FailureKind::ProxyRefused:
            return {kStreamErrorDomainHTTP, curlCode};
        case FailureKind::Setup:
        case FailureKind::Aborted:
        case FailureKind::Other:
            break;
    }
    return {kStreamErrorDomainCustom, curlCode};
}

HTTPConnectorResponse ResultForStreamError(const HTTPStreamError& error) {
    switch (error.domain) {
        case kStreamErrorDomainPOSIX:
        case kStreamErrorDomainOSStatus:
        case kStreamErrorDomainMach:
            return kHTTPStreamErrorPOSIX;
        case kStreamErrorDomainNetDB:
            return kHTTPStreamErrorNetDB;
        case kStreamErrorDomainNetServices:
            return kHTTPStreamErrorNetServices;
        case kStreamErrorDomainHTTP:
            return kHTTPStreamErrorHTTP;
        case kStreamErrorDomainSystemConfiguration:
            return kHTTPStreamErrorSystemConfiguration;
        case kStreamErrorDomainSSL:
            if (error.code == kSSLUnknownRootCert) return kHTTPSSLUntrustedRoot;
            if (error.code == kSSLNoRootCert) return kHTTPSSLNoRootCertificate;
            if (error.code == kSSLCertExpired) return kHTTPSSLCertificateExpired;
            return kHTTPStreamErrorOther;
        default:
            return kHTTPStreamErrorOther;
    }
}
