#include "foundation/SystemLevelMutex.h"

#include <sys/ipc.h>
#include <sys/sem.h>

#include <cerrno>
#include <string>

#include "foundation/SysVSemaphore.h"

namespace OOBEUtils {
namespace {

constexpr int kMode = 0666;  // shared with installers running as other users

// The look-ups that create nothing do not make the key folder either.
key_t Key(uint32_t id, bool makeFolder) {
    const std::string folder = makeFolder ? sysv::LockKeyFolder() : sysv::LockKeyFolderPath();
    return ::ftok(folder.c_str(), static_cast<int>(id));
}

// Opens the set, or creates it with its semaphore free. Only the creator sets the value, so an
// opener can never reset a lock that another process holds.
int OpenOrCreate(key_t key) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        int semId = ::semget(key, 1, kMode);
        if (semId >= 0) return semId;
        if (errno != ENOENT) return -1;
        semId = ::semget(key, 1, IPC_CREAT | IPC_EXCL | kMode);
        if (semId >= 0) {
            if (sysv::SetValue(semId, 0, 1)) return semId;
            sysv::Remove(semId);
            return -1;
        }
        if (errno != EEXIST) return -1;
    }
    return -1;
}

}  // namespace

SystemLevelMutex::SystemLevelMutex(uint32_t id) : id_(id) {}

SystemLevelMutex::~SystemLevelMutex() {
    if (held_) Release();
}

bool SystemLevelMutex::Create() {
    if (held_) return true;
    key_t key = Key(id_, true);
    if (key == -1) return false;
    int semId = OpenOrCreate(key);
    if (semId < 0) {
        semId_ = -1;
        return false;
    }
    semId_ = semId;
    if (!sysv::SemOp(semId_, 0, -1, SEM_UNDO | IPC_NOWAIT)) return false;
    held_ = true;
    return true;
}

bool SystemLevelMutex::Release() {
    if (!held_) return true;
    if (semId_ == -1) return false;
    if (!sysv::SemOp(semId_, 0, 1, SEM_UNDO)) return false;
    semId_ = -1;
    held_ = false;
    return true;
}

bool SystemLevelMutex::IsLocked() {
    key_t key = Key(id_, false);
    if (key == -1) return false;
    int semId = ::semget(key, 0, 0);
    if (semId < 0) return false;
    return sysv::GetValue(semId, 0) == 0;
}

bool SystemLevelMutex::WaitForRelease() {
    key_t key = Key(id_, false);
    if (key == -1) return true;
    int semId = ::semget(key, 1, kMode);
    if (semId < 0) return true;
    semId_ = semId;
    if (!sysv::SemOp(semId_, 0, -1, SEM_UNDO)) return false;
    return sysv::SemOp(semId_, 0, 1, SEM_UNDO);
}

bool IsSystemLevelMutexLocked(uint32_t id) {
    SystemLevelMutex mutex(id);
    return mutex.IsLocked();
}

}  // namespace OOBEUtils
