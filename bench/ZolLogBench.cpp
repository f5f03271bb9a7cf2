// Lines per second through the sign-in library's log call convention (lock, fetch the logger, write
// one line), from 1 and 8 threads, into a log folder under a temporary profile.
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/folders/Profile.h"
#include "signin/platform/LibraryLog.h"

using orvex::zol::internal::Logger;
using orvex::zol::internal::WithLibraryLogger;

namespace {

// Total for a run, not per thread, so the runs with 1 and 8 threads write the same amount.
constexpr int kLines = 100000;

// Splits the lines evenly: 8 threads write 12,500 each. The division drops any remainder, so the
// rate is worked out from perThread * threads, the lines really written. Starting and joining the
// threads is part of the time.
double Run(int threads) {
    const int perThread = kLines / threads;
    auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        // perThread and t are captured by value because t changes while earlier workers are still
        // running.
        workers.emplace_back([perThread, t] {
            for (int i = 0; i < perThread; ++i) {
                // The logger is fetched again for each line, not once per thread, because the cost
                // of that lock and lookup is what the bench measures.
                WithLibraryLogger("ZolLogBench", [&](Logger& log) {
                    log.LogInfo("%s: thread %d line %d of the benchmark run", "Run", t, i);
                });
            }
        });
    }
    for (auto& worker : workers)
        worker.join();
    std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    return perThread * threads / elapsed.count();
}

}  // namespace

int main() {
    char pattern[] = "/tmp/zol_log_bench.XXXXXX";
    if (!mkdtemp(pattern)) return 1;
    const std::string dir = pattern;
    std::filesystem::create_directories(dir + "/root/Users/alice");
    {
        // Closed at the end of the block, so the profile is complete on disk before it is
        // reloaded.
        std::ofstream profile(dir + "/profile.json");
        profile << "{\"systemRoot\": \"" << dir << "/root\", \"consoleUser\": {\"name\": \"alice\", \"uid\": "
                << (getuid() == 0 ? 1000 : getuid()) << ", \"gid\": " << (getuid() == 0 ? 1000 : getgid())
                << "}}";
    }
    setenv("LUMARIS_PLATFORM_PROFILE", (dir + "/profile.json").c_str(), 1);
    lumaris::platform::Profile::Reload();

    std::printf("| threads | lines | lines/s |\n|---|---|---|\n");
    for (int threads : {1, 8}) {
        double rate = Run(threads);
        std::printf("| %d | %d | %.0f |\n", threads, kLines, rate);
    }
    const std::string log = dir + "/root/Users/alice/Library/Logs/ZOL/ZOLClient_default.log";
    // With an error code, a missing log doesn't throw: file_size then returns the largest
    // uintmax_t, and cleanup still follows.
    std::error_code ec;
    std::printf("log file: %ju bytes\n", static_cast<uintmax_t>(std::filesystem::file_size(log, ec)));
    std::filesystem::remove_all(dir, ec);
    return 0;
}
