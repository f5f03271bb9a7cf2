/*
 * Ties an flock to the lifetime of a path object. Both constructors pass an open folder and a name
 * to fs::trylockAt; the destructor closes what was obtained. Only the constructor given a folder
 * descriptor fills parent_, which removeFolder needs, so an object locked by path alone cannot
 * remove its folder.
 */
#include "vantrel/core/filesystem/LockedPath.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "platform/ownfiles/OwnFiles.h"
#include "vantrel/core/filesystem/FileSystem.h"
#include "vantrel/core/types/Log.h"

namespace vantrel {

LockedPath::LockedPath(Path&& path) : Path(std::move(path)) {
    if (empty()) return;
    // A folder is opened itself as the SDK's own; anything else below its folder opened so.
    int folder = lumaris::platform::ownfiles::OpenOwnFolder(string(), 0700, false);
    std::string name = ".";
    // ENOTDIR means that the path is there but is no folder: for /w/f the folder /w is opened and
    // "f" locked in it. A folder is locked as "." within itself.
    if (folder < 0 && errno == ENOTDIR) {
        folder = lumaris::platform::ownfiles::OpenOwnFolder(parentPath().string(), 0700, false);
        name = filename();
    }
    if (folder < 0) {
        const int error = errno;
        errno = 0;
        // A missing path is an expected case and leaves the object without a lock, silently.
        if (error != ENOENT)
            VANTREL_LOGF(warn, "fs", "cannot lock: errno=%d path=%s", error, string().c_str());
        return;
    }
    // trylockAt opens a new descriptor, so closing folder afterwards does not release the lock.
    fs::trylockAt(folder, name, *this, true, descriptor_, locked_);
    ::close(folder);
}

LockedPath::LockedPath(int folderFd, const std::string& name, Path&& path) : Path(std::move(path)), name_(name) {
    // Duplicated because the caller keeps folderFd and may close it. Should this fail, parent_ is
    // -1 and removeFolder refuses.
    if (fs::trylockAt(folderFd, name, *this, true, descriptor_, locked_))
        parent_ = ::fcntl(folderFd, F_DUPFD_CLOEXEC, 0);
}

LockedPath::LockedPath(LockedPath&& other) noexcept
    : Path(std::move(other)),
      descriptor_(other.descriptor_),
      locked_(other.locked_),
      parent_(other.parent_),
      name_(std::move(other.name_)) {
    // Without this reset both destructors would close the same descriptors.
    other.descriptor_ = -1;
    other.locked_ = false;
    other.parent_ = -1;
}

LockedPath::~LockedPath() {
    if (descriptor_ != -1) fs::unlock(*this, descriptor_);
    if (parent_ != -1) ::close(parent_);
}

// Device and inode numbers identify a folder whatever its name. If the locked "0" was renamed and
// a new "0" made, the numbers differ and the new one stays.
bool LockedPath::removeFolder() const {
    struct stat held {};
    struct stat named {};
    if (parent_ < 0 || descriptor_ < 0 || ::fstat(descriptor_, &held) != 0 ||
        ::fstatat(parent_, name_.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(named.st_mode) ||
        named.st_dev != held.st_dev || named.st_ino != held.st_ino)
        return false;
    return ::unlinkat(parent_, name_.c_str(), AT_REMOVEDIR) == 0;
}

LockedPath& LockedPath::swap(LockedPath& other) {
    // Only the Path parts are moved, through casts, since assignment of LockedPath itself is
    // deleted.
    Path mine(std::move(static_cast<Path&>(*this)));
    static_cast<Path&>(*this) = std::move(static_cast<Path&>(other));
    static_cast<Path&>(other) = std::move(mine);
    std::swap(descriptor_, other.descriptor_);
    std::swap(locked_, other.locked_);
    std::swap(parent_, other.parent_);
    std::swap(name_, other.name_);
    return *this;
}

}  // namespace vantrel
