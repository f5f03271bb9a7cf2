// Sign-in requests: issuing profile requests and the sign-in continuation.
#include <json/value.h>

#include <stdexcept>
#include <unordered_map>

#include "signin/base/UrlQuery.h"
#include "signin/controller/ControllerGlobals.h"
#include "signin/controller/ZolController.h"
#include "signin/platform/LibraryLog.h"
#include "signin/platform/OSUtils.h"
#include "signin/platform/ThreadWrapper.h"
#include "signin/storage/InMemoryStorage.h"
#include "signin/telemetry/ZolProfileWorkflowEvents.h"

namespace orvex::zolcontroller {

using zol::internal::Logger;
using zol::internal::WithLibraryLogger;
using zol::internal::threading::ThreadWrapper;
using namespace detail;

// Issues requests and carries a sign-in through to its end. SignInWithoutSpinner reaches
// ExecuteRequest, which registers a request and starts it if the controller is ready; its task
// then runs SignInContinuation through ThreadWrapper. The continuation fetches the latest profile
// and passes it to ProcessV2Profile, or closes the request with FileFailure when there is no
// result. The request's execute count separates a first run from a later one that continues with a
// stored workflow result. FetchBusinessAuthPram stands apart from this path and builds a query
// string from a URL.
unsigned long ZolController::SignInWithoutSpinner() {
    WithLibraryLogger(kControllerComponent, [](Logger& log) { log.LogInfo("%s: invoked", "SignInWithoutSpinner"); });
    return SignInInternal(std::string(), false);
}

// Both parameters are ignored, and the request is registered without data or workflow callbacks of
// its own.
unsigned long ZolController::SignInInternal(const std::string& /*workflow*/, bool /*spinner*/) {
    return ExecuteRequest<ProfileApiResult>(kRequestProfile, RequestCallback(), RequestCallback(),
                                            [this](unsigned long id) { SignInContinuation(id); });
}

// Returns the new request id, or 0 when the controller is terminating and nothing was registered.
// The lock spans the state check, the registration and the start, so code that takes the same lock
// cannot slip in between them.
template <typename ResultT>
unsigned long ZolController::ExecuteRequest(RequestDataAPI api, RequestCallback dataCallback,
                                            RequestCallback workflowCallback, RequestCallback continuation) {
    std::lock_guard<std::mutex> lock(ContinuationLock());
    if (ControllerStateValue().load() == kControllerTerminating) return 0;
    const unsigned long id = requestMap_->GetNextRequestId();
    WithLibraryLogger(kControllerComponent, [&](Logger& log) {
        log.LogInfo("%s: request id: %lu api: %d data?: %s workflow?: %s", "ExecuteRequest", id,
                    static_cast<int>(api), dataCallback ? "yes" : "no", workflowCallback ? "yes" : "no");
    });
    // The inner lambda copies the continuation rather than moving it, so the task stays usable
    // when the request is executed again.
    RequestTask task = [continuation = std::move(continuation), id] {
        return ThreadWrapper::RunAsync([continuation, id] { continuation(id); }, std::string());
    };
    auto request = requestMap_->AddRequest<ResultT>(id, std::move(dataCallback), std::move(workflowCallback), api,
                                                    std::move(task));
    // When the controller is not ready the request just stays in the map, and the caller still
    // gets its id.
    if (ControllerStateValue().load() == kControllerReady) requestMap_->ExecuteRequest(request);
    return id;
}

// The template body lives in this source file, so other files can link only against the result
// types instantiated here. A new result type needs its own line.
template unsigned long ZolController::ExecuteRequest<ProfileApiResult>(RequestDataAPI, RequestCallback,
                                                                       RequestCallback, RequestCallback);
template unsigned long ZolController::ExecuteRequest<AccessTokenApiResult>(RequestDataAPI, RequestCallback,
                                                                           RequestCallback, RequestCallback);

// The first run asks for a fresh sign-in (last argument 1) with the sign-in workflow result. A
// later run passes 0 and the result stored in the request. An id no longer in the map ends the run
// without a notification.
void ZolController::SignInContinuation(unsigned long requestId) {
    auto request = requestMap_->GetRequest(requestId);
    if (!request) return;
    if (request->executeCount.load() == 1) {
        // State 3 only earns a warning; the sign-in goes on regardless.
        if (authState_.load() == 3)
            WithLibraryLogger(kControllerComponent,
                              [](Logger& log) { log.LogWarning("", "%s: SignIn before SignOut?", "SignInInternal"); });
        auto answer = api_->GetLatestZolProfile(std::make_unique<zol::WorkflowResult>(SignInUserWorkflowResult()),
                                                subsequentResponse_.load(), 1);
        if (!answer.GetResult()) {
            FileFailure(request, answer.GetStatus());
            return;
        }
        ProcessV2Profile(requestId, ConvertFromZolProfileResultInternal(answer), answer.GetResult()->GetStatus());
        // The answer wraps two levels: the internal result checked above and the profile inside
        // it, which may be absent. The event is sent only when the inner one exists, and after the
        // answer has been processed.
        if (auto profile = answer.GetResult()->GetResult())
            zol::internal::SubmitZolWorkflowIngestEventWithDimensions(
                5, profile->GetMessage(), ConvertFromZolProfileResultInternal(answer), 0, std::string(), false);
        return;
    }
    // Continuing needs a principal in the session store; without one the request ends with 218 and
    // the library is not called.
    if (api_->GetInMemoryStorage()->GetPrincipal().empty()) {
        FileFailure(request, zol::make_error_code(zol::ZolStatusCode(218)));
        return;
    }
    authState_.exchange(3);
    // Ownership of the stored workflow result passes to the library call.
    auto answer = api_->GetLatestZolProfile(request->TakeWorkflowResult(), subsequentResponse_.load(), 0);
    if (!answer.GetResult()) {
        FileFailure(request, answer.GetStatus());
        return;
    }
    ProcessV2Profile(requestId, ConvertFromZolProfileResultInternal(answer), answer.GetResult()->GetStatus());
}

// Drops the internal wrapper, keeping the status and the inner result, which may be null. The
// outer result must exist or this throws; SignInContinuation checks that before each call.
ProfileApiResult ZolController::ConvertFromZolProfileResultInternal(const InternalProfileApiResult& answer) {
    if (!answer.GetResult()) {
        WithLibraryLogger(kControllerComponent, [](Logger& log) {
            log.LogError("", "%s: Fatal Error - Bad input data", "ConvertFromZolProfileResultInternal");
        });
        throw std::runtime_error("Bad input data");
    }
    return ProfileApiResult(answer.GetStatus(), answer.GetResult()->GetResult());
}

// Returns 0 with the parameters, or 2. The device settings act only as a gate and add nothing to
// the text. The output follows the fixed name list, not the URL: a query of dc=x&foo=1&puser=a
// gives puser=a&dc=x.
int32_t ZolController::FetchBusinessAuthPram(const std::string& url, std::string& params) {
    std::string text;
    try {
        Json::Value device;
        // The settings count as configured when the read returns 0 and the value is neither null
        // nor an empty object or array.
        const bool configured = zol::internal::OSUtils::GetTavAuthInfoParamsFromDevice(device) == 0 &&
                                !device.isNull() && !((device.isObject() || device.isArray()) && device.empty());
        if (!configured) {
            WithLibraryLogger(kControllerComponent, [](Logger& log) {
                log.LogError("", "%s : Tav Auth Info Params not configured on device", "FetchBusinessAuthPram");
            });
            params.clear();
            return 2;
        }
        if (url.empty()) {
            params.clear();
            return 2;
        }
        std::unordered_map<std::string, std::string> query;
        zol::internal::ParseUrlQuery(url, query);
        std::string shown;  // the values can name the user: the log line shows names only
        for (const char* name : {"puser", "hints", "idp_flow", "dc"}) {
            auto found = query.find(name);
            if (found == query.end()) continue;
            if (!text.empty()) {
                text += "&";
                shown += "&";
            }
            text += std::string(name) + "=" + found->second;
            shown += std::string(name) + "=***";
        }
        WithLibraryLogger(kControllerComponent, [&](Logger& log) {
            log.LogInfo("%s: Param string : %s", "FetchBusinessAuthPram", shown.c_str());
        });
    } catch (...) {
        // Pairs collected before the exception are still handed back, so callers must go by the
        // return value and not by whether params is empty.
        params = text;
        return 2;
    }
    params = text;
    return text.empty() ? 2 : 0;
}

// Ends a request that has no profile answer by filing a null result with the status and notifying.
// While the controller is terminating it does nothing.
void ZolController::FileFailure(const std::shared_ptr<Request>& request, std::error_code status) {
    if (ControllerStateValue().load() == kControllerTerminating) return;
    // A zero status would read as success, so it becomes 501.
    if (!status || status == zol::make_error_code(zol::ZolStatusCode(0)))
        status = zol::make_error_code(zol::ZolStatusCode(501));
    // Held through the notification; being recursive, it can be locked again by code called from
    // here on the same thread.
    std::lock_guard<std::recursive_mutex> lock(profileMutex_);
    WithLibraryLogger(kControllerComponent, [&](Logger& log) {
        log.LogError(std::to_string(status.value()).c_str(), "%s: request %lu ends without profile answer (status %d)",
                     "FileFailure", request->id, status.value());
    });
    requestMap_->AddResult<ProfileApiResult>(request->id, std::make_shared<ProfileApiResult>(status, nullptr));
    // Set again because a request's data notification may have been switched off earlier.
    request->notifyData.store(true);
    NotifyProfileData(request);
}

}  // namespace orvex::zolcontroller
