#pragma once
// Turning exceptions into log lines and error codes.
#include <cstdint>
#include <string>
#include <system_error>
#include <utility>

namespace vantrel {

// Where describeException was called from, and a text appended to its line.
struct ErrorRecord {
    std::string text;
    std::string file;
    std::string function;
    int32_t line = 0;
};

namespace utils {

// Only inside a catch handler: logs the exception being handled (nothing for bad_alloc) and
// returns its code: a system error's own, 28 for bad_alloc, otherwise 1, in "vantrel_error".
std::error_code describeException(const char* module, const ErrorRecord& record);

// Only inside a catch handler: the public functions' conversion. Logs "exception <text>
// <category>:<value>" (module "utils") and returns the value for a "vantrel_error", else 1;
// bad_alloc gives 28 and no line; other exceptions log their text and give 1. Never throws.
int32_t exceptionToVantrelError() noexcept;

namespace detail {
// Only inside a catch handler: the exceptionSafeWrapper line for the exception being handled.
void logWrappedException() noexcept;
}  // namespace detail

// Runs the callable; every exception is logged (except bad_alloc) and swallowed.
template <class F>
void exceptionSafeWrapper(F&& callable) noexcept {
    try {
        std::forward<F>(callable)();
    } catch (...) {
        detail::logWrappedException();
    }
}

// Runs the callable and returns its result, or fallback when it throws.
template <class F, class R>
R exceptionSafeWrapper(F&& callable, R fallback) noexcept {
    try {
        return std::forward<F>(callable)();
    } catch (...) {
        detail::logWrappedException();
        return fallback;
    }
}

}  // namespace utils
}  // namespace vantrel
