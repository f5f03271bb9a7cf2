#include "foundation/SysVSemaphore.h"

#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "foundation/FileUtils.h"

namespace OOBEUtils::sysv {
namespace {
union SemArg {
    int val;
    struct semid_ds* buf;
    unsigned short* array;
};
}  // namespace

bool SemOp(int semId, unsigned short num, short delta, short flags) {
    struct sembuf op {};
    op.sem_num = num;
    op.sem_op = delta;
    op.sem_flg = flags;
    for (;;) {
        if (::semop(semId, &op, 1) == 0) return true;
        if (errno != EINTR) return false;
    }
}

int GetValue(int semId, unsigned short num) {
    return ::semctl(semId, num, GETVAL);
}

bool SetValue(int semId, unsigned short num, int value) {
    SemArg arg;
    arg.val = value;
    return ::semctl(semId, num, SETVAL, arg) == 0;
}

bool Remove(int semId) {
    return ::semctl(semId, 0, IPC_RMID) == 0;
}

std::string LockKeyFolderPath() {
    std::string folder;
    GetWellKnownFolder(18, folder);
    return folder;
}

std::string LockKeyFolder() {
    std::string folder = LockKeyFolderPath();
    struct stat st {};
    if (!folder.empty() && ::stat(folder.c_str(), &st) != 0 && errno == ENOENT) {
        std::error_code ec;
        if (std::filesystem::create_directories(folder, ec)) ::chmod(folder.c_str(), 01777);
    }
    return folder;
}

}  // namespace OOBEUtils::sysv
