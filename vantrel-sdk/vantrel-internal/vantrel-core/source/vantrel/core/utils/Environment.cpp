/*
 * Looks up a process environment variable and copies its text into the caller's string.
 */
#include "vantrel/core/utils/Environment.h"

#include <cstdlib>

namespace vantrel::utils {

bool getEnv(const std::string& name, std::string& value) {
    const char* found = std::getenv(name.c_str());
    if (!found) return false;
    value = found;
    return true;
}

}  // namespace vantrel::utils
