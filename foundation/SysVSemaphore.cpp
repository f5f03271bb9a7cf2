#include "foundation/SysVSemaphore.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "foundation/FileUtils.h"
#include "foundation/FoundationLog.h"
#include "foundation/LogFolder.h"
#include "platform/folders/Profile.h"
#include "platform/homefiles/MadeFolder.h"
#include "platform/homefiles/OwnerWord.h"
#include "platform/homefiles/ShownPath.h"
#include "platform/process/ProcessTable.h"

namespace OOBEUtils::sysv {
namespace {
union SemArg {
    int val;
    struct semid_ds* buf;
    unsigned short* array;
};
constexpr int kSharedMode = 0600;
constexpr time_t kSetUpSeconds = 10;

bool Trusted(uid_t uid) {
    return oobe::logfolder::IsTrustedOwner(uid);
}

// The effective uid of a live process, from /proc; false when it is gone.
bool ProcessUid(pid_t pid, uid_t& uid) {
    const std::string status = lumaris::platform::ProcessStatusText(pid);
    if (status.empty()) return false;
    const char* text = status.c_str();
    const char* line = std::strstr(text, "\nUid:");
    if (line == nullptr) return false;
    char* end = nullptr;
    const char* real = line + 5;
    std::strtoul(real, &end, 10);
    if (end == real) return false;
    const char* effective = end;
    const unsigned long value = std::strtoul(effective, &end, 10);
    if (end == effective) return false;
    uid = static_cast<uid_t>(value);
    return true;
}

// The creator and owner of a set from /proc/sysvipc/sem, which everybody may read.
bool ListedOwners(int semId, uid_t& creator, uid_t& owner) {
    FILE* list = std::fopen("/proc/sysvipc/sem", "re");
    if (list == nullptr) return false;
    char line[512];
    bool found = false;
    // The header, then one line a set: key semid perms nsems uid gid cuid cgid otime ctime.
    for (int lines = 0; !found && lines < 100000 && std::fgets(line, sizeof line, list) != nullptr; ++lines) {
        long long key = 0;
        long long id = 0;
        unsigned perms = 0;
        unsigned long count = 0;
        unsigned long uid = 0;
        unsigned long gid = 0;
        unsigned long cuid = 0;
        if (std::sscanf(line, "%lld %lld %o %lu %lu %lu %lu", &key, &id, &perms, &count, &uid, &gid, &cuid) ==
                7 &&
            id == semId) {
            owner = static_cast<uid_t>(uid);
            creator = static_cast<uid_t>(cuid);
            found = true;
        }
    }
    std::fclose(list);
    return found;
}

// A set that root made (or that nobody was logged in to receive) goes to the console user, so
// that the user's own processes can use it too.
void GiveToConsoleUser(int semId, struct semid_ds& ds) {
    uid_t uid;
    gid_t gid;
    if (::geteuid() != 0 || !GetConsoleUserIds(uid, gid) || uid == 0 || ds.sem_perm.uid == uid) return;
    ds.sem_perm.uid = uid;
    ds.sem_perm.gid = gid;
    SemArg arg;
    arg.buf = &ds;
    (void)::semctl(semId, 0, IPC_SET, arg);
}

enum class Verdict { Use, Untrusted };

Verdict Judge(int semId, const SharedSet& shape, SetFound& found) {
    struct semid_ds ds {};
    SemArg arg;
    arg.buf = &ds;
    if (::semctl(semId, 0, IPC_STAT, arg) != 0) {
        // Not readable by this user, so not one it may use; the system's list still says whose.
        uid_t creator = 0;
        uid_t owner = 0;
        found.owner = -1;
        if (ListedOwners(semId, creator, owner)) found.owner = Trusted(creator) ? owner : creator;
        return Verdict::Untrusted;
    }
    const uid_t creator = ds.sem_perm.cuid;
    const uid_t owner = ds.sem_perm.uid;
    found.owner = Trusted(creator) ? static_cast<int64_t>(owner) : static_cast<int64_t>(creator);
    if (!Trusted(creator) || !Trusted(owner) || ds.sem_nsems < static_cast<unsigned long>(shape.count))
        return Verdict::Untrusted;
    const int value = GetValue(semId, shape.lockNum);
    const bool taken = value >= 0 && value < shape.freeValue;
    const bool closed = (ds.sem_perm.mode & 0066) == 0;
    if (closed && !(shape.oneHolder && taken)) {
        if (creator == 0 && owner == 0) GiveToConsoleUser(semId, ds);
        return Verdict::Use;
    }
    // A taken lock counts only while a live process of root or the console user is the one that
    // took it: a value another user set, or one left by a process that is gone, holds nothing. A
    // semaphore nobody has changed yet is being set up by its maker, for a moment only.
    if (!taken) return Verdict::Untrusted;
    const int pid = ::semctl(semId, shape.lockNum, GETPID);
    uid_t uid;
    if (pid == 0 && ::time(nullptr) - ds.sem_ctime < kSetUpSeconds) return Verdict::Use;
    if (pid > 0 && ProcessUid(pid, uid) && Trusted(uid)) return Verdict::Use;
    return Verdict::Untrusted;
}

}  // namespace

int OpenSharedSet(key_t key, const SharedSet& shape, bool create, SetFound& found) {
    for (int attempt = 0; attempt < 4; ++attempt) {
        int semId = ::semget(key, 0, 0);
        if (semId < 0) {
            if (errno != ENOENT) return -1;
            if (!create) return -1;
            semId = ::semget(key, shape.count, IPC_CREAT | IPC_EXCL | kSharedMode);
            if (semId < 0) {
                if (errno == EEXIST) continue;
                return -1;
            }
            // Given away before its lock is set free: it is never usable by anybody else.
            struct semid_ds ds {};
            SemArg arg;
            arg.buf = &ds;
            if (::semctl(semId, 0, IPC_STAT, arg) == 0) GiveToConsoleUser(semId, ds);
            if (!SetValue(semId, shape.lockNum, shape.freeValue)) {
                Remove(semId);
                return -1;
            }
            found.created = true;
            return semId;
        }
        if (Judge(semId, shape, found) == Verdict::Use) return semId;
        found.untrusted = true;
        if (!create) {
            errno = EPERM;
            return -1;
        }
        // Not another installer: removed and made afresh, when this process may remove it.
        if (!Remove(semId)) {
            if (errno == EINVAL || errno == EIDRM) continue;
            errno = EPERM;
            return -1;
        }
        found.replaced = true;
    }
    errno = EAGAIN;
    return -1;
}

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

int TakeRootLock(key_t key) {
    if (::geteuid() != 0) {
        errno = EPERM;
        return -1;
    }
    // The run folder and, below it, the folder of root's locks: root's, closed to others.
    // The system root is reached once and held; the run folder is made in it only while the root
    // is root's and no one else may change it.
    const auto system = lumaris::platform::homefiles::HeldFolder::Open(
        lumaris::platform::Profile::Current()->SystemRoot(), {});
    if (!system.ok()) return -1;
    struct stat st {};
    if (::fstat(system.fd(), &st) == 0 && st.st_uid == 0 && (st.st_mode & 022) == 0 && !system.person()) {
        (void)::mkdirat(system.fd(), "run", 0755);  // or there already
    }
    const int runFd = ::openat(system.fd(), "run", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const bool runOk = runFd >= 0 && ::fstat(runFd, &st) == 0 && st.st_uid == 0 && (st.st_mode & 022) == 0;
    if (runOk) (void)::mkdirat(runFd, "lumaris-locks", 0700);  // or there already
    const int folder =
        runOk ? ::openat(runFd, "lumaris-locks", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC) : -1;
    if (runFd >= 0) ::close(runFd);
    const bool folderOk =
        folder >= 0 && ::fstat(folder, &st) == 0 && st.st_uid == 0 && (st.st_mode & 077) == 0;
    char name[32];
    std::snprintf(name, sizeof name, "%08x.lock", static_cast<unsigned>(key));
    const int fd =
        folderOk ? ::openat(folder, name, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600) : -1;
    if (folder >= 0) ::close(folder);
    if (fd < 0) {
        if (errno == EWOULDBLOCK) errno = EPERM;
        return -1;
    }
    const bool fileOk = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == 0 && st.st_nlink == 1;
    if (!fileOk) errno = EPERM;
    if (!fileOk || ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int saved = errno;
        ::close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

void DropRootLock(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

std::string NotTakenReason(NotTaken what, const std::string& keyFolder, int64_t owner, int error) {
    if (what == NotTaken::NoKeyFolder || keyFolder.empty()) return "the folder of its key is not reached";
    const std::string at = "the set at the key of " + lumaris::platform::homefiles::ShownPath(keyFolder);
    const std::string whose = owner >= 0 ? lumaris::platform::homefiles::OwnerWord(static_cast<uid_t>(owner))
                                         : std::string("another user's");
    const std::string text = error == ELOOP ? std::string("a link is at its name, which is never followed")
                             : error != 0   ? std::string(std::strerror(error))
                                            : std::string("unknown error");
    switch (what) {
        case NotTaken::CannotOpen:
            return at + " cannot be opened: " + text;
        case NotTaken::ForeignSet:
            return at + " is " + whose + " and cannot be replaced";
        case NotTaken::Held:
            return at + " is held by another process";
        case NotTaken::RootLockHeld:
            return "root's own lock of the key of " + lumaris::platform::homefiles::ShownPath(keyFolder) +
                   " is held by another of root's processes";
        case NotTaken::RootLockFailed:
            return at + " is " + whose +
                   " and holds nothing, and root's own lock of the key cannot be taken: " + text;
        case NotTaken::CannotTake:
            return at + " cannot be taken: " + text;
        case NotTaken::NoKeyFolder:
            break;
    }
    return "the folder of its key is not reached";
}

std::string LockKeyFolderPath() {
    std::string folder;
    GetWellKnownFolder(18, folder);
    return folder;
}

namespace {

// The one way to the lock-key folder, for a lock made and for a look at one: reached and taken as
// every user of the system root's temporary folder takes it (UsableSystemTemporaryFolder: one that
// others may change, not sticky, is refused), and with make made sticky when missing, through the
// held system root, its mode given through the descriptor made. A folder refused is not used by its
// name either: no lock is keyed, made or looked at there.
lumaris::platform::homefiles::HeldFolder UsableLockKeyFolder(bool make, std::string* whyNot = nullptr) {
    std::string why;
    auto held = lumaris::platform::homefiles::UsableSystemTemporaryFolder("the lock keys", &why, make);
    if (!held.ok() && (make || errno != ENOENT))
        Report(nullptr, 50, "SysVSemaphore",
               "The lock-key folder is not reached, so no lock is keyed there: %s", why.c_str());
    if (!held.ok() && whyNot) *whyNot = why;
    return held;
}

}  // namespace

std::string LockKeyFolder(std::string* why) {
    return UsableLockKeyFolder(true, why).ok() ? LockKeyFolderPath() : std::string();
}

key_t KeyOf(int fd, uint32_t projectId) {
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) return -1;
    if (S_ISLNK(st.st_mode)) {
        errno = ELOOP;
        return -1;
    }
    return static_cast<key_t>((static_cast<uint32_t>(st.st_ino) & 0xffffu) |
                              ((static_cast<uint32_t>(st.st_dev) & 0xffu) << 16) |
                              ((projectId & 0xffu) << 24));
}

key_t KeyAt(const lumaris::platform::homefiles::HeldFolder& folder, const std::string& name,
            uint32_t projectId) {
    if (!folder.ok() || name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
        errno = EINVAL;
        return -1;
    }
    lumaris::platform::homefiles::ActAs as(folder.person());
    if (!as.ok()) return -1;
    const int fd = ::openat(folder.fd(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    const key_t key = KeyOf(fd, projectId);
    if (fd >= 0) {
        const int error = errno;
        ::close(fd);
        errno = error;
    }
    return key;
}

key_t KeyOfPath(const std::string& path, uint32_t projectId) {
    const auto slash = path.find_last_of('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    return KeyAt(lumaris::platform::homefiles::HeldFolder::Open(folder, {}), name, projectId);
}

key_t LockKeyFolderKey(uint32_t projectId, bool make) {
    return KeyOf(UsableLockKeyFolder(make).fd(), projectId);
}

}  // namespace OOBEUtils::sysv
