#pragma once
// XML property lists held as JSON values: dict <-> object, array <-> array, string <-> string,
// integer <-> Int64, real <-> double, true/false <-> bool. <data> and <date> read as their text
// (data without whitespace); they are never written.
#include <json/value.h>

#include <optional>
#include <string>

namespace lumaris::platform::plist {

// The value of the document's root, or nothing when the text is not a well-formed property list.
std::optional<Json::Value> Parse(const std::string& xml);

// The XML property list of a value (null values are left out of dicts and arrays).
std::string Write(const Json::Value& value);

}  // namespace lumaris::platform::plist
