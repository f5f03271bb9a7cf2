#include "foundation/Threads.h"

#include <new>
#include <system_error>

#include "platform/threads/ThreadStart.h"

namespace OOBEUtils {
namespace {

// The start record with the gate the creator holds until the handle is filled in.
struct GatedStart {
    ThreadStartInfo info;
    pthread_mutex_t gate = PTHREAD_MUTEX_INITIALIZER;
};

void* Trampoline(void* raw) {
    auto* start = static_cast<GatedStart*>(raw);
    if (start == nullptr) return nullptr;
    // Wait until the creator has stored the thread in its handle: the callback may read the
    // handle or destroy its owner.
    pthread_mutex_lock(&start->gate);
    pthread_mutex_unlock(&start->gate);
    pthread_mutex_destroy(&start->gate);
    // Free the record before the call so that a cancelled thread leaks nothing.
    ThreadStartInfo info = start->info;
    delete start;
    if (info.callback != nullptr) info.callback(info.argument);
    return nullptr;
}

}  // namespace

void ThreadHandleInit(OOBEThreadHandle* handle, int32_t detached) {
    if (handle == nullptr) return;
    handle->thread = pthread_t{};
    handle->detached = detached;
}

void ThreadHandleReset(OOBEThreadHandle* handle) {
    if (handle != nullptr) handle->thread = pthread_t{};
}

bool ThreadCreate(OOBEThreadHandle* handle, ThreadCallback callback, void* argument, pthread_t* threadId) {
    if (handle == nullptr || callback == nullptr) return false;
    try {
        lumaris::platform::CheckThreadStart("OOBE thread");
    } catch (const std::system_error&) {
        return false;  // said on standard error
    }

    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return false;
    pthread_attr_setdetachstate(&attr,
                                handle->detached != 0 ? PTHREAD_CREATE_DETACHED : PTHREAD_CREATE_JOINABLE);

    auto* start = new (std::nothrow) GatedStart{ThreadStartInfo{callback, argument}};
    bool started = false;
    if (start != nullptr) {
        pthread_mutex_lock(&start->gate);
        pthread_t thread{};
        if (pthread_create(&thread, &attr, Trampoline, start) == 0) {
            handle->thread = thread;
            if (threadId != nullptr) *threadId = thread;
            started = true;
            // From here on the thread owns the record; neither the handle nor threadId is
            // touched again, as the thread may release their owner.
            pthread_mutex_unlock(&start->gate);
        } else {
            pthread_mutex_unlock(&start->gate);
            pthread_mutex_destroy(&start->gate);
            delete start;
        }
    }
    pthread_attr_destroy(&attr);
    return started;
}

bool ThreadJoin(OOBEThreadHandle* handle, int* error, bool cancelFirst) {
    if (handle == nullptr || handle->thread == pthread_t{}) return false;

    if (cancelFirst && pthread_cancel(handle->thread) == 0 && handle->detached != 0) {
        // A detached thread cannot be joined; it ends on its own at its next cancellation point.
        handle->thread = pthread_t{};
        if (error != nullptr) *error = 0;
        return true;
    }
    // A cancelled joinable thread is joined as well, so it no longer runs once this returns.
    int rc = pthread_join(handle->thread, nullptr);
    if (rc == 0) handle->thread = pthread_t{};
    if (error != nullptr) *error = rc;
    return rc == 0;
}

pthread_t ThreadIsRunning(const OOBEThreadHandle* handle) {
    return handle != nullptr ? handle->thread : pthread_t{};
}

}  // namespace OOBEUtils
