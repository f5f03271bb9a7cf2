/*
 * Builds the volume list from one base source, then appends attached images whose mount point is
 * not in it yet. An array in the profile replaces the kernel's table entirely, even when it is
 * empty. Duplicates are found by comparing path strings, which is why base paths are stripped of
 * trailing slashes first.
 */
#include "platform/diskimage/MountedVolumes.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <fstream>
#include <sstream>

#include "platform/diskimage/ImageRegistry.h"
#include "platform/diskimage/MountInfo.h"
#include "platform/folders/Profile.h"

namespace lumaris::platform::diskimage {
namespace {

std::string StripSlashes(std::string p) {
    // Stops at one character so that "/" stays "/" and does not become empty.
    while (p.size() > 1 && p.back() == '/')
        p.pop_back();
    return p;
}

std::string LastComponent(const std::string& path) {
    auto slash = path.find_last_of('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    // The root has nothing after its slash, so its name is "/" itself.
    return name.empty() ? path : name;
}

void AddSystemMounts(std::vector<MountedVolume>& out) {
    for (const auto& entry : ParseMountInfo(ReadMountInfo())) {
        std::string path = StripSlashes(entry.mountPoint);
        out.push_back({path, LastComponent(path), DeviceRemovable(entry)});
    }
}

}  // namespace

std::vector<MountedVolume> MountedVolumes() {
    std::vector<MountedVolume> out;
    auto profile = Profile::Current();
    const Json::Value& table = profile->Raw()["volumes"];
    if (table.isArray()) {
        for (const auto& v : table) {
            if (!v.isObject() || !v["mountPoint"].isString()) continue;
            if (v.get("hidden", false).asBool()) continue;
            MountedVolume vol;
            vol.path = StripSlashes(profile->SystemPath(v["mountPoint"].asString()));
            vol.name = v["name"].isString() ? v["name"].asString() : LastComponent(vol.path);
            // Without a boolean in the table the flag stays unset, meaning unknown, not false.
            if (v["removable"].isBool()) vol.removable = v["removable"].asBool();
            out.push_back(vol);
        }
    } else {
        AddSystemMounts(out);
    }
    std::vector<AttachedImage> images;
    std::string error;
    // When the listing fails the image list is empty and the base volumes are still returned.
    ListAttachedImages(images, error);
    for (const auto& img : images) {
        bool listed = false;
        // Checks the growing list, so two images recorded at one mount point appear once.
        for (const auto& v : out)
            listed = listed || v.path == img.mountPoint;
        if (!listed) out.push_back({img.mountPoint, LastComponent(img.mountPoint), true});
    }
    return out;
}

}  // namespace lumaris::platform::diskimage
