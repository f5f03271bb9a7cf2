#pragma once
// Process-wide registry of the platform error lists of each thread, one list per thread and category.
// A thread's lists are dropped when the thread ends, so the registry does not grow with the threads
// that come and go and a thread that gets a reused handle never reads the errors of an ended one.
#include <pthread.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

#include "signin/base/ZolPlatformErrorList.h"

namespace orvex::zol::internal {

using ZolThreadId = pthread_t;

// The caller's platform thread handle (pthread_self), the thread argument of every registry call.
ZolThreadId GetCurrentThreadId();

class ZolPlatformErrorRegistry {
public:
    // The singleton, made on first use; it lives until the process ends.
    static ZolPlatformErrorRegistry* GetInstance();

    // Store the list as the thread's network (1) or storage (2) errors, replacing what was stored,
    // when it has an error; a list without one changes nothing.
    void SetNetworkErrors(ZolThreadId thread, const ZolPlatformErrorList& list);
    void SetStorageErrors(ZolThreadId thread, const ZolPlatformErrorList& list);

    // The thread's network list, or an empty one. Without keep the thread's lists of categories 0 to 4
    // are removed after the copy.
    ZolPlatformErrorList GetNetworkErrors(ZolThreadId thread, bool keep);
    // Peek at the thread's network list (keep).
    void GetNetworkErrors(ZolThreadId thread, ZolPlatformErrorList& out);
    // The list of the first category among 1, 2, 3, 4 that has an error, or an empty list. Without
    // keep, and when one was found, the thread's lists of categories 0 to 4 are removed.
    ZolPlatformErrorList GetFirstErrors(ZolThreadId thread, bool keep);

    // Number of stored lists (for tests and diagnostics).
    size_t StoredListCount();

    // The key of a thread and category: the decimal std::hash of "<handle as %p>|<category>".
    static std::string Key(ZolThreadId thread, int32_t category);

    // Called when a thread ends: removes every list stored under its handle.
    void ForgetThread(ZolThreadId thread);

private:
    ZolPlatformErrorRegistry() = default;
    void Store(ZolThreadId thread, int32_t category, const ZolPlatformErrorList& list);
    ZolPlatformErrorList Read(ZolThreadId thread, int32_t category, bool keep);
    void RemoveAllLocked(ZolThreadId thread);

    std::mutex mutex_;
    std::unordered_map<std::string, ZolPlatformErrorList> lists_;
};

}  // namespace orvex::zol::internal
