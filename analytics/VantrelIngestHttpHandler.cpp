/*
 * Performs the SDK's HTTP requests on the thread that asks for them. onSendRequest hands a request
 * to send, where prepare pulls the headers and the body out of the SDK, sendHttpRequest does the
 * transfer and keeps the back-off count, and pushResponse gives the answer back through the SDK's
 * functions. A request of the installer's own takes only the middle step, but shares the count and
 * the proxy credentials. The single instance is created on demand and may be dropped and made
 * anew.
 */
#include "analytics/VantrelIngestHttpHandler.h"

#include <ctime>
#include <thread>
#include <vector>

#include "foundation/FoundationLog.h"
#include "foundation/HTTPConnector.h"
#include "vantrel/core/types/ErrorCategories.h"

namespace {

constexpr const char* kTag = "VantrelIngestHttpHandler";

std::mutex gInstanceMutex;
std::shared_ptr<VantrelIngestHttpHandler> gInstance;

// A null result marks a verb that is not supported, 3 among them, and makes prepare refuse the
// request.
const char* MethodOf(uint32_t verb) {
    switch (verb) {
        case 0:
            return "PUT";
        case 1:
            return "POST";
        case 2:
            return "GET";
        case 4:
            return "HEAD";
        default:
            return nullptr;
    }
}

// The status an answerless request is reported with.
int32_t TransportStatus(int32_t result) {
    // No server sent a status here, so one from the HTTP error range stands in and the status line
    // still has a meaningful number.
    if (result == kHTTPTimeout || result == 7) return 408;
    if (result == 162) return 507;
    if (result == kHTTPProxyAuthRequired || result == kHTTPProxyAuthFailed) return 407;
    return 500;
}

// The connector hands back an HTTP error status as its result, so 404 counts as an answer. Apart
// from kHTTPSuccess, a value outside 400 to 599 is a failure of the transfer itself.
bool IsHttpAnswer(int32_t result) {
    return result == kHTTPSuccess || (result >= 400 && result <= 599);
}

}  // namespace

std::shared_ptr<VantrelIngestHttpHandler> VantrelIngestHttpHandler::getInstance() {
    std::lock_guard<std::mutex> lock(gInstanceMutex);
    // An instance made after destroyInstance starts with a failure count of 0 and without proxy
    // credentials.
    if (!gInstance) gInstance = std::make_shared<VantrelIngestHttpHandler>();
    return gInstance;
}

void VantrelIngestHttpHandler::destroyInstance() {
    std::lock_guard<std::mutex> lock(gInstanceMutex);
    gInstance.reset();  // a request still running keeps its own reference
}

vantrel_http_session_handle VantrelIngestHttpHandler::onNewSession() {
    // The pointer serves the SDK as a mere token. The hooks here go through getInstance and do not
    // dereference it, so a session that outlives the instance does no harm in them.
    return getInstance().get();
}

void VantrelIngestHttpHandler::onDeleteSession(vantrel_http_session_handle) {}

vantrel_http_error VantrelIngestHttpHandler::onSendRequest(vantrel_http_session_handle session, uint32_t verb,
                                                           const char* url, int32_t,
                                                           vantrel_http_request_context context,
                                                           uint64_t* requestId) {
    VantrelHttpRequest request;
    request.verb = verb;
    request.url = url ? url : "";
    request.session = session;
    request.context = context;
    // The temporary shared_ptr lives until send returns, which keeps the handler alive if
    // destroyInstance runs during the transfer.
    const int32_t result = getInstance()->send(request, false);
    // The same id serves for each performed request, because the exchange is already over when the
    // hook returns and nothing is looked up by id.
    if (requestId) *requestId = result == 0 ? 1 : 0;
    return result;
}

vantrel_http_error VantrelIngestHttpHandler::onCancelRequest(vantrel_http_session_handle, uint64_t) {
    return vantrel::http_errc::cancel_ignored;
}

void VantrelIngestHttpHandler::setProxyCredentials(const std::string& user, const std::string& password) {
    std::lock_guard<std::mutex> lock(mutex_);
    proxyUser_ = user;
    proxyPassword_ = password;
}

void VantrelIngestHttpHandler::setClock(Clock clock, Sleeper sleeper) {
    std::lock_guard<std::mutex> lock(mutex_);
    clock_ = std::move(clock);
    sleeper_ = std::move(sleeper);
}

uint32_t VantrelIngestHttpHandler::failCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return failCount_;
}

int32_t VantrelIngestHttpHandler::send(VantrelHttpRequest& request, bool ownRequest) {
    if (!ownRequest && !prepare(request)) return vantrel::http_errc::invalid_input;
    // The returned bool is not needed: pushResponse has by then told the SDK how the transfer
    // ended.
    sendHttpRequest(request, ownRequest);
    return 0;
}

bool VantrelIngestHttpHandler::prepare(VantrelHttpRequest& request) {
    const char* method = MethodOf(request.verb);
    if (!method) {
        OOBEUtils::Report(nullptr, 50, kTag, "Inside getRequestType, RequestType not supported: %d",
                          static_cast<int>(request.verb));
        return false;
    }
    request.method = method;

    std::vector<vantrel_http_request_header> slots(kHeaderSlots);
    uint32_t count = 0;
    vantrel_http_onRequestHeaders(request.session, slots.data(), kHeaderSlots, &count, request.context);
    if (count == 0) {
        OOBEUtils::Report(nullptr, 50, kTag,
                          "Inside getRequestHeaders, vantrel_http_onRequestHeaders failed");
        return false;
    }
    // The loop below must stay within the slots even if the SDK reports more headers than it was
    // given room for.
    if (count > kHeaderSlots) count = kHeaderSlots;
    for (uint32_t i = 0; i < count; ++i) {
        // The texts sit in fixed-size arrays. Ending each at its last byte keeps the conversion to
        // std::string from reading past the array.
        slots[i].name[sizeof(slots[i].name) - 1] = '\0';
        slots[i].value[sizeof(slots[i].value) - 1] = '\0';
        request.headers[slots[i].name] = slots[i].value;
    }

    uint64_t length = 0;
    vantrel_http_onRequestBodyContentLength(request.session, &length, request.context);
    if (length != 0) {
        std::vector<char> buffer(kBodyChunk);
        uint64_t offset = 0;
        // The announced length only decides whether to read at all; the end is the first empty
        // chunk. A body of 50000 bytes comes as 20480, 20480 and 9040 bytes from the offsets 0,
        // 20480 and 40960, then 0 bytes at 50000. A count above kBodyChunk cannot describe the
        // buffer, so it ends the loop too.
        for (;;) {
            uint64_t got = 0;
            vantrel_http_onRequestBody(request.session, offset, buffer.data(), &got, kBodyChunk,
                                       request.context);
            if (got == 0 || got > kBodyChunk) break;
            request.body.append(buffer.data(), got);
            offset += got;
        }
    }
    if (length == 0 || request.body.empty()) {
        OOBEUtils::Report(nullptr, 50, kTag, "Inside getRequestBody, vantrel_http_onRequestBody failed");
        return false;
    }
    return true;
}

// Called after a failed transfer and before its outcome is pushed, so the wait also delays the
// SDK's completion. The first failure only sets the count to 1. If the count is 2 and the last
// failure was 1 s ago, waitTime is 2000, timeDiff 1000 and the thread pauses 1000 ms, after which
// the count is 3.
void VantrelIngestHttpHandler::backOff() {
    std::unique_lock<std::mutex> lock(mutex_);
    const Clock clock = clock_ ? clock_ : [] { return static_cast<int64_t>(std::time(nullptr)); };
    if (failCount_ != 0) {
        const uint64_t waitTime = static_cast<uint64_t>(failCount_) * 1000;
        const int64_t elapsed = clock() - lastFailTime_;
        // A clock that was set back gives a negative difference. Taking it as 0 leads to the full
        // wait, where a plain cast to unsigned would give a huge number and no wait.
        const uint64_t timeDiff = elapsed > 0 ? static_cast<uint64_t>(elapsed) * 1000 : 0;
        OOBEUtils::Report(nullptr, 50, kTag, "Inside sendHttpRequest, waitTime %llu, timeDiff %llu",
                          static_cast<unsigned long long>(waitTime),
                          static_cast<unsigned long long>(timeDiff));
        if (timeDiff < waitTime) {
            // Copied while the lock is held, because setClock may replace the member during the
            // wait.
            const Sleeper sleeper = sleeper_;
            lock.unlock();  // other requests go on while this one waits
            const std::chrono::milliseconds pause(waitTime - timeDiff);
            if (sleeper) {
                sleeper(pause);
            } else {
                std::this_thread::sleep_for(pause);
            }
            lock.lock();
        }
        // The count is read again after the wait: if another request has succeeded meanwhile it is
        // 0 and becomes 1 here. It stops growing at 10.
        if (failCount_ <= 9) ++failCount_;
    } else {
        failCount_ = 1;
    }
    // Taken after the pause, so the next wait is measured from the end of this one.
    lastFailTime_ = clock();
}

bool VantrelIngestHttpHandler::sendHttpRequest(const VantrelHttpRequest& request, bool ownRequest) {
    HTTPRequestInfo info;
    info.url = request.url;
    info.method = request.method;
    info.headers = request.headers;
    info.body = request.body;
    info.timeoutSeconds = kTimeoutSeconds;
    info.maxResponseBytes = kMaxAnswerBytes;
    HTTPConnector connector;
    connector.SetLogger(nullptr);
    {
        // The lock covers the reading of the credentials but not the transfer, so requests on
        // other threads need not queue behind it.
        std::lock_guard<std::mutex> lock(mutex_);
        if (!proxyUser_.empty()) connector.SetProxyCredentials(proxyUser_, proxyPassword_);
    }
    Outcome outcome;
    outcome.result = connector.SendHTTPRequest(info, outcome.headers, outcome.body);
    // An error status such as 503 also lands here and raises the back-off count, although
    // pushResponse will treat it as an answer.
    if (outcome.result != kHTTPSuccess) {
        OOBEUtils::Report(nullptr, 50, kTag, "Inside sendHttpRequest, failed with Error %d", outcome.result);
        backOff();
    } else {
        std::lock_guard<std::mutex> lock(mutex_);
        failCount_ = 0;
    }
    outcome.httpStatus = connector.GetLastHTTPStatus();
    // The first matching cause supplies the message. An error status from the service leaves it
    // empty, and so does a failed transfer that brought a body, which then serves as the message
    // itself.
    if (connector.LastAnswerTooLarge()) {
        outcome.failure = "the answer was larger than " + std::to_string(kMaxAnswerBytes) + " bytes";
    } else if (outcome.result == kHTTPProxyAuthRequired || outcome.result == kHTTPProxyAuthFailed) {
        // The proxy's page is no answer of the service: the failure says what happened instead.
        outcome.failure = "the proxy wants credentials (407), error " + std::to_string(outcome.result);
    } else if (!IsHttpAnswer(outcome.result) && outcome.body.empty()) {
        outcome.failure = "no answer, error " + std::to_string(outcome.result);
    }
    // An own request has no SDK session or context to which an answer could be pushed.
    if (!ownRequest) pushResponse(request, outcome);
    return outcome.result == kHTTPSuccess;
}

void VantrelIngestHttpHandler::pushResponse(const VantrelHttpRequest& request, const Outcome& outcome) {
    // The pairs only point into the strings of outcome.headers, which therefore must stay
    // unchanged until the call below has returned.
    std::vector<vantrel_http_response_header> pairs;
    pairs.reserve(outcome.headers.size());
    for (const auto& [name, value] : outcome.headers)
        pairs.push_back({name.c_str(), value.c_str()});
    vantrel_http_onResponseHeaders(request.session, pairs.data(), static_cast<int32_t>(pairs.size()),
                                   request.context);
    vantrel_http_onResponseBody(request.session, 0, outcome.body.data(), outcome.body.size(),
                                request.context);

    // A success with status 204 is passed on as 204, and as 200 if the connector knows no status.
    // A 404 stays 404 and still completes without error, while a time-out turns into 408 and
    // completes with unknown.
    const bool answered = IsHttpAnswer(outcome.result);
    int32_t status = outcome.result;
    if (outcome.result == kHTTPSuccess) {
        status = outcome.httpStatus != 0 ? outcome.httpStatus : 200;
    } else if (!answered) {
        status = TransportStatus(outcome.result);
    }
    vantrel_http_onStatusLine(request.session, "HTTP/1.1", status, outcome.body.c_str(), request.context);
    // Completion goes last, once headers, body and status have been handed over.
    if (answered) {
        vantrel_http_onCompletion(request.session, vantrel::http_errc::none, "", request.context);
    } else {
        vantrel_http_onCompletion(request.session, vantrel::http_errc::unknown,
                                  outcome.failure.empty() ? outcome.body.c_str() : outcome.failure.c_str(),
                                  request.context);
    }
}
