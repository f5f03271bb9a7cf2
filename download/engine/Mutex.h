#pragma once
// The engine's system mutex. Its owner initialises and destroys it explicitly; a failing mutex call
// logs and ends the process (statuses -21 init, -22 lock, -23 unlock, -24 destroy).
#include <pthread.h>

namespace gde {

class Mutex {
public:
    Mutex() = default;
    ~Mutex() = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void init();
    void lock();
    void unlock();
    void destroy();

private:
    pthread_mutex_t mutex_;
};

class MutexGuard {
public:
    explicit MutexGuard(Mutex& mutex) : mutex_(mutex) { mutex_.lock(); }
    ~MutexGuard() { mutex_.unlock(); }
    MutexGuard(const MutexGuard&) = delete;
    MutexGuard& operator=(const MutexGuard&) = delete;

private:
    Mutex& mutex_;
};

}  // namespace gde
