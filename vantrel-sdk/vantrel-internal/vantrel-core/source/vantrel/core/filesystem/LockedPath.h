#pragma once
// A path held open with a non-blocking exclusive advisory lock (flock) on the path itself, while
// a work folder is in use. The lock belongs to the open descriptor: another process, or another
// LockedPath of this one, finds it taken. The descriptor is closed on exec, so programs the
// process starts never keep the folder locked.
#include <cstdint>
#include <string>

#include "vantrel/core/filesystem/Path.h"

namespace vantrel {

class LockedPath : public Path {
public:
    // Takes the path over and, when it exists, tries its lock: a folder is opened itself as the SDK's
    // own (platform/ownfiles), anything else below its folder opened so, never through a link.
    explicit LockedPath(Path&& path);
    // Takes the path over and tries the lock of name below the open folder folderFd (path names it),
    // keeping a descriptor of that folder to remove the locked one from (removeFolder).
    LockedPath(int folderFd, const std::string& name, Path&& path);
    LockedPath(LockedPath&& other) noexcept;
    LockedPath(const LockedPath&) = delete;
    LockedPath& operator=(const LockedPath&) = delete;
    ~LockedPath() override;

    // Exchanges path, descriptor and flag with the other object.
    LockedPath& swap(LockedPath& other);

    // True while this object holds the lock.
    bool hasLockFile() const { return descriptor_ != -1; }
    // True when the last attempt found the lock held by another holder.
    bool isLocked() const { return locked_; }
    void setLocked(bool locked) { locked_ = locked; }
    // The locked file's or folder's own descriptor (-1 without the lock): what lies in a locked
    // folder is reached through it, never by the path.
    int descriptor() const { return descriptor_; }
    // Removes the locked folder, when empty, by name in the folder it was locked in, only while that
    // name still holds the very folder locked. True when it is gone.
    bool removeFolder() const;

private:
    int32_t descriptor_ = -1;
    bool locked_ = false;
    int parent_ = -1;
    std::string name_;
};

}  // namespace vantrel
