// Downloads one package through the package download manager's flat interface and prints its
// progress and final state.
//
//   pdm_download --kind <0-3> --location <folder> [--url <url>] [--manifest-file <file>]
//                [--file-name <name>] [--base-url <url>] [--probe-url <url>]
//                [--extraction-folder <folder>] [--entry-mode <n>] [--expected-size <bytes>]
//                [--no-signature-check] [--send-user-agent] [--single-stream] [--tail-first]
//                [--segment-size <bytes>] [--connections <n>] [--proxy-user <name>]
//                [--timeout <seconds>] [--verbose]
//
// The proxy password is read from the environment variable PDM_PROXY_PASSWORD.
// Output lines: "progress percent=<p> state=<s> asset-size=<n> extracted=<n>" for the initial record,
// every progress notification and the final record, "error <message>" for every error notification,
// then "result state=<s> code=<c> recoverable=<0|1> message=<text> detail=<text>". A refused start
// prints "start failed <result> code=<c> recoverable=<0|1> message=<text>" (the start's record); it
// and a run that ends other than completed (2, 4, 64) write the manager's reason as one line
// "pdm_download: <reason>" to standard error; a run that outlasts --timeout says so there. The
// manifest file is read as root reads every file it
// is named (no link, from another user's folder only that user's file, at most the size of a
// document), and its text is never written anywhere.
// Exit status: 0 completed (state 32 or 128), 3 completed but the extraction failed (64), 2 stopped
// with an error (state 2 or 4), 4 timed out (the process ends at once, without waiting for what still
// runs), 1 usage error, an unreadable manifest file, a profile that cannot be used, a system root the
// profile names that is not there (platform/ownfiles/ProgramStart.h) or a refused init or start.
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "download/pdm/PackageDownloadManager.h"
#include "foundation/Logger.h"
#include "foundation/XmlDocument.h"
#include "platform/homefiles/FileAtPath.h"
#include "platform/homefiles/HomeFiles.h"
#include "platform/homefiles/ShownPath.h"
#include "platform/ownfiles/ProgramStart.h"

namespace pdm = orvex::PackageDownloadManager;

namespace {

std::mutex gOutput;

void printProgress(const pdm::Progress& p) {
    std::lock_guard<std::mutex> guard(gOutput);
    std::printf("progress percent=%d state=%u asset-size=%" PRIu64 " extracted=%" PRIu64 "\n", p.percent,
                p.state, p.assetSize, p.extractedBytes);
    std::fflush(stdout);
}

class Client : public pdm::IPdmIntercept {
public:
    int32_t notify(uint32_t* kind, void* data, uint32_t size) override {
        if (kind == nullptr || data == nullptr) return 0;
        if (*kind == pdm::PDM_NOTIFY_PROGRESS && size == sizeof(pdm::Progress)) {
            printProgress(*static_cast<const pdm::Progress*>(data));
        } else if (*kind == pdm::PDM_NOTIFY_ERROR && size == sizeof(pdm::PdmError)) {
            std::lock_guard<std::mutex> guard(gOutput);
            std::printf("error %s\n", lumaris::platform::homefiles::OneLine(
                                          static_cast<const pdm::PdmError*>(data)->message)
                                          .c_str());
            std::fflush(stdout);
        }
        return 0;
    }
};

// Writes the manager's log lines to standard error.
class StderrLogger : public oobe::Logger {
public:
    StderrLogger() : oobe::Logger("pdm_download") {}
    void Trace(const char* format, ...) override {
        va_list args;
        va_start(args, format);
        line("TRACE", "", format, args);
        va_end(args);
    }
    void Debug(const char* format, ...) override {
        va_list args;
        va_start(args, format);
        line("DEBUG", "", format, args);
        va_end(args);
    }
    void Info(const char* format, ...) override {
        va_list args;
        va_start(args, format);
        line("INFO", "", format, args);
        va_end(args);
    }
    void Warn(const char* function, const char* format, ...) override {
        va_list args;
        va_start(args, format);
        line("WARN", function, format, args);
        va_end(args);
    }
    void Error(const char* function, const char* format, ...) override {
        va_list args;
        va_start(args, format);
        line("ERROR", function, format, args);
        va_end(args);
    }

private:
    static void line(const char* level, const char* function, const char* format, va_list args) {
        char text[4096];
        std::vsnprintf(text, sizeof text, format, args);
        std::lock_guard<std::mutex> guard(gOutput);
        std::fprintf(stderr, "[%s] %s%s%s\n", level, function ? function : "",
                     function && *function ? ": " : "", lumaris::platform::homefiles::OneLine(text).c_str());
    }
};

bool toNumber(const char* text, uint64_t& out) {
    char* end = nullptr;
    out = std::strtoull(text, &end, 10);
    return end != text && *end == '\0';
}

int usage(const char* why) {
    std::fprintf(
        stderr,
        "pdm_download: %s\n"
        "usage: pdm_download --kind <0-3> --location <folder> [--url <url>] [--manifest-file <file>]\n"
        "       [--file-name <name>] [--base-url <url>] [--probe-url <url>] [--extraction-folder "
        "<folder>]\n"
        "       [--entry-mode <n>] [--expected-size <bytes>] [--no-signature-check] "
        "[--send-user-agent]\n"
        "       [--single-stream] [--tail-first] [--segment-size <bytes>] [--connections <n>]\n"
        "       [--proxy-user <name>] [--timeout <seconds>] [--verbose]\n",
        why);
    return 1;
}

// Reads the manifest file as every file named to root is read (platform/homefiles OpenFileAtPath);
// false with why set.
bool readManifestFile(const std::string& named, std::string& text, std::string& why) {
    std::string path = named;
    if (path.empty() || path[0] != '/') {
        char cwd[4096];
        if (::getcwd(cwd, sizeof cwd) == nullptr) {
            why = std::string("the working folder cannot be named: ") + std::strerror(errno);
            return false;
        }
        path = std::string(cwd) + "/" + path;
    }
    if (lumaris::platform::homefiles::ReadFileAtPath(path, XmlDocument::kMaxFileBytes, text, nullptr, &why)) return true;
    text.clear();
    return false;
}

// The manager's reason for a refusal or a failure, as one line on standard error.
void printReason(const pdm::PdmError& error) {
    if (error.reason.empty()) return;
    std::lock_guard<std::mutex> guard(gOutput);
    std::fflush(stdout);
    std::fprintf(stderr, "pdm_download: %s\n", lumaris::platform::homefiles::OneLine(error.reason).c_str());
    std::fflush(stderr);
}

bool isFinal(uint32_t state) {
    return state == pdm::PDM_PAUSED_WITH_ERROR || state == pdm::PDM_STOPPED_WITH_ERROR ||
           state == pdm::PDM_COMPLETED || state == pdm::PDM_COMPLETED_EXTRACTION_FAILED ||
           state == pdm::PDM_COMPLETED_EXTRACTION_SUCCEEDED;
}

}  // namespace

static int Main(int argc, char** argv) {
    pdm::PdmInitRecord record;
    pdm::InitiatorData& in = record.initiator;
    pdm::DownloadPreference& pref = record.preference;
    bool kindGiven = false;
    bool verbose = false;
    uint64_t timeoutSeconds = 3600;
    std::string manifestFile;

    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        uint64_t number = 0;
        auto takeText = [&](std::string& out) {
            if (value == nullptr) return false;
            out = value;
            ++i;
            return true;
        };
        auto takeNumber = [&](uint64_t& out) {
            if (value == nullptr || !toNumber(value, out)) return false;
            ++i;
            return true;
        };
        bool ok = true;
        if (a == "--kind") {
            ok = takeNumber(number) && number <= 3;
            in.kind = static_cast<uint32_t>(number);
            kindGiven = true;
        } else if (a == "--url") {
            ok = takeText(in.initiatorUrl);
        } else if (a == "--location") {
            ok = takeText(in.operationLocation);
        } else if (a == "--file-name") {
            ok = takeText(in.fileName);
        } else if (a == "--base-url") {
            ok = takeText(in.baseUrl);
        } else if (a == "--probe-url") {
            ok = takeText(in.probeUrl);
        } else if (a == "--manifest-file") {
            ok = takeText(manifestFile);
        } else if (a == "--extraction-folder") {
            ok = takeText(in.extractionFolder);
        } else if (a == "--entry-mode") {
            ok = value != nullptr;
            if (ok) in.entryMode = std::atoi(argv[++i]);
        } else if (a == "--expected-size") {
            ok = takeNumber(in.expectedSize);
        } else if (a == "--no-signature-check") {
            in.checkSignature = false;
        } else if (a == "--send-user-agent") {
            in.sendUserAgent = true;
        } else if (a == "--single-stream") {
            pref.isSingleStreamFileDownload = 1;
        } else if (a == "--tail-first") {
            pref.tailSegmentsFirst = 1;
        } else if (a == "--segment-size") {
            ok = takeNumber(pref.segmentSize);
        } else if (a == "--connections") {
            ok = takeNumber(pref.connectionCount);
        } else if (a == "--proxy-user") {
            ok = takeText(pref.proxyUserName);
        } else if (a == "--timeout") {
            ok = takeNumber(timeoutSeconds) && timeoutSeconds > 0;
        } else if (a == "--verbose") {
            verbose = true;
        } else {
            return usage(("unknown argument " + a).c_str());
        }
        if (!ok) return usage(("bad value for " + a).c_str());
    }
    if (!kindGiven) return usage("--kind is required");
    if (!manifestFile.empty()) {
        std::string why;
        if (!readManifestFile(manifestFile, in.initiatorData, why)) {
            std::fprintf(stderr, "pdm_download: the manifest file %s cannot be read: %s\n",
                         lumaris::platform::homefiles::ShownPath(manifestFile).c_str(),
                         lumaris::platform::homefiles::OneLine(why).c_str());
            return 1;
        }
    }
    if (const char* password = std::getenv("PDM_PROXY_PASSWORD")) pref.proxyPassword = password;

    StderrLogger logger;
    if (verbose) pdm::PdmLogger::set(pdm::PdmLogger::instance(), &logger, "Bootstrapper");
    Client client;
    in.client = &client;

    pdm::PdmHandle handle = nullptr;
    pdm::create(&handle);
    const int32_t initResult = pdm::init(&handle, record);
    if (initResult != pdm::kPdmOk) {
        std::printf("init failed %d\n", initResult);
        pdm::destroy(&handle);
        return 1;
    }
    pdm::Progress progress;
    pdm::getProgress(&handle, progress);
    printProgress(progress);
    const int32_t startResult = pdm::start(&handle);
    if (startResult != pdm::kPdmOk) {
        // The start's own record: its code (-20 for a folder on the way closed for a moment) and
        // whether a later start may pass.
        pdm::PdmError refusal;
        pdm::getError(&handle, refusal);
        std::printf("start failed %d code=%d recoverable=%d message=%s\n", startResult, refusal.code,
                    refusal.recoverable ? 1 : 0, lumaris::platform::homefiles::OneLine(refusal.message).c_str());
        printReason(refusal);
        pdm::destroy(&handle);
        return 1;
    }

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
    bool timedOut = false;
    while (true) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        pdm::getProgress(&handle, progress);
        if (isFinal(progress.state)) break;
        if (std::chrono::steady_clock::now() >= deadline) {
            timedOut = true;
            break;
        }
    }
    pdm::PdmError error;
    pdm::getError(&handle, error);
    printProgress(progress);
    {
        std::lock_guard<std::mutex> guard(gOutput);
        std::printf("result state=%u code=%d recoverable=%d message=%s detail=%s\n", progress.state,
                    error.code, error.recoverable ? 1 : 0,
                    lumaris::platform::homefiles::OneLine(error.message).c_str(),
                    lumaris::platform::homefiles::OneLine(error.detail).c_str());
        std::fflush(stdout);
        const bool completed =
            progress.state == pdm::PDM_COMPLETED || progress.state == pdm::PDM_COMPLETED_EXTRACTION_SUCCEEDED;
        if (timedOut)
            std::fprintf(stderr,
                         "pdm_download: the run did not end within the %" PRIu64
                         " seconds --timeout allows (state %u)\n",
                         timeoutSeconds, progress.state);
        else if (!completed && !error.reason.empty())
            std::fprintf(stderr, "pdm_download: %s\n",
                         lumaris::platform::homefiles::OneLine(error.reason).c_str());
        std::fflush(stderr);
        // A timed-out run ends here: tearing the manager down would wait for whatever still runs.
        if (timedOut) std::_Exit(4);
    }
    pdm::destroy(&handle);
    if (verbose) pdm::PdmLogger::set(pdm::PdmLogger::instance(), nullptr, "");
    if (timedOut) return 4;
    switch (progress.state) {
        case pdm::PDM_COMPLETED:
        case pdm::PDM_COMPLETED_EXTRACTION_SUCCEEDED:
            return 0;
        case pdm::PDM_COMPLETED_EXTRACTION_FAILED:
            return 3;
        default:
            return 2;
    }
}

int main(int argc, char** argv) {
    return lumaris::platform::ownfiles::RunProgram({"pdm_download", 1, true}, argc, argv, Main);
}
