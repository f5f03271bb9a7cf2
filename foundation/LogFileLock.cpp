#include "foundation/LogFileLock.h"

#include <sys/ipc.h>
#include <sys/sem.h>
#include <unistd.h>

#include <cerrno>

#include "foundation/FileUtils.h"

namespace oobe {
namespace {

constexpr unsigned short kUsers = 0;
constexpr unsigned short kLock = 1;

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

}  // namespace

LogFileLock::~LogFileLock() {
    Close();
}

bool LogFileLock::Open(const std::string& path, int projectId) {
    if (id_ != -1) return true;
    key_t key = ftok(path.c_str(), projectId);
    if (key == -1) return false;
    // A set removed by its last user between our look-up and our join is created again.
    for (int attempt = 0; attempt < 3; ++attempt) {
        int id = semget(key, 2, IPC_CREAT | IPC_EXCL | 0600);
        if (id >= 0) {
            // Only the creator initialises the lock, so a joining process never resets a held lock;
            // a joiner that comes early waits until the lock is set free here.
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
        } else {
            return false;
        }
        if (SemOp(id, kUsers, 1, IPC_NOWAIT)) {
            id_ = id;
            return true;
        }
        if (errno != EIDRM && errno != EINVAL) return false;
    }
    return false;
}

bool LogFileLock::Lock() {
    return id_ != -1 && SemOp(id_, kLock, -1, SEM_UNDO);
}

bool LogFileLock::Unlock() {
    return id_ != -1 && SemOp(id_, kLock, 1, SEM_UNDO);
}

bool LogFileLock::Close() {
    if (id_ == -1) return true;
    int id = id_;
    id_ = -1;
    if (!SemOp(id, kUsers, -1, IPC_NOWAIT)) return false;
    if (semctl(id, kUsers, GETVAL) != 0) return true;
    return semctl(id, 0, IPC_RMID) == 0;
}

}  // namespace oobe
