#pragma once
// A cross-process lock: one System V semaphore (1 free, 0 taken) keyed by ftok("/tmp", id), where
// "/tmp" is the system temporary folder of the platform profile. Only the low 8 bits of the id
// reach the key. Taking the lock never waits; the kernel gives the lock back when its holder dies
// (SEM_UNDO). The set is never removed. No operation logs; one object serves one thread at a time.
#include <cstdint>

namespace OOBEUtils {

class SystemLevelMutex {
public:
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
    // Waits until nobody holds the lock (true at once when the set does not exist). Must not be
    // called by the holder itself.
    virtual bool WaitForRelease();

    uint32_t Id() const { return id_; }
    int32_t SemId() const { return semId_; }
    bool IsHeld() const { return held_; }

private:
    uint32_t id_;
    int32_t semId_ = -1;
    bool held_ = false;
};

// Whether the lock of `id` is taken by anyone.
bool IsSystemLevelMutexLocked(uint32_t id);

}  // namespace OOBEUtils
