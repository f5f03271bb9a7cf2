/*
 * Opens folders through descriptors, so that each component is looked up in its already opened
 * parent instead of by the full path again. The base comes from the held path walk, the components
 * below it from the home-folder openers, under one access rule built from the options. Each step
 * closes the parent once the child has been tried, so the caller is left with one descriptor or
 * none. Failure is passed on as -1 with errno, which is saved around calls that could change it.
 */
#include "signin/platform/FolderChain.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/homefiles/HeldFolder.h"
#include "platform/homefiles/HomeFiles.h"

namespace orvex::zol::internal {
namespace {

namespace home = lumaris::platform::homefiles;

// Root, the process user, the console user or the owner; folders that group or others may write are
// refused.
home::FolderAccess Access(const std::optional<FolderOwner>& owner) {
    home::FolderAccess access;
    access.refuseShared = true;
    // A given owner is used twice: accepted as the owner of what is found, and named as the one to
    // receive what is created.
    if (owner) {
        access.rule.also = owner->uid;
        access.giveTo = home::Owner{owner->uid, owner->gid};
    }
    return access;
}

}  // namespace

home::HeldFolder HoldFolderByPath(const std::string& path, std::string* why) {
    std::string reason;
    home::HeldFolder held = home::HeldFolder::Open(path, {}, &reason);
    if (!held.ok()) {
        // The string work and strerror below may change errno, so it is saved here and put back
        // before the return.
        const int saved = errno;
        // The walk names where it stopped and, for a refusal, why; the error says what stopped it.
        if (why != nullptr) *why = (reason.empty() ? path : reason) + ": " + std::strerror(saved);
        errno = saved;
    }
    return held;
}

int OpenFolderByPath(const std::string& path, std::string* why) {
    const home::HeldFolder held = HoldFolderByPath(path, why);
    // The caller gets a duplicate that does not depend on held, which goes away at the return.
    // F_DUPFD_CLOEXEC keeps it from being inherited by an executed program.
    return held.ok() ? ::fcntl(held.fd(), F_DUPFD_CLOEXEC, 0) : -1;
}

bool IsTrustedFolder(const struct stat& st, const std::optional<FolderOwner>& owner, std::string& why) {
    return home::IsTrustedFolder(st, Access(owner), &why);
}

bool IsTrustedFile(int fd, const std::optional<FolderOwner>& owner, std::string& why,
                   const std::optional<home::Owner>& person) {
    home::Rule rule = Access(owner).rule;
    rule.person = person;
    return home::IsTrustedFile(fd, rule, &why);
}

int OpenFolderChain(const std::string& base, const std::vector<std::string>& components,
                    const FolderChainOptions& options, std::string* why) {
    if (base.empty()) {
        errno = ENOENT;
        return -1;
    }
    int dir = OpenFolderByPath(base, why);
    std::string path = base;
    home::FolderAccess access = Access(options.owner);
    access.create = options.create;
    for (size_t i = 0; i < components.size(); ++i) {
        // A failed base or component ends the walk here, with the folders before it already closed
        // and errno as that step left it.
        if (dir < 0) return -1;
        path += "/" + components[i];
        // lastMode applies to the final component alone, and only when it is not 0: for "a" and
        // "b" with mode 0755 and lastMode 0700, "a" is asked for with 0755 and "b" with 0700.
        access.mode = (i + 1 == components.size() && options.lastMode != 0) ? options.lastMode : options.mode;
        std::string reason;
        const int next = home::OpenFolderAt(dir, components[i], access, nullptr, &reason);
        // Closing the parent and building the text may change errno, so the opener's value is kept
        // here and restored at the end of the step.
        const int saved = errno;
        ::close(dir);
        dir = next;
        if (dir < 0 && why && !reason.empty()) *why = path + ": " + reason;
        errno = saved;
    }
    return dir;
}

int OpenLogFolderChain(const std::string& base, const std::vector<std::string>& components,
                       const FolderChainOptions& options) {
    if (base.empty()) {
        errno = ENOENT;
        return -1;
    }
    int dir = OpenFolderByPath(base);
    std::string path = base;
    home::FolderAccess access = Access(options.owner);
    access.create = options.create;
    // The condition also stops after a failed step, so -1 falls through to the return with the
    // restored errno. With no components the base's own descriptor is returned.
    for (size_t i = 0; i < components.size() && dir >= 0; ++i) {
        path += "/" + components[i];
        access.mode = (i + 1 == components.size() && options.lastMode != 0) ? options.lastMode : options.mode;
        const int next = home::OpenLogFolderAt(dir, components[i], access, path);
        const int saved = errno;
        ::close(dir);
        dir = next;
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
