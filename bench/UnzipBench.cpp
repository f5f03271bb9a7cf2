// Extraction benchmark, run by hand (never by CI). Builds about 1 GiB of mixed files into a deflate
// ZIP and an LZMA2 ZIP (entry mode 1), then times the extraction with UnzipHandler, Info-ZIP unzip
// and bsdtar (deflate), and UnzipHandler against xz -d -T1 on the same data (LZMA2). Prints the
// median wall and CPU time of several runs (3 unless --runs says otherwise) and the speed of
// UnzipHandler relative to bsdtar and to xz -d -T1.
//
//   unzip_bench [--work DIR] [--size-mb N] [--runs N] [--regenerate]
//
// The data and archives stay in the work folder (default ./unzip-bench-data) for later runs.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "download/unzip/UnzipHandler.h"
#include "testing/zip/ZipWriter.h"

// Handed to posix_spawnp so that the tools run with this process's environment.
extern char** environ;

namespace fs = std::filesystem;
using lumaris::testing::ZipEntrySpec;

namespace {

struct Options {
    // The folder also holds the "out" directory, which Measure deletes and recreates before every
    // run.
    std::string work = "unzip-bench-data";
    // Counted in MiB: main shifts it left by 20 to get bytes.
    uint64_t sizeMb = 1024;
    int runs = 3;
    bool regenerate = false;
};

// Both values are in seconds. The CPU time adds user and system time, so work spread over several
// threads can exceed the wall time.
struct Sample {
    double wall = 0;
    double cpu = 0;
};

// A recipe for a file rather than its data: kind, size and seed fix the bytes, so Content can
// rebuild them whenever they are needed and the whole set never has to sit in memory.
struct FileSpec {
    std::string name;
    uint64_t size;
    int kind;  // 0 text, 1 structured, 2 random, 3 zeros
    uint64_t seed;
};

// Xorshift generator that advances the caller's state in place and returns it. A state of zero
// would stay zero for good, so callers must start from another value.
uint64_t Next(uint64_t& x) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
}

// Builds the same bytes for the same FileSpec every time. Generate relies on this, since it calls
// Content separately for the two archives and they must hold equal data for the comparison to mean
// anything.
std::string Content(const FileSpec& f) {
    static const char* words[] = {"lorem", "ipsum",  "dolor",   "sit",    "amet",   "install", "package",
                                  "orvex", "bundle", "segment", "config", "value",  "return",  "static",
                                  "const", "string", "vector",  "window", "render", "layer"};
    std::string data;
    data.reserve(f.size);
    // Multiplying by a large odd number sets the consecutive seeds 1, 2, 3 far apart, so
    // neighbouring files do not begin with related values.
    uint64_t x = f.seed * 0x9E3779B97F4A7C15ull + 1;
    switch (f.kind) {
        case 0:
            while (data.size() < f.size) {
                // The modulus has to match the number of words in the table above.
                data += words[Next(x) % 20];
                data += (Next(x) % 9 == 0) ? '\n' : ' ';
            }
            break;
        case 1:
            while (data.size() < f.size) {
                const uint64_t v = Next(x);
                // Writes four-byte records in which 4, 2 and 3 bits vary and the last byte is
                // zero. With 9 random bits out of 32 the data compresses well, though without the
                // repeated words of the text kind.
                data += static_cast<char>(v & 0x0F);
                data += static_cast<char>((v >> 8) & 0x03);
                data += static_cast<char>(0x40 | ((v >> 16) & 0x07));
                data += '\0';
            }
            break;
        case 2:
            while (data.size() < f.size) {
                const uint64_t v = Next(x);
                // Raw generator output, which leaves a compressor practically nothing to gain.
                data.append(reinterpret_cast<const char*>(&v), sizeof v);
            }
            break;
        default:
            data.assign(f.size, '\0');
            // One byte in every 4096 is random, so the file is long runs of zeros with small
            // breaks: a 10000-byte file gets them at 0, 4096 and 8192.
            for (uint64_t i = 0; i < f.size; i += 4096)
                data[i] = static_cast<char>(Next(x));
    }
    // The loops above stop only once the size is reached or passed, so a last word or record may
    // overshoot and is cut here.
    data.resize(f.size);
    return data;
}

// Lays out files until their sizes add up to exactly total. The generator starts from a fixed
// state, so equal totals give an equal list; main depends on that when it reuses archives from an
// earlier run and needs their expected byte count.
std::vector<FileSpec> Plan(uint64_t total) {
    std::vector<FileSpec> files;
    uint64_t x = 42, sum = 0;
    for (int i = 0; sum < total; ++i) {
        uint64_t size;
        // One file in 40 is large, from 4 MiB to just under 32 MiB. Other multiples of 6 fall
        // between 256 KiB and 2 MiB, and the rest between 1 KiB and 64 KiB, so many small files
        // sit beside a few that hold most of the data.
        if (i % 40 == 0) {
            size = (4ull << 20) + Next(x) % (28ull << 20);
        } else if (i % 6 == 0) {
            size = (256ull << 10) + Next(x) % (1792ull << 10);
        } else {
            size = 1024 + Next(x) % (63ull << 10);
        }
        // Shortens the last file to what remains, which keeps the sum from passing total.
        size = std::min(size, total - sum);
        const int roll = static_cast<int>(Next(x) % 10);
        // Rolls 0 to 3 give text, 4 to 6 structured, 7 and 8 random and 9 zeros, or 40, 30, 20 and
        // 10 percent of the files on average.
        const int kind = roll < 4 ? 0 : roll < 7 ? 1 : roll < 9 ? 2 : 3;
        static const char* ext[] = {".txt", ".dat", ".bin", ".img"};
        // Groups 40 files to a subfolder and 400 to a folder: file 1234 goes into dir3/sub0, as
        // 1234 / 400 is 3 and 1234 / 40 is 30, whose last digit is 0.
        files.push_back({"pkg/dir" + std::to_string(i / 400) + "/sub" + std::to_string(i / 40 % 10) +
                             "/file" + std::to_string(i) + ext[kind],
                         size, kind, static_cast<uint64_t>(i) + 1});
        sum += size;
    }
    return files;
}

// Applies fn to every file on several threads, then hands the results to write() in order.
void Produce(const std::vector<FileSpec>& files, const std::function<ZipEntrySpec(const FileSpec&)>& make,
             const std::function<void(const ZipEntrySpec&)>& write) {
    // Bounds memory, as at most this many finished entries are held before they are written out.
    const size_t batch = 64;
    // hardware_concurrency may return 0 when the count is unknown, and without a worker no entry
    // would be made.
    const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
    for (size_t start = 0; start < files.size(); start += batch) {
        const size_t end = std::min(files.size(), start + batch);
        std::vector<ZipEntrySpec> made(end - start);
        std::vector<std::thread> pool;
        std::mutex m;
        size_t nextIndex = start;
        for (unsigned t = 0; t < threads; ++t) {
            pool.emplace_back([&] {
                for (;;) {
                    size_t i;
                    {
                        std::lock_guard<std::mutex> lock(m);
                        // Workers draw the next index under the lock, so no file is made twice and
                        // a large file holds up only the thread that drew it.
                        if (nextIndex >= end) return;
                        i = nextIndex++;
                    }
                    // Needs no lock: the vector already has its full size and no two threads hold
                    // the same index. make itself runs on several threads at once and must not
                    // touch shared state.
                    made[i - start] = make(files[i]);
                }
            });
        }
        // All slots must be filled before the writing starts. write then runs on the calling
        // thread alone, in file order, so it may use the archive writer without locking.
        for (auto& t : pool)
            t.join();
        for (const auto& e : made)
            write(e);
    }
}

bool Generate(const Options& o, const std::vector<FileSpec>& files) {
    const std::string deflateZip = o.work + "/deflate.zip", lzmaZip = o.work + "/lzma2.zip",
                      all = o.work + "/all.bin";
    // All three results must be present. A first run that stopped before xz started has left no
    // .xz file, so the next one generates again.
    if (!o.regenerate && fs::exists(deflateZip) && fs::exists(lzmaZip) && fs::exists(all + ".xz"))
        return true;
    fs::create_directories(o.work);
    std::printf("generating %zu files into %s ...\n", files.size(), o.work.c_str());
    std::fflush(stdout);

    lumaris::testing::ZipArchiveWriter writer;
    if (!writer.open(deflateZip)) return false;
    // Collects the contents in archive order, giving xz the same bytes to decode as the archives
    // contain.
    std::ofstream concatenated(all, std::ios::binary | std::ios::trunc);
    Produce(
        files,
        [](const FileSpec& f) {
            ZipEntrySpec e = lumaris::testing::FileEntry(f.name, Content(f), f.kind == 2 ? 0100755 : 0100644);
            // Deflate like zip -6: compress in the writer (single-threaded, as minizip does).
            return e;
        },
        [&](const ZipEntrySpec& e) {
            writer.add(e);
            concatenated.write(e.data.data(), static_cast<std::streamsize>(e.data.size()));
        });
    if (!writer.close()) return false;
    // Flushes the buffered tail to disk before xz reads the file by name.
    concatenated.close();

    if (!writer.open(lzmaZip)) return false;
    Produce(
        files,
        [](const FileSpec& f) {
            const std::string data = Content(f);
            ZipEntrySpec e;
            e.name = f.name;
            uint8_t property = 0;
            e.data = lumaris::testing::Lzma2Encode(data, property, 8u << 20);
            // The property byte goes in front of the LZMA2 stream, and only after the encoder call
            // that receives the variable.
            e.data.insert(e.data.begin(), static_cast<char>(property));
            // Method 0 is ZIP's "stored", so the writer is handed the already encoded bytes as
            // plain data. The original length travels in localExtra as decimal text, for example
            // "5000" for a 5000-byte file.
            e.method = 0;
            e.localExtra = std::to_string(data.size());
            return e;
        },
        [&](const ZipEntrySpec& e) { writer.add(e); });
    if (!writer.close()) return false;

    // The same bytes as one .xz file (several blocks, made with every core; decoded with one).
    const std::string cmd = "xz -6 -T0 -k -f '" + all + "'";
    // A missing or failing xz gives a nonzero status, which main reports as a failed generation.
    return std::system(cmd.c_str()) == 0;
}

double Seconds(const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

// Runs a program and waits; CPU from its resource use.
bool Spawn(const std::vector<std::string>& argv, const std::string& stdoutPath, Sample& sample) {
    std::vector<char*> args;
    // The array borrows the caller's strings, so argv has to outlive the spawn call. The closing
    // null pointer marks the end of the list.
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // An empty path leaves the child on this process's standard output; otherwise descriptor 1 is
    // opened on the file, truncating it.
    if (!stdoutPath.empty())
        posix_spawn_file_actions_addopen(&actions, 1, stdoutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Taken before the spawn, so the tool's start-up counts towards its wall time.
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return false;
    int status = 0;
    rusage usage{};
    // Returns the resource use of this one child, so no earlier reading has to be subtracted as
    // InProcess does.
    wait4(pid, &status, 0, &usage);
    sample.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    sample.cpu = Seconds(usage.ru_utime) + Seconds(usage.ru_stime);
    // A tool killed by a signal counts as failed, just like one with a nonzero exit code.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Times a call inside this process. getrusage reports totals since the process began, over all its
// threads, so the CPU time is the difference between two readings and nothing else should be
// running meanwhile.
bool InProcess(const std::function<bool()>& run, Sample& sample) {
    rusage before{}, after{};
    getrusage(RUSAGE_SELF, &before);
    const auto start = std::chrono::steady_clock::now();
    const bool ok = run();
    sample.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    getrusage(RUSAGE_SELF, &after);
    sample.cpu = Seconds(after.ru_utime) + Seconds(after.ru_stime) - Seconds(before.ru_utime) -
                 Seconds(before.ru_stime);
    return ok;
}

uint64_t TreeBytes(const std::string& folder) {
    uint64_t total = 0;
    for (const auto& e : fs::recursive_directory_iterator(folder))
        if (e.is_regular_file()) total += e.file_size();
    return total;
}

// Sorts its own copy. Three samples give the middle one; for an even count it takes the upper of
// the two middle values, so four samples give the third smallest.
double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// The median wall time; 0 when a run failed.
double Measure(const Options& o, const char* label, uint64_t bytes,
               const std::function<bool(const std::string&, Sample&)>& run) {
    const std::string dest = o.work + "/out";
    std::vector<double> walls, cpus;
    for (int i = 0; i < o.runs; ++i) {
        // Starting from an empty folder keeps files of the previous run or tool from being
        // overwritten or counted.
        fs::remove_all(dest);
        fs::create_directories(dest);
        // Asks the system to write out pending data first, so that write-back from earlier work
        // weighs less on the timed run.
        sync();
        Sample s;
        if (!run(dest, s)) {
            std::printf("%-28s failed\n", label);
            // The zero makes Ratio leave out the comparison while the remaining tools are still
            // measured.
            return 0;
        }
        // Checked after the first run only, outside the timed part. A mismatch prints a warning
        // but the timings are kept.
        if (i == 0 && TreeBytes(dest) != bytes)
            std::printf("%-28s WARNING: extracted %llu bytes, expected %llu\n", label,
                        static_cast<unsigned long long>(TreeBytes(dest)),
                        static_cast<unsigned long long>(bytes));
        walls.push_back(s.wall);
        cpus.push_back(s.cpu);
    }
    fs::remove_all(dest);
    const double wall = Median(walls);
    // The speed counts extracted bytes in units of 1,000,000, unlike the MiB in main's summary.
    // The two medians are taken separately and may come from different runs.
    std::printf("%-28s wall %7.2f s  cpu %7.2f s  %7.1f MB/s\n", label, wall, Median(cpus),
                static_cast<double>(bytes) / 1e6 / wall);
    std::fflush(stdout);
    return wall;
}

void Ratio(const char* label, double ours, double theirs) {
    // Divides the times the other way round to get a speed: 2 s for ours against 3 s for theirs
    // prints 1.50x.
    if (ours > 0 && theirs > 0) std::printf("%-28s %.2fx\n", label, theirs / ours);
}

}  // namespace

// Plans the file set, generates or reuses the archives, then measures the tools one after another
// in the same output folder. Unknown options and options without their value end with exit code 2,
// a failed generation with 1; a tool that fails later is only reported in the output.
int main(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--work" && i + 1 < argc) {
            o.work = argv[++i];
        } else if (a == "--size-mb" && i + 1 < argc) {
            o.sizeMb = std::stoull(argv[++i]);
        } else if (a == "--runs" && i + 1 < argc) {
            // At least one run, so that the medians have a sample.
            o.runs = std::max(1, std::stoi(argv[++i]));
        } else if (a == "--regenerate") {
            o.regenerate = true;
        } else {
            std::fprintf(stderr, "usage: %s [--work DIR] [--size-mb N] [--runs N] [--regenerate]\n", argv[0]);
            return 2;
        }
    }
    const std::vector<FileSpec> files = Plan(o.sizeMb << 20);
    // The expected output size for all measurements, since both archives and the .xz file hold the
    // same contents.
    uint64_t bytes = 0;
    for (const auto& f : files)
        bytes += f.size;
    if (!Generate(o, files)) {
        std::fprintf(stderr, "could not generate the archives\n");
        return 1;
    }
    const std::string deflateZip = o.work + "/deflate.zip", lzmaZip = o.work + "/lzma2.zip",
                      xzFile = o.work + "/all.bin.xz";
    std::printf(
        "%zu files, %.1f MiB; deflate.zip %.1f MiB, lzma2.zip %.1f MiB, all.bin.xz %.1f MiB; median of %d "
        "runs\n",
        files.size(), static_cast<double>(bytes) / (1 << 20),
        static_cast<double>(fs::file_size(deflateZip)) / (1 << 20),
        static_cast<double>(fs::file_size(lzmaZip)) / (1 << 20),
        static_cast<double>(fs::file_size(xzFile)) / (1 << 20), o.runs);

    const double deflateOurs =
        Measure(o, "deflate: UnzipHandler", bytes, [&](const std::string& dest, Sample& s) {
            return InProcess([&] { return orvex::UnzipHandler().extractAll(deflateZip, dest, false, -1); },
                             s);
        });
    // Printed for information only; its result does not enter a ratio. The -o flag overwrites
    // without asking, so the run cannot stop at a prompt.
    Measure(o, "deflate: unzip", bytes, [&](const std::string& dest, Sample& s) {
        return Spawn({"unzip", "-q", "-o", deflateZip, "-d", dest}, "", s);
    });
    const double bsdtar = Measure(o, "deflate: bsdtar", bytes, [&](const std::string& dest, Sample& s) {
        return Spawn({"bsdtar", "-xf", deflateZip, "-C", dest}, "", s);
    });
    const double lzmaOurs = Measure(o, "lzma2: UnzipHandler", bytes, [&](const std::string& dest, Sample& s) {
        return InProcess([&] { return orvex::UnzipHandler({}, 1).extractAll(lzmaZip, dest, false, -1); }, s);
    });
    const double xz = Measure(o, "lzma2: xz -d -T1", bytes, [&](const std::string& dest, Sample& s) {
        // xz writes to standard output, which Spawn directs into the output folder. The single
        // file there has the same total size as the extracted tree, so the byte check in Measure
        // applies unchanged.
        return Spawn({"xz", "-d", "-T1", "-c", xzFile}, dest + "/all.bin", s);
    });
    // Speed of UnzipHandler relative to the reference tool (above 1: faster).
    Ratio("deflate: speed vs bsdtar", deflateOurs, bsdtar);
    Ratio("lzma2: speed vs xz -d -T1", lzmaOurs, xz);
    return 0;
}
