#include "foundation/LogFolder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "foundation/FileUtils.h"
#include "platform/homefiles/HomeFiles.h"

namespace oobe::logfolder {
namespace {

namespace home = lumaris::platform::homefiles;

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// A folder of the console user's: made for that user when missing, as that user.
home::FolderAccess UserFolder(mode_t mode, bool create) {
    home::FolderAccess access;
    access.create = create;
    access.mode = mode;
    access.giveTo = home::ConsoleUserOwner();
    return access;
}

}  // namespace

bool IsTrustedOwner(uid_t uid) {
    return home::IsTrustedOwner(uid);
}

int OpenFolderBelow(int fd, const std::string& path, size_t start, bool refuseParent) {
    // A walk that follows no link; the folders on the way may be anyone's.
    home::FolderAccess walk;
    walk.checkOwner = false;
    return home::OpenFolderPathAt(fd, path, start, walk, refuseParent);
}

int OpenFolderNoFollow(const std::string& path) {
    if (path.empty()) {
        errno = ENOENT;
        return -1;
    }
    return OpenFolderBelow(open(path[0] == '/' ? "/" : ".", kFolderFlags), path, 0, false);
}

int OpenUserLogs(std::string* logsPath, std::optional<home::Owner>* person) {
    std::string homePath;
    if (!OOBEUtils::GetConsoleUserHome(homePath) || homePath.empty()) {
        errno = ENOENT;
        return -1;
    }
    // The home folder itself comes from the user database; Library and Logs below it are the user's
    // own, or left and said as the log folders are.
    const int home = open(homePath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const home::FolderAccess access = UserFolder(0700, true);
    const int fd = home::OpenLogFolderPathAt(home, {"Library", "Logs"}, access, homePath);
    if (home >= 0) {
        const int saved = errno;
        close(home);
        errno = saved;
    }
    if (fd >= 0 && logsPath != nullptr) *logsPath = homePath + "/Library/Logs";
    if (fd >= 0 && person != nullptr) *person = access.giveTo;
    return fd;
}

int OpenOrMakeUserFolder(int dirFd, const char* name, bool giveToConsoleUser) {
    if (dirFd < 0) return -1;
    home::FolderAccess access = UserFolder(0755, true);
    if (!giveToConsoleUser) access.giveTo.reset();
    return home::OpenFolderAt(dirFd, name, access);
}

int OpenSuiteLogFolder(bool create, std::string* path, std::optional<home::Owner>* person) {
    std::string logs;
    std::optional<home::Owner> walkedAs;
    const int logsFd = OpenUserLogs(&logs, &walkedAs);
    if (logsFd < 0) return -1;
    // The suite's own folders: used only as the console user's own, as the same person.
    home::FolderAccess access = UserFolder(0755, create);
    access.giveTo = walkedAs;
    const int fd = home::OpenLogFolderPathAt(logsFd, {"Lumaris", "OQW"}, access, logs);
    const int saved = errno;
    close(logsFd);
    errno = saved;
    if (fd >= 0 && path != nullptr) *path = logs + "/Lumaris/OQW";
    if (fd >= 0 && person != nullptr) *person = walkedAs;
    return fd;
}

bool IsRegularFileAt(int dirFd, const char* name) {
    struct stat st {};
    return dirFd >= 0 && fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}

bool IsTrustedRegularFile(int fd) {
    return home::IsTrustedFile(fd);
}

bool ReadSmallFileAt(int dirFd, const char* name, size_t cap, std::string& out) {
    // The first cap bytes of a longer file.
    const int fd = home::OpenFileAt(dirFd, name, {});
    if (fd < 0) return false;
    std::string text;
    bool ok = true;
    while (text.size() < cap) {
        char block[4096];
        const ssize_t n = read(fd, block, std::min(sizeof block, cap - text.size()));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) ok = false;
        if (n <= 0) break;
        text.append(block, static_cast<size_t>(n));
    }
    close(fd);
    if (ok) out = std::move(text);
    return ok;
}

int OpenLogFileAt(int dirFd, const char* name, int flags, mode_t mode, const std::string& shown) {
    home::FileAccess access;
    access.flags = O_WRONLY | flags;
    access.create = true;
    access.mode = mode;
    // As the thread acts, as OpenFileForWriteAt.
    return home::OpenLogFileAt(dirFd, name, access, shown);
}

int OpenFileForWriteAt(int dirFd, const char* name, int flags, mode_t mode, bool* created) {
    home::FileAccess access;
    access.flags = O_WRONLY | flags;
    access.create = true;
    access.mode = mode;
    // As the thread acts: the installer's log holds the console user's ids in that user's home.
    return home::OpenFileAt(dirFd, name, access, created);
}

}  // namespace oobe::logfolder
