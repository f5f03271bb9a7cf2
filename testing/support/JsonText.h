#pragma once
// JSON texts for tests: parsing (a parse failure fails the test) and writing on one line.
#include <json/value.h>

#include <string>
#include <vector>

namespace lumaris::testing {

Json::Value ParseJson(const std::string& text);

// The value written on one line, without indentation.
std::string CompactJson(const Json::Value& value);

// The JSON values of a file that holds one a line; none when the file is missing. A line that does
// not parse fails the test.
std::vector<Json::Value> ParseJsonLines(const std::string& path);

}  // namespace lumaris::testing
