/*
 * Sends each lock to one of two mutexes, chosen once at construction, so that acquiring and
 * releasing reach the same one. The scope guard pairs the two calls.
 */
#include "foundation/Lock.h"

namespace OOBEUtils {

Lock::Lock(const std::string& name) : Lock(name, name.empty()) {}

Lock::Lock(const std::string& name, bool useSystemMutex) : name_(name), usesMutex_(useSystemMutex) {}

void Lock::Acquire() {
    if (usesMutex_) {
        mutex_.lock();
    } else {
        recursiveLock_.lock();
    }
}

// Must run on the thread that acquired the lock, as both mutex types require.
void Lock::Release() {
    if (usesMutex_) {
        mutex_.unlock();
    } else {
        recursiveLock_.unlock();
    }
}

ScopedLock::ScopedLock(Lock& lock) : lock_(&lock) {
    lock_->Acquire();
}

ScopedLock::ScopedLock(Lock* lock) : lock_(lock) {
    if (lock_ != nullptr) lock_->Acquire();
}

ScopedLock::~ScopedLock() {
    if (lock_ != nullptr) lock_->Release();
}

}  // namespace OOBEUtils
