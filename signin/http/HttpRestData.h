#pragma once
// The description of one sign-in HTTP request and the outcome of one attempt.
#include <cstdint>
#include <string>

#include "signin/base/ZolPlatformErrorList.h"
#include "signin/http/HttpRequestStatus.h"
#include "signin/platform/ZolStringUtils.h"

namespace orvex::zol::internal {

struct HttpRestResponseData {
    HttpRequestStatus status = HTTP_REQUEST_UNKNOWN;
    uint16_t httpCode = 65535;  // 65535: no response
    KeyValueList headers;       // in the order they arrived
    std::string body;           // every byte as received
    std::string bodyCopy;       // filled only for requests that keep a copy
    ZolPlatformErrorList errors;
};

enum HttpMethodCode : uint32_t {
    HTTP_METHOD_POST = 0,
    HTTP_METHOD_GET = 1,
    HTTP_METHOD_PUT = 2,
    HTTP_METHOD_DELETE = 3,
    HTTP_METHOD_NOT_SET = 255,
};

struct HttpRestRequestData {
    uint32_t method = HTTP_METHOD_NOT_SET;
    std::string url;
    KeyValueList headers;
    std::string body;
    KeyValueList queryParameters;  // appended to the URL when sent
    int32_t timeout = 60;          // seconds; replaced by each send's time-out
    HttpRestResponseData response;  // of the latest attempt that reached the network
    bool keepBodyCopy = false;
    std::string proxyUserName;
    std::string proxyPassword;

    // "POST", "GET", "PUT", "DELETE", or "UNKNOWN" for any other code.
    std::string GetMethodName() const;
};

}  // namespace orvex::zol::internal
