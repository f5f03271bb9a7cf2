#pragma once
// XML property lists held as JSON values: dict <-> object, array <-> array, string <-> string,
// integer <-> Int64 (UInt64 above INT64_MAX), real <-> double (also nan and infinities),
// true/false <-> bool. <data> and <date> read as their text
// (data without whitespace); they are never written.
#include <json/value.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace lumaris::platform::plist {

// The value of the document's root, or nothing when the text is not a well-formed property list.
std::optional<Json::Value> Parse(const std::string& xml);

// A property-list value that keeps its element kind, for readers that must tell a date or data
// from a string. Dict entries keep document order.
struct Node {
    enum class Kind { String, Integer, Real, Boolean, Date, Data, Array, Dict };
    Kind kind = Kind::String;
    std::string text;               // String, Date, Data (data without whitespace)
    int64_t integer = 0;            // Integer (INT64_MAX when above it)
    uint64_t unsignedInteger = 0;   // Integer above INT64_MAX, else 0
    double real = 0;                // Real
    bool boolean = false;           // Boolean
    std::vector<Node> items;        // Array items; Dict values
    std::vector<std::string> keys;  // Dict keys, one per item
};

// The document's root as a Node, or nothing when the text is not a well-formed property list
// (the same documents Parse accepts).
std::optional<Node> ParseNode(const std::string& xml);

// The XML property list of a value (null values are left out of dicts and arrays); Parse gives the
// value back.
std::string Write(const Json::Value& value);

}  // namespace lumaris::platform::plist
