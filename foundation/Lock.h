#pragma once
// In-process lock and its scope guard.
#include <mutex>
#include <string>

namespace OOBEUtils {

class Lock {
public:
    // A named lock is recursive (the holder may take it again); an unnamed one is a plain mutex
    // that its holder must not take again.
    explicit Lock(const std::string& name = std::string());
    // Chooses the kind explicitly: a plain mutex when useSystemMutex is set, else recursive,
    // whatever the name.
    Lock(const std::string& name, bool useSystemMutex);
    ~Lock() = default;
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

    void Acquire();
    void Release();

    const std::string& Name() const { return name_; }
    bool IsRecursive() const { return !usesMutex_; }

private:
    std::string name_;
    std::recursive_mutex recursiveLock_;
    bool usesMutex_;
    std::mutex mutex_;
};

class ScopedLock {
public:
    explicit ScopedLock(Lock& lock);
    // A null lock guards nothing.
    explicit ScopedLock(Lock* lock);
    ~ScopedLock();
    ScopedLock(const ScopedLock&) = delete;
    ScopedLock& operator=(const ScopedLock&) = delete;

private:
    Lock* lock_;
};

}  // namespace OOBEUtils
