/*
 * Takes advisory locks by opening a file under a folder descriptor and polling flock until it
 * succeeds, the attempts run out or an open fails. The path forms first reach and hold the file's
 * folder, pass on the person that walk acted as, and then run the form that works in an open
 * folder; both kinds end in Take. Take leaves its descriptor in fd_, where Release and the
 * destructor find it, so a taking call must start with nothing held. Refused opens are logged here
 * and handed up through errno, which is set again after logging.
 */
#include "signin/storage/BinaryLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/homefiles/HomeFiles.h"
#include "signin/platform/FolderChain.h"
#include "signin/platform/LibraryLog.h"
#include "signin/platform/ZolFileUtils.h"

namespace orvex::zol::internal {
namespace {

constexpr char kComponent[] = "BinaryLock";

using lumaris::platform::homefiles::Owner;

std::mutex gHookMutex;
std::function<void(const std::string&)> gBeforeOpen;

// Copies the hook under the mutex and calls it after unlocking, so a hook may open lock files or
// replace itself without deadlocking on gHookMutex.
void RunBeforeOpen(const std::string& name) {
    std::function<void(const std::string&)> hook;
    {
        std::lock_guard<std::mutex> lock(gHookMutex);
        hook = gBeforeOpen;
    }
    if (hook) hook(name);
}

// True when the path names the file open at fd.
bool PathNamesDescriptor(int dir, const std::string& path, int fd) {
    struct stat byPath {};
    struct stat byFd {};
    // A link now standing at the path is compared as the link itself, so it counts as different. A
    // failed stat, as after an unlink, also counts as different and sends Take to a fresh open.
    if (::fstat(fd, &byFd) != 0 || ::fstatat(dir, path.c_str(), &byPath, AT_SYMLINK_NOFOLLOW) != 0)
        return false;
    // Inode numbers are unique only within one device, so both must match. The open descriptor
    // keeps its inode from being reused meanwhile.
    return byPath.st_dev == byFd.st_dev && byPath.st_ino == byFd.st_ino;
}

// Opens the file without following a link or blocking (a FIFO must not stall the caller); a file that
// is not a regular file of the process user or root is closed again (EPERM) and logged. The file is
// opened (and made) as person, whom the walk that reached the folder acted as.
int OpenFile(int dir, const std::string& path, int flags, std::optional<uid_t> trustedUid,
             const std::optional<Owner>& person) {
    // The folder a caller opened and checked, locked through a descriptor of its own.
    if (flags & O_DIRECTORY) return ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    RunBeforeOpen(path);
    int fd = -1;
    int openError = 0;
    {
        // The block ends the acting before the opened file is checked below.
        lumaris::platform::homefiles::ActAs as(person);
        if (!as.ok()) {
            const int error = errno;
            WithLibraryLogger(kComponent, [&](Logger& log) {
                log.LogError("", "%s: refused: uid %u, whom the walk to its folder acted as, cannot be acted as",
                             path.c_str(), person ? static_cast<unsigned>(person->uid) : 0u);
            });
            errno = error;
            return -1;
        }
        // Only an interrupted open is repeated. O_NONBLOCK makes a write-only open of a FIFO
        // without a reader fail at once, and 0600 matters only when O_CREAT makes the file.
        do {
            fd = ::openat(dir, path.c_str(), flags | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
        } while (fd < 0 && errno == EINTR);
        // Copied inside the block because ending the ActAs object may change errno.
        openError = errno;
    }
    errno = openError;
    if (fd < 0) {
        const int error = errno;
        // O_NOFOLLOW reports a link in the last component as ELOOP. Other errors, a missing file
        // among them, go back without a log line.
        if (error == ELOOP) {
            WithLibraryLogger(kComponent,
                              [&](Logger& log) { log.LogError("", "%s: refused: a link", path.c_str()); });
        }
        errno = error;
        return fd;
    }
    std::string why;
    std::optional<FolderOwner> owner;
    if (trustedUid) owner = FolderOwner{*trustedUid, 0};
    // The check looks at the descriptor, not the name, so exchanging the name after the open
    // cannot change which file was checked.
    if (!IsTrustedFile(fd, owner, why, person)) {
        WithLibraryLogger(
            kComponent, [&](Logger& log) { log.LogError("", "%s: refused: %s", path.c_str(), why.c_str()); });
        ::close(fd);
        // Set after the close, which could overwrite it.
        errno = EPERM;
        return -1;
    }
    return fd;
}

// The folder of a lock file named by its path, reached and held as every folder named by its path is
// (HoldFolderByPath), and the file's name in it; not ok() with errno, the refusal logged.
lumaris::platform::homefiles::HeldFolder OpenLockFolder(const std::string& path, std::string& name) {
    const size_t slash = path.rfind('/');
    // "a/b.lock" gives folder "a" and name "b.lock", "/b.lock" gives "/", and a bare "b.lock"
    // gives ".".
    const std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    name = slash == std::string::npos ? path : path.substr(slash + 1);
    std::string why;
    lumaris::platform::homefiles::HeldFolder dir = HoldFolderByPath(folder, &why);
    if (!dir.ok()) {
        const int error = errno;
        // A missing folder is an ordinary answer for the caller and is not logged.
        if (error != ENOENT)
            WithLibraryLogger(kComponent, [&](Logger& log) { log.LogError("", "refused: %s", why.c_str()); });
        errno = error;
    }
    return dir;
}

// Runs lockAt on the path's name in its folder, held for the call only, and keeps the path in kept.
// The lock works as whom the walk to the folder acted as. False (errno set) when the folder cannot be
// opened.
template <typename LockAt>
bool InLockFolder(BinaryLock& lock, const std::string& path, std::string& kept, LockAt lockAt) {
    std::string name;
    const lumaris::platform::homefiles::HeldFolder dir = OpenLockFolder(path, name);
    if (!dir.ok()) return false;
    // Must come before lockAt, since the open inside it reads the person.
    lock.WorkAs(dir.person());
    lockAt(dir.fd(), name);
    // Take has stored the bare name in path_, which the callers pass as kept, so the full path is
    // put back here. The true below says only that the folder was opened; lockAt may still have
    // failed.
    kept = path;
    return true;
}

}  // namespace

// Descriptors returned by the getFd methods still belong to this object: they are closed here, so
// they must not be used after it or closed by the caller.
BinaryLock::~BinaryLock() {
    if (fd_ >= 0) Release();
}

void BinaryLock::SetMaxAttempts(uint64_t count) {
    // A count out of range is not clamped to the nearer bound: 999 and 60001 both give 5000.
    maxAttempts_ = (count >= kMinMaxAttempts && count <= kMaxMaxAttempts) ? count : kFallbackMaxAttempts;
}

// Locked leaves the locked descriptor in fd_, TimedOut leaves one open without the lock, and
// OpenFailed leaves a negative fd_ and is the only outcome that writes osError.
BinaryLock::Outcome BinaryLock::Take(const char* operation, int dir, const std::string& path, int openFlags,
                                     int lockKind, int32_t& osError) {
    const auto started = std::chrono::steady_clock::now();
    path_ = path;
    uint64_t attempts = 0;
    Outcome outcome = Outcome::TimedOut;
    errno = 0;
    fd_ = OpenFile(dir, path, openFlags, trustedUid_, person_);
    if (fd_ < 0) {
        osError = errno;
        outcome = Outcome::OpenFailed;
    } else {
        while (true) {
            if (::flock(fd_, lockKind | LOCK_NB) == 0) {
                // A holder may rename a new file over the path and then unlock. The waiter would
                // then get the lock of the old file, which newcomers opening the path no longer
                // meet.
                if (PathNamesDescriptor(dir, path, fd_)) {
                    outcome = Outcome::Locked;
                    break;
                }
                // The file was replaced or removed while we waited: go for the path's current file.
                ::close(fd_);
                // With O_CREAT a removed file is made anew here; without it the wait ends with
                // ENOENT.
                fd_ = OpenFile(dir, path, openFlags, trustedUid_, person_);
                if (fd_ < 0) {
                    osError = errno;
                    outcome = Outcome::OpenFailed;
                    break;
                }
            }
            if (pauseMicros_ > 0) std::this_thread::sleep_for(std::chrono::microseconds(pauseMicros_));
            if (++attempts >= maxAttempts_) break;
        }
    }
    // Success at the first try gives 0, at the third try 2.
    lastAttempts_ = outcome == Outcome::OpenFailed ? 0 : attempts;
    const long long micros =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started)
            .count();
    std::string baseName;
    ZolFileUtils::GetBaseName(path, baseName);
    const int iterations = static_cast<int>(lastAttempts_);
    WithLibraryLogger(kComponent, [&](Logger& log) {
        log.LogDebug("%s: Time taken by function waiting for %s: %lld microseconds, iters: %d", operation,
                     baseName.c_str(), micros, iterations);
    });
    return outcome;
}

bool BinaryLock::create(const std::string& path) {
    bool locked = false;
    // The folder step must stand left of the &&, as it is what sets locked.
    return InLockFolder(*this, path, path_,
                        [&](int dir, const std::string& name) { locked = createAt(dir, name); }) &&
           locked;
}

bool BinaryLock::createAt(int dir, const std::string& path) {
    int32_t osError = 0;
    Outcome outcome = Take("create", dir, path, O_WRONLY | O_CREAT, LOCK_EX, osError);
    if (outcome == Outcome::TimedOut)
        WithLibraryLogger(kComponent,
                          [&](Logger& log) { log.LogError("", "%s: Lock aquire timed out!!", "create"); });
    return outcome == Outcome::Locked;
}

bool BinaryLock::lockExistingAt(int dir, const std::string& name, int32_t& osError) {
    // Take writes osError only when an open fails, so this zero is what a time-out reports.
    osError = 0;
    Outcome outcome = Take("create", dir, name, O_WRONLY, LOCK_EX, osError);
    if (outcome == Outcome::TimedOut)
        WithLibraryLogger(kComponent,
                          [&](Logger& log) { log.LogError("", "%s: Lock aquire timed out!!", "create"); });
    return outcome == Outcome::Locked;
}

bool BinaryLock::lockFolder(int dir) {
    int32_t osError = 0;
    // O_DIRECTORY sends OpenFile down its early return, so the owner check and the person do not
    // apply; the caller must have checked the folder.
    Outcome outcome = Take("create", dir, ".", O_RDONLY | O_DIRECTORY, LOCK_EX, osError);
    if (outcome == Outcome::TimedOut)
        WithLibraryLogger(kComponent,
                          [&](Logger& log) { log.LogError("", "%s: Lock aquire timed out!!", "create"); });
    return outcome == Outcome::Locked;
}

int BinaryLock::LockByPath(const std::string& path, LockAt lockAt, bool& timedOut, int32_t& osError) {
    timedOut = false;
    int fd = -1;
    const auto lockThere = [&](int dir, const std::string& name) {
        fd = (this->*lockAt)(dir, name, timedOut, osError);
    };
    // When the folder cannot be reached lockThere has not run, so fd is still -1 and errno is that
    // of the walk.
    if (!InLockFolder(*this, path, path_, lockThere)) osError = errno;
    return fd;
}

int BinaryLock::getFdWithReadLock(const std::string& path, bool& timedOut, int32_t& osError) {
    return LockByPath(path, &BinaryLock::getFdWithReadLockAt, timedOut, osError);
}

int BinaryLock::getFdWithWriteLock(const std::string& path, bool& timedOut, int32_t& osError) {
    return LockByPath(path, &BinaryLock::getFdWithWriteLockAt, timedOut, osError);
}

int BinaryLock::getFdWithReadLockAt(int dir, const std::string& path, bool& timedOut, int32_t& osError) {
    timedOut = false;
    Outcome outcome = Take("getFdWithReadLock", dir, path, O_RDONLY, LOCK_SH, osError);
    if (outcome == Outcome::Locked) return fd_;
    if (outcome == Outcome::TimedOut) {
        // Unlike create, a time-out here closes the descriptor at once, so nothing is left for
        // Release.
        timedOut = true;
        ::close(fd_);
    }
    fd_ = -1;
    return -1;
}

int BinaryLock::getFdWithWriteLockAt(int dir, const std::string& path, bool& timedOut, int32_t& osError) {
    timedOut = false;
    Outcome outcome = Take("getFdWithWriteLock", dir, path, O_WRONLY | O_CREAT, LOCK_EX, osError);
    if (outcome == Outcome::Locked) return fd_;
    if (outcome == Outcome::TimedOut) {
        timedOut = true;
        ::close(fd_);
    }
    // Forgetting the closed number keeps a later Release from closing an unrelated file that has
    // since received it.
    fd_ = -1;
    return -1;
}

bool BinaryLock::Release() {
    if (fd_ < 0) return true;
    // When unlocking fails fd_ is kept, so Release can be called again.
    if (::flock(fd_, LOCK_UN) != 0) return false;
    // On Linux the descriptor is gone even when close reports EINTR, so that counts as closed and
    // is not retried.
    if (::close(fd_) != 0 && errno != EINTR) return false;
    fd_ = -1;
    return true;
}

namespace testhooks {
void SetBeforeLockFileOpen(std::function<void(const std::string& name)> hook) {
    std::lock_guard<std::mutex> lock(gHookMutex);
    gBeforeOpen = std::move(hook);
}
}  // namespace testhooks

}  // namespace orvex::zol::internal
