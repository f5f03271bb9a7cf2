#pragma once
// The install workflow's cross-process locks: System V semaphores whose ids are shared with the
// other installers of the suite (the values below must never change).
//
// Owned by WorkflowManager and used on the workflow thread only (status() may be read anywhere).
// Every line is logged through the module log function with the class name "WorkflowManager".
// Errors are reported through the hooks, so this class does not depend on the workflow:
//   hooks.setErrorDetail(text)        WorkflowManager::setErrorDetail
//   hooks.handleError(code, buttons)  WorkflowManager::handleError (button set 0 quit, 1 retry+quit)
//   hooks.setFailureReason(text)      WorkflowManager::setFailureReason (why, in one line)
//   hooks.sleep(duration)             the pause between bootstrapper tries (real sleep by default)
// The detail and the reason are always set before handleError is called.
//
// The ACQUIRE_LOCKS handler uses it like this:
//   setCurrentScreen(SPINNER_BEFORE_WELCOME_SCREEN);
//   if (locks.acquire({silent, kzu})) { state = CHECK_GENERAL_SYSTEM_REQUIREMENTS; listen unless silent; }
//   else if (locks.status() == kLockStatusBootstrapperBusy) {
//       if (silent) locks.reportBusyBootstrapperLock();   // detail + error 81, button set 1
//       else { notify the running copy; UI action 8; }
//   }                                   // any other status: the error was already reported
// Retry in ACQUIRE_LOCKS: resetForRetry() (clears firstLockAttempt when the bootstrapper lock was
// busy, status 0), then the handler runs again.
// POST_OQW_INSTALL_PARENT: release(true) then acquireOqwInstallationLock(); the launch states and
// the terminate sequence: releaseAll().
// A set at a lock's key that no installer of root or the console user holds (another user's, or a
// value nobody alive set) is replaced when root runs and refused otherwise; the log names its user.
// Locks already held by this object are kept, not taken again. In tests another process can hold
// any of these locks with testing/doubles/lockholder (testing/support/LockHolder.h).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace OOBEUtils {
class SystemLevelMutex;
class SemaphoreLock;
}  // namespace OOBEUtils

// Lock and probe ids shared with the other installers of the suite.
constexpr uint32_t kBootstrapperLockId = 36875944;     // SystemLevelMutex: one copy of this installer
constexpr uint32_t kPxbLockId = 1133816989;            // SemaphoreLock, initial value 1
constexpr uint32_t kMoltWorkflowLockId = 2097308744;   // SystemLevelMutex probe
constexpr uint32_t kVxWorkflowLockId = 1724655217;     // SystemLevelMutex probe (not in KZU mode)
constexpr uint32_t kOkmWorkflowLockId = 8744545;       // SemaphoreLock probe, initial value 255
constexpr uint32_t kOqwInstallationLockId = 19791198;  // SemaphoreLock, initial value 1
constexpr uint32_t kPxbLockInitialValue = 1;
constexpr uint32_t kOkmWorkflowInitialValue = 255;
constexpr uint32_t kOqwInstallationLockInitialValue = 1;
// The SemaphoreLocks use the default location ("/tmp"), no name and index 0.
constexpr uint32_t kInstallerLockFolderKind = 0;
constexpr uint32_t kInstallerLockIndex = 0;

// WorkflowLockStatus values.
enum : uint32_t {
    kLockStatusNone = 0,              // not yet tried, or reset for a retry
    kLockStatusBootstrapperBusy = 2,  // another copy of this installer runs
    kLockStatusPxbBusy = 3,           // another installer of the family runs
    kLockStatusMoltWorkflow = 4,      // a MOLT workflow runs
    kLockStatusVxWorkflow = 5,        // a VX workflow runs (also when both probes answer)
    kLockStatusOkmWorkflow = 6,       // a workflow of the earlier application manager runs
    kLockStatusAcquired = 7,          // all locks taken, no probe answered
    kLockStatusReleased = 8,
};

// Installer error codes raised by the lock steps.
constexpr uint32_t kLockErrorCode = 81;
constexpr uint32_t kOkmRunningErrorCode = 82;

struct InstallerLockHooks {
    std::function<void(const std::string& detail)> setErrorDetail;
    std::function<void(uint32_t code, int buttonSet)> handleError;
    std::function<void(const std::string& reason)> setFailureReason;
    std::function<void(std::chrono::milliseconds)> sleep;  // empty: std::this_thread::sleep_for
};

struct InstallerLockOptions {
    bool silent = false;  // the context's silent flag: no PXB lock
    bool kzu = false;     // the context's KZU flag: no VX probe
};

class InstallerLocks {
public:
    explicit InstallerLocks(InstallerLockHooks hooks = {});
    ~InstallerLocks();  // gives back whatever is still held
    InstallerLocks(const InstallerLocks&) = delete;
    InstallerLocks& operator=(const InstallerLocks&) = delete;

    // The lock steps of ACQUIRE_LOCKS: bootstrapper lock (with retries), PXB lock unless silent,
    // then the MOLT, VX (unless KZU) and OKM probes. True with status 7 when the bootstrapper and
    // PXB locks are held and no probe answered. On false nothing is held and status() says why;
    // every failure except status 2 has already been reported through the hooks.
    bool acquire(const InstallerLockOptions& options);

    // Takes the bootstrapper lock once; with retries (1 s apart: 3 more tries on the first
    // attempt, 7 after a retry) setting status 2 when all fail.
    bool acquireBootstrapperLock();
    bool acquireBootstrapperLockWithRetry();

    // Error 81 with the detail "BootsrapperLockAcquireFailed" and button set 1 (silent mode), with
    // why the last try did not take the lock.
    void reportBusyBootstrapperLock();

    // Takes the OQW installation lock once; on failure the object is kept (not held).
    bool acquireOqwInstallationLock();

    // Gives back the bootstrapper and PXB locks and, unless keepInstallationLock, the OQW
    // installation lock; failures are only logged. Sets status 8; always true.
    bool release(bool keepInstallationLock);
    bool releaseAll() { return release(false); }

    // Retry bookkeeping of ACQUIRE_LOCKS.
    void resetForRetry();

    uint32_t status() const { return status_.load(); }
    void setStatus(uint32_t status) { status_.store(status); }
    bool firstLockAttempt() const { return firstLockAttempt_; }
    void setFirstLockAttempt(bool first) { firstLockAttempt_ = first; }

    bool holdsBootstrapperLock() const;
    bool holdsPxbLock() const;
    bool holdsOqwInstallationLock() const;

private:
    void releaseBootstrapperAndPxb();
    void sleep(std::chrono::milliseconds duration);
    void reportError(const std::string& detail, bool setDetail, uint32_t code, int buttonSet,
                     const std::string& reason);

    InstallerLockHooks hooks_;
    std::atomic<uint32_t> status_{kLockStatusNone};
    bool firstLockAttempt_ = true;
    std::string bootstrapperWhy_;  // why the last try did not take the bootstrapper lock
    std::unique_ptr<OOBEUtils::SystemLevelMutex> bootstrapperLock_;
    std::unique_ptr<OOBEUtils::SemaphoreLock> pxbLock_;
    std::unique_ptr<OOBEUtils::SemaphoreLock> oqwInstallationLock_;
};
