#pragma once
// The SDK's logger interface and the process-wide slot that holds the installed logger.
//
// Call sites test the level themselves before they format anything (see Log.h); a logger does
// not filter again. The slot may be changed while other threads log: each call site holds a counted
// reference for its line, so a replaced or stopped logger lives until its last line is written.
#include <cstdint>
#include <memory>
#include <sstream>
#include <string>

#include "vantrel/core/types/LogLevel.h"

namespace vantrel {

class Logger {
public:
    struct FileParams {
        std::string prefix;
        uint64_t logFileRotationSize = 0;     // bytes
        uint64_t logFolderSize = 0;           // bytes
        uint64_t logFileRetentionPeriod = 0;  // milliseconds
    };

    virtual ~Logger();
    virtual LogLevel getLevel() const = 0;
    virtual void setLevel(LogLevel level) = 0;
    // A printf-style line.
    virtual void log(LogLevel level, const char* module, const char* function, const char* file, uint32_t line,
                     const char* format, ...) __attribute__((format(printf, 7, 8))) = 0;
    // A line whose text is the content of the stream.
    virtual void log(LogLevel level, const char* module, const char* function, const char* file, uint32_t line,
                     const std::ostringstream& text) = 0;
    virtual void setLogFileParams(const FileParams& params) = 0;
    virtual void start() = 0;
    virtual void stop() = 0;
    // Emits one finished line.
    virtual void write(LogLevel level, const char* module, const std::string& line) = 0;

    // The installed logger (a counted reference); empty when none is. Whatever the slot holds is
    // destroyed at process exit.
    static std::shared_ptr<Logger> current();
};

// Installs the logger (or, given nothing, stops and removes the installed one). A replaced
// logger is destroyed without being stopped.
void setLogger(std::unique_ptr<Logger> logger);
// Installs the logger only when none is installed; otherwise the caller keeps it.
template <class L>
void startLogger(std::unique_ptr<L>&& logger) {
    if (!Logger::current()) setLogger(std::move(logger));
}
void stopLogger() noexcept;
void startCurrentLogger();

}  // namespace vantrel
