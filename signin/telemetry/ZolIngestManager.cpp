/*
 * Queues telemetry events from reporting threads and posts them in batches from one background
 * task, while a second task turns success counts into summary events. SubmitEvent puts events
 * through EnqueueEvent into a bounded queue and sets a wake flag; ProcessZolIngestEvents
 * alternates between a pass that gathers, filters and posts a batch and a wait for more work.
 * State that must outlive the manager, such as the queue and the flags, lives in one Shared object
 * that is never freed. StartIngest and Shutdown exclude each other, and the destructor waits for
 * both tasks before it empties the queue.
 */
#include "signin/telemetry/ZolIngestManager.h"

#include <unistd.h>

#include <exception>
#include <set>

#include "signin/platform/OSUtils.h"
#include "signin/platform/ThreadWrapper.h"
#include "signin/telemetry/ZolIngestContext.h"
#include "signin/telemetry/ZolIngestEvent.h"
#include "signin/telemetry/ZolIngestEventFilter.h"
#include "signin/telemetry/ZolIngestManagerLog.h"
#include "signin/telemetry/ZolIngestTypes.h"
#include "signin/telemetry/ZolNetworkEvents.h"
#include "signin/telemetry/ZolStorageEvents.h"
#include "signin/telemetry/ZolWorkflowEvents.h"
#include "platform/homefiles/HomeFiles.h"
#include "platform/json/ReadJson.h"

namespace orvex::zol::internal {
namespace {

using threading::ThreadWrapper;
namespace home = lumaris::platform::homefiles;
using Clock = std::chrono::steady_clock;
using Batch = std::list<std::shared_ptr<ZolIngestEvent>>;

constexpr size_t kSettingsMaxBytes = 64 * 1024;

// Process-wide state; never destroyed, so late callers at exit find it intact.
struct Shared {
    std::mutex queueMutex;
    std::deque<std::shared_ptr<ZolIngestEvent>> queue;

    // The processing condition with its own short mutex: a hand-over sets the flag under it, so a
    // wake-up between the task's last look at the queue and its wait is never lost.
    std::mutex wakeMutex;
    std::condition_variable wakeCondition;
    bool wake = false;
    bool idle = false;  // the processing task waits on an empty queue (read by tests)
    std::condition_variable idleChanged;

    std::mutex lifecycleMutex;  // one StartIngest or Shutdown at a time
    std::mutex instanceMutex;
    std::unique_ptr<ZolIngestManager> instance;

    std::atomic<int32_t> processingState{ZolIngestInitialization};
    std::atomic<int32_t> monitorState{ZolIngestInitialization};
    std::atomic<bool> running{false};
    std::atomic<bool> disabled{false};
    std::atomic<bool> hold{false};

    std::mutex timingMutex;
    ZolIngestTiming timing;
};

Shared& S() {
    static auto* shared = new Shared;
    return *shared;
}

ZolIngestTiming Timing() {
    std::lock_guard<std::mutex> lock(S().timingMutex);
    return S().timing;
}

// Shuts a manager still alive at exit down before the library's other statics go.
struct ExitShutdown {
    ~ExitShutdown() { ZolIngestManager::Shutdown(); }
};

// Waits on the processing condition until a hand-over, a change of state, or the deadline.
void WaitForWork(Clock::time_point deadline) {
    Shared& s = S();
    std::unique_lock<std::mutex> lock(s.wakeMutex);
    // The flag is left set on return; the next pass clears it through ClearWake before it looks at
    // the queue.
    s.wakeCondition.wait_until(lock, deadline,
                               [&] { return s.wake || s.processingState.load() != ZolIngestRunning; });
}

// The idle wait on an empty queue; tests can see the task in it.
void WaitIdle(Clock::time_point deadline) {
    Shared& s = S();
    std::unique_lock<std::mutex> lock(s.wakeMutex);
    s.idle = true;
    s.idleChanged.notify_all();
    s.wakeCondition.wait_until(lock, deadline,
                               [&] { return s.wake || s.processingState.load() != ZolIngestRunning; });
    s.idle = false;
}

void ClearWake() {
    std::lock_guard<std::mutex> lock(S().wakeMutex);
    S().wake = false;
}

}  // namespace

namespace testhooks {
void SetIngestTiming(const ZolIngestTiming& timing) {
    std::lock_guard<std::mutex> lock(S().timingMutex);
    S().timing = timing;
}
ZolIngestTiming GetIngestTiming() { return Timing(); }
void HoldIngestQueue(bool hold) {
    Shared& s = S();
    {
        std::lock_guard<std::mutex> lock(s.wakeMutex);
        s.hold = hold;
        s.wake = true;
    }
    s.wakeCondition.notify_all();
}
bool AwaitIngestIdle(std::chrono::milliseconds timeout) {
    Shared& s = S();
    std::unique_lock<std::mutex> lock(s.wakeMutex);
    // idle alone is not enough: after a hand-over it stays true until the task has actually woken,
    // and wake tells that work is pending.
    return s.idleChanged.wait_for(lock, timeout, [&] { return s.idle && !s.wake; });
}
void ResetIngestManager() {
    // Shutdown comes first: it ends the tasks, which could otherwise still read or overwrite the
    // states set below.
    ZolIngestManager::Shutdown();
    ZolIngestManager::CleanEventQ();
    S().processingState = ZolIngestInitialization;
    S().monitorState = ZolIngestInitialization;
    S().disabled = false;
    HoldIngestQueue(false);
}
}  // namespace testhooks

ZolIngestManager::ZolIngestManager() {
    IngestLog::Info("%s : Initializing Ingest Manager", "ZolIngestManager");
    S().processingState = ZolIngestInitialization;
    principalReadReported_ = false;
    proxyReadReported_ = false;
    // From here EnqueueEvent accepts events; SubmitEvent still refuses them until the processing
    // task has set its state to Running.
    S().running = true;
}

ZolIngestManager::~ZolIngestManager() {
    Shared& s = S();
    {
        // The state changes under the mutex the monitor waits with; otherwise the change could
        // fall between its check and its wait, and the notification would be lost for a whole
        // period.
        std::lock_guard<std::mutex> lock(monitorMutex_);
        s.monitorState = ZolIngestShutdown;
    }
    monitorCondition_.notify_all();
    {
        std::lock_guard<std::mutex> lock(s.wakeMutex);
        s.processingState = ZolIngestShutdown;
    }
    s.wakeCondition.notify_all();
    s.running = false;
    // A post in progress would otherwise hold up the waits below until it ended or timed out.
    CancelActiveHttpRequest();
    // Both tasks use members of this object, so it must not go before they have ended.
    if (monitorTask_.valid()) monitorTask_.wait();
    if (processingTask_.valid()) processingTask_.wait();
    CleanEventQ();
    {
        std::lock_guard<std::mutex> lock(active_->mutex);
        active_->managerGone = true;
    }
    active_->ended.notify_all();
}

ZolIngestManager* ZolIngestManager::GetInstance() {
    Shared& s = S();
    std::lock_guard<std::mutex> lock(s.instanceMutex);
    if (!s.instance) {
        s.instance.reset(new ZolIngestManager);
        // Made after the manager's first log line, so it is destroyed before the logger.
        static ExitShutdown exitShutdown;
    }
    return s.instance.get();
}

void ZolIngestManager::StartIngest(int32_t runtimeMode) {
    Shared& s = S();
    std::lock_guard<std::mutex> lifecycle(s.lifecycleMutex);
    {
        // A second start while the tasks run changes nothing (the loop would otherwise spin on a
        // state that is neither Running nor Shutdown).
        std::lock_guard<std::mutex> lock(s.instanceMutex);
        if (s.instance && s.instance->processingTask_.valid()) return;
    }
    // Clearing bit 4 leaves 1 for the modes 1 and 5 alone: 5 & ~4 is 1, while 4 gives 0 and 3
    // stays 3. IsRuntimeModeEnabled accepts the same two.
    if ((runtimeMode & ~4) == 1) {
        // Must come before GetInstance: with the service disabled neither the manager nor its
        // tasks are made.
        LoadIngestSettings();
        if (s.disabled) {
            s.processingState = ZolIngestNotStarted;
            IngestLog::Info("%s :  Ingest service is disabled", "StartIngest");
        } else {
            GetInstance()->StartIngestService();
        }
    } else {
        s.processingState = ZolIngestNotStarted;
    }
    // Set last, so on a first start SubmitEvent lets nothing through until the tasks run. The
    // early return above leaves the old mode in place.
    ZolIngestContext::GetInstance()->SetRuntimeMode(runtimeMode);
}

void ZolIngestManager::Shutdown() {
    Shared& s = S();
    std::lock_guard<std::mutex> lifecycle(s.lifecycleMutex);
    // Cleared before the instance goes, so producers are turned away while the tasks wind down.
    s.running = false;
    {
        std::lock_guard<std::mutex> lock(s.instanceMutex);
        if (!s.instance) return;
        // Destroyed under the instance mutex, as the tasks end.
        s.instance.reset();
    }
    IngestLog::Info("%s :  Ingest manager shutdown.", "Shutdown");
}

void ZolIngestManager::StartIngestService() {
    Shared& s = S();
    if (!processingTask_.valid() && !s.disabled) {
        // The lambda holds begun by reference, so this function must wait for it before the
        // promise leaves scope. The wait also means that the processing state is set when
        // StartIngest returns, so an event submitted right after is not refused for a task that
        // has yet to begin.
        std::promise<void> begun;
        std::future<void> began = begun.get_future();
        processingTask_ = ThreadWrapper::RunAsync(
            [this, &begun] {
                principalReadReported_ = false;
                proxyReadReported_ = false;
                S().processingState = S().disabled ? ZolIngestPause : ZolIngestRunning;
                begun.set_value();
                ProcessZolIngestEvents();
            },
            "ProcessZolIngestEvents");
        began.wait();
        IngestLog::Info("%s :  Ingest manager started.", "StartIngestService");
    }
    if (!monitorTask_.valid() && !s.disabled) {
        std::promise<void> begun;
        std::future<void> began = begun.get_future();
        monitorTask_ = ThreadWrapper::RunAsync(
            [this, &begun] {
                S().monitorState = S().disabled ? ZolIngestPause : ZolIngestRunning;
                begun.set_value();
                MonitorSuccessEventsThread();
            },
            "MonitorSuccessEventsThread");
        began.wait();
        IngestLog::Info("%s :  Ingest Monitor success thread started.", "StartIngestService");
    }
}

bool ZolIngestManager::IsIngestServiceRunning() {
    Shared& s = S();
    return s.running.load() && s.processingState.load() == ZolIngestRunning && !s.disabled.load();
}

void ZolIngestManager::SubmitEvent(std::shared_ptr<ZolIngestEvent> event) {
    if (!event || !IsIngestServiceRunning() || !ZolIngestContext::GetInstance()->IsRuntimeModeEnabled()) return;
    EnqueueEvent(std::move(event));
}

void ZolIngestManager::EnqueueEvent(std::shared_ptr<ZolIngestEvent> event) {
    if (!event) return;
    Shared& s = S();
    {
        std::lock_guard<std::mutex> lock(s.queueMutex);
        // Checked under the queue mutex: once Shutdown has cleared the flag, nothing can land in the
        // queue after it was emptied.
        if (!s.running.load()) return;
        while (s.queue.size() >= kMaxIngestQueue) s.queue.pop_front();
        // By now the loop above has dropped the oldest events until there is room, so a full queue
        // costs old events and does not make the caller wait for a post.
        s.queue.push_back(std::move(event));
    }
    {
        std::lock_guard<std::mutex> lock(s.wakeMutex);
        // Set after the event is in the queue; the other way round the task could clear the flag,
        // find nothing and go to sleep with the event waiting.
        s.wake = true;
    }
    s.wakeCondition.notify_one();
}

std::shared_ptr<ZolIngestEvent> ZolIngestManager::PopEvent() {
    Shared& s = S();
    std::lock_guard<std::mutex> lock(s.queueMutex);
    if (s.queue.empty()) return nullptr;
    auto event = std::move(s.queue.front());
    s.queue.pop_front();
    return event;
}

size_t ZolIngestManager::QueueSize() {
    std::lock_guard<std::mutex> lock(S().queueMutex);
    return S().queue.size();
}

std::vector<std::shared_ptr<ZolIngestEvent>> ZolIngestManager::TakeEvents() {
    std::lock_guard<std::mutex> lock(S().queueMutex);
    std::vector<std::shared_ptr<ZolIngestEvent>> events(S().queue.begin(), S().queue.end());
    S().queue.clear();
    return events;
}

void ZolIngestManager::CleanEventQ() {
    // The events are swapped out and released when the function returns, after the queue mutex is
    // free again, so their destructors do not hold up producers.
    std::deque<std::shared_ptr<ZolIngestEvent>> dropped;
    {
        std::lock_guard<std::mutex> lock(S().queueMutex);
        dropped.swap(S().queue);
    }
    IngestLog::Info("%s : Cleared Ingest Event", "CleanEventQ");
}

std::string ZolIngestManager::GetStateName() {
    switch (S().processingState.load()) {
        case ZolIngestInitialization: return "Initialization";
        case ZolIngestRunning: return "Running";
        case ZolIngestPause: return "Pause";
        case ZolIngestShutdown: return "Shutdown";
        default: return std::to_string(S().processingState.load());
    }
}

void ZolIngestManager::LoadIngestSettings() {
    const int folder = OSUtils::OpenLibraryZolFolder();
    // No folder means no settings; disabled keeps its value, as it does below for a file that
    // cannot be read or parsed.
    if (folder < 0) return;
    // Through the folder's descriptor, acting as the console user, a regular file with one link of
    // theirs or of root's (the default trust, which adds this process's user): the file can only turn
    // the service off, and the person cannot make one of root's. A link is not followed (ELOOP); a FIFO is opened without blocking and refused like a
    // device, a second link or another user's file (EPERM); a root file the person may not read
    // (EACCES) and a file over the bound count as no file.
    home::Rule rule;
    rule.person = home::ConsoleUserOwner();
    std::string text;
    const bool read =
        home::ReadFileAt(folder, std::string("ZOLClient_Ingest") + ".zolconfig", kSettingsMaxBytes, text, rule);
    ::close(folder);
    if (!read) return;
    const size_t end = text.find('\xff');
    if (end != std::string::npos) text.resize(end);
    Json::Value root;
    if (!lumaris::platform::ReadJson(text, root)) return;
    try {
        // A missing member is null, which asBool turns into false: the service is on. A member
        // with no boolean reading, such as text, throws and ends in the handler, which also leaves
        // the service on.
        S().disabled = root["disableIngestService"].asBool();
    } catch (...) {
        S().disabled = false;
        IngestLog::Error("", " %s : Error - Ingest service config is invalid.", "LoadIngestSettings");
    }
}

bool ZolIngestManager::FilterRepeatedCredentialEvents(Batch& batch) {
    bool proxyRead = false;
    bool principalRead = false;
    for (const auto& event : batch) {
        if (!event) continue;
        if (event->IsProxyCredentialReadEvent()) {
            proxyRead = true;
        } else if (event->IsPrincipalReadEvent()) {
            principalRead = true;
        }
    }
    // The flags are read before this batch sets them below: the call that first meets a kind keeps
    // its events, and later calls strip that kind until its flag is reset. With two events of
    // sub-type 411 in the first batch, both stay in that call.
    const bool stripPrincipal = principalReadReported_.load();
    const bool stripProxy = proxyReadReported_.load();
    if ((proxyRead || principalRead) && (stripPrincipal || stripProxy)) {
        batch.remove_if([&](const std::shared_ptr<ZolIngestEvent>& event) {
            if (!event) return false;
            if (stripPrincipal && event->IsPrincipalReadEvent()) return true;
            return stripProxy && event->IsProxyCredentialReadEvent();
        });
    }
    if (proxyRead) proxyReadReported_ = true;
    if (principalRead) principalReadReported_ = true;
    return !batch.empty();
}

void ZolIngestManager::ProcessZolIngestEvents() {
    Shared& s = S();
    IngestLog::Info("%s : Ingest Process - Started", "ProcessZolIngestEvents");
    std::unique_lock<std::mutex> processing(processingMutex_);
    Batch batch;
    IngestLog::Info("%s :  Ingest manager State: %s ", "ProcessZolIngestEvents", GetStateName().c_str());
    // urgent and flushDue live across passes: a batch kept for a retry must still count as ready
    // to go when its wait is over.
    bool urgent = false;
    bool flushDue = false;
    while (s.processingState.load() != ZolIngestShutdown) {
        try {
            ProcessPass(batch, urgent, flushDue);
        } catch (const std::exception& e) {
            IngestLog::Error("", "%s : Error - Ingest pass failed, batch dropped: %s", "ProcessZolIngestEvents",
                             e.what());
            // The batch is given up whole, together with its flags and attempt count, since
            // keeping it would risk the same failure in each following pass.
            batch.clear();
            urgent = flushDue = false;
            failedAttempts_ = 0;
        } catch (...) {
            IngestLog::Error("", "%s : Error - Ingest pass failed, batch dropped", "ProcessZolIngestEvents");
            batch.clear();
            urgent = flushDue = false;
            failedAttempts_ = 0;
        }
        if (s.processingState.load() == ZolIngestShutdown) break;

        const ZolIngestTiming timing = Timing();
        processing.unlock();
        if (s.hold.load() || !s.running.load() || s.disabled.load() ||
            s.processingState.load() != ZolIngestRunning) {
            // Shutdown has begun but the state is not Shutdown yet: wait for it rather than spin.
            WaitForWork(Clock::now() + timing.idleWait);
        } else if (!batch.empty()) {
            const auto noted = Clock::now();
            // A failed batch waits for its retry time, another one for the partial batch wait. If
            // the partial wait were 5 seconds and a retry due in 2, the deadline would be 2
            // seconds away.
            const auto deadline =
                failedAttempts_ > 0 && retryDue_ > noted ? retryDue_ : noted + timing.partialBatchWait;
            WaitForWork(deadline);
            // A new event ends the wait early without setting flushDue, and the period starts
            // anew, so the batch can fill up; it takes a wait of full length to make a short batch
            // due.
            if (Clock::now() - noted >= timing.partialBatchWait) flushDue = true;
        } else if (QueueSize() == 0) {
            WaitIdle(Clock::now() + timing.idleWait);
            // Once the queue has run empty and the idle wait has ended, the repeat filter starts
            // over, so a later credential read can be reported again.
            principalReadReported_ = false;
            proxyReadReported_ = false;
        }
        processing.lock();
    }
    ProcessSpecialEventBeforeClose(batch);
    IngestLog::Info("%s : Ingest Process - Finished", "ProcessZolIngestEvents");
}

void ZolIngestManager::ProcessPass(Batch& batch, bool& urgent, bool& flushDue) {
    // Cleared before the queue is read: an event that arrives after the last PopEvent sets the
    // flag again, and the coming wait returns at once.
    ClearWake();
    if (S().hold.load()) return;
    // Also tops up a batch kept from an earlier pass, so a waiting retry can take on new events up
    // to the batch size.
    while (batch.size() < kIngestBatchSize) {
        std::shared_ptr<ZolIngestEvent> event = PopEvent();
        if (!event) break;
        if (event->IsSpecial()) urgent = true;
        batch.push_back(std::move(event));
    }
    if (!FilterRepeatedCredentialEvents(batch)) {
        failedAttempts_ = 0;  // nothing left of a batch that waited for another attempt
        return;
    }
    const bool retryWaiting = failedAttempts_ > 0 && Clock::now() < retryDue_;
    // A retry that is not yet due holds back even a full or urgent batch. Otherwise a batch goes
    // when it is full, has waited long enough or holds a special event.
    if (retryWaiting || (batch.size() < kIngestBatchSize && !flushDue && !urgent)) return;

    // With the runtime mode off the batch is not posted and falls through to the end of the pass,
    // where it is dropped.
    if (ZolIngestContext::GetInstance()->IsRuntimeModeEnabled()) {
        const std::string body = GetEventRequestBody(batch);
        const int32_t result = body.empty() ? int32_t(IngestPostEmptyBody)
                                            : PostZolIngestEventToVantrel(body, int32_t(Timing().postTimeoutSeconds));
        switch (result) {
            case IngestPostSuccess:
                break;
            case IngestPostRequestFailed: {
                IngestLog::Info("%s :  Ingest manager encountered HTTP request error. Retrying...",
                                "ProcessZolIngestEvents");
                ++failedAttempts_;
                // Below the limit the batch stays for another try; the shift gives waits of 1, 2
                // and 4 times firstRetryWait after failures 1, 2 and 3, as far as the limit
                // allows.
                if (failedAttempts_ < kRetryAttempts) {
                    // Kept, with its flags, for another attempt after a doubling wait.
                    retryDue_ = Clock::now() + Timing().firstRetryWait * (1 << (failedAttempts_ - 1));
                    return;
                }
                IngestLog::Error("", "%s : Error - Ingest batch of %zu events dropped after %d failed attempts",
                                 "ProcessZolIngestEvents", batch.size(), int(failedAttempts_));
                break;
            }
            case IngestPostNoRequest:
                IngestLog::Error("", "%s : Error - No ingest endpoint for this environment, %zu events dropped",
                                 "ProcessZolIngestEvents", batch.size());
                break;
            case IngestPostServerError:
                IngestLog::Error("", "%s : Error - Ingest manager  ecounter server error.", "ProcessZolIngestEvents");
                break;
            case IngestPostEmptyBody:
                IngestLog::Error("", "%s : Error - Ingest manager  encounter message body error. Request body is empty",
                                 "ProcessZolIngestEvents");
                break;
            default:
                IngestLog::Error("", "%s : Error - Ingest manager  ecounter unknown error.", "ProcessZolIngestEvents");
                break;
        }
    }
    // Reached by each outcome except a request failure with attempts left, so posted and dropped
    // batches both end here and the next one begins with fresh flags.
    batch.clear();
    urgent = flushDue = false;
    failedAttempts_ = 0;
}

void ZolIngestManager::ProcessSpecialEventBeforeClose(Batch batch) {
    IngestLog::Info("%s : Ingest - Checking & Processing for Special Events", "ProcessSpecialEventBeforeClose");
    try {
        Batch special;
        for (auto& event : batch)
            if (event && event->IsSpecial() && special.size() < kIngestBatchSize) special.push_back(std::move(event));
        batch.clear();
        while (special.size() < kIngestBatchSize) {
            std::shared_ptr<ZolIngestEvent> event = PopEvent();
            if (!event) break;
            // An event that is not special is dropped here by letting it go out of scope.
            if (event->IsSpecial()) special.push_back(std::move(event));
        }
        if (FilterRepeatedCredentialEvents(special) && ZolIngestContext::GetInstance()->IsRuntimeModeEnabled()) {
            const std::string body = GetEventRequestBody(special);
            // One attempt with its own timeout and no look at the result: there is no later pass
            // that could retry, and the destructor waits for this task.
            if (!body.empty()) PostZolIngestEventToVantrel(body, int32_t(Timing().closingPostTimeoutSeconds));
        }
    } catch (...) {
        IngestLog::Error("", "%s : Error - Closing post failed", "ProcessSpecialEventBeforeClose");
    }
}

void ZolIngestManager::MonitorSuccessEventsThread() {
    Shared& s = S();
    IngestLog::Info("%s : Ingest Success Event Monitor - Started", "MonitorSuccessEventsThread");
    std::unique_lock<std::mutex> lock(monitorMutex_);
    while (s.monitorState.load() != ZolIngestShutdown) {
        monitorCondition_.wait_for(lock, Timing().monitorPeriod,
                                   [&] { return s.monitorState.load() == ZolIngestShutdown; });
        // Checked after the wait, since the state can change during it; when the check fails the
        // counts stay in the counter for a later round.
        if (s.running.load() && s.processingState.load() == ZolIngestRunning && !s.disabled.load() &&
            s.monitorState.load() != ZolIngestShutdown)
            SubmitSummaries();
    }
    IngestLog::Info("%s : Ingest Success Event Monitor - Finished", "MonitorSuccessEventsThread");
}

void ZolIngestManager::SubmitSummaries() {
    ZolIngestSuccessCounter* counter = ZolIngestSuccessCounter::GetInstance();
    std::set<int32_t> keys;
    try {
        keys = counter->GetKeys();
    } catch (...) {
        return;
    }
    for (int32_t subType : keys) {
        try {
            if (!counter->Contains(subType)) continue;
            const int32_t kind = counter->GetKind(subType);
            // Taking the count also resets it, so it happens before the submit: successes recorded
            // during the submit belong to the next round, and a summary that fails is not counted
            // again. Forty successes since the last round give one summary with the count 40.
            const uint64_t count = counter->TakeCount(subType);
            if (count == 0) continue;
            switch (kind) {
                case IngestWorkflowNotification: SubmitZolWorkflowSummaryEvent(subType, count); break;
                case IngestWorkflowNetwork: SubmitZolNetworkSummaryEvent(subType, count); break;
                case IngestWorkflowStorage: SubmitZolStorageSummaryEvent(subType, count); break;
                default:
                    IngestLog::Error("", "%s : Error - Ingest Workflow not handled: %d.", "MonitorSuccessEventsThread",
                                     kind);
                    break;
            }
        } catch (...) {
        }
    }
}

}  // namespace orvex::zol::internal
