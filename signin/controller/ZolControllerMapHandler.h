#pragma once
// The controller's table of requests: issues request ids (1, 2, …), keeps one pending request per id
// with its callbacks, task, results and workflow descriptors, runs requests and hands out results.
// Requests are never removed; they live as long as the map. Every operation may be called from any
// thread; callbacks and tasks are called with no map lock held.
#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "signin/base/APIStatusResult.h"
#include "signin/base/GetZolProfileResult.h"
#include "signin/base/WorkflowResult.h"
#include "signin/base/ZolApiResults.h"
#include "signin/controller/ControllerTypes.h"

namespace orvex::zolcontroller {

using RequestCallback = std::function<void(unsigned long)>;
using RequestTask = std::function<std::future<void>()>;

using ProfileApiResult = zol::APIStatusResult<zol::GetZolProfileResult>;
using AccessTokenApiResult = zol::APIStatusResult<zol::GetTavAccessTokenApiResult>;
using AdhocApiResult = zol::APIStatusResult<zol::AdhocWorkflowResponse>;

// Which result type a request collects.
template <typename ResultT>
struct ResultKindOf;
template <>
struct ResultKindOf<ProfileApiResult> {
    static constexpr uint32_t value = 1;
};
template <>
struct ResultKindOf<AccessTokenApiResult> {
    static constexpr uint32_t value = 2;
};
template <>
struct ResultKindOf<AdhocApiResult> {
    static constexpr uint32_t value = 9;
};

class Request {
public:
    Request(uint32_t resultKind, unsigned long id, RequestCallback dataCallback, RequestCallback workflowCallback,
            RequestDataAPI api, RequestTask task);
    virtual ~Request();
    Request(const Request&) = delete;
    Request& operator=(const Request&) = delete;

    virtual bool ReservedCheck1() { return false; }
    virtual bool ReservedCheck2() { return false; }
    virtual void ReservedAction() {}
    // True when the URL does not contain "/tav/jump/".
    virtual bool IsNotJumpUrl(const std::string& url);

    const uint32_t resultKind;
    const unsigned long id;
    const RequestCallback dataCallback;
    const RequestCallback workflowCallback;
    const RequestDataAPI api;
    const RequestTask task;

    std::atomic<bool> spinner{false};
    std::atomic<bool> notifyData{true};  // data callbacks are called only while set
    std::atomic<uint32_t> executeCount{0};
    std::atomic<uint32_t> dataNotifications{0};
    std::atomic<uint32_t> resultReads{0};
    std::atomic<uint32_t> workflowNotifications{0};
    std::atomic<uint32_t> workflowReads{0};

    RequestCallback GetSpinnerCallback() const;
    void SetSpinnerCallback(RequestCallback callback);

    // Descriptors notified for the request, newest last.
    void AppendWorkflow(const std::string& descriptor);
    std::vector<std::string> Workflows() const;

    // The workflow result a continuation attached; Take leaves none behind.
    void AttachWorkflowResult(std::unique_ptr<zol::WorkflowResult> result);
    std::unique_ptr<zol::WorkflowResult> TakeWorkflowResult();

    // Stores the handle of the latest run. Earlier runs that have not ended are kept too, so that
    // starting a run never waits for an earlier one (releasing a run's last handle waits for it);
    // returns the handles of earlier runs that have ended, for the caller to release unlocked.
    std::vector<std::shared_future<void>> AddCompletion(std::shared_future<void> completion);
    // The latest run's handle; every run not known to have ended, the latest last.
    std::shared_future<void> Completion() const;
    std::vector<std::shared_future<void>> Completions() const;

protected:
    mutable std::mutex mutex_;  // everything below, and the results of TypedRequest

private:
    RequestCallback spinnerCallback_;
    std::vector<std::string> workflows_;
    std::shared_future<void> completion_;
    std::vector<std::shared_future<void>> earlierRuns_;  // not ended when last looked at
    std::unique_ptr<zol::WorkflowResult> workflowResult_;
};

template <typename ResultT>
class TypedRequest : public Request {
public:
    using Request::Request;
    ~TypedRequest() override = default;

    void AppendResult(std::shared_ptr<ResultT> result) {
        std::lock_guard<std::mutex> lock(mutex_);
        results_.push_back(std::move(result));
    }
    std::shared_ptr<ResultT> LastResult() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return results_.empty() ? nullptr : results_.back();
    }
    size_t ResultCount() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return results_.size();
    }

private:
    std::vector<std::shared_ptr<ResultT>> results_;
};

class ZolControllerMapHandler {
public:
    ZolControllerMapHandler() = default;
    ~ZolControllerMapHandler() = default;
    ZolControllerMapHandler(const ZolControllerMapHandler&) = delete;
    ZolControllerMapHandler& operator=(const ZolControllerMapHandler&) = delete;

    unsigned long GetNextRequestId() { return nextId_.fetch_add(1); }

    // Enters a new request under the id; an id already present keeps its earlier request, and the new
    // one is returned all the same. Exists for profile and access-token results.
    template <typename ResultT>
    std::shared_ptr<Request> AddRequest(unsigned long id, RequestCallback dataCallback,
                                        RequestCallback workflowCallback, RequestDataAPI api, RequestTask task) {
        static_assert(ResultKindOf<ResultT>::value != 9, "no request collects ad-hoc responses");
        std::shared_ptr<Request> request = std::make_shared<TypedRequest<ResultT>>(
            ResultKindOf<ResultT>::value, id, std::move(dataCallback), std::move(workflowCallback), api,
            std::move(task));
        std::lock_guard<std::mutex> lock(requestMutex_);
        requests_.emplace(id, request);
        return request;
    }

    // Runs the request's task and keeps its completion handle; nothing for a null request or task.
    void ExecuteRequest(const std::shared_ptr<Request>& request);

    // Appends the result; throws std::runtime_error (after a fatal log line) for an unknown id or a
    // request of another result type.
    template <typename ResultT>
    std::shared_ptr<Request> AddResult(unsigned long id, std::shared_ptr<ResultT> result) {
        auto request = GetRequest(id);
        if (!request || request->resultKind != ResultKindOf<ResultT>::value) {
            LogFatal("AddResult", "%s: Fatal Error - No map entry or bad result type for request %d", id);
            throw std::runtime_error(
                "Trying to insert result but no map entry or trying to insert invalid ResultType");
        }
        static_cast<TypedRequest<ResultT>&>(*request).AppendResult(std::move(result));
        return request;
    }

    // The newest result; the shared bad-id result (status 7) for an unknown id or an id of a request
    // of another result type, the shared pending result (status 1) while there is none.
    template <typename ResultT>
    std::shared_ptr<ResultT> GetResult(unsigned long id) {
        static const auto pending =
            std::make_shared<ResultT>(zol::make_error_code(zol::ZolStatusCode(1)), nullptr);
        static const auto badId = std::make_shared<ResultT>(zol::make_error_code(zol::ZolStatusCode(7)), nullptr);
        auto request = GetRequest(id);
        if (!request) return badId;
        if (request->resultKind != ResultKindOf<ResultT>::value) {
            LogFatal("GetResult", "%s: Fatal Error - Trying to retrieve Request of invalid ResultType %d", id);
            return badId;
        }
        auto result = static_cast<TypedRequest<ResultT>&>(*request).LastResult();
        if (!result) return pending;
        request->resultReads.fetch_add(1);
        return result;
    }

    std::shared_ptr<Request> GetRequest(unsigned long id) const;

    // An empty key is ignored; a key set again keeps the later request id.
    void SetWorkflowRequestId(const std::string& instanceId, unsigned long requestId);
    // 0 when the key is absent.
    unsigned long GetWorkflowRequestId(const std::string& instanceId) const;
    // The request's newest descriptor, "" when the request is unknown or has none.
    std::string GetLastWorkflow(unsigned long id) const;

    // Runs every request that never ran, in ascending id order.
    void ExecutePendingRequests();
    // Waits for every run of every request.
    void WaitForRequests();

private:
    void LogFatal(const char* operation, const char* format, unsigned long id) const;

    mutable std::mutex workflowMutex_;
    std::unordered_map<std::string, unsigned long> workflowRequests_;
    std::atomic<unsigned long> nextId_{1};
    mutable std::mutex requestMutex_;
    std::unordered_map<unsigned long, std::shared_ptr<Request>> requests_;
};

}  // namespace orvex::zolcontroller
