#pragma once
// Parses a JSON text for a test; a parse failure fails the test.
#include <json/value.h>

#include <string>

namespace lumaris::testing {

Json::Value ParseJson(const std::string& text);

}  // namespace lumaris::testing
