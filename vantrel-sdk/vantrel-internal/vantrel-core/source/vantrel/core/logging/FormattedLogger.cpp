/*
 * Turns a log call into one text line and passes it to the virtual write(), which the derived
 * logger supplies. Both log() forms meet in emit(), one after printf-style formatting and the
 * other with a ready stream. The level is stored and returned here but not compared, so log()
 * passes on whatever it is given.
 */
#include "vantrel/core/logging/FormattedLogger.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <sstream>

#include "vantrel/core/types/Enumerations.h"
#include "vantrel/core/utils/Time.h"

namespace vantrel {

FormattedLogger::FormattedLogger(LogLevel level) : level_(static_cast<uint32_t>(level)) {}

LogLevel FormattedLogger::getLevel() const {
    return static_cast<LogLevel>(level_.load());
}

void FormattedLogger::setLevel(LogLevel level) {
    level_.store(static_cast<uint32_t>(level));
}

void FormattedLogger::log(LogLevel level, const char* module, const char* function, const char* file, uint32_t line,
                          const char* format, ...) {
    std::string text;
    va_list args;
    va_start(args, format);
    // Formatting uses up an argument list, and it is read twice, once to measure and once to
    // write, so measuring works on a copy.
    va_list measure;
    va_copy(measure, args);
    const int length = std::vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    if (length > 0) {
        // The extra byte takes the terminating NUL and is cut off again: "n=42" measures 4, is
        // written into 5 and ends as 4.
        text.resize(static_cast<size_t>(length) + 1);
        std::vsnprintf(text.data(), text.size(), format, args);
        text.resize(static_cast<size_t>(length));
    }
    va_end(args);
    emit(level, module, function, file, line, text);
}

void FormattedLogger::log(LogLevel level, const char* module, const char* function, const char* file, uint32_t line,
                          const std::ostringstream& text) {
    emit(level, module, function, file, line, text.str());
}

// Does nothing by default, like start() and stop() below; DefaultLogger overrides these three.
void FormattedLogger::setLogFileParams(const FileParams&) {}

void FormattedLogger::start() {}

void FormattedLogger::stop() {}

void FormattedLogger::emit(LogLevel level, const char* module, const char* function, const char* file, uint32_t line,
                           const std::string& text) {
    std::ostringstream out;
    // std::dec is needed because std::hex stays in force and would also print the line number in
    // hexadecimal.
    out << utils::nowTimestampMicros() << ": t=" << std::hex << static_cast<unsigned long>(::gettid()) << std::dec
        << ": " << toString(level) << ": " << module << ": " << text << " (" << function << "." << file << "."
        << line << ")";
    write(level, module, out.str());
}

}  // namespace vantrel
