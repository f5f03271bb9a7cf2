#pragma once
// A scoped log text: the API trace's "Begin " line when it is opened with safeLogBegin, and its
// "End " line when it goes out of scope. Appending never throws; a moved-from stream logs nothing.
//
//   LogStream trace(std::move(LogStream("api", LogLevel::info, __func__, VANTREL_FILE, __LINE__)
//                             << "vantrel_online" << LogStream::safeLogBegin));
#include <cstdint>
#include <sstream>
#include <string>
#include <type_traits>

#include "vantrel/core/types/LogLevel.h"

namespace vantrel {

class LogStream {
public:
    LogStream(const char* module, LogLevel level, const char* function, const char* file, uint32_t line);
    LogStream(LogStream&& other) noexcept;
    LogStream(const LogStream&) = delete;
    LogStream& operator=(const LogStream&) = delete;
    LogStream& operator=(LogStream&&) = delete;
    ~LogStream();

    std::ostringstream& stream() { return text_; }
    std::string text() const { return text_.str(); }

    // Text up to the terminating zero (nothing for a null pointer).
    LogStream& operator<<(const char* text) noexcept;
    // Strings, numbers, and object handles (written as addresses).
    template <class T>
        requires(!std::is_function_v<T>)
    LogStream& operator<<(const T& value) noexcept {
        try {
            text_ << value;
        } catch (...) {
        }
        return *this;
    }
    LogStream& operator<<(LogStream& (*marker)(LogStream&)) noexcept { return marker(*this); }

    // Begin marker: logs "Begin " + text at once.
    static LogStream& safeLogBegin(LogStream& stream) noexcept;

    void logBegin();
    void logEnd();

private:
    void logWithPrefix(const char* prefix);

    std::ostringstream text_;
    const char* module_;
    LogLevel level_;
    const char* function_;
    const char* file_;
    uint32_t line_;
    bool active_ = true;
};

}  // namespace vantrel
