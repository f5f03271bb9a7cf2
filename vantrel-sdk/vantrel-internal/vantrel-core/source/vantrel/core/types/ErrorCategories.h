#pragma once
// The SDK's result codes and their error categories "vantrel_error" and "vantrel_http_error".
// A value outside a category's table has the message "Unrecognized error code: <value>".
#include <cstdint>
#include <system_error>

// Result of the SDK's public functions; 0 is success.
typedef int32_t vantrel_error;
// Outcome of an HTTP transfer as the host reports it.
typedef int32_t vantrel_http_error;

namespace vantrel {

namespace errc {
enum : vantrel_error {
    none = 0,
    unknown = 1,
    invalid_json = 2,
    invalid_event_format = 3,
    invalid_argument = 4,
    tav_unauthorized = 5,
    disk_full = 6,
    http_callback_not_set = 7,
    http_session_creation_failed = 8,
    http_session_request_failed = 9,
    iaas_file_not_found_or_not_readable = 10,
    iaas_file_empty = 11,
    iaas_file_invalid_format = 12,
    iaas_no_rule_matched = 13,
    ingest_instance_not_found = 14,
    event_too_big = 15,
    cache_lock_error = 16,
    timeout = 17,
    precondition_failed = 18,
    tav_error = 19,
    vorn_bad_request = 20,
    vorn_error = 21,
    opt_out = 22,
    precondition_failed_retry_later = 23,
    not_implemented = 24,
    auth_optin = 25,
    auth_optout = 26,
    auth_unknown = 27,
    // An allocation failed. It has no name in the category.
    out_of_memory = 28,
};
}  // namespace errc

namespace http_errc {
enum : vantrel_http_error {
    none = 0,
    unknown = 1,
    invalid_input = 2,
    cancel_ignored = 3,
    cancelled = 4,
    retriable = 5,
    non_retriable = 6,
    offline = 7,
};
}  // namespace http_errc

class VantrelErrorCategoryImpl : public std::error_category {
public:
    const char* name() const noexcept override;
    std::string message(int value) const override;
};

class VantrelHttpErrorCategoryImpl : public std::error_category {
public:
    const char* name() const noexcept override;
    std::string message(int value) const override;
};

const std::error_category& vantrelCategory();
const std::error_category& vantrelHttpCategory();

// The exception the SDK throws for its own failures.
std::system_error makeSystemError(vantrel_error code);

}  // namespace vantrel
