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
            if (::fchmod(dir.get(), 0700) != 0) return false;
            giveTo(dir.get(), owner);
        }
    }
    Fd log(::openat(dir.get(), kEngineLogFile,
                    O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    if (log.get() < 0) return false;
    struct stat st {};
    if (::fstat(log.get(), &st) != 0) return false;
    if (!S_ISREG(st.st_mode) || st.st_nlink != 1) {
        errno = EPERM;  // a hard link to some other file
        return false;
    }
    giveTo(log.get(), owner);
    folder = path;
    return true;
}

}  // namespace gde
