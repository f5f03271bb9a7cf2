/*
 * Builds up text piece by piece and hands it to the installed logger, once on request and once
 * from the destructor. Both lines go through logWithPrefix, which looks the logger up anew each
 * time, so the two may reach different loggers.
 */
#include "vantrel/core/types/LogStream.h"

#include "vantrel/core/types/Log.h"

namespace vantrel {

LogStream::LogStream(const char* module, LogLevel level, const char* function, const char* file, uint32_t line)
    : module_(module), level_(level), function_(function), file_(file), line_(line) {}

LogStream::LogStream(LogStream&& other) noexcept
    : text_(std::move(other.text_)),
      module_(other.module_),
      level_(other.level_),
      function_(other.function_),
      file_(other.file_),
      line_(other.line_),
      active_(other.active_) {
    // The destructor tests only this flag, so without the change both objects would write an End
    // line.
    other.active_ = false;
}

LogStream::~LogStream() {
    if (!active_) return;
    try {
        logEnd();
    } catch (...) {
    }
}

LogStream& LogStream::operator<<(const char* text) noexcept {
    try {
        if (text) text_ << text;
    } catch (...) {
    }
    return *this;
}

LogStream& LogStream::safeLogBegin(LogStream& stream) noexcept {
    try {
        stream.logBegin();
    } catch (...) {
    }
    return stream;
}

void LogStream::logBegin() {
    logWithPrefix("Begin ");
}

void LogStream::logEnd() {
    logWithPrefix("End ");
}

void LogStream::logWithPrefix(const char* prefix) {
    std::shared_ptr<Logger> logger = detail::admitting(level_);
    // An empty pointer means no line is due, and the collected text is not copied.
    if (!logger) return;
    std::ostringstream line;
    line << prefix << text_.str();
    logger->log(level_, module_, function_, file_, line_, line);
}

}  // namespace vantrel
