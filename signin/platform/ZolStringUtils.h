#pragma once
// String helpers of the sign-in library. Stateless.
#include <string>
#include <utility>
#include <vector>

namespace orvex::zol::internal {

using KeyValueList = std::vector<std::pair<std::string, std::string>>;

class ZolStringUtils {
public:
    // The pieces between matches of the ECMAScript pattern: an empty first piece and empty pieces
    // between adjacent matches stay, an empty last piece is dropped, "" gives none. An invalid
    // pattern throws std::regex_error.
    static std::vector<std::string> Split(const std::string& text, const std::string& pattern);
    static bool EqualsIgnoreCase(std::string a, std::string b);
    // Appends name=value pairs joined by "&" (URL-encoded, blank as "+"). False for a null list.
    static bool EncodeKeyValueString(const KeyValueList* list, std::string& text);
    // Appends every "&"-separated piece that splits on "=" into exactly two parts, with "+" and
    // "%hh" decoded (a "%" without two hexadecimal digits stays). False for a null list.
    static bool DecodeKeyValueString(const std::string& text, KeyValueList* list);
    static bool ConvertNativeStringToString(const std::string& source, std::string& out);
    static bool ConvertStringToNativeString(const std::string& source, std::string& out);
    static void AssignCString(const char* source, std::string& out);
};

}  // namespace orvex::zol::internal
