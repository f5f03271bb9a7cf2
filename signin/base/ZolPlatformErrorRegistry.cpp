/*
 * Keeps the error lists of the process's threads in one map guarded by a mutex. The setters go
 * through Store, which skips lists without an error and arms a thread-local cleaner; the getters
 * go through Read, which copies a list and, unless told to keep, clears that thread's lists in
 * every category. When an armed thread ends, the cleaner's destructor calls ForgetThread, so its
 * handle can be reused with nothing left under it.
 */
#include "signin/base/ZolPlatformErrorRegistry.h"

#include <cstdio>
#include <functional>

namespace orvex::zol::internal {
namespace {

// Removal covers 0 to 4, whereas the search in GetFirstErrors starts at 1.
constexpr int32_t kFirstCategory = 0;
constexpr int32_t kLastCategory = 4;

// Armed on a thread's first use of the registry for its own handle; at thread exit it removes the
// thread's lists. The registry is never destroyed, so this runs safely also at process exit.
class ThreadExitCleaner {
public:
    void Arm(ZolThreadId self) {
        armed_ = true;
        self_ = self;
    }
    ~ThreadExitCleaner() {
        if (armed_) ZolPlatformErrorRegistry::GetInstance()->ForgetThread(self_);
    }

private:
    bool armed_ = false;
    ZolThreadId self_{};
};

void ArmCleanerFor(ZolThreadId thread) {
    // The cleaner belongs to the calling thread. Armed with another thread's handle, it would drop
    // that thread's lists when this one ended.
    if (!pthread_equal(thread, pthread_self())) return;
    thread_local ThreadExitCleaner cleaner;
    cleaner.Arm(thread);
}

}  // namespace

ZolThreadId GetCurrentThreadId() {
    return pthread_self();
}

ZolPlatformErrorRegistry* ZolPlatformErrorRegistry::GetInstance() {
    static std::mutex creationMutex;
    static ZolPlatformErrorRegistry* instance = nullptr;
    std::lock_guard<std::mutex> lock(creationMutex);
    if (!instance) instance = new ZolPlatformErrorRegistry;
    return instance;
}

std::string ZolPlatformErrorRegistry::Key(ZolThreadId thread, int32_t category) {
    char handle[32];
    std::snprintf(handle, sizeof handle, "%p", reinterpret_cast<void*>(thread));
    std::string text = std::string(handle) + "|" + std::to_string(category);
    return std::to_string(std::hash<std::string>{}(text));
}

void ZolPlatformErrorRegistry::SetNetworkErrors(ZolThreadId thread, const ZolPlatformErrorList& list) {
    Store(thread, kZolPlatformErrorNetwork, list);
}

void ZolPlatformErrorRegistry::SetStorageErrors(ZolThreadId thread, const ZolPlatformErrorList& list) {
    Store(thread, kZolPlatformErrorStorage, list);
}

ZolPlatformErrorList ZolPlatformErrorRegistry::GetNetworkErrors(ZolThreadId thread, bool keep) {
    return Read(thread, kZolPlatformErrorNetwork, keep);
}

void ZolPlatformErrorRegistry::GetNetworkErrors(ZolThreadId thread, ZolPlatformErrorList& out) {
    out = Read(thread, kZolPlatformErrorNetwork, true);
}

ZolPlatformErrorList ZolPlatformErrorRegistry::GetFirstErrors(ZolThreadId thread, bool keep) {
    for (int32_t category = 1; category <= kLastCategory; ++category) {
        bool hasError = false;
        {
            // The lock is confined to this block because Read takes the same non-recursive mutex;
            // holding it across that call would deadlock.
            std::lock_guard<std::mutex> lock(mutex_);
            auto it = lists_.find(Key(thread, category));
            hasError = it != lists_.end() && it->second.HasError();
        }
        if (hasError) return Read(thread, category, keep);
    }
    return ZolPlatformErrorList();
}

size_t ZolPlatformErrorRegistry::StoredListCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lists_.size();
}

void ZolPlatformErrorRegistry::ForgetThread(ZolThreadId thread) {
    std::lock_guard<std::mutex> lock(mutex_);
    RemoveAllLocked(thread);
}

void ZolPlatformErrorRegistry::Store(ZolThreadId thread, int32_t category, const ZolPlatformErrorList& list) {
    if (!list.HasError()) return;
    ArmCleanerFor(thread);
    std::lock_guard<std::mutex> lock(mutex_);
    lists_[Key(thread, category)] = list;
}

ZolPlatformErrorList ZolPlatformErrorRegistry::Read(ZolThreadId thread, int32_t category, bool keep) {
    std::lock_guard<std::mutex> lock(mutex_);
    ZolPlatformErrorList result;
    auto it = lists_.find(Key(thread, category));
    if (it != lists_.end()) result = it->second;
    // Clears the other categories too, so the copy has to be taken first.
    if (!keep) RemoveAllLocked(thread);
    return result;
}

// The caller holds mutex_. The hashed keys cannot be searched by thread, so each category's key is
// rebuilt and erased; erasing an absent one does nothing.
void ZolPlatformErrorRegistry::RemoveAllLocked(ZolThreadId thread) {
    for (int32_t category = kFirstCategory; category <= kLastCategory; ++category) lists_.erase(Key(thread, category));
}

}  // namespace orvex::zol::internal
