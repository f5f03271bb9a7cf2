#pragma once
// The sign-in controller an application creates once. Every sign-in call answers at once with a
// request id and works in the background; the application is called back with the id when data
// (dataReady) or a web workflow (workflowReady) is ready, and fetches the result by id.
//
// Calling order: constructor, InitializeProfileUpdates, InitializeWorkflows; requests at any time after
// the constructor (they run once InitializeWorkflows has run); destruction last, which ends and joins
// every task (no task starts once it has begun) and then logs its "Terminating session logs" line as
// the library logger's last. Callbacks run on request threads, one profile answer at a time; they may call the
// controller's queries (GetProfile, GetWorkflow, GetCurrentUserGuid, HasDeviceToken), never its
// destruction.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "signin/base/APIStatusResult.h"
#include "signin/base/GetZolProfileResult.h"
#include "signin/base/ZolAppLibConfig.h"
#include "signin/controller/ControllerTypes.h"
#include "signin/controller/ZolControllerMapHandler.h"
#include "signin/controller/ZolLibApi.h"
#include "signin/http/AuthCheckTrigger.h"

namespace orvex::zol::internal {
class ZolSSOHandler;
class WorkflowEntity;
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

    // An access-token request: the id (0 while terminating); the data callback fires when the token or
    // a failure is filed, the workflow callback when the service asks for a page first.
    unsigned long GetTavAccessToken(RequestCallback dataCallback, RequestCallback workflowCallback,
                                    bool forceRefresh);
    // The request's newest access-token result (status 1 pending, 7 unknown id).
    AccessTokenApiResult GetTavAccessToken(unsigned long requestId);
    void ProcessTavResult(unsigned long requestId, const AccessTokenApiResult& result);

    // After a web workflow: lets the library process the page's outcome (the status unchanged).
    zol::APIStatusResult<zol::ProcessAuthResultApiResult> ProcessAuthorizationResultSync(
        const zol::WorkflowResult& result);
    // Finds the request that showed the workflow (by instance id) and, on a background thread, runs it
    // again with or without the result attached, or only notifies its data, as the response's
    // "retry_request" parameter says; a "signout" parameter of a sign-in response reruns it with the
    // sign-out result. With "SyncAuth" on and a result carrying extra, the library first processes
    // extra, under continuationLock; a notify-only continuation then calls the data callbacks once that
    // lock is released, so they may issue requests (which take it).
    void ContinueRequestAfterWorkflow(const zol::WorkflowResult& result);
    // ForceProfileRefresh on a detached thread the destructor waits for.
    void AsyncForceProfileRefresh(AuthCheckTrigger cause, uint32_t delaySeconds);

    // Queries answered on the caller's thread.
    std::error_code SetProxyCredentials(const std::string& user, const std::string& password, bool store);
    zol::APIStatusResult<zol::GetProxyCredentialsApiResult> GetProxyCredentials();
    // A non-empty device token is stored; a change from the previous answer is reported to telemetry.
    bool HasDeviceToken();
    DeviceIdentifierResult GetDeviceIdentifier();
    // Hands the events a page recorded to telemetry with the page's descriptor.
    void ReportWorkflowEvents(const std::vector<zol::ZolWorkflowEventRecord>& events, const std::string& descriptor);
    // Copies the stored principal's device token into token; false (token untouched) when there is no
    // principal or its device token is empty.
    bool GetPrincipalDeviceToken(std::string& token);

    // Asks the auth-state check to run for the cause after the delay (seconds; 0 now).
    void ForceProfileRefresh(AuthCheckTrigger cause, uint32_t delaySeconds);
    // The check's steps: acts on pendingTrigger; signs out locally (an internal request whose profile
    // result tells the application through its data-ready callback).
    void HandleTriggeredStateChange();
    void TriggerLocalSignout();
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

    // Log upload: posts this version's unposted log files when at least thresholdKb are waiting,
    // after trimming every version's files to mostFiles and deleting files above largestKb. False only
    // when it stopped part-way because the controller is terminating.
    bool PostLogFile(uint64_t thresholdKb, uint64_t largestKb, uint64_t mostFiles);
    // Jump URLs: rewrites the entry URL of a descriptor with an initialAuth block (or falls back to its
    // unauthenticated entry URL) and drops the block; the jump URL of a continue token for the target
    // client, from the cached access token, else a fresh one; "" when none.
    void UpdateWorkflowWithJumpUrl(zol::internal::WorkflowEntity& entity);
    std::string BuildJumpUrl(const std::string& clientId, const std::string& encodedUrl, const std::string& scope,
                             const std::string& responseType);
    // The text with every query value replaced by "***", for log lines.
    static std::string RedactQueryValues(const std::string& text);
    // The member "access_token" / "jump" of a service response; "" when absent or unreadable.
    static std::string ExtractAccessToken(const std::string& response);
    static std::string ParseJumpUrl(const std::string& response);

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
    // Log upload: the first short-schedule delay (with and without upload at session start) and the
    // short period; set before InitializeProfileUpdates.
    void SetLogPostingDelaysForTest(std::chrono::milliseconds atSessionStart, std::chrono::milliseconds otherwise,
                                    std::chrono::milliseconds period);
    uint64_t UploadInterval() const { return uploadInterval_.load(); }
    uint64_t MinFileUploadSize() const { return minFileUploadSize_.load(); }
    uint64_t MaxFileUploadSize() const { return maxFileUploadSize_.load(); }
    bool UploadOnSessionStart() const { return uploadOnSessionStart_.load(); }
    // The first short-schedule delay the task chose (ms); 0 before it started.
    uint64_t FirstPostingDelay() const { return firstPostingDelayMs_.load(); }
    // Waits until the log task has made n postings on either schedule; false after the limit.
    bool WaitLogPostings(uint64_t n, std::chrono::milliseconds limit);
    // Auth-state checks: the interval of the recurring check (after StartRecurringAuthAndProfileChecks);
    // waits until the loop has handled n triggers or made n passes in all.
    void SetCheckIntervalForTest(std::chrono::milliseconds interval);
    bool WaitTriggersHandled(uint64_t n, std::chrono::milliseconds limit);
    bool WaitCheckPasses(uint64_t n, std::chrono::milliseconds limit);
    // Waits until the log task has read the log-control file and set its schedules.
    bool WaitLogPostingStarted(std::chrono::milliseconds limit);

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
    // Causes raised and not yet handled, in the order raised, each with its due time; under
    // recurringCheckMutex.
    std::deque<std::pair<AuthCheckTrigger, std::chrono::steady_clock::time_point>> queuedTriggers_;
    uint64_t triggersHandled_ = 0;  // under recurringCheckMutex
    uint64_t checkPasses_ = 0;      // under recurringCheckMutex
    std::condition_variable checkProgress_;
    void QueueTrigger(AuthCheckTrigger cause, uint32_t delaySeconds);  // recurringCheckMutex held
    void LocalSignoutContinuation(unsigned long requestId);
    // Detached tasks (continuations, asynchronous refreshes): counted so the destructor can wait.
    bool StartDetached(std::function<void()> task);
    void WaitForDetachedTasks();
    std::mutex detachedMutex_;
    std::condition_variable detachedDone_;
    uint64_t detachedRunning_ = 0;  // under detachedMutex_
    std::chrono::steady_clock::time_point nextCheckTime_{};           // under recurringCheckMutex
    std::atomic<uint64_t> checkInterval_{0};
    std::atomic<int32_t> subsequentResponse_{0};
    std::string applicableLocale_;
    RequestCallback dataReadyCallback_;
    RequestCallback workflowReadyCallback_;
    // latestProfile*, userRecord*, profileKnown_. Recursive: the application's callbacks run inside
    // the profile processing and may ask about the user (GetCurrentUserGuid, HasDeviceToken).
    std::recursive_mutex profileMutex_;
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
    // Log upload.
    std::chrono::steady_clock::time_point nextUploadTime_{};  // under logPostingMutex_
    std::atomic<uint64_t> uploadInterval_{86400000};
    std::atomic<uint64_t> minFileUploadSize_{500};
    std::atomic<uint64_t> maxFileUploadSize_{1000};
    std::atomic<bool> uploadOnSessionStart_{true};
    std::chrono::milliseconds sessionStartDelay_{5000};
    std::chrono::milliseconds noSessionStartDelay_{300000};
    std::atomic<uint64_t> firstPostingDelayMs_{0};
    uint64_t logPostings_ = 0;  // under logPostingMutex_
    std::condition_variable logPostingDone_;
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
