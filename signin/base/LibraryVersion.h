#pragma once
// The sign-in library's own version and the test of it against a server-sent list of patterns.
#include <string>

namespace orvex::zol::internal {

constexpr const char* kZolLibVersion = "1.35.0.19";

// True when an entry of the comma-separated list (entries not trimmed, an empty last entry dropped),
// read as an ECMAScript (Perl-style) regular expression, matches the whole library version. An empty
// list gives false. An entry that is not a valid expression, is longer than 256 characters, or whose
// matching exceeds the engine's backtracking bound matches nothing and is logged; this never throws
// and always ends.
bool IsLibVersionInList(const std::string& list);

// The same test against a given version text.
bool IsVersionInList(const std::string& list, const std::string& version);

}  // namespace orvex::zol::internal
