#include "vantrel/ingest/event/WorkFolders.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <mutex>

#include "vantrel/core/filesystem/FileSystem.h"
#include "vantrel/core/types/ErrorCategories.h"
#include "vantrel/core/types/Log.h"
#include "vantrel/core/utils/Strings.h"

namespace vantrel::ingest {
namespace {

bool IsPlainName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

// "0" or a decimal number without sign or leading zeros that fits 32 bits.
bool IsFolderNumber(const std::string& name) {
    if (name.empty() || name.size() > 10 || (name.size() > 1 && name[0] == '0')) return false;
    if (!std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
    return std::stoll(name) <= INT32_MAX;
}

struct Identity {
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const Identity&) const = default;
};

// The identity of name below the open folder when it is a real folder (a link is not one).
bool FolderIdentity(int folderFd, const std::string& name, Identity& identity) {
    struct stat info {};
    if (::fstatat(folderFd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(info.st_mode))
        return false;
    identity = {info.st_dev, info.st_ino};
    return true;
}

// The version folder, held open once it is reached as the SDK's own (fs::openDirectory).
class HeldVersion {
public:
    explicit HeldVersion(Path path) : path_(std::move(path)) { reach(); }
    ~HeldVersion() {
        if (fd_ >= 0) ::close(fd_);
    }
    HeldVersion(const HeldVersion&) = delete;
    HeldVersion& operator=(const HeldVersion&) = delete;
    // Opens the folder when it is not open yet; true when it is.
    bool reach() {
        if (fd_ < 0) fd_ = fs::openDirectory(path_, false);
        return fd_ >= 0;
    }
    int fd() const { return fd_; }
    const Path& path() const { return path_; }

private:
    Path path_;
    int fd_ = -1;
};

std::mutex hookMutex;
std::function<void(const Path&)> beforeLockHook;
std::function<void(const Path&)> beforeModeHook;

// Locks the folder into held. When the path does not name the same folder before and after the
// attempt (removed or replaced meanwhile), a lock taken is let go and held is marked as passed
// over, so that the search goes on.
void LockFolder(LockedPath& held, const HeldVersion& version, const std::string& name) {
    const Path folder = version.path().join(name);
    Identity before;
    const bool existed = FolderIdentity(version.fd(), name, before);
    if (existed) {
        std::function<void(const Path&)> hook;
        {
            std::lock_guard lock(hookMutex);
            hook = beforeLockHook;
        }
        if (hook) hook(folder);
    }
    LockedPath candidate = existed ? LockedPath(version.fd(), name, Path(folder)) : LockedPath(Path());
    held.swap(candidate);
    Identity after;
    if (!existed || !FolderIdentity(version.fd(), name, after) || !(after == before)) {
        if (held.hasLockFile())
            VANTREL_LOG(warn, "fs", "work folder changed while locking; let go path=" << folder.string());
        LockedPath none{Path()};
        none.setLocked(true);
        held.swap(none);
    }
}

// Makes folder (owner-only, with its missing parents) and makes the given number of levels up to it
// owner-only, each through the descriptor of the folder fs::openDirectory took as the SDK's own.
void MakePrivateFolders(const Path& folder, int levels) {
    fs::makeDirectories(folder);
    Path level = folder;
    for (int i = 0; i < levels; ++i, level = level.parentPath()) {
        const int fd = fs::openDirectory(level, false);
        if (fd < 0) continue;
        std::function<void(const Path&)> hook;
        {
            std::lock_guard lock(hookMutex);
            hook = beforeModeHook;
        }
        if (hook) hook(level);
        struct stat info {};
        if (::fstat(fd, &info) == 0 && info.st_uid == ::geteuid()) ::fchmod(fd, 0700);
        ::close(fd);
    }
}

Path QueueFolder(const Path& workFolder, const char* name, bool create) {
    Path folder = workFolder.join(name);
    if (create) MakePrivateFolders(folder, 1);
    return folder;
}

}  // namespace

void StoragePaths::setBeforeLockHook(std::function<void(const Path&)> hook) {
    std::lock_guard lock(hookMutex);
    beforeLockHook = std::move(hook);
}

void StoragePaths::setBeforeModeHook(std::function<void(const Path&)> hook) {
    std::lock_guard lock(hookMutex);
    beforeModeHook = std::move(hook);
}

Path StoragePaths::instancePath(const std::string& name, bool create) {
    if (!IsPlainName(name)) throw makeSystemError(errc::invalid_argument);
    const Path root = vantrel::StoragePaths::root(false);
    if (root.empty()) return Path();
    Path instance = root.join(name);
    if (create) MakePrivateFolders(instance, 1);
    return instance;
}

template <>
std::unique_ptr<Path> StoragePaths::workPath<1>(const std::string& name, bool create,
                                                const std::set<std::string>& passOver) {
    const Path instance = instancePath(name, false);
    if (instance.empty()) {
        // No home folder: nothing may be stored, and never relative to the working folder.
        if (create) throw makeSystemError(errc::cache_lock_error);
        return nullptr;
    }
    HeldVersion version(instance.join("v") + "1");
    LockedPath held{Path()};
    held.setLocked(true);
    int32_t highest = -1;
    if (version.fd() >= 0)
        fs::listDirectoryAt(version.fd(), version.path(), [&](const std::string& child) {
            Identity identity;
            if (!IsFolderNumber(child) || !FolderIdentity(version.fd(), child, identity)) return true;
            highest = std::max(highest, utils::stoi(child));
            if (passOver.count(version.path().join(child).string())) return true;
            LockFolder(held, version, child);
            return held.isLocked();
        });
    if (!create) return held.hasLockFile() ? std::make_unique<LockedPath>(std::move(held)) : nullptr;
    while (held.isLocked()) {
        if (highest == INT32_MAX) break;
        const std::string name = std::to_string(++highest);
        MakePrivateFolders(version.path().join(name), 3);
        // Without the version folder (the storage root is a file, say) no candidate can ever be made.
        if (!version.reach()) break;
        LockFolder(held, version, name);
    }
    if (held.hasLockFile()) return std::make_unique<LockedPath>(std::move(held));
    VANTREL_LOG(error, "fs", "cannot lock a work folder for name=" << name);
    throw makeSystemError(errc::cache_lock_error);
}

Path StoragePaths::metaEventsPath(const Path& workFolder, bool create) {
    return QueueFolder(workFolder, "meta_events", create);
}
Path StoragePaths::authInvalidEventsPath(const Path& workFolder, bool create) {
    return QueueFolder(workFolder, "auth_invalid_events", create);
}
Path StoragePaths::authEventsPath(const Path& workFolder, bool create) {
    return QueueFolder(workFolder, "auth_events", create);
}
Path StoragePaths::anonInvalidEventsPath(const Path& workFolder, bool create) {
    return QueueFolder(workFolder, "anon_invalid_events", create);
}
Path StoragePaths::anonEventsPath(const Path& workFolder, bool create) {
    return QueueFolder(workFolder, "anon_events", create);
}
Path StoragePaths::multiPartEventsPath(const Path& workFolder, bool create) {
    return QueueFolder(workFolder, "multi_part_events", create);
}

}  // namespace vantrel::ingest
