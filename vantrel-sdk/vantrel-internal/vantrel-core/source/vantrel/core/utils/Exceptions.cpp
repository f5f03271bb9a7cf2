/*
 * Turns the exception being handled into an error code and, except for bad_alloc, a log line.
 * Classify rethrows it to learn its type, so the functions here must run inside a catch handler; a
 * bare throw with nothing to rethrow ends the process. An empty line is the signal to log nothing.
 */
#include "vantrel/core/utils/Exceptions.h"

#include <exception>
#include <new>
#include <sstream>

#include "vantrel/core/types/ErrorCategories.h"
#include "vantrel/core/types/Log.h"

namespace vantrel::utils {
namespace {

// Classifies the exception being handled: its line ("" for bad_alloc) and its code.
std::error_code Classify(std::string& line) {
    // system_error and bad_alloc derive from std::exception, so their handlers must come before
    // the general one.
    try {
        throw;
    } catch (const std::system_error& e) {
        std::ostringstream text;
        text << "exception " << e.what() << " " << e.code().category().name() << ":" << e.code().value();
        line = text.str();
        return e.code();
    } catch (const std::bad_alloc&) {
        line.clear();
        return std::error_code(errc::out_of_memory, vantrelCategory());
    } catch (const std::exception& e) {
        line = std::string("exception ") + e.what();
    } catch (...) {
        line = "unknown exception";
    }
    return std::error_code(errc::unknown, vantrelCategory());
}

}  // namespace

std::error_code describeException(const char* module, const ErrorRecord& record) {
    std::string line;
    const std::error_code code = Classify(line);
    if (line.empty()) return code;
    if (auto logger = vantrel::detail::admitting(LogLevel::error)) {
        try {
            // "core/Api.cpp" becomes "Api.cpp"; a name without a slash is kept whole.
            const size_t slash = record.file.rfind('/');
            const std::string file = slash == std::string::npos ? record.file : record.file.substr(slash + 1);
            std::ostringstream text;
            text << line << " " << record.text;
            logger->log(LogLevel::error, module, record.function.c_str(), file.c_str(),
                        static_cast<uint32_t>(record.line), text);
        } catch (...) {
        }
    }
    return code;
}

int32_t exceptionToVantrelError() noexcept {
    std::string line;
    std::error_code code(errc::unknown, vantrelCategory());
    try {
        code = Classify(line);
    } catch (...) {
        // Building the text can itself throw; the code then stays at unknown and nothing is
        // logged.
        line.clear();
    }
    try {
        if (!line.empty()) VANTREL_LOG_FN(error, "utils", "exceptionToVantrelError", line);
    } catch (...) {
    }
    // A number from another category would be misread as one of the SDK's codes, so it is replaced
    // by unknown.
    return code.category() == vantrelCategory() ? code.value() : errc::unknown;
}

namespace detail {

void logWrappedException() noexcept {
    try {
        std::string line;
        Classify(line);
        if (!line.empty()) VANTREL_LOG_FN(error, "utils", "exceptionSafeWrapper", line);
    } catch (...) {
    }
}

}  // namespace detail
}  // namespace vantrel::utils
