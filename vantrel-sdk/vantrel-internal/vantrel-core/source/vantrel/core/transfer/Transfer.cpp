/*
 * Carries one request between the engine and the handlers set on it. Host calls that move data
 * enter a CallbackScope, which counts them and turns them away once the transfer has ended.
 * Completion, error and cancellation all meet in setCompleted, where the first to arrive wins. A
 * cancellation that finds data calls still inside is left for the last of them to run, while a
 * completion or an error goes ahead at once. Status, reason, headers and body chunks sit behind
 * separate mutexes until buildResponse gathers them.
 */
#include "vantrel/core/transfer/Transfer.h"

#include <cstring>
#include <sstream>

#include "vantrel/core/types/Log.h"
#include "vantrel/core/types/LogStream.h"

namespace vantrel::transfer {

namespace {

// Nanoseconds on the steady clock, so a change of the wall clock does not distort the latency.
int64_t steadyNow() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

LogStream apiTrace(LogLevel level, const char* function, int line, const std::string& text) {
    return std::move(LogStream("transfer", level, function, VANTREL_FILE, line) << text << LogStream::safeLogBegin);
}

}  // namespace

// Compares only start positions. With nothing handed on yet, chunks at 0 (10 bytes) and 5 are both
// accepted; the overlap shows in takeNext, once next_ has moved to 10.
void TransferResponseData::push(uint64_t position, std::string chunk) {
    std::lock_guard lock(mutex_);
    if (position < next_ || !chunks_.emplace(position, std::move(chunk)).second)
        VANTREL_LOG(error, "transfer", "Failed to add response data at position: " << position);
}

std::string TransferResponseData::takeNext(uint64_t* position) {
    std::lock_guard lock(mutex_);
    // A held chunk that begins inside what was handed on overlaps it; it is dropped.
    while (!chunks_.empty() && chunks_.begin()->first < next_) {
        VANTREL_LOG(error, "transfer", "Failed to add response data at position: " << chunks_.begin()->first);
        chunks_.erase(chunks_.begin());
    }
    // A gap gives an empty string, which callers read as "nothing more for now". With next_ at 10
    // and the first held chunk at 20, the chunk at 20 stays until the one at 10 has come.
    if (chunks_.empty() || chunks_.begin()->first != next_) return {};
    std::string chunk = std::move(chunks_.begin()->second);
    chunks_.erase(chunks_.begin());
    if (position) *position = next_;
    next_ += chunk.size();
    return chunk;
}

// Joins the chunks up to the first gap. Bytes already passed to a body handler have left the map,
// so they do not appear here.
std::string TransferResponseData::takeAll() {
    std::string all;
    for (std::string chunk = takeNext(); !chunk.empty(); chunk = takeNext()) all += chunk;
    return all;
}

// Counts a host call carrying data; refused once the transfer has completed.
class TransferImpl::CallbackScope {
public:
    explicit CallbackScope(TransferImpl& transfer) : transfer_(transfer) {
        // The check and the count share the mutex with setCompleted, so a call is either counted
        // before the transfer ends or refused after it.
        std::lock_guard lock(transfer_.completionMutex_);
        if (transfer_.completed_) return;
        ++transfer_.outstandingCallbacks_;
        entered_ = true;
    }
    ~CallbackScope() {
        if (!entered_) return;
        bool runCancel = false;
        {
            std::lock_guard lock(transfer_.completionMutex_);
            --transfer_.outstandingCallbacks_;
            // Once completed_ is set no new call can enter, so the count falls to 0 a single time
            // and the deferred cancellation runs once. It runs after the lock is released, because
            // the handler may come back into this transfer.
            runCancel = transfer_.deferredIsCancellation_ && transfer_.outstandingCallbacks_ == 0;
        }
        if (runCancel) {
            // An exception leaving a destructor would terminate the process.
            try {
                transfer_.performCancel();
            } catch (...) {
                VANTREL_LOG(error, "transfer", "Unexpected exception in deferred cancellation request="
                                                   << transfer_.requestHandle());
            }
        }
    }
    CallbackScope(const CallbackScope&) = delete;
    CallbackScope& operator=(const CallbackScope&) = delete;
    bool entered() const { return entered_; }

private:
    TransferImpl& transfer_;
    bool entered_ = false;
};

// Keeps the engine weakly: the engine's pending contexts own their responders, so a strong pointer
// back would keep both alive.
TransferImpl::TransferImpl(http::Request request, const std::shared_ptr<TransferEngine>& engine)
    : engine_(engine), request_(std::move(request)) {}

void TransferImpl::setCompletionHandler(std::function<void(const TransferResponse&)> handler) {
    completionHandler_ = std::move(handler);
}
void TransferImpl::setStatusLineHandler(
    std::function<void(const std::string&, http::Status, const std::string&)> handler) {
    statusLineHandler_ = std::move(handler);
}
void TransferImpl::setErrorHandler(std::function<void(const TransferResponse&)> handler) {
    errorHandler_ = std::move(handler);
}
void TransferImpl::setCancellationHandler(std::function<void()> handler) { cancellationHandler_ = std::move(handler); }
void TransferImpl::setHeadersHandler(std::function<void(const http::Headers&)> handler) {
    // setCompleted clears this handler and the body handler while host calls may be reading them,
    // hence the lock. The other handlers are read without one.
    std::lock_guard lock(completionMutex_);
    headersHandler_ = std::move(handler);
}
void TransferImpl::setBodyHandler(std::function<void(uint64_t, const std::string&)> handler) {
    std::lock_guard lock(completionMutex_);
    bodyHandler_ = std::move(handler);
}

bool TransferImpl::perform(std::error_code& error) {
    bool scheduled = false;
    if (auto engine = engine_.lock()) {
        uint64_t handle = 0;
        error = engine->sendRequest(request_.method, request_.url, shared_from_this(), &handle);
        requestHandle_.store(handle);
        // A handle of 0 counts as not scheduled even when the engine reports no error.
        scheduled = handle != 0 && error.value() == 0;
    } else {
        error = std::error_code(http_errc::unknown, vantrelHttpCategory());
    }
    VANTREL_LOG(info, "transfer", "Perform request=" << requestHandle() << " scheduled=" << (scheduled ? 1 : 0));
    std::lock_guard lock(scheduledMutex_);
    scheduled_ = scheduled;
    return scheduled;
}

// Asks the host to cancel and then ends the transfer itself, without waiting for the host's
// completion call. If that call also comes, setCompleted rejects the second ending.
void TransferImpl::cancel() {
    LogStream trace = apiTrace(LogLevel::info, __func__, __LINE__, "Cancelling request=" + std::to_string(requestHandle()));
    {
        std::lock_guard lock(completionMutex_);
        if (completed_) return;
    }
    {
        // Lets one caller through; a repeated or concurrent cancel returns here.
        std::lock_guard lock(cancelMutex_);
        if (cancelRequested_) return;
        cancelRequested_ = true;
    }
    bool scheduled;
    {
        std::lock_guard lock(scheduledMutex_);
        scheduled = scheduled_;
    }
    // The host has not accepted the request, or perform has not yet recorded that it did, so there
    // is no handle to cancel and the transfer ends locally.
    if (!scheduled) {
        onCancellation();
        return;
    }
    auto engine = engine_.lock();
    if (!engine) return;
    const std::error_code result = engine->cancelRequest(requestHandle());
    VANTREL_LOG(info, "transfer", "Cancellation returned rc=" << result.category().name() << ":" << result.value()
                                                              << " request=" << requestHandle());
    // The host declined to cancel, so the transfer stays open and can still end through the host's
    // own completion.
    if (result.value() == http_errc::cancel_ignored) return;
    // A rejected handle is expected when the completion arrived in the meantime, and then nothing
    // is left to do. Otherwise the cancellation still goes through below.
    if (result.value() == http_errc::invalid_input) {
        bool completed;
        {
            std::lock_guard lock(completionMutex_);
            completed = completed_;
        }
        if (completed) return;
        VANTREL_LOG(warn, "transfer",
                    "Cancellation rejected; no completion callback received; request=" << requestHandle());
    }
    onCancellation();
}

// Returns whether the caller should run its handler now. With one data call inside, a cancellation
// gets false and is left to that call's CallbackScope, while a completion or an error gets true.
// Whoever comes after the first ending gets false. Clearing the two handlers stops further
// delivery of headers and body.
bool TransferImpl::setCompleted(bool isCancellation) {
    std::lock_guard lock(completionMutex_);
    if (completed_) return false;
    headersHandler_ = nullptr;
    bodyHandler_ = nullptr;
    completed_ = true;
    if (outstandingCallbacks_ != 0) {
        VANTREL_LOG(warn, "transfer",
                    "Deferring completion due to outstanding callbacks; isCancellation=" << (isCancellation ? 1 : 0));
        deferredIsCancellation_ = isCancellation;
        return !isCancellation;
    }
    return true;
}

TransferResponse TransferImpl::buildResponse() {
    TransferResponse response;
    {
        std::lock_guard lock(statusMutex_);
        response.status = status_;
    }
    {
        std::lock_guard lock(reasonMutex_);
        response.reason = reason_;
    }
    {
        std::lock_guard lock(headersMutex_);
        response.headers = responseHeaders_;
    }
    response.body = responseData_.takeAll();
    response.bodySize = response.body.size();
    return response;
}

// The response is built before setCompleted decides. If building throws, completion goes on with a
// default response: status 0 and an empty body.
void TransferImpl::onCompletion() {
    doLogMessage("completed sucessfully");
    TransferResponse response;
    try {
        response = buildResponse();
    } catch (const std::exception& e) {
        VANTREL_LOG(error, "transfer", "Unexpected exception " << e.what() << "; request=" << requestHandle());
        response = TransferResponse();
    } catch (...) {
        VANTREL_LOG(error, "transfer", "Unexpected exception; request=" << requestHandle());
        response = TransferResponse();
    }
    if (setCompleted(false)) {
        VANTREL_LOG(debug, "transfer", "Normal-completion accepted; request=" << requestHandle());
        if (completionHandler_) completionHandler_(response);
    } else {
        VANTREL_LOG(info, "transfer", "Normal-completion rejected; already completed; request=" << requestHandle());
    }
}

// Reached from cancel() and from a host completion that reports a cancellation. A rejection can
// mean that the transfer had ended or that performCancel has been left to the last data call.
void TransferImpl::onCancellation() {
    doLogMessage("is cancelled");
    if (setCompleted(true)) {
        VANTREL_LOG(debug, "transfer", "Cancel-completion accepted; request=" << requestHandle());
        performCancel();
    } else {
        VANTREL_LOG(info, "transfer",
                    "Cancel-completion rejected; callbacks in progress or already completed; request="
                        << requestHandle());
    }
}

// Runs without completionMutex_ held, from onCancellation or from the last CallbackScope to leave.
void TransferImpl::performCancel() {
    LogStream trace =
        apiTrace(LogLevel::info, __func__, __LINE__, "Cancel callback; request=" + std::to_string(requestHandle()));
    if (cancellationHandler_) cancellationHandler_();
}

void TransferImpl::onError(const std::error_code& code, const std::string& message) {
    doLogMessage("completed with error", &code, &message);
    std::ostringstream text;
    text << "Error-completion errorCode=" << code.category().name() << ":" << code.value() << " errorMsg=" << message
         << " request=" << requestHandle();
    LogStream trace = apiTrace(LogLevel::info, __func__, __LINE__, text.str());
    {
        // An early way out that spares building the response; the binding decision is the
        // setCompleted call in onErrorCompleted.
        std::lock_guard lock(completionMutex_);
        if (completed_) return;
    }
    TransferResponse response;
    try {
        response = buildResponse();
        // A status line may have come in before the failure, so the status is reset. Headers and
        // body received so far stay in the response.
        response.status = 0;
        response.message = message;
        response.error = code;
    } catch (const std::exception& e) {
        VANTREL_LOG(error, "transfer", "Unexpected exception " << e.what() << "; request=" << requestHandle());
        return;
    } catch (...) {
        VANTREL_LOG(error, "transfer", "Unexpected exception; request=" << requestHandle());
        return;
    }
    onErrorCompleted(response);
}

// Handler exceptions stop here, so completionHandler in the engine still goes on to report the
// error to the engine's own handler.
void TransferImpl::onErrorCompleted(const TransferResponse& response) {
    LogStream trace =
        apiTrace(LogLevel::trace, __func__, __LINE__, "Error-completion request=" + std::to_string(requestHandle()));
    try {
        if (setCompleted(false)) {
            VANTREL_LOG(debug, "transfer", "Error-completion accepted request=" << requestHandle());
            if (errorHandler_) errorHandler_(response);
        } else {
            VANTREL_LOG(info, "transfer", "Error-completion rejected; already completed request=" << requestHandle());
        }
    } catch (const std::exception& e) {
        VANTREL_LOG(error, "transfer", "Unexpected exception " << e.what() << " request=" << requestHandle());
    } catch (...) {
        VANTREL_LOG(error, "transfer", "Unexpected exception request=" << requestHandle());
    }
}

// Copies status and reason under their locks and formats afterwards. Nanoseconds divided by 1000
// give microseconds: 2,500,000 becomes 2500. A failure message is cut to 256 characters.
void TransferImpl::doLogMessage(const char* outcome, const std::error_code* failure, const std::string* message) {
    if (!detail::admitting(LogLevel::info)) return;
    const int64_t latency = (steadyNow() - startTime_.load()) / 1000;
    http::Status status;
    {
        std::lock_guard lock(statusMutex_);
        status = status_;
    }
    std::string reason;
    {
        std::lock_guard lock(reasonMutex_);
        reason = reason_;
    }
    std::ostringstream statusText, verbText;
    http::statusName(statusText, status);
    http::methodName(verbText, request_.method);
    if (failure) {
        // No answer was taken: a status line the host reported on the way is not the service's.
        VANTREL_LOG(info, "transfer", "Request " << outcome << ". url=" << request_.url
                                                 << ", no answer: error=" << failure->category().name() << ":"
                                                 << failure->value() << " message=" << (message ? message->substr(0, 256) : "")
                                                 << ", verb=" << verbText.str() << ", latency=" << latency
                                                 << " microseconds");
        return;
    }
    VANTREL_LOG(info, "transfer", "Request " << outcome << ". url=" << request_.url << ", status=" << statusText.str()
                                             << ", reason=" << reason << ", verb=" << verbText.str()
                                             << ", latency=" << latency << " microseconds");
}

void TransferImpl::onAddHeaders(http::Headers& headers) {
    // The engine asks for the headers before sending and the host asks again later; the exchange
    // lets the first call alone set the start time.
    if (!started_.exchange(true)) startTime_.store(steadyNow());
    CallbackScope scope(*this);
    if (!scope.entered()) return;
    headers = request_.headers;
}

void TransferImpl::onRequestBodyContentLength(uint64_t* length) {
    CallbackScope scope(*this);
    if (!scope.entered()) return;
    *length = request_.body.size();
}

// Copies the part of the body that starts at offset. For a 100-byte body and a capacity of 64,
// offset 0 gives 64 bytes, offset 64 gives 36 and offset 100 gives 0, which marks the end. Testing
// offset against length first keeps the unsigned subtraction from wrapping.
void TransferImpl::onRequestBody(uint64_t offset, char* buffer, uint64_t* count, uint64_t capacity) {
    CallbackScope scope(*this);
    if (!scope.entered()) return;
    const uint64_t length = request_.body.size();
    const uint64_t n = offset < length ? std::min(length - offset, capacity) : 0;
    if (n) std::memcpy(buffer, request_.body.data() + offset, n);
    *count = n;
}

void TransferImpl::onStatusLine(const std::string& version, http::Status status, const std::string& reason) {
    CallbackScope scope(*this);
    if (!scope.entered()) return;
    {
        std::lock_guard lock(statusMutex_);
        status_ = status;
    }
    {
        std::lock_guard lock(reasonMutex_);
        reason_ = reason;
    }
    // Called with both locks released, so a handler that cancels can log the status without
    // blocking on them.
    if (statusLineHandler_) statusLineHandler_(version, status, reason);
}

void TransferImpl::onResponseHeaders(const http::Headers& headers) {
    CallbackScope scope(*this);
    if (!scope.entered()) return;
    http::Headers copy;
    {
        std::lock_guard lock(headersMutex_);
        responseHeaders_ = headers;
        copy = responseHeaders_;
    }
    // The handler is copied because setCompleted may clear the member at any moment, and it is
    // called unlocked so that it may cancel. This call is still counted then, so the cancellation
    // runs when scope is destroyed.
    std::function<void(const http::Headers&)> handler;
    {
        std::lock_guard lock(completionMutex_);
        handler = headersHandler_;
    }
    if (handler) handler(copy);
}

void TransferImpl::onResponseBody(uint64_t offset, const char* data, uint64_t size) {
    CallbackScope scope(*this);
    if (!scope.entered()) return;
    responseData_.push(offset, std::string(data, size));
    // Held through the whole drain: chunks brought by several threads reach the handler in order,
    // and completion waits until the loop is done. The mutex is not recursive, so a body handler
    // must not call cancel().
    std::unique_lock lock(completionMutex_);
    // Without a body handler the chunks stay in responseData_ for buildResponse.
    if (!bodyHandler_) return;
    // One call may deliver several chunks: if the chunk at 10 came before the 10-byte chunk at 0,
    // the arrival of the latter releases both.
    for (;;) {
        uint64_t position = 0;
        std::string chunk = responseData_.takeNext(&position);
        if (chunk.empty()) return;
        if (!bodyHandler_) throw std::runtime_error("body handler cleared by completion");
        bodyHandler_(position, chunk);
    }
}

}  // namespace vantrel::transfer
