#pragma once
// A logger that turns each call into one line and hands it to write():
//   <UTC time with microseconds>: t=<thread id, hex>: <level>: <module>: <text> (<function>.<file>.<line>)
// It does not filter by level (call sites do); file settings, start and stop do nothing here.
#include <atomic>

#include "vantrel/core/types/Logger.h"

namespace vantrel {

class FormattedLogger : public Logger {
public:
    explicit FormattedLogger(LogLevel level);

    LogLevel getLevel() const override;
    void setLevel(LogLevel level) override;
    void log(LogLevel level, const char* module, const char* function, const char* file, uint32_t line,
             const char* format, ...) override __attribute__((format(printf, 7, 8)));
    void log(LogLevel level, const char* module, const char* function, const char* file, uint32_t line,
             const std::ostringstream& text) override;
    void setLogFileParams(const FileParams& params) override;
    void start() override;
    void stop() override;

private:
    void emit(LogLevel level, const char* module, const char* function, const char* file, uint32_t line,
              const std::string& text);

    std::atomic<uint32_t> level_;
};

}  // namespace vantrel
