#pragma once
// The written map from platform/http failures to the platform error codes the sign-in library
// records: URL-loading codes (-1000 bad URL, -1001 timed out, -1002 unsupported scheme, -1003 host
// not found, -1004 cannot connect, -1005 connection lost, -1007 too many redirects, -1017 cannot
// parse the answer, -1200 to -1206 secure connection, -999 cancelled, -1 unknown) or, for proxy
// failures, the CFNetwork code 310 in that other domain. Then the classification into
// HttpRequestStatus.
#include <cstdint>
#include <span>

#include "platform/http/CurlErrors.h"
#include "signin/http/HttpRequestStatus.h"

namespace orvex::zol::internal {

enum class ErrorDomain { None, UrlLoading, CFNetwork };

struct PlatformFailure {
    ErrorDomain domain = ErrorDomain::None;  // None: the request could not be set up (status 5)
    int64_t code = 0;
};

struct FailureKindRule {
    lumaris::platform::http::FailureKind kind;
    ErrorDomain domain;
    int64_t code;
};
// One rule per failure kind; TLS certificate and bad-URL failures are refined by ToPlatformFailure.
std::span<const FailureKindRule> FailureKindTable();

// The platform error of a failed transfer of url.
PlatformFailure ToPlatformFailure(const lumaris::platform::http::TransferStatus& status, const std::string& url);

// URL-loading code to status: -1009 to -1002 give 3, -1001 6, -999 7, any other 16.
HttpRequestStatus StatusOfUrlLoadingError(int64_t code);
// CFNetwork code to status: 306 to 311 (proxy failures) give 8, any other 3.
HttpRequestStatus StatusOfCFNetworkError(int64_t code);

inline constexpr int64_t kUrlErrorCancelled = -999;
inline constexpr int64_t kUrlErrorTimedOut = -1001;
inline constexpr int64_t kCFNetworkProxyFailure = 310;

}  // namespace orvex::zol::internal
