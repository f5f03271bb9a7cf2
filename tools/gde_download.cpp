// Downloads one file through the download engine's flat interface and prints its progress.
//
//   gde_download <url> <folder> [--name=<file>] [--connections=<n>] [--segment-size=<bytes>]
//                [--tail-first] [--greyfin] [--single-stream] [--adaptive] [--max-size=<bytes>]
//                [--expected-size=<bytes>]
//
// Exit status: 0 when the file is complete, 1 on a usage error, 2 when the download failed or paused
// with an error (its reason then also as one line "gde_download: <reason>" on standard error).
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "download/GdeLib.h"
#include "platform/homefiles/ShownPath.h"
#include "platform/ownfiles/ProgramStart.h"

namespace {

// Turns the engine's notifications into a handful of atomics that the loop in Main polls, so the
// download can be followed without touching engine state. Main parses the options into one input,
// registers the observer, then initialises, asks for the remote size and starts, each step only if
// the one before returned 0. The observer's condition variable just wakes the loop early; the
// decision to stop is made from the atomics and the last status. Whatever the outcome, once the
// engine is set up the run ends by reading the engine's last error, printing a summary line and
// closing the handle before the library.
class Progress : public gde::IDleIntercept {
public:
    int32_t notify(uint32_t kind, void* data, uint32_t size) override {
        // The size must match the struct exactly before the cast; a payload of another size
        // changes no field but still wakes the waiter.
        if (kind == gde::NOTIFY_PROGRESS && size == sizeof(gde::ProgressPayload)) {
            const auto* p = static_cast<const gde::ProgressPayload*>(data);
            bytes = p->downloadedBytes;
            status = p->status;
        } else if (kind == gde::NOTIFY_ERROR && size == sizeof(gde::DownloadErrorInfo)) {
            // Errors of every action are counted, since one that is not final matters only if the
            // engine then pauses.
            errors.fetch_add(1);
            // The run is over: no progress follows a fatal error or a changed file.
            const uint32_t action = static_cast<const gde::DownloadErrorInfo*>(data)->action;
            if (action == gde::kActionFatal || action == gde::kActionFileChanged) failed = true;
        } else if (kind == gde::NOTIFY_FILE_COMPLETE) {
            complete = true;
        }
        { std::lock_guard<std::mutex> guard(lock); }
        // The fields are set before this point, so a woken waiter reads the new values. Taking and
        // releasing the mutex first keeps the wake-up from falling between the waiter's lock and
        // its wait.
        changed.notify_all();
        return 0;
    }
    // Waits up to limit for the next notification.
    void waitForChange(std::chrono::milliseconds limit) {
        std::unique_lock<std::mutex> guard(lock);
        // No predicate is used, so this may return early or on a timeout, and a change signalled
        // before the wait began is noticed only after limit. Callers must recheck the fields each
        // time.
        changed.wait_for(guard, limit);
    }
    std::atomic<uint64_t> bytes{0};
    std::atomic<uint32_t> status{0};
    std::atomic<uint32_t> errors{0};
    std::atomic<bool> complete{false};
    std::atomic<bool> failed{false};
    std::mutex lock;
    std::condition_variable changed;
};

// True only when arg starts with name and the rest is a whole decimal number: "--connections=8"
// gives 8, while "--connections=" and "--connections=8x" give false. In Main such an argument then
// matches no other branch and ends in usage().
bool numberArg(const char* arg, const char* name, uint64_t& out) {
    const size_t n = std::strlen(name);
    if (std::strncmp(arg, name, n) != 0) return false;
    char* end = nullptr;
    out = std::strtoull(arg + n, &end, 10);
    return end != arg + n && *end == '\0';
}

int usage() {
    std::fprintf(stderr,
                 "usage: gde_download <url> <folder> [--name=<file>] [--connections=<n>] "
                 "[--segment-size=<bytes>] [--tail-first] [--greyfin] [--single-stream] [--adaptive] "
                 "[--max-size=<bytes>] [--expected-size=<bytes>]\n");
    return 1;
}

}  // namespace

static int Main(int argc, char** argv) {
    if (argc < 3) return usage();
    gde::DownloadInput input;
    input.serverfullpath = argv[1];
    input.targetDirectory = argv[2];
    input.adaptiveThreadActivation = 0;
    for (int i = 3; i < argc; ++i) {
        const char* a = argv[i];
        uint64_t value = 0;
        if (numberArg(a, "--connections=", value)) {
            input.preference.connectionCount = value;
        } else if (numberArg(a, "--max-size=", value)) {
            input.preference.maxFileSize = value;
        } else if (numberArg(a, "--expected-size=", value)) {
            input.preference.expectedFileSize = value;
        } else if (numberArg(a, "--segment-size=", value)) {
            input.preference.segmentSize = value;
        } else if (std::strncmp(a, "--name=", 7) == 0) {
            // 7 is the length of "--name=", so "--name=a.bin" leaves "a.bin".
            input.targetFileName = a + 7;
        } else if (std::strcmp(a, "--tail-first") == 0) {
            input.preference.tailSegmentsFirst = 1;
        } else if (std::strcmp(a, "--greyfin") == 0) {
            input.preference.GreyfinDownload = 1;
        } else if (std::strcmp(a, "--single-stream") == 0) {
            input.preference.isSingleStreamFileDownload = 1;
        } else if (std::strcmp(a, "--adaptive") == 0) {
            // Adaptive mode takes two switches, the preference and the thread activation that was
            // set to 0 above.
            input.preference.useAdaptiveAlgorithm = 1;
            input.adaptiveThreadActivation = 1;
        } else {
            return usage();
        }
    }

    gde::GdeLibRef lib = nullptr;
    gde::FileDownloaderRef handle = nullptr;
    Progress progress;
    if (gde::initGdeLib(&lib) != 0 || gde::createFileDownloader(lib, &handle) != 0) {
        std::fprintf(stderr, "cannot set up the download engine\n");
        return 2;
    }
    // Registered before the download is initialised, so early notifications reach progress too.
    // The engine is given its address, so it has to outlive the handle.
    for (uint32_t kind : {gde::NOTIFY_PROGRESS, gde::NOTIFY_ERROR, gde::NOTIFY_FILE_COMPLETE})
        gde::addFileDownloadIntercept(handle, kind, &progress);

    int32_t rc = gde::initFileDownload(handle, input);
    uint64_t size = 0;
    uint8_t ranges = 0;
    if (rc == 0) rc = gde::getRemoteFileInfo(handle, &size, &ranges);
    if (rc == 0) {
        std::printf("size %" PRIu64 " bytes, byte ranges %s\n", size, ranges ? "yes" : "no");
        std::fflush(stdout);
        rc = gde::startFileDownload(handle);
    }
    if (rc == 0) {
        // 101 is no percentage of a download within its size, so the first pass prints a line even
        // at 0%.
        uint32_t lastPercent = 101;
        // Ends on completion, a failure or a pause for the user (an error the engine stopped at).
        while (true) {
            progress.waitForChange(std::chrono::milliseconds(200));
            const uint32_t status = progress.status.load();
            // 50 of 200 bytes gives 5000 / 200 = 25. An unknown or empty size of 0 stays at 0%
            // instead of dividing by zero.
            const uint32_t percent = size ? static_cast<uint32_t>(progress.bytes.load() * 100 / size) : 0;
            if (percent != lastPercent) {
                std::printf("progress %" PRIu64 " / %" PRIu64 " (%u%%)\n", progress.bytes.load(), size,
                            percent);
                std::fflush(stdout);
                lastPercent = percent;
            }
            // Tested after the printing, so the last progress seen is shown before the loop ends.
            if (progress.complete || progress.failed || status == gde::kStatusFailed ||
                status == gde::kStatusRenameFailed)
                break;
            // A pause with no error reported so far keeps the loop waiting.
            if (progress.errors.load() > 0 && status == gde::kStatusPaused) break;
        }
    }

    gde::DownloadErrorInfo error;
    gde::getFileDownloadError(handle, &error);
    // A zero rc only means the start was accepted; success also needs the completion notification.
    const bool ok = rc == 0 && progress.complete;
    std::printf("status %d download %u error %d action %u: %s\n", rc, progress.status.load(), error.errorType,
                error.action, ok ? "complete" : lumaris::platform::homefiles::OneLine(error.message).c_str());
    // A run that did not complete says why in one line on standard error.
    if (!ok && !error.message.empty()) {
        // Standard output may be buffered, so it is flushed to keep the status line ahead of the
        // reason when both streams share a destination.
        std::fflush(stdout);
        std::fprintf(stderr, "gde_download: %s\n", lumaris::platform::homefiles::OneLine(error.message).c_str());
    }
    gde::closeFileDownloader(&handle);
    gde::closeGdeLib(&lib);
    return ok ? 0 : 2;
}

int main(int argc, char** argv) {
    return lumaris::platform::ownfiles::RunProgram({"gde_download", 2, true}, argc, argv, Main);
}
