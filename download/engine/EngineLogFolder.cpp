#include "download/engine/EngineLogFolder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace gde {
namespace {

constexpr const char* kComponents[] = {"Library", "Logs", "Lumaris", "OQW", "OrvexDownload"};
constexpr size_t kFirstOwnedComponent = 2;  // Lumaris, OQW and OrvexDownload are always ours

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    void reset(int fd) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }
    int get() const { return fd_; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

void giveTo(int fd, const std::optional<LogFolderOwner>& owner) {
    if (owner && geteuid() == 0) {
        (void)::fchown(fd, owner->uid, owner->gid);
    }
}

}  // namespace

bool prepareEngineLogFolder(const std::string& home, const std::optional<LogFolderOwner>& owner,
                            std::string& folder) {
    int folderFd = -1;
    if (!prepareEngineLogFolder(home, owner, folder, folderFd)) return false;
    ::close(folderFd);
    return true;
}

bool prepareEngineLogFolder(const std::string& home, const std::optional<LogFolderOwner>& owner,
                            std::string& folder, int& folderFd) {
    folderFd = -1;
    if (home.empty()) {
        errno = ENOENT;
        return false;
    }
    Fd dir(::open(home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0) return false;
    std::string path = home;
    for (size_t i = 0; i < std::size(kComponents); ++i) {
        const char* name = kComponents[i];
        bool created = ::mkdirat(dir.get(), name, 0700) == 0;
        if (!created && errno != EEXIST) return false;
        int next = ::openat(dir.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) return false;  // a link or a file where the folder belongs
        dir.reset(next);
        path += "/";
        path += name;
        if (created || i >= kFirstOwnedComponent) {
            // A folder that was there is only taken over when it is root's, the owner's or this
            // process's user's: never another user's folder moved into its place.
            struct stat st {};
            if (::fstat(dir.get(), &st) != 0) return false;
            const bool trusted = st.st_uid == 0 || st.st_uid == ::geteuid() || (owner && st.st_uid == owner->uid);
            if (!created && !trusted) {
                errno = EPERM;
                return false;
            }
            if (::fchmod(dir.get(), 0700) != 0) return false;
            giveTo(dir.get(), owner);
        }
    }
    // Only a file made by this very call is given away; one that was there must be a regular file
    // with one link, of root, the owner or this process's user.
    const int flags = O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    bool created = true;
    Fd log(::openat(dir.get(), kEngineLogFile, flags | O_CREAT | O_EXCL, 0600));
    if (log.get() < 0 && errno == EEXIST) {
        created = false;
        log.reset(::openat(dir.get(), kEngineLogFile, flags));
    }
    if (log.get() < 0) return false;
    struct stat st {};
    if (::fstat(log.get(), &st) != 0) return false;
    const bool trustedOwner = st.st_uid == 0 || st.st_uid == ::geteuid() || (owner && st.st_uid == owner->uid);
    if (!S_ISREG(st.st_mode) || st.st_nlink != 1 || !trustedOwner) {
        errno = EPERM;  // a hard link to some other file, or somebody else's file
        return false;
    }
    if (created) giveTo(log.get(), owner);
    folder = path;
    folderFd = dir.release();
    return true;
}

}  // namespace gde
