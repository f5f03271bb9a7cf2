// Handing workflow descriptors to the application, and the start-up workflow-id task.
#include "signin/base/WorkflowEntity.h"
#include "signin/base/ZolPxbWorkflowIdHolder.h"
#include "signin/controller/ControllerGlobals.h"
#include "signin/controller/ZolController.h"
#include "signin/platform/LibraryLog.h"
#include "signin/platform/ThreadWrapper.h"

namespace orvex::zolcontroller {

using zol::internal::Logger;
using zol::internal::WithLibraryLogger;
using zol::internal::threading::ThreadWrapper;
using namespace detail;

// Delivers a workflow descriptor to the application and starts the background task for the
// workflow id. NotifyWorkflow parses the text, may rewrite it, stores it in the request and only
// then calls back with the request id; the application can then read the text through GetWorkflow.
// Along the way it resets the request's spinner state and raises the pending count that
// ProcessTavResult checks. The descriptor is passed by reference, so the caller sees it cleared or
// rewritten.
void ZolController::NotifyWorkflow(const std::shared_ptr<Request>& request, const RequestCallback& workflowCallback,
                                   std::string& descriptor) {
    if (ControllerStateValue().load() == kControllerTerminating) return;
    // Nothing is changed on this path: the spinner flag and its callback stay set.
    if (!request || !workflowCallback) {
        WithLibraryLogger(kControllerComponent, [](Logger& log) {
            log.LogError("", "%s: Did not notify WF either bad request or app is headless", "NotifyWorkflow");
        });
        return;
    }
    WithLibraryLogger(kControllerComponent, [&](Logger& log) {
        log.LogInfo("%s: request id: %lu api: %d spinner?: %s", "NotifyWorkflow", request->id,
                    static_cast<int>(request->api), request->spinner.load() ? "yes" : "no");
    });
    bool parsed = false;
    auto entity = zol::internal::WorkflowEntity::FromJson(descriptor, parsed);
    if (!parsed || !entity) {
        // The reset makes the later steps that need an entity skip themselves.
        entity.reset();
        const std::string shown = RedactQueryValues(descriptor);
        WithLibraryLogger(kControllerComponent, [&](Logger& log) {
            log.LogError("", "%s: Workflow could not be deserialised : %s", "NotifyWorkflow", shown.c_str());
        });
        // Without a spinner an unreadable workflow is dropped and no callback is made. With one,
        // the method goes on with an empty descriptor, since the callback is what tells the
        // application to take the spinner down.
        if (!request->spinner.load()) {
            WithLibraryLogger(kControllerComponent, [](Logger& log) {
                log.LogDebug("%s:  Workflow could not be deserialised : Discard wf", "NotifyWorkflow");
            });
            return;
        }
        descriptor.clear();
        WithLibraryLogger(kControllerComponent, [](Logger& log) {
            log.LogDebug("%s:  Workflow could not be deserialised : Bring down spinner", "NotifyWorkflow");
        });
    }
    if (entity && entity->HasValidInitialAuth()) {
        UpdateWorkflowWithJumpUrl(*entity);
        entity->ToJson(descriptor);
    }
    // Links the workflow's instance id to this request before the application can act on the
    // workflow.
    if (entity) requestMap_->SetWorkflowRequestId(entity->GetInstanceId(), request->id);
    // Must come before the callback, which may call GetWorkflow for this id straight away.
    request->AppendWorkflow(descriptor);
    request->workflowNotifications.fetch_add(1);
    // Spinner requests and system-browser workflows do not count as pending. The test reads the
    // spinner flag, so it has to come before the flag is cleared below.
    if (!request->spinner.load() && entity && entity->GetType() != "SYSTEM_BROWSER_WORKFLOW")
        pendingWorkflowCount_.fetch_add(1);
    request->spinner.store(false);
    // workflowCallback is a reference, so it must not refer to the stored callback emptied here;
    // ProcessTavResult passes its own local copy.
    request->SetSpinnerCallback(RequestCallback());
    workflowCallback(request->id);
}

// Gives back the last workflow stored for the request, not the earlier ones.
std::string ZolController::GetWorkflow(unsigned long requestId) {
    WithLibraryLogger(kControllerComponent,
                      [&](Logger& log) { log.LogInfo("%s: invoked for request id %lu", "GetWorkflow", requestId); });
    return requestMap_->GetLastWorkflow(requestId);
}

void ZolController::SetZolWorkflowParams() {
    try {
        // Runs detached, so start-up does not wait for the id.
        ThreadWrapper::RunDetached(
            [] {
                std::string workflowId;
                zol::internal::ZolPxbWorkflowIdHolder::GetInstance()->GetPxbWorkflowId(workflowId);
            },
            "InitQWDDeviceID");
    } catch (const std::exception&) {
        // This covers only a failure to start the task; an exception thrown inside it, on its own
        // thread, does not arrive here.
        WithLibraryLogger(kControllerComponent, [](Logger& log) {
            log.LogError("", "%s: could not start the workflow-id task", "SetZolWorkflowParams");
        });
    }
}

}  // namespace orvex::zolcontroller
