/*
 * Declares both sides of a transfer: requests go down through sendRequest with a responder
 * attached, and the host's calls come back up through the free handler functions, which receive a
 * session and a request context. The default engine shares ownership of the contexts still in
 * flight in a map, so a host call arriving later can still be matched to its responder. Stopping
 * closes the engine to new sends and waits for send hooks already entered, and starting opens it
 * again.
 */
#pragma once
// The transfer engine: hands each transfer to the host's send hook and routes the host's calls
// for it back to the transfer's responder.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>

#include "vantrel/core/http/Http.h"
#include "vantrel/core/transfer/HostHttp.h"

namespace vantrel::transfer {

class TransferResponder {
public:
    virtual ~TransferResponder() = default;
    virtual void onCompletion() = 0;
    virtual void onCancellation() = 0;
    virtual void onError(const std::error_code& code, const std::string& message) = 0;
    virtual void onAddHeaders(http::Headers& headers) = 0;
    virtual void onRequestBodyContentLength(uint64_t* length) = 0;
    // The host pulls the body by offset: count takes the number of bytes written to buffer, and a
    // count of 0 marks the end of the body.
    virtual void onRequestBody(uint64_t offset, char* buffer, uint64_t* count, uint64_t capacity) = 0;
    virtual void onStatusLine(const std::string& version, http::Status status, const std::string& reason) = 0;
    virtual void onResponseHeaders(const http::Headers& headers) = 0;
    // Host chunks may come out of order or from several threads, so the offset, not the order of
    // calls, gives a chunk its place.
    virtual void onResponseBody(uint64_t offset, const char* data, uint64_t size) = 0;
};

class TransferEngine {
public:
    using ErrorHandler = std::function<void(const std::error_code&, const std::string&)>;
    // Makes the engine over a new host session; installed by code that needs another engine.
    using Factory = std::function<std::shared_ptr<TransferEngine>(vantrel_http_session_handle)>;

    virtual ~TransferEngine() = default;
    // A missing send hook is thrown as std::system_error rather than returned, so callers need to
    // handle both ways of failing.
    virtual std::error_code sendRequest(http::Method method, const std::string& url,
                                        const std::shared_ptr<TransferResponder>& responder,
                                        uint64_t* requestHandle) = 0;
    virtual std::error_code cancelRequest(uint64_t requestHandle) = 0;
    virtual void start() = 0;
    virtual void stop() = 0;
    virtual void setErrorHandler(ErrorHandler handler) = 0;

    // Throws std::system_error (vantrel_error 7 or 8) when the host gives no session.
    static std::shared_ptr<TransferEngine> instance();
    // An empty factory restores the default engine.
    static void setFactory(Factory factory);
};

struct HostTransferContext;

// Must be owned by a std::shared_ptr, since shared_from_this throws std::bad_weak_ptr without one;
// a factory should therefore use make_shared.
class TransferEngineImpl : public TransferEngine, public std::enable_shared_from_this<TransferEngineImpl> {
public:
    explicit TransferEngineImpl(vantrel_http_session_handle session);
    // Hands the session back through the host's delete hook; when that hook is not set, the
    // destructor logs this and carries on.
    ~TransferEngineImpl() override;

    std::error_code sendRequest(http::Method method, const std::string& url,
                                const std::shared_ptr<TransferResponder>& responder, uint64_t* requestHandle) override;
    std::error_code cancelRequest(uint64_t requestHandle) override;
    void start() override;
    void stop() override;
    void setErrorHandler(ErrorHandler handler) override;

    vantrel_http_session_handle session() const { return session_; }
    size_t pendingCount() const;

    // Ends the context's request in the engine: the pending entry goes, or the running send is told.
    void release(const std::shared_ptr<HostTransferContext>& context);
    void reportError(const std::error_code& code, const std::string& message);

private:
    const vantrel_http_session_handle session_;
    mutable std::mutex errorMutex_;
    ErrorHandler errorHandler_;
    // Holding a shared pointer keeps a context alive while the host may still call for it. Once
    // its entry is gone, a repeated completion finds no context and is ignored.
    std::map<uint64_t, std::shared_ptr<HostTransferContext>> pending_;
    mutable std::mutex mutex_;
    std::atomic<bool> accepting_{true};
    // Counts sends now inside the host's hook, which lets stop wait until the last one has
    // returned.
    std::atomic<uint32_t> activeSendCalls_{0};
};

// The bodies behind the host's seven calls.
void requestHeadersHandler(vantrel_http_session_handle session, vantrel_http_request_header* headers,
                           uint32_t capacity, uint32_t* count, vantrel_http_request_context context);
void requestBodyLengthHandler(vantrel_http_session_handle session, uint64_t* length,
                              vantrel_http_request_context context);
void requestBodyHandler(vantrel_http_session_handle session, uint64_t offset, char* buffer, uint64_t* count,
                        uint64_t size, vantrel_http_request_context context);
void responseStatusHandler(vantrel_http_session_handle session, const char* version, int32_t status,
                           const char* reason, vantrel_http_request_context context);
void responseHeadersHandler(vantrel_http_session_handle session, const vantrel_http_response_header* headers,
                            int32_t count, vantrel_http_request_context context);
void responseBodyHandler(vantrel_http_session_handle session, uint64_t offset, const char* data, uint64_t size,
                         vantrel_http_request_context context);
void completionHandler(vantrel_http_session_handle session, uint32_t result, const char* message,
                       vantrel_http_request_context context);

}  // namespace vantrel::transfer
