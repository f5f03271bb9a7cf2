#pragma once
// Checking, converting, merging and building JSON texts. Bad input never throws (toStringMap
// excepted): it is logged at warn with its length and the parse error; the text itself only at
// trace.
#include <string>
#include <unordered_map>

#include "vantrel/core/json/CppAllocator.h"

namespace vantrel::json {

// The map as a JSON object of string members, escaped; "{}" when empty.
std::string writeObject(const std::unordered_map<std::string, std::string>& map);
// The top-level string members of a JSON object, the first of two equal names winning. Throws
// std::system_error: invalid_json (vantrel_error) for a text that is not an object, or the parse
// error itself.
std::unordered_map<std::string, std::string> toStringMap(const std::string& text);
// True when the text is a JSON object.
bool validJSON(const std::string& text);
// True when the text is exactly one JSON value.
bool validJSONValue(const std::string& text);
// Parses a JSON object text into the document; false (logged as validJSON does) for anything else.
bool parseObject(Document& document, const std::string& text);
// data becomes the compact merge of extra over data: extra wins on every name it has, objects on
// both sides are merged member by member. Invalid data counts as {}; invalid extra changes
// nothing more.
void mergeJSON(std::string& data, const std::string& extra);
// A string's characters (to the first NUL), else the compact JSON text.
std::string toString(const Value& value);
// {"reserved":{"log":{"level":"debug"}}} from ("reserved.log.level", "debug"). Segments in single
// or double quotes may hold dots. A value that is not JSON becomes a JSON string.
std::string fromDottedKey(const std::string& key, const std::string& value);
// {"<key>":<value>} with the key taken literally; value unchanged for an empty key when it is an
// object; empty when value is not JSON, or the key is empty and value is not an object.
std::string makePart(const std::string& key, const std::string& value);
// Merges source into target by the rules of mergeJSON; source is copied with the allocator.
void merge(Value& target, const Value& source, Allocator& allocator);

}  // namespace vantrel::json
