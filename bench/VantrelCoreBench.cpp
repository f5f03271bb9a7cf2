// Telemetry SDK core: serial-queue throughput and the dispatch pool's thread use.
//
//   vantrel_core_bench [--tasks N] [--runs R]
//
// 1. One SerialQueue runs N empty tasks scheduled from one thread, with no logger and with a
//    logger at info (trace off); prints the median tasks per second over R runs.
// 2. 10,000 Timer tasks armed 12 hours ahead: pool threads before and after.
// 3. A task blocked on a latch while another queue runs N tasks: pool threads before and after.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <latch>
#include <memory>
#include <string>
#include <vector>

#include "platform/dispatch/Pool.h"
#include "vantrel/core/logging/FormattedLogger.h"
#include "vantrel/core/utils/TaskEngine.h"

namespace {

using Clock = std::chrono::steady_clock;

class NullLogger : public vantrel::FormattedLogger {
public:
    using FormattedLogger::FormattedLogger;
    void write(vantrel::LogLevel, const char*, const std::string&) override {}
};

double TasksPerSecond(int tasks) {
    vantrel::SerialQueue queue;
    std::latch done(1);
    const auto start = Clock::now();
    for (int i = 1; i < tasks; ++i)
        queue.schedule([] {});
    queue.schedule([&] { done.count_down(); });
    done.wait();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return tasks / seconds;
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

size_t Threads() {
    return lumaris::platform::dispatch::Pool::global().threadCount();
}

}  // namespace

int main(int argc, char** argv) {
    int tasks = 1000000;
    int runs = 5;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--tasks") == 0) tasks = std::atoi(argv[i + 1]);
        if (std::strcmp(argv[i], "--runs") == 0) runs = std::atoi(argv[i + 1]);
    }
    if (tasks < 2 || runs < 1) {
        std::fprintf(stderr, "usage: vantrel_core_bench [--tasks N>=2] [--runs R>=1]\n");
        return 64;
    }

    std::printf("pool: %zu threads at start\n\n", Threads());
    std::printf("| serial queue, %d empty tasks | median tasks/s (%d runs) |\n|---|---|\n", tasks, runs);
    std::vector<double> rates;
    for (int r = 0; r < runs; ++r)
        rates.push_back(TasksPerSecond(tasks));
    std::printf("| no logger | %.0f |\n", Median(rates));
    vantrel::setLogger(std::make_unique<NullLogger>(vantrel::LogLevel::info));
    rates.clear();
    for (int r = 0; r < runs; ++r)
        rates.push_back(TasksPerSecond(tasks));
    std::printf("| logger at info (trace off) | %.0f |\n\n", Median(rates));
    vantrel::stopLogger();

    std::printf("| case | pool threads before | after |\n|---|---|---|\n");
    {
        const size_t before = Threads();
        vantrel::Timer timer;
        for (int i = 0; i < 10000; ++i)
            timer.schedule(12 * 3600 * 1000, [] {});
        std::printf("| 10,000 pending Timer tasks | %zu | %zu |\n", before, Threads());
        timer.stop();
    }
    {
        vantrel::SerialQueue blockedQueue;
        std::latch started(1);
        std::latch release(1);
        const size_t before = Threads();
        blockedQueue.schedule([&] {
            started.count_down();
            release.wait();
        });
        started.wait();
        TasksPerSecond(tasks);
        std::printf("| one blocked task, %d tasks on another queue | %zu | %zu |\n", tasks, before, Threads());
        release.count_down();
    }
    return 0;
}
