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
                            std::string& folder, int& folderFd, std::optional<homefiles::Owner>* person) {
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
    // Every folder of the chain, from Library on, is used only as the owner's own (this process's
    // user's without an owner), made here or found: anything else is left as it is and said. The
    // folders made are owner-only and the owner's.
    homefiles::FolderAccess folders;
    folders.create = true;
    folders.mode = 0700;
    folders.giveTo = giveTo;
    folders.rule = rule;
    dir.reset(homefiles::OpenLogFolderPathAt(dir.get(), {std::begin(kComponents), std::end(kComponents)},
                                             folders, home));
    if (dir.get() < 0) return false;
    const std::string path = home + "/" + kEngineLogFolder;
    // Only a file made by this very call is the owner's as made; one that was there must be a regular
    // file with one link, of root, the owner or this process's user, that the owner may write.
    homefiles::FileAccess access;
    access.flags = O_WRONLY | O_APPEND;
    access.create = true;
    access.mode = 0600;
    access.giveTo = giveTo;
    access.rule = rule;
    Fd log(homefiles::OpenLogFileAt(dir.get(), kEngineLogFile, access, path + "/" + kEngineLogFile));
    if (log.get() < 0) return false;
    folder = path;
    folderFd = dir.release();
    if (person != nullptr) *person = giveTo;
    return true;
}

}  // namespace gde
