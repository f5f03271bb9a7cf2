/*
 * Makes one attempt of a request as a fresh transfer and turns its end into a status, an answer
 * record and platform errors. SendHttpRequestSyncInternal calls Attempt, which checks and builds
 * the request, publishes its session under mutex_ so that Cancel can wake it from another thread,
 * and reads the answer until it ends, is cancelled, grows too long or runs out of time. A
 * transport failure decides the status first; only without one does the HTTP code decide. The
 * factories at the end build the requests that SendHttpRequestSync in the base class runs.
 */
#include "signin/http/HttpRequestMac.h"

#include <algorithm>
#include <chrono>
#include <optional>

#include "platform/http/Session.h"
#include "platform/http/Transfer.h"
#include "signin/base/ZolPlatformErrorRegistry.h"
#include "signin/http/UrlLoadingErrors.h"
#include "signin/platform/LibraryLog.h"
#include "signin/platform/OSUtils.h"

namespace orvex::zol::internal {
namespace http = lumaris::platform::http;

namespace {

constexpr char kMacComponent[] = "HTTPRequestMac";
constexpr char kDelegateComponent[] = "HttpRequestDelegate";
constexpr int32_t kNetworkCategory = 1;
// SendHttpRequestSync falls back to the same 60 when it works out the deadline, so the two must
// change together.
constexpr int32_t kDefaultTimeout = 60;
// NSURLErrorDataLengthExceedsMaximum: the answer is longer than an answer may be.
constexpr int64_t kUrlErrorDataTooLong = -1103;
constexpr size_t kGrowthStep = 1u << 20;

template <typename... Args>
void LogError(const char* component, const char* format, Args... args) {
    WithLibraryLogger(component, [&](Logger& log) { log.LogError("", format, args...); });
}

template <typename... Args>
void LogInfo(const char* component, const char* format, Args... args) {
    WithLibraryLogger(component, [&](Logger& log) { log.LogInfo(format, args...); });
}

// The address for the log: without its query, which may carry secrets.
std::string LoggableAddress(const std::string& address) {
    const size_t question = address.find('?');
    return question == std::string::npos ? address : address.substr(0, question) + "?...";
}

}  // namespace

// The session is a local of the sending thread; holding mutex_ while waking it keeps the attempt
// from clearing session_ and destroying it meanwhile. The flag is not reset, so a cancelled object
// cannot send again.
void HttpRequestMac::Cancel() {
    LogInfo(kMacComponent, "%s: invoked", "Cancel");
    std::lock_guard<std::mutex> lock(mutex_);
    if (session_ != nullptr) session_->Wake();
    cancelled_ = true;
}

HttpRequestStatus HttpRequestMac::SendHttpRequestSyncInternal() {
    HttpRestResponseData record;
    bool reachedNetwork = false;
    HttpRequestStatus status = Attempt(record, reachedNetwork);
    // Without this test, an attempt that sent nothing would overwrite the last real answer with an
    // empty record.
    if (reachedNetwork) {
        requestData_.response = record;
        platformErrors_ = record.errors;
    }
    // Runs after each attempt; one that sent nothing passes on the errors kept from the attempt
    // before it.
    ZolPlatformErrorRegistry::GetInstance()->SetNetworkErrors(GetCurrentThreadId(), platformErrors_);
    return status;
}

HttpRequestStatus HttpRequestMac::Attempt(HttpRestResponseData& record, bool& reachedNetwork) {
    const char* component = componentName_.c_str();
    std::string address = requestData_.url;
    if (!requestData_.queryParameters.empty()) {
        std::string query;
        ZolStringUtils::EncodeKeyValueString(&requestData_.queryParameters, query);
        address += "?" + query;
    }
    const std::string loggable = LoggableAddress(address);
    LogInfo(kMacComponent, "%s: Calling endpoint %s", "SendHttpRequestSyncInternal", loggable.c_str());
    const std::string method = requestData_.GetMethodName();
    // A NUL inside the address would cut it short wherever it is passed on as a C string.
    if (address.empty() || !OSUtils::IsValidUtf8(address) || address.find('\0') != std::string::npos) {
        LogError(component, "%s Failed, URL or Request method is nil", "SendHttpRequestSyncInternal");
        return HTTP_REQUEST_FAILED;
    }

    http::Request request;
    request.url = address;
    request.method = method;
    for (const auto& [name, value] : requestData_.headers) {
        // A header that is unnamed or not valid UTF-8 is left out and the request still goes; a
        // body that is not valid UTF-8, below, fails it.
        if (name.empty() || !OSUtils::IsValidUtf8(name) || !OSUtils::IsValidUtf8(value)) continue;
        request.headers.Set(name, value);
    }
    // Set after the loop so that the real byte count replaces a Content-Length given by the
    // caller.
    request.headers.Set("Content-Length", std::to_string(requestData_.body.size()));
    if (!OSUtils::IsValidUtf8(requestData_.body)) {
        LogError(component, "%s Failed, Request body encoding failed", "SendHttpRequestSyncInternal");
        return HTTP_REQUEST_FAILED;
    }
    request.body = requestData_.body;
    const int32_t t = requestData_.timeout > 0 ? requestData_.timeout : kDefaultTimeout;
    // With 30 seconds: 30 to connect, 30 of silence, 60 in all. The budget below starts at 61, so
    // the transfer's own limit normally strikes before the wait here does.
    request.connectTimeout = std::chrono::seconds(t);
    request.lowSpeedLimit = 1;
    request.lowSpeedTime = std::chrono::seconds(t);
    request.totalTimeout = std::chrono::seconds(2 * static_cast<int64_t>(t));
    request.useSharedCookies = false;
    // Identity and delegation requests carry codes and tokens: they never follow a redirect elsewhere.
    request.sameOriginRedirectsOnly = true;
    // The whole send has a deadline of its own; an attempt never runs past it.
    std::chrono::milliseconds budget = std::chrono::seconds(2 * static_cast<int64_t>(t) + 1);
    // With 20 seconds left to the send, both the budget and the total limit shrink to 20. The time
    // may have run out since SendHttpRequestSync checked it; the 1 ms floor then keeps a zero or
    // negative limit from being passed on, as libcurl takes 0 for no limit.
    if (sendDeadline_) {
        budget = std::min(budget, std::chrono::duration_cast<std::chrono::milliseconds>(
                                      *sendDeadline_ - std::chrono::steady_clock::now()));
        budget = std::max(budget, std::chrono::milliseconds(1));
    }
    request.totalTimeout = std::min<std::chrono::milliseconds>(request.totalTimeout, budget);
    if (!requestData_.proxyUserName.empty()) {
        request.proxyAuth = http::kAuthBasic | http::kAuthDigest | http::kAuthNtlm;
        request.proxyCredentials = {requestData_.proxyUserName, requestData_.proxyPassword};
    }

    http::Session session;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Testing the flag and publishing the session under one lock leaves no gap: a Cancel
        // either came before and is seen here, or comes later and finds a session to wake.
        if (cancelled_) {
            LogError(component, "%s Failed, Request has been cancelled", "SendHttpRequestSyncInternal");
            return HTTP_REQUEST_CANCELLED;
        }
        session_ = &session;
    }
    reachedNetwork = true;
    record.status = HTTP_REQUEST_SUCCESS;
    std::string failure;
    bool cancelled = false;
    bool waitExpired = false;
    bool tooLong = false;
    http::TransferStatus transferStatus;
    {
        http::Transfer transfer(session, request);
        if (transfer.Start()) {
            const auto deadline = std::chrono::steady_clock::now() + budget;
            char chunk[16384];
            bool lengthRead = false;
            while (true) {
                // Whole milliseconds, rounded down: a remainder under one counts as expired, so
                // WaitForData is not called with a zero wait.
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now());
                if (left.count() <= 0) {
                    waitExpired = true;
                    break;
                }
                if (transfer.WaitForData(left) == http::Transfer::Wait::Woken) {
                    cancelled = true;
                    break;
                }
                // An answer longer than the cap is not read on, whether it says so or not.
                if (transfer.HeadersFinal() && !lengthRead) {
                    // The declared length is looked at once, when the headers are final: 1048576
                    // bytes pass, 1048577 end the attempt. It is checked before the reserve, so a
                    // huge value cannot ask for that much memory. An answer that declares none is
                    // still counted as it is read.
                    lengthRead = true;
                    std::optional<uint64_t> declared;
                    if (http::ReadContentLength(transfer.GetResponse().headers, declared) && declared) {
                        if (*declared > kMaxAnswerBytes) {
                            tooLong = true;
                            break;
                        }
                        record.body.reserve(static_cast<size_t>(*declared));
                    }
                }
                // Empties the buffer before waiting again. The size is checked before the append,
                // so the body never passes the cap; break leaves only this inner loop, hence the
                // test of tooLong after it.
                while (size_t n = transfer.Read(chunk, sizeof chunk)) {
                    if (record.body.size() + n > kMaxAnswerBytes) {
                        tooLong = true;
                        break;
                    }
                    // A long answer of unknown length gets the cap's room once, not a copy per doubling.
                    if (record.body.size() + n > kGrowthStep && record.body.capacity() < kMaxAnswerBytes)
                        record.body.reserve(kMaxAnswerBytes);
                    record.body.append(chunk, n);
                }
                if (tooLong) break;
                // An ended transfer may still hold unread bytes; leaving on Ended alone would lose
                // them.
                if (transfer.Ended() && transfer.Buffered() == 0) break;
            }
        }
        const http::Response& response = transfer.GetResponse();
        // Also done for an attempt cut short, so a code and headers that came are kept; with no
        // answer httpCode stays 65535.
        if (response.status > 0) {
            record.httpCode = static_cast<uint16_t>(response.status);
            for (const auto& [name, value] : response.headers.Fields())
                record.headers.emplace_back(name, value);
            LogError(kDelegateComponent, "Received Response with status %ld", response.status);
        }
        transferStatus = transfer.Status();
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        session_ = nullptr;
    }

    // An attempt ends with a status of its own: a transfer still running when the caller's wait ran out
    // counts as timed out, one stopped by Cancel as cancelled.
    PlatformFailure platformFailure;
    // The loop's own reasons are tested before transferStatus, because they tell why it left a
    // transfer that had not finished.
    if (cancelled) {
        platformFailure = {ErrorDomain::UrlLoading, kUrlErrorCancelled};
        failure = "cancelled";
    } else if (tooLong) {
        failure = "the answer is longer than " + std::to_string(kMaxAnswerBytes) + " bytes";
    } else if (waitExpired) {
        platformFailure = {ErrorDomain::UrlLoading, kUrlErrorTimedOut};
        failure = "the request timed out";
    } else if (!transferStatus.Ok()) {
        platformFailure = ToPlatformFailure(transferStatus, address);
        failure = transferStatus.text;
    }
    if (tooLong) {
        // What was read of it is no answer.
        LogError(kDelegateComponent, "URL Session became didCompleteWithError : %s", failure.c_str());
        record.body.clear();
        record.body.shrink_to_fit();
        // This status alone would make SendHttpRequestSync retry, which is why retryable_ is
        // cleared too. Returning here skips the code mapping, so even a 200 ends as a network
        // error.
        record.status = HTTP_REQUEST_NETWORK_ERROR;
        record.errors.Add(kNetworkCategory, kUrlErrorDataTooLong, failure);
        // The same answer would come again.
        retryable_ = false;
        return record.status;
    }
    // A failure for which ToPlatformFailure named no domain is taken as a transfer that was never
    // created. Turning reachedNetwork back off keeps the earlier response, and status 5 is not
    // retried.
    if (platformFailure.domain == ErrorDomain::None && !transferStatus.Ok() && !cancelled && !waitExpired) {
        LogError(component, "%s Failed, URL session data task creation failed", "SendHttpRequestSyncInternal");
        reachedNetwork = false;
        return HTTP_REQUEST_FAILED;
    }
    if (platformFailure.domain != ErrorDomain::None) {
        LogError(kDelegateComponent, "URL Session became didCompleteWithError : %s", failure.c_str());
        if (platformFailure.domain == ErrorDomain::UrlLoading) {
            record.status = StatusOfUrlLoadingError(platformFailure.code);
            record.errors.Add(kNetworkCategory, platformFailure.code, failure);
        } else {
            record.status = StatusOfCFNetworkError(platformFailure.code);
        }
    }
    if (record.body.empty()) {
        LogError(kDelegateComponent, "Got empty response");
    } else {
        LogInfo(kDelegateComponent, "URLSessionDataTask didReceiveData %lu bytes",
                static_cast<unsigned long>(record.body.size()));
    }
    // A transport failure outranks the code: a 200 whose body then timed out stays a time-out.
    // Otherwise a 404 gives 13 and an unfollowed 302 gives 0.
    if (record.status == HTTP_REQUEST_SUCCESS) record.status = MapHttpCodeToRequestStatus(record.httpCode);
    // After a time-out or a cancellation this may be a partial body, just as record.body is.
    if (requestData_.keepBodyCopy) record.bodyCopy = record.body;
    return record.status;
}

std::unique_ptr<HttpRequest> HttpRestConnectorForPost(const std::string& url, const KeyValueList& headers,
                                                      const KeyValueList& queryParameters, const std::string& body) {
    if (url.empty()) return nullptr;
    auto request = std::make_unique<HttpRequestMac>();
    request->SetMethod(HTTP_METHOD_POST);
    request->SetUrl(url);
    request->SetHeaders(headers);
    request->SetQueryParameters(queryParameters);
    request->SetBody(body);
    // The send's log lines appear under this name instead of the default "HttpRequest". No
    // time-out is set here, as each send brings its own.
    request->SetComponentName("HttpRestConnectorForPost");
    return request;
}

std::unique_ptr<HttpRequest> HttpRestConnectorForGet(const std::string& url, const KeyValueList& headers,
                                                     const KeyValueList& queryParameters, const std::string& body,
                                                     bool keepBodyCopy) {
    if (url.empty()) return nullptr;
    auto request = std::make_unique<HttpRequestMac>();
    request->SetMethod(HTTP_METHOD_GET);
    request->SetUrl(url);
    request->SetHeaders(headers);
    request->SetQueryParameters(queryParameters);
    request->SetBody(body);
    request->SetKeepBodyCopy(keepBodyCopy);
    request->SetComponentName("HttpRestConnectorForGet");
    return request;
}

std::unique_ptr<HttpRequest> HttpRestConnectorForDelete(const std::string& url, const KeyValueList& headers,
                                                        const KeyValueList& queryParameters) {
    if (url.empty()) return nullptr;
    // No body is set, so Content-Length goes out as 0.
    auto request = std::make_unique<HttpRequestMac>();
    request->SetMethod(HTTP_METHOD_DELETE);
    request->SetUrl(url);
    request->SetHeaders(headers);
    request->SetQueryParameters(queryParameters);
    request->SetComponentName("HttpRestConnectorForDelete");
    return request;
}

}  // namespace orvex::zol::internal
