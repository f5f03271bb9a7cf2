#pragma once
// One request on its way through the host. It ends at most once: completed, failed or cancelled;
// a cancellation that meets host calls still delivering data waits until the last one leaves.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>

#include "vantrel/core/http/Http.h"
#include "vantrel/core/transfer/TransferEngine.h"

namespace vantrel::transfer {

struct TransferResponse {
    http::Status status = 0;
    std::string reason;
    std::string message;
    std::string body;
    http::Headers headers;
    uint64_t bodySize = 0;
    std::error_code error{0, std::system_category()};
};

// Response-body chunks by position, handed on in order from position 0.
class TransferResponseData {
public:
    // A chunk at a position already held, or before what was handed on, is dropped and logged.
    void push(uint64_t position, std::string chunk);
    // The chunk at the next position, or an empty one; its position is written to *position.
    std::string takeNext(uint64_t* position = nullptr);
    std::string takeAll();

private:
    std::mutex mutex_;
    uint64_t next_ = 0;
    std::map<uint64_t, std::string> chunks_;
};

class TransferRequest {
public:
    virtual ~TransferRequest() = default;
    virtual void cancel() = 0;
    virtual bool perform(std::error_code& error) = 0;
    virtual void setCompletionHandler(std::function<void(const TransferResponse&)> handler) = 0;
    virtual void setStatusLineHandler(
        std::function<void(const std::string&, http::Status, const std::string&)> handler) = 0;
    virtual void setErrorHandler(std::function<void(const TransferResponse&)> handler) = 0;
    virtual void setCancellationHandler(std::function<void()> handler) = 0;
    virtual void setHeadersHandler(std::function<void(const http::Headers&)> handler) = 0;
    virtual void setBodyHandler(std::function<void(uint64_t, const std::string&)> handler) = 0;
};

class TransferImpl : public TransferRequest,
                     public TransferResponder,
                     public std::enable_shared_from_this<TransferImpl> {
public:
    TransferImpl(http::Request request, const std::shared_ptr<TransferEngine>& engine);

    void cancel() override;
    bool perform(std::error_code& error) override;
    // Handlers are set before perform.
    void setCompletionHandler(std::function<void(const TransferResponse&)> handler) override;
    void setStatusLineHandler(std::function<void(const std::string&, http::Status, const std::string&)> handler) override;
    void setErrorHandler(std::function<void(const TransferResponse&)> handler) override;
    void setCancellationHandler(std::function<void()> handler) override;
    void setHeadersHandler(std::function<void(const http::Headers&)> handler) override;
    void setBodyHandler(std::function<void(uint64_t, const std::string&)> handler) override;

    void onCompletion() override;
    void onCancellation() override;
    void onError(const std::error_code& code, const std::string& message) override;
    void onAddHeaders(http::Headers& headers) override;
    void onRequestBodyContentLength(uint64_t* length) override;
    void onRequestBody(uint64_t offset, char* buffer, uint64_t* count, uint64_t capacity) override;
    void onStatusLine(const std::string& version, http::Status status, const std::string& reason) override;
    void onResponseHeaders(const http::Headers& headers) override;
    void onResponseBody(uint64_t offset, const char* data, uint64_t size) override;

    uint64_t requestHandle() const { return requestHandle_.load(); }

private:
    class CallbackScope;
    bool setCompleted(bool isCancellation);
    void performCancel();
    void onErrorCompleted(const TransferResponse& response);
    // With a failure: the request ended without an answer, and the line says so instead of a status.
    void doLogMessage(const char* outcome, const std::error_code* failure = nullptr,
                      const std::string* message = nullptr);
    TransferResponse buildResponse();

    std::weak_ptr<TransferEngine> engine_;
    std::atomic<uint64_t> requestHandle_{0};
    const http::Request request_;
    std::mutex cancelMutex_;
    bool cancelRequested_ = false;
    mutable std::mutex scheduledMutex_;
    bool scheduled_ = false;
    std::mutex completionMutex_;
    bool completed_ = false;
    uint32_t outstandingCallbacks_ = 0;
    bool deferredIsCancellation_ = false;
    mutable std::mutex statusMutex_;
    http::Status status_ = 0;
    mutable std::mutex reasonMutex_;
    std::string reason_;
    mutable std::mutex headersMutex_;
    http::Headers responseHeaders_;
    TransferResponseData responseData_;
    std::function<void(const TransferResponse&)> completionHandler_;
    std::function<void(const TransferResponse&)> errorHandler_;
    std::function<void()> cancellationHandler_;
    std::function<void(const std::string&, http::Status, const std::string&)> statusLineHandler_;
    std::function<void(const http::Headers&)> headersHandler_;            // under completionMutex_
    std::function<void(uint64_t, const std::string&)> bodyHandler_;       // under completionMutex_
    std::atomic<bool> started_{false};
    std::atomic<int64_t> startTime_{0};  // steady clock, ns
};

}  // namespace vantrel::transfer
