// Telemetry SDK storage: event-store throughput and memory, with plain-file baselines.
//
//   vantrel_storage_bench [--events N] [--dir FOLDER]
//
// 1KiB payloads, part files of 10 MiB, a logger at info appending each line to a file.
// 1. push N events: events per second; resident memory at 10,000 and at N stored events.
// 2. drain with peek(50) + pop(50): events per second.
// 3. Baselines per 1 KiB record: fwrite + fflush, and fwrite + fdatasync.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "bench/ResidentMemory.h"
#include "vantrel/core/logging/FormattedLogger.h"
#include "vantrel/ingest/event/EventStore.h"

namespace {

using Clock = std::chrono::steady_clock;

// SDK log sink for the bench. It owns the stdio handle from construction to destruction, so
// whatever the SDK logs at info goes to a real file while the store is being measured.
class FileLineLogger : public vantrel::FormattedLogger {
public:
    explicit FileLineLogger(const std::string& path) : FormattedLogger(vantrel::LogLevel::info), file_(std::fopen(path.c_str(), "a")) {}
    ~FileLineLogger() override {
        if (file_) std::fclose(file_);
    }
    // The line arrives without its newline, so one is added here. The flush after each line hands
    // it to the kernel at once, which makes logging cost a write per line, but nothing is forced
    // to disk.
    void write(vantrel::LogLevel, const char*, const std::string& line) override {
        std::fwrite(line.data(), 1, line.size(), file_);
        std::fputc('\n', file_);
        std::fflush(file_);
    }

private:
    std::FILE* file_;
};

double Seconds(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Returns records per second for 1024-byte writes to a freshly truncated file. Opening, closing
// and removing the file stay outside the timed span.
double Baseline(const std::string& path, int records, bool sync) {
    const std::string payload(1024, 'p');
    std::FILE* file = std::fopen(path.c_str(), "w");
    const auto start = Clock::now();
    for (int i = 0; i < records; ++i) {
        std::fwrite(payload.data(), 1, payload.size(), file);
        // Without the flush, records would gather in the stdio buffer and fdatasync would find
        // nothing new to send to the disk.
        std::fflush(file);
        if (sync) fdatasync(fileno(file));
    }
    const double rate = records / Seconds(start);
    std::fclose(file);
    std::remove(path.c_str());
    return rate;
}

}  // namespace

int main(int argc, char** argv) {
    int events = 200000;
    std::string dir = std::filesystem::temp_directory_path().string();
    // Options are read as name and value pairs. The bound i + 1 < argc keeps argv[i + 1] valid, so
    // a last option without a value is ignored, as is a pair with an unknown name.
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--events")) events = std::atoi(argv[i + 1]);
        if (!std::strcmp(argv[i], "--dir")) dir = argv[i + 1];
    }
    // mkdtemp overwrites the X characters in place, so it needs a writable string. The finished
    // path is copied to root afterwards.
    std::string pattern = dir + "/vantrel-storage-bench-XXXXXX";
    if (!mkdtemp(pattern.data())) return 1;
    const std::string root = pattern;

    vantrel::setLogger(std::make_unique<FileLineLogger>(root + "/sdk.log"));

    const std::string payload(1024, 'e');
    // Filled at the 10,000th push, so it stays 0 when --events is smaller.
    long residentAt10k = 0;
    {
        // 10 << 20 is the 10 MiB part size. The two values of 1ULL << 40 lie far above the roughly
        // 195 MiB that a default run of 200,000 payloads pushes.
        auto store = vantrel::EventStore::create(vantrel::Path(root + "/anon_events"), {},
                                                 vantrel::QueueSettings{"bench", 10 << 20, 1ULL << 40, 1ULL << 40});
        auto start = Clock::now();
        for (int i = 0; i < events; ++i) {
            store->push(payload);
            if (i + 1 == 10000) residentAt10k = ResidentKiB();
        }
        const double pushRate = events / Seconds(start);
        const long residentAtEnd = ResidentKiB();

        start = Clock::now();
        uint64_t drained = 0;
        // The pop takes the size of the batch actually returned, because the last one can be
        // short: 120 events drain as 50, 50 and 20.
        while (store->size() > 0) {
            const auto batch = store->peek(50);
            store->pop(batch.size());
            drained += batch.size();
        }
        const double drainRate = drained / Seconds(start);

        std::printf("events                         %d x 1 KiB, part files 10 MiB, logger at info to a file\n", events);
        std::printf("push                           %.0f events/s\n", pushRate);
        std::printf("peek(50) + pop(50) drain       %.0f events/s\n", drainRate);
        std::printf("resident at 10,000 stored      %ld KiB\n", residentAt10k);
        std::printf("resident at %d stored     %ld KiB (+%ld KiB)\n", events, residentAtEnd,
                    residentAtEnd - residentAt10k);
    }
    // Takes the file logger out before the baselines run and before the folder with its log is
    // deleted.
    vantrel::setLogger(nullptr);
    std::printf("baseline fwrite+fflush         %.0f records/s\n", Baseline(root + "/flush", events, false));
    // A fixed 2000 records are enough here because each one waits for the disk. The result is a
    // rate, so it still compares with the longer runs.
    std::printf("baseline fwrite+fdatasync      %.0f records/s\n", Baseline(root + "/sync", 2000, true));
    std::filesystem::remove_all(root);
    return 0;
}
