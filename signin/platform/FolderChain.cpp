#include "signin/platform/FolderChain.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace orvex::zol::internal {

int OpenFolderChain(const std::string& base, const std::vector<std::string>& components, mode_t mode,
                    const std::optional<FolderOwner>& owner) {
    if (base.empty()) {
        errno = ENOENT;
        return -1;
    }
    int dir = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (const auto& name : components) {
        if (dir < 0) return -1;
        bool created = ::mkdirat(dir, name.c_str(), mode) == 0;
        int next = -1;
        if (created || errno == EEXIST) {
            next = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        }
        int saved = errno;
        ::close(dir);
        dir = next;
        if (dir >= 0 && created) {
            bool ok = ::fchmod(dir, mode) == 0;
            if (ok && owner && ::geteuid() == 0) ok = ::fchown(dir, owner->uid, owner->gid) == 0;
            if (!ok) {
                saved = errno;
                ::close(dir);
                dir = -1;
            }
        }
        errno = saved;
    }
    return dir;
}

}  // namespace orvex::zol::internal
