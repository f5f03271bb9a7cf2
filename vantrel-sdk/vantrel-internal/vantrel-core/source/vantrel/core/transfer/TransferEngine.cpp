/*
 * Connects the host's HTTP hooks to the transfers. sendRequest registers a context under a numeric
 * token and gives the host that token; the host's calls bring it back, and validateContext turns
 * it into the context and a live engine before a responder is reached. The context stays in the
 * registry and in the engine's pending_ map until the completion call, when release drops both
 * entries. Hooks and factory are shared by the whole process, and the new-session hook has to be
 * set before instance() is called.
 */
#include "vantrel/core/transfer/TransferEngine.h"

#include <cstring>
#include <sstream>
#include <unordered_map>

#include "vantrel/core/types/Log.h"
#include "vantrel/core/utils/Exceptions.h"
#include "vantrel/core/utils/HostCall.h"
#include "vantrel/core/utils/Wait.h"

namespace vantrel::transfer {

// One request in the host's hands. The host sees only its token.
struct HostTransferContext {
    // Written under the engine's mutex once the send hook has returned; 0 until then.
    uint64_t requestHandle = 0;
    // Set by release when the completion came before sendRequest had put the context into
    // pending_.
    bool completed = false;  // under the engine's mutex
    // The headers were not handed over (too many for the host's slots): whatever the host reports,
    // the request fails.
    std::atomic<bool> headersRefused{false};
    // Weak because the engine owns its contexts through pending_; a strong pointer would keep both
    // alive.
    std::weak_ptr<TransferEngineImpl> engine;
    // Keeps the transfer alive while the host still works on it, even if the caller has let go.
    std::shared_ptr<TransferResponder> responder;
    uintptr_t token = 0;
};

namespace {

// Atomic because the host may set a hook while another thread is reading it.
std::atomic<vantrel_http_new_session_callback> newSessionCell{nullptr};
std::atomic<vantrel_http_delete_session_callback> deleteSessionCell{nullptr};
std::atomic<vantrel_http_send_request_callback> sendRequestCell{nullptr};
std::atomic<vantrel_http_cancel_request_callback> cancelRequestCell{nullptr};

// The live contexts by token. Tokens are never reused, so a stale one finds nothing.
struct Registry {
    std::mutex mutex;
    std::unordered_map<uintptr_t, std::shared_ptr<HostTransferContext>> contexts;
    // Starts at 1 because the token travels as a pointer, and validateContext takes a null one as
    // no context.
    uintptr_t next = 1;

    uintptr_t add(const std::shared_ptr<HostTransferContext>& context) {
        std::lock_guard lock(mutex);
        // The token is written before the context becomes findable, so whoever finds it sees the
        // final value.
        context->token = next++;
        contexts.emplace(context->token, context);
        return context->token;
    }
    void remove(uintptr_t token) {
        // Declared before the lock and so destroyed after it: freeing a context may destroy its
        // responder, and that should not happen inside the registry's mutex.
        std::shared_ptr<HostTransferContext> dropped;
        std::lock_guard lock(mutex);
        auto found = contexts.find(token);
        if (found == contexts.end()) return;
        dropped = std::move(found->second);
        contexts.erase(found);
    }
    std::shared_ptr<HostTransferContext> find(uintptr_t token) {
        std::lock_guard lock(mutex);
        auto found = contexts.find(token);
        return found == contexts.end() ? nullptr : found->second;
    }
};

Registry& registry() {
    // Deliberately not destroyed, so host calls and engine destructors that run during process
    // exit still find a valid registry.
    static auto* instance = new Registry();
    return *instance;
}

std::mutex factoryMutex;
TransferEngine::Factory& factory() {
    static auto* instance = new TransferEngine::Factory();
    return *instance;
}

// GET maps to 2 and POST to 1. Another method is logged and sent with the value for GET.
uint32_t toVantrelVerb(http::Method method) {
    if (method == http::method::GET) return 2;
    if (method == http::method::POST) return 1;
    VANTREL_LOG(error, "transfer", "Unrecognized HTTP verb " << [&] {
        std::ostringstream text;
        http::methodName(text, method);
        return text.str();
    }());
    return 2;
}

struct Validated {
    std::shared_ptr<HostTransferContext> context;
    std::shared_ptr<TransferEngineImpl> engine;  // kept alive for the call
    explicit operator bool() const { return context && engine; }
};

// Gives an empty result unless the token is registered, its engine is alive and the session is
// that engine's own. Callers must test the result before using either pointer. The engine pointer
// also keeps the engine from being destroyed in the middle of a call.
Validated validateContext(vantrel_http_session_handle session, vantrel_http_request_context token) {
    Validated result;
    auto context = token ? registry().find(reinterpret_cast<uintptr_t>(token)) : nullptr;
    if (!context) {
        VANTREL_LOG(error, "transfer", "No context!");
        return result;
    }
    auto engine = context->engine.lock();
    if (!engine) {
        VANTREL_LOG(error, "transfer", "No TransferEngineImpl in context");
        return result;
    }
    if (engine->session() != session) {
        VANTREL_LOG(error, "transfer", "Mismatch in session");
        return result;
    }
    result.context = std::move(context);
    result.engine = std::move(engine);
    return result;
}

// A header name for a log line, cut short.
std::string shownName(const std::string& name) { return name.size() > 64 ? name.substr(0, 64) + "..." : name; }

// The first header whose name or value does not fit its slot; null when all fit.
const std::string* oversizeHeader(const http::Headers& headers) {
    // One byte of each slot is kept for the terminating null, so a slot of 64 bytes would take 63
    // characters. The returned pointer refers into the caller's headers and is valid as long as
    // they are.
    for (const auto& [name, value] : headers)
        if (name.size() > sizeof(vantrel_http_request_header::name) - 1 ||
            value.size() > sizeof(vantrel_http_request_header::value) - 1)
            return &name;
    return nullptr;
}

}  // namespace

namespace hook {
vantrel_http_new_session_callback getNewSessionCallback() { return newSessionCell.load(); }
vantrel_http_delete_session_callback getDeleteSessionCallback() { return deleteSessionCell.load(); }
vantrel_http_send_request_callback getSendRequestCallback() { return sendRequestCell.load(); }
vantrel_http_cancel_request_callback getCancelRequestCallback() { return cancelRequestCell.load(); }
}  // namespace hook

// Opens a new session on each call and passes it to the factory's engine or, without a factory, to
// a TransferEngineImpl, which deletes the session when it is destroyed.
std::shared_ptr<TransferEngine> TransferEngine::instance() {
    auto newSession = hook::getNewSessionCallback();
    if (!newSession)
        throw std::system_error(std::error_code(errc::http_callback_not_set, vantrelCategory()),
                                "http new session callback not set");
    vantrel_http_session_handle session = [&] {
        utils::HostCallScope inHost;
        return newSession();
    }();
    if (!session)
        throw std::system_error(std::error_code(errc::http_session_creation_failed, vantrelCategory()),
                                "failed to create http session");
    Factory made;
    {
        // The factory is copied out and called without the mutex, so it may itself call
        // setFactory.
        std::lock_guard lock(factoryMutex);
        made = factory();
    }
    if (made) return made(session);
    return std::make_shared<TransferEngineImpl>(session);
}

void TransferEngine::setFactory(Factory newFactory) {
    std::lock_guard lock(factoryMutex);
    factory() = std::move(newFactory);
}

TransferEngineImpl::TransferEngineImpl(vantrel_http_session_handle session) : session_(session) {
    VANTREL_LOG(trace, "transfer", "In TransferEngineImpl");
}

// Deletes the host session first, then retires the tokens still pending. By now the contexts' weak
// pointers to this engine have expired, so a host call made during the deletion is turned away by
// validateContext.
TransferEngineImpl::~TransferEngineImpl() {
    VANTREL_LOG(trace, "transfer", "In ~TransferEngineImpl");
    if (auto deleteSession = hook::getDeleteSessionCallback()) {
        utils::exceptionSafeWrapper([&] {
            utils::HostCallScope inHost;
            deleteSession(session_);
        });
    } else {
        VANTREL_LOG(warn, "transfer", "http delete session callback not set");
    }
    std::map<uint64_t, std::shared_ptr<HostTransferContext>> left;
    {
        // The map is emptied under the lock, while the registry is cleaned and the contexts are
        // freed outside it.
        std::lock_guard lock(mutex_);
        left.swap(pending_);
    }
    for (auto& [handle, context] : left) registry().remove(context->token);
}

std::error_code TransferEngineImpl::sendRequest(http::Method method, const std::string& url,
                                                const std::shared_ptr<TransferResponder>& responder,
                                                uint64_t* requestHandle) {
    // Counted before accepting_ is read. In the opposite order, stop() could see a count of 0 and
    // return while a send that had passed the check was still on its way to the host.
    ++activeSendCalls_;
    // Lowers the count on every way out, including the exceptions thrown below.
    struct Leave {
        std::atomic<uint32_t>& count;
        ~Leave() { --count; }
    } leave{activeSendCalls_};

    if (!accepting_.load()) return {http_errc::offline, vantrelHttpCategory()};
    auto send = hook::getSendRequestCallback();
    if (!send)
        throw std::system_error(std::error_code(errc::http_callback_not_set, vantrelCategory()),
                                "http send request callback not set");

    // A request that cannot carry all its headers (an API key, say) is failed here: the host is
    // never asked to send it, and the caller keeps what it was sending.
    http::Headers headers;
    // These headers serve the size check only; the host fetches them again through
    // requestHeadersHandler.
    responder->onAddHeaders(headers);
    if (const std::string* name = oversizeHeader(headers)) {
        VANTREL_LOG(error, "transfer", "Request not sent: header too long for its slot: " << shownName(*name));
        return {http_errc::invalid_input, vantrelHttpCategory()};
    }

    auto context = std::make_shared<HostTransferContext>();
    context->engine = weak_from_this();
    context->responder = responder;
    // Registered before the hook runs, because the host may call back with the token before the
    // hook returns.
    const uintptr_t token = registry().add(context);
    // Takes the token back on every way out unless the context has reached pending_, from where
    // release or the engine's destructor retires it.
    struct Unregister {
        uintptr_t token;
        bool armed = true;
        ~Unregister() {
            if (armed) registry().remove(token);
        }
    } unregister{token};

    const uint32_t verb = toVantrelVerb(method);
    const vantrel_http_error result = [&] {
        utils::HostCallScope inHost;
        return send(session_, verb, url.c_str(), 2, reinterpret_cast<vantrel_http_request_context>(token),
                    requestHandle);
    }();

    {
        // Settles the race with a completion that arrives during the send. If the host completes
        // inside the hook, release finds no pending entry and sets completed; this block then
        // skips the insertion and Unregister removes the token. Otherwise the context goes into
        // pending_ and the token stays valid.
        std::lock_guard lock(mutex_);
        context->requestHandle = *requestHandle;
        if (result == 0 && !context->completed) {
            if (pending_.emplace(context->requestHandle, context).second) {
                unregister.armed = false;
            } else {
                VANTREL_LOG(error, "transfer", "Request handle already in use; request=" << context->requestHandle);
            }
        }
    }
    // A refusal by the host goes to the engine-wide handler as well as to the caller. The offline
    // and header-size failures above are just returned. The lock is released by now, so the
    // handler may use the engine.
    if (result != 0) reportError({result, vantrelHttpCategory()}, "failed to send request");
    return {result, vantrelHttpCategory()};
}

// Passes the host's answer back unchanged. The pending entry stays, since the context is retired
// by the completion call or with the engine.
std::error_code TransferEngineImpl::cancelRequest(uint64_t requestHandle) {
    auto cancel = hook::getCancelRequestCallback();
    if (!cancel)
        throw std::system_error(std::error_code(errc::http_callback_not_set, vantrelCategory()),
                                "http cancel request callback not set");
    utils::HostCallScope inHost;
    return {cancel(session_, requestHandle), vantrelHttpCategory()};
}

void TransferEngineImpl::start() { accepting_.exchange(true); }

// Closes the gate before waiting, so the number of sends can drain. Requests already handed to the
// host are neither waited for nor cancelled. Must not be called from inside a send, whose own
// count would still be held.
void TransferEngineImpl::stop() {
    accepting_.exchange(false);
    utils::waitFor("active send calls", [this] { return activeSendCalls_.load() == 0; });
}

void TransferEngineImpl::setErrorHandler(ErrorHandler handler) {
    std::lock_guard lock(errorMutex_);
    errorHandler_ = std::move(handler);
}

size_t TransferEngineImpl::pendingCount() const {
    std::lock_guard lock(mutex_);
    return pending_.size();
}

// Retires a context after its completion call.
void TransferEngineImpl::release(const std::shared_ptr<HostTransferContext>& context) {
    // Outlives the lock below, so the engine's mutex is free before the registry's is taken and
    // before the context can be destroyed.
    std::shared_ptr<HostTransferContext> dropped;
    {
        std::lock_guard lock(mutex_);
        auto found = pending_.find(context->requestHandle);
        // Comparing the context as well as the handle protects another request that is stored
        // under the same handle.
        if (found != pending_.end() && found->second == context) {
            dropped = std::move(found->second);
            pending_.erase(found);
        } else {
            // sendRequest has not stored the context yet; the flag tells it not to, and the token
            // is then removed there.
            context->completed = true;
            return;
        }
    }
    registry().remove(dropped->token);
}

void TransferEngineImpl::reportError(const std::error_code& code, const std::string& message) {
    ErrorHandler handler;
    {
        std::lock_guard lock(errorMutex_);
        // Copied so that the handler runs unlocked and may call setErrorHandler.
        handler = errorHandler_;
    }
    if (handler) handler(code, message);
}

// Fills the host's slots with all the headers or with none. On a refusal the count is 0 and
// headersRefused is set, which completionHandler later turns into an error even if the host
// reports success.
void requestHeadersHandler(vantrel_http_session_handle session, vantrel_http_request_header* headers,
                           uint32_t capacity, uint32_t* count, vantrel_http_request_context token) {
    auto valid = validateContext(session, token);
    if (!valid) return;
    http::Headers filled;
    try {
        valid.context->responder->onAddHeaders(filled);
    } catch (...) {
        VANTREL_LOG(error, "transfer", "Unexpected Exception in Responder::onAddHeaders");
        return;
    }
    *count = 0;
    // With 12 headers for 10 slots nothing is written. The log lists names without values, since a
    // value may be a key.
    if (filled.size() > capacity) {
        std::ostringstream names;
        for (const auto& entry : filled) names << ' ' << shownName(entry.first);
        VANTREL_LOG(error, "transfer", "Request headers refused, the request fails: " << filled.size() << " headers for "
                                                                                      << capacity << " slots; names:"
                                                                                      << names.str());
        valid.context->headersRefused = true;
        return;
    }
    // Checked before the host was asked to send; kept for a responder whose headers changed since.
    if (const std::string* name = oversizeHeader(filled)) {
        VANTREL_LOG(error, "transfer", "Request headers refused, the request fails: header too long for its slot: "
                                           << shownName(*name));
        valid.context->headersRefused = true;
        return;
    }
    uint32_t written = 0;
    for (const auto& [name, value] : filled) {
        vantrel_http_request_header& slot = headers[written++];
        // The extra byte copies the terminating null; oversizeHeader has made sure that it fits.
        std::memcpy(slot.name, name.c_str(), name.size() + 1);
        std::memcpy(slot.value, value.c_str(), value.size() + 1);
    }
    *count = written;
}

// When the context is not valid, *length is left as the host set it.
void requestBodyLengthHandler(vantrel_http_session_handle session, uint64_t* length,
                              vantrel_http_request_context token) {
    auto valid = validateContext(session, token);
    if (!valid) return;
    try {
        valid.context->responder->onRequestBodyContentLength(length);
    } catch (...) {
        VANTREL_LOG(error, "transfer", "Unexpected Exception in Responder::onRequestBodyContentLength");
    }
}

void requestBodyHandler(vantrel_http_session_handle session, uint64_t offset, char* buffer, uint64_t* count,
                        uint64_t size, vantrel_http_request_context token) {
    auto valid = validateContext(session, token);
    if (!valid) return;
    try {
        // The host's size is the capacity of its buffer; the number of bytes written comes back in
        // *count.
        valid.context->responder->onRequestBody(offset, buffer, count, size);
    } catch (...) {
        VANTREL_LOG(error, "transfer", "Unexpected Exception in Responder::onRequestBody");
    }
}

void responseStatusHandler(vantrel_http_session_handle session, const char* version, int32_t status,
                           const char* reason, vantrel_http_request_context token) {
    auto valid = validateContext(session, token);
    if (!valid) return;
    try {
        // A null version or reason becomes an empty string, because a std::string cannot be built
        // from null.
        valid.context->responder->onStatusLine(version ? version : "", status, reason ? reason : "");
    } catch (...) {
        VANTREL_LOG(error, "transfer", "Unexpected Exception in Responder::onStatusLine");
    }
}

void responseHeadersHandler(vantrel_http_session_handle session, const vantrel_http_response_header* headers,
                            int32_t count, vantrel_http_request_context token) {
    auto valid = validateContext(session, token);
    if (!valid) return;
    try {
        http::Headers map;
        // Entries with a null name or value are skipped. A count of 0 or less gives an empty set,
        // and the responder is still called.
        for (int32_t i = 0; i < count; ++i)
            if (headers[i].name && headers[i].value) map.emplace(headers[i].name, headers[i].value);
        valid.context->responder->onResponseHeaders(map);
    } catch (...) {
        VANTREL_LOG(error, "transfer", "Unexpected Exception in Responder::onResponseHeaders");
    }
}

void responseBodyHandler(vantrel_http_session_handle session, uint64_t offset, const char* data, uint64_t size,
                         vantrel_http_request_context token) {
    auto valid = validateContext(session, token);
    if (!valid) return;
    try {
        // TransferImpl copies the bytes before it passes them on and puts chunks in order by
        // offset, so they may arrive out of order.
        valid.context->responder->onResponseBody(offset, data, size);
    } catch (...) {
        VANTREL_LOG(error, "transfer", "Unexpected Exception in Responder::onResponseBody");
    }
}

// Ends the request in one of four ways, then retires its context. Refused headers matter only when
// the host reports success; a cancellation or a failure keeps its own code. Failures reported by
// the host also reach the engine-wide handler, after the responder.
void completionHandler(vantrel_http_session_handle session, uint32_t result, const char* message,
                       vantrel_http_request_context token) {
    auto valid = validateContext(session, token);
    if (!valid) return;
    try {
        if (result == 0 && valid.context->headersRefused.load()) {
            // Sent without the headers it needed: whatever came back does not count.
            const std::error_code code(http_errc::invalid_input, vantrelHttpCategory());
            valid.context->responder->onError(code, "request headers were not handed over");
        } else if (result == http_errc::cancelled) {
            valid.context->responder->onCancellation();
        } else if (result == 0) {
            valid.context->responder->onCompletion();
        } else {
            const std::error_code code(static_cast<int>(result), vantrelHttpCategory());
            const std::string text = message ? message : "";
            valid.context->responder->onError(code, text);
            valid.engine->reportError(code, text);
        }
    } catch (...) {
        VANTREL_LOG(error, "transfer", "Unexpected Exception in Responder::onCompletion");
    }
    // Outside the try block so that it runs even when the responder throws; otherwise the context
    // would stay registered and pending.
    valid.engine->release(valid.context);
}

}  // namespace vantrel::transfer

using namespace vantrel;

namespace {
// The host-to-SDK functions: the public functions' exception conversion, its result discarded.
template <class F>
void hostCall(F&& body) noexcept {
    // A C++ exception must not pass into the C caller, and under noexcept it would end the
    // process. This also catches what is thrown outside the handlers' own try blocks, such as in
    // validateContext.
    try {
        body();
    } catch (...) {
        utils::exceptionToVantrelError();
    }
}
}  // namespace

extern "C" {

// Engines do not store hooks but read them at each use, so a replaced send, cancel or delete hook
// also applies to engines that already exist. A null callback unsets the hook.
void vantrel_http_setNewSessionCallback(vantrel_http_new_session_callback callback) {
    transfer::newSessionCell.exchange(callback);
}
void vantrel_http_setDeleteSessionCallback(vantrel_http_delete_session_callback callback) {
    transfer::deleteSessionCell.exchange(callback);
}
void vantrel_http_setSendRequestCallback(vantrel_http_send_request_callback callback) {
    transfer::sendRequestCell.exchange(callback);
}
void vantrel_http_setCancelRequestCallback(vantrel_http_cancel_request_callback callback) {
    transfer::cancelRequestCell.exchange(callback);
}

// The capacity counts header slots, not bytes.
void vantrel_http_onRequestHeaders(vantrel_http_session_handle session, vantrel_http_request_header* headers,
                                   uint32_t capacity, uint32_t* count, vantrel_http_request_context context) {
    hostCall([&] { transfer::requestHeadersHandler(session, headers, capacity, count, context); });
}
void vantrel_http_onRequestBodyContentLength(vantrel_http_session_handle session, uint64_t* length,
                                             vantrel_http_request_context context) {
    hostCall([&] { transfer::requestBodyLengthHandler(session, length, context); });
}
void vantrel_http_onRequestBody(vantrel_http_session_handle session, uint64_t offset, char* buffer,
                                uint64_t* count, uint64_t size, vantrel_http_request_context context) {
    hostCall([&] { transfer::requestBodyHandler(session, offset, buffer, count, size, context); });
}
void vantrel_http_onStatusLine(vantrel_http_session_handle session, const char* version, int32_t status,
                               const char* reason, vantrel_http_request_context context) {
    hostCall([&] { transfer::responseStatusHandler(session, version, status, reason, context); });
}
void vantrel_http_onResponseHeaders(vantrel_http_session_handle session, const vantrel_http_response_header* headers,
                                    int32_t count, vantrel_http_request_context context) {
    hostCall([&] { transfer::responseHeadersHandler(session, headers, count, context); });
}
void vantrel_http_onResponseBody(vantrel_http_session_handle session, uint64_t offset, const char* data,
                                 uint64_t size, vantrel_http_request_context context) {
    hostCall([&] { transfer::responseBodyHandler(session, offset, data, size, context); });
}
// The last call for a context. Its token is retired on return or, if the send hook is still
// running, when sendRequest finishes.
void vantrel_http_onCompletion(vantrel_http_session_handle session, uint32_t result, const char* message,
                               vantrel_http_request_context context) {
    hostCall([&] { transfer::completionHandler(session, result, message, context); });
}

}  // extern "C"
