#pragma once
// Folders that the file manager shows as one item (packages): folders with a package extension, and
// folders that hold a bundle's "Contents/Info.plist".
#include <string>

namespace lumaris::platform {

bool IsPackage(const std::string& path);

}  // namespace lumaris::platform
