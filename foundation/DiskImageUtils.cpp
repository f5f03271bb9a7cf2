/*
 * Drives the disk-image tool as a child process to attach and detach volumes, and turns its exit
 * status into a result and a readable reason. Both attach functions go through RunToolForReason,
 * which captures the tool's output in memory. When the attach fails, MountDMG asks the tool for
 * its attached images and searches that list with FindMountPointInInfo, whereas MountDMGFile
 * simply fails. A failed attach can leave mountedHere unwritten, so callers must look at the
 * return value first.
 */
#include "foundation/DiskImageUtils.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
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
    // Works on the text alone, without looking at links: "/a/./b/../c.dmg/" becomes "/a/c.dmg",
    // while "/" stays as it is.
    std::string out = std::filesystem::path(path).lexically_normal().string();
    while (out.size() > 1 && out.back() == '/')
        out.pop_back();
    return out;
}

// How much of the tool's output is kept for its reason.
constexpr size_t kReasonBytes = 2048;

// Runs the tool as RunToolQuietly does, its output kept in a memory file: the exit status (-1 not
// started or not ended normally, -2 past the bound, ended with its group) and, when it failed, its
// last line as the reason.
int RunToolForReason(const std::vector<std::string>& argv, int timeoutMs, std::string& reason) {
    namespace platform = lumaris::platform;
    reason.clear();
    // Unlike a pipe, a memory file cannot fill up and stall the tool while this function only
    // waits for it to end.
    const int output = ::memfd_create("tool-output", MFD_CLOEXEC);
    if (output < 0) {
        reason = std::string("cannot keep the tool's output: ") + std::strerror(errno);
        // The tool still runs when its output cannot be kept, so reason may be set although the
        // status is 0.
        return platform::RunToolQuietly(argv, timeoutMs);
    }
    platform::SpawnOptions options;
    options.stdinFromNull = true;
    options.outputFd = output;
    options.ownGroup = true;
    const platform::Spawned child = platform::SpawnProgram(argv, options);
    const int status = platform::EndToolWithin(child, timeoutMs);
    // Tested first, since a tool that never started also has a negative status and would be
    // reported as not ending normally.
    if (!child.ok()) {
        reason = "cannot run " + argv[0] + ": " + platform::SpawnFailureText(child);
    } else if (status == -2) {
        reason = platform::ToolBoundText(argv[0], std::chrono::milliseconds(timeoutMs));
    } else if (status != 0) {
        const off_t size = ::lseek(output, 0, SEEK_END);
        // Only the tail is read: 5000 bytes of output give from = 2952 and a 2048-byte text. A
        // failed lseek gives -1, hence an empty text.
        const off_t from = size > static_cast<off_t>(kReasonBytes) ? size - static_cast<off_t>(kReasonBytes) : 0;
        std::string text(static_cast<size_t>(size > from ? size - from : 0), '\0');
        const ssize_t got = text.empty() ? 0 : ::pread(output, text.data(), text.size(), from);
        text.resize(got > 0 ? static_cast<size_t>(got) : 0);
        while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
        // Trailing newlines are gone by now, so "a\nb\n" yields "b" and not an empty last line.
        const size_t line = text.find_last_of('\n');
        reason = line == std::string::npos ? text : text.substr(line + 1);
        if (reason.empty())
            reason = status < 0 ? argv[0] + " did not end normally" : argv[0] + " failed with status " + std::to_string(status);
    }
    ::close(output);
    return status;
}

}  // namespace

// The first image with a matching path decides: if it has no mount point, later entries are not
// tried. Within it, the first entity with a text "mount-point" decides, and an empty one gives
// false.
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
              bool& mountedHere, oobe::Logger* logger, std::string* why) {
    namespace platform = lumaris::platform;
    const std::string tool = platform::diskimage::HdiutilPath();
    std::string reason;
    const int attached = RunToolForReason({tool, "attach", imagePath, "-noverify", "-noautoopen", "-nobrowse",
                                           "-noautofsck", "-readonly", "-quiet", "-mountpoint", mountPoint},
                                          kToolBoundMs, reason);
    // Kept even if the lookup below succeeds, so a reason here does not mean that the mount
    // failed.
    if (why) *why = reason;
    if (attached == 0) {
        usedMountPoint = mountPoint;
        mountedHere = true;
        return !usedMountPoint.empty();
    }
    Report(logger, 50, kTag, "NOTE Failed to mount the package dmg. checking if already mounted...");
    usedMountPoint.clear();

    auto info = platform::RunToolForOutput({tool, "info", "-plist"});
    if (!info.started || info.exitStatus != 0) {
        Report(logger, 50, kTag, "Error Failed to find the already mounted location ....%s%s",
               info.why.empty() ? "" : " ", info.why.c_str());
        return false;
    }
    std::string found;
    if (!FindMountPointInInfo(info.output, imagePath, found)) return false;
    usedMountPoint = found;
    // Tells the caller that the volume was attached before this call, and so may be in use by
    // someone else.
    mountedHere = false;
    return !usedMountPoint.empty();
}

std::string OpenFilePath(int fd) {
    // The process number is spelled out because "/proc/self" would mean the child itself in the
    // child. Process 412 with descriptor 7 gives "/proc/412/fd/7", which works only while the
    // descriptor stays open.
    return "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(fd);
}

bool MountDMGFile(int imageFd, const std::string& imageName, const std::string& mountPoint,
                  std::string& usedMountPoint, bool& mountedHere, oobe::Logger* logger, std::string* why) {
    namespace platform = lumaris::platform;
    usedMountPoint.clear();
    if (imageFd < 0) {
        if (why) *why = "no open image";
        return false;
    }
    std::string reason;
    const int attached = RunToolForReason(
        {platform::diskimage::HdiutilPath(), "attach", OpenFilePath(imageFd), "-noverify", "-noautoopen", "-nobrowse",
         "-noautofsck", "-readonly", "-quiet", "-mountpoint", mountPoint},
        kToolBoundMs, reason);
    if (why) *why = reason;
    if (attached != 0) {
        Report(logger, 50, kTag, "Error Failed to mount the package dmg %s: %s", imageName.c_str(), reason.c_str());
        return false;
    }
    usedMountPoint = mountPoint;
    mountedHere = true;
    return !usedMountPoint.empty();
}

bool UnmountDMG(const std::string& mountPoint, oobe::Logger* logger) {
    namespace platform = lumaris::platform;
    // Any status but 0 counts as failure, a time-out included.
    if (platform::RunToolQuietly({platform::diskimage::HdiutilPath(), "detach", mountPoint, "-quiet"}, kToolBoundMs) == 0)
        return true;
    Report(logger, 50, kTag, "Error Failed to unmount");
    return false;
}

}  // namespace OOBEUtils
