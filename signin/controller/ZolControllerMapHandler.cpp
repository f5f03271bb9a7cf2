/*
 * Runs requests and tracks their runs: ExecuteRequest calls the request's task, shares the future
 * it returns and stores it with the request, where WaitForRequests later finds it. Locking has two
 * levels: the map's mutexes guard the lookup tables, and a request's own mutex guards its spinner
 * callback, descriptors and run handles. Pointers and handles are copied out under a lock, and
 * tasks are called or waited for once it is released, so a task can look up requests itself. The
 * counters and flags of a request are atomics and need no lock.
 */
#include "signin/controller/ZolControllerMapHandler.h"

#include <algorithm>
#include <chrono>

#include "signin/platform/LibraryLog.h"

namespace orvex::zolcontroller {
namespace {

using zol::internal::Logger;
using zol::internal::WithLibraryLogger;

constexpr char kComponent[] = "ZolControllerMapHander";

}  // namespace

Request::Request(uint32_t resultKind, unsigned long id, RequestCallback dataCallback,
                 RequestCallback workflowCallback, RequestDataAPI api, RequestTask task)
    : resultKind(resultKind),
      id(id),
      dataCallback(std::move(dataCallback)),
      workflowCallback(std::move(workflowCallback)),
      api(api),
      task(std::move(task)) {}

Request::~Request() = default;

bool Request::IsNotJumpUrl(const std::string& url) { return url.find("/tav/jump/") == std::string::npos; }

RequestCallback Request::GetSpinnerCallback() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return spinnerCallback_;
}

void Request::SetSpinnerCallback(RequestCallback callback) {
    std::lock_guard<std::mutex> lock(mutex_);
    spinnerCallback_ = std::move(callback);
}

void Request::AppendWorkflow(const std::string& descriptor) {
    std::lock_guard<std::mutex> lock(mutex_);
    workflows_.push_back(descriptor);
}

std::vector<std::string> Request::Workflows() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return workflows_;
}

void Request::AttachWorkflowResult(std::unique_ptr<zol::WorkflowResult> result) {
    std::lock_guard<std::mutex> lock(mutex_);
    workflowResult_ = std::move(result);
}

// Moving out leaves a null pointer behind, so a second call before the next attach returns null.
std::unique_ptr<zol::WorkflowResult> Request::TakeWorkflowResult() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::move(workflowResult_);
}

std::vector<std::shared_future<void>> Request::AddCompletion(std::shared_future<void> completion) {
    std::vector<std::shared_future<void>> ended;
    std::lock_guard<std::mutex> lock(mutex_);
    // On the first run completion_ is invalid and nothing is shelved. On the second, run 1 moves
    // to earlierRuns_, and the loop below hands it back if it has ended or keeps it for the next
    // call to look at.
    if (completion_.valid()) earlierRuns_.push_back(std::move(completion_));
    completion_ = std::move(completion);
    for (auto it = earlierRuns_.begin(); it != earlierRuns_.end();) {
        // A zero timeout only polls, so the lock is not held for the length of a run.
        if (it->wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
            ended.push_back(std::move(*it));
            it = earlierRuns_.erase(it);
        } else {
            ++it;
        }
    }
    return ended;
}

std::vector<std::shared_future<void>> Request::Completions() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::shared_future<void>> all = earlierRuns_;
    if (completion_.valid()) all.push_back(completion_);
    return all;
}

std::shared_future<void> Request::Completion() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return completion_;
}

void ZolControllerMapHandler::ExecuteRequest(const std::shared_ptr<Request>& request) {
    if (!request || !request->task) return;
    WithLibraryLogger(kComponent, [&](Logger& log) {
        log.LogDebug("%s: Request id: %lu api: %d count: %d spinner?: %s", "ExecuteRequest", request->id,
                     static_cast<int>(request->api), static_cast<int>(request->executeCount.load()),
                     request->spinner.load() ? "yes" : "no");
    });
    // Counted before the task is called: ExecutePendingRequests picks requests whose count is 0,
    // so one whose task throws is not picked up again.
    request->executeCount.fetch_add(1);
    std::shared_future<void> completion = request->task().share();
    // Only runs that have ended are let go, outside the request's lock: a run still going may be
    // waiting for a lock the caller holds.
    auto ended = request->AddCompletion(std::move(completion));
    ended.clear();
}

std::shared_ptr<Request> ZolControllerMapHandler::GetRequest(unsigned long id) const {
    std::lock_guard<std::mutex> lock(requestMutex_);
    auto found = requests_.find(id);
    return found == requests_.end() ? nullptr : found->second;
}

void ZolControllerMapHandler::SetWorkflowRequestId(const std::string& instanceId, unsigned long requestId) {
    if (instanceId.empty()) return;
    std::lock_guard<std::mutex> lock(workflowMutex_);
    workflowRequests_[instanceId] = requestId;
}

unsigned long ZolControllerMapHandler::GetWorkflowRequestId(const std::string& instanceId) const {
    std::lock_guard<std::mutex> lock(workflowMutex_);
    auto found = workflowRequests_.find(instanceId);
    // Issued ids start at 1, so 0 cannot be mistaken for one of them.
    return found == workflowRequests_.end() ? 0 : found->second;
}

std::string ZolControllerMapHandler::GetLastWorkflow(unsigned long id) const {
    auto request = GetRequest(id);
    if (!request) return {};
    auto workflows = request->Workflows();
    if (workflows.empty()) return {};
    request->workflowReads.fetch_add(1);
    return workflows.back();
}

void ZolControllerMapHandler::ExecutePendingRequests() {
    std::vector<std::shared_ptr<Request>> byId;
    {
        std::lock_guard<std::mutex> lock(requestMutex_);
        // nextId_ is one above the highest id issued, which is the size needed to index by id:
        // with ids 1 and 2 issued it is 3, and slot 0 stays null. The vector gives the ascending
        // order that the unordered map lacks.
        byId.resize(nextId_.load());
        for (auto& [id, request] : requests_)
            if (id < byId.size()) byId[id] = request;
    }
    for (auto& request : byId)
        if (request && request->executeCount.load() == 0) ExecuteRequest(request);
}

void ZolControllerMapHandler::WaitForRequests() {
    std::vector<std::shared_ptr<Request>> all;
    {
        std::lock_guard<std::mutex> lock(requestMutex_);
        for (auto& entry : requests_)
            all.push_back(entry.second);
    }
    // Waits on copied handles with requestMutex_ released, so running tasks can still reach the
    // map. An exception stored by a task is not rethrown by wait().
    for (auto& request : all)
        for (auto& completion : request->Completions()) completion.wait();
}

void ZolControllerMapHandler::LogFatal(const char* operation, const char* format, unsigned long id) const {
    WithLibraryLogger(kComponent, [&](Logger& log) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
        // The operation fills the %s that the formats begin with, and the id is narrowed to int to
        // match their %d.
        log.LogError("", format, operation, static_cast<int>(id));
#pragma GCC diagnostic pop
    });
}

}  // namespace orvex::zolcontroller
