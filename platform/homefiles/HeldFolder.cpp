#include "platform/homefiles/HeldFolder.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/magic.h>
#include <pwd.h>
#include <stdio.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>
#include <utility>
#include <vector>

#include "platform/folders/Profile.h"
#include "platform/homefiles/ShownPath.h"
#include "platform/homefiles/TrustedLink.h"

namespace lumaris::platform::homefiles {
namespace {

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

std::function<void(int)>& BeforeDroppingOldName() {
    static std::function<void(int)> hook;
    return hook;
}

std::function<void()>& BeforeNaming() {
    static std::function<void()> hook;
    return hook;
}

std::function<void(const std::string&)>& AfterMoving() {
    static std::function<void(const std::string&)> hook;
    return hook;
}

std::function<void(int, const std::string&)>& BeforeFollowing() {
    static std::function<void(int, const std::string&)> hook;
    return hook;
}

void Close(int fd) {
    if (fd < 0) return;
    const int saved = errno;
    ::close(fd);
    errno = saved;
}

bool Same(const struct stat& st, const FileIdentity& identity) {
    return identity.known && static_cast<uint64_t>(st.st_dev) == identity.device &&
           static_cast<uint64_t>(st.st_ino) == identity.inode;
}

// The names of path from offset from, one a folder, without the empty ones and ".".
std::vector<std::string> NamesOf(const std::string& path, size_t from = 0) {
    std::vector<std::string> names;
    while (from < path.size()) {
        size_t slash = path.find('/', from);
        if (slash == std::string::npos) slash = path.size();
        std::string name = path.substr(from, slash - from);
        from = slash + 1;
        if (!name.empty() && name != ".") names.push_back(std::move(name));
    }
    return names;
}

// Why the last call below a held folder on this thread was refused or failed on its way (LastRefusal).
std::string& Refusal() {
    thread_local std::string refusal;
    return refusal;
}

// Records why the entry reached as base/relative was refused (keeping errno).
void Refuse(const std::string& base, const std::string& relative, const std::string& why) {
    const int saved = errno;
    std::string path = base;
    if (!relative.empty()) path += (path.empty() || path.back() == '/' ? "" : "/") + relative;
    Refusal() = ShownPath(path) + ": " + why;
    errno = saved;
}

// The system's text for error.
std::string ErrorText(int error) {
    const char* text = strerrordesc_np(error);
    return text != nullptr ? std::string(text) : "error " + std::to_string(error);
}

// Why opening an entry as a folder failed with error.
std::string FolderError(int error) {
    if (error == ELOOP || error == ENOTDIR) return "a link or not a folder";
    return ErrorText(error);
}

// Records why the step to base/sofar out of the folder dir failed (keeping errno): a folder the user
// acted as may not pass through is named with its owner and mode.
void RefuseStep(int dir, const std::string& base, const std::string& sofar) {
    const int error = errno;
    const size_t slash = sofar.rfind('/');
    std::string folder = base;
    if (slash != std::string::npos) folder += (folder.empty() || folder.back() == '/' ? "" : "/") + sofar.substr(0, slash);
    const std::string name = slash == std::string::npos ? sofar : sofar.substr(slash + 1);
    const std::string passage = error == EACCES ? NoPassageRefusal(dir, folder, name) : std::string();
    if (passage.empty()) {
        Refuse(base, sofar, FolderError(error));
    } else {
        Refusal() = passage;
        errno = error;
    }
}

// The held folder dirFd (reached as base) on a descriptor of its own, as the walks reach a folder; a
// failure records why.
int ReopenHeld(int dirFd, const std::string& base) {
    const int fd = OpenFolderToPass(dirFd, ".");
    if (fd < 0) RefuseStep(dirFd, base, ".");
    return fd;
}

// Why a walk acting as person (the process's own user without one) stopped with error: what is
// missing, or whom the kernel refused.
std::string WalkCause(int error, const std::optional<Owner>& person) {
    if (error == ENOENT) return "no such folder";
    if (error == EACCES) return "permission denied for " + UserWord(person ? person->uid : ::geteuid());
    return FolderError(error);
}

// Records why a call below the held folder base could not act as person (keeping errno).
void RefuseActing(const std::string& base, const std::string& relative, const std::optional<Owner>& person) {
    const int error = errno;
    Refuse(base, relative,
           UserWord(person ? person->uid : 0) + ", whom the run acts as there, cannot be acted as: " +
               ErrorText(error != 0 ? error : EPERM));
}

// The same for the folder dir (reached as base/relative's folder part) in which uid may not make a file.
void RefuseMaking(int dir, const std::string& base, const std::string& relative, uid_t uid, int error) {
    struct stat here {};
    struct stat up {};
    std::string folder, name;
    SplitBelow(relative, folder, name);
    if (error == EACCES && ::fstat(dir, &here) == 0 && ::fstatat(dir, "..", &up, 0) == 0)
        Refuse(base, folder, NoAccessRefusal(here, up, uid, "make anything in"));
    else
        Refuse(base, relative, ErrorText(error));
}

// Why st, found at a name, is not a file of uid's own (empty when it is).
std::string OwnFileRefusal(const struct stat& st, uid_t uid) {
    if (S_ISLNK(st.st_mode)) return "a link";
    if (!S_ISREG(st.st_mode)) return "not a regular file";
    if (st.st_uid != uid)
        return "a file of " + OwnerWord(st.st_uid) + ", not of " + OwnerWord(uid) +
               ", whose files the run takes";
    if (st.st_nlink != 1) return "a file of more than one link";
    return {};
}

// Whether the folder fd, reached as base/sofar below a held folder, is one that others may change
// (OthersMayChange), in the console user's home too: then it is followed nowhere and nothing is made
// in it, and why is recorded (Refusal).
bool RefusedAsChangedByOthers(int fd, const std::string& base, const std::string& sofar) {
    struct stat here {};
    if (::fstat(fd, &here) != 0) {
        Refuse(base, sofar, "the folder cannot be examined");
        return true;
    }
    const std::string others = OthersMayChange(fd, here);
    if (others.empty()) return false;
    Refuse(base, sofar,
           "a folder of " + OwnerWord(here.st_uid) + " that " + others +
               " may change: such a folder is followed nowhere");
    return true;
}

// Opens the folder relative below dirFd, one folder at a time without following a link, never by "..".
// "" is the folder itself. Acting as this process, a step into a folder of another user's goes on as its
// owner, as Open's walk does (EnterWhenHome): the thread acts as them through owner (held by the caller) for
// the rest of the walk and the caller's work there. A failure records why (Refusal), naming the folder
// as base (the held folder's path) and the names walked.
int OpenBeneath(int dirFd, const std::string& relative, std::optional<ActAs>& owner,
                const std::string& base) {
    Refusal().clear();
    if (relative.empty()) return ReopenHeld(dirFd, base);
    std::string sofar;
    const auto step = [&sofar](const std::string& name) { sofar += (sofar.empty() ? "" : "/") + name; };
    // Acting as this process, each folder on the way is taken only by the rule of the folder it is in
    // (StepRefusal): one at a time, through no link.
    if (static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1))) == ::geteuid()) {
        int fd = ReopenHeld(dirFd, base);
        for (const std::string& name : NamesOf(relative)) {
            if (fd < 0) break;
            step(name);
            if (name == "..") {
                Close(fd);
                errno = EXDEV;
                Refuse(base, sofar, "\"..\" is not walked below a held folder");
                return -1;
            }
            const int next = OpenFolderToPass(fd, name.c_str());
            if (next < 0) RefuseStep(fd, base, sofar);
            struct stat st {};
            std::string refused;
            if (next >= 0 && (::fstat(next, &st) != 0 ? (refused = "the folder cannot be examined", true)
                                                      : !(refused = StepRefusal(fd, st)).empty())) {
                Close(next);
                Close(fd);
                errno = EPERM;
                Refuse(base, sofar, refused);
                return -1;
            }
            Close(fd);
            fd = next;
            if (fd >= 0 && !owner && ::geteuid() == 0 && IsAnotherUsersFolder(st.st_uid)) {
                owner.emplace(FolderOwner(st));
                if (!owner->ok()) {
                    Close(fd);
                    Refuse(base, sofar, "its owner uid " + std::to_string(st.st_uid) + " cannot be acted as");
                    return -1;
                }
            }
        }
        // The folder reached is worked in: one that others may change is refused as the steps are.
        if (fd >= 0 && !sofar.empty() && RefusedAsChangedByOthers(fd, base, sofar)) {
            Close(fd);
            errno = EPERM;
            return -1;
        }
        return fd;
    }
    // Acting as a person (in the home, or a folder worked in as its owner): one folder at a time through
    // no link, and a folder that others may change is followed nowhere (OthersMayChange), as the walks
    // refuse it: anyone may have moved anything to a name in it. The folder reached is looked at too,
    // as the caller works in it.
    const auto othersMayChange = [&](int fd) { return RefusedAsChangedByOthers(fd, base, sofar); };
    int fd = ReopenHeld(dirFd, base);
    for (const std::string& name : NamesOf(relative)) {
        if (fd < 0) break;
        if (othersMayChange(fd)) {
            Close(fd);
            errno = EPERM;
            return -1;
        }
        step(name);
        if (name == "..") {
            Close(fd);
            errno = EXDEV;
            Refuse(base, sofar, "\"..\" is not walked below a held folder");
            return -1;
        }
        const int next = OpenFolderToPass(fd, name.c_str());
        if (next < 0) RefuseStep(fd, base, sofar);
        Close(fd);
        fd = next;
    }
    if (fd >= 0 && othersMayChange(fd)) {
        Close(fd);
        errno = EPERM;
        return -1;
    }
    return fd;
}

// The folder part of relative, opened below dirFd, and the last name; owner acts as whom the walk went
// on as (OpenBeneath) for the caller's work in that folder.
int OpenParent(int dirFd, const std::string& relative, std::string& name, std::optional<ActAs>& owner,
               const std::string& base) {
    std::string folder;
    if (!SplitBelow(relative, folder, name)) {
        Refusal().clear();
        errno = EINVAL;
        return -1;
    }
    return OpenBeneath(dirFd, folder, owner, base);
}

// The user whose files are the call's own: whom OpenParent went on as, else whom the call acts as.
uid_t OwnUser(const ActAs& as, const std::optional<ActAs>& owner) {
    return owner ? owner->uid() : as.uid();
}

// A call's reach of the folder part of relative below dirFd: acting as the person first (when that
// cannot be, the refusal says so and nothing is opened: acting false), then OpenParent. dir is -1
// (errno set) when either fails; the caller closes it. The ids are given back at the end of its life.
struct ParentAsPerson {
    ParentAsPerson(int dirFd, const std::optional<Owner>& person, const std::string& base,
                   const std::string& relative)
        : as(person), acting(as.ok()) {
        if (!acting) {
            RefuseActing(base, relative, person);
            return;
        }
        dir = OpenParent(dirFd, relative, name, owner, base);
    }
    ParentAsPerson(const ParentAsPerson&) = delete;
    ParentAsPerson& operator=(const ParentAsPerson&) = delete;
    uid_t OwnUser() const { return owner ? owner->uid() : as.uid(); }

    ActAs as;
    const bool acting;
    std::optional<ActAs> owner;  // ended before as
    std::string name;
    int dir = -1;
};

// An entry of the run's own: a regular file with one link of uid.
bool IsOwnFile(const struct stat& st, uid_t uid) {
    return S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_uid == uid;
}

// The console user and the path of their home, when the process runs as root (a home at "/" is none).
std::optional<Owner> ConsoleUser(std::string& home) {
    if (::geteuid() != 0) return std::nullopt;
    try {
        const auto profile = Profile::Current();
        const auto& user = profile->GetConsoleUser();
        if (!user || user->uid == 0) return std::nullopt;
        home = user->home;
        while (home.size() > 1 && home.back() == '/')
            home.pop_back();
        if (home.size() > 1 && home[0] == '/') return Owner{user->uid, user->gid};
    } catch (...) {
        // An unreadable profile: nobody at the console.
    }
    home.clear();
    return std::nullopt;
}

// Whether path names home or a path below it, as written.
bool NamesHome(const std::string& path, const std::string& home) {
    return path == home || path.compare(0, home.size() + 1, home + "/") == 0;
}

// The most folders looked at on the way up from a folder to the top.
constexpr int kMaxDepth = 4096;

// Whether the folder dirFd is the folder home names or lies below it, looked for by going up.
bool AtOrBelow(int dirFd, const FileIdentity& home) {
    int dir = ::fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
    struct stat st {};
    for (int depth = 0; dir >= 0 && depth < kMaxDepth && ::fstat(dir, &st) == 0; ++depth) {
        if (Same(st, home)) {
            Close(dir);
            return true;
        }
        const int up = OpenFolderToPass(dir, "..");
        struct stat above {};
        Close(dir);
        dir = up;
        if (dir < 0 || ::fstat(dir, &above) != 0 || (above.st_dev == st.st_dev && above.st_ino == st.st_ino))
            break;  // the top
    }
    Close(dir);
    return false;
}

// What one walk and the walks of the links it follows learn on the way: once they reach the console
// user's home, everything from there on is done as the person, through no link and never back out.
struct WalkState {
    WalkState() = default;
    WalkState(const WalkState&) = delete;
    WalkState& operator=(const WalkState&) = delete;
    ~WalkState() { Close(homeFd); }

    int linksLeft = kMostLinksFollowed;
    std::optional<Owner> homePerson;  // the console user, when root works for one
    FileIdentity home;                // their home, taken once
    int homeFd = -1;                  // and held, to look up a folder reached through another mount
    uint64_t homeMount = 0;           // the home's mount
    uint64_t mount = 0;               // the mount of the last folder reached (0: none yet)
    std::optional<Owner> person;      // whom the walk acts as (none: the process itself)
    bool inHome = false;              // at or below the home: no link followed, no ".." out of it
    std::optional<ActAs> as;          // acting as the person since the walk reached the home
};

// How Open walks a path: one folder at a time, through no link (OpenFolderAt with access); outside a
// home a link of root's or this process's user's is followed, its target walked the same way.
struct Walk {
    FolderAccess access;
    // Told of each folder made (the folder it was made in, its name, the folder made).
    std::function<void(int parentFd, const std::string& name, int fd)> made;
    WalkState* state = nullptr;
};

// Takes the walk into the home (unless it acts as someone else): from here on as the person, through
// no link. False (errno set) when the person cannot be acted as.
bool EnterHome(WalkState& state) {
    if (state.inHome || !state.home.known || (state.person && state.person->uid != state.homePerson->uid))
        return true;
    state.inHome = true;
    state.person = state.homePerson;
    state.as.emplace(state.person);
    return state.as->ok();
}

// The mount of the open folder fd; 0 when unknown.
uint64_t MountOf(int fd) {
    struct statx sx {};
    if (::statx(fd, "", AT_EMPTY_PATH, STATX_MNT_ID, &sx) != 0 || (sx.stx_mask & STATX_MNT_ID) == 0) return 0;
    return sx.stx_mnt_id;
}

// Whether the folder fd (st), the first reached on a mount other than the home's but on the home's file
// system (an administrator's bind mount of a folder below the home), lies below the home: it is opened
// again by its handle through the home's own mount and looked for going up from there. A walk on one
// mount meets the home on its way down; only a mount can lead below it past the home. No when unknown
// (a file system without handles, or a walk without the right to open by handle).
bool BelowHomeThroughAnotherMount(int fd, const struct stat& st, WalkState& state) {
    const uint64_t mount = MountOf(fd);
    const bool crossed = mount == 0 || mount != state.mount;
    state.mount = mount;
    if (!crossed || state.homeFd < 0 || static_cast<uint64_t>(st.st_dev) != state.home.device ||
        (mount != 0 && mount == state.homeMount))
        return false;
    std::vector<char> buffer(sizeof(file_handle) + MAX_HANDLE_SZ);
    auto* handle = reinterpret_cast<file_handle*>(buffer.data());
    handle->handle_bytes = MAX_HANDLE_SZ;
    int handleMount = 0;
    if (::name_to_handle_at(fd, "", handle, &handleMount, AT_EMPTY_PATH) != 0) return false;
    const int again = ::open_by_handle_at(state.homeFd, handle, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (again < 0) return false;
    struct stat found {};
    const bool below = ::fstat(again, &found) == 0 && found.st_dev == st.st_dev &&
                       found.st_ino == st.st_ino && AtOrBelow(again, state.home);
    Close(again);
    return below;
}

// Takes the walk into the home when the folder fd is that very folder, or lies below it reached through
// another mount. Outside a home, a root walk that acts as itself and reaches a folder of another user's
// goes on as that folder's owner, as in a home: what lies there is theirs to change, so root reaches
// nothing there that they could not, and what it makes there is theirs.
bool EnterWhenHome(int fd, WalkState& state) {
    if (state.inHome) return true;
    struct stat st {};
    if (::fstat(fd, &st) != 0) return true;
    if (state.home.known && (Same(st, state.home) || BelowHomeThroughAnotherMount(fd, st, state)))
        return EnterHome(state);
    if (state.person || ::geteuid() != 0 || !IsAnotherUsersFolder(st.st_uid)) return true;
    state.person = FolderOwner(st);
    state.as.emplace(state.person);
    return state.as->ok();
}

int WalkFolders(int dir, const std::string& path, size_t at, const Walk& walk, std::string& sofar,
                std::string* why);

// Follows the link name below dirFd (reached as sofar, in the folder reached as parent) when it is
// root's or this process's user's (ReadTrustedLink). Its text is walked as the way to it was (no link
// but a trusted one, nothing made). The folder it leads to, or -1 (errno set; why says what).
int FollowTrustedLink(int dirFd, const std::string& name, const std::string& parent, const std::string& sofar,
                      const Walk& walk, std::string* why) {
    std::string text;
    if (!ReadTrustedLink(dirFd, name, sofar, LinkFolders::Walked, walk.state->linksLeft, text, why)) {
        if (errno == ENOTDIR && why) *why = ShownPath(sofar) + ": a link or not a folder";
        return -1;
    }
    const bool absolute = text[0] == '/';
    const int start =
        absolute ? ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC) : ::fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
    Walk along = walk;
    along.access.create = false;
    along.made = nullptr;
    std::string reached = absolute ? std::string() : parent;
    std::string refused;
    const int fd = WalkFolders(start, text, 0, along, reached, &refused);
    if (fd < 0 && why) {
        const int error = errno;
        *why = ShownPath(sofar) + ": " +
               (refused.empty() ? ShownPath(reached) + ": " + WalkCause(error, walk.state->person) : refused);
        errno = error;
    }
    return fd;
}

// Walks the folder names of path from offset at below dir (taken over: closed in every case) as walk
// says; sofar, the path walked (for messages), grows with each name. Each folder reached that is the
// console user's home takes the rest of the walk into it. The last folder, or -1 (errno set; why says
// where).
int WalkFolders(int dir, const std::string& path, size_t at, const Walk& walk, std::string& sofar,
                std::string* why) {
    WalkState& state = *walk.state;
    for (const std::string& name : NamesOf(path, at)) {
        if (dir < 0) break;
        const size_t parentLength = sofar.size();
        sofar += '/';
        sofar += name;
        int next = -1;
        if (name == "..") {
            if (state.inHome) {
                // No way back out of a folder of the person's.
                Close(dir);
                errno = EACCES;
                if (why) *why = ShownPath(sofar) + " leads out of the home";
                return -1;
            }
            next = OpenFolderToPass(dir, "..");
            // Out of a folder of another user's only into theirs: they may have moved it anywhere.
            struct stat up {};
            const std::string refused = next < 0                  ? std::string()
                                        : ::fstat(next, &up) != 0 ? std::string("cannot be examined")
                                                                  : UpRefusal(dir, up);
            if (!refused.empty()) {
                Close(next);
                Close(dir);
                errno = EPERM;
                if (why) *why = ShownPath(sofar) + ": " + refused;
                return -1;
            }
        } else {
            bool created = false;
            std::string refused;
            FolderAccess access = walk.access;
            access.rule.person = state.person;
            access.sameOwnerOnly = !state.inHome;
            next = OpenFolderAt(dir, name, access, &created, &refused);
            const int error = errno;
            if (next < 0 && !state.inHome && (error == ELOOP || error == ENOTDIR)) {
                // Outside a home a link of root's or this process's user's is followed: another user's
                // could lead the run into a folder that user may not reach. The very link checked is
                // read, and its target (its owner's choice) walked by the same rules.
                next = FollowTrustedLink(dir, name, sofar.substr(0, parentLength), sofar, walk, why);
                if (next < 0) {
                    Close(dir);
                    return -1;
                }
            } else if (next < 0) {
                // Refused for the folder walked so far (others may change it): that folder is named.
                const bool wholeFolder = error == EPERM && refused.rfind("a folder that ", 0) == 0;
                struct stat here {};
                if (wholeFolder && ::fstat(dir, &here) == 0)
                    refused = "a folder of " + OwnerWord(here.st_uid) + " " + refused.substr(9);
                const std::string parent = parentLength > 0 ? sofar.substr(0, parentLength) : std::string("/");
                // A folder the walk may not pass through is named with its owner and mode.
                const std::string passage =
                    error == EACCES && refused.empty() ? NoPassageRefusal(dir, parent, name) : std::string();
                Close(dir);
                errno = error;
                const std::string named = !wholeFolder ? sofar : parent;
                if (why)
                    *why = !passage.empty() ? passage
                                            : ShownPath(named) + ": " + (refused.empty() ? WalkCause(error, state.person) : refused);
                return -1;
            } else if (created && walk.made) {
                walk.made(dir, name, next);
            }
        }
        Close(dir);
        dir = next;
        if (dir >= 0 && !EnterWhenHome(dir, state)) {
            const int error = errno;
            Close(dir);
            errno = error;
            if (why) *why = ShownPath(sofar) + ": " + WalkCause(error, state.person);
            return -1;
        }
    }
    return dir;
}

// The console user's home (for a process running as root) by its path (root's own configuration),
// once: a walk that reaches that very folder, however the path is written, goes on in it as the
// person. Its descriptor (the caller's to close), or -1 when there is none.
int TakeHome(WalkState& state, std::string& home) {
    state.homePerson = ConsoleUser(home);
    if (!state.homePerson) return -1;
    int homeFd = ::open(home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    state.home = IdentityOf(homeFd);
    struct stat top {};
    if (state.home.known && ::stat("/", &top) == 0 && Same(top, state.home)) state.home = {};
    if (!state.home.known) {
        Close(homeFd);
        return -1;
    }
    state.homeFd = ::fcntl(homeFd, F_DUPFD_CLOEXEC, 0);
    state.homeMount = MountOf(homeFd);
    return homeFd;
}

}  // namespace

bool ReadTrustedLink(int dirFd, const std::string& name, const std::string& shown, LinkFolders from,
                     int& linksLeft, std::string& text, std::string* why) {
    // A link of the process file system shows as root's for another user's process, its text that
    // user's choice: never followed.
    struct statfs fs {};
    if (::fstatfs(dirFd, &fs) != 0 || fs.f_type == PROC_SUPER_MAGIC) {
        if (fs.f_type == PROC_SUPER_MAGIC) errno = EPERM;
        if (why) *why = ShownPath(shown) + " is a link of the process file system";
        return false;
    }
    if (BeforeFollowing()) BeforeFollowing()(dirFd, name);
    const int link = ::openat(dirFd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (link < 0) {
        if (why) *why = ShownPath(shown);
        return false;
    }
    struct stat st {};
    std::string refused;
    if (::fstat(link, &st) != 0 || !S_ISLNK(st.st_mode)) {
        Close(link);
        errno = ENOTDIR;
        return false;
    }
    // Another user's link could lead the run where that user may not go; root's own link in a folder
    // of another user's is theirs to have put there.
    struct stat folder {};
    const bool folderKnown = ::fstat(dirFd, &folder) == 0;
    if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
        refused = " is a link of another user's (" + OwnerWord(st.st_uid) + ", in a folder of " +
                  (folderKnown ? OwnerWord(folder.st_uid) : std::string("unknown owner")) + ")";
    } else {
        refused = StepRefusal(dirFd, st);
        // The walk to a file: only from a folder no one but its owner may change, sticky or not.
        if (refused.empty() && from == LinkFolders::OwnerOnly)
            refused = folderKnown ? LinkFolderRefusal(dirFd, folder, st)
                                  : std::string("the folder cannot be examined");
        if (!refused.empty()) refused = ": " + refused;
    }
    if (!refused.empty()) {
        Close(link);
        errno = EPERM;
        if (why) *why = ShownPath(shown) + refused;
        return false;
    }
    text.assign(PATH_MAX, '\0');  // on the heap: a chain of links walks nested
    const ssize_t length = ::readlinkat(link, "", text.data(), text.size());
    Close(link);
    if (length <= 0) {
        if (why) *why = ShownPath(shown) + ": a link that cannot be read";
        if (length == 0) errno = ENOENT;
        return false;
    }
    if (linksLeft <= 0) {
        errno = ELOOP;
        if (why) *why = ShownPath(shown) + ": too many links";
        return false;
    }
    --linksLeft;
    text.resize(static_cast<size_t>(length));
    return true;
}

int FollowLinkAt(int dirFd, const std::string& name, const std::string& shown, std::string* why) {
    if (why) why->clear();
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
        errno = EINVAL;
        return -1;
    }
    WalkState state;
    std::string home;
    Close(TakeHome(state, home));
    Walk walk;
    walk.access.checkOwner = false;
    walk.state = &state;
    const size_t slash = shown.find_last_of('/');
    const std::string parent = slash == std::string::npos ? std::string() : shown.substr(0, slash);
    return FollowTrustedLink(dirFd, name, parent, shown, walk, why);
}

FileIdentity IdentityOf(const struct stat& st) {
    return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), true};
}

FileIdentity IdentityOf(int fd) {
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) return {};
    return IdentityOf(st);
}

std::optional<Owner> ReaderOf(const HeldFolder& folder) {
    if (folder.person()) return folder.person();
    struct stat st {};
    if (!folder.ok() || ::geteuid() != 0 || ::fstat(folder.fd(), &st) != 0 || st.st_uid == 0)
        return std::nullopt;
    return FolderOwner(st);
}

bool LookAtPath(const std::string& path, struct stat& st, std::string* why) {
    std::string trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/')
        trimmed.pop_back();
    if (trimmed.empty()) {
        errno = ENOENT;
        return false;
    }
    const size_t slash = trimmed.rfind('/');
    const std::string name = slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
    // A folder itself ("/", "a/.."): the walk's own folder; else the folder holding name.
    const bool itself = name.empty() || name == "." || name == "..";
    const std::string folder = itself                    ? trimmed
                               : slash == std::string::npos ? std::string(".")
                               : slash == 0                 ? std::string("/")
                                                            : trimmed.substr(0, slash);
    std::string reason;
    const HeldFolder held = HeldFolder::Open(folder, {}, &reason);
    if (!held.ok()) {
        const int saved = errno;
        if (why != nullptr) *why = ShownPath(folder) + ": " + (reason.empty() ? ErrorText(saved) : reason);
        errno = saved;
        return false;
    }
    return itself ? ::fstat(held.fd(), &st) == 0 : held.Stat(name, st);
}

std::optional<ConsoleHome> TakeConsoleHome() {
    WalkState state;
    std::string home;
    const int homeFd = TakeHome(state, home);
    Close(homeFd);
    if (homeFd < 0 || !state.homePerson) return std::nullopt;
    return ConsoleHome{*state.homePerson, state.home};
}

bool SplitBelow(const std::string& relative, std::string& folder, std::string& name) {
    if (relative.empty() || relative[0] == '/') return false;
    size_t at = 0;
    while (at <= relative.size()) {
        size_t slash = relative.find('/', at);
        if (slash == std::string::npos) slash = relative.size();
        const std::string part = relative.substr(at, slash - at);
        if (part == "..") return false;
        at = slash + 1;
    }
    std::string trimmed = relative;
    while (!trimmed.empty() && trimmed.back() == '/')
        trimmed.pop_back();
    const size_t slash = trimmed.rfind('/');
    name = slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
    folder = slash == std::string::npos ? std::string() : trimmed.substr(0, slash);
    return !name.empty() && name != ".";
}

const std::string& HeldFolder::LastRefusal() {
    return Refusal();
}

HeldFolder::~HeldFolder() {
    Reset();
}

HeldFolder::HeldFolder(HeldFolder&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      person_(std::move(other.person_)),
      path_(std::move(other.path_)),
      made_(std::move(other.made_)) {
    other.made_.clear();
}

HeldFolder& HeldFolder::operator=(HeldFolder&& other) noexcept {
    if (this != &other) {
        Reset();
        fd_ = std::exchange(other.fd_, -1);
        person_ = std::move(other.person_);
        path_ = std::move(other.path_);
        made_ = std::move(other.made_);
        other.made_.clear();
    }
    return *this;
}

void HeldFolder::Reset() {
    for (const Made& made : made_)
        Close(made.parentFd);
    made_.clear();
    Close(fd_);
    fd_ = -1;
}

uid_t HeldFolder::user() const {
    return person_ ? person_->uid : ::geteuid();
}

HeldFolder HeldFolder::Adopt(int fd, std::optional<Owner> person, std::string path) {
    HeldFolder held;
    held.fd_ = fd;
    if (person && ::geteuid() == 0 && person->uid != 0) held.person_ = person;
    held.path_ = std::move(path);
    return held;
}

HeldFolder HeldFolder::Duplicate() const {
    if (fd_ < 0) {
        errno = EBADF;
        return HeldFolder();
    }
    const int fd = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return HeldFolder();
    HeldFolder held;
    held.fd_ = fd;
    held.person_ = person_;
    held.path_ = path_;
    return held;
}

HeldFolder HeldFolder::Open(const std::string& path, const Options& options, std::string* why) {
    HeldFolder held;
    held.path_ = path;
    if (path.empty()) {
        errno = ENOENT;
        return held;
    }
    WalkState state;
    std::string home;
    int homeFd = TakeHome(state, home);
    if (options.actAs && ::geteuid() == 0 && options.actAs->uid != 0) state.person = options.actAs;
    const bool actingAsAnother =
        state.person && state.homePerson && state.person->uid != state.homePerson->uid;
    // A path that names the home starts there; any other from "/" (or ".").
    const bool fromHome = homeFd >= 0 && !actingAsAnother && NamesHome(path, home);
    size_t at = 0;
    int dir = -1;
    if (fromHome) {
        dir = homeFd;
        at = home.size();
    } else {
        Close(homeFd);
        dir = OpenFolderToPass(AT_FDCWD, path[0] == '/' ? "/" : ".");
    }
    // The walk as the person asked for (nothing changes without one).
    ActAs as(state.person);
    if (!as.ok()) {
        Close(dir);
        return held;
    }
    // A walk from the home, or from a working folder below it, is the person's from the start.
    if (dir >= 0 &&
        !(path[0] != '/' && state.home.known && AtOrBelow(dir, state.home) ? EnterHome(state)
                                                                           : EnterWhenHome(dir, state))) {
        Close(dir);
        return held;
    }
    std::string sofar = fromHome ? home : path[0] == '/' ? "" : ".";
    Walk walk;
    walk.access.create = options.create;
    walk.access.mode = options.mode;
    walk.access.checkOwner = false;
    walk.state = &state;
    walk.made = [&held](int parentFd, const std::string& name, int fd) {
        const int parent = ::fcntl(parentFd, F_DUPFD_CLOEXEC, 0);
        if (parent >= 0) held.made_.push_back({parent, name, IdentityOf(fd)});
    };
    dir = WalkFolders(dir, path, at, walk, sofar, why);
    held.person_ = state.person;
    if (dir < 0) {
        const int error = errno;
        if (why && why->empty()) *why = ShownPath(sofar) + ": " + WalkCause(error, state.person);
        errno = error;
        return held;
    }
    // A folder others may change would be worked in whatever they put at its names, whoever owns it
    // (root's own, the person's in her home): such a folder is not held.
    struct stat st {};
    const std::string others =
        ::fstat(dir, &st) != 0 ? std::string("cannot be examined") : OthersMayChange(dir, st);
    if (!others.empty()) {
        Close(dir);
        held.RemoveMadeFolders();
        errno = EPERM;
        if (why)
            *why = ShownPath(sofar) + ": a folder of " + OwnerWord(st.st_uid) + " that " + others +
                   " may change: nothing is made or followed in it";
        return held;
    }
    held.fd_ = dir;
    return held;
}

int HeldFolder::OpenFile(const std::string& relative, int flags, mode_t mode, bool* created) const {
    if (created != nullptr) *created = false;
    Refusal().clear();
    const ParentAsPerson at(fd_, person_, path_, relative);
    if (at.dir < 0) return -1;
    const int dir = at.dir;
    const std::string& name = at.name;
    // Never through a link at the name; a FIFO or a device never blocks the open.
    const int base = (flags & (O_ACCMODE | O_APPEND)) | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    int fd = -1;
    if ((flags & O_CREAT) != 0) {
        fd = ::openat(dir, name.c_str(), base | O_CREAT | O_EXCL, mode);
        if (fd >= 0) {
            // Made by this very call: exactly its mode, whatever the umask.
            if (::fchmod(fd, mode & 07777) != 0) {
                const int error = errno;
                Close(fd);
                ::unlinkat(dir, name.c_str(), 0);
                Close(dir);
                errno = error;
                Refuse(path_, relative, "the file made cannot be given its mode: " + ErrorText(error));
                return -1;
            }
            if (created != nullptr) *created = true;
            Close(dir);
            return fd;
        }
        if (errno != EEXIST || (flags & O_EXCL) != 0) {
            const int error = errno;
            if (error == EEXIST)
                Refuse(path_, relative, "something is already at the name");
            else
                RefuseMaking(dir, path_, relative, at.OwnUser(), error);
            Close(dir);
            errno = error;
            return -1;
        }
    }
    fd = ::openat(dir, name.c_str(), base);
    if (fd < 0) {
        struct stat there {};
        const int error = errno;
        const bool found = ::fstatat(dir, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0;
        const bool link = error == ELOOP && found && S_ISLNK(there.st_mode);
        struct stat here {};
        if (error == EACCES && found && ::fstat(dir, &here) == 0)
            Refuse(path_, relative, NoAccessRefusal(there, here, at.OwnUser(), "open"));
        else if (error != ENOENT)
            Refuse(path_, relative, link ? "a link" : ErrorText(error));
        Close(dir);
        errno = error;
        return -1;
    }
    Close(dir);
    struct stat st {};
    int error = 0;
    if (::fstat(fd, &st) != 0) {
        error = errno;
        Refuse(path_, relative, "cannot be examined: " + ErrorText(error));
    } else if (!IsOwnFile(st, at.OwnUser())) {
        error = EPERM;
        Refuse(path_, relative, OwnFileRefusal(st, at.OwnUser()));
    } else if ((flags & O_TRUNC) != 0) {
        while (::ftruncate(fd, 0) != 0) {
            if (errno == EINTR) continue;
            error = errno;
            Refuse(path_, relative, "cannot be emptied: " + ErrorText(error));
            break;
        }
    }
    if (error == 0) return fd;
    Close(fd);
    errno = error;
    return -1;
}

int HeldFolder::OpenFolder(const std::string& relative, bool create, mode_t mode, bool* created,
                           bool ownOnly) const {
    if (created != nullptr) *created = false;
    std::string folder, last;
    if (fd_ < 0 || !SplitBelow(relative, folder, last)) {
        errno = fd_ < 0 ? EBADF : EINVAL;
        return -1;
    }
    Refusal().clear();
    ActAs as(person_);
    if (!as.ok()) {
        RefuseActing(path_, relative, person_);
        return -1;
    }
    FolderAccess access;
    access.create = create;
    access.mode = mode;
    access.checkOwner = false;
    access.rule.person = person_;
    Refusal().clear();
    int fd = ReopenHeld(fd_, path_);
    bool made = false;
    std::string sofar;
    for (const std::string& name : NamesOf(relative)) {
        if (fd < 0) break;
        sofar += (sofar.empty() ? "" : "/") + name;
        std::string why;
        const int next = OpenFolderAt(fd, name, access, &made, &why);
        if (next < 0 && errno != ENOENT) Refuse(path_, sofar, why.empty() ? FolderError(errno) : why);
        Close(fd);
        fd = next;
    }
    if (fd < 0) return -1;
    struct stat st {};
    const uid_t own = as.uid();
    if (::fstat(fd, &st) != 0 || !(st.st_uid == own || (!ownOnly && st.st_uid == 0))) {
        Close(fd);
        Refuse(path_, relative, "a folder of " + OwnerWord(st.st_uid) + ", not of " + OwnerWord(own));
        errno = EPERM;
        return -1;
    }
    if (created != nullptr) *created = made;
    return fd;
}

namespace {

// Gives the file at fromName (below fromDir) the name toName (below toDir) only when it is the file
// identity names and uid's own: the file is held (O_PATH) and checked through its descriptor, and that
// very file gets the new name (a hard link from the descriptor, which refuses a name that is taken);
// the old name goes only while it still holds that file. 0, or an errno (why says what).
int NameTheVeryFile(int fromDir, const std::string& fromName, int toDir, const std::string& toName,
                    const FileIdentity& identity, uid_t uid, std::string& why) {
    const int file = ::openat(fromDir, fromName.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (file < 0) {
        why = ErrorText(errno);
        return errno;
    }
    struct stat st {};
    int error = 0;
    if (::fstat(file, &st) != 0) {
        error = errno;
        why = "cannot be examined: " + ErrorText(error);
    } else if (!IsOwnFile(st, uid)) {
        error = EPERM;
        why = OwnFileRefusal(st, uid) + ": it is left as it is";
    } else if (!Same(st, identity)) {
        error = EPERM;
        why = "not the very file the run made there: it is left as it is";
    }
    if (error == 0) {
        if (BeforeNaming()) BeforeNaming()();
        char self[64];
        std::snprintf(self, sizeof self, "/proc/self/fd/%d", file);
        if (::linkat(AT_FDCWD, self, toDir, toName.c_str(), AT_SYMLINK_FOLLOW) != 0) {
            error = errno;
            why = error == EEXIST ? "something is already at the new name" : ErrorText(error);
        }
    }
    // The old name goes while it still holds that very file; a folder its owner closes for a moment
    // (EACCES) is tried again, a bounded few times, so that the file does not keep both names.
    constexpr int kDropAttempts = 20;
    for (int attempt = 0; error == 0 && attempt < kDropAttempts; ++attempt) {
        if (BeforeDroppingOldName()) BeforeDroppingOldName()(attempt);
        struct stat there {};
        if (::fstatat(fromDir, fromName.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 &&
            (!Same(there, identity) || ::unlinkat(fromDir, fromName.c_str(), 0) == 0))
            break;
        if (errno != EACCES) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    Close(file);
    return error;
}

}  // namespace

int HeldFolder::Rename(const std::string& from, const std::string& to, bool replace,
                       const FileIdentity* identity) const {
    Refusal().clear();
    ActAs as(person_);
    if (!as.ok()) {
        RefuseActing(path_, from, person_);
        return -1;
    }
    std::string fromName, toName;
    std::optional<ActAs> owner;
    const int fromDir = OpenParent(fd_, from, fromName, owner, path_);
    if (fromDir < 0) return -1;
    const int toDir = OpenParent(fd_, to, toName, owner, path_);
    if (toDir < 0) {
        Close(fromDir);
        return -1;
    }
    int error = 0;
    std::string why;
    std::string at = from;  // the name why is about
    if (!replace && identity != nullptr) {
        // The very file checked takes the new name, whatever is put at the old one meanwhile.
        error = NameTheVeryFile(fromDir, fromName, toDir, toName, *identity, OwnUser(as, owner), why);
    } else {
        struct stat st {};
        if (::fstatat(fromDir, fromName.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            error = errno;
            why = ErrorText(error);
        } else if (!IsOwnFile(st, OwnUser(as, owner))) {
            error = EPERM;
            why = OwnFileRefusal(st, OwnUser(as, owner)) + ": it is left as it is";
        } else if (identity != nullptr && !Same(st, *identity)) {
            error = EPERM;
            why = "not the very file the run made there: it is left as it is";
        }
        if (error == 0 && replace) {
            struct stat there {};
            if (::fstatat(toDir, toName.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0) {
                if (!IsOwnFile(there, OwnUser(as, owner))) {
                    error = EPERM;
                    at = to;
                    why = OwnFileRefusal(there, OwnUser(as, owner)) + ": it is left as it is";
                }
            } else if (errno != ENOENT) {
                error = errno;
                at = to;
                why = ErrorText(error);
            }
            if (error == 0 && ::renameat(fromDir, fromName.c_str(), toDir, toName.c_str()) != 0) {
                error = errno;
                why = ErrorText(error);
            }
        } else if (error == 0) {
            int r = ::renameat2(fromDir, fromName.c_str(), toDir, toName.c_str(), RENAME_NOREPLACE);
            if (r != 0 && errno == EINVAL) {
                // A file system without RENAME_NOREPLACE: a hard link refuses an existing name as well.
                r = ::linkat(fromDir, fromName.c_str(), toDir, toName.c_str(), 0);
                if (r == 0) ::unlinkat(fromDir, fromName.c_str(), 0);
            }
            if (r != 0) {
                error = errno;
                why = error == EEXIST ? "something is already at the new name" : ErrorText(error);
            }
        }
    }
    Close(fromDir);
    Close(toDir);
    if (error == 0) return 0;
    errno = error;
    Refuse(path_, at, why);
    return -1;
}

int HeldFolder::MoveEntry(const std::string& from, const FileIdentity& fromId, const std::string& to,
                          bool exchange, const FileIdentity* toId) const {
    Refusal().clear();
    ActAs as(person_);
    if (!as.ok()) {
        RefuseActing(path_, from, person_);
        return -1;
    }
    if (fd_ < 0 || from.empty() || to.empty() || from.find('/') != std::string::npos ||
        to.find('/') != std::string::npos || from == "." || from == ".." || to == "." || to == ".." ||
        (exchange && toId == nullptr)) {
        errno = EINVAL;
        return -1;
    }
    auto holds = [this, &as](const std::string& name, const FileIdentity& identity) {
        struct stat st {};
        return ::fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && Same(st, identity) &&
               st.st_uid == as.uid();
    };
    const std::string notTheOne = "not the very entry of the run's own that was named: it is left as it is";
    if (!holds(from, fromId) || (exchange && !holds(to, *toId))) {
        errno = EPERM;
        Refuse(path_, !holds(from, fromId) ? from : to, notTheOne);
        return -1;
    }
    if (::renameat2(fd_, from.c_str(), fd_, to.c_str(), exchange ? RENAME_EXCHANGE : RENAME_NOREPLACE) != 0) {
        Refuse(path_, to, errno == EEXIST ? "something is already at the new name" : ErrorText(errno));
        return -1;
    }
    // Whatever was swapped in between the check and the move goes back where it was.
    if (!holds(to, fromId) || (exchange && !holds(from, *toId))) {
        if (exchange)
            ::renameat2(fd_, from.c_str(), fd_, to.c_str(), RENAME_EXCHANGE);
        else
            ::renameat2(fd_, to.c_str(), fd_, from.c_str(), RENAME_NOREPLACE);
        errno = EPERM;
        Refuse(path_, from, notTheOne);
        return -1;
    }
    if (AfterMoving()) AfterMoving()(to);
    return 0;
}

namespace {

// Removes the entry at relative below dirFd, acting as person, when taken(its stat, the user acted
// as) says it may go; anything else stays (-1, EPERM). A missing entry counts as removed (0).
template <typename Taken>
int RemoveEntry(int dirFd, const std::optional<Owner>& person, const std::string& base,
                const std::string& relative, Taken taken) {
    Refusal().clear();
    const ParentAsPerson at(dirFd, person, base, relative);
    if (!at.acting) return -1;
    if (at.dir < 0) return errno == ENOENT ? 0 : -1;
    const int dir = at.dir;
    const std::string& name = at.name;
    int error = 0;
    struct stat st {};
    std::string why;
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        error = errno == ENOENT ? 0 : errno;
        why = ErrorText(error);
    } else if (!taken(st, at.OwnUser())) {
        error = EPERM;
        const std::string notOwn = OwnFileRefusal(st, at.OwnUser());
        why = (notOwn.empty() ? std::string("not the very file of the run's own that was named") : notOwn) +
              ": it is left as it is";
    } else if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) {
        error = errno;
        why = ErrorText(error);
    }
    Close(dir);
    if (error == 0) return 0;
    errno = error;
    Refuse(base, relative, why);
    return -1;
}

}  // namespace

int HeldFolder::RemoveFile(const std::string& relative, const FileIdentity* identity) const {
    return RemoveEntry(fd_, person_, path_, relative, [identity](const struct stat& st, uid_t uid) {
        return IsOwnFile(st, uid) && (identity == nullptr || Same(st, *identity));
    });
}

int HeldFolder::RemoveLink(const std::string& relative) const {
    return RemoveEntry(fd_, person_, path_, relative, [](const struct stat& st, uid_t uid) {
        return S_ISLNK(st.st_mode) && st.st_uid == uid;
    });
}

int HeldFolder::RemoveFolder(const std::string& relative, const FileIdentity& identity) const {
    Refusal().clear();
    const ParentAsPerson at(fd_, person_, path_, relative);
    if (at.dir < 0) return -1;
    const int dir = at.dir;
    const std::string& name = at.name;
    int error = 0;
    struct stat st {};
    std::string why;
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        error = errno;
        why = ErrorText(error);
    } else if (!S_ISDIR(st.st_mode) || !Same(st, identity)) {
        error = EPERM;
        why = "not the very folder the run made there: it is left as it is";
    } else if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0) {
        error = errno;
        why = ErrorText(error);
    }
    Close(dir);
    if (error == 0) return 0;
    errno = error;
    if (error != ENOENT) Refuse(path_, relative, why);
    return -1;
}

int HeldFolder::MakeLink(const std::string& target, const std::string& relative) const {
    Refusal().clear();
    const ParentAsPerson at(fd_, person_, path_, relative);
    if (at.dir < 0) return -1;
    const int dir = at.dir;
    const std::string& name = at.name;
    const int r = ::symlinkat(target.c_str(), dir, name.c_str());
    if (r != 0) Refuse(path_, relative, errno == EEXIST ? "something is already at the name" : ErrorText(errno));
    Close(dir);
    return r;
}

bool HeldFolder::Stat(const std::string& relative, struct stat& st) const {
    Refusal().clear();
    const ParentAsPerson at(fd_, person_, path_, relative);
    if (at.dir < 0) return false;
    const int dir = at.dir;
    const std::string& name = at.name;
    const bool ok = ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (!ok && errno != ENOENT) Refuse(path_, relative, ErrorText(errno));
    Close(dir);
    return ok;
}

std::string HeldFolder::WhyNotOwn(const std::string& relative, const struct stat* seen) const {
    ActAs as(person_);
    if (!as.ok()) return {};
    std::string name;
    std::optional<ActAs> owner;
    const int dir = OpenParent(fd_, relative, name, owner, path_);
    if (dir < 0) return {};
    struct stat st {};
    struct stat here {};
    std::string why;
    const uid_t uid = OwnUser(as, owner);
    const bool found = seen != nullptr ? (st = *seen, true) : ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (found && !IsOwnFile(st, uid) && ::fstat(dir, &here) == 0)
        why = EntryInFolder(st, here) + "; the run takes only " + OwnerWord(uid) + " own files" +
              (S_ISREG(st.st_mode) && st.st_uid == uid ? " of one link" : "");
    Close(dir);
    return why;
}

std::vector<std::string> HeldFolder::List() const {
    std::vector<std::string> names;
    ActAs as(person_);
    if (!as.ok() || fd_ < 0) return names;
    const int listed = ::openat(fd_, ".", kFolderFlags);
    DIR* entries = listed < 0 ? nullptr : ::fdopendir(listed);
    if (entries == nullptr) {
        Close(listed);
        return names;
    }
    while (const dirent* entry = ::readdir(entries)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(entries);
    return names;
}

size_t HeldFolder::RemoveMadeFolders() {
    size_t removed = 0;
    ActAs as(person_);
    if (!as.ok()) return 0;
    while (!made_.empty()) {
        const Made& made = made_.back();
        struct stat st {};
        if (::fstatat(made.parentFd, made.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISDIR(st.st_mode) || !Same(st, made.identity) ||
            ::unlinkat(made.parentFd, made.name.c_str(), AT_REMOVEDIR) != 0)
            break;
        ++removed;
        Close(made.parentFd);
        made_.pop_back();
    }
    return removed;
}

namespace testhooks {
void SetBeforeDroppingTheOldName(std::function<void(int attempt)> hook) {
    BeforeDroppingOldName() = std::move(hook);
}
void SetBeforeNamingTheVeryFile(std::function<void()> hook) {
    BeforeNaming() = std::move(hook);
}
void SetBeforeFollowingALink(std::function<void(int dirFd, const std::string& name)> hook) {
    BeforeFollowing() = std::move(hook);
}
void SetAfterMovingAnEntry(std::function<void(const std::string& to)> hook) {
    AfterMoving() = std::move(hook);
}
}  // namespace testhooks

bool InConsoleHome(int fd) {
    std::string home;
    if (!ConsoleUser(home)) return false;
    const int homeFd = ::open(home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const FileIdentity identity = IdentityOf(homeFd);
    Close(homeFd);
    return identity.known && AtOrBelow(fd, identity);
}

}  // namespace lumaris::platform::homefiles
