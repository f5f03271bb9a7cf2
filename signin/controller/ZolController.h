#pragma once
// The sign-in controller an application creates once. Every sign-in call answers at once with a
// request id and works in the background; the application is called back with the id when data
// (dataReady) or a web workflow (workflowReady) is ready, and fetches the result by id.
//
// Calling order: constructor, InitializeProfileUpdates, InitializeWorkflows; requests at any time after
// the constructor (they run once InitializeWorkflows has run); destruction last, which ends and joins
// every task. Callbacks run on request threads, one profile answer at a time, and must not call
// GetCurrentUserGuid (or anything else that takes the profile lock).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>

#include "signin/api/APIStatusResult.h"
#include "signin/api/GetZolProfileResult.h"
#include "signin/api/ZolAppLibConfig.h"
#include "signin/controller/ControllerTypes.h"
#include "signin/controller/ZolControllerMapHandler.h"
#include "signin/controller/ZolLibApi.h"
#include "signin/http/AuthCheckTrigger.h"

namespace orvex::zol::internal {
class ZolSSOHandler;
}

namespace orvex::zolcontroller {

using InternalProfileApiResult = zol::APIStatusResult<zol::internal::GetZolProfileResultInternal>;
using UserRecordResult = std::pair<std::error_code, std::shared_ptr<const UserRecord>>;

class ZolController {
public:
    // Configures the library through api (run mode 1: after shutting it down first).
    ZolController(const zol::ZolAppLibConfig& config, std::unique_ptr<ZolLibApi> api);
    ~ZolController();
    ZolController(const ZolController&) = delete;
    ZolController& operator=(const ZolController&) = delete;

    // Takes the application's callbacks (an empty workflowReady means a headless application), starts
    // the background tasks and issues the initial profile request. Answers the latest profile status
    // known now; 401 when the library refused the configuration.
    ProfileApiResult InitializeProfileUpdates(RequestCallback dataReady, RequestCallback workflowReady,
                                              uint32_t waitLimitMs);
    // Applies the locale, starts watching for other applications' sign-in news and runs the requests
    // issued so far, in id order, before returning.
    void InitializeWorkflows(const zol::ZolAppRuntimeConfig& runtimeConfig, bool startRecurringChecks);

    // A sign-in request: the user's profile, or the sign-in workflow to show. 0 while terminating.
    unsigned long SignInWithoutSpinner();
    // The request's newest profile result (status 1 pending, 7 unknown id).
    ProfileApiResult GetProfile(unsigned long requestId);
    // The request's newest workflow descriptor, "" when none.
    std::string GetWorkflow(unsigned long requestId);
    // The signed-in user's GUID, "" when none.
    std::string GetCurrentUserGuid();

    // Asks the auth-state check to run for the cause after the delay (seconds; 0 now).
    void ForceProfileRefresh(AuthCheckTrigger cause, uint32_t delaySeconds);
    void HandleSSOEvent(AuthCheckTrigger trigger);
    void StartRecurringAuthAndProfileChecks();

    // "en_US" unless the locale is two lower-case letters, "_" and two upper-case letters.
    static void GetApplicableLocale(const std::string& locale, std::string& out);

    // Internal steps, public for the tests and the controller's other parts.
    unsigned long SignInInternal(const std::string& workflow, bool spinner);
    template <typename ResultT>
    unsigned long ExecuteRequest(RequestDataAPI api, RequestCallback dataCallback, RequestCallback workflowCallback,
                                 RequestCallback continuation);
    void GetInitialProfile();
    ProfileApiResult ConvertFromZolProfileResultInternal(const InternalProfileApiResult& answer);
    // The URL's business sign-in parameters ("puser", "hints", "idp_flow", "dc", in this order, values
    // as given) when the device has identity-service authentication parameters configured: 0 with a
    // non-empty text, else 2.
    static int32_t FetchBusinessAuthPram(const std::string& url, std::string& params);
    void ProcessV2Profile(unsigned long requestId, const ProfileApiResult& answer, int32_t responseType);
    bool HandleV2Response(unsigned long requestId, const ProfileApiResult& answer,
                          const std::shared_ptr<Request>& request, const UserRecordResult& userRecord,
                          const RequestCallback& workflowCallback, int32_t responseType);
    void UpdateInMemoryUserProfile(const ProfileApiResult& fresh, const UserRecordResult& userRecord);
    void ClearInMemoryUserProfile();
    std::string GetCurrentUserGuidLocked(bool lockHeld);
    void NotifyData(const std::shared_ptr<Request>& request, const RequestCallback& callback);
    void NotifyProfileData(const std::shared_ptr<Request>& request);
    void NotifyWorkflowBeforeData(const std::shared_ptr<Request>& request, const RequestCallback& workflowCallback,
                                  std::string descriptor);
    void NotifyWorkflow(const std::shared_ptr<Request>& request, const RequestCallback& workflowCallback,
                        std::string& descriptor);
    int32_t GetExternalBrowserSusiWorkflow(std::string descriptor, std::string& converted, std::string& instanceId);
    void LogCurrentUser(const std::string& reason);
    void SubmitSystemIngestEvents();
    void SetZolWorkflowParams();

    // The user record of an answer: its GUID is the profile's "userId" up to its last "@".
    static UserRecordResult DeriveUserRecord(const ProfileApiResult& answer);
    static ControllerState State();

    // Observations for the tests.
    ZolControllerMapHandler& Map() { return *requestMap_; }
    int32_t AuthState() const { return authState_.load(); }
    int32_t SubsequentResponse() const { return subsequentResponse_.load(); }
    int64_t ProfileRefreshInterval() const { return profileRefreshInterval_.load(); }
    uint32_t PendingWorkflowCount() const { return pendingWorkflowCount_.load(); }
    ProfileApiResult LatestProfileResult();
    std::shared_ptr<const UserRecord> CurrentUserRecord();
    AuthCheckTrigger PendingTrigger();
    std::chrono::steady_clock::time_point NextCheckTime();
    bool RecurringChecksStarted();
    std::shared_ptr<zol::internal::ZolSSOHandler> SsoHandler();
    bool ConfigurationFailed() const { return configurationFailed_; }
    const std::string& ApplicableLocale() const { return applicableLocale_; }
    void SetAuthStateForTest(int32_t state) { authState_.store(state); }
    void SetSubsequentResponseForTest(int32_t value) { subsequentResponse_.store(value); }

private:
    void SignInContinuation(unsigned long requestId);
    void InitialProfileContinuation(unsigned long requestId);
    // Files a failure result for the request and notifies its data callbacks.
    void FileFailure(const std::shared_ptr<Request>& request, std::error_code status);
    void PublishUserRecord(std::shared_ptr<const UserRecord> record);
    void RecurringProfileAndAuthStateCheck();
    void RecurringLogPosting();

    std::shared_ptr<zol::internal::ZolSSOHandler> ssoHandler_;
    std::mutex ssoMutex_;  // ssoHandler_
    std::atomic<int32_t> authState_{1};
    int32_t ingestStartValue_ = 1;
    bool configurationFailed_ = false;
    std::condition_variable recurringCheckCondition_;
    AuthCheckTrigger pendingTrigger_ = kAuthCheckNone;               // under recurringCheckMutex
    std::chrono::steady_clock::time_point nextCheckTime_{};           // under recurringCheckMutex
    std::atomic<uint64_t> checkInterval_{0};
    std::atomic<int32_t> subsequentResponse_{0};
    std::string applicableLocale_;
    RequestCallback dataReadyCallback_;
    RequestCallback workflowReadyCallback_;
    std::mutex profileMutex_;  // latestProfile*, userRecord*, profileKnown_
    std::error_code latestProfileStatus_;
    std::shared_ptr<zol::GetZolProfileResult> latestProfile_;
    std::error_code userRecordStatus_;
    std::mutex userRecordMutex_;  // the userRecord_ pointer; taken alone or inside profileMutex_
    std::shared_ptr<const UserRecord> userRecord_;
    bool profileKnown_ = false;  // a user profile was taken at some time
    std::mutex logPostingMutex_;
    std::condition_variable logPostingCondition_;
    std::chrono::steady_clock::time_point nextPostingTime_{};
    std::atomic<uint64_t> logPostingInterval_{1800000};
    std::atomic<int64_t> profileRefreshInterval_{21600000};
    std::atomic<uint32_t> pendingWorkflowCount_{0};
    std::unique_ptr<ZolControllerMapHandler> requestMap_;
    std::unique_ptr<ZolLibApi> api_;
    zol::ZolConfigEntry externalBrowserEntry_;
    std::mutex taskMutex_;  // the task handles
    std::shared_future<void> recurringCheckTask_;
    std::shared_future<void> systemIngestTask_;
    std::shared_future<void> logPostingTask_;
};

}  // namespace orvex::zolcontroller
