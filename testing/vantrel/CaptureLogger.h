#pragma once
// An SDK logger that keeps the lines it is given, installed in the current-logger slot for the
// lifetime of the scope (and removed after).
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include "vantrel/core/logging/FormattedLogger.h"

namespace lumaris::testing {

struct SdkLine {
    vantrel::LogLevel level;
    std::string module;
    std::string line;     // the whole formatted line
    std::string message;  // its text, without the header and the bracketed place
};

class CaptureLogger : public vantrel::FormattedLogger {
public:
    using FormattedLogger::FormattedLogger;
    void write(vantrel::LogLevel level, const char* module, const std::string& line) override;

    std::vector<SdkLine> lines() const;
    std::vector<std::string> messages() const;
    // Messages that begin with the prefix.
    std::vector<std::string> messagesStartingWith(const std::string& prefix) const;
    bool has(const std::string& message) const;
    // Blocks until at least count lines have been written or the bound has passed; false then.
    bool waitForLines(size_t count, std::chrono::milliseconds bound) const;
    // The same within the tests' shared bound; throws WaitTimeout when it passes.
    void waitForLines(size_t count) const;
    // Blocks until n messages begin with the prefix; throws WaitTimeout naming them when the
    // tests' shared bound passes.
    void waitForMessage(const std::string& prefix, size_t n = 1) const;
    void clear();

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<SdkLine> lines_;
};

class ScopedCaptureLogger {
public:
    explicit ScopedCaptureLogger(vantrel::LogLevel level = vantrel::LogLevel::trace);
    ~ScopedCaptureLogger();
    ScopedCaptureLogger(const ScopedCaptureLogger&) = delete;
    ScopedCaptureLogger& operator=(const ScopedCaptureLogger&) = delete;

    CaptureLogger& operator*() const { return *logger_; }
    CaptureLogger* operator->() const { return logger_; }

private:
    CaptureLogger* logger_;
};

// The text of a formatted line: what lies between "<module>: " and the last " (".
std::string MessageOf(const std::string& line, const std::string& module);

}  // namespace lumaris::testing
