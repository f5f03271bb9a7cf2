#include "foundation/LogFolder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "foundation/FileUtils.h"

namespace oobe::logfolder {
namespace {

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

bool ConsoleUser(uid_t& uid, gid_t& gid) {
    try {
        return OOBEUtils::GetConsoleUserIds(uid, gid);
    } catch (...) {
        return false;
    }
}

void GiveToConsoleUser(int fd) {
    uid_t uid;
    gid_t gid;
    if (geteuid() == 0 && ConsoleUser(uid, gid)) (void)fchown(fd, uid, gid);
}

// Opens name below dirFd as a folder, making it (mode) when missing; made is set when this call made it.
int OpenOrMake(int dirFd, const char* name, mode_t mode, bool& made) {
    made = mkdirat(dirFd, name, mode) == 0;
    if (!made && errno != EEXIST) return -1;
    return openat(dirFd, name, kFolderFlags);
}

}  // namespace

bool IsTrustedOwner(uid_t uid) {
    if (uid == 0 || uid == geteuid()) return true;
    uid_t console;
    gid_t gid;
    return ConsoleUser(console, gid) && uid == console;
}

int OpenFolderBelow(int fd, const std::string& path, size_t start, bool refuseParent) {
    while (fd >= 0 && start < path.size()) {
        size_t slash = path.find('/', start);
        if (slash == std::string::npos) slash = path.size();
        const std::string name = path.substr(start, slash - start);
        start = slash + 1;
        if (name.empty() || name == ".") continue;
        if (refuseParent && name == "..") {
            close(fd);
            errno = EACCES;
            return -1;
        }
        int next = openat(fd, name.c_str(), kFolderFlags);
        int saved = errno;
        close(fd);
        errno = saved;
        fd = next;
    }
    return fd;
}

int OpenFolderNoFollow(const std::string& path) {
    if (path.empty()) {
        errno = ENOENT;
        return -1;
    }
    return OpenFolderBelow(open(path[0] == '/' ? "/" : ".", kFolderFlags), path, 0, false);
}

int OpenUserLogs(std::string* logsPath) {
    std::string home;
    if (!OOBEUtils::GetConsoleUserHome(home) || home.empty()) {
        errno = ENOENT;
        return -1;
    }
    // The home folder itself comes from the user database; everything below it is the user's.
    int fd = open(home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (const char* name : {"Library", "Logs"}) {
        if (fd < 0) break;
        bool made = false;
        int next = OpenOrMake(fd, name, 0700, made);
        int saved = errno;
        close(fd);
        errno = saved;
        fd = next;
        if (fd >= 0 && made) GiveToConsoleUser(fd);
    }
    if (fd >= 0 && logsPath != nullptr) *logsPath = home + "/Library/Logs";
    return fd;
}

int OpenOrMakeUserFolder(int dirFd, const char* name, bool giveToConsoleUser) {
    bool made = false;
    int fd = OpenOrMake(dirFd, name, 0755, made);
    if (fd >= 0 && made) {
        (void)fchmod(fd, 0755);
        if (giveToConsoleUser) GiveToConsoleUser(fd);
    }
    return fd;
}

int OpenSuiteLogFolder(bool create, std::string* path) {
    std::string logs;
    int fd = OpenUserLogs(&logs);
    for (const char* name : {"Lumaris", "OQW"}) {
        if (fd < 0) break;
        int next = create ? OpenOrMakeUserFolder(fd, name) : openat(fd, name, kFolderFlags);
        int saved = errno;
        close(fd);
        errno = saved;
        fd = next;
    }
    if (fd >= 0 && path != nullptr) *path = logs + "/Lumaris/OQW";
    return fd;
}

bool IsRegularFileAt(int dirFd, const char* name) {
    struct stat st {};
    return dirFd >= 0 && fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}

bool IsTrustedRegularFile(int fd) {
    struct stat st {};
    return fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 && IsTrustedOwner(st.st_uid);
}

bool ReadSmallFileAt(int dirFd, const char* name, size_t cap, std::string& out) {
    if (dirFd < 0) return false;
    int fd = openat(dirFd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = IsTrustedRegularFile(fd);
    std::string text;
    while (ok && text.size() < cap) {
        char block[4096];
        const size_t want = std::min(sizeof block, cap - text.size());
        ssize_t n = read(fd, block, want);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) ok = false;
        if (n <= 0) break;
        text.append(block, static_cast<size_t>(n));
    }
    close(fd);
    if (ok) out = std::move(text);
    return ok;
}

int OpenFileForWriteAt(int dirFd, const char* name, int flags, mode_t mode, bool* created) {
    if (created != nullptr) *created = false;
    if (dirFd < 0) return -1;
    const int base = O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | flags;
    int fd = openat(dirFd, name, base | O_CREAT | O_EXCL, mode);
    if (fd >= 0) {
        // Only a file this very call made is given away.
        (void)fchmod(fd, mode);
        GiveToConsoleUser(fd);
        if (created != nullptr) *created = true;
        return fd;
    }
    if (errno != EEXIST || (flags & O_EXCL) != 0) return -1;
    fd = openat(dirFd, name, base & ~(O_TRUNC | O_EXCL));
    if (fd < 0) return -1;
    if (!IsTrustedRegularFile(fd)) {
        close(fd);
        errno = EPERM;
        return -1;
    }
    if ((flags & O_TRUNC) != 0 && ftruncate(fd, 0) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

}  // namespace oobe::logfolder
