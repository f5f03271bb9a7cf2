#pragma once
// A folder this process makes for itself in a temporary folder (an image's mount folder, a manifest
// run's download folder), and removes again: only what it made, by identity.
//
// The temporary folder is reached once (HeldFolder::Open: a link on the way only root's or this
// user's; the system root's through SystemTemporaryFolder, which makes it when missing) and held. It
// is taken only when it is a folder of this process's user's or root's that its owner alone may
// write, or that is sticky; any other (another user's, writable by others and not sticky, reached
// through a link to another user's folder) is refused with a clear reason, and nothing is made. The
// new folder is made through the held folder (mkdirat), opened without following a link, checked to
// be this user's, held, and given its mode through its descriptor (fchmod). A move of the temporary
// folder, or of a folder above it, moves nothing the run works on: every later step goes through the
// held folders, never through a path.
//
// Removal: Remove takes the folder (empty) through the held temporary folder only while its name
// still holds that very folder. RemoveWithContents first removes the tree below the held folder made,
// through descriptors only (never following a link, never crossing into another mount, at most
// kMaxDepth folders deep and kMaxEntries entries), then the folder as Remove does. Whatever else is at
// its name is left as it is.
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>

#include "platform/homefiles/HeldFolder.h"

namespace lumaris::platform::homefiles {

// Why a temporary folder (st: what its held descriptor shows) may not hold a folder this process
// makes for itself; empty when it may.
std::string TemporaryFolderRefusal(int fd, const struct stat& st);

// The system root's temporary folder ("<systemRoot>/tmp", "/tmp" without a profile), the one way every
// caller reaches it: held once reached (HeldFolder::Open: a link on the way only root's or this
// user's), and taken as found (callers judge whom it lets change it). When missing it is made,
// sticky and open to all (01777, given through its descriptor), by the walks' OpenFolderAt through the
// held system root, and only where the system root is this process's user's or root's and no one else
// may change it (a sticky one neither); nothing else is made. A system root that is not there is the
// profile's fault: nothing is made. Without make a missing one is only said (ENOENT). Not ok() on
// failure, with errno set and why (when given) saying what, naming the system root.
HeldFolder SystemTemporaryFolder(std::string* why = nullptr, bool make = true);

// What is said of a system root the profile names that is not there (the profile's fault: nothing is
// made in it or for it): "the system root <path> that the profile names is not there".
std::string SystemRootNotThere(const std::string& root);

// The system root the profile names, reached once (HeldFolder::Open) and held: the one way every caller
// learns whether it is there. Not ok() on failure, with errno set and why (when given) saying what:
// for one that is not there (ENOENT, ENOTDIR) SystemRootNotThere and the walk's reason ("the system
// root <path> that the profile names is not there: <first missing folder>: No such file or directory").
HeldFolder SystemRootFolder(std::string* why = nullptr);

// The system root's temporary folder for what this process keys, makes or opens in it (purpose names
// that in the refusal: "a mount folder", "pipe x"): SystemTemporaryFolder, refused as
// TemporaryFolderRefusal says ("the temporary folder <path> is refused for <purpose>: <reason>", errno
// EPERM). The one rule every such user of the folder keeps, a look that makes nothing (make false)
// too.
HeldFolder UsableSystemTemporaryFolder(const std::string& purpose, std::string* why = nullptr, bool make = true);

class MadeFolder {
public:
    static constexpr int kMaxDepth = 64;
    static constexpr size_t kMaxEntries = 100000;

    // Makes the folder name (one component) in the temporary folder at temporaryFolder, given exactly
    // mode. purpose names the folder in the refusal ("a mount folder": "the temporary folder <path>
    // is refused for a mount folder: <reason>"). Not ok() on failure, with errno set (EPERM for a
    // refused temporary folder) and why (when given) saying what.
    static MadeFolder Make(const std::string& temporaryFolder, const std::string& name, mode_t mode,
                           const std::string& purpose, std::string* why = nullptr);
    // The same in the system root's temporary folder (SystemTemporaryFolder: made sticky when missing).
    static MadeFolder MakeInSystemTemporaryFolder(const std::string& name, mode_t mode,
                                                  const std::string& purpose, std::string* why = nullptr);

    MadeFolder() = default;
    ~MadeFolder();
    MadeFolder(MadeFolder&& other) noexcept;
    MadeFolder& operator=(MadeFolder&& other) noexcept;
    MadeFolder(const MadeFolder&) = delete;
    MadeFolder& operator=(const MadeFolder&) = delete;

    bool ok() const { return parent_ >= 0; }
    // The temporary folder, held.
    int parentFd() const { return parent_; }
    // The folder made, held (read-only, a folder descriptor).
    int fd() const { return folder_; }
    const std::string& name() const { return name_; }
    // The folder's path as the kernel showed it once made: for messages and outside tools only.
    const std::string& path() const { return path_; }
    const FileIdentity& identity() const { return identity_; }
    // Whether its name in the held temporary folder still holds the very folder made.
    bool AtItsName() const;

    // Removes the folder through the held temporary folder while its name holds the very folder made
    // (and it is empty). True when removed, or when nothing is at its name any more; false with errno
    // (EBUSY: something else there, a volume on it) when it stays.
    bool Remove();
    // Removes the tree below the folder made, through its held descriptor, then the folder as Remove
    // does. False with errno and why (when given) when something stays: an entry that could not go
    // (a mount below it, a tree deeper or larger than the bounds), or another entry at its name
    // (EBUSY: left as it is, and the folder made stays where it was moved, emptied).
    bool RemoveWithContents(std::string* why = nullptr);

private:
    static MadeFolder MakeIn(HeldFolder held, const std::string& name, mode_t mode,
                             const std::string& purpose, std::string* why);
    void Reset();

    int parent_ = -1;  // the temporary folder, held
    int folder_ = -1;  // the folder made, held
    std::string name_;
    std::string path_;
    FileIdentity identity_;
    bool removed_ = false;
};

namespace testhooks {
// Runs in Make once the temporary folder is held and taken, before anything is made in it (path: the
// temporary folder's path as given). nullptr removes it.
void SetAfterTemporaryFolderHeld(std::function<void(const std::string& path)> hook);
// Runs in Make once the folder is made and before it is opened and given its mode (path: where it
// was made). nullptr removes it.
void SetAfterOwnFolderMade(std::function<void(const std::string& path)> hook);
}  // namespace testhooks

}  // namespace lumaris::platform::homefiles
