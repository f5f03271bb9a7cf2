#pragma once
// Version records shared by the foundation's system and string utilities.
#include <cstdint>

namespace OOBEUtils {

// An operating-system version: major.minor.patch.
struct OSVersion {
    int64_t major = 0;
    int64_t minor = 0;
    int64_t patch = 0;
};

}  // namespace OOBEUtils
