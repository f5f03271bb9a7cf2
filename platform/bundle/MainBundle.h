#pragma once
// The running program's bundle, found from /proc/self/exe. An executable that lies in
// "<name>.app/Contents/MacOS" belongs to the bundle "<name>.app"; any other executable's bundle is
// the folder that holds it (its resources are then looked up beside it).
#include <optional>
#include <string>

namespace lumaris::platform {

// Bundle layout for a given executable path (exposed for tests).
struct BundleLayout {
    std::string executablePath;
    std::string bundlePath;     // "<name>.app", or the executable's folder
    std::string resourcesPath;  // "<bundle>/Contents/Resources", or the executable's folder
    bool inBundle = false;
};

BundleLayout LayoutForExecutable(const std::string& executablePath);
// The layout of the running program; nothing when /proc/self/exe cannot be read.
std::optional<BundleLayout> MainBundle();
// "<resources>/<subfolder>/<name>" when the walks open a file there (OpenFileAtPath: no link, a
// regular file with one link of a trusted owner); callers read it through the walks too. Nothing
// otherwise, and why (when given): "<path>: <the walk's reason>", in one line.
std::optional<std::string> MainBundleResource(const std::string& name, const std::string& subfolder = "",
                                              std::string* why = nullptr);

}  // namespace lumaris::platform
