#pragma once
// The folder an image's volume is mounted at while a run reads it, made fresh in a temporary folder
// that no one but this process's user (or root) may change.
//
// The temporary folder is reached once (HeldFolder::Open: a link on the way only root's or this
// user's) and held. It is taken only when it is a folder of this process's user's or root's that its
// owner alone may write, or that is sticky; any other (another user's, writable by others and not
// sticky, reached through a link to another user's folder) is refused with a clear reason, and
// nothing is made. The new folder is made through the held folder (mkdirat), opened without following
// a link and given its mode through its descriptor (fchmod). It is removed through the held folder
// only while its name still holds that very folder (and it is empty, nothing mounted on it). Every
// step goes through the held folder, and the volume is read through the root OpenVolume hands out: a
// move of the temporary folder, or of a folder above it, moves nothing the run works on.
#include <sys/stat.h>
#include <sys/types.h>

#include <functional>
#include <string>

#include "platform/homefiles/HeldFolder.h"

namespace lumaris::platform::diskimage {

// Why a temporary folder (st: what its held descriptor shows) may not hold a mount folder; empty
// when it may.
std::string MountFolderParentRefusal(const struct stat& st);

class MountFolder {
public:
    // Makes the folder name (one component) in the temporary folder at temporaryFolder, given exactly
    // mode. Not ok() on failure, with errno set and why (when given) saying what.
    static MountFolder Make(const std::string& temporaryFolder, const std::string& name, mode_t mode,
                            std::string* why = nullptr);

    MountFolder() = default;
    ~MountFolder();
    MountFolder(MountFolder&& other) noexcept;
    MountFolder& operator=(MountFolder&& other) noexcept;
    MountFolder(const MountFolder&) = delete;
    MountFolder& operator=(const MountFolder&) = delete;

    bool ok() const { return parent_ >= 0; }
    // The folder's path as the kernel showed it once made: what the image tool is given.
    const std::string& path() const { return path_; }
    // Whether the volume the image registry records at path() is the one mounted on this very folder
    // (reached through the held temporary folder, whatever is at the path by now). why says what not.
    bool ShowsItsVolume(std::string* why = nullptr) const;
    // The volume's root as ShowsItsVolume finds it: a descriptor (O_PATH, close-on-exec) of what is
    // mounted on this very folder, reached through the held temporary folder, once it is the volume the
    // registry records there; the caller owns it. -1 (errno, why) otherwise.
    int OpenVolume(std::string* why = nullptr) const;
    // Removes the folder through the held temporary folder while its name holds the very folder made
    // (empty, nothing mounted on it). True when removed, or when nothing is at its name any more;
    // false with errno (EBUSY: something else there, or a volume still on it) when it stays.
    bool Remove();

private:
    int parent_ = -1;  // the temporary folder, held
    std::string name_;
    std::string path_;
    homefiles::FileIdentity identity_;
    bool removed_ = false;
};

namespace testhooks {
// Runs once the mount folder is made and before it is opened and given its mode (path: where it was
// made). nullptr removes it.
void SetAfterMountFolderMade(std::function<void(const std::string& path)> hook);
}  // namespace testhooks

}  // namespace lumaris::platform::diskimage
