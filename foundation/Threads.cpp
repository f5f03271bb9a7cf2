#include "foundation/Threads.h"

#include <new>

namespace OOBEUtils {
namespace {

void* Trampoline(void* raw) {
    auto* info = static_cast<ThreadStartInfo*>(raw);
    if (info == nullptr) return nullptr;
    // Free the record before the call so that a cancelled thread leaks nothing.
    ThreadStartInfo start = *info;
    delete info;
    if (start.callback != nullptr) start.callback(start.argument);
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

    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return false;
    pthread_attr_setdetachstate(&attr,
                                handle->detached != 0 ? PTHREAD_CREATE_DETACHED : PTHREAD_CREATE_JOINABLE);

    auto* info = new (std::nothrow) ThreadStartInfo{callback, argument};
    bool started = false;
    if (info != nullptr) {
        pthread_t thread{};
        if (pthread_create(&thread, &attr, Trampoline, info) == 0) {
            handle->thread = thread;
            if (threadId != nullptr) *threadId = thread;
            started = true;
        } else {
            delete info;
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
