#pragma once
// Synchronous sign-in HTTP requests with bounded retries, cancellation and a process-wide shutdown.
//
// A request is made by a factory (HttpRestConnectorFor*), optionally given proxy credentials, sent
// with SendHttpRequestSync on the caller's thread and destroyed by its owner after the send returned.
// A send retries statuses 3 (network error, but not an answer past the size cap) and 6 (timed out) only, waiting 2, 4, then 5 seconds
// between attempts; every other status returns after the first attempt. The whole send ends within
// one attempt's limit (2T + 1 s for a time-out of T seconds) plus the back-off of its retries: an
// attempt never runs past that deadline and no retry starts after it. CancelAllRequests ends waits
// and transfers at once and refuses sends (7) until ResetShutdown.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "signin/base/ZolPlatformErrorList.h"
#include "signin/http/HttpRestData.h"

namespace orvex::zol::internal {

class HttpRequest {
public:
    virtual ~HttpRequest();
    HttpRequest(const HttpRequest&) = delete;
    HttpRequest& operator=(const HttpRequest&) = delete;

    // Stores both when the user name is not empty; otherwise does nothing.
    void SetProxyCredentials(const std::string& userName, const std::string& password);

    // Runs the attempts and copies the last attempt's outcome into response. The time-out is in
    // seconds (0 is taken as 60).
    HttpRequestStatus SendHttpRequestSync(HttpRestResponseData& response, const uint32_t& timeoutSeconds,
                                          uint32_t maxRetries);

    // Stops the attempt in progress; every later attempt of this object returns 7. Any thread.
    virtual void Cancel() = 0;

    // Shutdown of the layer: ends back-off waits, cancels every request in flight, refuses later sends.
    static void CancelAllRequests();
    // Cancels every registered request.
    static void CancelAllInFlightRequets();
    // Accepts sends again.
    static void ResetShutdown();
    static bool IsShutdown();
    // Requests whose send is running.
    static size_t InFlightCount();

    static HttpRequestStatus MapHttpCodeToRequestStatus(uint16_t httpCode);

    // The request data; the setters return it for chaining.
    const HttpRestRequestData& GetRequestData() const { return requestData_; }
    uint32_t GetMethod() const { return requestData_.method; }
    const std::string& GetUrl() const { return requestData_.url; }
    const KeyValueList& GetHeaders() const { return requestData_.headers; }
    const std::string& GetBody() const { return requestData_.body; }
    const KeyValueList& GetQueryParameters() const { return requestData_.queryParameters; }
    int32_t GetTimeout() const { return requestData_.timeout; }
    bool GetKeepBodyCopy() const { return requestData_.keepBodyCopy; }
    const HttpRestResponseData& GetResponse() const { return requestData_.response; }
    HttpRestRequestData& SetMethod(uint32_t method);
    HttpRestRequestData& SetUrl(const std::string& url);
    HttpRestRequestData& SetHeaders(const KeyValueList& headers);
    HttpRestRequestData& SetBody(const std::string& body);
    HttpRestRequestData& SetQueryParameters(const KeyValueList& parameters);
    HttpRestRequestData& SetTimeout(int32_t seconds);
    HttpRestRequestData& SetKeepBodyCopy(bool keep);

    const ZolPlatformErrorList& GetPlatformErrors() const { return platformErrors_; }
    const std::string& GetComponentName() const { return componentName_; }
    void SetComponentName(const std::string& name) { componentName_ = name; }

protected:
    HttpRequest() = default;
    // One attempt; fills requestData_.response when it reached the network.
    virtual HttpRequestStatus SendHttpRequestSyncInternal() = 0;

    ZolPlatformErrorList platformErrors_;
    std::string componentName_ = "HttpRequest";
    HttpRestRequestData requestData_;
    bool cancelled_ = false;
    // Cleared by an attempt whose outcome another attempt would not change (an answer past the cap).
    bool retryable_ = true;
    // The deadline of the send in progress; attempts end by it.
    std::optional<std::chrono::steady_clock::time_point> sendDeadline_;
};

// Factories: an owned request, or none when the URL is empty.
std::unique_ptr<HttpRequest> HttpRestConnectorForPost(const std::string& url, const KeyValueList& headers,
                                                      const KeyValueList& queryParameters, const std::string& body);
std::unique_ptr<HttpRequest> HttpRestConnectorForGet(const std::string& url, const KeyValueList& headers,
                                                     const KeyValueList& queryParameters, const std::string& body,
                                                     bool keepBodyCopy);
std::unique_ptr<HttpRequest> HttpRestConnectorForDelete(const std::string& url, const KeyValueList& headers,
                                                        const KeyValueList& queryParameters);

// The first header whose name equals name without regard to case (values are not trimmed); false,
// value untouched, when there is none.
bool FindHeaderValue(const KeyValueList& headers, const std::string& name, std::string& value);

namespace testhooks {
// The length of one back-off "second" (1 s by default; tests shorten it).
void SetBackoffUnit(std::chrono::microseconds unit);
// Called with the wait, in back-off seconds, as each back-off begins (none by default).
void SetBackoffObserver(std::function<void(uint32_t seconds)> observer);
}  // namespace testhooks

}  // namespace orvex::zol::internal
