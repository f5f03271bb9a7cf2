#include "foundation/SemaphoreLock.h"

#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "foundation/FileUtils.h"
#include "foundation/SysVSemaphore.h"
#include "platform/homefiles/HeldFolder.h"
#include "platform/homefiles/HomeFiles.h"

namespace OOBEUtils {
namespace {

std::string LockPath(uint32_t folderKind, const std::string& name) {
    std::string folder;
    switch (folderKind) {
        case 0:
            folder = sysv::LockKeyFolder();
            break;
        case 1:
            if (!GetWellKnownFolder(9, folder)) return {};
            break;
        default:
            return name;
    }
    if (folder.empty()) return {};
    if (!name.empty()) folder += "/" + name;
    return folder;
}

sysv::SharedSet ShapeOf(uint32_t lockIndex, uint32_t countIndex, uint32_t initialValue) {
    return {static_cast<int>(std::max(lockIndex, countIndex)) + 1, static_cast<unsigned short>(lockIndex),
            static_cast<int>(initialValue), initialValue == 1};
}

}  // namespace

SemaphoreLock::SemaphoreLock(uint32_t projectId, uint32_t initialValue, uint32_t folderKind,
                             const std::string& name, uint32_t index)
    : projectId_(projectId),
      initialValue_(initialValue),
      path_(LockPath(folderKind, name)),
      lockIndex_(index & 0xFF),
      countIndex_((index ^ 1) & 0xFF) {
    if (path_.empty()) return;
    // The key needs something at the path: an empty file made for the moment through the held
    // folder (as its person in a home or another user's folder; never through a link, never over
    // an existing file) and removed again only while its name still holds that very file.
    const auto slash = path_.find_last_of('/');
    const std::string leaf = slash == std::string::npos ? path_ : path_.substr(slash + 1);
    const auto folder = lumaris::platform::homefiles::HeldFolder::Open(
        slash == std::string::npos ? "." : (slash == 0 ? "/" : path_.substr(0, slash)), {});
    const int folderError = folder.ok() ? 0 : errno;
    // The key is taken once, from what the held folder holds at the name: never by the path again.
    struct stat st {};
    if (!folder.ok() || leaf.empty() || leaf == "." || leaf == ".." ||
        ::fstatat(folder.fd(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        key_ = sysv::KeyAt(folder, leaf, projectId_);
        if (key_ == -1) openError_ = folderError != 0 ? folderError : errno;
        Open();
        return;
    }
    struct stat made {};
    bool known = false;
    {
        lumaris::platform::homefiles::ActAs as(folder.person());
        const int fd = as.ok() ? ::openat(folder.fd(), leaf.c_str(),
                                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644)
                               : -1;
        known = fd >= 0 && ::fstat(fd, &made) == 0;
        if (!known) openError_ = errno;
        if (known) key_ = sysv::KeyOf(fd, projectId_);
        if (fd >= 0) ::close(fd);
    }
    Open();
    if (!known) return;
    lumaris::platform::homefiles::ActAs as(folder.person());
    if (as.ok() && ::fstatat(folder.fd(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        st.st_dev == made.st_dev && st.st_ino == made.st_ino) {
        ::unlinkat(folder.fd(), leaf.c_str(), 0);
    }
}

SemaphoreLock::~SemaphoreLock() {
    Unlock();
    if (semId_ != -1) {
        if (sysv::SemOp(semId_, static_cast<unsigned short>(countIndex_), -1, SEM_UNDO | IPC_NOWAIT) &&
            sysv::GetValue(semId_, static_cast<unsigned short>(countIndex_)) == 0) {
            sysv::Remove(semId_);
        }
        semId_ = -1;
    }
}

bool SemaphoreLock::Open() {
    if (semId_ != -1) return true;
    if (path_.empty() || key_ == -1) return false;
    const key_t key = key_;
    const sysv::SharedSet shape = ShapeOf(lockIndex_, countIndex_, initialValue_);
    metForeign_ = false;
    foreignOwner_ = -1;
    replacedForeign_ = false;
    for (int attempt = 0; attempt < 3; ++attempt) {
        sysv::SetFound found;
        const int semId = sysv::OpenSharedSet(key, shape, true, found);
        if (found.untrusted) {
            metForeign_ = true;
            foreignOwner_ = found.owner;
            replacedForeign_ = found.replaced;
        }
        if (semId < 0) return false;
        if (sysv::SemOp(semId, static_cast<unsigned short>(countIndex_), 1, SEM_UNDO)) {
            semId_ = semId;
            return true;
        }
        // Removed by its last user between the look-up and the join: look again.
        if (errno != EIDRM && errno != EINVAL) return false;
    }
    return false;
}

bool SemaphoreLock::TryLock() {
    if (held_) return true;
    const bool opened = Open();
    // A set of another user, made again whenever it is gone: it holds nothing.
    const bool squatted = !opened && metForeign_;
    if (!opened && !squatted) return false;
    const bool shared =
        opened && sysv::SemOp(semId_, static_cast<unsigned short>(lockIndex_), -1, SEM_UNDO | IPC_NOWAIT);
    if (opened && !shared) return false;
    // A mutex of root's: root's installers keep apart through root's own lock, which nobody else
    // can change; with another user's set at the key, it alone holds.
    const key_t key = key_;
    if (initialValue_ == 1 && ::geteuid() == 0 && key != -1) {
        rootFd_ = sysv::TakeRootLock(key);
        if (rootFd_ < 0 && (errno == EWOULDBLOCK || !shared)) {
            if (shared) sysv::SemOp(semId_, static_cast<unsigned short>(lockIndex_), 1, SEM_UNDO);
            return false;
        }
    }
    held_ = shared || rootFd_ >= 0;
    return held_;
}

bool SemaphoreLock::Unlock() {
    if (!held_) return true;
    if (semId_ != -1 && !sysv::SemOp(semId_, static_cast<unsigned short>(lockIndex_), 1, SEM_UNDO))
        return false;
    sysv::DropRootLock(rootFd_);
    held_ = false;
    return true;
}

bool SemaphoreLock::IsHeld() {
    int value = semId_ == -1 ? 0 : sysv::GetValue(semId_, static_cast<unsigned short>(lockIndex_));
    if (value < 0) value = 0;
    return static_cast<int64_t>(value) < static_cast<int64_t>(initialValue_);
}

bool IsSemaphoreLockHeld(uint32_t projectId, uint32_t initialValue, uint32_t folderKind,
                         const std::string& name, uint32_t index) {
    // A set that is no installer's is left as it is: a probe changes nothing it does not own.
    const std::string path = LockPath(folderKind, name);
    const key_t key = path.empty() ? -1 : sysv::KeyOfPath(path, projectId);
    if (key != -1) {
        sysv::SetFound found;
        if (sysv::OpenSharedSet(key, ShapeOf(index & 0xFF, (index ^ 1) & 0xFF, initialValue), false, found) <
                0 &&
            found.untrusted)
            return false;
    }
    SemaphoreLock lock(projectId, initialValue, folderKind, name, index);
    if (!lock.Open()) return !lock.MetForeignSet();
    return lock.IsHeld();
}

}  // namespace OOBEUtils
