#include "platform/homefiles/ProgramAtPath.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include <sstream>
#include <utility>

#include "platform/homefiles/HeldFolder.h"
#include "platform/homefiles/OwnerWord.h"
#include "platform/homefiles/ShownPath.h"

namespace lumaris::platform::homefiles {
namespace {

// The most links one open follows (the kernel's own bound).
constexpr int kMaxLinks = 40;

void Close(int fd) {
    if (fd < 0) return;
    const int saved = errno;
    ::close(fd);
    errno = saved;
}

int Refused(std::string* why, const std::string& shown, const std::string& reason, int error) {
    if (why != nullptr) *why = ShownPath(shown) + ": " + reason;
    errno = error;
    return -1;
}

bool Refuse(std::string* why, const std::string& shown, const std::string& reason, int error) {
    Refused(why, shown, reason, error);
    return false;
}

int OpenAtPath(const std::string& path, const std::optional<Owner>& runAs, int& linksLeft, std::string* why,
               std::optional<Owner>* walkedAs);

// Refuses the step to shown out of the folder dirFd that failed with error: a folder the user acted
// as may not pass through is named with its owner and mode. Always false.
bool RefuseStep(std::string* why, int dirFd, const std::string& shown, int error) {
    const size_t slash = shown.rfind('/');
    const std::string passage =
        error != EACCES ? std::string()
        : slash == std::string::npos
            ? NoPassageRefusal(dirFd, ".", shown)
            : NoPassageRefusal(dirFd, shown.substr(0, slash), shown.substr(slash + 1));
    if (passage.empty()) return Refuse(why, shown, std::strerror(error), error);
    if (why != nullptr) *why = passage;
    errno = error;
    return false;
}

// Whom a walk below the folder dirFd acts as: the person the program runs as; for root without one,
// whom the walk that reached the folder acted as (the console user in that user's home), else the
// owner of another user's folder (what lies there is theirs); nobody otherwise.
std::optional<Owner> ActorBelow(int dirFd, const std::optional<Owner>& runAs, const std::optional<Owner>& walkedAs) {
    if (runAs || ::geteuid() != 0) return runAs;
    if (walkedAs) return walkedAs;
    struct stat st {};
    if (::fstat(dirFd, &st) == 0 && IsAnotherUsersFolder(st.st_uid)) return FolderOwner(st);
    return std::nullopt;
}

// What OpenLast found at a name: the file or folder taken, or a link's text to open next.
struct Found {
    int fd = -1;
    bool link = false;
    std::string text;
};

// Looks at name (a bare name) in the folder dirFd, shown as shown, acting as person: the rules of
// OpenProgramAtPath for the last name. false with errno and why when refused.
// Whom a program would run as, for a line.
std::string StartedAs(const std::optional<Owner>& runAs) {
    const uid_t uid = runAs ? runAs->uid : ::geteuid();
    return UserWord(uid);
}

bool LookAt(int dirFd, const std::string& shown, const std::string& name, const std::optional<Owner>& person,
            const std::optional<Owner>& runAs, Found& found, std::string* why) {
    ActAs as(person);
    if (!as.ok()) return Refuse(why, shown, std::string("cannot act as its user: ") + std::strerror(errno), errno);
    const int fd = ::openat(dirFd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return RefuseStep(why, dirFd, shown, errno);
    struct stat st {};
    struct stat parent {};
    if (::fstat(fd, &st) != 0 || ::fstat(dirFd, &parent) != 0) {
        const int error = errno;
        Close(fd);
        return Refuse(why, shown, "cannot be examined", error);
    }
    // From a folder of another user's only what that user owns; nothing from a folder others may change.
    const std::string step = StepRefusal(dirFd, st);
    if (!step.empty()) {
        Close(fd);
        return Refuse(why, shown, step, EPERM);
    }
    if (S_ISLNK(st.st_mode)) {
        // Only a link of root's or this process's user's, and the very link looked at: its text read
        // from its own descriptor.
        struct statfs fs {};
        if (::fstatfs(dirFd, &fs) != 0 || fs.f_type == PROC_SUPER_MAGIC) {
            Close(fd);
            return Refuse(why, shown, "a link of the process file system, which is never followed", EPERM);
        }
        if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
            Close(fd);
            return Refuse(why, shown,
                           "a link of " + OwnerWord(st.st_uid) + " in a folder of " + OwnerWord(parent.st_uid) +
                               ": only root's or this process's user's links are followed",
                           EPERM);
        }
        found.text.assign(PATH_MAX, '\0');
        const ssize_t length = ::readlinkat(fd, "", found.text.data(), found.text.size());
        const int error = errno;
        Close(fd);
        if (length <= 0) return Refuse(why, shown, "a link that cannot be read", length == 0 ? ENOENT : error);
        found.text.resize(static_cast<size_t>(length));
        found.link = true;
        return true;
    }
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
        Close(fd);
        return Refuse(why, shown, "not a regular file", EACCES);
    }
    // Only code of root's, this process's user's or the user it runs as: another user's program would
    // run with rights that user does not have. Nor one that a user but its owner may write.
    const uid_t owner = st.st_uid;
    const bool trusted = owner == 0 || owner == ::geteuid() || (runAs && owner == runAs->uid);
    if (!trusted) {
        Close(fd);
        return Refuse(why, shown,
                       std::string(S_ISDIR(st.st_mode) ? "a folder" : "a program") + " of " + OwnerWord(owner) +
                           " in a folder of " + OwnerWord(parent.st_uid) + ", started as " +
                           StartedAs(runAs) +
                           ": only root's, this process's user's or the running user's are started",
                       EPERM);
    }
    std::string writers;
    if (S_ISREG(st.st_mode)) {
        // The very file's access list, read through its descriptor (a program the person may only
        // run is not read); a sticky bit says nothing of a file.
        struct stat asFile = st;
        asFile.st_mode &= ~static_cast<mode_t>(S_ISVTX);
        writers = OthersMayChange(fd, asFile);
    }
    if (!writers.empty()) {
        Close(fd);
        return Refuse(why, shown,
                       "a program of " + OwnerWord(owner) + " that " + writers +
                           " may change: it is started only when no one else may write it",
                       EPERM);
    }
    if (S_ISDIR(st.st_mode)) {
        // A folder is worked in below (a bundle): the very folder, as the walks reach one.
        found.fd = OpenFolderToPass(fd, ".");
        const int error = errno;
        if (found.fd < 0) {
            RefuseStep(why, fd, shown + "/.", error);
            Close(fd);
            return false;
        }
        Close(fd);
        return true;
    }
    found.fd = fd;
    return true;
}

// Opens name in the folder dirFd, shown as folder, acting as person; a link taken is opened next.
// walkedAs (when given) is set to whom the walk acted as in the folder of what was found.
int OpenLast(int dirFd, const std::string& folder, const std::string& name, const std::optional<Owner>& person,
             const std::optional<Owner>& runAs, int& linksLeft, std::string* why, std::optional<Owner>* walkedAs) {
    if (walkedAs != nullptr) *walkedAs = person;
    const std::string shown = (folder == "/" ? std::string() : folder) + "/" + name;
    Found found;
    if (!LookAt(dirFd, shown, name, person, runAs, found, why)) return -1;
    if (!found.link) return found.fd;
    if (--linksLeft <= 0) return Refused(why, shown, "too many links", ELOOP);
    const std::string& text = found.text;
    if (text.find('/') == std::string::npos && text != "." && text != "..")
        return OpenLast(dirFd, folder, text, person, runAs, linksLeft, why, walkedAs);
    // A target with folders is walked from its path by the same rules.
    return OpenAtPath(text[0] == '/' ? text : folder + "/" + text, runAs, linksLeft, why, walkedAs);
}

int OpenAtPath(const std::string& path, const std::optional<Owner>& runAs, int& linksLeft, std::string* why,
               std::optional<Owner>* walkedAs) {
    std::string trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/')
        trimmed.pop_back();
    if (trimmed.empty()) return Refused(why, path, "no path", ENOENT);
    const size_t slash = trimmed.rfind('/');
    const std::string folder =
        slash == std::string::npos ? std::string(".") : slash == 0 ? std::string("/") : trimmed.substr(0, slash);
    std::string name = slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") {
        // The root folder itself, or a path ending in a step: the folder as Open reaches it.
        HeldFolder::Options options;
        options.actAs = runAs;
        std::string reason;
        HeldFolder held = HeldFolder::Open(trimmed, options, &reason);
        if (!held.ok()) return Refused(why, trimmed, reason.empty() ? std::strerror(errno) : reason, errno);
        if (walkedAs != nullptr) *walkedAs = held.person() ? held.person() : runAs;
        return ::fcntl(held.fd(), F_DUPFD_CLOEXEC, 0);
    }
    HeldFolder::Options options;
    options.actAs = runAs;
    std::string reason;
    HeldFolder held = HeldFolder::Open(folder, options, &reason);
    if (!held.ok()) {
        const int error = errno;
        if (why != nullptr) *why = reason.empty() ? ShownPath(folder) + ": " + std::strerror(error) : reason;
        errno = error;
        return -1;
    }
    return OpenLast(held.fd(), folder, name, held.person() ? held.person() : runAs, runAs, linksLeft, why,
                    walkedAs);
}

}  // namespace

int OpenProgramAtPath(const std::string& path, const std::optional<Owner>& runAs, std::string* why,
                      std::optional<Owner>* walkedAs) {
    int linksLeft = kMaxLinks;
    return OpenAtPath(path, runAs, linksLeft, why, walkedAs);
}

int OpenProgramBelow(int dirFd, const std::string& folder, const std::string& relative,
                     const std::optional<Owner>& runAs, const std::optional<Owner>& walkedAs, std::string* why) {
    std::string parentPart;
    std::string name;
    if (!SplitBelow(relative, parentPart, name)) return Refused(why, folder + "/" + relative, "not a name below", EINVAL);
    const std::optional<Owner> person = ActorBelow(dirFd, runAs, walkedAs);
    int dir = ::fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
    if (dir < 0) return Refused(why, folder, std::strerror(errno), errno);
    std::string shown = folder;
    {
        ActAs as(person);
        if (!as.ok()) {
            Close(dir);
            return Refused(why, folder, std::string("cannot act as its user: ") + std::strerror(errno), errno);
        }
        size_t start = 0;
        while (start < parentPart.size()) {
            size_t end = parentPart.find('/', start);
            if (end == std::string::npos) end = parentPart.size();
            const std::string part = parentPart.substr(start, end - start);
            start = end + 1;
            if (part.empty()) continue;
            shown += "/" + part;
            const int next = OpenFolderToPass(dir, part.c_str());
            struct stat st {};
            if (next < 0 || ::fstat(next, &st) != 0) {
                const int error = errno == ELOOP ? ENOTDIR : errno;
                Close(next);
                if (error == EACCES) {
                    RefuseStep(why, dir, shown, error);
                    Close(dir);
                    return -1;
                }
                Close(dir);
                return Refused(why, shown, error == ENOTDIR ? "a link or not a folder" : std::strerror(error), error);
            }
            const std::string step = StepRefusal(dir, st);
            Close(dir);
            dir = next;
            if (!step.empty()) {
                Close(dir);
                return Refused(why, shown, step, EPERM);
            }
        }
    }
    int linksLeft = kMaxLinks;
    const int fd = OpenLast(dir, shown, name, person, runAs, linksLeft, why, nullptr);
    Close(dir);
    return fd;
}

int OpenProgramOnPath(const std::vector<std::string>& names, const std::string& searchPath,
                      const std::optional<Owner>& runAs, std::string* found, std::string* why,
                      const std::function<void(const std::string& line)>& skipped) {
    std::vector<std::string> notes;
    std::vector<std::pair<std::string, HeldFolder>> folders;
    std::stringstream entries(searchPath);
    std::string dir;
    while (std::getline(entries, dir, ':')) {
        if (dir.empty() || dir.front() != '/') continue;
        std::string reason;
        HeldFolder folder = HeldFolder::Open(dir, {}, &reason);
        struct stat st {};
        if (!folder.ok() || ::fstat(folder.fd(), &st) != 0) {
            if (errno == ENOENT || errno == ENOTDIR) continue;
            reason = OneLine(reason.empty() ? std::string(std::strerror(errno)) : reason);
        } else if (st.st_uid != 0 && st.st_uid != ::geteuid() && !(runAs && st.st_uid == runAs->uid)) {
            reason = "a folder of " + OwnerWord(st.st_uid) + ", who may change what it holds";
        } else {
            folders.emplace_back(dir, std::move(folder));
            continue;
        }
        const std::string line = ShownPath(dir) + " on the PATH is not searched: " + reason;
        if (skipped) skipped(line);
        notes.push_back(line);
    }
    for (const std::string& name : names) {
        for (const auto& [at, folder] : folders) {
            std::string reason;
            const int fd = OpenProgramBelow(folder.fd(), at, name, runAs, folder.person(), &reason);
            if (fd < 0) {
                if (errno != ENOENT) notes.push_back(OneLine(reason));
                continue;
            }
            struct stat st {};
            if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0) {
                if (found != nullptr) *found = (at == "/" ? std::string() : at) + "/" + name;
                return fd;
            }
            Close(fd);
        }
    }
    if (why != nullptr) {
        std::string text;
        for (const std::string& name : names)
            text += (text.empty() ? "" : ", ") + name;
        text += " not found in a folder of the PATH that is searched";
        for (const std::string& note : notes)
            text += "; " + note;
        *why = text;
    }
    errno = ENOENT;
    return -1;
}

}  // namespace lumaris::platform::homefiles
