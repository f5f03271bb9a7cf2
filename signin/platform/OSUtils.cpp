/*
 * Reads environment variables and makes random UUID text, keeping no state of its own; the
 * caller's string is written only once the result is known.
 */
#include "signin/platform/OSUtils.h"

#include <uuid/uuid.h>

#include <cstdio>
#include <cstdlib>

namespace orvex::zol::internal {

bool OSUtils::GetEnvironmentVariable(const std::string& name, std::string& value) {
    const char* v = std::getenv(name.c_str());
    if (v == nullptr) return false;
    value = v;
    return true;
}

int32_t OSUtils::GenerateUuidString(std::string& uuid) {
    uuid_t id;
    uuid_generate_random(id);
    // 32 hexadecimal digits, 4 hyphens and the terminating zero make 37.
    char text[37];
    std::snprintf(text, sizeof text, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x",
                  id[0], id[1], id[2], id[3], id[4], id[5], id[6], id[7], id[8], id[9], id[10], id[11],
                  id[12], id[13], id[14], id[15]);
    uuid = text;
    return 0;
}

}  // namespace orvex::zol::internal
