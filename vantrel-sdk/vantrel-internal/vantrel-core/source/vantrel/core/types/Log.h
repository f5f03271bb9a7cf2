#pragma once
// Call-site logging: nothing is formatted unless a logger is installed and admits the level.
//
//   VANTREL_LOG(trace, "taskengine", "schedule task this=" << this);
//   VANTREL_LOGF(warn, "fs", "cannot lock: errno=%d path=%s", e, path.c_str());
//
// The function field is the enclosing function's own name; the file field the source file's base
// name. Failures while building or writing a line are swallowed.
#include <sstream>

#include "vantrel/core/types/Logger.h"

namespace vantrel::detail {

constexpr const char* baseName(const char* path) {
    const char* base = path;
    for (const char* p = path; *p; ++p)
        if (*p == '/') base = p + 1;
    return base;
}

// The installed logger when it admits the level, else null. The reference keeps it alive while the
// line is written, also when another thread replaces or stops it meanwhile.
inline std::shared_ptr<Logger> admitting(LogLevel level) noexcept {
    try {
        std::shared_ptr<Logger> logger = Logger::current();
        if (logger && logger->getLevel() >= level) return logger;
    } catch (...) {
    }
    return nullptr;
}

}  // namespace vantrel::detail

#define VANTREL_FILE (::vantrel::detail::baseName(__FILE__))

#define VANTREL_LOG_FN(LEVEL, MODULE, FUNCTION, EXPR)                                                       \
    do {                                                                                                    \
        if (auto vantrelLogger_ = ::vantrel::detail::admitting(::vantrel::LogLevel::LEVEL)) {           \
            try {                                                                                           \
                std::ostringstream vantrelText_;                                                            \
                vantrelText_ << EXPR;                                                                       \
                vantrelLogger_->log(::vantrel::LogLevel::LEVEL, MODULE, FUNCTION, VANTREL_FILE, __LINE__,   \
                                    vantrelText_);                                                          \
            } catch (...) {                                                                                 \
            }                                                                                               \
        }                                                                                                   \
    } while (0)

#define VANTREL_LOG(LEVEL, MODULE, EXPR) VANTREL_LOG_FN(LEVEL, MODULE, __func__, EXPR)

#define VANTREL_LOGF(LEVEL, MODULE, ...)                                                                       \
    do {                                                                                                       \
        if (auto vantrelLogger_ = ::vantrel::detail::admitting(::vantrel::LogLevel::LEVEL)) {              \
            try {                                                                                              \
                vantrelLogger_->log(::vantrel::LogLevel::LEVEL, MODULE, __func__, VANTREL_FILE, __LINE__,      \
                                    __VA_ARGS__);                                                              \
            } catch (...) {                                                                                    \
            }                                                                                                  \
        }                                                                                                      \
    } while (0)
