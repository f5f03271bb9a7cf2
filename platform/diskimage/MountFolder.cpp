#include "platform/diskimage/MountFolder.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/diskimage/ImageRegistry.h"

namespace lumaris::platform::diskimage {
namespace {

std::mutex hookLock;
std::function<void(const std::string&)> afterMadeHook;

std::string PathOf(int fd) {
    char buffer[PATH_MAX + 1];
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = ::readlink(link.c_str(), buffer, PATH_MAX);
    if (n <= 0 || buffer[0] != '/') return {};
    return std::string(buffer, static_cast<size_t>(n));
}

std::string Octal(mode_t mode) {
    char text[16];
    std::snprintf(text, sizeof text, "0%o", static_cast<unsigned>(mode & 07777));
    return text;
}

bool Fails(std::string* why, const std::string& text, int error) {
    if (why) *why = text;
    errno = error;
    return false;
}

}  // namespace

namespace testhooks {
void SetAfterMountFolderMade(std::function<void(const std::string&)> hook) {
    const std::lock_guard<std::mutex> guard(hookLock);
    afterMadeHook = std::move(hook);
}
}  // namespace testhooks

std::string MountFolderParentRefusal(const struct stat& st) {
    if (!S_ISDIR(st.st_mode)) return "not a folder";
    if (st.st_uid != ::geteuid() && st.st_uid != 0)
        return "user " + std::to_string(st.st_uid) + "'s folder, which that user may change";
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0)
        return "others may write it and it is not sticky (mode " + Octal(st.st_mode) + ")";
    return {};
}

MountFolder MountFolder::Make(const std::string& temporaryFolder, const std::string& name, mode_t mode,
                              std::string* why) {
    MountFolder made;
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
        Fails(why, "not a folder name: " + name, EINVAL);
        return made;
    }
    std::string reason;
    homefiles::HeldFolder held = homefiles::HeldFolder::Open(temporaryFolder, {}, &reason);
    struct stat st {};
    if (!held.ok() || ::fstat(held.fd(), &st) != 0) {
        const int error = errno;
        Fails(why,
              "cannot reach the temporary folder " + temporaryFolder + ": " +
                  (reason.empty() ? std::string(std::strerror(error)) : reason + ": " + std::strerror(error)),
              error);
        return made;
    }
    reason = MountFolderParentRefusal(st);
    if (!reason.empty()) {
        Fails(why, "the temporary folder " + temporaryFolder + " is refused for a mount folder: " + reason,
              EPERM);
        return made;
    }
    // The folder held from here on, as this process (it is this user's or root's, and none but they
    // may change what is in it).
    const int parent = ::fcntl(held.fd(), F_DUPFD_CLOEXEC, 3);
    if (parent < 0) {
        Fails(why, std::string("cannot hold the temporary folder: ") + std::strerror(errno), errno);
        return made;
    }
    if (::mkdirat(parent, name.c_str(), 0700) != 0) {
        const int error = errno;
        ::close(parent);
        Fails(why, "cannot make " + temporaryFolder + "/" + name + ": " + std::strerror(error), error);
        return made;
    }
    std::function<void(const std::string&)> hook;
    {
        const std::lock_guard<std::mutex> guard(hookLock);
        hook = afterMadeHook;
    }
    if (hook) hook(PathOf(parent) + "/" + name);
    const int folder = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat mine {};
    int error = 0;
    if (folder < 0 || ::fstat(folder, &mine) != 0)
        error = errno;
    else if (mine.st_uid != ::geteuid())
        error = EPERM;
    else if (::fchmod(folder, mode) != 0)
        error = errno;
    if (error != 0) {
        if (folder >= 0) ::close(folder);
        ::close(parent);
        Fails(why, "cannot open the folder made at " + temporaryFolder + "/" + name + ": " + std::strerror(error),
              error);
        return made;
    }
    made.parent_ = parent;
    made.name_ = name;
    made.identity_ = homefiles::IdentityOf(mine);
    made.path_ = PathOf(folder);
    ::close(folder);
    if (made.path_.empty()) {
        made.Remove();
        made = MountFolder();
        Fails(why, "cannot tell where " + temporaryFolder + "/" + name + " is", ENOENT);
    }
    return made;
}

MountFolder::~MountFolder() {
    if (parent_ >= 0) ::close(parent_);
}

MountFolder::MountFolder(MountFolder&& other) noexcept
    : parent_(std::exchange(other.parent_, -1)),
      name_(std::move(other.name_)),
      path_(std::move(other.path_)),
      identity_(other.identity_),
      removed_(other.removed_) {}

MountFolder& MountFolder::operator=(MountFolder&& other) noexcept {
    if (this != &other) {
        if (parent_ >= 0) ::close(parent_);
        parent_ = std::exchange(other.parent_, -1);
        name_ = std::move(other.name_);
        path_ = std::move(other.path_);
        identity_ = other.identity_;
        removed_ = other.removed_;
    }
    return *this;
}

bool MountFolder::ShowsItsVolume(std::string* why) const {
    const int fd = OpenVolume(why);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

int MountFolder::OpenVolume(std::string* why) const {
    if (!ok()) return Fails(why, "no mount folder", EBADF), -1;
    std::vector<AttachedImage> images;
    std::string error;
    ListAttachedImages(images, error);
    const AttachedImage* record = nullptr;
    for (const auto& image : images)
        if (image.mounted && image.mountPoint == path_) record = &image;
    if (record == nullptr) return Fails(why, "no volume is recorded at " + path_, ENOENT), -1;
    // Crosses into what is mounted on the folder; nothing of the volume is asked (its server may be
    // another user's).
    const int fd = ::openat(parent_, name_.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct statx sx {};
    if (fd < 0 || ::statx(fd, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, 0, &sx) != 0) {
        if (fd >= 0) ::close(fd);
        return Fails(why, "the mount folder is gone from its temporary folder", ENOENT), -1;
    }
    const dev_t shown = ::makedev(sx.stx_dev_major, sx.stx_dev_minor);
    const bool same = shown == static_cast<dev_t>(record->device) &&
                      (record->mountId == 0 || ((sx.stx_mask & STATX_MNT_ID) != 0 && sx.stx_mnt_id == record->mountId));
    if (!same) {
        ::close(fd);
        return Fails(why, "the volume recorded at " + path_ + " is not mounted on the folder made", EPERM), -1;
    }
    return fd;
}

bool MountFolder::Remove() {
    if (!ok() || removed_) return true;
    struct stat st {};
    if (::fstatat(parent_, name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) return false;
        removed_ = true;
        return true;
    }
    // A volume still on it shows its own root here: another identity.
    if (!S_ISDIR(st.st_mode) || static_cast<uint64_t>(st.st_dev) != identity_.device ||
        static_cast<uint64_t>(st.st_ino) != identity_.inode) {
        errno = EBUSY;
        return false;
    }
    if (::unlinkat(parent_, name_.c_str(), AT_REMOVEDIR) != 0) return false;
    removed_ = true;
    return true;
}

}  // namespace lumaris::platform::diskimage
