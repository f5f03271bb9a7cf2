/*
 * Turns the file queue's error codes into text through one shared std::error_category.
 */
#include "vantrel/core/queue/FQError.h"

#include <array>

namespace vantrel {

const char* FQErrorCategoryImpl::name() const noexcept {
    return "fq_error";
}

std::string FQErrorCategoryImpl::message(int value) const {
    // Indexed by the fq_errc value, so the order must match the enum; codes such as -1 or 4 get
    // the text below.
    static constexpr std::array<const char*, 4> kNames = {"none", "file_open_failed", "file_limit_exceeded",
                                                          "file_corrupt"};
    if (value >= 0 && static_cast<size_t>(value) < kNames.size()) return kNames[static_cast<size_t>(value)];
    return "Unrecognized error code: " + std::to_string(value);
}

const std::error_category& fqCategory() {
    static const FQErrorCategoryImpl* category = new FQErrorCategoryImpl;  // never destroyed
    return *category;
}

}  // namespace vantrel
