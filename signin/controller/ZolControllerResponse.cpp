// What a profile answer means for sign-in, by its response type.
#include "signin/controller/ControllerGlobals.h"
#include "signin/controller/ZolController.h"
#include "signin/platform/LibraryLog.h"
#include "signin/platform/OSUtils.h"
#include "signin/platform/ServerConfiguredControlProfile.h"
#include "signin/storage/InMemoryStorage.h"
#include "signin/telemetry/ZolProfileWorkflowEvents.h"

namespace orvex::zolcontroller {

using zol::internal::Logger;
using zol::internal::WithLibraryLogger;
using namespace detail;

// Acts on one profile answer, with the response type choosing the branch. A branch may move
// authState_ (3 on sign-in, 1 on sign-out), update the in-memory profile, file a new result under
// the request id, and then notify the application of data, a workflow or both. The first initial
// or update answer also flips subsequentResponse_ from 0 to 1, which later answers and profile
// requests depend on. The method returns false for a type outside the known range and for a
// sign-in answer that arrives while subsequentResponse_ is still 0; otherwise it returns true.
bool ZolController::HandleV2Response(unsigned long requestId, const ProfileApiResult& answer,
                                     const std::shared_ptr<Request>& request, const UserRecordResult& userRecord,
                                     const RequestCallback& workflowCallback, int32_t responseType) {
    // An answer without a result gives an empty descriptor and an empty profile, so the branches
    // below can test for "no workflow" without checking the pointer again.
    const std::string descriptor = answer.GetResult() ? answer.GetResult()->GetMessage() : std::string();
    const zol::ZolProfileData profileData = answer.GetResult() ? answer.GetResult()->GetProfile() : zol::ZolProfileData();
    api_->SetIngestUserFromProfile(answer);
    const int status = answer.GetStatus().value();
    const char* sequence = subsequentResponse_.load() ? "subsequent" : "initial";
    // The check relies on the response types being ordered, with provisional lowest and
    // sign-out-quit highest. Only the telemetry hand-over has happened by now, so a rejected
    // answer leaves authState_ and the stored profile as they were.
    if (responseType < kResponseProvisional || responseType > kResponseSignOutQuit) {
        WithLibraryLogger(kControllerComponent, [&](Logger& log) {
            log.LogInfo("%s: Cannot handle undefined response (request %lu type %d status %d sequence %s)",
                        "HandleV2Response", requestId, static_cast<int>(responseType), status, sequence);
        });
        return false;
    }
    WithLibraryLogger(kControllerComponent, [&](Logger& log) {
        log.LogInfo("%s: request id: %lu response: %s (%d) status: %d sequence: %s", "HandleV2Response", requestId,
                    ProfileResponseTypeName(responseType), static_cast<int>(responseType), status, sequence);
    });

    switch (responseType) {
        case kResponseProvisional: {
            // This must run before the external-browser test below, which needs authState_ to be
            // 1. For example, once subsequentResponse_ is 1 the state becomes 3 here, that test
            // fails, and the descriptor goes out unconverted.
            if (subsequentResponse_.load() == 1 || !api_->GetInMemoryStorage()->GetPrincipal().empty())
                authState_.exchange(3);
            if (descriptor.empty()) {
                WithLibraryLogger(kControllerComponent, [](Logger& log) {
                    log.LogError("", "%s: No workflow with provisional response", "HandleV2Response");
                });
                NotifyWorkflowBeforeData(request, workflowCallback, std::string());
                break;
            }
            // A plain substring search: the marker counts wherever it stands in the descriptor.
            // The server setting is read only when the marker is found.
            const bool susi = descriptor.find("susi_auth_workflow") != std::string::npos;
            const bool serverDisabled =
                susi && zol::internal::ServerConfiguredControlProfile::GetInstance().IsExternalBrowserAuthDisabled();
            if (susi && serverDisabled) zol::internal::SubmitZolWorkflowIngestEvent(12, 0, std::string(), false, false);
            // All five conditions must hold before the workflow is converted for the system
            // browser; in every other case the descriptor is delivered as received. The device
            // setting is asked last, after the cheaper checks.
            if (authState_.load() == 1 && susi && !serverDisabled && externalBrowserEntry_.Enabled &&
                zol::internal::OSUtils::IsExternalBrowserAuthEnabled()) {
                std::string converted, instanceId;
                const int32_t converting = GetExternalBrowserSusiWorkflow(descriptor, converted, instanceId);
                // Zero means converted holds a usable workflow, and the converted text is then
                // what both the application and the telemetry event receive.
                if (converting == 0) {
                    NotifyWorkflowBeforeData(request, workflowCallback, converted);
                    zol::internal::SubmitZolWorkflowIngestEventForWorkflow(13, 0, "0", std::string(), converted, false);
                } else {
                    WithLibraryLogger(kControllerComponent, [](Logger& log) {
                        log.LogError("", "%s Failed to Fetch External Browser Auth from Server.", "HandleV2Response");
                    });
                    zol::internal::SubmitZolWorkflowIngestEventForWorkflow(13, converting, "-1",
                                                                           "External Browser WF OTAC Fail", descriptor,
                                                                           false);
                    // The unconverted descriptor is the fallback, so a failed conversion still
                    // leaves the application with a workflow to show.
                    NotifyWorkflowBeforeData(request, workflowCallback, descriptor);
                }
                break;
            }
            NotifyWorkflowBeforeData(request, workflowCallback, descriptor);
            break;
        }
        case kResponseInitial:
        case kResponseUpdate: {
            // Both an empty string and the exact text "{}" count as no profile and leave
            // authState_ alone. The comparison is textual, so "{ }" would count as a profile.
            if (!profileData.GetUserProfileJson().empty() && profileData.GetUserProfileJson() != "{}")
                authState_.exchange(3);
            UpdateInMemoryUserProfile(answer, userRecord);
            LogCurrentUser("Initial");
            NotifyProfileData(request);
            if (!descriptor.empty()) {
                // NotifyWorkflow takes its descriptor by non-const reference and may clear or
                // rewrite it, so it gets a copy.
                std::string text = descriptor;
                NotifyWorkflow(request, workflowCallback, text);
            }
            // The atomic swap from 0 to 1 succeeds for one caller only, so two answers handled at
            // once cannot both start the recurring checks.
            int32_t expected = 0;
            if (subsequentResponse_.compare_exchange_strong(expected, 1)) StartRecurringAuthAndProfileChecks();
            break;
        }
        case kResponseSilent: {
            // Data notification is switched off for this request, yet a workflow that came with
            // the answer is still delivered.
            request->notifyData.store(false);
            if (!descriptor.empty()) {
                std::string text = descriptor;
                NotifyWorkflow(request, workflowCallback, text);
            }
            break;
        }
        case kResponseSignIn: {
            authState_.exchange(3);
            UpdateInMemoryUserProfile(answer, userRecord);
            // Before the first initial or update answer, a sign-in only sets the state and the
            // profile. No result is filed, nobody is notified, and the false return also skips the
            // spinner step at the end.
            if (subsequentResponse_.load() == 0) return false;
            LogCurrentUser("SignIn");
            // The request's result is filed anew with status 407 before the notification, so a
            // callback that reads it by id finds the new status. latestProfile_ must not be null
            // here.
            requestMap_->AddResult<ProfileApiResult>(
                requestId, std::make_shared<ProfileApiResult>(
                               zol::make_error_code(zol::ZolStatusCode(407)),
                               std::make_shared<zol::GetZolProfileResult>(descriptor, profileData,
                                                                          latestProfile_->GetErrorCode())));
            NotifyProfileData(request);
            break;
        }
        case kResponseSignOut:
        case kResponseSignOutQuit: {
            // The exchange hands back the previous state, which the next test needs; a separate
            // load after the store would always see the new value.
            const int32_t before = authState_.exchange(1);
            api_->HandleTokenInvalidation();
            // With an earlier state of 1, a plain sign-out changes nothing for the application, so
            // its data notification is switched off; with 3 the flag is left as it was.
            // Sign-out-quit never clears it.
            if (responseType == kResponseSignOut && before != 3) request->notifyData.store(false);
            UpdateInMemoryUserProfile(answer, userRecord);
            LogCurrentUser("SignOut");
            if (responseType == kResponseSignOut) {
                requestMap_->AddResult<ProfileApiResult>(
                    requestId, std::make_shared<ProfileApiResult>(
                                   zol::make_error_code(zol::ZolStatusCode(408)),
                                   std::make_shared<zol::GetZolProfileResult>(descriptor, profileData,
                                                                              latestProfile_->GetErrorCode())));
            } else {
                // Unlike the plain sign-out, this also overwrites the controller's own latest
                // status with 404 and files the shared latestProfile_ instead of building a new
                // result from the descriptor.
                latestProfileStatus_ = zol::make_error_code(zol::ZolStatusCode(404));
                requestMap_->AddResult<ProfileApiResult>(
                    requestId, std::make_shared<ProfileApiResult>(latestProfileStatus_, latestProfile_));
            }
            if (descriptor.empty())
                NotifyProfileData(request);
            else
                NotifyWorkflowBeforeData(request, workflowCallback, descriptor);
            break;
        }
        default:
            break;
    }
    // An answer without a workflow must still bring the spinner down. NotifyWorkflow clears the
    // spinner flag when it delivers, so this does not fire again for a request already served that
    // way.
    if (request->spinner.load() && descriptor.empty()) {
        std::string empty;
        NotifyWorkflow(request, workflowCallback, empty);
    }
    return true;
}

}  // namespace orvex::zolcontroller
