#pragma once
// The envelope of every gated library operation: a ZolStatusCode error code and a shared payload
// that may be empty. Not changed once published.
#include <memory>
#include <system_error>
#include <utility>

#include "signin/base/ZolStatusCode.h"

namespace orvex::zol {

template <typename T>
class APIStatusResult {
public:
    // A system-category 0 until an operation sets a ZolStatusCode.
    APIStatusResult() = default;
    APIStatusResult(std::error_code status, std::shared_ptr<T> result)
        : status(status), result(std::move(result)) {}
    explicit APIStatusResult(ZolStatusCode code, std::shared_ptr<T> result = nullptr)
        : status(make_error_code(code)), result(std::move(result)) {}

    const std::error_code& GetStatus() const { return status; }
    std::shared_ptr<T> GetResult() const { return result; }

    std::error_code status;
    std::shared_ptr<T> result;
};

}  // namespace orvex::zol
