// Returns from main with a 12-hour timer pending and queues a task once static destruction has
// begun. Prints what happened; the dispatch tests read its output and exit status.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <latch>
#include <memory>
#include <thread>

#include "platform/dispatch/SerialQueue.h"
#include "platform/dispatch/Timers.h"

namespace dispatch = lumaris::platform::dispatch;

namespace {

// A latch wait with a bound: a hang is said on standard error and ends the program with status 3.
void WaitFor(std::latch& latch, const char* what) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (!latch.try_wait()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            std::fprintf(stderr, "gave up waiting for %s\n", what);
            ::_exit(3);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Constructed before main, so it is destroyed after the pool's exit hook has run.
struct QueuesDuringExit {
    ~QueuesDuringExit() {
        std::latch released(1);
        struct Release {
            std::latch* latch;
            ~Release() { latch->count_down(); }
        };
        std::shared_ptr<Release> release(new Release{&released});
        dispatch::SerialQueue queue;
        queue.async([release] { std::puts("late task body ran"); });
        release.reset();
        // The task is gone either way: dropped unrun, or run and destroyed.
        WaitFor(released, "the late task to be dropped or run");
        std::puts("late task released");
        std::fflush(stdout);
    }
} queuesDuringExit;

}  // namespace

int main() {
    std::latch ran(1);
    dispatch::SerialQueue queue;
    queue.async([&ran] {
        std::puts("task ran");
        ran.count_down();
    });
    WaitFor(ran, "the first task to run");
    dispatch::after(std::chrono::hours(12), [] { std::puts("timer fired"); });
    std::puts("main returns");
    std::fflush(stdout);
    return 0;
}
