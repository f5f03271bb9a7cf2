/*
 * Gets the version and the executable path of an application bundle from its Info.plist. Both
 * getters go through ReadBundleInfoPlist, which sets its output only once the file has parsed to
 * an object. Folders are opened with OpenFolderGuarded, and the files in them are then reached
 * relative to the open descriptor.
 */
#include "foundation/BundleUtils.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <json/value.h>

#include "foundation/FileUtils.h"
#include "foundation/XmlDocument.h"
#include "platform/plist/Plist.h"

namespace OOBEUtils {

bool ReadBundleInfoPlist(std::string bundlePath, Json::Value& out) {
    if (!AppendPathComponent(bundlePath, "/Contents")) return false;
    std::optional<lumaris::platform::homefiles::Owner> walkedAs;
    // The walk fills in walkedAs, and the read below needs it, so the folder must be opened first.
    const int contents = OpenFolderGuarded(bundlePath, &walkedAs);
    if (contents < 0) return false;
    std::string text;
    const bool read = ReadGuardedFileAt(contents, "Info.plist", walkedAs, text, XmlDocument::kMaxFileBytes);
    ::close(contents);
    if (!read) return false;
    auto plist = lumaris::platform::plist::Parse(text);
    if (!plist || !plist->isObject()) return false;
    out = std::move(*plist);
    return true;
}

bool GetBundleShortVersion(std::string bundlePath, std::string& out) {
    Json::Value info;
    if (!ReadBundleInfoPlist(bundlePath, info)) return false;
    const Json::Value& value = info["CFBundleShortVersionString"];
    if (!value.isString()) return false;
    out = value.asString();
    return true;
}

bool GetBundleExecutablePath(const std::string& bundlePath, std::string& out) {
    // The bundle and its executable's folder are reached by the walks (in a home as the person).
    const int bundle = bundlePath.empty() ? -1 : OpenFolderGuarded(bundlePath);
    if (bundle < 0) return false;
    ::close(bundle);
    // From here on the result is true: false means the bundle folder could not be opened, and true
    // with an empty path means no usable executable was found.
    out.clear();
    Json::Value info;
    if (!ReadBundleInfoPlist(bundlePath, info)) return true;
    const Json::Value& name = info["CFBundleExecutable"];
    // A slash would let the name lead out of Contents/MacOS.
    if (!name.isString() || name.asString().empty() || name.asString().find('/') != std::string::npos) {
        return true;
    }
    std::string folder = bundlePath;
    AppendPathComponent(folder, "Contents/MacOS");
    const int macos = OpenFolderGuarded(folder);
    if (macos < 0) return true;
    // Flag 0 follows a symbolic link, so the target's type decides.
    struct stat st {};
    const bool found = ::fstatat(macos, name.asString().c_str(), &st, 0) == 0 && !S_ISDIR(st.st_mode);
    ::close(macos);
    if (found) {
        out = folder;
        AppendPathComponent(out, name.asString());
    }
    return true;
}

}  // namespace OOBEUtils
