/*
 * Runs a request's attempts on the caller's thread and keeps the process-wide record of sends that
 * shutdown and cancellation act on. SendHttpRequestSync registers the object, sets one deadline
 * for the whole send, then alternates SendHttpRequestSyncInternal, which the subclass supplies,
 * with back-off waits until a final status, the retry limit, the deadline or shutdown ends the
 * loop. CancelAllRequests reaches those sends through the shared LayerState: a flag and a
 * condition variable end the waits, and the registry leads to the running attempts.
 */
#include "signin/http/HttpRequest.h"

#include <algorithm>
#include <atomic>
#include <vector>

#include "platform/http/HttpTypes.h"
#include "signin/platform/LibraryLog.h"

namespace orvex::zol::internal {
namespace {

// Each mutex guards its own part: registryMutex the registry, shutdownMutex the changes of the
// flag that shutdownChanged announces, hookMutex the back-off unit and observer. No function here
// holds two of them at once. The flag is atomic because it is also read without its mutex.
struct LayerState {
    std::mutex registryMutex;
    std::vector<HttpRequest*> registry;
    std::mutex shutdownMutex;
    std::condition_variable shutdownChanged;
    std::atomic<bool> shutdown{false};
    std::mutex hookMutex;
    std::chrono::microseconds backoffUnit{std::chrono::seconds(1)};
    std::function<void(uint32_t)> backoffObserver;
};

// Never destroyed: requests may be cancelled from exit-time code.
LayerState& State() {
    static auto* state = new LayerState;
    return *state;
}

constexpr uint32_t kMaxBackoffSeconds = 5;

template <typename... Args>
void LogInfo(const std::string& component, const char* format, Args... args) {
    WithLibraryLogger(component.c_str(), [&](Logger& log) { log.LogInfo(format, args...); });
}

}  // namespace

HttpRequest::~HttpRequest() = default;

void HttpRequest::SetProxyCredentials(const std::string& userName, const std::string& password) {
    if (userName.empty()) return;
    requestData_.proxyUserName = userName;
    requestData_.proxyPassword = password;
}

HttpRequestStatus HttpRequest::SendHttpRequestSync(HttpRestResponseData& response, const uint32_t& timeoutSeconds,
                                                   uint32_t maxRetries) {
    LayerState& state = State();
    if (state.shutdown.load()) {
        LogInfo(componentName_, "%s: Request started after shutdown requested, CANCELLED", "SendHttpRequestSync");
        return HTTP_REQUEST_CANCELLED;
    }
    // Replaces a value given to SetTimeout. The cap is applied while the value is still unsigned,
    // so a huge one cannot turn negative in the cast; 0 stays 0 and is read as 60 below.
    requestData_.timeout = static_cast<int32_t>(std::min<uint32_t>(timeoutSeconds, 86400));
    {
        std::lock_guard<std::mutex> lock(state.registryMutex);
        state.registry.push_back(this);
    }
    // Read once, so a unit changed during the send affects neither its deadline nor its waits.
    std::chrono::microseconds unit;
    {
        std::lock_guard<std::mutex> lock(state.hookMutex);
        unit = state.backoffUnit;
    }
    // One attempt's limit plus the back-off of every retry it may have.
    const int64_t attemptSeconds = 2 * static_cast<int64_t>(requestData_.timeout > 0 ? requestData_.timeout : 60) + 1;
    int64_t backoffTotal = 0;
    // Adds up the same waits as the loop below: three retries give 2 + 4 + 5 = 11. With a time-out
    // of 30 seconds and the default unit the send gets 61 + 11 = 72 seconds. Retries past the
    // sixteenth add nothing, which bounds this loop when maxRetries is huge.
    for (uint32_t i = 0, step = 1; i < maxRetries && i < 16; ++i) {
        step = std::min<uint32_t>(step * 2, 64);
        backoffTotal += std::min(step, kMaxBackoffSeconds);
    }
    const auto start = std::chrono::steady_clock::now();
    sendDeadline_ = start + std::chrono::seconds(attemptSeconds) +
                    std::chrono::duration_cast<std::chrono::steady_clock::duration>(unit * backoffTotal);
    uint32_t retries = 0;
    uint32_t backoff = 1;
    HttpRequestStatus status = HTTP_REQUEST_UNKNOWN;
    while (true) {
        LogInfo(componentName_, "%s: Request about to start", "SendHttpRequestSync");
        retryable_ = true;
        status = SendHttpRequestSyncInternal();
        // An attempt that did not reach the network leaves requestData_.response as it was, so
        // this may be an earlier answer, or the initial one with code 65535.
        response = requestData_.response;
        if (status != HTTP_REQUEST_NETWORK_ERROR && status != HTTP_REQUEST_TIMED_OUT) break;
        if (!retryable_) break;
        // maxRetries counts the attempts after the first: with 2, the third failure makes retries
        // 3 and ends the loop; with 0, the first failure does.
        if (++retries > maxRetries) break;
        if (std::chrono::steady_clock::now() >= *sendDeadline_) {
            LogInfo(componentName_, "%s: deadline reached, no retry", "SendHttpRequestSync");
            break;
        }
        LogInfo(componentName_, "%s: retry count: %lu", "SendHttpRequestSync", static_cast<unsigned long>(retries));
        // Goes 2, 4, 8 and so on, giving waits of 2, 4, 5, 5; the ceiling of 64 keeps the doubling
        // from overflowing.
        backoff = std::min<uint32_t>(backoff * 2, 64);
        const uint32_t wait = std::min(backoff, kMaxBackoffSeconds);
        std::function<void(uint32_t)> observer;
        {
            // Copied so that it runs without hookMutex held; an observer that sets a hook would
            // otherwise deadlock.
            std::lock_guard<std::mutex> lock(state.hookMutex);
            observer = state.backoffObserver;
        }
        if (observer) observer(wait);
        {
            std::unique_lock<std::mutex> lock(state.shutdownMutex);
            const auto deadline = std::chrono::steady_clock::now() + unit * wait;
            // Returns at once when shutdown is already set and sleeps on after a spurious wake-up.
            // Cancel alone does not end this wait; the next attempt then reports the cancellation.
            state.shutdownChanged.wait_until(lock, deadline, [&] { return state.shutdown.load(); });
        }
        if (state.shutdown.load()) break;
        if (std::chrono::steady_clock::now() >= *sendDeadline_) {
            LogInfo(componentName_, "%s: deadline reached, no retry", "SendHttpRequestSync");
            break;
        }
    }
    sendDeadline_.reset();
    {
        std::lock_guard<std::mutex> lock(state.registryMutex);
        // Finds nothing, harmlessly, when CancelAllInFlightRequets has already emptied the
        // registry. The lock waits while that function is calling Cancel, so the send cannot
        // return and let its owner destroy the object meanwhile.
        state.registry.erase(std::remove(state.registry.begin(), state.registry.end(), this), state.registry.end());
    }
    // The request's own status, and the HTTP status when an answer came: a redirect not followed is
    // a success of the request, not an answer with status 0.
    if (response.httpCode != 65535) {
        LogInfo(componentName_, "%s: Request complete, request status %d, HTTP status %d", "SendHttpRequestSync",
                static_cast<int>(status), static_cast<int>(response.httpCode));
    } else {
        LogInfo(componentName_, "%s: Request complete, request status %d, no HTTP answer", "SendHttpRequestSync",
                static_cast<int>(status));
    }
    return status;
}

void HttpRequest::CancelAllRequests() {
    LayerState& state = State();
    LogInfo("HttpRequest", "%s Invoked", "CancelAllRequests");
    {
        // Changing the flag under the mutex keeps the notification from falling between a waiter's
        // test of the flag and its sleep, where it would be lost.
        std::lock_guard<std::mutex> lock(state.shutdownMutex);
        state.shutdown.store(true);
    }
    state.shutdownChanged.notify_all();
    CancelAllInFlightRequets();
}

void HttpRequest::CancelAllInFlightRequets() {
    LayerState& state = State();
    std::lock_guard<std::mutex> lock(state.registryMutex);
    if (state.registry.empty()) return;
    LogInfo("HttpRequest", "%s: In-flight requests %d", "CancelAllInFlightRequets",
            static_cast<int>(state.registry.size()));
    // Cancel runs with registryMutex held, so an override must not call anything that takes it,
    // such as InFlightCount.
    for (HttpRequest* request : state.registry)
        if (request != nullptr) request->Cancel();
    state.registry.clear();
}

void HttpRequest::ResetShutdown() {
    LayerState& state = State();
    std::lock_guard<std::mutex> lock(state.shutdownMutex);
    state.shutdown.store(false);
}

bool HttpRequest::IsShutdown() {
    return State().shutdown.load();
}

size_t HttpRequest::InFlightCount() {
    LayerState& state = State();
    std::lock_guard<std::mutex> lock(state.registryMutex);
    return state.registry.size();
}

// Of the codes sorted here, only 408 and the five mapped to a network error make
// SendHttpRequestSync retry; a 429 or a 503 returns after one attempt. Codes outside 400 to 599
// count as success, a 302 as well as the 65535 that means no response.
HttpRequestStatus HttpRequest::MapHttpCodeToRequestStatus(uint16_t httpCode) {
    switch (httpCode) {
        case 401:
            return HTTP_REQUEST_UNAUTHORIZED;
        case 404:
            return HTTP_REQUEST_NOT_FOUND;
        case 407:
            return HTTP_REQUEST_PROXY_ERROR;
        case 408:
            return HTTP_REQUEST_TIMED_OUT;
        case 429:
            return HTTP_REQUEST_TOO_MANY_REQUESTS;
        case 410:
        case 411:
        case 413:
        case 414:
        case 417:
            return HTTP_REQUEST_NETWORK_ERROR;
        default:
            break;
    }
    // Every other client error, and every server error.
    if (httpCode >= 400 && httpCode <= 499) return HTTP_REQUEST_CLIENT_ERROR;
    if (httpCode >= 500 && httpCode <= 599) return HTTP_REQUEST_SERVER_ERROR;
    return HTTP_REQUEST_SUCCESS;
}

HttpRestRequestData& HttpRequest::SetMethod(uint32_t method) {
    requestData_.method = method;
    return requestData_;
}
HttpRestRequestData& HttpRequest::SetUrl(const std::string& url) {
    requestData_.url = url;
    return requestData_;
}
HttpRestRequestData& HttpRequest::SetHeaders(const KeyValueList& headers) {
    requestData_.headers = headers;
    return requestData_;
}
HttpRestRequestData& HttpRequest::SetBody(const std::string& body) {
    requestData_.body = body;
    return requestData_;
}
HttpRestRequestData& HttpRequest::SetQueryParameters(const KeyValueList& parameters) {
    requestData_.queryParameters = parameters;
    return requestData_;
}
HttpRestRequestData& HttpRequest::SetTimeout(int32_t seconds) {
    requestData_.timeout = seconds;
    return requestData_;
}
HttpRestRequestData& HttpRequest::SetKeepBodyCopy(bool keep) {
    requestData_.keepBodyCopy = keep;
    return requestData_;
}

std::string HttpRestRequestData::GetMethodName() const {
    switch (method) {
        case HTTP_METHOD_POST:
            return "POST";
        case HTTP_METHOD_GET:
            return "GET";
        case HTTP_METHOD_PUT:
            return "PUT";
        case HTTP_METHOD_DELETE:
            return "DELETE";
        default:
            return "UNKNOWN";
    }
}

bool FindHeaderValue(const KeyValueList& headers, const std::string& name, std::string& value) {
    for (const auto& [headerName, headerValue] : headers) {
        if (lumaris::platform::http::EqualsIgnoreCase(headerName, name)) {
            value = headerValue;
            return true;
        }
    }
    return false;
}

namespace testhooks {
void SetBackoffUnit(std::chrono::microseconds unit) {
    std::lock_guard<std::mutex> lock(State().hookMutex);
    State().backoffUnit = unit;
}
void SetBackoffObserver(std::function<void(uint32_t)> observer) {
    std::lock_guard<std::mutex> lock(State().hookMutex);
    State().backoffObserver = std::move(observer);
}
}  // namespace testhooks

}  // namespace orvex::zol::internal
