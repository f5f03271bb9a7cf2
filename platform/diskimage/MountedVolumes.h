#pragma once
// The mounted volumes, as the file manager lists them: the profile's "volumes" table (mount points
// are macOS paths, placed under the system root) or, without one, the mounts of /proc/self/mounts;
// then every attached image not already listed. Hidden volumes are left out.
#include <optional>
#include <string>
#include <vector>

namespace lumaris::platform::diskimage {

struct MountedVolume {
    std::string path;               // mount point as the installer sees it, without a trailing "/"
    std::string name;               // the table's "name", else the mount point's last component
    std::optional<bool> removable;  // nothing when it cannot be told
};

std::vector<MountedVolume> MountedVolumes();

}  // namespace lumaris::platform::diskimage
