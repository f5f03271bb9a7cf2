#include "foundation/DiskImageUtils.h"

#include <unistd.h>

#include <filesystem>

#include "foundation/FoundationLog.h"
#include "platform/diskimage/ImageRegistry.h"
#include "platform/plist/Plist.h"
#include "platform/process/Spawn.h"

namespace OOBEUtils {
namespace {

constexpr const char* kTag = "FileUtils";
// The image tool bounds its own waits (a volume must answer within 20 s); this is the caller's bound
// on the tool, should it not keep to them.
constexpr int kToolBoundMs = 120000;

// "." and ".." resolved and a trailing "/" removed, as the system's path standardisation does.
std::string Standardized(const std::string& path) {
    std::string out = std::filesystem::path(path).lexically_normal().string();
    while (out.size() > 1 && out.back() == '/')
        out.pop_back();
    return out;
}

}  // namespace

bool FindMountPointInInfo(const std::string& infoPlist, const std::string& imagePath,
                          std::string& mountPoint) {
    auto root = lumaris::platform::plist::Parse(infoPlist);
    if (!root || !root->isObject()) return false;
    const Json::Value& images = (*root)["images"];
    if (!images.isArray()) return false;
    const std::string wanted = Standardized(imagePath);
    for (const auto& image : images) {
        if (!image.isObject()) continue;
        const Json::Value& path = image["image-path"];
        if (!path.isString() || Standardized(path.asString()) != wanted) continue;
        const Json::Value& entities = image["system-entities"];
        if (!entities.isArray()) return false;
        for (const auto& entity : entities) {
            if (!entity.isObject()) continue;
            const Json::Value& point = entity["mount-point"];
            if (!point.isString()) continue;
            mountPoint = point.asString();
            return !mountPoint.empty();
        }
        return false;
    }
    return false;
}

bool MountDMG(const std::string& imagePath, const std::string& mountPoint, std::string& usedMountPoint,
              bool& mountedHere, oobe::Logger* logger) {
    namespace platform = lumaris::platform;
    const std::string tool = platform::diskimage::HdiutilPath();
    const int attached = platform::RunToolQuietly({tool, "attach", imagePath, "-noverify", "-noautoopen", "-nobrowse",
                                                   "-noautofsck", "-readonly", "-quiet", "-mountpoint", mountPoint},
                                                  kToolBoundMs);
    if (attached == 0) {
        usedMountPoint = mountPoint;
        mountedHere = true;
        return !usedMountPoint.empty();
    }
    Report(logger, 50, kTag, "NOTE Failed to mount the package dmg. checking if already mounted...");
    usedMountPoint.clear();

    auto info = platform::RunToolForOutput({tool, "info", "-plist"});
    if (!info.started || info.exitStatus != 0) {
        Report(logger, 50, kTag, "Error Failed to find the already mounted location ....");
        return false;
    }
    std::string found;
    if (!FindMountPointInInfo(info.output, imagePath, found)) return false;
    usedMountPoint = found;
    mountedHere = false;
    return !usedMountPoint.empty();
}

std::string OpenFilePath(int fd) {
    return "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(fd);
}

bool MountDMGFile(int imageFd, const std::string& imageName, const std::string& mountPoint,
                  std::string& usedMountPoint, bool& mountedHere, oobe::Logger* logger) {
    namespace platform = lumaris::platform;
    usedMountPoint.clear();
    if (imageFd < 0) return false;
    const int attached = platform::RunToolQuietly(
        {platform::diskimage::HdiutilPath(), "attach", OpenFilePath(imageFd), "-noverify", "-noautoopen", "-nobrowse",
         "-noautofsck", "-readonly", "-quiet", "-mountpoint", mountPoint},
        kToolBoundMs);
    if (attached != 0) {
        Report(logger, 50, kTag, "Error Failed to mount the package dmg %s", imageName.c_str());
        return false;
    }
    usedMountPoint = mountPoint;
    mountedHere = true;
    return !usedMountPoint.empty();
}

bool UnmountDMG(const std::string& mountPoint, oobe::Logger* logger) {
    namespace platform = lumaris::platform;
    if (platform::RunToolQuietly({platform::diskimage::HdiutilPath(), "detach", mountPoint, "-quiet"}, kToolBoundMs) == 0)
        return true;
    Report(logger, 50, kTag, "Error Failed to unmount");
    return false;
}

}  // namespace OOBEUtils
