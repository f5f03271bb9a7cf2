/*
 * Plain value types for version numbers, every part zero until set.
 */
#pragma once
#include <cstdint>

namespace OOBEUtils {

struct OSVersion {
    int64_t major = 0;
    int64_t minor = 0;
    int64_t patch = 0;
};

struct VersionTuple {
    int64_t parts[5] = {0, 0, 0, 0, 0};
};

}  // namespace OOBEUtils
