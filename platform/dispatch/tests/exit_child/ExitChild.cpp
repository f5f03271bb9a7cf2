// Returns from main with a 12-hour timer pending and queues a task once static destruction has
// begun. Prints what happened; the dispatch tests read its output and exit status.
#include <cstdio>
#include <latch>
#include <memory>

#include "platform/dispatch/SerialQueue.h"
#include "platform/dispatch/Timers.h"

namespace dispatch = lumaris::platform::dispatch;

namespace {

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
        released.wait();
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
    ran.wait();
    dispatch::after(std::chrono::hours(12), [] { std::puts("timer fired"); });
    std::puts("main returns");
    std::fflush(stdout);
    return 0;
}
