// Profile answers: filing them with their request, the latest profile and the in-memory user record.
#include <json/value.h>

#include "platform/json/ReadJson.h"
#include "signin/controller/ControllerGlobals.h"
#include "signin/controller/ZolController.h"
#include "signin/platform/LibraryLog.h"
#include "signin/storage/InMemoryStorage.h"
#include "signin/telemetry/ZolProfileWorkflowEvents.h"

namespace orvex::zolcontroller {

using zol::internal::Logger;
using zol::internal::WithLibraryLogger;
using namespace detail;

namespace {

// Compares category as well as number, so an equal number from another error category does not
// match.
bool Is(const std::error_code& code, int value) { return code == zol::make_error_code(zol::ZolStatusCode(value)); }

// "{}" counts as no profile because ClearInMemoryUserProfile writes exactly that.
bool HasUserProfile(const std::string& json) { return !json.empty() && json != "{}"; }

}  // namespace

// The record is null only when the answer has no result. With a result whose JSON is empty,
// unreadable or lacks a string userId, the record exists but its userGuid is empty;
// UpdateInMemoryUserProfile treats the two cases differently.
UserRecordResult ZolController::DeriveUserRecord(const ProfileApiResult& answer) {
    auto profile = answer.GetResult();
    if (!profile) return {answer.GetStatus(), nullptr};
    auto record = std::make_shared<UserRecord>();
    const std::string& json = profile->GetProfile().GetUserProfileJson();
    Json::Value document;
    if (HasUserProfile(json) && lumaris::platform::ReadJson(json, document) && document.isObject()) {
        const Json::Value& userId = document["userId"];
        if (userId.isString()) {
            std::string guid = userId.asString();
            // Cuts at the last '@', so "a@b@c" gives "a@b"; an id without '@' is taken whole.
            auto at = guid.rfind('@');
            record->userGuid = at == std::string::npos ? guid : guid.substr(0, at);
        }
    }
    return {answer.GetStatus(), record};
}

// Files the answer with its request, then lets HandleV2Response deal with it. If that returns
// false, the fallbacks below are tried in order: statuses 249 and 14, then failures after an
// earlier profile was delivered, then the cached profile, then a plain failure. profileMutex_ is
// held throughout, and AddResult throws if the id is unknown or belongs to another result type.
void ZolController::ProcessV2Profile(unsigned long requestId, const ProfileApiResult& answer, int32_t responseType) {
    if (ControllerStateValue().load() == kControllerTerminating) return;
    std::lock_guard<std::recursive_mutex> lock(profileMutex_);
    const UserRecordResult userRecord = DeriveUserRecord(answer);
    // The raw answer is filed first. A fallback that files a second result replaces it for
    // readers, since GetResult returns the newest one.
    auto request = requestMap_->AddResult<ProfileApiResult>(requestId, std::make_shared<ProfileApiResult>(answer));
    const zol::ZolProfileData profileData = answer.GetResult() ? answer.GetResult()->GetProfile() : zol::ZolProfileData();
    const std::string message = answer.GetResult() ? answer.GetResult()->GetMessage() : std::string();
    // Set again for each answer, because an earlier failed one may have cleared it further down.
    request->notifyData.store(true);
    if (authState_.load() == 2 && !api_->GetInMemoryStorage()->GetPrincipal().empty()) {
        // The exchange takes effect only if the state is still 2, so a change made by another
        // thread since the load is not overwritten.
        int32_t expected = 2;
        authState_.compare_exchange_strong(expected, 3);
    }
    RequestCallback workflowCallback;
    // The spinner flag decides first, even if the spinner callback is empty; next comes the
    // controller's workflowReadyCallback_, and the request's own callback is the last resort.
    if (request->spinner.load())
        workflowCallback = request->GetSpinnerCallback();
    else if (workflowReadyCallback_)
        workflowCallback = workflowReadyCallback_;
    else
        workflowCallback = request->workflowCallback;
    const int status = answer.GetStatus().value();
    // A lambda because it is logged twice, before and after HandleV2Response; the subsequent flag
    // and spinner callback are read anew each time.
    auto logAnswer = [&] {
        WithLibraryLogger(kControllerComponent, [&](Logger& log) {
            log.LogInfo(
                "%s: request id: %lu api: %d call-status: %d profile-status: %d sequence: %s workflow?: %s spinner?: %s",
                "ProcessV2Profile", requestId, static_cast<int>(request->api), status, status,
                subsequentResponse_.load() ? "subsequent" : "initial", message.empty() ? "no" : "yes",
                request->GetSpinnerCallback() ? "yes" : "no");
        });
    };
    logAnswer();
    if (zol::internal::InMemoryStorage::IsLocalSignoutStatusCode(answer.GetStatus())) {
        profileRefreshInterval_.exchange(profileData.GetRefreshInterval());
        WithLibraryLogger(kControllerComponent, [&](Logger& log) {
            log.LogInfo("%s: Update refresh interval to %d ", "ProcessV2Profile",
                        static_cast<int>(profileRefreshInterval_.load()));
        });
    }
    if (HandleV2Response(requestId, answer, request, userRecord, workflowCallback, responseType)) {
        WithLibraryLogger(kControllerComponent, [&](Logger& log) {
            log.LogInfo("%s: handler succeeded (latest profile status %d)", "ProcessV2Profile",
                        latestProfileStatus_.value());
        });
        return;
    }
    logAnswer();
    // Both statuses are reported as 404: an answer of 249 is filed as 249 first and then as 404,
    // so GetProfile returns 404. The profile object itself is built from the original status.
    if (Is(answer.GetStatus(), 249) || Is(answer.GetStatus(), 14)) {
        latestProfileStatus_ = zol::make_error_code(zol::ZolStatusCode(404));
        latestProfile_ = std::make_shared<zol::GetZolProfileResult>(answer.GetStatus());
        requestMap_->AddResult<ProfileApiResult>(requestId,
                                                 std::make_shared<ProfileApiResult>(latestProfileStatus_, latestProfile_));
        NotifyWorkflowBeforeData(request, workflowCallback, message);
        return;
    }
    // The profile already held stays current and is filed again, so readers of this request get it
    // instead of the 103.
    if (Is(answer.GetStatus(), 103) && subsequentResponse_.load() == 1) {
        requestMap_->AddResult<ProfileApiResult>(requestId,
                                                 std::make_shared<ProfileApiResult>(latestProfileStatus_, latestProfile_));
        NotifyWorkflowBeforeData(request, workflowCallback, message);
        return;
    }
    if (subsequentResponse_.load() == 1) {
        WithLibraryLogger(kControllerComponent, [&](Logger& log) {
            log.LogInfo("%s: Subsequent profile failure: existing profile status %d", "ProcessV2Profile",
                        latestProfileStatus_.value());
        });
        // No fallback is filed here, so the failed answer stays this request's newest result. Data
        // callbacks are switched off for it, while the workflow is still notified.
        request->notifyData.store(false);
        NotifyWorkflowBeforeData(request, workflowCallback, message);
        if (Is(answer.GetStatus(), 220)) ForceProfileRefresh(kAuthCheckDeviceTokenInvalidated, 0);
        return;
    }
    WithLibraryLogger(kControllerComponent, [&](Logger& log) {
        log.LogInfo("%s: Initial profile fetch %s, use cached profile", "ProcessV2Profile",
                    Is(answer.GetStatus(), 110) ? "got NO CONTENT response from server" : "failed");
    });
    // The cache counts only if its status is one of these four and a non-empty profile was seen;
    // either condition alone falls through to the failure below.
    const bool knownStatus = Is(latestProfileStatus_, 0) || Is(latestProfileStatus_, 402) ||
                             Is(latestProfileStatus_, 403) || Is(latestProfileStatus_, 406);
    if (knownStatus && profileKnown_) {
        requestMap_->AddResult<ProfileApiResult>(requestId,
                                                 std::make_shared<ProfileApiResult>(latestProfileStatus_, latestProfile_));
        // Passes true because profileMutex_ is already held here. The state goes from 1 to 2 only
        // when the cached record names a user.
        if (authState_.load() == 1 && !GetCurrentUserGuidLocked(true).empty()) {
            int32_t expected = 1;
            authState_.compare_exchange_strong(expected, 2);
        }
        // From now on a failed answer takes the subsequent branches above and no longer falls back
        // to the cache here.
        subsequentResponse_.exchange(1);
        LogCurrentUser("Cached");
        NotifyProfileData(request);
        // A spinner request is notified even without a message, in which case the descriptor is
        // empty.
        if (!message.empty() || request->spinner.load()) {
            std::string descriptor = message;
            NotifyWorkflow(request, workflowCallback, descriptor);
        }
        StartRecurringAuthAndProfileChecks();
        return;
    }
    WithLibraryLogger(kControllerComponent, [&](Logger& log) {
        log.LogInfo("%s: Initial profile failure: no cache (profile status %d)", "ProcessV2Profile",
                    latestProfileStatus_.value());
    });
    // subsequentResponse_ is left alone on this path, so the next answer can still be handled as
    // an initial one. latestProfile_ also stays as it was; only the statuses become 403.
    latestProfileStatus_ = zol::make_error_code(zol::ZolStatusCode(403));
    userRecordStatus_ = latestProfileStatus_;
    requestMap_->AddResult<ProfileApiResult>(requestId,
                                             std::make_shared<ProfileApiResult>(latestProfileStatus_, latestProfile_));
    NotifyData(request, dataReadyCallback_);
}

// Takes only the profile JSON and error code from the fresh answer; the message and the other
// profile data stay. Takes no lock itself, so call it with profileMutex_ held, as latestProfile_
// is guarded by it elsewhere, and with latestProfile_ not null.
void ZolController::UpdateInMemoryUserProfile(const ProfileApiResult& fresh, const UserRecordResult& userRecord) {
    WithLibraryLogger(kAdhocComponent,
                      [](Logger& log) { log.LogDebug("%s : invoked", "UpdateInMemoryUserProfile"); });
    if (auto profile = fresh.GetResult()) {
        zol::ZolProfileData data = latestProfile_->GetProfile();
        data.SetUserProfileJson(profile->GetProfile().GetUserProfileJson());
        if (HasUserProfile(data.GetUserProfileJson())) profileKnown_ = true;
        // A new object replaces the old one instead of changing it, because results already filed
        // with requests share the old pointer.
        latestProfile_ =
            std::make_shared<zol::GetZolProfileResult>(latestProfile_->GetMessage(), data, profile->GetErrorCode());
    }
    // A null record leaves the current user untouched, but a record with an empty userGuid
    // overwrites the stored one. Other fields are carried over by the copy.
    if (userRecord.second) {
        auto current = CurrentUserRecord();
        auto copy = current ? std::make_shared<UserRecord>(*current) : std::make_shared<UserRecord>();
        copy->userGuid = userRecord.second->userGuid;
        PublishUserRecord(std::move(copy));
    }
}

void ZolController::ClearInMemoryUserProfile() {
    zol::ZolProfileData data = latestProfile_->GetProfile();
    data.SetUserProfileJson("{}");
    latestProfile_ = std::make_shared<zol::GetZolProfileResult>(latestProfile_->GetMessage(), data,
                                                                latestProfile_->GetErrorCode());
    // Later telemetry events carry no user.
    api_->SetIngestUserFromProfile(ProfileApiResult(latestProfile_->GetErrorCode(), latestProfile_));
    if (auto current = CurrentUserRecord()) {
        auto copy = std::make_shared<UserRecord>(*current);
        copy->userGuid.clear();
        PublishUserRecord(std::move(copy));
    }
}

// Pass true only when the caller holds profileMutex_; the deferred lock is then never taken, nor
// released on return. Gives "" when there is no user record.
std::string ZolController::GetCurrentUserGuidLocked(bool lockHeld) {
    std::unique_lock<std::recursive_mutex> lock(profileMutex_, std::defer_lock);
    if (!lockHeld) lock.lock();
    auto record = CurrentUserRecord();
    return record ? record->userGuid : std::string();
}

std::string ZolController::GetCurrentUserGuid() {
    WithLibraryLogger(kControllerComponent, [](Logger& log) { log.LogInfo("%s: invoked", "GetCurrentUserGuid"); });
    return GetCurrentUserGuidLocked(false);
}

ProfileApiResult ZolController::GetProfile(unsigned long requestId) {
    WithLibraryLogger(kControllerComponent,
                      [&](Logger& log) { log.LogInfo("%s: request %lu recieved", "GetProfile", requestId); });
    // Copied because the object is shared with the map. An unknown id yields the shared status 7
    // result and an unanswered request the status 1 result, so the pointer is not null.
    ProfileApiResult result = *requestMap_->GetResult<ProfileApiResult>(requestId);
    const int status = result.GetStatus().value();
    if (Is(result.GetStatus(), 406) || Is(result.GetStatus(), 407) || Is(result.GetStatus(), 408))
        zol::internal::SubmitZolProfileIngestEvent(status == 408 ? 4 : status == 407 ? 5 : 1, result, 2);
    WithLibraryLogger(kControllerComponent, [&](Logger& log) {
        log.LogInfo("%s: request %lu returned status %d", "GetProfile", requestId, status);
    });
    return result;
}

}  // namespace orvex::zolcontroller
