#include "foundation/BundleUtils.h"

#include <unistd.h>

#include <json/value.h>

#include "foundation/FileUtils.h"
#include "foundation/XmlDocument.h"
#include "platform/plist/Plist.h"

namespace OOBEUtils {

bool ReadBundleInfoPlist(std::string bundlePath, Json::Value& out) {
    if (!AppendPathComponent(bundlePath, "/Contents")) return false;
    const int contents = OpenFolderGuarded(bundlePath);
    if (contents < 0) return false;
    std::string text;
    const bool read = ReadGuardedFileAt(contents, "Info.plist", IsInGuardedHome(bundlePath), text,
                                        XmlDocument::kMaxFileBytes);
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
    bool isFolder = false;
    if (bundlePath.empty() || !PathExists(bundlePath, isFolder) || !isFolder) return false;
    out.clear();
    Json::Value info;
    if (!ReadBundleInfoPlist(bundlePath, info)) return true;
    const Json::Value& name = info["CFBundleExecutable"];
    if (!name.isString() || name.asString().empty() || name.asString().find('/') != std::string::npos) {
        return true;
    }
    std::string executable = bundlePath;
    AppendPathComponent(executable, "Contents/MacOS/" + name.asString());
    bool executableIsFolder = false;
    if (PathExists(executable, executableIsFolder) && !executableIsFolder) out = executable;
    return true;
}

}  // namespace OOBEUtils
