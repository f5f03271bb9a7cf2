#pragma once
// Folders that the file manager shows as one item (packages): folders with a package extension, and
// folders that hold a bundle's "Contents/Info.plist".
#include <string>

namespace lumaris::platform {

namespace homefiles {
class HeldFolder;
}

// The folder at path, reached by the walks (HeldFolder::Open): false when they do not reach it.
bool IsPackage(const std::string& path);
// The same for a folder already held; path (the name it was reached by) gives its extension.
// "Contents/Info.plist" is looked at below the held folder, never through a link.
bool IsPackageAt(const homefiles::HeldFolder& folder, const std::string& path);

}  // namespace lumaris::platform
