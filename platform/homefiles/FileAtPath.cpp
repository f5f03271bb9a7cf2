#include "platform/homefiles/FileAtPath.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "platform/homefiles/HeldFolder.h"
#include "platform/homefiles/HomeFiles.h"
#include "platform/homefiles/ShownPath.h"
#include "platform/homefiles/TrustedLink.h"

namespace lumaris::platform::homefiles {
namespace {

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

void Close(int fd) {
    if (fd < 0) return;
    const int saved = errno;
    ::close(fd);
    errno = saved;
}

}  // namespace

// Why OpenFileAt refused name below dirFd (error: its errno), told by what is there.
std::string FileRefusal(int dirFd, const std::string& name, const Rule& rule, int error) {
    struct stat st {};
    std::string why;
    if (error == ELOOP) return "a link, which is never followed";
    if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::strerror(error);
    if (S_ISLNK(st.st_mode)) return "a link, which is never followed";
    // Its folder, held: named with the file's owner when that owner is refused.
    struct stat folder {};
    const bool folderSeen = ::fstat(dirFd, &folder) == 0;
    if (error == EPERM && !IsTrustedFile(st, rule, &why, folderSeen ? &folder : nullptr)) return why;
    if (error == EPERM && S_ISREG(st.st_mode) && !ActingPerson(rule)) {
        // Its access list, read from the file itself.
        const int fd = ::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        const bool told = fd >= 0 && !IsTrustedFile(fd, rule, &why);
        Close(fd);
        if (told) return why;
    }
    return std::strerror(error);
}

namespace {

bool IsBareName(const std::string& name) {
    return !name.empty() && name.find('/') == std::string::npos && name != "." && name != "..";
}

// One walk to a file named by its path, with the links it followed.
struct PathWalk {
    FolderAccess access;
    // Acting as this process outside the console user's home: a trusted link is followed
    // (ReadTrustedLink, from a folder no one but its owner may change).
    bool follow = false;
    int linksLeft = kMostLinksFollowed;
    bool followed = false;  // a link was followed: the home is out of the walk's reach
    // The console user's home (root's run): reached by no link, the rest is walked as the person.
    std::optional<ConsoleHome> home;
};

int OpenFileBelow(int dir, const std::string& path, bool inText, PathWalk& walk, std::string& sofar,
                  int& folderFd, std::string* why);
int WalkFolders(int dir, const std::string& path, bool inText, PathWalk& walk, std::string& sofar,
                std::string* why);

// Why the folder fd, reached after a link was followed, is out of the walk's reach: the console user's
// home and what lies below it are read as that person by their own path, never through a link.
std::string HomeRefusal(const PathWalk& walk, int fd, const std::string& shown) {
    if (!walk.followed || !InConsoleHome(fd)) return {};
    return ShownPath(shown) + ": the console user's home, reached through a link: a link is never " +
           "followed into the home";
}

// Takes the walk into the home when the folder fd is that very folder, however the path spells it:
// from there on it acts as the person and follows no link.
void EnterWhenHome(PathWalk& walk, int fd) {
    if (!walk.home || ActingPerson(walk.access.rule)) return;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || static_cast<uint64_t>(st.st_dev) != walk.home->home.device ||
        static_cast<uint64_t>(st.st_ino) != walk.home->home.inode)
        return;
    walk.access.rule.person = walk.home->person;
    walk.follow = false;
}

// Follows the link name below dir (reached as shown, in the folder reached as parent) when
// ReadTrustedLink lets the walk; its text is walked by the same rules, from "/" or from dir. With
// asFile the text names a file (opened as OpenFileBelow opens it, its folder in folderFd); else a
// folder. The descriptor reached, or -1 (errno set, why says what).
int FollowLink(int dir, const std::string& name, const std::string& parent, const std::string& shown,
               bool asFile, PathWalk& walk, int& folderFd, std::string* why) {
    std::string text;
    if (!ReadTrustedLink(dir, name, shown, LinkFolders::OwnerOnly, walk.linksLeft, text, why)) {
        if (errno == ENOTDIR && why)
            *why = ShownPath(shown) + (asFile ? ": not a file" : ": a link or not a folder");
        return -1;
    }
    walk.followed = true;
    const bool absolute = text[0] == '/';
    const int start = absolute ? ::open("/", kFolderFlags) : ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
    std::string reached = absolute ? std::string() : parent;
    std::string refused;
    const int fd = asFile ? OpenFileBelow(start, text, true, walk, reached, folderFd, &refused)
                          : WalkFolders(start, text, true, walk, reached, &refused);
    if (fd < 0 && why) {
        const int error = errno;
        // A loop is said once, at the first link of it.
        *why = ShownPath(shown) + ": " +
               (error == ELOOP && walk.linksLeft <= 0
                    ? "too many links (more than " + std::to_string(kMostLinksFollowed) + " followed)"
                : refused.empty() ? ShownPath(reached)
                                  : refused);
        errno = error;
    }
    return fd;
}

// Opens the folders path names below dir (taken over: closed in every case) one at a time, acting as
// walk.access says (OpenFolderAt: from a folder of another user's only into theirs); a trusted link is
// followed when walk.follow. ".." is walked only in a link's text (inText), and only where UpRefusal
// lets it. sofar, the path walked (for messages), grows with each name. The last folder, or -1.
int WalkFolders(int dir, const std::string& path, bool inText, PathWalk& walk, std::string& sofar,
                std::string* why) {
    size_t at = 0;
    while (dir >= 0 && at < path.size()) {
        size_t slash = path.find('/', at);
        if (slash == std::string::npos) slash = path.size();
        const std::string name = path.substr(at, slash - at);
        at = slash + 1;
        if (name.empty() || name == ".") continue;
        const std::string parent = sofar;
        sofar += "/" + name;
        int next = -1;
        std::string refused;
        if (name == "..") {
            if (!inText) {
                Close(dir);
                errno = EACCES;
                if (why) *why = walk.follow ? ShownPath(sofar) + ": \"..\" on the way" : "\"..\" on the way";
                return -1;
            }
            next = OpenFolderPathAt(::fcntl(dir, F_DUPFD_CLOEXEC, 0), "..", 0, walk.access, false, &refused);
        } else {
            next = OpenFolderAt(dir, name, walk.access, nullptr, &refused);
            if (next < 0 && walk.follow && (errno == ELOOP || errno == ENOTDIR)) {
                int unused = -1;
                next = FollowLink(dir, name, parent, sofar, false, walk, unused, why);
                if (next < 0) {
                    Close(dir);
                    return -1;
                }
            }
        }
        if (next < 0) {
            const int error = errno;
            // A folder the walk may not pass through is named with its owner and mode.
            const std::string passage =
                error == EACCES && refused.empty() ? NoPassageRefusal(dir, parent, name) : std::string();
            Close(dir);
            if (why && !passage.empty())
                *why = passage;
            else if (why && (walk.follow || error == ENOTDIR))
                *why = ShownPath(sofar) + ": " +
                       (!refused.empty()                     ? refused
                        : error == ELOOP || error == ENOTDIR ? std::string("a link or not a folder")
                                                             : std::string(std::strerror(error)));
            else if (why)
                // Without links the walk's reason alone, as OpenFileAtPath has always said it.
                *why = !refused.empty() ? refused
                       : error == ELOOP ? std::string("a link on the way")
                                        : std::string(std::strerror(error));
            errno = error;
            return -1;
        }
        Close(dir);
        dir = next;
        const std::string home = HomeRefusal(walk, dir, sofar);
        if (!home.empty()) {
            Close(dir);
            if (why) *why = home;
            errno = EPERM;
            return -1;
        }
        EnterWhenHome(walk, dir);
    }
    return dir;
}

// Opens the file path names below dir (taken over: closed in every case): its folders by WalkFolders,
// then its last name as OpenFileAt opens it (a regular file with one link of a trusted owner, without
// blocking), a trusted link there followed when walk.follow. Acting as this process, the file is taken
// from a folder of another user's only when it is theirs (StepRefusal). The file, with its folder in
// folderFd (the caller closes it), or -1 (errno set, why says what).
int OpenFileBelow(int dir, const std::string& path, bool inText, PathWalk& walk, std::string& sofar,
                  int& folderFd, std::string* why) {
    const size_t slash = path.rfind('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    int folder = WalkFolders(dir, slash == std::string::npos ? std::string() : path.substr(0, slash), inText,
                             walk, sofar, why);
    if (folder < 0) return -1;
    const std::string parent = sofar;
    sofar += "/" + name;
    if (!IsBareName(name)) {
        Close(folder);
        errno = EINVAL;
        if (why) *why = ShownPath(sofar) + ": not the name of a file";
        return -1;
    }
    FileAccess access;
    access.rule = walk.access.rule;
    int fd = OpenFileAt(folder, name, access);
    if (fd < 0 && errno == ELOOP && walk.follow) {
        int linkFolder = -1;
        fd = FollowLink(folder, name, parent, sofar, true, walk, linkFolder, why);
        Close(folder);
        folderFd = fd >= 0 ? linkFolder : -1;
        return fd;
    }
    if (fd < 0) {
        const int error = errno;
        const std::string passage = error == EACCES ? NoPassageRefusal(folder, parent) : std::string();
        if (why) *why = passage.empty() ? FileRefusal(folder, name, access.rule, error) : passage;
        Close(folder);
        errno = error;
        return -1;
    }
    // The file too is taken from a folder another user controls only when it is that user's; acting
    // as the person (her home), never from a folder others may change.
    struct stat file {};
    const std::string refused = ::fstat(fd, &file) != 0     ? std::string("the file cannot be examined")
                                : ActingPerson(access.rule) ? ChangedFolderRefusal(folder, file)
                                                            : StepRefusal(folder, file);
    if (!refused.empty()) {
        Close(fd);
        Close(folder);
        if (why) *why = refused;
        errno = EPERM;
        return -1;
    }
    folderFd = folder;
    return fd;
}

// The file at the absolute path, reached from "/" by OpenFileBelow; with trustedLinks, outside the
// console user's home, through the links ReadTrustedLink lets it follow.
int OpenFileByPath(const std::string& path, bool trustedLinks, std::string* why) {
    const size_t slash = path.rfind('/');
    if (path.empty() || path[0] != '/' || slash == std::string::npos || slash + 1 >= path.size()) {
        if (why != nullptr) *why = "not an absolute path of a file";
        errno = EINVAL;
        return -1;
    }
    // Whether the walk is in the console user's home is told by the folder it reaches, not by the
    // path's text: in the home it acts as the person and follows no link.
    PathWalk walk;
    walk.access.checkOwner = false;
    walk.home = TakeConsoleHome();
    walk.follow = trustedLinks;
    std::string sofar;
    std::string reason;
    int folder = -1;
    const int fd = OpenFileBelow(::open("/", kFolderFlags), path, false, walk, sofar, folder, &reason);
    const int error = errno;
    Close(folder);
    if (fd < 0) {
        if (why != nullptr) *why = reason.empty() ? std::string(std::strerror(error)) : reason;
        errno = error;
        return -1;
    }
    return fd;
}

}  // namespace

int OpenFileAtPath(const std::string& path, std::string* why) {
    return OpenFileByPath(path, false, why);
}

int OpenFileAtPathThroughTrustedLinks(const std::string& path, std::string* why) {
    return OpenFileByPath(path, true, why);
}

bool ReadNamedFile(const std::string& named, size_t maxBytes, bool trustedLinks, std::string& out,
                   std::string& why) {
    out.clear();
    why.clear();
    std::string path = named;
    if (path.empty() || path[0] != '/') {
        char cwd[PATH_MAX];
        if (::getcwd(cwd, sizeof cwd) == nullptr) {
            why = std::string("the working folder cannot be named: ") + std::strerror(errno);
            return false;
        }
        path = std::string(cwd) + "/" + path;
    }
    const int fd = OpenFileByPath(path, trustedLinks, &why);
    if (fd < 0) {
        if (why.empty()) why = std::strerror(errno);
        return false;
    }
    bool tooLarge = false;
    const bool read = ReadOpenFile(fd, maxBytes, out, &tooLarge);
    const int error = errno;
    Close(fd);
    if (read) return true;
    out.clear();
    why = tooLarge ? "it holds more than " + std::to_string(maxBytes) + " bytes" : std::string(std::strerror(error));
    return false;
}

}  // namespace lumaris::platform::homefiles
