// Construction, start, callbacks and destruction of the controller.
#include "signin/controller/ZolController.h"

#include <cctype>
#include <stdexcept>

#include "signin/controller/ControllerGlobals.h"
#include "signin/http/ZolSSOHandler.h"
#include "signin/platform/LibraryLog.h"
#include "signin/platform/OSUtils.h"
#include "signin/platform/ThreadWrapper.h"
#include "signin/platform/ZolCryptoUtils.h"
#include "signin/platform/ZolStringUtils.h"
#include "signin/platform/ZolTelemetryPort.h"
#include "signin/storage/InMemoryStorage.h"
#include "signin/telemetry/ZolProfileWorkflowEvents.h"

namespace orvex::zolcontroller {

using zol::internal::Logger;
using zol::internal::WithLibraryLogger;
using zol::internal::threading::ThreadWrapper;
using namespace detail;

namespace detail {

// A local static is initialised on first use, and that is thread-safe, so the state can be read
// before any controller exists.
std::atomic<int32_t>& ControllerStateValue() {
    static std::atomic<int32_t> state{kControllerNotStarted};
    return state;
}

// The mutex is allocated once and never destroyed, so code that still runs during static
// destruction can lock it. RecurringCheckMutex does the same.
std::mutex& ContinuationLock() {
    static auto* mutex = new std::mutex;
    return *mutex;
}

std::mutex& RecurringCheckMutex() {
    static auto* mutex = new std::mutex;
    return *mutex;
}

// Built on first use and never freed, so the returned reference stays valid until the process
// ends.
const zol::WorkflowResult& SignInUserWorkflowResult() {
    static const auto* result = new zol::WorkflowResult(
        "signin_user", "signin_user", "1", "MOCKED_WORKFLOW",
        "zol_lib://workflow_result?trigger_code=signin_menu_click");
    return *result;
}

const zol::WorkflowResult& SignOutWithoutConfirmationWorkflowResult() {
    static const auto* result = new zol::WorkflowResult(
        "signout_user_without_confirmation", "signout_user_without_confirmation", "1", "MOCKED_WORKFLOW",
        "zol_lib://workflow_result?trigger_code=workflow_module_signout_action");
    return *result;
}

}  // namespace detail

// The names are indexed by the enumeration's value, so their order must follow
// ProfileResponseType: 4 gives RESPONSE_SIGNIN. -1 and anything above 6 miss the table and give
// RESPONSE_UNDEFINED. A new type needs both a name and a wider bound.
const char* ProfileResponseTypeName(int32_t type) {
    static const char* const kNames[] = {"RESPONSE_PROVISIONAL", "RESPONSE_INITIAL", "RESPONSE_UPDATE",
                                         "RESPONSE_SILENT",      "RESPONSE_SIGNIN",  "RESPONSE_SIGNOUT",
                                         "RESPONSE_SIGNOUTQUIT"};
    return type >= 0 && type <= 6 ? kNames[type] : "RESPONSE_UNDEFINED";
}

ControllerState ZolController::State() { return static_cast<ControllerState>(ControllerStateValue().load()); }

// Until a first answer arrives, both statuses and the profile carry code 1, the pending result, so
// latestProfile_ is never null for its readers. A rejected configuration does not throw here; it
// is remembered and reported by InitializeProfileUpdates.
ZolController::ZolController(const zol::ZolAppLibConfig& config, std::unique_ptr<ZolLibApi> api)
    : latestProfileStatus_(zol::make_error_code(zol::ZolStatusCode(1))),
      latestProfile_(std::make_shared<zol::GetZolProfileResult>(std::string(), zol::ZolProfileData(),
                                                                zol::make_error_code(zol::ZolStatusCode(1)))),
      userRecordStatus_(zol::make_error_code(zol::ZolStatusCode(1))),
      api_(std::move(api)) {
    // Throwing here leaves the process-wide state alone: it has not been written yet, and the
    // destructor does not run for an object whose constructor threw.
    if (!api_) throw std::invalid_argument("ZolController needs a library");
    externalBrowserEntry_ = config.ExternalBrowserClient;
    if (config.ZolRunMode == 1) {
        api_->ReInit();
        ControllerStateValue().store(kControllerNotStarted);
    }
    auto configured = api_->SetConfig(config);
    configurationFailed_ = configured.GetStatus() != zol::make_error_code(zol::ZolStatusCode(0));
    // A missing result counts as 0, and 0 is turned into 1, so StartIngest never receives 0.
    const int32_t startValue = configured.GetResult() ? configured.GetResult()->GetValue() : 0;
    ingestStartValue_ = startValue == 0 ? 1 : startValue;
    requestMap_ = std::make_unique<ZolControllerMapHandler>();
    logPostingInterval_.store(1800000);
    profileRefreshInterval_.store(21600000);
    api_->StartSyncManager();
    ControllerStateValue().store(kControllerConstructed);
    api_->StartIngest(ingestStartValue_);
    SetZolWorkflowParams();
    zol::internal::SubmitZolWorkflowIngestEvent(11, externalBrowserEntry_.Enabled ? 0 : 2, std::string(), false,
                                                false);
}

// Stores the callbacks, runs the initial profile request and answers with a copy of the latest
// profile. With a rejected configuration it starts no task and sends no request. The wait limit is
// ignored.
ProfileApiResult ZolController::InitializeProfileUpdates(RequestCallback dataReady, RequestCallback workflowReady,
                                                         uint32_t /*waitLimitMs*/) {
    WithLibraryLogger(kControllerComponent, [&](Logger& log) {
        log.LogInfo("%s: invoked and running in %s mode", "InitializeProfileUpdates",
                    workflowReady ? "headed" : "headless");
    });
    // Set before the first request is made, since NotifyProfileData reads the stored callback when
    // a request has data to report.
    dataReadyCallback_ = std::move(dataReady);
    workflowReadyCallback_ = std::move(workflowReady);
    if (configurationFailed_) {
        // Two different answers leave this branch: 404 is published as the latest status and
        // submitted as an event, while the caller receives 401. Both carry a profile result with
        // code 13.
        auto denied = zol::make_error_code(zol::ZolStatusCode(404));
        auto code13 = zol::make_error_code(zol::ZolStatusCode(13));
        ProfileApiResult latest;
        {
            // Status and profile change under one lock, so LatestProfileResult cannot return a new
            // status with an old profile. The event is submitted after the lock is released.
            std::lock_guard<std::recursive_mutex> lock(profileMutex_);
            latestProfileStatus_ = denied;
            latestProfile_ = std::make_shared<zol::GetZolProfileResult>(std::string(), zol::ZolProfileData(), code13);
            latest = ProfileApiResult(latestProfileStatus_, latestProfile_);
        }
        zol::internal::SubmitZolProfileIngestEvent(2, latest, 2);
        return ProfileApiResult(
            zol::make_error_code(zol::ZolStatusCode(401)),
            std::make_shared<zol::GetZolProfileResult>(std::string(), zol::ZolProfileData(), code13));
    }
    {
        // The posting task lives until the controller ends: a second call keeps it (replacing it would
        // wait for that end).
        std::lock_guard<std::mutex> lock(taskMutex_);
        if (!logPostingTask_.valid())
            logPostingTask_ = ThreadWrapper::RunAsync([this] { RecurringLogPosting(); }, "RecurringLogPosting").share();
    }
    GetInitialProfile();

    // Held until the function returns, so status, copy and event describe the same profile.
    // taskMutex_ and the user record's mutex are taken inside it, so code holding either of those
    // must not go on to lock profileMutex_.
    std::lock_guard<std::recursive_mutex> lock(profileMutex_);
    // The caller gets its own result object with an empty first argument, not the published one.
    auto copy = std::make_shared<zol::GetZolProfileResult>(std::string(), latestProfile_->GetProfile(),
                                                           latestProfile_->GetErrorCode());
    const int status = latestProfileStatus_.value();
    WithLibraryLogger(kControllerComponent, [&](Logger& log) {
        log.LogInfo("%s: Initial internal status = %d", "InitializeProfileUpdates", status);
    });
    ProfileApiResult answer(latestProfileStatus_, copy);
    // Only these three statuses submit an event: 408 sends 4, 407 sends 5 and 406 sends 2.
    if (status == 406 || status == 407 || status == 408)
        zol::internal::SubmitZolProfileIngestEvent(status == 408 ? 4 : status == 407 ? 5 : 2, answer, 2);
    {
        std::lock_guard<std::mutex> tasks(taskMutex_);
        systemIngestTask_ = ThreadWrapper::RunAsync([this] { SubmitSystemIngestEvents(); }, "SystemIngestEvents").share();
    }
    LogCurrentUser("CachedNotValidated");
    return answer;
}

// Passes no callbacks of its own; the continuation gets the request's id and looks the request up
// again.
void ZolController::GetInitialProfile() {
    ExecuteRequest<ProfileApiResult>(kRequestProfile, RequestCallback(), RequestCallback(),
                                     [this](unsigned long id) { InitialProfileContinuation(id); });
}

// Asks the library for the profile on behalf of a request, then hands the converted answer to
// ProcessV2Profile, or files a failure if no profile came back.
void ZolController::InitialProfileContinuation(unsigned long requestId) {
    auto request = requestMap_->GetRequest(requestId);
    // The request may have left the map before its continuation runs; then there is nobody to
    // answer.
    if (!request) return;
    const std::string principal = api_->GetInMemoryStorage()->GetPrincipal();
    auto workflowResult = request->TakeWorkflowResult();
    InternalProfileApiResult answer;
    // A stored principal moves the authentication state to 3 and passes 0 as the last argument.
    // Without one the state is left alone and 1 is passed.
    if (!principal.empty()) {
        authState_.exchange(3);
        answer = api_->GetLatestZolProfile(std::move(workflowResult), subsequentResponse_.load(), 0);
    } else {
        answer = api_->GetLatestZolProfile(std::move(workflowResult), subsequentResponse_.load(), 1);
    }
    // Has to come before the call below, which reads the status through the result pointer.
    if (!answer.GetResult()) {
        FileFailure(request, answer.GetStatus());
        return;
    }
    ProcessV2Profile(requestId, ConvertFromZolProfileResultInternal(answer), answer.GetResult()->GetStatus());
}

// Installs the sign-in event handler, marks the controller ready, gives the library its locale and
// then runs the requests that were waiting. The locks are taken one after another, not nested.
void ZolController::InitializeWorkflows(const zol::ZolAppRuntimeConfig& runtimeConfig, bool startRecurringChecks) {
    WithLibraryLogger(kControllerComponent, [](Logger& log) { log.LogInfo("%s: invoked", "InitializeWorkflows"); });
    // Made before continuationLock is taken: replacing a watching handler waits for its callbacks,
    // which take that lock.
    auto handler = zol::internal::ZolSSOHandler::Initialize(
        [this](AuthCheckTrigger trigger) { HandleSSOEvent(trigger); }, zol::internal::ZolSSOHandler::StatusCallback());
    bool checksStarted = false;
    {
        std::lock_guard<std::mutex> lock(taskMutex_);
        // When the checks already run, the new handler has to be started here: another call of
        // StartRecurringAuthAndProfileChecks returns early, before it reaches the handler.
        checksStarted = recurringCheckTask_.valid();
    }
    {
        std::lock_guard<std::mutex> lock(ssoMutex_);
        ssoHandler_ = handler;
        // The destructor sets the terminating state before it takes this mutex to fetch the
        // handler. So either the state is seen here and no watch starts, or the destructor finds
        // this handler and stops it.
        if (checksStarted && ssoHandler_ && ControllerStateValue().load() != kControllerTerminating)
            ssoHandler_->StartWatching();
    }
    {
        std::lock_guard<std::mutex> lock(ContinuationLock());
        // The destructor sets its state under the same lock, so a controller that is ending cannot
        // be put back to ready.
        if (ControllerStateValue().load() == kControllerTerminating) return;
        ControllerStateValue().store(kControllerReady);
        GetApplicableLocale(runtimeConfig.AppLocale, applicableLocale_);
        api_->SetAppRuntimeConfig(zol::ZolAppRuntimeConfig(applicableLocale_, runtimeConfig.AppNameForLocale,
                                                           runtimeConfig.AppVersionForLocale));
        // Runs after the runtime configuration is set, so the waiting requests already use the
        // chosen locale. ContinuationLock is still held during this call.
        requestMap_->ExecutePendingRequests();
    }
    // Started after continuationLock is released: the checks' lock comes first everywhere else.
    if (startRecurringChecks) StartRecurringAuthAndProfileChecks();
}

// Accepts exactly two lower-case letters, an underscore and two upper-case letters. "de_DE" passes
// unchanged, while "de-DE", "DE_de" and "de" are logged and replaced by "en_US". An exception
// during the test counts as invalid.
void ZolController::GetApplicableLocale(const std::string& locale, std::string& out) {
    bool valid = false;
    try {
        if (locale.size() == 5) {
            auto parts = zol::internal::ZolStringUtils::Split(locale, "_");
            // The cast matters because islower and isupper are undefined for negative values,
            // which a plain char can hold for non-ASCII bytes.
            auto lower = [](char c) { return std::islower(static_cast<unsigned char>(c)) != 0; };
            auto upper = [](char c) { return std::isupper(static_cast<unsigned char>(c)) != 0; };
            valid = parts.size() == 2 && parts[0].size() == 2 && parts[1].size() == 2 && lower(parts[0][0]) &&
                    lower(parts[0][1]) && upper(parts[1][0]) && upper(parts[1][1]);
        }
    } catch (...) {
        valid = false;
    }
    if (valid) {
        out = locale;
        return;
    }
    WithLibraryLogger(kControllerComponent, [&](Logger& log) {
        log.LogError("", "%s: Locale invalid %s, switching back to fallback locale", "GetApplicableLocale",
                     locale.c_str());
    });
    out = "en_US";
}

// Starts the recurring check task at most once per controller and then the handler's watch. If no
// handler is installed yet, InitializeWorkflows starts the watch when it installs one.
void ZolController::StartRecurringAuthAndProfileChecks() {
    if (ControllerStateValue().load() == kControllerTerminating) return;
    {
        std::lock_guard<std::mutex> lock(taskMutex_);
        // Checked again under the lock the destructor takes the task handles under: a request
        // thread that got past the first check while the end began starts no task it would miss.
        if (ControllerStateValue().load() == kControllerTerminating) return;
        if (recurringCheckTask_.valid()) {
            WithLibraryLogger(kControllerComponent, [](Logger& log) {
                log.LogInfo("%s: invoked already", "StartRecurringAuthAndProfileChecks");
            });
            return;
        }
        WithLibraryLogger(kControllerComponent,
                          [](Logger& log) { log.LogInfo("%s: invoked", "StartRecurringAuthAndProfileChecks"); });
        {
            // The due time is set before the task exists, so the task finds a valid one: 1800000
            // ms, or 30 minutes, from now. RecurringCheckMutex is nested inside taskMutex_ here,
            // so the reverse order could deadlock.
            std::lock_guard<std::mutex> check(RecurringCheckMutex());
            checkInterval_.store(1800000);
            nextCheckTime_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(checkInterval_.load());
        }
        recurringCheckTask_ =
            ThreadWrapper::RunAsync([this] { RecurringProfileAndAuthStateCheck(); }, "RecurringProfileAndAuthStateCheck")
                .share();
    }
    // Taken after taskMutex_ has been released, so these two locks are not nested.
    std::lock_guard<std::mutex> lock(ssoMutex_);
    if (ssoHandler_ && ControllerStateValue().load() != kControllerTerminating) ssoHandler_->StartWatching();
}

void ZolController::HandleSSOEvent(AuthCheckTrigger trigger) {
    WithLibraryLogger(kAdhocComponent, [&](Logger& log) {
        log.LogDebug("%s: cause: %d", "HandleSSOEvent", static_cast<int>(trigger));
    });
    ForceProfileRefresh(trigger, 0);
}

// Queues a trigger for the recurring check and wakes it, so the refresh itself happens on that
// task and not on the caller's thread.
void ZolController::ForceProfileRefresh(AuthCheckTrigger cause, uint32_t delaySeconds) {
    WithLibraryLogger(kControllerComponent, [&](Logger& log) {
        log.LogInfo("%s: cause: %d, delay: %d", "ForceProfileRefresh", static_cast<int>(cause),
                    static_cast<int>(delaySeconds));
    });
    // RecurringCheckMutex comes first and ContinuationLock second. Swapping them breaks the lock
    // order and can deadlock.
    std::unique_lock<std::mutex> check(RecurringCheckMutex());
    std::lock_guard<std::mutex> continuation(ContinuationLock());
    if (ControllerStateValue().load() == kControllerTerminating) return;
    QueueTrigger(cause, delaySeconds);
    // Released before the notification so the woken task does not block on it at once.
    // ContinuationLock stays held, and the destructor needs it for its first step, so the
    // condition variable still exists when it is notified.
    check.unlock();
    recurringCheckCondition_.notify_one();
}

// Drops the notification without a word when the controller is ending, the request is null or has
// notifications switched off, or the callback is empty.
void ZolController::NotifyData(const std::shared_ptr<Request>& request, const RequestCallback& callback) {
    if (ControllerStateValue().load() == kControllerTerminating || !request || !request->notifyData.load() ||
        !callback)
        return;
    WithLibraryLogger(kControllerComponent, [&](Logger& log) {
        log.LogInfo("%s: request id: %lu api: %d", "NotifyData", request->id, static_cast<int>(request->api));
    });
    // Counted before the call, so the callback already sees its own notification in the count.
    request->dataNotifications.fetch_add(1);
    callback(request->id);
}

// Tells the request's own callback first and the controller-wide one second. Each delivery is
// counted, so a request with both adds 2. The request's flag is read again for the second, so
// clearing it in the first callback suppresses the other.
void ZolController::NotifyProfileData(const std::shared_ptr<Request>& request) {
    if (!request) return;
    NotifyData(request, request->dataCallback);
    NotifyData(request, dataReadyCallback_);
}

void ZolController::NotifyWorkflowBeforeData(const std::shared_ptr<Request>& request,
                                             const RequestCallback& workflowCallback, std::string descriptor) {
    if (!request) return;
    if (workflowCallback) {
        NotifyWorkflow(request, workflowCallback, descriptor);
        WithLibraryLogger(kControllerComponent, [](Logger& log) {
            log.LogInfo("%s: Notifying a workflow since its a headed app", "NotifyWorkflowBeforeData");
        });
        return;
    }
    // Without a workflow callback the caller is told that data is ready instead. Profile requests
    // also reach the controller-wide callback; other kinds reach only their own, as that callback
    // is for profile data.
    if (request->resultKind == ResultKindOf<ProfileApiResult>::value) {
        NotifyProfileData(request);
        WithLibraryLogger(kControllerComponent, [](Logger& log) {
            log.LogInfo("%s: Ignore notifying a workflow since its a headless app, instead NotifyProfileData",
                        "NotifyWorkflowBeforeData");
        });
    } else {
        NotifyData(request, request->dataCallback);
        WithLibraryLogger(kControllerComponent, [](Logger& log) {
            log.LogInfo("%s: Ignore notifying a workflow since its a headless app, instead NotifyData",
                        "NotifyWorkflowBeforeData");
        });
    }
}

// Writes a digest of the user's identifier to the log instead of the identifier itself, and 0 when
// no user is known. If the digest cannot be computed, nothing is logged.
void ZolController::LogCurrentUser(const std::string& reason) {
    auto record = CurrentUserRecord();
    if (record && !record->userGuid.empty()) {
        std::string digest;
        if (!zol::internal::ZolCryptoUtils::ComputeDigestHex(0, record->userGuid, digest)) return;
        WithLibraryLogger(kControllerComponent, [&](Logger& log) {
            log.LogInfo("%s: %s UserID=%s", "LogCurrentUser", reason.c_str(), digest.c_str());
        });
        return;
    }
    WithLibraryLogger(kControllerComponent,
                      [&](Logger& log) { log.LogInfo("%s: %s UserID=0", "LogCurrentUser", reason.c_str()); });
}

void ZolController::SubmitSystemIngestEvents() {
    try {
        namespace port = zol::internal::telemetry_port;
        const std::string platform = api_->GetPlatformIdentifier();
        port::SubmitZolStorageIngestEvent(50, 0, "0", platform, 0, zol::internal::ZolStorageEventDetails(), false);
        // Determined once per process and reused by later calls; the value stays false if the
        // query does not set it.
        static const bool isVirtual = [] {
            bool value = false;
            zol::internal::OSUtils::IsVirtualEnvironment(value);
            return value;
        }();
        const std::string text = std::string("Platform is ") + (isVirtual ? "Virtual" : "Not Virtual");
        port::SubmitZolStorageIngestEvent(51, 0, "0", text, 0, zol::internal::ZolStorageEventDetails(), false);
        WithLibraryLogger(kControllerComponent,
                          [&](Logger& log) { log.LogInfo("%s: %s ", "SubmitSystemIngestEvents", text.c_str()); });
    } catch (...) {
        WithLibraryLogger(kControllerComponent,
                          [](Logger& log) { log.LogError("", "%s: Caught exception!!", "SubmitSystemIngestEvents"); });
    }
}

// The returned result shares the published profile object, unlike the copy that
// InitializeProfileUpdates hands out.
ProfileApiResult ZolController::LatestProfileResult() {
    std::lock_guard<std::recursive_mutex> lock(profileMutex_);
    return ProfileApiResult(latestProfileStatus_, latestProfile_);
}

// Returns a shared pointer, so a caller's record stays alive and unchanged even if
// PublishUserRecord replaces it a moment later.
std::shared_ptr<const UserRecord> ZolController::CurrentUserRecord() {
    std::lock_guard<std::mutex> lock(userRecordMutex_);
    return userRecord_;
}

void ZolController::PublishUserRecord(std::shared_ptr<const UserRecord> record) {
    std::lock_guard<std::mutex> lock(userRecordMutex_);
    userRecord_ = std::move(record);
}

AuthCheckTrigger ZolController::PendingTrigger() {
    std::lock_guard<std::mutex> lock(RecurringCheckMutex());
    // Reports the last element of the queue without removing it.
    return queuedTriggers_.empty() ? kAuthCheckNone : queuedTriggers_.back().first;
}

std::chrono::steady_clock::time_point ZolController::NextCheckTime() {
    std::lock_guard<std::mutex> lock(RecurringCheckMutex());
    return nextCheckTime_;
}

std::shared_ptr<zol::internal::ZolSSOHandler> ZolController::SsoHandler() {
    std::lock_guard<std::mutex> lock(ssoMutex_);
    return ssoHandler_;
}

bool ZolController::RecurringChecksStarted() {
    std::lock_guard<std::mutex> lock(taskMutex_);
    // The handle stays valid after the task has finished, so this tells whether the checks were
    // ever started, not whether they still run.
    return recurringCheckTask_.valid();
}

// Stops new work first, then ends each kind of background work in turn, because the tasks use this
// object and the library it owns. Moving a wait later could let a task use something already shut
// down.
ZolController::~ZolController() {
    {
        // Waits for a ForceProfileRefresh or InitializeWorkflows that holds the lock; later ones
        // see the new state and return.
        std::lock_guard<std::mutex> lock(ContinuationLock());
        ControllerStateValue().store(kControllerTerminating);
    }
    // From here no task starts: the watch ends first (a watcher task that has not begun does not
    // start, and no auth-check call starts after Stop), then every task is waited for, and the
    // end's line is written last, just before the library logger goes quiet.
    std::shared_ptr<zol::internal::ZolSSOHandler> handler;
    {
        std::lock_guard<std::mutex> lock(ssoMutex_);
        handler = ssoHandler_;
    }
    if (handler) handler->Stop();
    WaitForDetachedTasks();
    std::shared_future<void> systemIngest, recurringCheck, logPosting;
    {
        // No task is started under this lock once the state is terminating.
        std::lock_guard<std::mutex> lock(taskMutex_);
        // The handles are copied so the waits below run without taskMutex_, which a request thread
        // may need in order to finish.
        systemIngest = systemIngestTask_;
        recurringCheck = recurringCheckTask_;
        logPosting = logPostingTask_;
    }
    // This task still submits events and calls the library, so it has to end before ingest is shut
    // down.
    if (systemIngest.valid()) systemIngest.wait();
    api_->StopSyncManager();
    api_->ShutdownIngest();
    // Cancelling comes before the wait, so requests still in progress are told to end instead of
    // being waited for at full length.
    api_->CancelAllRequests();
    requestMap_->WaitForRequests();
    {
        std::lock_guard<std::mutex> lock(RecurringCheckMutex());
        // Makes the next check due at once instead of up to 30 minutes away. Changing the time
        // under the mutex keeps a task that is just about to sleep from missing the wake-up.
        nextCheckTime_ = std::chrono::steady_clock::now();
        recurringCheckCondition_.notify_one();
    }
    // Waits outside the block above, as the task has to take that mutex again when it wakes.
    if (recurringCheck.valid()) recurringCheck.wait();
    {
        std::lock_guard<std::mutex> lock(logPostingMutex_);
        // The same wake-up for the log posting task, which is the last one waited for.
        nextPostingTime_ = std::chrono::steady_clock::now();
        logPostingCondition_.notify_one();
    }
    if (logPosting.valid()) logPosting.wait();
    WithLibraryLogger(kControllerComponent,
                      [](Logger& log) { log.LogInfo("-------- Terminating session logs --------"); });
    // Comes after every wait, since the tasks and requests above still call the library.
    api_->SetShutdownState();
}

}  // namespace orvex::zolcontroller
