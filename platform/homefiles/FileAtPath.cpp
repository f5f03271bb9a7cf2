#include "platform/homefiles/FileAtPath.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/folders/Profile.h"
#include "platform/homefiles/HomeFiles.h"

namespace lumaris::platform::homefiles {
namespace {

void Close(int fd) {
    const int saved = errno;
    ::close(fd);
    errno = saved;
}

// Why OpenFileAt refused name below dirFd (error: its errno), told by what is there.
std::string FileRefusal(int dirFd, const std::string& name, const Rule& rule, int error) {
    struct stat st {};
    std::string why;
    if (error == ELOOP) return "a link, which is never followed";
    if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::strerror(error);
    if (S_ISLNK(st.st_mode)) return "a link, which is never followed";
    if (error == EPERM && !IsTrustedFile(st, rule, &why)) return why;
    return std::strerror(error);
}

bool HasParentStep(const std::string& path) {
    return path.find("/../") != std::string::npos;
}

}  // namespace

int OpenFileAtPath(const std::string& path, std::string* why) {
    const size_t slash = path.rfind('/');
    if (path.empty() || path[0] != '/' || slash == std::string::npos || slash + 1 >= path.size()) {
        if (why != nullptr) *why = "not an absolute path of a file";
        errno = EINVAL;
        return -1;
    }
    Rule rule;
    try {
        const auto profile = Profile::Current();
        const auto& user = profile->GetConsoleUser();
        std::string home = user ? user->home : std::string();
        while (home.size() > 1 && home.back() == '/')
            home.pop_back();
        if (user && home.size() > 1 && path.compare(0, home.size() + 1, home + "/") == 0)
            rule.person = Owner{user->uid, user->gid};
    } catch (...) {
        // An unreadable profile: nobody at the console.
    }
    FolderAccess walk;
    walk.checkOwner = false;
    walk.rule = rule;
    std::string reason;
    const int dirFd = OpenFolderPathAt(::open("/", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC),
                                       path.substr(0, slash), 1, walk, true, &reason);
    if (dirFd < 0) {
        const int error = errno;
        if (why != nullptr)
            *why = !reason.empty()                          ? reason
                   : error == ELOOP                         ? "a link on the way"
                   : error == ENOTDIR                       ? "a link or not a folder on the way"
                   : error == EACCES && HasParentStep(path) ? "\"..\" on the way"
                                                            : std::strerror(error);
        errno = error;
        return -1;
    }
    const std::string name = path.substr(slash + 1);
    FileAccess access;
    access.rule = rule;
    const int fd = OpenFileAt(dirFd, name, access);
    if (fd < 0) {
        const int error = errno;
        if (why != nullptr) *why = FileRefusal(dirFd, name, rule, error);
        Close(dirFd);
        errno = error;
        return -1;
    }
    // The file too is taken from a folder another user controls only when it is that user's.
    struct stat file {};
    if (!ActingPerson(rule)) {
        reason =
            ::fstat(fd, &file) != 0 ? std::string("the file cannot be examined") : StepRefusal(dirFd, file);
        if (!reason.empty()) {
            Close(fd);
            Close(dirFd);
            if (why != nullptr) *why = reason;
            errno = EPERM;
            return -1;
        }
    }
    Close(dirFd);
    return fd;
}

}  // namespace lumaris::platform::homefiles
