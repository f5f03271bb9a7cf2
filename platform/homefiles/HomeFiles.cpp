#include "platform/homefiles/HomeFiles.h"

#include <grp.h>
#include <linux/capability.h>
#include <pwd.h>
#include <stdio.h>
#include <sys/fsuid.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>

#include "platform/folders/Profile.h"
#include "platform/homefiles/FileAtPath.h"
#include "platform/homefiles/ShownPath.h"
#include "platform/homefiles/TrustedLink.h"

namespace lumaris::platform::homefiles {
namespace {

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

std::optional<uid_t> ConsoleUid() {
    try {
        const auto profile = Profile::Current();
        const auto& user = profile->GetConsoleUser();
        if (user) return user->uid;
    } catch (...) {
        // An unreadable profile: nobody at the console.
    }
    return std::nullopt;
}

bool IsBareName(const std::string& name) {
    return !name.empty() && name.find('/') == std::string::npos && name != "." && name != "..";
}

void Close(int fd) {
    const int saved = errno;
    ::close(fd);
    errno = saved;
}

std::function<void(int, const std::string&)>& AfterFolderMade() {
    static std::function<void(int, const std::string&)> hook;
    return hook;
}

// The person's groups from the user database: the primary group alone for a user it does not know.
std::vector<gid_t> GroupsOf(const Owner& person) {
    std::vector<gid_t> groups{person.gid};
    std::vector<char> buffer(16 * 1024);
    struct passwd pw {};
    struct passwd* found = nullptr;
    if (::getpwuid_r(person.uid, &pw, buffer.data(), buffer.size(), &found) != 0 || found == nullptr)
        return groups;
    int count = 64;
    for (int attempt = 0; attempt < 4; ++attempt) {
        std::vector<gid_t> list(static_cast<size_t>(count));
        int n = count;
        if (::getgrouplist(found->pw_name, person.gid, list.data(), &n) >= 0) {
            list.resize(static_cast<size_t>(n));
            return list;
        }
        count = std::max(n, count * 2);
    }
    return groups;
}

std::vector<gid_t> CurrentGroups() {
    const int n = ::getgroups(0, nullptr);
    std::vector<gid_t> groups(static_cast<size_t>(std::max(n, 0)));
    if (n > 0 && ::getgroups(n, groups.data()) != n) groups.clear();
    return groups;
}

// The raw system call changes the calling thread's groups only (the C library's changes every thread).
bool SetThreadGroups(const std::vector<gid_t>& groups) {
    return ::syscall(SYS_setgroups, groups.size(), groups.data()) == 0;
}

// setfsuid and setfsgid return the previous id and report no error: a second call tells what is set.
bool SetFsUid(uid_t uid) {
    ::setfsuid(uid);
    return static_cast<uid_t>(::setfsuid(uid)) == uid;
}

bool SetFsGid(gid_t gid) {
    ::setfsgid(gid);
    return static_cast<gid_t>(::setfsgid(gid)) == gid;
}

[[noreturn]] void CannotRestore() {
    static const char text[] = "homefiles: cannot restore the thread's file-system ids; stopping\n";
    (void)!::write(2, text, sizeof text - 1);
    std::abort();
}

// The calling thread's capability sets (the raw system calls act on this thread only).
bool GetThreadCaps(__user_cap_data_struct (&data)[_LINUX_CAPABILITY_U32S_3]) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    return ::syscall(SYS_capget, &header, data) == 0;
}

bool SetThreadEffectiveCaps(const uint32_t (&effective)[_LINUX_CAPABILITY_U32S_3]) {
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (!GetThreadCaps(data)) return false;
    for (int i = 0; i < _LINUX_CAPABILITY_U32S_3; ++i)
        data[i].effective = effective[i];
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    return ::syscall(SYS_capset, &header, data) == 0;
}

// The thread's current file-system user id.
uid_t CurrentFsUid() {
    return static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1)));
}

}  // namespace

bool BecomePersonOnThisThread(const Owner& person) {
    if (::geteuid() != 0 || person.uid == 0) return true;
    // Raw system calls: the C library's would change every thread of the process.
    if (!SetThreadGroups(GroupsOf(person)) ||
        ::syscall(SYS_setresgid, person.gid, person.gid, person.gid) != 0 ||
        ::syscall(SYS_setresuid, person.uid, person.uid, person.uid) != 0)
        return false;
    // Every id is the person's now, and with them root's capabilities are gone from this thread.
    uid_t r = 0, e = 0, saved = 0;
    if (::syscall(SYS_getresuid, &r, &e, &saved) != 0 || r != person.uid || e != person.uid ||
        saved != person.uid) {
        errno = EPERM;
        return false;
    }
    return true;
}

ActAs::ActAs(const std::optional<Owner>& person) : uid_(CurrentFsUid()) {
    // Without a person the thread keeps the ids it has (an outer scope's, or the process's).
    if (!person || ::geteuid() != 0 || person->uid == 0) return;
    const uid_t current = uid_;
    if (current == person->uid) return;  // already acting as this person (an outer scope)
    if (current != 0) {
        // A thread acting as one person never becomes another.
        ok_ = false;
        errno = EPERM;
        return;
    }
    // The file-system ids drop root's file capabilities; the right to trace goes too, or the thread
    // would still reach through another process's /proc links (its working folder, its root) where
    // the person cannot.
    __user_cap_data_struct caps[_LINUX_CAPABILITY_U32S_3] = {};
    if (!GetThreadCaps(caps)) {
        ok_ = false;
        return;
    }
    uint32_t lowered[_LINUX_CAPABILITY_U32S_3];
    for (int i = 0; i < _LINUX_CAPABILITY_U32S_3; ++i)
        lowered[i] = savedEffective_[i] = caps[i].effective;
    lowered[CAP_TO_INDEX(CAP_SYS_PTRACE)] &= ~CAP_TO_MASK(CAP_SYS_PTRACE);
    savedUid_ = current;
    savedGid_ = static_cast<gid_t>(::setfsgid(static_cast<gid_t>(-1)));
    savedGroups_ = CurrentGroups();
    switched_ = true;
    if (!SetThreadEffectiveCaps(lowered) || !SetThreadGroups(GroupsOf(*person)) || !SetFsGid(person->gid) ||
        !SetFsUid(person->uid)) {
        const int error = errno != 0 ? errno : EPERM;
        ok_ = false;
        Restore();
        errno = error;
        return;
    }
    uid_ = person->uid;
}

ActAs::~ActAs() {
    Restore();
}

void ActAs::Restore() {
    if (!switched_) return;
    const int saved = errno;
    // The user id first: it gives back the capabilities the groups need.
    if (!SetFsUid(savedUid_) || !SetFsGid(savedGid_) || !SetThreadGroups(savedGroups_) ||
        CurrentGroups() != savedGroups_ || !SetThreadEffectiveCaps(savedEffective_))
        CannotRestore();
    switched_ = false;
    errno = saved;
}

bool WithPersonIds(const std::optional<Owner>& person, const std::function<void()>& fn) {
    ActAs as(person);
    if (!as.ok()) return false;
    fn();
    return true;
}

std::optional<Owner> ConsoleUserOwner() {
    try {
        const auto profile = Profile::Current();
        const auto& user = profile->GetConsoleUser();
        if (user) return Owner{user->uid, user->gid};
    } catch (...) {
    }
    return std::nullopt;
}

std::optional<Owner> ActingPerson(const Rule& rule) {
    if (rule.person) return rule.person;
    if (rule.trust == Trust::Person) return ConsoleUserOwner();
    return std::nullopt;
}

bool IsTrustedOwner(uid_t uid, const Rule& rule) {
    const auto console = ConsoleUid();
    if (rule.trust == Trust::Person)
        return uid == (rule.person ? rule.person->uid : console.value_or(::geteuid()));
    return uid == 0 || uid == ::geteuid() || (console && uid == *console) ||
           (rule.also && uid == *rule.also) || (rule.person && uid == rule.person->uid);
}

bool IsAnotherUsersFolder(uid_t owner) {
    return owner != 0 && owner != ::geteuid();
}

namespace {

std::string KindWord(const struct stat& st) {
    return S_ISDIR(st.st_mode)   ? "a folder"
           : S_ISLNK(st.st_mode) ? "a link"
           : S_ISREG(st.st_mode) ? "a file"
                                 : "an entry";
}

// Whether the calling thread works with this process's own ids (not acting as a person).
bool ActsAsTheProcess() {
    return CurrentFsUid() == ::geteuid();
}

// A user's primary group from the user database; none for a user it does not know.
std::optional<gid_t> PrimaryGroupOf(uid_t uid, std::string* name) {
    std::vector<char> buffer(16 * 1024);
    struct passwd pw {};
    struct passwd* found = nullptr;
    if (::getpwuid_r(uid, &pw, buffer.data(), buffer.size(), &found) != 0 || found == nullptr)
        return std::nullopt;
    if (name != nullptr) *name = pw.pw_name;
    return pw.pw_gid;
}

// Another user (than owner, and than root, who may write anyway) that group gid holds: a member, or a
// user whose primary group it is. Said as "uid N" or "user NAME"; empty when none. A group the group
// database does not know (unless it is the owner's primary one) may be held by anyone.
std::string OtherUserInGroup(uid_t owner, const std::string& ownerName, gid_t gid, bool primary) {
    std::vector<char> buffer(64 * 1024);
    struct group gr {};
    struct group* found = nullptr;
    if (::getgrgid_r(gid, &gr, buffer.data(), buffer.size(), &found) != 0 || (found == nullptr && !primary))
        return "users it does not list";
    for (char** member = found != nullptr ? gr.gr_mem : nullptr; member != nullptr && *member != nullptr;
         ++member)
        if (ownerName != *member && std::string("root") != *member) return std::string("user ") + *member;
    // The user database is walked by one thread at a time (its position is the process's).
    static std::mutex walking;
    std::lock_guard<std::mutex> lock(walking);
    std::string other;
    ::setpwent();
    struct passwd pw {};
    struct passwd* user = nullptr;
    while (other.empty() && ::getpwent_r(&pw, buffer.data(), buffer.size(), &user) == 0 && user != nullptr)
        if (pw.pw_gid == gid && pw.pw_uid != owner && pw.pw_uid != 0)
            other = UserWord(pw.pw_uid);
    ::endpwent();
    return other;
}

// Who other than its owner group gid lets write a file or folder of owner's, as its owning group
// or as a group its access list names (named): nobody (empty) only when the group holds no other
// user (the owner's private group; a group no one else is in), whoever the owner is, root included.
std::string GroupWriters(uid_t owner, gid_t gid, bool named = false) {
    std::string name;
    const std::optional<gid_t> primary = PrimaryGroupOf(owner, &name);
    const bool own = primary && *primary == gid;
    const std::string other = OtherUserInGroup(owner, name, gid, own);
    if (other.empty()) return {};
    if (named) return "group " + std::to_string(gid) + " (named by its access list;";
    return own ? "group " + std::to_string(gid) + " (which holds " + other + ";"
               : "group " + std::to_string(gid);
}

constexpr uint16_t kAclUser = 0x02;
constexpr uint16_t kAclGroupObj = 0x04;
constexpr uint16_t kAclGroup = 0x08;
constexpr uint16_t kAclMask = 0x10;
constexpr uint16_t kAclWrite = 0x02;

// Who other than its owner the extended access list of the file or folder lets write it (its named
// users, its named and owning groups that hold another user): empty when none, or it has no such list.
std::string ListWriters(int fd, const struct stat& folder, bool* listed) {
    *listed = false;
    if (fd < 0) return {};
    // A version word and entries of a tag, a permission and an id (the kernel's form); at most 4 KiB.
    unsigned char value[4096];
    ssize_t size = ::fgetxattr(fd, "system.posix_acl_access", value, sizeof value);
    if (size < 0 && errno == EBADF) {
        // A folder held only to pass through (O_PATH): its list read through its own descriptor's link.
        const std::string self = "/proc/self/fd/" + std::to_string(fd);
        size = ::getxattr(self.c_str(), "system.posix_acl_access", value, sizeof value);
    }
    if (size < 0 && (errno == ENODATA || errno == ENOTSUP || errno == EOPNOTSUPP)) return {};
    *listed = true;
    if (size < 4 || (size - 4) % 8 != 0) return "the users its access list names (unread;";
    struct Entry {
        uint16_t tag;
        uint16_t perm;
        uint32_t id;
    };
    std::vector<Entry> entries(static_cast<size_t>(size - 4) / 8);
    std::memcpy(entries.data(), value + 4, entries.size() * sizeof(Entry));
    uint16_t mask = 07;
    for (const Entry& entry : entries)
        if (entry.tag == kAclMask) mask = entry.perm;
    if ((mask & kAclWrite) == 0) return {};
    for (const Entry& entry : entries) {
        if ((entry.perm & kAclWrite) == 0) continue;
        if (entry.tag == kAclUser && entry.id != folder.st_uid && entry.id != 0)
            return UserWord(entry.id) + " (named by its access list;";
        if (entry.tag == kAclGroup) {
            const std::string group = GroupWriters(folder.st_uid, entry.id, true);
            if (!group.empty()) return group;
        }
        if (entry.tag == kAclGroupObj) {
            const std::string group = GroupWriters(folder.st_uid, folder.st_gid);
            if (!group.empty()) return group;
        }
    }
    return {};
}

// Who other than its owner may write the file or folder (fd, st; fd -1: its mode alone), its sticky
// bit aside: every user; a group that holds a user but its owner and root; a user or group its
// access list names. Whoever it belongs to, only its owner may write it: the owner's own private
// group may, as it holds no one else. With an access list the group bits are its mask. Each who
// ends in "(...;" or is a bare name; empty when none.
std::string WritersBesidesOwner(int fd, const struct stat& st) {
    if ((st.st_mode & S_IWOTH) != 0) return "every user";
    bool listed = false;
    const std::string listWriters = ListWriters(fd, st, &listed);
    if (!listWriters.empty()) return listWriters;
    if (listed || (st.st_mode & S_IWGRP) == 0) return {};
    return GroupWriters(st.st_uid, st.st_gid);
}

constexpr int kPassageLooks = 3;

// The folder the last OpenFolderToPass on this thread found the user it acted as (uid) may not pass
// through, as it was then: the line is worded from that look, never from a later one that may find
// the folder open again.
struct RefusedPassage {
    bool known = false;
    struct stat folder {};
    uid_t uid = 0;
};

RefusedPassage& LastRefusedPassage() {
    thread_local RefusedPassage seen;
    return seen;
}

// Keeps the folder fd, as it is now, as the one the acting user may not pass (errno stays EACCES).
void NoteRefusedPassage(int fd) {
    RefusedPassage& seen = LastRefusedPassage();
    seen.known = ::fstat(fd, &seen.folder) == 0;
    seen.uid = ActingUid();
    errno = EACCES;
}

bool SameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// "<folder> (root's, 0700) cannot be passed through by uid 1000", as st shows the folder.
std::string PassageLine(const std::string& folder, const struct stat& st, uid_t uid) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return ShownPath(folder) + " (" + OwnerWord(st.st_uid) + ", " + mode + ") cannot be passed through by " +
           UserWord(uid);
}

// who, said with st's mode and more (", not sticky").
std::string WithMode(const std::string& who, const struct stat& st, const char* more) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return who + (who.back() == ';' ? " mode " : " (mode ") + mode + more + ")";
}

}  // namespace

std::string OthersMayChange(int fd, const struct stat& folder) {
    if ((folder.st_mode & S_ISVTX) != 0) return {};
    const std::string who = WritersBesidesOwner(fd, folder);
    return who.empty() ? std::string() : WithMode(who, folder, ", not sticky");
}

int OpenFolderToPass(int dirFd, const char* name) {
    LastRefusedPassage().known = false;
    const int fd = ::openat(dirFd, name, kFolderFlags);
    if (fd >= 0 || errno != EACCES) return fd;
    const int passed = ::openat(dirFd, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (passed < 0) {
        // Only a folder dirFd that may not be passed through keeps a name in it from being looked up.
        if (errno == EACCES) NoteRefusedPassage(dirFd);
        return -1;
    }
    // Held only to pass through: only when the user acted as may. The folder is looked at on both
    // sides of the check, and checked again (a bounded few times) when it changed meanwhile.
    for (int look = 0; look < kPassageLooks; ++look) {
        struct stat before {};
        const bool seen = ::fstat(passed, &before) == 0;
        if (::faccessat(passed, ".", X_OK, AT_EACCESS) == 0) return passed;
        NoteRefusedPassage(passed);
        const struct stat& after = LastRefusedPassage().folder;
        if (!seen || !LastRefusedPassage().known ||
            (before.st_mode == after.st_mode && before.st_uid == after.st_uid && before.st_gid == after.st_gid))
            break;
    }
    ::close(passed);
    errno = EACCES;
    return -1;
}

std::string NoPassageRefusal(int dirFd, const std::string& shown, const std::string& name) {
    struct stat st {};
    std::string folder = shown.empty() ? std::string("/") : shown;
    const bool named = !name.empty() && name != ".";
    const std::string below = named ? folder + (folder.back() == '/' ? "" : "/") + name : folder;
    if (::faccessat(dirFd, ".", X_OK, AT_EACCESS) == 0) {
        // The folder may be passed through: the folder at name, when given, may not.
        if (!named || ::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode) ||
            ::faccessat(dirFd, name.c_str(), X_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW) == 0 || errno != EACCES) {
            // Open again by now: said as the refused look found it.
            const RefusedPassage& seen = LastRefusedPassage();
            struct stat now {};
            if (!seen.known) return {};
            if (named && ::fstatat(dirFd, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && SameFile(now, seen.folder))
                return PassageLine(below, seen.folder, seen.uid);
            if (::fstat(dirFd, &now) == 0 && SameFile(now, seen.folder)) return PassageLine(folder, seen.folder, seen.uid);
            return {};
        }
        folder = below;
    } else if (errno != EACCES || ::fstat(dirFd, &st) != 0) {
        return {};
    }
    return PassageLine(folder, st, ActingUid());
}

int OpenFolderToRead(int folderFd, const std::string& shown, std::string* why, std::optional<uid_t> reader) {
    const int flags = ::fcntl(folderFd, F_GETFL);
    if (flags < 0) return -1;
    // Held only to pass through: the walk's user may not read it, whoever the thread acts as now.
    const int fd = (flags & O_PATH) != 0 ? (errno = EACCES, -1) : ::openat(folderFd, ".", kFolderFlags);
    if (fd >= 0 || why == nullptr) return fd;
    const int error = errno;
    struct stat st {};
    if (error == EACCES && ::fstat(folderFd, &st) == 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        *why = ShownPath(shown.empty() ? std::string("/") : shown) + " (" + OwnerWord(st.st_uid) + ", " + mode +
               ") cannot be read by " + UserWord(reader.value_or(ActingUid())) +
               ", who may only pass through it";
    } else {
        *why = ShownPath(shown.empty() ? std::string("/") : shown) + ": " + std::strerror(error);
    }
    errno = error;
    return -1;
}

int ChangeFolderMode(int folderFd, mode_t mode) {
    // "." below the folder is the folder itself, whether it was opened to read or only to pass.
    return ::fchmodat(folderFd, ".", mode, 0);
}

std::string EntryInFolder(const struct stat& entry, const struct stat& folder) {
    return KindWord(entry) + " of " + OwnerWord(entry.st_uid) + " in a folder of " + OwnerWord(folder.st_uid);
}

std::string NoAccessRefusal(const struct stat& entry, const struct stat& folder, uid_t uid, const char* what) {
    return EntryInFolder(entry, folder) + ", which " + UserWord(uid) + ", whom the run acts as there, may not " +
           what;
}

uid_t ActingUid() {
    return CurrentFsUid();
}

std::string ChangedFolderRefusal(int parentFd, const struct stat& entry) {
    struct stat parent {};
    if (::fstat(parentFd, &parent) != 0) return "the folder cannot be examined";
    const std::string others = OthersMayChange(parentFd, parent);
    if (others.empty()) return {};
    return EntryInFolder(entry, parent) + " that " + others +
           " may change, who may have put it there: such " + "a folder is not followed";
}

std::string StepRefusal(int parentFd, const struct stat& entry) {
    const std::string changed = ChangedFolderRefusal(parentFd, entry);
    if (!changed.empty()) return changed;
    struct stat parent {};
    if (::fstat(parentFd, &parent) != 0) return "the folder cannot be examined";
    if (!IsAnotherUsersFolder(parent.st_uid) || entry.st_uid == parent.st_uid) return {};
    return EntryInFolder(entry, parent) + ", who may have put it there: a folder another user controls is " +
           "followed only into what that user owns";
}

std::string LinkFolderRefusal(int fd, const struct stat& folder, const struct stat& link) {
    const std::string what =
        KindWord(link) + " of " + OwnerWord(link.st_uid) + " in a folder of " + OwnerWord(folder.st_uid);
    const std::string rule =
        ": a link is followed to a file only from a folder of root's (or this "
        "process's user's) that no one else may change";
    if (IsAnotherUsersFolder(folder.st_uid)) return what + rule;
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(folder.st_mode & 07777));
    // Sticky or not: anyone who may write the folder may have put a link there.
    if ((folder.st_mode & S_IWOTH) != 0)
        return what + " that every user may write (mode " + mode + ")" + rule;
    if ((folder.st_mode & S_IWGRP) != 0)
        return what + " that group " + std::to_string(folder.st_gid) + " may write (mode " + mode + ")" +
               rule;
    const std::string others = OthersMayChange(fd, folder);
    if (!others.empty()) return what + " that " + others + " may change" + rule;
    return {};
}

std::string UpRefusal(int hereFd, const struct stat& up) {
    struct stat here {};
    if (::fstat(hereFd, &here) != 0) return "the folder cannot be examined";
    if (StepRefusal(hereFd, up).empty()) return {};
    return "\"..\" leads out of a folder of " + OwnerWord(here.st_uid) + " into a folder of " +
           OwnerWord(up.st_uid) + ", which another user may have moved anywhere";
}

std::optional<Owner> EntryChanger(int dirFd, const struct stat& entry, std::string* said) {
    if (said != nullptr) said->clear();
    struct stat folder {};
    if (::geteuid() != 0 || !ActsAsTheProcess() || !IsAnotherUsersFolder(entry.st_uid) ||
        ::fstat(dirFd, &folder) != 0 || (folder.st_mode & S_ISVTX) == 0)
        return std::nullopt;
    if (said != nullptr)
        *said = KindWord(entry) + " of " + OwnerWord(entry.st_uid) + " in a sticky folder of " +
                OwnerWord(folder.st_uid) + ", changed as " + UserWord(entry.st_uid);
    return FolderOwner(entry);
}

bool IsControlledByOthers(int fd, const struct stat& folder) {
    return IsAnotherUsersFolder(folder.st_uid) || !OthersMayChange(fd, folder).empty();
}

Owner FolderOwner(const struct stat& st) {
    std::vector<char> buffer(16 * 1024);
    struct passwd pw {};
    struct passwd* found = nullptr;
    const bool known =
        ::getpwuid_r(st.st_uid, &pw, buffer.data(), buffer.size(), &found) == 0 && found != nullptr;
    return Owner{st.st_uid, known ? pw.pw_gid : st.st_gid};
}

namespace {

// The one trusted-file rule; fd (-1: none) lets the file's access list be read; folder (when known)
// is the folder holding it, named with the file's owner when the owner is refused.
bool TrustedFile(int fd, const struct stat& st, const struct stat* folder, const Rule& rule, std::string* why) {
    std::string reason;
    if (!S_ISREG(st.st_mode))
        reason = "not a regular file";
    else if (st.st_nlink != 1)
        reason = "more than one link";
    else if (!IsTrustedOwner(st.st_uid, rule))
        reason = folder != nullptr ? "owned by another user: " + EntryInFolder(st, *folder)
                                   : "owned by another user (uid " + std::to_string(st.st_uid) + ")";
    else if (!ActingPerson(rule) && !rule.othersMayWrite) {
        // Read as the process (a system file): whoever else may write it may have put anything in it.
        // In a place of a person's the person's own sharing is theirs, as with their folders.
        const std::string who = WritersBesidesOwner(fd, st);
        if (!who.empty())
            reason = "a file of " + OwnerWord(st.st_uid) + " that " + WithMode(who, st, "") + " may write";
    }
    if (!reason.empty() && why != nullptr) *why = reason;
    return reason.empty();
}

}  // namespace

bool IsTrustedFile(const struct stat& st, const Rule& rule, std::string* why, const struct stat* folder) {
    return TrustedFile(-1, st, folder, rule, why);
}

bool IsTrustedFile(int fd, const Rule& rule, std::string* why) {
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) {
        if (why != nullptr) *why = "cannot be examined";
        return false;
    }
    return TrustedFile(fd, st, nullptr, rule, why);
}

int OpenFileAt(int dirFd, const std::string& name, const FileAccess& access, bool* created) {
    if (created != nullptr) *created = false;
    if (dirFd < 0 || !IsBareName(name)) {
        errno = dirFd < 0 ? EBADF : EINVAL;
        return -1;
    }
    Rule rule = access.rule;
    if (!rule.person) rule.person = access.giveTo;
    ActAs as(ActingPerson(rule));
    if (!as.ok()) return -1;
    // Never through a link at the name; a FIFO or a device never blocks the open.
    const int base = (access.flags & (O_ACCMODE | O_APPEND)) | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    if (access.create) {
        int fd = ::openat(dirFd, name.c_str(), base | O_CREAT | O_EXCL, access.mode);
        if (fd >= 0) {
            // Made by this very call (O_EXCL), already the person's: its mode exactly.
            if (::fchmod(fd, access.mode) != 0) {
                Close(fd);
                ::unlinkat(dirFd, name.c_str(), 0);
                return -1;
            }
            if (created != nullptr) *created = true;
            return fd;
        }
        if (errno != EEXIST) return -1;
    }
    if ((access.flags & O_EXCL) != 0) {
        errno = EEXIST;
        return -1;
    }
    int fd = ::openat(dirFd, name.c_str(), base);
    if (fd < 0) return -1;
    if (!IsTrustedFile(fd, rule)) {
        Close(fd);
        errno = EPERM;
        return -1;
    }
    if ((access.flags & O_TRUNC) != 0 && ::ftruncate(fd, 0) != 0) {
        Close(fd);
        return -1;
    }
    return fd;
}

bool ReadOpenFile(int fd, size_t maxBytes, std::string& out, bool* tooLarge) {
    if (tooLarge != nullptr) *tooLarge = false;
    std::string text;
    char block[16 * 1024];
    for (;;) {
        // One byte past the bound tells a file that is too long.
        const size_t room = maxBytes - text.size();
        const size_t want = std::min(sizeof block, room == static_cast<size_t>(-1) ? room : room + 1);
        const ssize_t n = ::read(fd, block, want);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) break;
        if (static_cast<size_t>(n) > room) {
            if (tooLarge != nullptr) *tooLarge = true;
            errno = EFBIG;
            return false;
        }
        text.append(block, static_cast<size_t>(n));
    }
    out.swap(text);
    return true;
}

bool ReadFileAt(int dirFd, const std::string& name, size_t maxBytes, std::string& out, const Rule& rule,
                bool* tooLarge) {
    if (tooLarge != nullptr) *tooLarge = false;
    FileAccess access;
    access.rule = rule;
    const int fd = OpenFileAt(dirFd, name, access);
    if (fd < 0) return false;
    const bool ok = ReadOpenFile(fd, maxBytes, out, tooLarge);
    Close(fd);
    return ok;
}

bool IsTrustedFolder(const struct stat& st, const FolderAccess& access, std::string* why) {
    std::string reason;
    if (!S_ISDIR(st.st_mode))
        reason = "not a folder";
    else if (access.checkOwner && !IsTrustedOwner(st.st_uid, access.rule))
        reason = "owned by uid " + std::to_string(st.st_uid);
    else if (access.refuseShared && (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        reason = "writable by group or others";
    if (!reason.empty() && why != nullptr) *why = reason;
    return reason.empty();
}

namespace {

// Removes the folder at name below dirFd only when it is still the one open on fd.
void RemoveIfSame(int dirFd, const std::string& name, int fd) {
    struct stat at {};
    struct stat mine {};
    if (::fstat(fd, &mine) == 0 && ::fstatat(dirFd, name.c_str(), &at, AT_SYMLINK_NOFOLLOW) == 0 &&
        SameFile(at, mine))
        ::unlinkat(dirFd, name.c_str(), AT_REMOVEDIR);
}

std::string FreshName() {
    unsigned char bytes[8] = {};
    if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
        const auto now = reinterpret_cast<uintptr_t>(&bytes) ^ static_cast<uintptr_t>(::getpid());
        for (size_t i = 0; i < sizeof bytes; ++i)
            bytes[i] ^= static_cast<unsigned char>(now >> (i * 8));
    }
    char text[2 * sizeof bytes + 1];
    for (size_t i = 0; i < sizeof bytes; ++i)
        std::snprintf(text + 2 * i, 3, "%02x", bytes[i]);
    return std::string(".lumaris-new-") + text;
}

// Makes the folder name below dirFd: under a fresh name, owner-only, checked to be an empty folder of
// owner, given exactly mode through its descriptor, then moved to name unless something is there.
// The descriptor of the folder now at name; -1 with errno EEXIST when something is at name (nothing
// made is left), another errno when it failed.
int MakeFolder(int dirFd, const std::string& name, mode_t mode, uid_t owner, std::string* why) {
    std::string fresh;
    for (int attempt = 0;; ++attempt) {
        fresh = FreshName();
        if (::mkdirat(dirFd, fresh.c_str(), 0700) == 0) break;
        if (errno != EEXIST || attempt == 8) return -1;
    }
    if (AfterFolderMade()) AfterFolderMade()(dirFd, fresh);
    const int fd = ::openat(dirFd, fresh.c_str(), kFolderFlags);
    if (fd < 0) {
        if (why != nullptr) *why = "the folder made was exchanged";
        errno = EPERM;
        return -1;
    }
    struct stat st {};
    const bool mine = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == owner &&
                      st.st_nlink == 2 && (st.st_mode & 077) == 0;
    if (!mine) {
        // Not the folder made here: left as it is.
        Close(fd);
        if (why != nullptr) *why = "the folder made was exchanged";
        errno = EPERM;
        return -1;
    }
    if (::fchmod(fd, mode & 07777) != 0) {
        const int error = errno;
        RemoveIfSame(dirFd, fresh, fd);
        Close(fd);
        errno = error;
        return -1;
    }
    if (::renameat2(dirFd, fresh.c_str(), dirFd, name.c_str(), RENAME_NOREPLACE) != 0) {
        const int error = errno;
        RemoveIfSame(dirFd, fresh, fd);
        Close(fd);
        errno = error;
        return -1;
    }
    if (AfterFolderMade()) AfterFolderMade()(dirFd, name);
    // What is at name now must be the folder made: one exchanged in after the move is refused (and left).
    struct stat at {};
    if (::fstat(fd, &st) != 0 || ::fstatat(dirFd, name.c_str(), &at, AT_SYMLINK_NOFOLLOW) != 0 ||
        !SameFile(at, st)) {
        Close(fd);
        if (why != nullptr) *why = "the folder made was exchanged";
        errno = EPERM;
        return -1;
    }
    return fd;
}

}  // namespace

int OpenFolderAt(int dirFd, const std::string& name, const FolderAccess& access, bool* created,
                 std::string* why) {
    if (created != nullptr) *created = false;
    if (dirFd < 0 || !IsBareName(name)) {
        errno = dirFd < 0 ? EBADF : EINVAL;
        return -1;
    }
    FolderAccess check = access;
    if (!check.rule.person) check.rule.person = access.giveTo;
    ActAs as(ActingPerson(check.rule));
    if (!as.ok()) return -1;
    // Acting as this process in a folder of another user's: only that user's entries are taken (a
    // link or folder of anyone else's there is refused as it is found), and a missing folder is made
    // as that user, so that it is theirs as what they made would be.
    struct stat parent {};
    bool foreign = false;
    const bool asTheProcess = ActsAsTheProcess();
    if (asTheProcess || access.sameOwnerOnly) {
        if (::fstat(dirFd, &parent) != 0) return -1;
        foreign = IsControlledByOthers(dirFd, parent);
    }
    const auto refused = [&](const struct stat& entry) {
        const std::string reason = foreign ? StepRefusal(dirFd, entry) : std::string();
        if (!reason.empty() && why != nullptr) *why = reason;
        return !reason.empty();
    };
    // Acting as a person (in their home, or a folder worked in as its owner): a folder others may
    // change is followed nowhere and nothing is made in it, as for the process.
    if (!asTheProcess && !access.sameOwnerOnly && ::fstat(dirFd, &parent) == 0) {
        const std::string others = OthersMayChange(dirFd, parent);
        if (!others.empty()) {
            if (why != nullptr)
                *why = "a folder that " + others + " may change: nothing is made or followed in it";
            errno = EPERM;
            return -1;
        }
    }
    if (foreign) {
        struct stat at {};
        if (::fstatat(dirFd, name.c_str(), &at, AT_SYMLINK_NOFOLLOW) == 0 && refused(at)) {
            errno = EPERM;
            return -1;
        }
        // A folder others may change is followed nowhere: nothing is made in it either.
        const std::string others = OthersMayChange(dirFd, parent);
        if (!others.empty()) {
            if (why != nullptr)
                *why = "a folder that " + others + " may change: nothing is made or followed in it";
            errno = EPERM;
            return -1;
        }
    }
    // Found at the name: only opened and checked, never given a mode or an owner. Made only when
    // nothing is there (and opened as found when something came meanwhile).
    bool made = false;
    int fd = OpenFolderToPass(dirFd, name.c_str());
    if (fd < 0 && errno == ENOENT && access.create) {
        std::optional<Owner> maker;
        if (foreign && asTheProcess && IsAnotherUsersFolder(parent.st_uid)) maker = FolderOwner(parent);
        ActAs makeAs(maker);
        if (!makeAs.ok()) return -1;
        fd = MakeFolder(dirFd, name, access.mode, makeAs.uid(), why);
        made = fd >= 0;
        if (fd < 0 && errno != EEXIST) return -1;
        if (fd < 0) fd = OpenFolderToPass(dirFd, name.c_str());
    }
    if (fd < 0) {
        if (why != nullptr && (errno == ELOOP || errno == ENOTDIR)) *why = "a link or not a folder";
        return -1;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        Close(fd);
        return -1;
    }
    if (refused(st)) {
        Close(fd);
        errno = EPERM;
        return -1;
    }
    // The folder made has exactly its mode: a shared mode was asked for.
    if (made) check.refuseShared = false;
    if (!IsTrustedFolder(st, check, why)) {
        Close(fd);
        errno = EPERM;
        return -1;
    }
    if (created != nullptr) *created = made;
    return fd;
}

namespace {

// The log folders and files said to be left: each once per process whatever the reason found (a
// library opens its log folder and file for every target, rotation and marker, and the entry at its
// name may change between two opens). At most kMostSaid kept.
constexpr size_t kMostSaid = 64;
std::mutex& SaidMutex() {
    static auto* mutex = new std::mutex;
    return *mutex;
}
std::set<std::string>& Said() {
    static auto* said = new std::set<std::string>;
    return *said;
}

// what: "folder" or "file".
void SayLogLeft(const char* what, const std::string& shown, const std::string& why) {
    {
        const std::string key = std::string(what) + " " + shown;
        std::lock_guard<std::mutex> lock(SaidMutex());
        if (Said().count(key) != 0) return;
        if (Said().size() < kMostSaid) Said().insert(key);
    }
    std::fprintf(
        stderr,
        "lumaris: the log %s \"%s\" cannot be used (%s): it is left as it is and no log is written there\n",
        what, ShownPath(shown).c_str(), OneLine(why).c_str());
}

std::string Whose(const struct stat& st) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return OwnerWord(st.st_uid) + ", mode " +
           mode;
}

// Why the entry st at a log file's name was not taken, the open having failed with error.
std::string WhyFileLeft(const struct stat& st, int error) {
    if (S_ISLNK(st.st_mode)) return "a link";
    if (S_ISFIFO(st.st_mode)) return "a FIFO";
    if (!S_ISREG(st.st_mode)) return "not a regular file";
    if (st.st_nlink != 1) return "more than one link";
    if (error == EPERM || error == EACCES) return Whose(st);
    return Whose(st) + ": " + std::strerror(error);
}

}  // namespace

int OpenLogFolderAt(int dirFd, const std::string& name, const FolderAccess& access,
                    const std::string& shown) {
    FolderAccess check = access;
    if (!check.rule.person) check.rule.person = access.giveTo;
    const std::optional<Owner> person = ActingPerson(check.rule);
    ActAs as(person);
    if (!as.ok()) return -1;
    const auto usable = [&](uid_t owner) { return owner == as.uid() || (person && owner == person->uid); };
    std::string why;
    int fd = OpenFolderAt(dirFd, name, access, nullptr, &why);
    int error = errno;
    if (fd < 0 && error == ENOENT && !access.create) return -1;  // nothing there, nothing asked
    if (fd >= 0) {
        struct stat st {};
        if (::fstat(fd, &st) != 0) {
            error = errno;
            why = "cannot be examined";
        } else if (!usable(st.st_uid)) {
            error = EPERM;
            why = Whose(st);
        } else {
            return fd;
        }
        Close(fd);
    } else {
        // Told by what is at the name, as the thread sees it (the person may see their own entries).
        struct stat at {};
        if (::fstatat(dirFd, name.c_str(), &at, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(at.st_mode) &&
            !usable(at.st_uid))
            why = Whose(at);
        else if (why.empty())
            why = std::strerror(error);
    }
    SayLogLeft("folder", shown.empty() ? name : shown, why);
    errno = error;
    return -1;
}

int OpenLogFolderPathAt(int dirFd, const std::vector<std::string>& names, const FolderAccess& access,
                        const std::string& shown) {
    if (dirFd < 0) {
        errno = EBADF;
        return -1;
    }
    int fd = dirFd;
    std::string path = shown;
    for (const std::string& name : names) {
        path += "/" + name;
        const int next = OpenLogFolderAt(fd, name, access, path);
        if (fd != dirFd) Close(fd);
        if (next < 0) return -1;
        fd = next;
    }
    // No names: a descriptor of its own of the folder itself.
    return fd != dirFd ? fd : ::fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
}

int OpenLogFileAt(int dirFd, const std::string& name, const FileAccess& access, const std::string& shown) {
    Rule rule = access.rule;
    if (!rule.person) rule.person = access.giveTo;
    ActAs as(ActingPerson(rule));
    if (!as.ok()) return -1;
    const int fd = OpenFileAt(dirFd, name, access);
    if (fd >= 0) return fd;
    const int error = errno;
    // Told by what is at the name, as the thread sees it; nothing there is nothing left.
    struct stat at {};
    if (dirFd >= 0 && IsBareName(name) && ::fstatat(dirFd, name.c_str(), &at, AT_SYMLINK_NOFOLLOW) == 0)
        SayLogLeft("file", shown.empty() ? name : shown, WhyFileLeft(at, error));
    errno = error;
    return -1;
}

int OpenFolderPathAt(int dirFd, const std::string& path, size_t start, const FolderAccess& access,
                     bool refuseParent, std::string* why) {
    int fd = dirFd;
    while (fd >= 0 && start < path.size()) {
        size_t slash = path.find('/', start);
        if (slash == std::string::npos) slash = path.size();
        const std::string name = path.substr(start, slash - start);
        start = slash + 1;
        if (name.empty() || name == ".") continue;
        int next = -1;
        if (name != "..") {
            next = OpenFolderAt(fd, name, access, nullptr, why);
            // Something on the way that is no folder (a file, or a link where none is followed): which.
            if (next < 0 && errno == ENOTDIR && why != nullptr) {
                *why = ShownPath(path.substr(0, slash)) + ": " +
                       (why->empty() ? "a link or not a folder" : *why);
                errno = ENOTDIR;
            }
        } else if (refuseParent) {
            errno = EACCES;
        } else {
            FolderAccess check = access;
            if (!check.rule.person) check.rule.person = access.giveTo;
            ActAs as(ActingPerson(check.rule));
            next = as.ok() ? OpenFolderToPass(fd, "..") : -1;
            struct stat up {};
            if (next >= 0 && ActsAsTheProcess() && ::fstat(next, &up) == 0) {
                const std::string reason = UpRefusal(fd, up);
                if (!reason.empty()) {
                    Close(next);
                    next = -1;
                    errno = EPERM;
                    if (why != nullptr) *why = reason;
                }
            }
        }
        Close(fd);
        fd = next;
    }
    return fd;
}

bool ReadFileAtPath(const std::string& path, size_t maxBytes, std::string& out, bool* tooLarge, std::string* why) {
    if (tooLarge != nullptr) *tooLarge = false;
    const int fd = OpenFileAtPath(path, why);
    if (fd < 0) {
        if (why != nullptr && why->empty()) *why = std::strerror(errno);
        return false;
    }
    bool large = false;
    const bool ok = ReadOpenFile(fd, maxBytes, out, &large);
    const int error = errno;
    Close(fd);
    if (tooLarge != nullptr) *tooLarge = large;
    if (!ok && why != nullptr)
        *why = large ? "it holds more than " + std::to_string(maxBytes) + " bytes" : std::string(std::strerror(error));
    return ok;
}

namespace testhooks {
void SetAfterFolderMade(std::function<void(int dirFd, const std::string& name)> hook) {
    AfterFolderMade() = std::move(hook);
}
}  // namespace testhooks

}  // namespace lumaris::platform::homefiles
