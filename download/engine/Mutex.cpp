/*
 * Passes each operation to pthreads and ends the process when one reports an error, so callers
 * have no result to check.
 */
#include "download/engine/Mutex.h"

#include <cstdlib>

#include "download/engine/EngineLog.h"

namespace gde {
namespace {

// _Exit runs no destructors or atexit handlers; a waiting parent sees the low eight bits, so -21
// arrives as 235.
[[noreturn]] void fail(const char* function, const char* text, int status) {
    logError(function, "%s", text);
    std::_Exit(status);
}

}  // namespace

void Mutex::init() {
    if (pthread_mutex_init(&mutex_, nullptr) != 0) fail(__func__, "Error initializing mutex", -21);
}

void Mutex::lock() {
    if (pthread_mutex_lock(&mutex_) != 0) fail(__func__, "Error acquiring mutex", -22);
}

void Mutex::unlock() {
    if (pthread_mutex_unlock(&mutex_) != 0) fail(__func__, "Error releasing mutex", -23);
}

void Mutex::destroy() {
    if (pthread_mutex_destroy(&mutex_) != 0) fail(__func__, "Error deleting mutex", -24);
}

}  // namespace gde
