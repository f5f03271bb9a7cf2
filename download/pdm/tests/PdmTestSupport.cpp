/*
 * Records what the package download manager logs and notifies, and drives one instance from
 * creation to destruction, so that tests can compare what happened afterwards. The recorders lock
 * a mutex around each write and hand out copies, so a test may read them while a run is still
 * adding entries. The run helper polls the manager's progress through the waiting helper until a
 * final state or the time limit, then reads progress and error before the handle is destroyed.
 */
#include "download/pdm/tests/PdmTestSupport.h"

#include <cstdio>
#include <thread>

namespace orvex::PackageDownloadManager::testing {

RecordingLogger::RecordingLogger() : oobe::Logger("pdm-tests") {
    // From here on the recorder is the PdmLogger, so it has to outlive the work whose lines a test
    // wants. The destructor sets no logger at all instead of the previous one, so two recorders
    // must not overlap.
    PdmLogger::set(PdmLogger::instance(), this, "Bootstrapper");
}

RecordingLogger::~RecordingLogger() {
    PdmLogger::set(PdmLogger::instance(), nullptr, "");
}

void RecordingLogger::Add(const char* level, const char* function, const char* format, va_list args) {
    // A longer line is cut to 8191 characters plus the terminator, so compare only the beginning
    // of very long messages.
    char text[8192];
    std::vsnprintf(text, sizeof text, format, args);
    std::lock_guard<std::mutex> guard(mutex_);
    lines_.push_back({level, function ? function : "", text});
}

// A macro because va_start has to run in the variadic function itself. It relies on that
// function's last named parameter being called format.
#define PDM_RECORD(level, function)     \
    va_list args;                       \
    va_start(args, format);             \
    Add(level, function, format, args); \
    va_end(args)

void RecordingLogger::Trace(const char* format, ...) {
    PDM_RECORD("TRACE", "");
}
void RecordingLogger::Debug(const char* format, ...) {
    PDM_RECORD("DEBUG", "");
}
void RecordingLogger::Info(const char* format, ...) {
    PDM_RECORD("INFO", "");
}
void RecordingLogger::Warn(const char* function, const char* format, ...) {
    PDM_RECORD("WARN", function);
}
void RecordingLogger::Error(const char* function, const char* format, ...) {
    PDM_RECORD("ERROR", function);
}
#undef PDM_RECORD

std::vector<LogLine> RecordingLogger::Lines() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return lines_;
}

bool RecordingLogger::Has(const std::string& level, const std::string& message) const {
    // Lines() returns a copy, so the mutex is free again while the lines are compared.
    for (const LogLine& line : Lines())
        if (line.level == level && line.message == message) return true;
    return false;
}

bool RecordingLogger::HasPart(const std::string& level, const std::string& text) const {
    for (const LogLine& line : Lines())
        if (line.level == level && line.message.find(text) != std::string::npos) return true;
    return false;
}

int32_t RecordingClient::notify(uint32_t* kind, void* data, uint32_t size) {
    std::lock_guard<std::mutex> guard(mutex_);
    // The size is compared before the cast, so a payload of another size is ignored and never read
    // as the wrong type.
    if (*kind == PDM_NOTIFY_PROGRESS && size == sizeof(Progress)) {
        percents_.push_back(static_cast<const Progress*>(data)->percent);
    } else if (*kind == PDM_NOTIFY_ERROR && size == sizeof(PdmError)) {
        errors_.push_back(*static_cast<const PdmError*>(data));
    }
    return 0;
}

std::vector<int32_t> RecordingClient::Percents() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return percents_;
}

std::vector<PdmError> RecordingClient::Errors() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return errors_;
}

bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // The condition is tested before the clock, so it runs at least once even with a limit of
    // zero.
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

bool IsFinalState(uint32_t state) {
    return state == PDM_PAUSED_WITH_ERROR || state == PDM_STOPPED_WITH_ERROR || state == PDM_COMPLETED ||
           state == PDM_COMPLETED_EXTRACTION_FAILED || state == PDM_COMPLETED_EXTRACTION_SUCCEEDED;
}

RunResult RunToEnd(PdmInitRecord record, std::chrono::milliseconds limit) {
    RunResult result;
    PdmHandle handle = nullptr;
    create(&handle);
    result.initResult = init(&handle, record);
    if (result.initResult == kPdmOk) result.startResult = start(&handle);
    // startResult keeps its initial 0 when init failed, so it can't show on its own that start was
    // called.
    if (result.initResult == kPdmOk && result.startResult == kPdmOk) {
        result.finished = WaitFor(
            [&] {
                getProgress(&handle, result.progress);
                result.polledPercents.push_back(result.progress.percent);
                return IsFinalState(result.progress.state);
            },
            limit);
    }
    // Read once more after the wait, which also fills the result when init or start failed and
    // nothing was polled.
    getProgress(&handle, result.progress);
    getError(&handle, result.error);
    destroy(&handle);
    return result;
}

}  // namespace orvex::PackageDownloadManager::testing
