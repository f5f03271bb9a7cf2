#pragma once
// JSON of view messages: compact text followed by a line feed out, comments allowed in.
#include <json/value.h>

#include <string>
#include <vector>

namespace view_json {

// One line of compact JSON and a line feed.
std::string Compact(const Json::Value& value);
// True when the text holds a JSON object; out is then that object.
bool ParseObject(const std::string& text, Json::Value& out);
// A member, its name matched without regard to ASCII case (an exact match first), read as text: missing or null empty, a string unchanged, a boolean "true" or "false", a
// number its decimal text; an object or array reads as empty.
std::string Text(const Json::Value& object, const char* member);
Json::Value TextArray(const std::vector<std::string>& texts);

}  // namespace view_json
