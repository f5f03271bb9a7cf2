#include "foundation/LogFileLock.h"

#include <atomic>

#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "foundation/FileUtils.h"
#include "foundation/LogFolder.h"
#include "foundation/SysVSemaphore.h"

namespace oobe {
namespace {

constexpr unsigned short kUsers = 0;
constexpr unsigned short kLock = 1;
constexpr unsigned short kSemaphores = 2;

union SemArg {
    int val;
    struct semid_ds* buf;
    unsigned short* array;
};

bool SemOp(int id, unsigned short num, short delta, short flags) {
    struct sembuf op {};
    op.sem_num = num;
    op.sem_op = delta;
    op.sem_flg = flags;
    for (;;) {
        if (semop(id, &op, 1) == 0) return true;
        if (errno != EINTR) return false;
    }
}

int64_t NowNs() {
    struct timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// A set created by root for the console user's log belongs to that user, so that the user's own
// instance can open it too.
void GiveSetToConsoleUser(int id) {
    uid_t uid;
    gid_t gid;
    if (geteuid() != 0 || !OOBEUtils::GetConsoleUserIds(uid, gid)) return;
    struct semid_ds ds {};
    SemArg arg;
    arg.buf = &ds;
    if (semctl(id, 0, IPC_STAT, arg) != 0) return;
    ds.sem_perm.uid = uid;
    ds.sem_perm.gid = gid;
    (void)semctl(id, 0, IPC_SET, arg);
}

// Only a set made and owned by root, the console user or this process's user, and closed to group
// and others, is joined.
bool IsTrustedSet(int id) {
    struct semid_ds ds {};
    SemArg arg;
    arg.buf = &ds;
    if (semctl(id, 0, IPC_STAT, arg) != 0) return false;
    return logfolder::IsTrustedOwner(ds.sem_perm.cuid) &&
           logfolder::IsTrustedOwner(ds.sem_perm.uid) && (ds.sem_perm.mode & 0066) == 0;
}

}  // namespace

namespace {
std::atomic<int64_t>& WaitBudgetMs() {
    static std::atomic<int64_t> budget{LogFileLock::kWaitBudgetMs};
    return budget;
}
}  // namespace

int64_t LogFileLock::InitialWaitBudgetNs() {
    return WaitBudgetMs().load() * 1000000;
}

namespace testhooks {
void SetLogLockWaitBudgetMs(int64_t budgetMs) {
    WaitBudgetMs().store(budgetMs > 0 ? budgetMs : LogFileLock::kWaitBudgetMs);
}
}  // namespace testhooks

LogFileLock::~LogFileLock() {
    Close();
}

bool LogFileLock::Open(const std::string& path, int projectId) {
    if (id_ != -1) return true;
    const key_t key = OOBEUtils::sysv::KeyOfPath(path, static_cast<uint32_t>(projectId));
    return key != -1 && OpenKey(key);
}

bool LogFileLock::Open(int fd, int projectId) {
    if (id_ != -1) return true;
    const key_t key = OOBEUtils::sysv::KeyOf(fd, static_cast<uint32_t>(projectId));
    return key != -1 && OpenKey(key);
}

bool LogFileLock::OpenKey(int key) {
    // A set removed by its last user between our look-up and our join is created again.
    for (int attempt = 0; attempt < 3; ++attempt) {
        int id = semget(key, kSemaphores, IPC_CREAT | IPC_EXCL | 0600);
        if (id >= 0) {
            // Only the creator initialises the lock, so a joining process never resets a held lock;
            // a joiner that comes early waits (bounded) until the lock is set free here.
            GiveSetToConsoleUser(id);
            SemArg arg;
            arg.val = 1;
            if (semctl(id, kLock, SETVAL, arg) != 0) {
                semctl(id, 0, IPC_RMID);
                return false;
            }
        } else if (errno == EEXIST) {
            id = semget(key, 0, 0);
            if (id < 0) {
                if (errno == ENOENT) continue;
                return false;
            }
            if (!IsTrustedSet(id)) {
                errno = EPERM;
                return false;
            }
        } else {
            return false;
        }
        // With undo: a process that ends without Close does not keep the count raised.
        if (SemOp(id, kUsers, 1, IPC_NOWAIT | SEM_UNDO)) {
            id_ = id;
            return true;
        }
        if (errno != EIDRM && errno != EINVAL) return false;
    }
    return false;
}

bool LogFileLock::Lock() {
    if (id_ == -1) return false;
    struct sembuf op {};
    op.sem_num = kLock;
    op.sem_op = -1;
    op.sem_flg = SEM_UNDO;
    for (;;) {
        if (waitLeftNs_ <= 0) {
            // The budget is spent: only a free lock is taken.
            op.sem_flg = SEM_UNDO | IPC_NOWAIT;
            if (semop(id_, &op, 1) == 0) return true;
            if (errno == EINTR) continue;
            return false;
        }
        struct timespec wait {};
        wait.tv_sec = static_cast<time_t>(waitLeftNs_ / 1000000000);
        wait.tv_nsec = static_cast<long>(waitLeftNs_ % 1000000000);
        const int64_t start = NowNs();
        const int rc = semtimedop(id_, &op, 1, &wait);
        const int saved = errno;
        waitLeftNs_ -= NowNs() - start;
        if (rc == 0) return true;
        if (saved == EINTR) continue;
        if (saved == EAGAIN) waitLeftNs_ = 0;
        return false;
    }
}

bool LogFileLock::Unlock() {
    return id_ != -1 && SemOp(id_, kLock, 1, SEM_UNDO);
}

bool LogFileLock::Close() {
    if (id_ == -1) return true;
    int id = id_;
    id_ = -1;
    if (!SemOp(id, kUsers, -1, IPC_NOWAIT | SEM_UNDO)) return false;
    if (semctl(id, kUsers, GETVAL) != 0) return true;
    return semctl(id, 0, IPC_RMID) == 0;
}

}  // namespace oobe
