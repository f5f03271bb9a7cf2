#include "vantrel/ingest/event/WorkFolders.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <vector>

#include "vantrel/core/filesystem/FileSystem.h"
#include "vantrel/core/types/ErrorCategories.h"
#include "vantrel/core/types/Log.h"
#include "vantrel/core/utils/Strings.h"

namespace vantrel::ingest {
namespace {

namespace home = lumaris::platform::homefiles;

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

// Why the level name below folder was not taken, the open having failed with error (the refusal the
// open said, refused, or one look at what is there, never followed); empty when nothing is there.
std::string LevelRefusal(const home::HeldFolder& folder, const std::string& name, int error,
                         const std::string& refused) {
    struct stat st {};
    if (folder.Stat(name, st)) {
        if (S_ISLNK(st.st_mode)) return "a link, never followed";
        if (!S_ISDIR(st.st_mode)) return "not a folder";
        if (st.st_uid != folder.user())
            return "a folder of uid " + std::to_string(st.st_uid) + "'s, not of the storage root's owner";
        // The open's own words, without the path it names first.
        const std::string at = folder.path() + "/" + name + ": ";
        if (!refused.empty()) return refused.rfind(at, 0) == 0 ? refused.substr(at.size()) : refused;
    } else if (errno == ENOENT && error == ENOENT) {
        return {};
    }
    return std::strerror(error);
}

// The queue folders an instance keeps in its work folder.
constexpr const char* kQueueFolders[] = {"meta_events",         "auth_invalid_events", "auth_events",
                                         "anon_invalid_events", "anon_events",         "multi_part_events"};

// Why the work folder name below version may not be used: it is no real folder, or one of its queue
// folders is not one the SDK takes (a link, say). Empty when it may.
std::string WorkFolderRefusal(const home::HeldFolder& version, const std::string& name) {
    std::string why;
    const auto work = StoragePaths::storeLevel(version, name, false, &why);
    if (!work.ok()) return why.empty() ? std::string("gone") : why;
    for (const char* queue : kQueueFolders) {
        std::string refused;
        if (!StoragePaths::storeLevel(work, queue, false, &refused).ok() && !refused.empty())
            return std::string(queue) + ": " + refused;
    }
    return {};
}

std::mutex hookMutex;
std::function<void(const Path&)> beforeLockHook;
std::function<void(const Path&)> beforeModeHook;

// Locks the folder into held. When the path does not name the same folder before and after the
// attempt (removed or replaced meanwhile), a lock taken is let go and held is marked as passed
// over, so that the search goes on.
void LockFolder(LockedPath& held, const home::HeldFolder& version, const std::string& name) {
    const Path folder = Path(version.path()).join(name);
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

// The storage root held (made when create is set), the root's path, and below it the levels named,
// each by storeLevel; a refused level is logged with why. Not ok() when a level is missing or refused;
// refusal (when given) then says which level and why in one line (empty when a level is missing).
home::HeldFolder HeldLevels(const std::vector<std::string>& names, bool create, std::string* refusal = nullptr) {
    if (refusal) refusal->clear();
    const Path root = vantrel::StoragePaths::root(false);
    if (root.empty()) return {};
    const int rootFd = fs::openDirectory(root, create);
    if (rootFd < 0) {
        const int error = errno;
        if (refusal && (create || error != ENOENT))
            *refusal = "Storage root " + root.string() + " not used: " + std::strerror(error);
        errno = error;
        return {};
    }
    home::HeldFolder level = home::HeldFolder::Adopt(rootFd, std::nullopt, root.string());
    for (const std::string& name : names) {
        std::string why;
        home::HeldFolder next = StoragePaths::storeLevel(level, name, create, &why);
        if (!next.ok()) {
            const int error = errno;
            if (!why.empty()) {
                const std::string said = "Storage folder " + level.path() + "/" + name + " not used: " + why;
                VANTREL_LOG(error, "fs", said << "; nothing is stored there");
                if (refusal) *refusal = said;
            } else if (refusal && create) {
                *refusal = "Storage folder " + level.path() + "/" + name + " not made: " + std::strerror(error);
            }
            errno = error;
            return {};
        }
        level = std::move(next);
    }
    return level;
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
    if (create) HeldLevels({name}, true);
    return root.join(name);
}

home::HeldFolder StoragePaths::heldWorkFolder(const Path& work) {
    const auto* locked = dynamic_cast<const LockedPath*>(&work);
    const int fd = locked && locked->descriptor() >= 0 ? ::fcntl(locked->descriptor(), F_DUPFD_CLOEXEC, 0) : -1;
    if (fd < 0) return {};
    return home::HeldFolder::Adopt(fd, std::nullopt, work.string());
}

home::HeldFolder StoragePaths::storeLevel(const home::HeldFolder& folder, const std::string& name,
                                          bool create, std::string* why) {
    if (why) why->clear();
    if (!IsPlainName(name)) {
        if (why) *why = "not a plain name";
        errno = EINVAL;
        return {};
    }
    const int fd = folder.OpenFolder(name, create, 0700, nullptr, true);
    if (fd < 0) {
        const int error = errno;
        const std::string refused = home::HeldFolder::LastRefusal();
        const std::string said = LevelRefusal(folder, name, error, refused);
        if (why) *why = said;
        errno = error;
        return {};
    }
    return home::HeldFolder::Adopt(fd, folder.person(), folder.path() + "/" + name);
}

template <>
std::unique_ptr<Path> StoragePaths::workPath<1>(const std::string& name, bool create,
                                                const std::set<std::string>& passOver) {
    if (!IsPlainName(name)) throw makeSystemError(errc::invalid_argument);
    // Why no work folder could be had, for the failure's text.
    auto noWorkFolder = [&](const std::string& why) {
        VANTREL_LOG(error, "fs", "cannot lock a work folder for name=" << name << ": " << why);
        return std::system_error(std::error_code(errc::cache_lock_error, vantrelCategory()),
                                 "no work folder for name=" + name + ": " + why);
    };
    if (vantrel::StoragePaths::root(false).empty()) {
        // No home folder: nothing may be stored, and never relative to the working folder.
        if (create) throw noWorkFolder("no home folder, so no storage root");
        return nullptr;
    }
    // The version folder, reached from the held storage root one level at a time, never through a link.
    std::string refusal;
    const home::HeldFolder version = HeldLevels({name, "v1"}, create, &refusal);
    LockedPath held{Path()};
    held.setLocked(true);
    int32_t highest = -1;
    if (version.ok())
        fs::listDirectoryAt(version.fd(), Path(version.path()), [&](const std::string& child) {
            if (!IsFolderNumber(child)) return true;
            Identity identity;
            const bool real = FolderIdentity(version.fd(), child, identity);
            struct stat st {};
            // A link or anything else at a number is never used (nor made again): passed over, said.
            if (real || version.Stat(child, st)) highest = std::max(highest, utils::stoi(child));
            const std::string path = Path(version.path()).join(child).string();
            if (passOver.count(path)) return true;
            const std::string why = WorkFolderRefusal(version, child);
            if (!why.empty()) {
                VANTREL_LOG(warn, "fs", "Work folder " << path << " passed over: " << why);
                return true;
            }
            LockFolder(held, version, child);
            return held.isLocked();
        });
    if (!create) return held.hasLockFile() ? std::make_unique<LockedPath>(std::move(held)) : nullptr;
    while (version.ok() && held.isLocked()) {
        if (highest == INT32_MAX) {
            refusal = "no number is left for a new work folder in " + version.path();
            break;
        }
        const std::string number = std::to_string(++highest);
        // Made below the held version folder; one another process made meanwhile is tried as well.
        std::string why;
        if (!storeLevel(version, number, true, &why).ok()) {
            const int error = errno;
            refusal = "Work folder " + version.path() + "/" + number + " not used: " +
                      (why.empty() ? std::string(std::strerror(error)) : why);
            VANTREL_LOG(warn, "fs", refusal);
            // Something not the SDK's at the number: the next one; else none can be made.
            struct stat st {};
            if (version.Stat(number, st)) continue;
            break;
        }
        LockFolder(held, version, number);
    }
    if (held.hasLockFile()) return std::make_unique<LockedPath>(std::move(held));
    throw noWorkFolder(refusal.empty() ? std::string("every work folder is locked by another holder") : refusal);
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
