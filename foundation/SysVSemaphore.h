#pragma once
// Small helpers over System V semaphore sets, shared by the cross-process lock classes.
#include <sys/ipc.h>
#include <sys/types.h>

#include <cstdint>
#include <string>

#include "platform/homefiles/HeldFolder.h"

namespace OOBEUtils::sysv {

// semop of one operation on one semaphore; an interrupted wait is resumed.
bool SemOp(int semId, unsigned short num, short delta, short flags);
// The semaphore's value, or -1.
int GetValue(int semId, unsigned short num);
bool SetValue(int semId, unsigned short num, int value);
bool Remove(int semId);

// The system temporary folder ("/tmp" under the profile's system root) that lock keys are made
// from; made (sticky, writable by all) when a profile's root lacks it, as homefiles::
// SystemTemporaryFolder makes it (through the held system root, only one no one else may change; a
// system root that is not there is not made). Empty when it is refused (why, when given, says why):
// then no lock is made.
std::string LockKeyFolder(std::string* why = nullptr);
// The same folder, never made.
std::string LockKeyFolderPath();

// The System V key of the file or folder open at fd (any descriptor, O_PATH too): ftok's key bit for
// bit, (projectId & 0xff) << 24 | (st_dev & 0xff) << 16 | (st_ino & 0xffff), so keys stay those of
// earlier versions and of peers; taken by fstat of what the caller holds, never by a path. -1 (errno
// set) when fd cannot be examined, or ELOOP when it is a link. The one computation of a lock key.
key_t KeyOf(int fd, uint32_t projectId);
// The key of the entry name below folder (a bare name), opened there without following a link, as
// the folder is worked in (its person); -1 when missing, a link or not to be opened.
key_t KeyAt(const lumaris::platform::homefiles::HeldFolder& folder, const std::string& name,
            uint32_t projectId);
// The key of what is at path: its folder reached once by the walk (HeldFolder::Open), then KeyAt.
key_t KeyOfPath(const std::string& path, uint32_t projectId);
// The key of the lock-key folder itself: reached and taken as LockKeyFolder has it (a temporary
// folder others may change is refused), made when missing only with make. -1 when it is missing or
// refused.
key_t LockKeyFolderKey(uint32_t projectId, bool make);

// The installer's shared lock sets: owner-only, and a set root makes is given to the console user,
// so that root and the console user's own instance share it and nobody else can change it. The
// console user may change root's sets like its own (System V lets whoever may take a lock set its
// value too): the shared set keeps the console user's installer and root's apart, and root's
// installers keep apart through their root lock (TakeRootLock).
struct SharedSet {
    int count;               // semaphores in the set
    unsigned short lockNum;  // the lock semaphore
    int freeValue;           // its value when nobody holds it
    bool oneHolder;          // a mutex: a taken lock names its holder (the last process to change it)
};

// What OpenSharedSet found.
struct SetFound {
    bool created = false;
    // A set was met that is not used: another user's set, one open to group or others, or
    // (oneHolder) one whose lock is taken by no live process of root or the console user.
    bool untrusted = false;
    int64_t owner = -1;     // its creator when that is not trusted, else its owner; -1 unknown
    bool replaced = false;  // it was removed and a fresh set made
};

// Opens the set at key when it is trusted: made and owned by root, the console user or this
// process's user, closed to group and others, with enough semaphores, and (oneHolder) not taken
// but by a live trusted process. A set open to others whose lock a live trusted process holds is
// honoured too (an installer of an earlier build at work). With create, a missing set is made and
// its lock set free, and an untrusted set is removed and made afresh when this process may remove
// it; otherwise an untrusted set gives -1 with errno EPERM. -1 with errno ENOENT: no set (and
// not create).
int OpenSharedSet(key_t key, const SharedSet& shape, bool create, SetFound& found);

// Root's own hold on a lock, beside its shared set: an exclusive flock on a file of root, named
// by the key, in a folder of root's in the system's run folder ("/run" under the profile's system
// root), which no other user can make, open or change. Root's installers exclude each other
// through it whatever another user does to the shared set. Only for a process running as root.
// The open file (kept while the lock is held), or -1: errno EWOULDBLOCK while another of root's
// processes holds it, anything else when the folder or the file is not root's alone.
int TakeRootLock(key_t key);
// Gives the lock back (closes fd) and sets fd to -1.
void DropRootLock(int& fd);

// Why a lock at the key of keyFolder was not taken, as one line for the one who asked.
enum class NotTaken {
    NoKeyFolder,     // the key's folder is not reached: no lock is made
    CannotOpen,      // the set cannot be opened or made (error)
    ForeignSet,      // another user's set (owner, -1 unknown) that this process may not replace
    Held,            // another process holds the lock
    RootLockHeld,    // another of root's processes holds root's own lock of the key
    RootLockFailed,  // root's own lock cannot be taken (error), and the set holds nothing
    CannotTake,      // the lock could not be taken (error)
};
std::string NotTakenReason(NotTaken what, const std::string& keyFolder, int64_t owner = -1, int error = 0);

}  // namespace OOBEUtils::sysv
