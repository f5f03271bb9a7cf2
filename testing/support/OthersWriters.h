#pragma once
// Who else may write a folder: a user its access list names; groups that hold a user besides root,
// or none.
#include <grp.h>
#include <pwd.h>
#include <sys/types.h>
#include <sys/xattr.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace lumaris::testing {

// Writes path's access list as the raw attribute the kernel reads (no tool on the machine needed):
// owner rwx, the one named entry (tag 0x02 a user, 0x08 a group) rwx, owning group r-x, mask rwx (what
// the group bits show), others r-x; in the kernel's order.
inline bool WriteAccessList(const std::string& path, uint16_t namedTag, uint32_t id) {
    struct Entry {
        uint16_t tag;
        uint16_t perm;
        uint32_t id;
    };
    const uint32_t version = 2;
    std::vector<Entry> entries{{0x01, 7, 0xFFFFFFFF}};
    if (namedTag == 0x02) entries.push_back({0x02, 7, id});
    entries.push_back({0x04, 5, 0xFFFFFFFF});
    if (namedTag == 0x08) entries.push_back({0x08, 7, id});
    entries.push_back({0x10, 7, 0xFFFFFFFF});
    entries.push_back({0x20, 5, 0xFFFFFFFF});
    std::string value(reinterpret_cast<const char*>(&version), sizeof version);
    value.append(reinterpret_cast<const char*>(entries.data()), entries.size() * sizeof(Entry));
    return ::setxattr(path.c_str(), "system.posix_acl_access", value.data(), value.size(), 0) == 0;
}

// Lets uid write folder through its access list.
inline bool GrantWriteToUser(const std::string& folder, uint32_t uid) { return WriteAccessList(folder, 0x02, uid); }

// Lets group gid write path (a file or folder) through its access list, as "setfacl -m g:<gid>:rwx"
// does.
inline bool GrantWriteToGroup(const std::string& path, uint32_t gid) { return WriteAccessList(path, 0x08, gid); }

// A group (not root's) that holds a user other than root: a member the group database lists, or
// else some user's primary group.
inline std::optional<gid_t> GroupWithAMember() {
    std::optional<gid_t> found;
    ::setgrent();
    while (const struct group* gr = ::getgrent()) {
        for (char** member = gr->gr_mem; !found && gr->gr_gid != 0 && member && *member; ++member)
            if (std::string(*member) != "root") found = gr->gr_gid;
        if (found) break;
    }
    ::endgrent();
    if (found) return found;
    // No group lists a member: a user's primary group holds that user as well.
    ::setpwent();
    while (const struct passwd* pw = ::getpwent()) {
        if (pw->pw_uid != 0 && pw->pw_gid != 0) {
            found = pw->pw_gid;
            break;
        }
    }
    ::endpwent();
    return found;
}

// A group (not root's) the group database lists that holds no user: no member, and no user's
// primary group.
inline std::optional<gid_t> GroupHoldingNoUser() {
    std::vector<gid_t> primary;
    ::setpwent();
    while (const struct passwd* pw = ::getpwent())
        primary.push_back(pw->pw_gid);
    ::endpwent();
    std::optional<gid_t> found;
    ::setgrent();
    while (const struct group* gr = ::getgrent()) {
        const bool members = gr->gr_mem != nullptr && *gr->gr_mem != nullptr;
        bool someonesPrimary = false;
        for (const gid_t gid : primary)
            someonesPrimary = someonesPrimary || gid == gr->gr_gid;
        if (gr->gr_gid != 0 && !members && !someonesPrimary) {
            found = gr->gr_gid;
            break;
        }
    }
    ::endgrent();
    return found;
}

}  // namespace lumaris::testing
