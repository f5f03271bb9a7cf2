#pragma once
// The installer's view of JSON object members: names are matched and ordered without regard to
// ASCII case. Names that differ only in case count as one member, which keeps the spelling seen
// first in the document and the value seen last (later members replace earlier ones). Nothing here
// throws on a value of an unexpected type.
#include <json/value.h>

#include <string>
#include <string_view>
#include <vector>

namespace JsonCi {

struct Member {
    std::string name;
    const Json::Value* value;
};

// Parses a JSON text (comments allowed and kept with their values). False when it does not parse,
// is over 16 MiB or nests deeper than 100 levels.
bool Parse(const std::string& text, Json::Value& out);

// The member whose name equals name without regard to case; a null value when there is none or
// when object is not an object.
const Json::Value& Get(const Json::Value& object, std::string_view name);

// The members of an object in case-insensitive name order; empty for any other value.
std::vector<Member> Members(const Json::Value& object);

// The value as text: strings as they are, numbers in decimal, booleans as "true"/"false", null as
// empty. Arrays and objects have no text form and give an empty text.
std::string AsText(const Json::Value& value);

// Renderings in the layout of JsonCpp's StyledWriter (three blanks per level, " : ", a line feed at
// the end) and FastWriter (no blanks, a line feed at the end), members in case-insensitive order.
std::string StyledString(const Json::Value& value);
std::string FastString(const Json::Value& value);

// Case-insensitive (ASCII) comparison: negative, zero or positive.
int Compare(std::string_view a, std::string_view b);

}  // namespace JsonCi
