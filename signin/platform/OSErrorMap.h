#pragma once
// Operating-system statuses (URL-loading, CFNetwork HTTP, Security and keychain codes) to the
// library's own error codes. The platform's HTTP and keychain layers report these statuses.
#include <cstdint>
#include <unordered_set>

namespace orvex::zol::internal {

// The library code of the status, or -1 when it has none.
int32_t MapOSErrorToZolError(int64_t status);

// Statuses that are never recorded: 0 (success), -25300 (item not found), -25299 (duplicate item).
extern const std::unordered_set<int64_t> IgnoredOSStatusSet;

}  // namespace orvex::zol::internal
