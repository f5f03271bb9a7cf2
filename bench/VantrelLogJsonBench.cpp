// Telemetry SDK file logger and JSON merge.
//
//   vantrel_logjson_bench [--lines N] [--merges M] [--runs R]
//
// 1. A DefaultLogger (installed, level info) in a fresh temporary folder; four threads each log
//    N/4 lines of about 150 bytes through the call-site macro, each flushed to the file. Prints the
//    median lines per second over R runs.
// 2. The same number of calls at debug, above the logger's level: nanoseconds per call and how
//    often the line's text was built (it must be 0).
// 3. mergeJSON of two different 2 KiB objects, M times: the median merges per second.
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "vantrel/core/json/Json.h"
#include "vantrel/core/logging/DefaultLogger.h"
#include "vantrel/core/types/Log.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kThreads = 4;
std::atomic<uint64_t> gBuilt{0};

double Seconds(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

const std::string& Payload() {
    gBuilt.fetch_add(1, std::memory_order_relaxed);
    static const std::string text(41, 'p');
    return text;
}

template <class Body>
double RunThreads(int lines, Body body) {
    std::vector<std::thread> threads;
    const auto start = Clock::now();
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < lines / kThreads; ++i) body(t, i);
        });
    for (auto& thread : threads) thread.join();
    return Seconds(start);
}

// One run of part 1; answers lines/s and sets the average line length.
double LogRun(int lines, double& lineBytes) {
    char pattern[] = "/tmp/vantrel-logbench-XXXXXX";
    const std::string folder = ::mkdtemp(pattern);
    vantrel::setLogger(std::make_unique<vantrel::DefaultLogger>(
        vantrel::LogLevel::info, [](const std::string&, uint64_t, uint64_t) {}, folder + "/logs",
        [] { return ::time(nullptr); }));
    const double seconds = RunThreads(lines, [](int t, int i) {
        VANTREL_LOG(info, "api", "thread=" << t << " line=" << i << " " << Payload());
    });
    vantrel::setLogger(nullptr);
    uintmax_t bytes = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
        if (entry.is_regular_file()) bytes += entry.file_size();
    lineBytes = static_cast<double>(bytes) / lines;
    std::filesystem::remove_all(folder);
    return lines / seconds;
}

std::string Object2KiB(const char* tag) {
    std::string text = "{";
    for (int i = 0; text.size() < 2000; ++i) {
        if (i) text += ",";
        text.append("\"").append(tag).append(std::to_string(i % 40)).append("\":");
        if (i % 3 == 0)
            text.append("{\"n\":").append(std::to_string(i)).append(",\"s\":\"value-").append(tag).append("\"}");
        else
            text.append("\"").append(20, static_cast<char>('a' + i % 26)).append("\"");
    }
    return text + "}";
}

}  // namespace

int main(int argc, char** argv) {
    int lines = 400000;
    int merges = 20000;
    int runs = 5;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--lines") == 0) lines = std::atoi(argv[i + 1]);
        if (std::strcmp(argv[i], "--merges") == 0) merges = std::atoi(argv[i + 1]);
        if (std::strcmp(argv[i], "--runs") == 0) runs = std::atoi(argv[i + 1]);
    }
    if (lines < kThreads || merges < 1 || runs < 1) {
        std::fprintf(stderr, "usage: vantrel_logjson_bench [--lines N>=4] [--merges M>=1] [--runs R>=1]\n");
        return 2;
    }

    std::vector<double> rates;
    double lineBytes = 0;
    for (int r = 0; r < runs; ++r) rates.push_back(LogRun(lines, lineBytes));
    std::printf("| DefaultLogger, %d threads, %d lines of ~%.0f bytes | median lines/s (%d runs) |\n|---|---|\n",
                kThreads, lines, lineBytes, runs);
    std::printf("| flushed per line | %.0f |\n\n", Median(rates));

    char pattern[] = "/tmp/vantrel-logbench-XXXXXX";
    const std::string folder = ::mkdtemp(pattern);
    vantrel::setLogger(std::make_unique<vantrel::DefaultLogger>(
        vantrel::LogLevel::info, [](const std::string&, uint64_t, uint64_t) {}, folder + "/logs",
        [] { return ::time(nullptr); }));
    gBuilt = 0;
    const double seconds = RunThreads(lines, [](int t, int i) {
        VANTREL_LOG(debug, "api", "thread=" << t << " line=" << i << " " << Payload());
    });
    vantrel::setLogger(nullptr);
    std::filesystem::remove_all(folder);
    std::printf("| line above the level | ns per call | texts built |\n|---|---|---|\n");
    std::printf("| debug at info | %.1f | %llu |\n\n", seconds * 1e9 / (lines / kThreads),
                static_cast<unsigned long long>(gBuilt.load()));

    const std::string data = Object2KiB("d");
    const std::string extra = Object2KiB("e");
    std::vector<double> mergeRates;
    size_t merged = 0;
    for (int r = 0; r < runs; ++r) {
        const auto start = Clock::now();
        for (int i = 0; i < merges; ++i) {
            std::string copy = data;
            vantrel::json::mergeJSON(copy, extra);
            merged = copy.size();
        }
        mergeRates.push_back(merges / Seconds(start));
    }
    std::printf("| mergeJSON, %zu + %zu bytes -> %zu bytes | median merges/s (%d runs) |\n|---|---|\n", data.size(),
                extra.size(), merged, runs);
    std::printf("| %d merges | %.0f |\n", merges, Median(mergeRates));
    return 0;
}
