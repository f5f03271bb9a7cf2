#pragma once
// The result of one HTTP attempt and of a whole send.
#include <cstdint>

namespace orvex::zol::internal {

enum HttpRequestStatus : int32_t {
    HTTP_REQUEST_SUCCESS = 0,
    HTTP_REQUEST_NETWORK_ERROR = 3,
    HTTP_REQUEST_FAILED = 5,  // nothing was sent: the request could not be built
    HTTP_REQUEST_TIMED_OUT = 6,
    HTTP_REQUEST_CANCELLED = 7,
    HTTP_REQUEST_PROXY_ERROR = 8,
    HTTP_REQUEST_UNAUTHORIZED = 9,
    HTTP_REQUEST_CLIENT_ERROR = 12,
    HTTP_REQUEST_NOT_FOUND = 13,
    HTTP_REQUEST_TOO_MANY_REQUESTS = 14,
    HTTP_REQUEST_SERVER_ERROR = 15,
    HTTP_REQUEST_UNKNOWN = 16,
};

}  // namespace orvex::zol::internal
