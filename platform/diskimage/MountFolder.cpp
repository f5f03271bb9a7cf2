/*
 * Makes a mount folder through homefiles::MadeFolder and hands out a descriptor of what is mounted
 * on it only after checking that against the image registry. The folder is opened by name below
 * its held parent, and the device and mount id the kernel reports are compared with the recorded
 * ones. The volume must therefore be both mounted and recorded before OpenVolume can succeed.
 */
#include "platform/diskimage/MountFolder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/diskimage/ImageRegistry.h"

namespace lumaris::platform::diskimage {
namespace {

// Sets errno last, since assigning the text may allocate and change it. Callers close their
// descriptor before calling this, so close cannot overwrite errno either.
bool Fails(std::string* why, const std::string& text, int error) {
    if (why) *why = text;
    errno = error;
    return false;
}

}  // namespace

MountFolder MountFolder::Make(const std::string& temporaryFolder, const std::string& name, mode_t mode,
                              std::string* why) {
    MountFolder made;
    made.folder_ = homefiles::MadeFolder::Make(temporaryFolder, name, mode, "a mount folder", why);
    return made;
}

MountFolder MountFolder::MakeInSystemTemporaryFolder(const std::string& name, mode_t mode, std::string* why) {
    MountFolder made;
    made.folder_ = homefiles::MadeFolder::MakeInSystemTemporaryFolder(name, mode, "a mount folder", why);
    return made;
}

// The answer holds for the moment of the check only, as the descriptor is closed again; a caller
// that goes on to read the volume needs OpenVolume's descriptor.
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
    // A failed listing leaves the list empty and so ends below as "no volume is recorded" with
    // ENOENT.
    ListAttachedImages(images, error);
    const AttachedImage* record = nullptr;
    for (const auto& image : images)
        if (image.mounted && image.mountPoint == path()) record = &image;
    if (record == nullptr) return Fails(why, "no volume is recorded at " + path(), ENOENT), -1;
    // Crosses into what is mounted on the folder; nothing of the volume is asked (its server may be
    // another user's).
    const int fd =
        ::openat(folder_.parentFd(), folder_.name().c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct statx sx {};
    // AT_EMPTY_PATH makes statx describe fd itself, and the mask 0 still yields the device and
    // mount id.
    if (fd < 0 || ::statx(fd, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, 0, &sx) != 0) {
        if (fd >= 0) ::close(fd);
        return Fails(why, "the mount folder is gone from its temporary folder", ENOENT), -1;
    }
    const dev_t shown = ::makedev(sx.stx_dev_major, sx.stx_dev_minor);
    // A recorded mount id of 0 leaves the decision to the device alone. With a recorded id, say
    // 57, the kernel must report an id and it must be 57.
    const bool same =
        shown == static_cast<dev_t>(record->device) &&
        (record->mountId == 0 || ((sx.stx_mask & STATX_MNT_ID) != 0 && sx.stx_mnt_id == record->mountId));
    if (!same) {
        ::close(fd);
        return Fails(why, "the volume recorded at " + path() + " is not mounted on the folder made", EPERM),
               -1;
    }
    return fd;
}

bool MountFolder::Remove() {
    return folder_.Remove();
}

}  // namespace lumaris::platform::diskimage
