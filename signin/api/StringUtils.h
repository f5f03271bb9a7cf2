#pragma once
// Unique identifiers of the sign-in library.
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
};

}  // namespace orvex::zol::internal
