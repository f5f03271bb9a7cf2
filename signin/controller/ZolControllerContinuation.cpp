// Continuation after a web workflow: processing the page's outcome and resuming the waiting request.
#include "signin/base/ZolLibFactory.h"
#include "signin/controller/ControllerGlobals.h"
#include "signin/controller/ZolController.h"
#include "signin/platform/LibraryLog.h"
#include "signin/platform/ThreadWrapper.h"

namespace orvex::zolcontroller {

using zol::internal::Logger;
using zol::internal::WithLibraryLogger;
using zol::internal::threading::ThreadWrapper;
using namespace detail;

namespace {

// What the resumed request does: run again as it was, run again with the page's result attached,
// or only have its data callbacks called.
enum ContinuationMode { kRetry = 0, kRerunWithResult = 1, kNotifyOnly = 2 };

struct Markers {
    int retry = -1;  // -1 absent, 0 "retry_request=false", 1 "retry_request=true"
    bool signout = false;
};

// The markers among the response's query parameters (after "?" up to "#", split at "&" and the first
// "="): "retry_request" by value; "signout" as a whole name or value.
Markers ReadMarkers(const std::string& response) {
    Markers markers;
    const auto start = response.find('?');
    if (start == std::string::npos) return markers;
    const auto end = response.find('#', start);
    const std::string query = response.substr(start + 1, end == std::string::npos ? std::string::npos : end - start - 1);
    size_t pos = 0;
    // The bound includes query.size() so that an empty last piece is still valid; amp + 1 then
    // passes the end and stops the loop.
    while (pos <= query.size()) {
        auto amp = query.find('&', pos);
        if (amp == std::string::npos) amp = query.size();
        const std::string piece = query.substr(pos, amp - pos);
        const auto eq = piece.find('=');
        const std::string name = piece.substr(0, eq);
        const std::string value = eq == std::string::npos ? std::string() : piece.substr(eq + 1);
        // The first "true" or "false" wins. Another value, such as "retry_request=1", leaves the
        // marker absent, so a later parameter can still set it.
        if (name == "retry_request" && markers.retry < 0) {
            if (value == "true") markers.retry = 1;
            else if (value == "false") markers.retry = 0;
        }
        if (name == "signout" || value == "signout") markers.signout = true;
        pos = amp + 1;
    }
    return markers;
}

bool Terminating() { return ControllerStateValue().load() == kControllerTerminating; }

}  // namespace

// Runs the task on a detached thread and counts it until it ends. Returns false when the thread
// could not be started; the task has then not run and the count is taken back.
bool ZolController::StartDetached(std::function<void()> task) {
    {
        std::lock_guard<std::mutex> lock(detachedMutex_);
        // Counted before the thread starts, so WaitForDetachedTasks cannot see zero while a task
        // is about to run.
        ++detachedRunning_;
    }
    auto finish = [this] {
        std::lock_guard<std::mutex> lock(detachedMutex_);
        --detachedRunning_;
        // Notified with the mutex still held: the waiting destructor cannot get past its predicate
        // and destroy the condition variable before this call has returned.
        detachedDone_.notify_all();
    };
    try {
        ThreadWrapper::RunDetached(
            [task = std::move(task), finish] {
                try {
                    // An exception leaving a detached thread would end the process, and it would
                    // skip finish(), so it is swallowed here.
                    task();
                } catch (...) {
                }
                finish();
            },
            std::string());
        return true;
    } catch (...) {
        finish();
        return false;
    }
}

// Must not be called from a detached task, which would wait for itself, nor with
// ContinuationLock() held, which a synchronous continuation needs in order to finish.
void ZolController::WaitForDetachedTasks() {
    std::unique_lock<std::mutex> lock(detachedMutex_);
    detachedDone_.wait(lock, [&] { return detachedRunning_ == 0; });
}

void ZolController::AsyncForceProfileRefresh(AuthCheckTrigger cause, uint32_t delaySeconds) {
    StartDetached([this, cause, delaySeconds] { ForceProfileRefresh(cause, delaySeconds); });
}

zol::APIStatusResult<zol::ProcessAuthResultApiResult> ZolController::ProcessAuthorizationResultSync(
    const zol::WorkflowResult& result) {
    auto answer = api_->ProcessAuthorizationResult(result);
    if (answer.GetStatus().value() != 0) {
        const int status = answer.GetStatus().value();
        WithLibraryLogger(kControllerComponent, [&](Logger& log) {
            log.LogError("", "%s: Failed Process Authorization(sync): %d", "ProcessAuthorizationResultSync", status);
        });
    }
    return answer;
}

void ZolController::ContinueRequestAfterWorkflow(const zol::WorkflowResult& result) {
    std::lock_guard<std::mutex> lock(ContinuationLock());
    if (Terminating()) return;
    uint32_t pending = pendingWorkflowCount_.load();
    // Lowers the count by one but never below zero, since wrapping would give a huge unsigned
    // value. A failed exchange reloads pending, so the zero test is repeated with the current
    // count.
    while (pending != 0 && !pendingWorkflowCount_.compare_exchange_weak(pending, pending - 1)) {
    }
    const unsigned long id = requestMap_->GetWorkflowRequestId(result.GetInstanceId());
    auto request = id == 0 ? nullptr : requestMap_->GetRequest(id);
    if (!request) return;
    ReportWorkflowEvents(result.GetWorkflowEvents(), requestMap_->GetLastWorkflow(id));
    WithLibraryLogger(kControllerComponent, [&](Logger& log) {
        log.LogInfo("%s: invoked on request id: %lu api: %d", "ContinueRequestAfterWorkflow", id,
                    static_cast<int>(request->api));
    });
    if (result.GetFlag()) {
        WithLibraryLogger(kControllerComponent, [](Logger& log) {
            log.LogInfo("%s: checking if device token is invalidated", "ContinueRequestAfterWorkflow");
        });
        const int status = api_->GetPrincipal().GetStatus().value();
        if (status == 242 || status == 218 || status == 237) AsyncForceProfileRefresh(kAuthCheckDeviceTokenInvalidated, 0);
    }
    const Markers markers = ReadMarkers(result.GetResponse());
    // No usable "retry_request" marker means a rerun with the result: 1 gives kRetry, 0 gives
    // kNotifyOnly, -1 gives kRerunWithResult.
    const ContinuationMode mode = markers.retry == 1 ? kRetry : markers.retry == 0 ? kNotifyOnly : kRerunWithResult;
    zol::WorkflowResult attach = result;
    std::vector<RequestCallback> callbacks{request->dataCallback};
    if (request->api == kRequestProfile || request->api == kRequestLocalSignout) {
        callbacks.push_back(dataReadyCallback_);
        // Replaced only when no retry marker is present, as that is the one mode that attaches the
        // result to the request. The test for extra below then looks at the replacement, not at
        // the page's result.
        if (markers.retry < 0 && markers.signout) attach = SignOutWithoutConfirmationWorkflowResult();
    }
    const bool sync = !attach.GetExtra().empty() && zol::internal::ZolLibFactory::GetInstance()->IsSyncAuthEnabled();

    // Captures the request and the callbacks by value because it runs after this method has
    // returned. Termination is tested again, since it may have begun in between.
    auto resume = [this, mode, request, callbacks](const zol::WorkflowResult& attached) {
        if (Terminating()) return;
        switch (mode) {
            case kRetry:
                request->executeCount.fetch_sub(1);
                requestMap_->ExecuteRequest(request);
                break;
            case kRerunWithResult:
                request->AttachWorkflowResult(std::make_unique<zol::WorkflowResult>(attached));
                requestMap_->ExecuteRequest(request);
                break;
            case kNotifyOnly:
                for (const auto& callback : callbacks) NotifyData(request, callback);
                break;
        }
    };
    if (!sync) {
        StartDetached([resume, attach] { resume(attach); });
        return;
    }
    StartDetached([this, resume, attach, mode] {
        {
            // The caller of StartDetached still holds this lock, so the task gets past this line
            // only after ContinueRequestAfterWorkflow has returned.
            std::lock_guard<std::mutex> inner(ContinuationLock());
            if (Terminating()) return;
            zol::WorkflowResult processed = attach;
            // The library is given extra in place of the response, on a copy; the request is later
            // resumed with attach, whose response is unchanged. A failure status is logged and
            // does not stop the resume.
            processed.SetResponse(attach.GetExtra());
            const int status = ProcessAuthorizationResultSync(processed).GetStatus().value();
            WithLibraryLogger(kControllerComponent, [&](Logger& log) {
                log.LogInfo("%s: Saving Auth synchronously %d", "ContinueRequestAfterWorkflow", status);
            });
            // Both rerun modes resume inside the lock, so the request is run again before another
            // continuation can start.
            if (mode != kNotifyOnly) {
                resume(attach);
                return;
            }
        }
        // The application's callbacks run without the lock: they may start requests, which take it.
        resume(attach);
    });
}

}  // namespace orvex::zolcontroller
