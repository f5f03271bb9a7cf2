/*
 * Runs HTTP transfers and forwards their events to a responder, with a way to stop or wait for
 * each request. ExecutorImpl wraps a transfer in a RequestContext, installs handlers on it and
 * starts it. Each handler takes a callback guard before calling the responder, and the ending
 * handlers also mark the context completed, which wakes waiters. The context keeps two separate
 * locks, one for guards and the stopped flag, one for completion. RequestHandle stops its context
 * on destruction.
 */
#include "vantrel/core/transfer/Executor.h"

#include <sstream>

#include "vantrel/core/types/Log.h"
#include "vantrel/core/types/LogStream.h"

namespace vantrel::transfer {

namespace {

// Callback guards the calling thread holds, over every request context.
thread_local uint32_t threadGuards = 0;

LogStream apiTrace(const char* function, int line, const char* text) {
    return std::move(LogStream("http", LogLevel::info, function, VANTREL_FILE, line) << text << LogStream::safeLogBegin);
}

}  // namespace

// The stopped flag is tested and the guard counted under one lock, so a callback is either counted
// before stop() sets the flag or refused. A granted guard must be released on the same thread,
// because threadGuards is thread-local.
bool RequestContext::takeGuard() {
    std::lock_guard lock(callbackMutex_);
    if (stopped_) return false;
    ++activeCallbacks_;
    ++threadGuards;
    return true;
}

void RequestContext::releaseGuard() {
    {
        std::lock_guard lock(callbackMutex_);
        --activeCallbacks_;
        --threadGuards;
    }
    // The count changed under the lock, so a waiter cannot miss it; notifying after unlocking
    // spares the woken thread from blocking on the mutex.
    callbackChanged_.notify_all();
}

void RequestContext::markCompleted() {
    {
        std::lock_guard lock(completionMutex_);
        completed_ = true;
    }
    completionChanged_.notify_all();
}

bool RequestContext::isCompleted() {
    std::lock_guard lock(completionMutex_);
    return completed_;
}

void RequestContext::waitForCompletion() {
    LogStream trace = apiTrace(__func__, __LINE__, "wait for response");
    std::unique_lock lock(completionMutex_);
    completionChanged_.wait(lock, [this] { return completed_; });
}

// Does nothing once the request is completed. Otherwise it cancels, refuses new guards, waits for
// running callbacks and then marks completion, so waiters wake even if no ending event arrives.
void RequestContext::stop() {
    if (isCompleted()) return;
    // Runs before the flag is set and without the lock, so a cancellation handler called from
    // within cancel() can still take a guard and report to the responder.
    transfer_->cancel();
    {
        LogStream trace = apiTrace(__func__, __LINE__, "stop request context");
        std::unique_lock lock(callbackMutex_);
        stopped_ = true;
        // Guards of this thread (a stop from inside a callback) do not block it.
        callbackChanged_.wait(lock, [this] { return activeCallbacks_ <= threadGuards; });
    }
    markCompleted();
}

std::shared_ptr<RequestContext> ExecutorImpl::createContext(const http::Request& request) {
    std::ostringstream verb;
    http::methodName(verb, request.method);
    VANTREL_LOG(info, "http", "Request: " << verb.str() << " " << request.url);
    return std::make_shared<RequestContext>(std::make_shared<TransferImpl>(request, engine_));
}

// The responder is held by raw pointer and must outlive the callbacks. The context is captured
// weakly, since it owns the transfer that stores these handlers and a strong capture would form a
// cycle; events after its end are dropped.
void ExecutorImpl::executeRequestAsync(std::shared_ptr<RequestContext> context, http::Responder& responder) {
    std::weak_ptr<RequestContext> weak = context;
    http::Responder* target = &responder;
    // Forwards under a guard; `ends` marks the context completed whether or not it was granted.
    auto forward = [weak, target](bool ends, auto&& call) {
        auto locked = weak.lock();
        if (!locked) return;
        struct Release {
            RequestContext* context;
            ~Release() {
                if (context) context->releaseGuard();
            }
        };
        struct Complete {
            RequestContext* context;
            ~Complete() {
                if (context) context->markCompleted();
            }
        } complete{ends ? locked.get() : nullptr};
        // complete is declared before this check, so a refused ending event still marks
        // completion. Destructors run in reverse: the guard is released first, then completion is
        // marked, and locked keeps the context alive through both, even if the responder throws.
        if (!locked->takeGuard()) return;
        Release release{locked.get()};
        call(*target);
    };
    auto& transfer = *context->transfer_;
    transfer.setStatusLineHandler([forward](const std::string&, http::Status status, const std::string&) {
        forward(false, [&](http::Responder& r) { r.onStatusLine(status); });
    });
    transfer.setHeadersHandler(
        [forward](const http::Headers& headers) { forward(false, [&](http::Responder& r) { r.onResponseHeaders(headers); }); });
    transfer.setBodyHandler([forward](uint64_t offset, const std::string& chunk) {
        forward(false, [&](http::Responder& r) { r.onResponseBody(offset, chunk.data(), chunk.size()); });
    });
    transfer.setCompletionHandler(
        [forward](const TransferResponse&) { forward(true, [&](http::Responder& r) { r.onCompletion(); }); });
    transfer.setErrorHandler([forward](const TransferResponse& response) {
        forward(true, [&](http::Responder& r) {
            r.onFailureText(response.message);
            r.onError(response.error);
        });
    });
    transfer.setCancellationHandler([forward] {
        forward(true, [&](http::Responder& r) {
            r.onError(std::error_code(http_errc::cancelled, vantrelHttpCategory()));
        });
    });

    std::error_code error(0, std::system_category());
    if (!transfer.perform(error)) {
        // An ending handler has already run in this case, and reporting here would give the
        // responder a second ending.
        if (context->isCompleted()) return;  // the host ended it inside its hook
        VANTREL_LOG(error, "http", "Request failed synchronously!");
        try {
            responder.onError(error);
        } catch (...) {
            // Waiters must be released even when the responder throws.
            context->markCompleted();
            throw;
        }
        context->markCompleted();
    }
}

// Stops the request before letting go of the responder and the context. Exceptions are logged and
// swallowed, since one leaving a destructor would terminate the program.
RequestHandle::~RequestHandle() {
    try {
        if (context_) context_->stop();
    } catch (const std::exception& e) {
        VANTREL_LOG(error, "http", "Exception while stopping a request: " << e.what());
    } catch (...) {
        VANTREL_LOG(error, "http", "Unknown exception while stopping a request");
    }
    responder_.reset();
    context_.reset();
}

// Blocks until an ending event or a stop marks completion; without a context it returns at once.
// Do not call it from this request's own ending callback, because completion is marked only after
// that callback returns.
http::Response RequestHandle::waitForResponse() {
    if (context_) context_->waitForCompletion();
    return response;
}

void RequestHandle::stop() {
    if (context_) context_->stop();
}

}  // namespace vantrel::transfer
