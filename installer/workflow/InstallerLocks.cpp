/*
 * Takes, probes and gives back the semaphore locks that keep installers of the suite from running
 * at once. A full acquire takes the bootstrapper lock, then the PXB lock unless the run is silent,
 * and only then probes for MOLT, VX and OKM workflows; a hit gives both locks back. The outcome is
 * left in status_, which the caller reads to choose its next step, while errors go out through the
 * hooks. The OQW installation lock has its own acquire call and can outlive the other two through
 * release(true).
 */
#include "installer/workflow/InstallerLocks.h"

#include <thread>

#include "foundation/SemaphoreLock.h"
#include "foundation/SystemLevelMutex.h"
#include "installer/config/ModuleLog.h"
#include "platform/homefiles/OwnerWord.h"

namespace {
constexpr const char* kTag = "WorkflowManager";
constexpr auto kBootstrapperRetryPause = std::chrono::milliseconds(1000);
constexpr int kRetriesOnFirstAttempt = 3;
constexpr int kRetriesAfterUserRetry = 7;
}  // namespace

InstallerLocks::InstallerLocks(InstallerLockHooks hooks) : hooks_(std::move(hooks)) {}

// Defined here, where the lock classes are complete types; the header only forward-declares them,
// and unique_ptr needs the full type to delete its object.
InstallerLocks::~InstallerLocks() = default;

void InstallerLocks::sleep(std::chrono::milliseconds duration) {
    if (hooks_.sleep) {
        hooks_.sleep(duration);
    } else {
        std::this_thread::sleep_for(duration);
    }
}

namespace {

// A set at a lock's key that root or the console user did not make (or that others may change)
// is no installer's: root replaces it, anyone else is refused; either way the log says whose it is.
template <typename LockT>
void noteForeignSet(const char* name, const LockT& lock, bool taken) {
    // Nothing is logged in the ordinary case. Otherwise the order of the tests matters: a lock
    // that was taken although it has no semaphore id is told apart first, then a replaced set, and
    // what remains is a refusal.
    if (!lock.MetForeignSet()) return;
    const std::string owner = lock.ForeignOwner() < 0 ? std::string("an unknown user")
                                                      : lumaris::platform::homefiles::UserWord(
                                                            static_cast<uid_t>(lock.ForeignOwner()));
    if (taken && lock.SemId() == -1) {
        YVM_LOG(40, kTag, "%s lock: a semaphore set of %s is made again at its key; root's own lock holds it",
                name, owner.c_str());
    } else if (lock.ReplacedForeignSet()) {
        YVM_LOG(40, kTag, "%s lock: replaced a semaphore set of %s that held no installer's lock", name,
                owner.c_str());
    } else {
        YVM_LOG(50, kTag,
                "%s lock: the semaphore set at its key belongs to %s and is not an installer's; "
                "it cannot be replaced by this user",
                name, owner.c_str());
    }
}

}  // namespace

// The detail and the reason go out before the code, so handleError finds both in place. Each hook
// may be empty and is then skipped. With setDetail false the detail set earlier stays as it was.
void InstallerLocks::reportError(const std::string& detail, bool setDetail, uint32_t code, int buttonSet,
                                 const std::string& reason) {
    if (setDetail && hooks_.setErrorDetail) hooks_.setErrorDetail(detail);
    if (hooks_.setFailureReason) hooks_.setFailureReason(reason);
    if (hooks_.handleError) hooks_.handleError(code, buttonSet);
}

// Works on a local object that becomes the member only on success, so a failed try never leaves an
// unheld lock there. The reason has to be copied into bootstrapperWhy_ before that object is
// destroyed on return; success clears it.
bool InstallerLocks::acquireBootstrapperLock() {
    // Taken by an earlier call and still held: a second object would only find it busy.
    if (holdsBootstrapperLock()) return true;
    auto lock = std::make_unique<OOBEUtils::SystemLevelMutex>(kBootstrapperLockId);
    const bool taken = lock->Create();
    noteForeignSet("Bootstrapper", *lock, taken);
    if (!taken) {
        YVM_LOG(50, kTag, "Failed to acquire Bootstrapper Lock");
        bootstrapperWhy_ = "the installer's lock is not taken: " + lock->WhyNotHeld();
        return false;
    }
    bootstrapperWhy_.clear();
    bootstrapperLock_ = std::move(lock);
    YVM_LOG(30, kTag, "Bootstrapper Lock acquired");
    return true;
}

// The first try comes without a pause, so a first attempt makes up to 4 tries over about 3
// seconds, and one after a user retry up to 8 over about 7. Failure only sets status 2; no hook is
// called, which leaves the reporting to the caller.
bool InstallerLocks::acquireBootstrapperLockWithRetry() {
    if (acquireBootstrapperLock()) return true;
    const int retries = firstLockAttempt_ ? kRetriesOnFirstAttempt : kRetriesAfterUserRetry;
    for (int i = 0; i < retries; ++i) {
        sleep(kBootstrapperRetryPause);
        if (acquireBootstrapperLock()) return true;
    }
    status_ = kLockStatusBootstrapperBusy;
    return false;
}

void InstallerLocks::reportBusyBootstrapperLock() {
    reportError("BootsrapperLockAcquireFailed", true, kLockErrorCode, 1, bootstrapperWhy_);
}

void InstallerLocks::releaseBootstrapperAndPxb() {
    if (pxbLock_) {
        pxbLock_->Unlock();
        pxbLock_.reset();
    }
    if (bootstrapperLock_) {
        bootstrapperLock_->Release();
        bootstrapperLock_.reset();
    }
}

bool InstallerLocks::acquire(const InstallerLockOptions& options) {
    if (!acquireBootstrapperLockWithRetry()) return false;

    // A PXB lock already held by this object is kept, since a second object for the same id would
    // compete with it.
    if (!options.silent && !holdsPxbLock()) {
        pxbLock_ = std::make_unique<OOBEUtils::SemaphoreLock>(
            kPxbLockId, kPxbLockInitialValue, kInstallerLockFolderKind, "", kInstallerLockIndex);
        const bool taken = pxbLock_->TryLock();
        noteForeignSet("PXB", *pxbLock_, taken);
        if (!taken) {
            YVM_LOG(50, kTag, "Failed to acquire PXB Lock");
            reportError("PXBLockAcquireFailed", true, kLockErrorCode, 0,
                        "another installer of the family holds its lock");
            status_ = kLockStatusPxbBusy;
            releaseBootstrapperAndPxb();
            return false;
        }
        YVM_LOG(30, kTag, "PXB Lock acquired");
    }

    // All three probes are read before one is acted on, so the detail can name both dependent
    // workflows. If MOLT and VX both answer, it becomes "DepWorkflowMOLTVX" with status 5 and the
    // VX reason; OKM is then not reported.
    const bool molt = OOBEUtils::IsSystemLevelMutexLocked(kMoltWorkflowLockId);
    const bool vx = !options.kzu && OOBEUtils::IsSystemLevelMutexLocked(kVxWorkflowLockId);
    const bool okm = OOBEUtils::IsSemaphoreLockHeld(kOkmWorkflowLockId, kOkmWorkflowInitialValue,
                                                    kInstallerLockFolderKind, "", kInstallerLockIndex);

    if (molt || vx) {
        YVM_LOG(50, kTag, "Dep workflow is going on");
        std::string detail = "DepWorkflow";
        if (molt) detail += "MOLT";
        if (vx) detail += "VX";
        status_ = vx ? kLockStatusVxWorkflow : kLockStatusMoltWorkflow;
        // The hooks run while the locks are still held; they are given back only after the report.
        reportError(detail, true, kLockErrorCode, 0, vx ? "a VX workflow is running" : "a MOLT workflow is running");
        releaseBootstrapperAndPxb();
        return false;
    }
    if (okm) {
        YVM_LOG(50, kTag, "OKM workflow is going on");
        status_ = kLockStatusOkmWorkflow;
        // Unlike the other failures, this one passes no detail, has its own code and offers a
        // retry (button set 1).
        reportError("", false, kOkmRunningErrorCode, 1, "a workflow of the earlier application manager is running");
        releaseBootstrapperAndPxb();
        return false;
    }
    status_ = kLockStatusAcquired;
    return true;
}

// One try, with no retries, hook call or change of status_. The assignment destroys any earlier
// lock object before TryLock runs on the new one.
bool InstallerLocks::acquireOqwInstallationLock() {
    oqwInstallationLock_ =
        std::make_unique<OOBEUtils::SemaphoreLock>(kOqwInstallationLockId, kOqwInstallationLockInitialValue,
                                                   kInstallerLockFolderKind, "", kInstallerLockIndex);
    const bool taken = oqwInstallationLock_->TryLock();
    noteForeignSet("OQW installation", *oqwInstallationLock_, taken);
    if (!taken) {
        YVM_LOG(50, kTag, "Failed to Acquire oqw installation lock.");
        return false;
    }
    return true;
}

// Each lock object is dropped even when its release call fails, so the holds functions answer
// false afterwards. Status 8 is set even if nothing was held.
bool InstallerLocks::release(bool keepInstallationLock) {
    if (bootstrapperLock_) {
        if (!bootstrapperLock_->Release()) YVM_LOG(50, kTag, "Failed to release bootstrapper lock");
        bootstrapperLock_.reset();
    }
    if (pxbLock_) {
        if (!pxbLock_->Unlock()) YVM_LOG(50, kTag, "Failed to release pxb lock");
        pxbLock_.reset();
    }
    if (!keepInstallationLock && oqwInstallationLock_) {
        if (!oqwInstallationLock_->Unlock()) YVM_LOG(50, kTag, "Failed to release oqwInstallation lock");
        oqwInstallationLock_.reset();
    }
    status_ = kLockStatusReleased;
    return true;
}

void InstallerLocks::resetForRetry() {
    // Only a busy bootstrapper lock earns the longer series of tries. After a PXB or workflow
    // failure the flag keeps its value.
    if (status_ == kLockStatusBootstrapperBusy) firstLockAttempt_ = false;
    status_ = kLockStatusNone;
}

bool InstallerLocks::holdsBootstrapperLock() const {
    return bootstrapperLock_ && bootstrapperLock_->IsHeld();
}

bool InstallerLocks::holdsPxbLock() const {
    return pxbLock_ && pxbLock_->IsLockedByThis();
}

// The object may exist without being held, as after a failed acquire, so the pointer alone proves
// nothing.
bool InstallerLocks::holdsOqwInstallationLock() const {
    return oqwInstallationLock_ && oqwInstallationLock_->IsLockedByThis();
}
