/*
 * Makes a folder for this process inside a temporary folder and later removes it, working through
 * held descriptors, so that a path that changes meanwhile does not redirect the work. The
 * temporary folder is opened (the system's own may also be made when missing) and checked for its
 * owner and for who may write it. The new folder is then made, opened, and remembered by device
 * and inode, and removal compares that identity with what stands at the name. Failures set errno,
 * and most also put a text in why. The two test hooks are global and share one lock.
 */
#include "platform/homefiles/MadeFolder.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/folders/Profile.h"
#include "platform/homefiles/ShownPath.h"

namespace lumaris::platform::homefiles {
namespace {

using lumaris::platform::Profile;

// With O_NOFOLLOW a link in the last place makes the open fail instead of leading elsewhere.
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

std::mutex hookLock;
std::function<void(const std::string&)> afterHeldHook;
std::function<void(const std::string&)> afterMadeHook;

// The hook is copied under the lock and called after it is released, so a hook may itself set
// hooks without a deadlock. The parameter refers to the global, so it may be read only inside the
// locked block.
void RunHook(const std::function<void(const std::string&)>& which, const std::string& path) {
    std::function<void(const std::string&)> hook;
    {
        const std::lock_guard<std::mutex> guard(hookLock);
        hook = which;
    }
    if (hook) hook(path);
}

// Keeps errno, because callers close on their error paths and read errno afterwards, as Empty does
// when a child cannot be looked at.
void Close(int fd) {
    if (fd < 0) return;
    const int saved = errno;
    ::close(fd);
    errno = saved;
}

// Asks the kernel where the descriptor's folder is now, so a rename since the open shows in the
// result. Empty when the link cannot be read or does not hold an absolute path.
std::string PathOf(int fd) {
    char buffer[PATH_MAX + 1];
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = ::readlink(link.c_str(), buffer, PATH_MAX);
    if (n <= 0 || buffer[0] != '/') return {};
    // readlink adds no terminating zero, so the length it returned bounds the text.
    return std::string(buffer, static_cast<size_t>(n));
}

std::string Octal(mode_t mode) {
    char text[16];
    // The mask drops the file type bits: a folder's 040755 is shown as 0755, a sticky one's 041777
    // as 01777.
    std::snprintf(text, sizeof text, "0%o", static_cast<unsigned>(mode & 07777));
    return text;
}

// errno is set last, since assigning the text could change it. The constant false lets callers
// return the failure in one statement.
bool Fails(std::string* why, const std::string& text, int error) {
    if (why) *why = text;
    errno = error;
    return false;
}

// An identity that is not known matches nothing, so an unset one can never allow a removal.
bool Same(const struct stat& st, const FileIdentity& identity) {
    return identity.known && static_cast<uint64_t>(st.st_dev) == identity.device &&
           static_cast<uint64_t>(st.st_ino) == identity.inode;
}

// The mount a folder descriptor lies on; false where the kernel does not tell.
bool MountOf(int fd, uint64_t& mount) {
    struct statx sx {};
    // The empty path with AT_EMPTY_PATH asks about fd itself. A kernel may succeed without filling
    // in the mount, hence the look at the mask; mount is left untouched on false.
    if (::statx(fd, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, STATX_MNT_ID, &sx) != 0 ||
        (sx.stx_mask & STATX_MNT_ID) == 0)
        return false;
    mount = sx.stx_mnt_id;
    return true;
}

// The removal of a tree below a held folder: what it may still do, and what stayed.
struct Sweep {
    dev_t device = 0;
    uint64_t mount = 0;
    // When false, the mount comparison is skipped and only the device tells a foreign folder.
    bool mountKnown = false;
    // Counted over the whole tree, not for each folder.
    size_t entries = 0;
    int error = 0;
    std::string stays;  // the first entry that stayed, and why

    // Only the first failure is kept, as later ones are often its consequences: a folder cannot go
    // while an entry in it stays. Returns false so that callers can assign or return it directly.
    bool Stays(const std::string& where, const std::string& reason, int code) {
        if (error == 0) {
            error = code;
            stays = where + ": " + reason;
        }
        return false;
    }
};

// The names in the held folder dirFd, read through a descriptor of its own; at most limit + 1.
bool NamesIn(int dirFd, size_t limit, std::vector<std::string>& names) {
    // Opening "." gives a separate reading position; a duplicate of dirFd would share its
    // position, and a second listing could start at the end.
    const int listFd = ::openat(dirFd, ".", kFolderFlags);
    if (listFd < 0) return false;
    // On success the stream owns listFd and closedir closes it; on failure it is still ours to
    // close.
    DIR* dir = ::fdopendir(listFd);
    if (dir == nullptr) {
        Close(listFd);
        return false;
    }
    // readdir returns null both at the end and on an error; only errno tells them apart, so it
    // must start at zero.
    errno = 0;
    while (dirent* e = ::readdir(dir)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        names.emplace_back(e->d_name);
        // One name too many is enough to show that the limit is passed: with a limit of 2 and five
        // entries, three names are read.
        if (names.size() > limit) break;
    }
    const int error = errno;
    ::closedir(dir);
    errno = error;
    return error == 0;
}

// Removes everything below the held folder dirFd (where: its place, for messages), at most depth
// folders deep, through descriptors only: no link is followed (a link goes as an entry of its own),
// no folder of another mount is entered or removed.
bool Empty(int dirFd, const std::string& where, int depth, Sweep& sweep) {
    // All names are gathered before the first removal, so removing entries does not disturb the
    // listing. The listing descriptor is closed by then too, which leaves one open descriptor for
    // each level of the recursion.
    std::vector<std::string> names;
    if (!NamesIn(dirFd, MadeFolder::kMaxEntries - sweep.entries, names))
        return sweep.Stays(where, std::string("cannot be listed: ") + std::strerror(errno), errno);
    bool ok = true;
    for (const std::string& name : names) {
        if (sweep.error == E2BIG) return false;
        const std::string place = where + "/" + name;
        if (++sweep.entries > MadeFolder::kMaxEntries)
            return sweep.Stays(
                where, "holds more than " + std::to_string(MadeFolder::kMaxEntries) + " entries", E2BIG);
        struct stat st {};
        if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            // An entry that has gone meanwhile is what was wanted, so it does not count as a
            // failure.
            if (errno == ENOENT) continue;
            ok = sweep.Stays(place, std::strerror(errno), errno);
            continue;
        }
        if (!S_ISDIR(st.st_mode)) {
            if (::unlinkat(dirFd, name.c_str(), 0) != 0 && errno != ENOENT)
                ok = sweep.Stays(place, std::strerror(errno), errno);
            continue;
        }
        // Catches a mount of another file system before it is opened. A bind mount from the same
        // file system has the same device and is caught by the mount comparison further down.
        if (st.st_dev != sweep.device) {
            ok = sweep.Stays(place, "another file system is mounted there", EXDEV);
            continue;
        }
        // The outermost folder counts as one level. If kMaxDepth were 3, the calls would run with
        // depth 2, 1 and 0, and a folder found at depth 0 would stay, even an empty one.
        if (depth <= 0) {
            ok = sweep.Stays(place, "deeper than " + std::to_string(MadeFolder::kMaxDepth) + " folders",
                             ELOOP);
            continue;
        }
        const int child = ::openat(dirFd, name.c_str(), kFolderFlags | O_NONBLOCK);
        struct stat opened {};
        if (child < 0 || ::fstat(child, &opened) != 0) {
            Close(child);
            if (errno == ENOENT) continue;
            ok = sweep.Stays(place, std::strerror(errno), errno);
            continue;
        }
        uint64_t mount = 0;
        // The name may have been given to another folder between the look and the open, so the
        // opened one must have the same device and inode. Once the sweep's mount is known, a child
        // whose mount cannot be told is treated as foreign.
        if (opened.st_dev != st.st_dev || opened.st_ino != st.st_ino ||
            (sweep.mountKnown && (!MountOf(child, mount) || mount != sweep.mount))) {
            Close(child);
            ok = sweep.Stays(place, "another mount is there", EXDEV);
            continue;
        }
        const bool emptied = Empty(child, place, depth - 1, sweep);
        Close(child);
        // What stayed inside is already noted in sweep, and a folder that is not empty could not
        // be removed anyway. The other names are still tried.
        if (!emptied) {
            ok = false;
            continue;
        }
        // The very folder emptied, while its name still holds it.
        struct stat now {};
        // Emptying can take a while and unlinkat goes by name, so the identity is compared once
        // more just before the removal.
        if (::fstatat(dirFd, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT) ok = sweep.Stays(place, std::strerror(errno), errno);
        } else if (!Same(now, IdentityOf(st))) {
            ok = sweep.Stays(place, "another entry is at its name now", EBUSY);
        } else if (::unlinkat(dirFd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
            ok = sweep.Stays(place, std::strerror(errno), errno);
        }
    }
    return ok;
}

}  // namespace

namespace testhooks {
// The hook runs in MakeIn once the temporary folder is checked and held, before the new folder is
// made. An empty function switches it off.
void SetAfterTemporaryFolderHeld(std::function<void(const std::string&)> hook) {
    const std::lock_guard<std::mutex> guard(hookLock);
    afterHeldHook = std::move(hook);
}
// This one runs between making the new folder and opening it, and is given the new folder's path.
void SetAfterOwnFolderMade(std::function<void(const std::string&)> hook) {
    const std::lock_guard<std::mutex> guard(hookLock);
    afterMadeHook = std::move(hook);
}
}  // namespace testhooks

// An empty text means the folder is accepted; otherwise the text completes the caller's message.
std::string TemporaryFolderRefusal(int fd, const struct stat& st) {
    if (!S_ISDIR(st.st_mode)) return "not a folder";
    if (st.st_uid != ::geteuid() && st.st_uid != 0)
        return "user " + std::to_string(st.st_uid) + "'s folder, which that user may change";
    // The walks' rule: root's own group may write root's folders, no one else unless it is sticky.
    if (!OthersMayChange(fd, st).empty())
        return "others may write it and it is not sticky (mode " + Octal(st.st_mode) + ")";
    return {};
}

namespace {

// Why a system root (st: what its held descriptor shows) may not be given its temporary folder: it
// must be this process's user's or root's, and no one else may change it, sticky or not.
std::string SystemRootRefusal(int fd, const struct stat& st) {
    if (!S_ISDIR(st.st_mode)) return "not a folder";
    if (st.st_uid != ::geteuid() && st.st_uid != 0)
        return "user " + std::to_string(st.st_uid) + "'s folder, which that user may change";
    if ((st.st_mode & S_ISVTX) == 0) {
        const std::string others = OthersMayChange(fd, st);
        return others.empty() ? std::string() : others + " may change it";
    }
    // The sticky bit keeps others from removing entries that are not theirs, but not from adding
    // new ones, such as a "tmp" of their own. So the question is put as if the bit were off: 01777
    // is judged as 0777.
    struct stat unsticky = st;
    unsticky.st_mode &= ~static_cast<mode_t>(S_ISVTX);
    const std::string others = OthersMayChange(fd, unsticky);
    return others.empty() ? std::string()
                          : "sticky (mode " + Octal(st.st_mode) + "), but others may put entries in it";
}

}  // namespace

std::string SystemRootNotThere(const std::string& root) {
    return "the system root " + ShownPath(root) + " that the profile names is not there";
}

HeldFolder SystemRootFolder(std::string* why) {
    const std::string root = Profile::Current()->SystemRoot();
    std::string reason;
    HeldFolder held = HeldFolder::Open(root, {}, &reason);
    if (held.ok()) return held;
    // Saved before the message is built, as that may change errno. SystemTemporaryFolder relies on
    // it after a failure.
    const int error = errno;
    const bool missing = error == ENOENT || error == ENOTDIR;
    Fails(why,
          (missing ? SystemRootNotThere(root) : "cannot reach the system root " + ShownPath(root)) + ": " +
              (reason.empty() ? std::string(std::strerror(error)) : reason),
          error);
    return {};
}

// Opens the folder if it is there, and makes it only when make is set and the error was exactly
// ENOENT. The owner and write checks on the result are left to UsableSystemTemporaryFolder.
HeldFolder SystemTemporaryFolder(std::string* why, bool make) {
    const auto profile = Profile::Current();
    const std::string root = profile->SystemRoot();
    const std::string path = profile->SystemPath("/tmp");
    std::string reason;
    HeldFolder found = HeldFolder::Open(path, {}, &reason);
    if (found.ok()) return found;
    if (const int error = errno; error != ENOENT || !make) {
        Fails(why,
              "cannot reach the temporary folder " + ShownPath(path) + ": " +
                  (reason.empty() ? std::string(std::strerror(error)) : reason),
              error);
        return {};
    }
    // Missing: made only in a system root that is there, held, and no one else's to change.
    reason.clear();
    const HeldFolder system = SystemRootFolder(&reason);
    struct stat st {};
    if (!system.ok() || ::fstat(system.fd(), &st) != 0) {
        const int error = errno;
        // reason is still empty here only if the root was opened but fstat failed; otherwise
        // SystemRootFolder has filled it in.
        if (reason.empty()) reason = "cannot look at the system root " + ShownPath(root) + ": " + std::strerror(error);
        Fails(why, reason + "; its temporary folder is not made", error);
        return {};
    }
    reason = SystemRootRefusal(system.fd(), st);
    if (reason.empty() && system.person()) reason = "reached through another user's folder";
    if (!reason.empty()) {
        Fails(why,
              "the system root " + ShownPath(root) + " is refused for its temporary folder " +
                  ShownPath(path) + ": " + reason,
              EPERM);
        return {};
    }
    FolderAccess access;
    access.create = true;
    access.mode = 01777;
    // Made relative to the held descriptor, so it lands in the very root that was just checked,
    // even if the path leads elsewhere by now.
    const int fd = OpenFolderAt(system.fd(), "tmp", access, nullptr, &reason);
    if (fd < 0) {
        const int error = errno;
        Fails(why,
              "cannot make the temporary folder " + ShownPath(path) + ": " +
                  (reason.empty() ? std::string(std::strerror(error)) : reason),
              error);
        return {};
    }
    return HeldFolder::Adopt(fd, std::nullopt, path);
}

HeldFolder UsableSystemTemporaryFolder(const std::string& purpose, std::string* why, bool make) {
    HeldFolder held = SystemTemporaryFolder(why, make);
    if (!held.ok()) return {};
    struct stat st {};
    // Looks at the descriptor rather than the path: what is checked is what the caller receives.
    if (::fstat(held.fd(), &st) != 0) {
        const int error = errno;
        Fails(why,
              "cannot look at the temporary folder " + ShownPath(held.path()) + ": " + std::strerror(error),
              error);
        return {};
    }
    const std::string reason = TemporaryFolderRefusal(held.fd(), st);
    if (!reason.empty()) {
        Fails(why,
              "the temporary folder " + ShownPath(held.path()) + " is refused for " + purpose + ": " + reason,
              EPERM);
        return {};
    }
    return held;
}

MadeFolder MadeFolder::Make(const std::string& temporaryFolder, const std::string& name, mode_t mode,
                            const std::string& purpose, std::string* why) {
    std::string reason;
    HeldFolder held = HeldFolder::Open(temporaryFolder, {}, &reason);
    if (!held.ok()) {
        const int error = errno;
        Fails(why,
              "cannot reach the temporary folder " + ShownPath(temporaryFolder) + ": " +
                  (reason.empty() ? std::string(std::strerror(error)) : reason),
              error);
        return {};
    }
    // No check of owner or mode is made here, because MakeIn makes it for every folder it is
    // given.
    return MakeIn(std::move(held), name, mode, purpose, why);
}

MadeFolder MadeFolder::MakeInSystemTemporaryFolder(const std::string& name, mode_t mode,
                                                   const std::string& purpose, std::string* why) {
    HeldFolder held = UsableSystemTemporaryFolder(purpose, why);
    if (!held.ok()) return {};
    return MakeIn(std::move(held), name, mode, purpose, why);
}

// Checks the name and the folder, holds the folder, makes the new one, then opens it and records
// its identity before setting mode and path. Each failure returns an object that holds nothing.
MadeFolder MadeFolder::MakeIn(HeldFolder held, const std::string& name, mode_t mode,
                              const std::string& purpose, std::string* why) {
    MadeFolder made;
    const std::string temporaryFolder = held.path();
    // The name must be a single component, as the calls relative to parent would walk through a
    // slash or out by "..": "a/b" is refused with EINVAL.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
        Fails(why, "not a folder name: " + name, EINVAL);
        return made;
    }
    struct stat st {};
    if (::fstat(held.fd(), &st) != 0) {
        Fails(why, "cannot reach the temporary folder " + temporaryFolder + ": " + std::strerror(errno),
              errno);
        return made;
    }
    const std::string reason = TemporaryFolderRefusal(held.fd(), st);
    if (!reason.empty()) {
        Fails(why,
              "the temporary folder " + ShownPath(temporaryFolder) + " is refused for " + purpose + ": " +
                  reason,
              EPERM);
        return made;
    }
    // The folder held from here on, as this process (it is this user's or root's, and none but they
    // may change what is in it).
    const int parent = ::fcntl(held.fd(), F_DUPFD_CLOEXEC, 3);
    // The duplicate is numbered 3 or higher, so it cannot land on a closed standard stream.
    if (parent < 0) {
        Fails(why, std::string("cannot hold the temporary folder: ") + std::strerror(errno), errno);
        return made;
    }
    RunHook(afterHeldHook, temporaryFolder);
    // Fails with EEXIST if anything has the name, even a link, so nothing that exists is taken
    // over. With 0700 no other user gets in before the final mode is set.
    if (::mkdirat(parent, name.c_str(), 0700) != 0) {
        const int error = errno;
        Close(parent);
        Fails(why, "cannot make " + temporaryFolder + "/" + name + ": " + std::strerror(error), error);
        return made;
    }
    RunHook(afterMadeHook, PathOf(parent) + "/" + name);
    // The name could lead to something else by now: a link fails to open, and a folder of another
    // user is turned into EPERM below.
    const int folder = ::openat(parent, name.c_str(), kFolderFlags);
    struct stat mine {};
    int error = 0;
    if (folder < 0 || ::fstat(folder, &mine) != 0)
        error = errno;
    else if (mine.st_uid != ::geteuid())
        error = EPERM;
    // Set even after an error, so that Remove can reach the name and Reset closes parent.
    made.parent_ = parent;
    made.name_ = name;
    if (error == 0) {
        made.folder_ = folder;
        made.identity_ = IdentityOf(mine);
        // fchmod is not subject to the umask, so the folder gets exactly the mode asked for.
        if (::fchmod(folder, mode) != 0) error = errno;
    } else {
        Close(folder);
    }
    // Read back from the descriptor, so the path is the resolved one and may differ from the text
    // the caller gave.
    if (error == 0 && (made.path_ = PathOf(folder)).empty()) error = ENOENT;
    if (error != 0) {
        // What this call made goes (only that very folder); anything else at the name stays.
        if (made.identity_.known) made.Remove();
        made.Reset();
        Fails(why,
              "cannot open the folder made at " + temporaryFolder + "/" + name + ": " + std::strerror(error),
              error);
    }
    return made;
}

// Closes the descriptors only; the folder stays on disk unless Remove or RemoveWithContents was
// called.
MadeFolder::~MadeFolder() {
    Reset();
}

void MadeFolder::Reset() {
    Close(folder_);
    Close(parent_);
    folder_ = -1;
    parent_ = -1;
    name_.clear();
    path_.clear();
    identity_ = {};
    removed_ = false;
}

// The source is left with -1 for both descriptors, so its destructor closes nothing that now
// belongs here.
MadeFolder::MadeFolder(MadeFolder&& other) noexcept
    : parent_(std::exchange(other.parent_, -1)),
      folder_(std::exchange(other.folder_, -1)),
      name_(std::move(other.name_)),
      path_(std::move(other.path_)),
      identity_(other.identity_),
      removed_(other.removed_) {}

MadeFolder& MadeFolder::operator=(MadeFolder&& other) noexcept {
    // Without this test a move onto itself would close its own descriptors in Reset.
    if (this != &other) {
        Reset();
        parent_ = std::exchange(other.parent_, -1);
        folder_ = std::exchange(other.folder_, -1);
        name_ = std::move(other.name_);
        path_ = std::move(other.path_);
        identity_ = other.identity_;
        removed_ = other.removed_;
    }
    return *this;
}

// False as well for an object that holds nothing, and after a removal. A link at the name does not
// count, even one that leads to the folder.
bool MadeFolder::AtItsName() const {
    struct stat st {};
    return ok() && !removed_ && ::fstatat(parent_, name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
           S_ISDIR(st.st_mode) && Same(st, identity_);
}

// Removes the folder only if it is empty, and gives the reason in errno alone. After a failure
// removed_ stays false, so the call can be repeated; with nothing held or already removed it
// succeeds at once.
bool MadeFolder::Remove() {
    if (!ok() || removed_) return true;
    struct stat st {};
    if (::fstatat(parent_, name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) return false;
        removed_ = true;
        return true;
    }
    // A volume still on it shows its own root here: another identity.
    if (!S_ISDIR(st.st_mode) || !Same(st, identity_)) {
        errno = EBUSY;
        return false;
    }
    if (::unlinkat(parent_, name_.c_str(), AT_REMOVEDIR) != 0) return false;
    removed_ = true;
    return true;
}

// Empties the folder through its own descriptor, then leaves the name to Remove. The identity at
// the name is compared only in that second step, so EBUSY can come back after the contents are
// gone.
bool MadeFolder::RemoveWithContents(std::string* why) {
    if (!ok() || removed_) return true;
    if (folder_ >= 0) {
        Sweep sweep;
        struct stat st {};
        if (::fstat(folder_, &st) != 0) return Fails(why, path_ + ": " + std::strerror(errno), errno);
        // Device and mount of the held folder set the bounds of the whole sweep.
        sweep.device = st.st_dev;
        sweep.mountKnown = MountOf(folder_, sweep.mount);
        if (!Empty(folder_, path_, kMaxDepth - 1, sweep)) {
            // Makes sure that a failure never reports error 0, which would read as success in
            // errno.
            if (sweep.error == 0) sweep.Stays(path_, "cannot be emptied", EIO);
            return Fails(why, sweep.stays, sweep.error);
        }
    }
    if (Remove()) return true;
    const int error = errno;
    return Fails(why,
                 error == EBUSY ? "another entry is at " + ShownPath(path_) + " now: it is left as it is"
                                : path_ + ": " + std::strerror(error),
                 error);
}

}  // namespace lumaris::platform::homefiles
