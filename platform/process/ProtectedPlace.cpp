#include "platform/process/ProtectedPlace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "platform/folders/Profile.h"
#include "platform/homefiles/HomeFiles.h"

namespace lumaris::platform {
namespace {

bool OwnerOk(const struct stat& st) {
    return st.st_uid == 0 || st.st_uid == ::geteuid();
}

bool OwnerAndModeOk(const struct stat& st) {
    return OwnerOk(st) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Why another user may change the folder at path (lstat: st): it is theirs, or the walks' one rule
// (OthersMayChange: every user, a group that holds another user, an access list) finds who else
// may write it, sticky or not; kept says a sticky folder is passed. Empty when no one may.
std::string FolderRefusal(const std::string& path, const struct stat& st, bool kept) {
    if (!OwnerOk(st))
        return "the folder " + path + " is " + homefiles::OwnerWord(st.st_uid) + ", who may change it";
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat held {};
    const bool same =
        fd >= 0 && ::fstat(fd, &held) == 0 && held.st_dev == st.st_dev && held.st_ino == st.st_ino;
    std::string others;
    if (same) {
        struct stat unsticky = held;
        unsticky.st_mode &= ~static_cast<mode_t>(S_ISVTX);
        others = homefiles::OthersMayChange(fd, unsticky);
    }
    if (fd >= 0) ::close(fd);
    if (!same) return "the folder " + path + " cannot be examined";
    if (others.empty() || ((held.st_mode & S_ISVTX) != 0 && kept)) return {};
    if ((held.st_mode & S_ISVTX) != 0)
        return "the folder " + path + " can be changed by other users: sticky, but others may write it and " +
               "what lies below it is a link or another user's";
    return "the folder " + path + " can be changed by other users: " + others + " may change it";
}

std::string Parent(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

std::string WithoutTrailingSlashes(std::string path) {
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

// Walks from `folder` up to `top` (when folder lies under it) or "/". A link met on the way stands in
// a folder that is checked next; where it leads is checked by the walk of the resolved path. A folder
// others may write is refused, except a sticky one (as /tmp) directly above an entry of root's or
// ours that is not a link: only its owner can rename or remove that entry (root's own temporary
// folder there), while another user's entry, or a link, could be exchanged.
bool FoldersOk(std::string folder, const std::string& top, bool linksAllowed, std::string& why) {
    const bool underTop = top != "/" && (folder == top || folder.rfind(top + "/", 0) == 0);
    const std::string end = underTop ? top : "/";
    bool entryBelowKept = true;  // the file itself: regular and root's or ours
    for (;;) {
        struct stat st {};
        if (::lstat(folder.c_str(), &st) != 0) {
            why = "cannot read the folder " + folder;
            return false;
        }
        const bool link = S_ISLNK(st.st_mode) && linksAllowed;
        if (!link) {
            if (!S_ISDIR(st.st_mode)) {
                why = folder + " is not a folder";
                return false;
            }
            why = FolderRefusal(folder, st, entryBelowKept);
            if (!why.empty()) return false;
        }
        entryBelowKept = !link;
        if (folder == end) return true;
        folder = Parent(folder);
    }
}

}  // namespace

bool IsProtectedPlace(const std::string& path, std::string& why) {
    struct stat st {};
    if (path.empty() || ::lstat(path.c_str(), &st) != 0) {
        why = "cannot read " + path;
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        why = path + " is not a regular file";
        return false;
    }
    if (!OwnerAndModeOk(st)) {
        why = path + " can be changed by other users";
        return false;
    }
    std::string absolute = path;
    if (absolute.front() != '/') {
        char cwd[PATH_MAX];
        if (::getcwd(cwd, sizeof cwd) == nullptr) {
            why = "cannot resolve " + path;
            return false;
        }
        absolute = std::string(cwd) + "/" + absolute;
    }
    const std::string folder = Parent(absolute);
    const std::string root = Profile::Current()->SystemRoot();
    const std::string namedTop = root.empty() ? "/" : WithoutTrailingSlashes(root);
    char resolvedTop[PATH_MAX];
    const std::string realTop = ::realpath(namedTop.c_str(), resolvedTop) ? resolvedTop : "/";
    // The folders as named (a link among them may only stand in a protected folder) ...
    if (!FoldersOk(folder, namedTop, true, why)) return false;
    // ... and as the links resolve.
    char resolved[PATH_MAX];
    if (::realpath(folder.c_str(), resolved) == nullptr) {
        why = "cannot resolve " + folder;
        return false;
    }
    return FoldersOk(resolved, realTop, false, why);
}

}  // namespace lumaris::platform
