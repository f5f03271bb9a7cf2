// Access-token requests: issuing them, filing their results and the notifications that follow.
#include "signin/base/ZolLibConfigInternal.h"
#include "signin/base/ZolLibFactory.h"
#include "signin/controller/ControllerGlobals.h"
#include "signin/controller/ZolController.h"
#include "signin/platform/LibraryLog.h"

namespace orvex::zolcontroller {

using zol::internal::Logger;
using zol::internal::WithLibraryLogger;
using namespace detail;

namespace {

// Issues access-token requests, files their answers and decides what the application hears, and in
// which order. The first GetTavAccessToken overload registers a request whose task calls the
// library and passes the answer to ProcessTavResult; the second overload reads the filed answer
// back by request id. ProcessTavResult files the result before it calls back, so a callback can
// fetch it at once. It shares the count of pending workflows with NotifyWorkflow, so that a new
// workflow is not offered while another is pending.
const char* YesNo(bool value) { return value ? "yes" : "no"; }

}  // namespace

unsigned long ZolController::GetTavAccessToken(RequestCallback dataCallback, RequestCallback workflowCallback,
                                               bool forceRefresh) {
    // The configuration is read only for the log line; without one, the id and scope are logged as
    // empty.
    auto config = zol::internal::ZolLibFactory::GetInstance()->GetLibConfig();
    const std::string clientId = config ? config->GetClientId() : std::string();
    const std::string scope = config ? config->GetScope() : std::string();
    WithLibraryLogger(kControllerComponent, [&](Logger& log) {
        log.LogInfo("%s: invoked clientId: %s clientScope: %s data?: %s workflow?: %s forceRefresh:%s",
                    "GetTavAccessToken", clientId.c_str(), scope.c_str(), YesNo(static_cast<bool>(dataCallback)),
                    YesNo(static_cast<bool>(workflowCallback)), YesNo(forceRefresh));
    });
    // The lambda holds this and runs later in the request's task, so the controller must outlive
    // it.
    return ExecuteRequest<AccessTokenApiResult>(kRequestAccessToken, std::move(dataCallback),
                                                std::move(workflowCallback), [this, forceRefresh](unsigned long id) {
                                                    ProcessTavResult(id, api_->TavAccessToken(forceRefresh));
                                                });
}

AccessTokenApiResult ZolController::GetTavAccessToken(unsigned long requestId) {
    WithLibraryLogger(kControllerComponent,
                      [&](Logger& log) { log.LogInfo("%s: request %lu recieved", "GetTavAccessToken", requestId); });
    // The id must belong to an access-token request with a result, because the pointer is
    // dereferenced at once. The caller gets its own copy.
    AccessTokenApiResult result = *requestMap_->GetResult<AccessTokenApiResult>(requestId);
    const int status = result.GetStatus().value();
    WithLibraryLogger(kControllerComponent, [&](Logger& log) {
        log.LogInfo("%s: request %lu returned status %d", "GetTavAccessToken", requestId, status);
    });
    return result;
}

void ZolController::ProcessTavResult(unsigned long requestId, const AccessTokenApiResult& result) {
    if (ControllerStateValue().load() == kControllerTerminating) return;
    auto request = requestMap_->AddResult<AccessTokenApiResult>(requestId, std::make_shared<AccessTokenApiResult>(result));
    std::string workflow = result.GetResult() ? result.GetResult()->GetWorkflow() : std::string();
    request->notifyData.store(true);
    // The spinner flag and callback are read up front because NotifyWorkflow resets both.
    const bool spinner = request->spinner.load();
    const RequestCallback spinnerCallback = request->GetSpinnerCallback();
    // A spinner request uses its spinner callback; otherwise the request's own workflow callback
    // wins over the controller-wide one.
    const RequestCallback chosen =
        spinner ? spinnerCallback : request->workflowCallback ? request->workflowCallback : workflowReadyCallback_;
    const int status = result.GetStatus().value();
    WithLibraryLogger(kControllerComponent, [&](Logger& log) {
        log.LogInfo("%s: request id: %lu api: %d status: %d workflow?: %s spinner?: %s", "ProcessTavResult", requestId,
                    static_cast<int>(request->api), status, YesNo(!workflow.empty()),
                    YesNo(static_cast<bool>(spinnerCallback)));
    });
    // On success the data goes out first and the spinner comes down afterwards. A workflow is not
    // expected here and is logged as an error.
    if (status == 0) {
        NotifyData(request, request->dataCallback);
        if (spinner) NotifyWorkflow(request, chosen, workflow);
        if (!workflow.empty())
            WithLibraryLogger(kControllerComponent, [](Logger& log) {
                log.LogError("", "%s: Non empty workflow returned with SUCCESS", "ProcessTavResult");
            });
        return;
    }
    // Status 103 drops any workflow and reverses the order: the spinner comes down before the data
    // callback runs.
    if (status == 103) {
        workflow.clear();
        if (spinner) NotifyWorkflow(request, chosen, workflow);
        NotifyData(request, request->dataCallback);
        return;
    }
    // With one workflow pending, a second is discarded: at a count of 1, a non-empty descriptor is
    // cleared and the application gets only the data callback with the failed status.
    if (workflow.empty() || pendingWorkflowCount_.load() != 0) {
        workflow.clear();
        if (spinner) NotifyWorkflow(request, chosen, workflow);
        NotifyData(request, request->dataCallback);
    } else {
        NotifyWorkflowBeforeData(request, chosen, workflow);
    }
    // These two statuses also trigger a profile refresh, after the application has been told.
    // Statuses 0 and 103 have already returned.
    if (status == 218 || status == 220) ForceProfileRefresh(kAuthCheckDeviceTokenInvalidated, 0);
}

}  // namespace orvex::zolcontroller
