#pragma once
// The folder an image's volume is mounted at while a run reads it, made fresh in a temporary folder
// that no one but this process's user (or root) may change.
//
// The folder is made, held and removed as every folder this process makes for itself in a temporary
// folder (homefiles::MadeFolder: the temporary folder reached once and held, refused when another user
// may change it, "the temporary folder <path> is refused for a mount folder: <reason>"; the folder made
// through it, given its mode through its descriptor, removed only while its name holds that very
// folder, empty, nothing mounted on it). The volume is read through the root OpenVolume hands out: a
// move of the temporary folder, or of a folder above it, moves nothing the run works on.
#include <sys/stat.h>
#include <sys/types.h>

#include <functional>
#include <string>

#include "platform/homefiles/MadeFolder.h"

namespace lumaris::platform::diskimage {

class MountFolder {
public:
    // Makes the folder name (one component) in the temporary folder at temporaryFolder, given exactly
    // mode. Not ok() on failure, with errno set and why (when given) saying what.
    static MountFolder Make(const std::string& temporaryFolder, const std::string& name, mode_t mode,
                            std::string* why = nullptr);
    // The same in the system root's temporary folder, made sticky when missing as kind 0's download
    // folder's is (homefiles::SystemTemporaryFolder).
    static MountFolder MakeInSystemTemporaryFolder(const std::string& name, mode_t mode,
                                                   std::string* why = nullptr);

    MountFolder() = default;

    bool ok() const { return folder_.ok(); }
    // The folder's path as the kernel showed it once made: what the image tool is given.
    const std::string& path() const { return folder_.path(); }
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
    homefiles::MadeFolder folder_;
};

}  // namespace lumaris::platform::diskimage
