/*
 * Parses the kernel's mount table into entries and answers questions about them: which mount
 * covers a path, whom a FUSE volume serves, whether a mount is networked or removable.
 * ReadMountInfo supplies the text, ParseMountInfo turns it into a table, and the look-ups take
 * that table or one entry and keep no state. They rely on table order, a later line counting as
 * mounted over an earlier one. Both DeviceRemovable forms end in the same sysfs look-up by device
 * number.
 */
#include "platform/diskimage/MountInfo.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/homefiles/HeldFolder.h"

namespace lumaris::platform::diskimage {
namespace {

bool IsOctal(char c) { return c >= '0' && c <= '7'; }

// The kernel writes blanks, tabs, newlines and backslashes as octal escapes.
std::string Unescape(const std::string& field) {
    std::string out;
    for (size_t i = 0; i < field.size(); ++i) {
        // Needs three octal digits after the backslash; anything else is copied unchanged. "\040"
        // gives (0 << 6) | (4 << 3) | 0 = 32, a blank.
        if (field[i] == '\\' && i + 3 < field.size() && IsOctal(field[i + 1]) && IsOctal(field[i + 2]) &&
            IsOctal(field[i + 3])) {
            out.push_back(static_cast<char>(((field[i + 1] - '0') << 6) | ((field[i + 2] - '0') << 3) |
                                            (field[i + 3] - '0')));
            // Skips the three digits; the loop's own step skips the backslash.
            i += 3;
        } else {
            out.push_back(field[i]);
        }
    }
    return out;
}

// The "/" required after the prefix keeps "/media/disk" from holding "/media/disk2/a". The root is
// handled apart because it already ends in that slash.
bool Holds(const std::string& mountPoint, const std::string& path) {
    if (mountPoint == "/") return !path.empty() && path.front() == '/';
    return path == mountPoint || (path.size() > mountPoint.size() && path.compare(0, mountPoint.size(), mountPoint) == 0 &&
                                  path[mountPoint.size()] == '/');
}

}  // namespace

std::vector<MountInfoEntry> ParseMountInfo(const std::string& text) {
    std::vector<MountInfoEntry> out;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        // id parent major:minor root mount-point options [optional fields...] - type source super-options
        std::istringstream fields(line);
        std::vector<std::string> f;
        for (std::string word; fields >> word;) f.push_back(word);
        // The number of optional fields varies, so the separator is searched for, starting after
        // the six fixed fields. With one optional field at index 6 the "-" is at 7 and the type at
        // 8.
        size_t dash = 6;
        while (dash < f.size() && f[dash] != "-") ++dash;
        // Only the type must follow the separator; a missing source or missing super-options
        // become empty strings below.
        if (f.size() < 6 || dash + 1 >= f.size()) continue;
        MountInfoEntry entry;
        entry.mountId = std::strtoull(f[0].c_str(), nullptr, 10);
        // Unescaped only after the line was split, or a blank inside a mount point would cut the
        // field in two.
        entry.mountPoint = Unescape(f[4]);
        entry.fsType = Unescape(f[dash + 1]);
        entry.source = dash + 2 < f.size() ? Unescape(f[dash + 2]) : "";
        entry.device = f[2];
        entry.superOptions = dash + 3 < f.size() ? Unescape(f[dash + 3]) : "";
        out.push_back(entry);
    }
    return out;
}

std::optional<MountInfoEntry> MountAt(const std::vector<MountInfoEntry>& table, const std::string& mountPoint) {
    std::optional<MountInfoEntry> found;
    for (const auto& entry : table)
        if (entry.mountPoint == mountPoint) found = entry;
    return found;
}

std::optional<VolumeReader> FuseReaderOf(const MountInfoEntry& entry) {
    // Accepts "fuse" and subtypes such as "fuse.squashfuse"; the dot keeps out other types that
    // merely start alike, such as "fusectl".
    if (entry.fsType != "fuse" && entry.fsType.rfind("fuse.", 0) != 0) return std::nullopt;
    std::optional<unsigned> uid, gid;
    std::istringstream options(entry.superOptions);
    for (std::string option; std::getline(options, option, ',');) {
        const size_t eq = option.find('=');
        if (eq == std::string::npos) continue;
        const std::string key = option.substr(0, eq), value = option.substr(eq + 1);
        // Lets only digits reach stoul, which would throw on text without a number and accept a
        // minus sign. Ten digits are enough for 4294967295, the largest 32-bit id; a larger value
        // such as 4294967296 is dropped by the range test below.
        if (value.empty() || value.find_first_not_of("0123456789") != std::string::npos || value.size() > 10) continue;
        const unsigned long number = std::stoul(value);
        if (number > 0xffffffffUL) continue;
        if (key == "user_id") uid = static_cast<unsigned>(number);
        if (key == "group_id") gid = static_cast<unsigned>(number);
    }
    // One id without the other is not enough, so no half-filled reader is returned.
    if (!uid || !gid) return std::nullopt;
    return VolumeReader{*uid, *gid};
}

std::string ReadMountInfo() {
    std::ifstream in("/proc/self/mountinfo");
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::optional<MountInfoEntry> MountHolding(const std::vector<MountInfoEntry>& table, const std::string& path) {
    std::optional<MountInfoEntry> best;
    // The >= lets a later mount at the same point replace the earlier one it covers; with > the
    // hidden mount would be returned.
    for (const auto& entry : table)
        if (Holds(entry.mountPoint, path) && (!best || entry.mountPoint.size() >= best->mountPoint.size()))
            best = entry;
    return best;
}

bool IsNetworkMount(const MountInfoEntry& entry) {
    static const char* const kNetworkTypes[] = {"afpfs", "smbfs", "cifs", "smb3", "nfs", "nfs4", "fuse.sshfs"};
    for (const char* type : kNetworkTypes)
        if (entry.fsType == type) return true;
    const std::string& s = entry.source;
    if (s.rfind("//", 0) == 0 && s.size() > 2) return true;
    const size_t colon = s.find(":/");
    // The first slash must come after the colon: "nas:/export" has them at 4 and 3 and counts as
    // remote, while "/dev/a:/b" starts with a slash and does not.
    return colon != std::string::npos && colon > 0 && s.find('/') > colon;
}

bool DeviceRemovable(const std::string& path) {
    // Reached as every folder a user names is (the walks), never by a link of another user's.
    const auto held = homefiles::HeldFolder::Open(path, {});
    struct stat st {};
    // A folder that cannot be held or examined counts as not removable.
    if (!held.ok() || ::fstat(held.fd(), &st) != 0) return false;
    return DeviceNumberRemovable(major(st.st_dev), minor(st.st_dev));
}

bool DeviceRemovable(const MountInfoEntry& entry) {
    unsigned majorNumber = 0, minorNumber = 0;
    if (std::sscanf(entry.device.c_str(), "%u:%u", &majorNumber, &minorNumber) != 2) return false;
    return DeviceNumberRemovable(majorNumber, minorNumber);
}

bool DeviceNumberRemovable(unsigned majorNumber, unsigned minorNumber) {
    // Major number 0 marks file systems without a block device of their own, such as tmpfs, so
    // sysfs has nothing to ask.
    if (majorNumber == 0) return false;
    const std::string dev = "/sys/dev/block/" + std::to_string(majorNumber) + ":" + std::to_string(minorNumber);
    // The first file that yields a number decides. A partition has no flag of its own, but its
    // sysfs entry is a link into its disk's folder, so ".." leads there: from 8:1 (sda1) to sda.
    for (const std::string& file : {dev + "/removable", dev + "/../removable"}) {
        std::ifstream in(file);
        int flag = 0;
        if (in >> flag) return flag == 1;
    }
    return false;
}

}  // namespace lumaris::platform::diskimage
