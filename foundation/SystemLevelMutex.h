#pragma once
// A cross-process lock: one System V semaphore (1 free, 0 taken) keyed by ftok("/tmp", id), where
// "/tmp" is the system temporary folder of the platform profile. Only the low 8 bits of the id
// reach the key. Taking the lock never waits; the kernel gives the lock back when its holder dies
// (SEM_UNDO). The set is never removed. No operation logs; one object serves one thread at a time.
//
// The set is shared by root and the console user only: it is made owner-only, and root gives the
// sets it makes to the console user. A set at the key that anyone else made or may change, or whose
// lock is taken by no live process of root or the console user, is not another installer's lock:
// Create removes it and makes a fresh one when this process may remove it (root may), and is
// refused otherwise (ForeignOwner() then says whose it is); the probes ignore it.
//
// Root also takes its own lock of the key that no other user can reach (sysv::TakeRootLock): two of
// root's holders never hold at once, whatever the console user or anyone else does to the set.
// When another user's set at the key cannot be replaced (it is made again as soon as it is gone),
// root's holder holds through its own lock alone.
#include <cstdint>
#include <string>

namespace OOBEUtils {

class SystemLevelMutex {
public:
    // The longest WaitForRelease waits.
    static constexpr int64_t kWaitBoundMs = 2000;

    explicit SystemLevelMutex(uint32_t id);
    virtual ~SystemLevelMutex();  // releases the lock when held
    SystemLevelMutex(const SystemLevelMutex&) = delete;
    SystemLevelMutex& operator=(const SystemLevelMutex&) = delete;

    // True when this object now holds the lock (also when it already did); false at once when
    // the lock is taken or the set cannot be made.
    virtual bool Create();
    // True when this object does not hold the lock or gave it back.
    virtual bool Release();
    // True when the set exists and its lock is taken by anyone; creates nothing.
    virtual bool IsLocked();
    // Waits, at most kWaitBoundMs, until nobody holds the lock (true at once when the set does not
    // exist or is not trusted); false when it is still held. Must not be called by the holder.
    virtual bool WaitForRelease();

    uint32_t Id() const { return id_; }
    int32_t SemId() const { return semId_; }
    bool IsHeld() const { return held_; }
    // The last Create met a set of another user (or one others may change): its creator or owner
    // (-1 unknown), and whether it was replaced.
    bool MetForeignSet() const { return metForeign_; }
    int64_t ForeignOwner() const { return foreignOwner_; }
    bool ReplacedForeignSet() const { return replacedForeign_; }
    // Why the last Create did not take the lock, in one line naming the key's folder (a folder refused:
    // with the refusal); empty after a Create that took it.
    const std::string& WhyNotHeld() const { return whyNotHeld_; }

private:
    uint32_t id_;
    int32_t semId_ = -1;
    bool held_ = false;
    bool metForeign_ = false;
    int64_t foreignOwner_ = -1;
    bool replacedForeign_ = false;
    int rootFd_ = -1;  // root's own lock while held (a process of root only)
    std::string whyNotHeld_;
};

// Whether the lock of `id` is taken by anyone.
bool IsSystemLevelMutexLocked(uint32_t id);

}  // namespace OOBEUtils
