#pragma once
// The helper application's answer on its standard output: fields separated by
// "@KeyChainSeparator@" - a status number, a text, then name and value pairs.
//  - List form (some marker is followed by a line feed): each field runs from the end of the previous
//    marker to the next marker, unchanged; text after the last marker is ignored. From the third field
//    on, non-empty fields pair up as name and value; a name left without a value is dropped.
//  - Single form: the status before the first marker, the text all that follows it.
#include <cstdint>
#include <string>

#include "signin/platform/ZolStringUtils.h"

namespace orvex::zol::internal {

inline constexpr const char* kHelperFieldSeparator = "@KeyChainSeparator@";

// The leading decimal integer (white space and a sign allowed before the digits); 0 when there is
// none. A value beyond 32 bits gives the nearest 32-bit limit.
int32_t LeadingInteger(const std::string& text);

// True when the output starts with a status: digits, after white space and a sign.
bool HasStatusLine(const std::string& output);

// Sets status (the output's leading integer), text and pairs from the output. Pairs are only appended
// to, and only when given. False, with status, text and pairs left as they were, for an output that
// does not start with a status; false for a single-form output with nothing after the marker (the
// text is then left as it was).
bool ParseHelperOutput(const std::string& output, int32_t& status, std::string& text, KeyValueList* pairs);

}  // namespace orvex::zol::internal
