#include "platform/diskimage/MountedVolumes.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <fstream>
#include <sstream>

#include "platform/diskimage/ImageRegistry.h"
#include "platform/folders/Profile.h"

namespace lumaris::platform::diskimage {
namespace {

std::string StripSlashes(std::string p) {
    while (p.size() > 1 && p.back() == '/')
        p.pop_back();
    return p;
}

std::string LastComponent(const std::string& path) {
    auto slash = path.find_last_of('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    return name.empty() ? path : name;
}

bool IsOctal(char c) {
    return c >= '0' && c <= '7';
}

// /proc/self/mounts writes blanks, tabs, newlines and backslashes as octal escapes.
std::string Unescape(const std::string& field) {
    std::string out;
    for (size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size() && IsOctal(field[i + 1]) && IsOctal(field[i + 2]) &&
            IsOctal(field[i + 3])) {
            out.push_back(static_cast<char>(std::stoi(field.substr(i + 1, 3), nullptr, 8)));
            i += 3;
        } else {
            out.push_back(field[i]);
        }
    }
    return out;
}

// The kernel's removable flag of the block device behind a mount point (a partition asks its disk).
bool DeviceRemovable(const std::string& mountPoint) {
    struct stat st {};
    if (::stat(mountPoint.c_str(), &st) != 0 || major(st.st_dev) == 0) return false;
    const std::string dev =
        "/sys/dev/block/" + std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev));
    for (const std::string& file : {dev + "/removable", dev + "/../removable"}) {
        std::ifstream in(file);
        int flag = 0;
        if (in >> flag) return flag == 1;
    }
    return false;
}

void AddSystemMounts(std::vector<MountedVolume>& out) {
    std::ifstream in("/proc/self/mounts");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string device, mountPoint;
        if (!(fields >> device >> mountPoint)) continue;
        std::string path = StripSlashes(Unescape(mountPoint));
        out.push_back({path, LastComponent(path), DeviceRemovable(path)});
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
            if (v["removable"].isBool()) vol.removable = v["removable"].asBool();
            out.push_back(vol);
        }
    } else {
        AddSystemMounts(out);
    }
    std::vector<AttachedImage> images;
    std::string error;
    ListAttachedImages(images, error);
    for (const auto& img : images) {
        bool listed = false;
        for (const auto& v : out)
            listed = listed || v.path == img.mountPoint;
        if (!listed) out.push_back({img.mountPoint, LastComponent(img.mountPoint), true});
    }
    return out;
}

}  // namespace lumaris::platform::diskimage
