#pragma once
// Facts about the running system. None of these functions logs or keeps state; out-arguments stay
// untouched on failure.
#include <cstdint>
#include <string>

#include "foundation/Version.h"

namespace OOBEUtils {

// The reported system version (the platform profile's osVersion); false when it cannot be read.
bool GetCurrentOSVersion(OSVersion& out);

// "Mac OS " followed by the version as major.minor.patch; always true.
bool GetCurrentOSName(const OSVersion& version, std::string& out);

// 32 when the machine name is exactly "i386", else 64; false when the machine name is unknown.
bool GetCurrentOSBitness(uint32_t& out);

}  // namespace OOBEUtils
