/*
 * Two lookups that can be chained: a request status becomes a connector result, which then indexes
 * a table of public codes. A timeout, for example, becomes 8 and then 106.
 */
#include "signin/http/ZolInternalStatus.h"

namespace orvex::zol::internal {

ZolInternalStatus MapRequestStatusToInternalStatus(HttpRequestStatus status) {
    switch (status) {
        case HTTP_REQUEST_SUCCESS: return TAV_SUCCESS;
        case HTTP_REQUEST_NETWORK_ERROR: return TAV_ERROR_NETWORK;
        case HTTP_REQUEST_FAILED: return TAV_ERROR_INTERNAL;
        case HTTP_REQUEST_TIMED_OUT: return TAV_ERROR_TIMED_OUT;
        case HTTP_REQUEST_CANCELLED: return TAV_ERROR_REQUEST_CANCELLED;
        case HTTP_REQUEST_PROXY_ERROR: return TAV_ERROR_PROXY_AUTH_REQUIRED;
        case HTTP_REQUEST_UNAUTHORIZED: return TAV_ERROR_UNAUTHORISED_CALL;
        case HTTP_REQUEST_TOO_MANY_REQUESTS: return TAV_ERROR_SERVER_THROTTLING;
        // Statuses without a case, HTTP_REQUEST_UNKNOWN among them, share this result, which the
        // next function turns into ZolGenericFailure.
        default: return TAV_ERROR_GENERIC;
    }
}

ZolStatusCode MapInternalStatusToZolStatusCode(uint32_t status) {
    // Indexed by the connector result 0 to 43.
    static constexpr int32_t kPublic[] = {
        0,   5,   238, 301, 105, 501, 101, 102, 106, 103,  // 0-9
        108, 104, 501, 501, 239, 240, 241, 242, 317, 302,  // 10-19
        303, 304, 305, 306, 307, 503, 308, 309, 311, 312,  // 20-29
        313, 314, 315, 316, 318, 319, 320, 321, 323, 322,  // 30-39
        324, 326, 327, 328,                                // 40-43
    };
    // The bound follows the table's size, and the unsigned parameter turns a negative result into
    // a large one, so both ends are covered.
    if (status >= sizeof(kPublic) / sizeof(kPublic[0])) return ZolGenericFailure;
    return static_cast<ZolStatusCode>(kPublic[status]);
}

}  // namespace orvex::zol::internal
