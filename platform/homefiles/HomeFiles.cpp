#include "platform/homefiles/HomeFiles.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/folders/Profile.h"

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

bool GiveTo(int fd, const std::optional<Owner>& owner) {
    return !owner || ::geteuid() != 0 || ::fchown(fd, owner->uid, owner->gid) == 0;
}

}  // namespace

std::optional<Owner> ConsoleUserOwner() {
    try {
        const auto profile = Profile::Current();
        const auto& user = profile->GetConsoleUser();
        if (user) return Owner{user->uid, user->gid};
    } catch (...) {
    }
    return std::nullopt;
}

bool IsTrustedOwner(uid_t uid, const Rule& rule) {
    const auto console = ConsoleUid();
    if (rule.trust == Trust::Person) return uid == console.value_or(::geteuid());
    return uid == 0 || uid == ::geteuid() || (console && uid == *console) || (rule.also && uid == *rule.also);
}

bool IsTrustedFile(const struct stat& st, const Rule& rule, std::string* why) {
    const char* reason = nullptr;
    if (!S_ISREG(st.st_mode))
        reason = "not a regular file";
    else if (st.st_nlink != 1)
        reason = "more than one link";
    else if (!IsTrustedOwner(st.st_uid, rule))
        reason = "owned by another user";
    if (reason != nullptr && why != nullptr) {
        *why = reason;
        if (S_ISREG(st.st_mode) && st.st_nlink == 1) *why += " (uid " + std::to_string(st.st_uid) + ")";
    }
    return reason == nullptr;
}

bool IsTrustedFile(int fd, const Rule& rule, std::string* why) {
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) {
        if (why != nullptr) *why = "cannot be examined";
        return false;
    }
    return IsTrustedFile(st, rule, why);
}

int OpenFileAt(int dirFd, const std::string& name, const FileAccess& access, bool* created) {
    if (created != nullptr) *created = false;
    if (dirFd < 0 || !IsBareName(name)) {
        errno = dirFd < 0 ? EBADF : EINVAL;
        return -1;
    }
    // Never through a link at the name; a FIFO or a device never blocks the open.
    const int base = (access.flags & (O_ACCMODE | O_APPEND)) | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    if (access.create) {
        int fd = ::openat(dirFd, name.c_str(), base | O_CREAT | O_EXCL, access.mode);
        if (fd >= 0) {
            // Made by this very call: its mode exactly, and given away only now.
            if (::fchmod(fd, access.mode) != 0 || !GiveTo(fd, access.giveTo)) {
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
    if (!IsTrustedFile(fd, access.rule)) {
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

int OpenFolderAt(int dirFd, const std::string& name, const FolderAccess& access, bool* created, std::string* why) {
    if (created != nullptr) *created = false;
    if (dirFd < 0 || !IsBareName(name)) {
        errno = dirFd < 0 ? EBADF : EINVAL;
        return -1;
    }
    const bool made = access.create && ::mkdirat(dirFd, name.c_str(), access.mode) == 0;
    if (access.create && !made && errno != EEXIST) return -1;
    if (made && AfterFolderMade()) AfterFolderMade()(dirFd, name);
    const int fd = ::openat(dirFd, name.c_str(), kFolderFlags);
    if (fd < 0) {
        if (why != nullptr && (errno == ELOOP || errno == ENOTDIR)) *why = "a link or not a folder";
        return -1;
    }
    // What was opened is checked whether this call made it or not: the folder made may have been
    // exchanged for another before the open.
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        Close(fd);
        return -1;
    }
    const bool ours = made && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
    const bool take = ours || (access.adopt && access.checkOwner);
    FolderAccess check = access;
    if (take) check.refuseShared = false;  // its mode is set below
    int error = EPERM;
    bool ok = IsTrustedFolder(st, check, why);
    if (ok && take && (::fchmod(fd, access.mode) != 0 || !GiveTo(fd, access.giveTo))) {
        error = errno;
        ok = false;
        if (why != nullptr) *why = "cannot be given its owner and mode";
    }
    if (!ok) {
        ::close(fd);
        errno = error;
        return -1;
    }
    if (created != nullptr) *created = ours;
    return fd;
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
        } else if (refuseParent) {
            errno = EACCES;
        } else {
            next = ::openat(fd, "..", kFolderFlags);
        }
        Close(fd);
        fd = next;
    }
    return fd;
}

namespace testhooks {
void SetAfterFolderMade(std::function<void(int dirFd, const std::string& name)> hook) {
    AfterFolderMade() = std::move(hook);
}
}  // namespace testhooks

}  // namespace lumaris::platform::homefiles
