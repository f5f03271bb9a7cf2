#pragma once
// Thin thread handle over POSIX threads.
#include <pthread.h>

#include <cstdint>

struct OOBEThreadHandle {
    pthread_t thread;  // 0 while the handle holds no thread
    int32_t detached;  // non-zero: threads are created detached
};

namespace OOBEUtils {

// Thread entry; its result is ignored.
using ThreadCallback = void* (*)(void* argument);

// Start record handed to a new thread; the thread owns it.
struct ThreadStartInfo {
    ThreadCallback callback;
    void* argument;
};

void ThreadHandleInit(OOBEThreadHandle* handle, int32_t detached);

// Forgets the thread; the thread itself is not touched.
void ThreadHandleReset(OOBEThreadHandle* handle);

// Starts callback(argument). False for a null callback or a failed start (handle unchanged), also
// on a thread acting as another user (platform/threads ThreadStart.h), which says so on standard error.
// The callback runs only once handle and threadId hold the new thread, and ThreadCreate touches
// neither after that, so the callback may read them or release their owner.
bool ThreadCreate(OOBEThreadHandle* handle, ThreadCallback callback, void* argument,
                  pthread_t* threadId = nullptr);

// Joins the handle's thread and clears the handle on success. With cancelFirst the thread is
// cancelled and then joined, so no thread is left running. False when the handle holds no thread
// (error untouched) or when the join fails (error receives the code).
bool ThreadJoin(OOBEThreadHandle* handle, int* error = nullptr, bool cancelFirst = false);

// The stored thread id: non-zero while the handle holds a thread (it does not probe the thread).
pthread_t ThreadIsRunning(const OOBEThreadHandle* handle);

}  // namespace OOBEUtils
