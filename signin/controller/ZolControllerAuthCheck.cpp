// Auth-state checks: the "RecurringProfileAndAuthStateCheck" loop, its triggers and the local sign-out.
#include "signin/controller/ControllerGlobals.h"
#include "signin/controller/ZolController.h"
#include "signin/platform/LibraryLog.h"
#include "signin/storage/InMemoryStorage.h"
#include "signin/storage/SyncManager.h"

namespace orvex::zolcontroller {

using zol::internal::Logger;
using zol::internal::WithLibraryLogger;
using namespace detail;

namespace {

// Reads the shared controller state afresh on each call, so the loop below notices a termination
// that another thread has begun.
bool Terminating() { return ControllerStateValue().load() == kControllerTerminating; }

}  // namespace

// Only ever moves nextCheckTime_ closer. A cause due after the next pass stays queued, and the
// pass that finds it not yet due sets the wake-up for it. Nothing is notified here, so the caller
// has to wake a sleeping loop itself.
void ZolController::QueueTrigger(AuthCheckTrigger cause, uint32_t delaySeconds) {
    const auto due = std::chrono::steady_clock::now() + std::chrono::seconds(delaySeconds);
    queuedTriggers_.emplace_back(cause, due);
    if (due < nextCheckTime_) nextCheckTime_ = due;
}

// Restarts the wait from now instead of letting the old deadline run out; the wake-up makes a
// sleeping loop pick up the new time.
void ZolController::SetCheckIntervalForTest(std::chrono::milliseconds interval) {
    {
        std::lock_guard<std::mutex> lock(RecurringCheckMutex());
        checkInterval_.store(static_cast<uint64_t>(interval.count()));
        nextCheckTime_ = std::chrono::steady_clock::now() + interval;
    }
    recurringCheckCondition_.notify_one();
}

// n is a running total since the controller was made, not since this call, so the wait ends at
// once when the total is already reached.
bool ZolController::WaitTriggersHandled(uint64_t n, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(RecurringCheckMutex());
    return checkProgress_.wait_for(lock, limit, [&] { return triggersHandled_ >= n; });
}

bool ZolController::WaitCheckPasses(uint64_t n, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(RecurringCheckMutex());
    return checkProgress_.wait_for(lock, limit, [&] { return checkPasses_ >= n; });
}

// The mutex is held through a whole pass and released only in the wait, so the queue cannot change
// under the iterator. Whatever a pass calls must therefore not lock RecurringCheckMutex() on this
// thread again: it is not recursive.
void ZolController::RecurringProfileAndAuthStateCheck() {
    std::unique_lock<std::mutex> lock(RecurringCheckMutex());
    while (!Terminating()) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= nextCheckTime_) {
            // Starts from the ordinary interval, which causes still in the future then shorten:
            // with an interval of 60 s and a cause due in 10 s, the next pass comes in 10 s.
            nextCheckTime_ = now + std::chrono::milliseconds(checkInterval_.load());
            // Every cause due by now, once each, in the order raised.
            for (auto it = queuedTriggers_.begin(); it != queuedTriggers_.end();) {
                if (it->second > now) {
                    if (it->second < nextCheckTime_) nextCheckTime_ = it->second;
                    ++it;
                    continue;
                }
                pendingTrigger_ = it->first;
                it = queuedTriggers_.erase(it);
                // pendingTrigger_ carries the cause into HandleTriggeredStateChange and is reset
                // afterwards. Once termination has begun, due causes are still removed and
                // counted, but no longer acted on.
                if (pendingTrigger_ >= kAuthCheckDeviceTokenInvalidated && !Terminating()) HandleTriggeredStateChange();
                pendingTrigger_ = kAuthCheckNone;
                ++triggersHandled_;
            }
            ++checkPasses_;
            checkProgress_.notify_all();
            continue;
        }
        // Needs no predicate: an early or spurious wake-up only goes round the loop, which tests
        // the state and the time again.
        recurringCheckCondition_.wait_until(lock, nextCheckTime_);
    }
}

void ZolController::HandleTriggeredStateChange() {
    const int trigger = static_cast<int>(pendingTrigger_);
    WithLibraryLogger(kControllerComponent, [&](Logger& log) {
        log.LogInfo("%s: state trigger: %d, auth state: %d", "HandleTriggeredStateChange", trigger, authState_.load());
    });
    switch (trigger) {
        case kAuthCheckDeviceTokenInvalidated:
            // Both branches leave the state at 1, so a second invalidation cause finds neither 3
            // nor 2 and does nothing. Only state 3 also signs out locally.
            if (authState_.load() == 3) {
                authState_.exchange(1);
                api_->HandleTokenInvalidation();
                TriggerLocalSignout();
            } else if (authState_.load() == 2) {
                authState_.exchange(1);
                api_->HandleTokenInvalidation();
            }
            break;
        case kAuthCheckSignOutDetected: {
            zol::internal::SyncManager::GetInstance().PostUserSyncTasks();
            // Reads the old state and sets 1 in one step, so a repeated sign-out cause sees 1 and
            // issues no second local sign-out.
            const int32_t previous = authState_.exchange(1);
            if (previous == 3 || previous == 2) TriggerLocalSignout();
            break;
        }
        case kAuthCheckSignInDetected:
            zol::internal::SyncManager::GetInstance().PostUserSyncTasks();
            if (authState_.load() == 3) {
                std::string stored;
                GetPrincipalDeviceToken(stored);
                // The stored token equals the one in memory, so the user has not changed and state
                // 3 stays. With "A" in memory and "B" stored, the old user is signed out instead
                // and the state goes 3, 1, 2.
                if (stored == api_->GetInMemoryStorage()->GetPrincipal()) break;
                authState_.exchange(1);
                TriggerLocalSignout();
                authState_.exchange(2);
            } else {
                authState_.exchange(2);
            }
            break;
        case kAuthCheckNewDeviceTokenDetected:
            zol::internal::SyncManager::GetInstance().PostUserSyncTasks();
            // Swaps the in-memory token without touching the state or signing out; in state 1 only
            // the sync tasks are posted.
            if (authState_.load() == 3 || authState_.load() == 2) {
                std::string stored;
                GetPrincipalDeviceToken(stored);
                api_->GetInMemoryStorage()->SetPrincipal(stored);
            }
            break;
        default:
            break;
    }
}

// Works in two steps: the in-memory principal is emptied at once, and the profile is cleared
// later, when the request runs LocalSignoutContinuation. The request has no callbacks of its own
// because the continuation reports through NotifyProfileData.
void ZolController::TriggerLocalSignout() {
    WithLibraryLogger(kAdhocComponent, [](Logger& log) { log.LogInfo("%s: invoked", "TriggerLocalSignout"); });
    api_->GetInMemoryStorage()->SetPrincipal("");
    ExecuteRequest<ProfileApiResult>(kRequestLocalSignout, RequestCallback(), RequestCallback(),
                                     [this](unsigned long id) { LocalSignoutContinuation(id); });
}

void ZolController::LocalSignoutContinuation(unsigned long requestId) {
    auto request = requestMap_->GetRequest(requestId);
    if (!request) return;
    std::lock_guard<std::recursive_mutex> lock(profileMutex_);
    auto* storage = api_->GetInMemoryStorage();
    const auto status = zol::make_error_code(storage->GetOverrideStatusForLocalSignout());
    ClearInMemoryUserProfile();
    storage->Flush();
    api_->LocalSignOutPlatformStep();
    // Built after the clear, so the result carries latestProfile_ as the clear left it. It is
    // filed before the notification because the application fetches it by id from its callback.
    requestMap_->AddResult<ProfileApiResult>(requestId, std::make_shared<ProfileApiResult>(status, latestProfile_));
    NotifyProfileData(request);
}

}  // namespace orvex::zolcontroller
