#pragma once
// The kernel's mount table (/proc/self/mountinfo) and the facts of the volume behind a path.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace lumaris::platform::diskimage {

struct MountInfoEntry {
    std::string mountPoint;  // unescaped
    std::string fsType;
    std::string source;
    std::string device;        // "major:minor"
    std::string superOptions;  // the file system's own options ("ro,user_id=1000,...")
    uint64_t mountId = 0;      // the kernel's id of the mount
};

// A FUSE volume's reader: the user and group it is served to (its "user_id=" and "group_id="
// options); only that user may read it, not even root.
struct VolumeReader {
    unsigned uid = 0;
    unsigned gid = 0;
};

// Entries of a mountinfo text in order; malformed lines are skipped.
std::vector<MountInfoEntry> ParseMountInfo(const std::string& text);
// The running process's mountinfo text (empty when it cannot be read).
std::string ReadMountInfo();
// The mount that holds an absolute, resolved path: the longest mount point that is the path or one
// of its parents; of equal ones the last (the one mounted over the others).
std::optional<MountInfoEntry> MountHolding(const std::vector<MountInfoEntry>& table, const std::string& path);
// The last mount at exactly mountPoint (the one on top); nothing when none.
std::optional<MountInfoEntry> MountAt(const std::vector<MountInfoEntry>& table, const std::string& mountPoint);
// Whom a FUSE mount serves; nothing for any other mount or when its options do not say.
std::optional<VolumeReader> FuseReaderOf(const MountInfoEntry& entry);
// Mounted from another machine: a source "host:/path" or "//host/share", or a network file system.
bool IsNetworkMount(const MountInfoEntry& entry);
// The kernel's removable flag of the block device that holds path (a partition asks its disk).
bool DeviceRemovable(const std::string& path);
// The same for a mount of the table, from its device number alone: nothing on the mount is asked,
// so a volume whose server does not answer holds nothing up.
bool DeviceRemovable(const MountInfoEntry& entry);
bool DeviceNumberRemovable(unsigned majorNumber, unsigned minorNumber);

}  // namespace lumaris::platform::diskimage
