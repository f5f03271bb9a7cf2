/*
 * Finds the bundle that the running executable belongs to and the paths of resources in it.
 * LayoutForExecutable works on the path text alone, so it needs no such file on disk. MainBundle
 * feeds it the target of the /proc link, and MainBundleResource joins the resources folder,
 * subfolder and name, then opens the file once to prove that it can be read. No state is kept, so
 * each call reads the link again.
 */
#include "platform/bundle/MainBundle.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "platform/homefiles/FileAtPath.h"
#include "platform/homefiles/ShownPath.h"

namespace fs = std::filesystem;

namespace lumaris::platform {

BundleLayout LayoutForExecutable(const std::string& executablePath) {
    BundleLayout layout;
    layout.executablePath = executablePath;
    fs::path dir = fs::path(executablePath).parent_path();
    // For "/x/A.app/Contents/MacOS/run", dir ends in "MacOS", its parent is "Contents" and the one
    // above has the extension ".app", giving "/x/A.app". The comparison is case-sensitive.
    if (dir.filename() == "MacOS" && dir.parent_path().filename() == "Contents" &&
        dir.parent_path().parent_path().extension() == ".app") {
        layout.inBundle = true;
        layout.bundlePath = dir.parent_path().parent_path().string();
        layout.resourcesPath = (dir.parent_path() / "Resources").string();
    } else {
        layout.bundlePath = dir.string();
        layout.resourcesPath = dir.string();
    }
    return layout;
}

std::optional<BundleLayout> MainBundle() {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    return LayoutForExecutable(exe.string());
}

std::optional<std::string> MainBundleResource(const std::string& name, const std::string& subfolder,
                                              std::string* why) {
    auto bundle = MainBundle();
    if (!bundle || name.empty()) {
        // An empty name is reported first, even when the bundle is missing too.
        if (why != nullptr) *why = name.empty() ? "no resource name" : "the running program cannot be found";
        return std::nullopt;
    }
    std::string path = bundle->resourcesPath + "/";
    if (!subfolder.empty()) path += subfolder + "/";
    path += name;
    // Looked for as every file named by its path is read (the bundle may lie in a folder another
    // user controls): reached by the walk, a regular file with one link of a trusted owner.
    std::string refusal;
    const int fd = homefiles::OpenFileAtPath(path, &refusal);
    if (fd < 0) {
        if (why != nullptr)
            *why = homefiles::ShownPath(path) + ": " +
                   (refusal.empty() ? std::string(std::strerror(errno)) : homefiles::OneLine(refusal));
        return std::nullopt;
    }
    ::close(fd);
    return path;
}

}  // namespace lumaris::platform
