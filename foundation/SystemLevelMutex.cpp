/*
 * A lock between processes, kept in one System V semaphore whose key comes from the id and the
 * lock-key folder: 1 means free, 0 means taken. Create takes it without waiting, and a process
 * with root's effective id also takes a file lock; Release gives back what was taken. IsLocked and
 * WaitForRelease look the set up by key without creating it, so they need no earlier Create.
 */
#include "foundation/SystemLevelMutex.h"

#include <sys/ipc.h>
#include <sys/sem.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <string>

#include "foundation/SysVSemaphore.h"

namespace OOBEUtils {
namespace {

// One semaphore, number 0, worth 1 when free, treated as a mutex. The semaphore calls below pass
// number 0 and steps of 1 directly, so they must change along with this shape.
constexpr sysv::SharedSet kShape{1, 0, 1, true};

// The key of the held lock-key folder; the look-ups that create nothing do not make it either.
key_t Key(uint32_t id, bool makeFolder) {
    return sysv::LockKeyFolderKey(id, makeFolder);
}

}  // namespace

SystemLevelMutex::SystemLevelMutex(uint32_t id) : id_(id) {}

SystemLevelMutex::~SystemLevelMutex() {
    if (held_) Release();
}

bool SystemLevelMutex::Create() {
    // Without this, a second call would find the semaphore at 0 through its own hold and report
    // the lock as held.
    if (held_) return true;
    metForeign_ = false;
    foreignOwner_ = -1;
    replacedForeign_ = false;
    whyNotHeld_.clear();
    std::string folderWhy;
    const std::string folder = sysv::LockKeyFolder(&folderWhy);
    // Reads foreignOwner_ when called, so the owner must be stored before a refusal. It returns
    // false so that a caller can pass the result straight on.
    const auto refuse = [&](sysv::NotTaken what, int error) {
        whyNotHeld_ = sysv::NotTakenReason(what, folder, foreignOwner_, error);
        if (what == sysv::NotTaken::NoKeyFolder && !folderWhy.empty()) whyNotHeld_ += ": " + folderWhy;
        return false;
    };
    key_t key = folder.empty() ? -1 : Key(id_, true);
    if (key == -1) return refuse(folder.empty() ? sysv::NotTaken::NoKeyFolder : sysv::NotTaken::CannotOpen, errno);
    bool shared = false;
    bool squatted = false;
    int openError = 0;
    // The second round is reached only when the set vanished before it could be taken; other
    // failures leave at once.
    for (int attempt = 0; attempt < 2; ++attempt) {
        sysv::SetFound found;
        const int semId = sysv::OpenSharedSet(key, kShape, true, found);
        openError = errno;
        if (found.untrusted) {
            metForeign_ = true;
            foreignOwner_ = found.owner;
            replacedForeign_ = found.replaced;
        }
        if (semId < 0) {
            semId_ = -1;
            // A set of another user, made again whenever it is gone: it holds nothing.
            squatted = found.untrusted;
            break;
        }
        semId_ = semId;
        // IPC_NOWAIT makes a taken lock fail with EAGAIN instead of blocking, and SEM_UNDO has the
        // kernel undo the take if the process ends without releasing.
        if (sysv::SemOp(semId_, 0, -1, SEM_UNDO | IPC_NOWAIT)) {
            shared = true;
            break;
        }
        // Removed (as untrusted) by another process between the look-up and the take: look again.
        openError = errno;
        if (errno != EIDRM && errno != EINVAL)
            return refuse(errno == EAGAIN ? sysv::NotTaken::Held : sysv::NotTaken::CannotTake, errno);
    }
    // Root's installers keep apart through root's own lock, which nobody else can change; with
    // another user's set at the key, it alone holds.
    if (::geteuid() == 0 && (shared || squatted)) {
        rootFd_ = sysv::TakeRootLock(key);
        // With the semaphore taken, only a root lock held elsewhere refuses; another failure
        // leaves the semaphore as the hold. Without the semaphore, any failure refuses.
        if (rootFd_ < 0 && (errno == EWOULDBLOCK || !shared)) {
            // errno is saved first because giving the semaphore back may change it.
            const int error = errno;
            if (shared) sysv::SemOp(semId_, 0, 1, SEM_UNDO);
            return refuse(error == EWOULDBLOCK ? sysv::NotTaken::RootLockHeld : sysv::NotTaken::RootLockFailed,
                          error);
        }
    }
    held_ = shared || rootFd_ >= 0;
    if (!held_)
        refuse(squatted ? sysv::NotTaken::ForeignSet
                        : semId_ < 0 ? sysv::NotTaken::CannotOpen : sysv::NotTaken::CannotTake,
               openError);
    return held_;
}

bool SystemLevelMutex::Release() {
    if (!held_) return true;
    if (semId_ == -1 && rootFd_ < 0) return false;
    // If this fails, held_ and the root lock stay as they are, so a later Release or the
    // destructor can try again. The step is skipped when only the root lock holds, with semId_ at
    // -1.
    if (semId_ != -1 && !sysv::SemOp(semId_, 0, 1, SEM_UNDO)) return false;
    sysv::DropRootLock(rootFd_);
    semId_ = -1;
    held_ = false;
    return true;
}

bool SystemLevelMutex::IsLocked() {
    key_t key = Key(id_, false);
    if (key == -1) return false;
    sysv::SetFound found;
    const int semId = sysv::OpenSharedSet(key, kShape, false, found);
    // A set that is missing or not trusted counts as not locked.
    if (semId < 0) return false;
    return sysv::GetValue(semId, 0) == 0;
}

// Waits by taking the semaphore and giving it straight back, so true does not mean that the caller
// holds the lock: another process may take it right after.
bool SystemLevelMutex::WaitForRelease() {
    key_t key = Key(id_, false);
    if (key == -1) return true;
    sysv::SetFound found;
    const int semId = sysv::OpenSharedSet(key, kShape, false, found);
    if (semId < 0) return true;
    semId_ = semId;
    struct sembuf op {};
    op.sem_num = 0;
    op.sem_op = -1;
    op.sem_flg = SEM_UNDO;
    struct timespec deadline {};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += kWaitBoundMs / 1000;
    deadline.tv_nsec += (kWaitBoundMs % 1000) * 1000000;
    // Carries whole seconds over: a start at 10.7 s with a bound of 1500 ms gives 11 s and
    // 1200000000 ns, which becomes 12 s and 200000000 ns.
    if (deadline.tv_nsec >= 1000000000) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000;
    }
    for (;;) {
        // semtimedop takes a relative time, so the rest is worked out anew after each signal;
        // otherwise interruptions would lengthen the wait. A negative rest is raised to 0, which
        // still allows one immediate try.
        struct timespec now {};
        clock_gettime(CLOCK_MONOTONIC, &now);
        int64_t leftNs = (static_cast<int64_t>(deadline.tv_sec) - now.tv_sec) * 1000000000 +
                         (deadline.tv_nsec - now.tv_nsec);
        if (leftNs < 0) leftNs = 0;
        struct timespec wait {};
        wait.tv_sec = static_cast<time_t>(leftNs / 1000000000);
        wait.tv_nsec = static_cast<long>(leftNs % 1000000000);
        if (::semtimedop(semId_, &op, 1, &wait) == 0) break;
        if (errno != EINTR) return false;
    }
    return sysv::SemOp(semId_, 0, 1, SEM_UNDO);
}

bool IsSystemLevelMutexLocked(uint32_t id) {
    SystemLevelMutex mutex(id);
    return mutex.IsLocked();
}

}  // namespace OOBEUtils
