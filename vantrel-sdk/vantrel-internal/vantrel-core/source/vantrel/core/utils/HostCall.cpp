#include "vantrel/core/utils/HostCall.h"

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <mutex>

#include "vantrel/core/utils/TaskEngine.h"

namespace vantrel::utils {
namespace {

thread_local uint32_t tHostCalls = 0;
// This thread runs the exit handler that ends the SDK; asHost: another thread was inside a call
// into the host then.
thread_local bool tEnding = false;
thread_local bool tEndingAsHost = false;
std::atomic<uint32_t> gEndings{0};
std::atomic<bool> gProcessEnding{false};
uint32_t gThreadsInHost = 0;  // guarded by gate()

// Orders entering and leaving calls into the host against the start of the process's end. Never
// destroyed: it is used while the process exits.
std::mutex& gate() {
    static auto* mutex = new std::mutex();
    return *mutex;
}

[[noreturn]] void parkUntilTheProcessEnds() {
    for (;;) ::pause();
}

}  // namespace

HostCallScope::HostCallScope() {
    if (tHostCalls++ != 0) return;
    std::lock_guard lock(gate());
    ++gThreadsInHost;
    TaskEngine::noteHostCall(true);
}

HostCallScope::~HostCallScope() {
    if (tHostCalls != 1) {
        --tHostCalls;
        return;
    }
    {
        std::unique_lock lock(gate());
        if (gProcessEnding.load() && !tEnding) {
            // Still counted as inside: the end does not wait for the work this thread belongs to.
            lock.unlock();
            parkUntilTheProcessEnds();
        }
        --gThreadsInHost;
        TaskEngine::noteHostCall(false);
    }
    --tHostCalls;
}

bool insideHostCall() { return tHostCalls != 0 || tEndingAsHost; }

EndingInsideHostCall::EndingInsideHostCall() { ++gEndings; }

EndingInsideHostCall::~EndingInsideHostCall() { --gEndings; }

bool endingInsideHostCall() { return gEndings.load() != 0; }

void beginProcessEnd() {
    std::lock_guard lock(gate());
    tEnding = true;
    tEndingAsHost = gThreadsInHost > (tHostCalls != 0 ? 1u : 0u);
    gProcessEnding.store(true);
}

bool processEnding() { return gProcessEnding.load(); }

}  // namespace vantrel::utils
