#include "download/engine/EngineLogFolder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/homefiles/HomeFiles.h"

namespace gde {
namespace {

namespace homefiles = lumaris::platform::homefiles;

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
    homefiles::Rule rule;
    if (owner) rule.also = owner->uid;
    std::optional<homefiles::Owner> giveTo;
    if (owner) giveTo = homefiles::Owner{owner->uid, owner->gid};
    std::string path = home;
    for (size_t i = 0; i < std::size(kComponents); ++i) {
        // Each folder is checked for what it is, made here or found: never another user's folder
        // moved into its place. The last three are ours: owner-only and the owner's, used only as
        // the owner's own.
        homefiles::FolderAccess access;
        access.create = true;
        access.mode = 0700;
        access.giveTo = giveTo;
        access.rule = rule;
        path += "/";
        path += kComponents[i];
        const int next = i >= kFirstOwnedComponent
                             ? homefiles::OpenLogFolderAt(dir.get(), kComponents[i], access, path)
                             : homefiles::OpenFolderAt(dir.get(), kComponents[i], access);
        if (next < 0) return false;
        dir.reset(next);
    }
    // Only a file made by this very call is given away; one that was there must be a regular file
    // with one link, of root, the owner or this process's user.
    homefiles::FileAccess access;
    access.flags = O_WRONLY | O_APPEND;
    access.create = true;
    access.mode = 0600;
    access.giveTo = giveTo;
    access.rule = rule;
    Fd log(homefiles::OpenFileAt(dir.get(), kEngineLogFile, access));
    if (log.get() < 0) return false;
    folder = path;
    folderFd = dir.release();
    return true;
}

}  // namespace gde
