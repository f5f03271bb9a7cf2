#pragma once
// The request executor: runs one transfer for a responder, keeps responder calls away from a
// responder whose request was stopped, and offers a blocking wait.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "vantrel/core/http/Http.h"
#include "vantrel/core/transfer/Transfer.h"
#include "vantrel/core/transfer/TransferEngine.h"

namespace vantrel::transfer {

class RequestContext {
public:
    explicit RequestContext(std::shared_ptr<TransferImpl> transfer) : transfer_(std::move(transfer)) {}

    void waitForCompletion();
    // Ends the request from the caller's side; callable from inside a responder callback except
    // onResponseBody.
    void stop();
    bool isCompleted();

private:
    friend class ExecutorImpl;
    bool takeGuard();
    void releaseGuard();
    void markCompleted();

    std::shared_ptr<TransferImpl> transfer_;
    bool completed_ = false;
    std::mutex completionMutex_;
    std::condition_variable completionChanged_;
    std::mutex callbackMutex_;
    std::condition_variable callbackChanged_;
    uint32_t activeCallbacks_ = 0;
    bool stopped_ = false;
};

class Executor {
public:
    virtual ~Executor() = default;
    virtual std::shared_ptr<RequestContext> createContext(const http::Request& request) = 0;
    virtual void executeRequestAsync(std::shared_ptr<RequestContext> context, http::Responder& responder) = 0;
};

class ExecutorImpl : public Executor {
public:
    explicit ExecutorImpl(std::shared_ptr<TransferEngine> engine) : engine_(std::move(engine)) {}
    std::shared_ptr<RequestContext> createContext(const http::Request& request) override;
    void executeRequestAsync(std::shared_ptr<RequestContext> context, http::Responder& responder) override;

private:
    std::shared_ptr<TransferEngine> engine_;
};

class RequestHandle {
public:
    RequestHandle() = default;
    RequestHandle(const RequestHandle&) = delete;
    RequestHandle& operator=(const RequestHandle&) = delete;
    // Stops the request first; never lets an exception out.
    ~RequestHandle();

    void setResponder(std::unique_ptr<http::Responder> responder) { responder_ = std::move(responder); }
    void setContext(std::shared_ptr<RequestContext> context) { context_ = std::move(context); }
    http::Responder* responder() const { return responder_.get(); }
    const std::shared_ptr<RequestContext>& context() const { return context_; }
    http::Response waitForResponse();
    void stop();

    http::Response response;

private:
    std::shared_ptr<RequestContext> context_;
    std::unique_ptr<http::Responder> responder_;
};

}  // namespace vantrel::transfer
