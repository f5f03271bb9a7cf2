#pragma once
// Helpers of the package download manager tests: a logger that records the manager's lines, a client
// that records its notifications, and a run of one instance to its end.
#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "download/pdm/PackageDownloadManager.h"
#include "foundation/Logger.h"

namespace orvex::PackageDownloadManager::testing {

struct LogLine {
    std::string level;  // "TRACE", "DEBUG", "INFO", "WARN", "ERROR"
    std::string function;
    std::string message;
};

// Set as the PdmLogger while it lives.
class RecordingLogger : public oobe::Logger {
public:
    RecordingLogger();
    ~RecordingLogger() override;
    void Trace(const char* format, ...) override;
    void Debug(const char* format, ...) override;
    void Info(const char* format, ...) override;
    void Warn(const char* function, const char* format, ...) override;
    void Error(const char* function, const char* format, ...) override;

    std::vector<LogLine> Lines() const;
    bool Has(const std::string& level, const std::string& message) const;
    // Some line at the level contains the text.
    bool HasPart(const std::string& level, const std::string& text) const;

private:
    void Add(const char* level, const char* function, const char* format, va_list args);
    mutable std::mutex mutex_;
    std::vector<LogLine> lines_;
};

class RecordingClient : public IPdmIntercept {
public:
    int32_t notify(uint32_t* kind, void* data, uint32_t size) override;
    std::vector<int32_t> Percents() const;
    std::vector<PdmError> Errors() const;

private:
    mutable std::mutex mutex_;
    std::vector<int32_t> percents_;
    std::vector<PdmError> errors_;
};

bool WaitFor(const std::function<bool()>& condition,
             std::chrono::milliseconds limit = std::chrono::seconds(60));

bool IsFinalState(uint32_t state);

struct RunResult {
    int32_t initResult = 0;
    int32_t startResult = 0;
    bool finished = false;  // reached a final state in time
    Progress progress;
    PdmError error;
    std::vector<int32_t> polledPercents;
};

// create, init, start, poll every 50 ms until a final state (or the limit), getError, destroy.
RunResult RunToEnd(PdmInitRecord record, std::chrono::milliseconds limit = std::chrono::seconds(120));

}  // namespace orvex::PackageDownloadManager::testing
