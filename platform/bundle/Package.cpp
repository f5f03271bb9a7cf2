/*
 * Decides whether a folder counts as a package, first by the extension in its name and then by a
 * regular "Contents/Info.plist" below it. IsPackage opens the folder and hands it to IsPackageAt,
 * which does the deciding on the held descriptor.
 */
#include "platform/bundle/Package.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cctype>

#include "platform/homefiles/HeldFolder.h"

namespace lumaris::platform {

bool IsPackage(const std::string& path) {
    if (path.empty()) return false;
    // The folder reached once by the walks and looked at through its descriptor.
    const auto held = homefiles::HeldFolder::Open(path, {});
    return held.ok() && IsPackageAt(held, path);
}

bool IsPackageAt(const homefiles::HeldFolder& folder, const std::string& path) {
    struct stat st {};
    if (!folder.ok() || ::fstat(folder.fd(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    static constexpr std::array<const char*, 11> kExtensions = {
        ".app", ".bundle", ".framework", ".plugin", ".pkg", ".mpkg", ".kext", ".xpc", ".appex", ".prefPane", ".mdimporter"};
    std::string name = path;
    while (name.size() > 1 && name.back() == '/') name.pop_back();
    // With no slash, find_last_of gives npos and adding 1 wraps to 0, so the whole name is kept.
    name = name.substr(name.find_last_of('/') + 1);
    std::string lower = name;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    for (std::string ext : kExtensions) {
        // Lowered too, because the table holds ".prefPane".
        std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
        // The name must be longer than the extension: "a.app" matches, a folder named just ".app"
        // does not.
        if (lower.size() > ext.size() && lower.compare(lower.size() - ext.size(), ext.size(), ext) == 0) return true;
    }
    // Below the held folder, through no link.
    return folder.Stat("Contents/Info.plist", st) && S_ISREG(st.st_mode);
}

}  // namespace lumaris::platform
