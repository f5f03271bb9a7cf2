#pragma once
// Errors of the file queue: the category "fq_error" and the exception that carries it.
#include <string>
#include <system_error>

namespace vantrel {

namespace fq_errc {
enum : int {
    none = 0,
    file_open_failed = 1,
    file_limit_exceeded = 2,
    file_corrupt = 3,
};
}  // namespace fq_errc

class FQErrorCategoryImpl : public std::error_category {
public:
    const char* name() const noexcept override;
    std::string message(int value) const override;
};

const std::error_category& fqCategory();

class FQException : public std::system_error {
public:
    FQException(int code, const std::string& text) : std::system_error(code, fqCategory(), text) {}
};

}  // namespace vantrel
