#include "platform/ownfiles/OwnFiles.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <utility>
#include <vector>

#include "platform/homefiles/HeldFolder.h"

namespace lumaris::platform::ownfiles {
namespace {

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW;

std::function<void(const std::string&)>& BetweenLookAndWording() {
    static std::function<void(const std::string&)> hook;
    return hook;
}

bool OursOrRoot(uid_t uid) {
    return uid == ::geteuid() || uid == 0;
}

// What st is, whose, and whose the folder dirFd holding it is, as the walks word it: "a link of uid
// 1000's in a folder of root's".
std::string WhatAndWhose(int dirFd, const struct stat& st) {
    struct stat folder {};
    if (::fstat(dirFd, &folder) != 0) return "what is there, in a folder that cannot be examined";
    return homefiles::EntryInFolder(st, folder);
}

// A folder found on the way (fd, st, in the folder dirFd): this process's user's or root's, and none
// that others may change (the walks' rule: a sticky folder or the owner's private group is not
// shared). The last folder, where the files are made and named, is never one every user may write.
bool TakenAsFound(int dirFd, int fd, const struct stat& st, std::string* why, const std::string& at, bool last) {
    const auto refuse = [&](const std::string& reason) {
        if (why) *why = at + ": " + reason;
        errno = EPERM;
        return false;
    };
    if (!S_ISDIR(st.st_mode)) return refuse("not a folder");
    if (!OursOrRoot(st.st_uid))
        return refuse(WhatAndWhose(dirFd, st) + ": only a folder of this process's user's or root's is taken");
    const std::string others = homefiles::OthersMayChange(fd, st);
    if (!others.empty()) return refuse("a folder of " + homefiles::OwnerWord(st.st_uid) + " that " + others + " may change");
    if (last && (st.st_mode & S_IWOTH) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof(mode), "%04o", static_cast<unsigned>(st.st_mode & 07777));
        return refuse(std::string("every user may write it (mode ") + mode + ")");
    }
    return true;
}

// The folder name below dirFd, made with mode when missing and create is set.
int OpenStep(int dirFd, const std::string& name, mode_t mode, bool create, const std::string& at, bool last,
             std::string* why, bool& made) {
    made = false;
    int fd = ::openat(dirFd, name.c_str(), kFolderFlags);
    if (fd < 0 && errno == ENOENT && create) {
        // 0700 until the mode is set: nobody else may reach it meanwhile.
        if (::mkdirat(dirFd, name.c_str(), 0700) == 0) {
            made = true;
        } else if (errno != EEXIST) {
            if (why) *why = at + ": cannot be made";
            return -1;
        }
        fd = ::openat(dirFd, name.c_str(), kFolderFlags);
    }
    if (fd < 0 && (errno == ELOOP || errno == ENOTDIR)) {
        // One look at what refused the open; the line is worded from it, or from the open's own
        // answer alone when the look finds nothing or a folder meanwhile.
        int error = errno;
        struct stat there {};
        const bool seen = ::fstatat(dirFd, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0;
        if (BetweenLookAndWording()) BetweenLookAndWording()(name);
        if (seen && S_ISLNK(there.st_mode)) {
            // A link of root's (as /var/run) is followed by the walks' one rule for a link: the very
            // link read, its text walked one folder at a time by the same rules, never by the kernel.
            error = ELOOP;
            std::string refused;
            if (there.st_uid == 0 && !made) fd = homefiles::FollowLinkAt(dirFd, name, at, &refused);
            if (fd < 0 && !refused.empty()) {
                if (why) *why = refused;
                errno = ELOOP;
                return -1;
            }
        }
        if (fd < 0) {
            if (why) {
                if (!seen || S_ISDIR(there.st_mode))
                    *why = at + (error == ELOOP ? ": a link" : ": not a folder");
                else if (S_ISLNK(there.st_mode))
                    *why = at + ": " + WhatAndWhose(dirFd, there) +
                           (there.st_uid == 0 ? ": it cannot be followed" : ": only a link of root's is followed");
                else
                    *why = at + ": " + WhatAndWhose(dirFd, there) + ", not a folder";
            }
            errno = error;
            return -1;
        }
    }
    if (fd < 0) {
        if (why) *why = at + ": cannot be opened";
        return -1;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        ::close(fd);
        return -1;
    }
    if (made) {
        // Made here, and found again as this process's own: its mode is set on what was opened.
        if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || ::fchmod(fd, mode) != 0) {
            if (why) *why = at + ": not the folder made";
            ::close(fd);
            errno = EPERM;
            return -1;
        }
        return fd;
    }
    if (!TakenAsFound(dirFd, fd, st, why, at, last)) {
        const int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

}  // namespace

namespace {

// The names of relative ("." and empty ones dropped); false (why set) when one is "..".
bool NamesOf(const std::string& relative, const std::string& shown, std::vector<std::string>& names,
             std::string* why) {
    for (size_t at = 0; at < relative.size();) {
        const size_t slash = relative.find('/', at);
        const size_t end = slash == std::string::npos ? relative.size() : slash;
        const std::string name = relative.substr(at, end - at);
        if (name == "..") {
            if (why) *why = shown + ": holds \"..\"";
            errno = EACCES;
            return false;
        }
        if (!name.empty() && name != ".") names.push_back(name);
        at = end + 1;
    }
    return true;
}

// Walks names below fd (taken over: closed in every case), reached as base, by OpenStep.
int WalkOwn(int fd, std::string at, const std::vector<std::string>& names, mode_t mode, bool create,
            std::string* why, bool* made) {
    bool madeLast = false;
    for (size_t i = 0; i < names.size(); ++i) {
        at += (at.empty() || at.back() != '/' ? "/" : "") + names[i];
        const int next = OpenStep(fd, names[i], mode, create, at, i + 1 == names.size(), why, madeLast);
        const int error = errno;
        ::close(fd);
        if (next < 0) {
            errno = error;
            return -1;
        }
        fd = next;
    }
    if (made) *made = madeLast;
    return fd;
}

}  // namespace

int OpenOwnFolder(const std::string& path, mode_t mode, bool create, std::string* why, bool* made) {
    if (made) *made = false;
    if (path.empty() || path.front() != '/') {
        if (why) *why = path + ": not an absolute path";
        errno = EINVAL;
        return -1;
    }
    std::vector<std::string> names;
    if (!NamesOf(path, path, names, why)) return -1;
    int fd = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !TakenAsFound(fd, fd, st, why, "/", names.empty())) {
        const int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    return WalkOwn(fd, "", names, mode, create, why, made);
}

int OpenOwnFolderAt(int dirFd, const std::string& base, const std::string& relative, mode_t mode, bool create,
                    std::string* why, bool* made) {
    if (made) *made = false;
    std::vector<std::string> names;
    if (!relative.empty() && relative.front() == '/') {
        if (why) *why = relative + ": not a relative path";
        errno = EINVAL;
        return -1;
    }
    if (!NamesOf(relative, base + "/" + relative, names, why)) return -1;
    const int fd = ::fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return -1;
    return WalkOwn(fd, base, names, mode, create, why, made);
}

int OpenOwnFile(int dirFd, const std::string& name, int flags, mode_t mode, bool* created) {
    if (created) *created = false;
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
        errno = EINVAL;
        return -1;
    }
    const bool create = (flags & O_CREAT) != 0;
    const bool truncate = (flags & O_TRUNC) != 0;
    const int access = flags & (O_ACCMODE | O_APPEND);
    const int base = access | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
    bool made = false;
    int fd = -1;
    if (create) {
        fd = ::openat(dirFd, name.c_str(), base | O_CREAT | O_EXCL, 0600);
        if (fd >= 0) made = true;
        else if (errno != EEXIST || (flags & O_EXCL) != 0) return -1;
    }
    if (fd < 0) fd = ::openat(dirFd, name.c_str(), base);
    if (fd < 0) return -1;
    struct stat st {};
    const bool found = ::fstat(fd, &st) == 0;
    // Root's file is read by anyone (a record root keeps for every user); written only by root.
    const bool owner = st.st_uid == ::geteuid() || (st.st_uid == 0 && access == O_RDONLY);
    if (!found || !S_ISREG(st.st_mode) || st.st_nlink != 1 || !owner ||
        (made && ::fchmod(fd, mode) != 0) || (truncate && !made && ::ftruncate(fd, 0) != 0)) {
        ::close(fd);
        errno = EPERM;
        return -1;
    }
    // Nothing more to wait on: a regular file is read and written as usual.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    if (created) *created = made;
    return fd;
}

int MakeOwnTempFile(int dirFd, const std::string& stem, mode_t mode, std::string& name) {
    if (stem.empty() || stem.find('/') != std::string::npos) {
        errno = EINVAL;
        return -1;
    }
    static const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    for (int attempt = 0; attempt < 100; ++attempt) {
        unsigned char bytes[10];
        if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) return -1;
        std::string candidate = stem + ".";
        for (unsigned char b : bytes)
            candidate += kLetters[b % (sizeof kLetters - 1)];
        const int fd = ::openat(dirFd, candidate.c_str(),
                                O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0600);
        if (fd < 0 && errno == EEXIST) continue;
        if (fd < 0) return -1;
        if (::fchmod(fd, mode) != 0) {
            const int error = errno;
            ::close(fd);
            ::unlinkat(dirFd, candidate.c_str(), 0);
            errno = error;
            return -1;
        }
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        name = std::move(candidate);
        return fd;
    }
    errno = EEXIST;
    return -1;
}

bool NameOwnFile(int dirFd, const std::string& from, const std::string& to) {
    if (::renameat2(dirFd, from.c_str(), dirFd, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno != EEXIST && errno != EINVAL && errno != ENOSYS) return false;
    // Something is at the name (or the file system cannot refuse to replace): only this process's
    // own single-link file is replaced.
    struct stat st {};
    if (::fstatat(dirFd, to.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (!S_ISREG(st.st_mode) || st.st_nlink != 1 || st.st_uid != ::geteuid()) {
            errno = EEXIST;
            return false;
        }
    } else if (errno != ENOENT) {
        return false;
    }
    return ::renameat(dirFd, from.c_str(), dirFd, to.c_str()) == 0;
}

bool ReadOwnFile(int dirFd, const std::string& name, size_t maxBytes, std::string& out) {
    out.clear();
    const int fd = OpenOwnFile(dirFd, name, O_RDONLY);
    if (fd < 0) return false;
    std::string text;
    char buffer[16384];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int error = errno;
            ::close(fd);
            errno = error;
            return false;
        }
        if (n == 0) break;
        if (text.size() + static_cast<size_t>(n) > maxBytes) {
            ::close(fd);
            errno = EFBIG;
            return false;
        }
        text.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    out = std::move(text);
    return true;
}

namespace testhooks {
void SetBetweenLookAndWording(std::function<void(const std::string& name)> hook) {
    BetweenLookAndWording() = std::move(hook);
}
}  // namespace testhooks

}  // namespace lumaris::platform::ownfiles
