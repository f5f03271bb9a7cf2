#pragma once
// Bundle facts read from a bundle's "Contents/Info.plist" (an XML property list).
#include <string>

namespace OOBEUtils {

// The bundle's "CFBundleShortVersionString"; false, with out untouched, when the property list is
// missing, is not a dictionary or has no such string.
bool GetBundleShortVersion(std::string bundlePath, std::string& out);

}  // namespace OOBEUtils
