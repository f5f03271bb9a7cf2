#pragma once
// Version comparison for operating-system range checks, where a bound may name fewer parts than
// the system's three-part version: a missing part counts as 0, so "11.0" equals "11.0.0".
// (OOBEUtils::CompareVersionStrings, which orders "11.0" below "11.0.0", stays for other uses.)
#include <string>

namespace VersionRange {

// -1, 0 or 1, numeric part by part.
int Compare(const std::string& a, const std::string& b);

}  // namespace VersionRange
