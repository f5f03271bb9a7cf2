#pragma once
// WebKitGTK's load errors as the URL error codes the installer's views report.
#include <cstdint>
#include <string>

namespace lumaris::platform::ui {

constexpr int32_t kUrlErrorUnknown = -1;
constexpr int32_t kUrlErrorCancelled = -999;
constexpr int32_t kUrlErrorTimedOut = -1001;
constexpr int32_t kUrlErrorUnsupportedUrl = -1002;
constexpr int32_t kUrlErrorCannotFindHost = -1003;
constexpr int32_t kUrlErrorCannotConnectToHost = -1004;
constexpr int32_t kUrlErrorConnectionLost = -1005;
constexpr int32_t kUrlErrorNotConnected = -1009;
constexpr int32_t kUrlErrorBadServerResponse = -1011;
constexpr int32_t kUrlErrorAppTransportSecurity = -1022;  // a plain-http load the view refuses
constexpr int32_t kUrlErrorFileDoesNotExist = -1100;
constexpr int32_t kUrlErrorSecureConnectionFailed = -1200;
constexpr int32_t kUrlErrorCertificateBadDate = -1201;
constexpr int32_t kUrlErrorCertificateUntrusted = -1202;
constexpr int32_t kUrlErrorCertificateUnknownRoot = -1203;
constexpr int32_t kUrlErrorCertificateNotYetValid = -1204;
// A load stopped because the view decided not to show it (a download, a refused navigation).
constexpr int32_t kFrameLoadInterrupted = 102;

// The code for a GError of a load (domain name as GLib spells it, e.g. "g-io-error-quark").
int32_t UrlErrorCode(const std::string& domain, int code);
// The code for the GTlsCertificateFlags of a refused certificate.
int32_t TlsErrorCode(unsigned flags);

}  // namespace lumaris::platform::ui
