#pragma once
// A cross-process lock with a user count: a System V set of two semaphores keyed by
// ftok(path, projectId), taken once from what is at path (sysv::KeyOf). The lock semaphore starts
// at initialValue (free); the user count counts the processes that have the set open, and the
// last one to leave removes the set. Every operation that takes or joins uses SEM_UNDO, so a dying
// process gives back what it held. No operation logs; one object serves one thread at a time.
//
// The set is shared by root and the console user only: it is made owner-only, and root gives the
// sets it makes to the console user. A set at the key that anyone else made or may change (or, for
// a lock of initial value 1, whose lock is taken by no live process of root or the console user) is
// not another installer's lock: Open removes it and makes a fresh one when this process may remove
// it (root may), and is refused otherwise (ForeignOwner() then says whose it is).
//
// For a lock of initial value 1, root also takes its own lock of the key that no other user can
// reach (sysv::TakeRootLock): two of root's holders never hold at once, whatever anyone else does
// to the set; when another user's set at the key cannot be replaced (it is made again as soon as
// it is gone), root's holder holds through its own lock alone.
#include <sys/types.h>

#include <cstdint>
#include <string>

namespace OOBEUtils {

class SemaphoreLock {
public:
    // folderKind 0: the system temporary folder ("/tmp"), 1: the console user's home; either
    // followed by "/" and the name when one is given. Any other kind: the name is the path.
    // index: the lock semaphore is index & 0xFF, the user count (index ^ 1) & 0xFF.
    // The set is opened at once (its result shows in IsOpen()).
    SemaphoreLock(uint32_t projectId, uint32_t initialValue, uint32_t folderKind, const std::string& name,
                  uint32_t index);
    ~SemaphoreLock();  // unlocks, leaves the set, and removes it when nobody else has it open
    SemaphoreLock(const SemaphoreLock&) = delete;
    SemaphoreLock& operator=(const SemaphoreLock&) = delete;

    // Joins (creating when needed) the set; true when open.
    bool Open();
    // Takes the lock without waiting; false at once when it is taken.
    bool TryLock();
    // True when this object does not hold the lock or gave it back.
    bool Unlock();
    // Whether any process holds the lock: its value is below initialValue (also when not open).
    bool IsHeld();

    bool IsOpen() const { return semId_ != -1; }
    bool IsLockedByThis() const { return held_; }
    const std::string& Path() const { return path_; }
    uint32_t LockIndex() const { return lockIndex_; }
    uint32_t CountIndex() const { return countIndex_; }
    int32_t SemId() const { return semId_; }
    // The last Open met a set of another user (or one others may change): its creator or owner
    // (-1 unknown), and whether it was replaced.
    bool MetForeignSet() const { return metForeign_; }
    int64_t ForeignOwner() const { return foreignOwner_; }
    // Why the set could not be opened when nothing else says it (errno; ELOOP: a link at the path).
    int OpenError() const { return openError_; }
    bool ReplacedForeignSet() const { return replacedForeign_; }

private:
    uint32_t projectId_;
    int32_t semId_ = -1;
    uint32_t initialValue_;
    bool held_ = false;
    std::string path_;
    uint32_t lockIndex_;
    uint32_t countIndex_;
    bool metForeign_ = false;
    int64_t foreignOwner_ = -1;
    bool replacedForeign_ = false;
    int rootFd_ = -1;  // root's own lock of a mutex while held (a process of root only)
    int openError_ = 0;
    key_t key_ = -1;   // the set's key, taken once from the file the held folder holds (sysv::KeyOf)
};

// Whether the lock described by the arguments is held by any process; a set that cannot be
// opened counts as held, but a set of another user is no installer's and counts as free. A set
// that only this probe had open is removed again.
bool IsSemaphoreLockHeld(uint32_t projectId, uint32_t initialValue, uint32_t folderKind,
                         const std::string& name, uint32_t index);

}  // namespace OOBEUtils
