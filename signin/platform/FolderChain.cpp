#include "signin/platform/FolderChain.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace orvex::zol::internal {
namespace {

bool TrustedOwner(uid_t uid, const std::optional<FolderOwner>& owner) {
    return uid == 0 || uid == ::geteuid() || (owner && uid == owner->uid);
}

}  // namespace

bool IsTrustedFolder(const struct stat& st, const std::optional<FolderOwner>& owner, std::string& why) {
    if (!S_ISDIR(st.st_mode)) {
        why = "not a folder";
        return false;
    }
    if (!TrustedOwner(st.st_uid, owner)) {
        why = "owned by uid " + std::to_string(st.st_uid);
        return false;
    }
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        why = "writable by group or others";
        return false;
    }
    return true;
}

bool IsTrustedFile(int fd, const std::optional<FolderOwner>& owner, std::string& why) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        why = "cannot be examined";
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        why = "not a regular file";
        return false;
    }
    if (!TrustedOwner(st.st_uid, owner)) {
        why = "owned by uid " + std::to_string(st.st_uid);
        return false;
    }
    return true;
}

int OpenFolderChain(const std::string& base, const std::vector<std::string>& components,
                    const FolderChainOptions& options, std::string* why) {
    if (base.empty()) {
        errno = ENOENT;
        return -1;
    }
    int dir = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    std::string path = base;
    for (size_t i = 0; i < components.size(); ++i) {
        if (dir < 0) return -1;
        const std::string& name = components[i];
        path += "/" + name;
        const mode_t mode = (i + 1 == components.size() && options.lastMode != 0) ? options.lastMode : options.mode;
        bool created = options.create && ::mkdirat(dir, name.c_str(), mode) == 0;
        if (!options.create) errno = EEXIST;
        int next = -1;
        if (created || errno == EEXIST) {
            next = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        }
        int saved = errno;
        ::close(dir);
        dir = next;
        if (dir >= 0 && created) {
            bool ok = ::fchmod(dir, mode) == 0;
            if (ok && options.owner && ::geteuid() == 0)
                ok = ::fchown(dir, options.owner->uid, options.owner->gid) == 0;
            if (!ok) {
                saved = errno;
                ::close(dir);
                dir = -1;
            }
        } else if (dir >= 0) {
            struct stat st {};
            std::string reason;
            if (::fstat(dir, &st) != 0) {
                saved = errno;
                reason = "cannot be examined";
            } else if (!IsTrustedFolder(st, options.owner, reason)) {
                saved = EPERM;
            }
            if (!reason.empty()) {
                if (why) *why = path + ": " + reason;
                ::close(dir);
                dir = -1;
            }
        } else if (why && (saved == ELOOP || saved == ENOTDIR)) {
            *why = path + ": a link or not a folder";
        }
        errno = saved;
    }
    return dir;
}

int OpenFolderChain(const std::string& base, const std::vector<std::string>& components, mode_t mode,
                    const std::optional<FolderOwner>& owner) {
    FolderChainOptions options;
    options.mode = mode;
    options.owner = owner;
    return OpenFolderChain(base, components, options);
}

}  // namespace orvex::zol::internal
