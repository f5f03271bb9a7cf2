/*
 * Supplies the two error categories that give the SDK's integer codes a name and a message. Each
 * category looks its message up by position in its own table, so a code doubles as an index.
 * Accessors hand out one shared object per category, and makeSystemError joins a code to the
 * general one for throwing.
 */
#include "vantrel/core/types/ErrorCategories.h"

#include <array>
#include <string>

namespace vantrel {
namespace {

template <size_t N>
std::string MessageOf(const std::array<const char*, N>& names, int value) {
    // The sign is tested before the cast to an unsigned index. With 28 names, 27 gives
    // "auth_unknown" and 28 gives "Unrecognized error code: 28".
    if (value >= 0 && static_cast<size_t>(value) < N) return names[static_cast<size_t>(value)];
    return "Unrecognized error code: " + std::to_string(value);
}

// Order matters: each position must equal the value in errc, so a name inserted midway shifts the
// messages of all later codes.
constexpr std::array<const char*, 28> kVantrelErrorNames = {
    "none",
    "unknown",
    "invalid_json",
    "invalid_event_format",
    "invalid_argument",
    "tav_unauthorized",
    "disk_full",
    "http_callback_not_set",
    "http_session_creation_failed",
    "http_session_request_failed",
    "iaas_file_not_found_or_not_readable",
    "iaas_file_empty",
    "iaas_file_invalid_format",
    "iaas_no_rule_matched",
    "ingest_instance_not_found",
    "event_too_big",
    "cache_lock_error",
    "timeout",
    "precondition_failed",
    "tav_error",
    "vorn_bad_request",
    "vorn_error",
    "opt_out",
    "precondition_failed_retry_later",
    "not_implemeted",
    "auth_optin",
    "auth_optout",
    "auth_unknown",
};

constexpr std::array<const char*, 8> kVantrelHttpErrorNames = {
    "none", "unknown", "invalid_input", "cancel_ignored", "cancelled", "retriable", "non_retriable", "offline",
};

}  // namespace

const char* VantrelErrorCategoryImpl::name() const noexcept {
    return "vantrel_error";
}

std::string VantrelErrorCategoryImpl::message(int value) const {
    return MessageOf(kVantrelErrorNames, value);
}

const char* VantrelHttpErrorCategoryImpl::name() const noexcept {
    return "vantrel_http_error";
}

std::string VantrelHttpErrorCategoryImpl::message(int value) const {
    return MessageOf(kVantrelHttpErrorNames, value);
}

const std::error_category& vantrelCategory() {
    // Never destroyed: codes may be compared and printed while the process exits.
    static const auto* category = new VantrelErrorCategoryImpl;
    return *category;
}

// std::error_code equality compares categories by address, so every HTTP code must use this one
// object.
const std::error_category& vantrelHttpCategory() {
    static const auto* category = new VantrelHttpErrorCategoryImpl;
    return *category;
}

std::system_error makeSystemError(vantrel_error code) {
    return std::system_error(std::error_code(code, vantrelCategory()));
}

}  // namespace vantrel
