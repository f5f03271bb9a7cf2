#pragma once
// Unique identifiers and text replacement of the sign-in library.
#include <cstdint>
#include <string>

namespace orvex::zol::internal {

class StringUtils {
public:
    // A new 36-character identifier: the platform's lower-case UUID text, or, should the platform
    // fail, 36 distinct characters of [0-9A-Za-z] in random order.
    static std::string GenerateUniqueId();
    // The identifier given the platform's status and UUID text.
    static std::string UniqueIdFrom(int32_t uuidStatus, const std::string& uuid);
    // Replaces every occurrence of search, scanning from the start and going on behind each inserted
    // replacement (inserted text is never searched again). An empty search changes nothing.
    static void ReplaceAll(std::string& text, const std::string& search, const std::string& replacement);
};

}  // namespace orvex::zol::internal
