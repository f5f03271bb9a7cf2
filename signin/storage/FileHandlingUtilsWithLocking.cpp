/*
 * Reads, replaces and removes whole files by name inside an open folder, each under a BinaryLock
 * on the file. The path forms split the path, hold its folder through Folder and hand its
 * descriptor and person to ReadAt, WriteAt or RemoveAt; the At forms hand over no person. Those
 * three keep one order: Examine the name, take the lock through LockFile, do the work, release the
 * lock. Failures start as errno values and become a SecureStorageStatus on the way out.
 * RemoveStaleTemporaryFiles relies on how ReplaceByRename names its temporary files and on writers
 * keeping the lock throughout.
 */
#include "signin/storage/FileHandlingUtilsWithLocking.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <random>
#include <vector>

#include "platform/homefiles/HeldFolder.h"
#include "signin/platform/FolderChain.h"
#include "signin/platform/LibraryLog.h"
#include "signin/platform/WriteAll.h"
#include "signin/platform/ZolFileUtils.h"
#include "signin/storage/BinaryLock.h"

namespace orvex::zol::internal {
namespace {

constexpr char kComponent[] = "FileHandlingUtilsWithLocking";
// ReplaceByRename writes this marker and RemoveStaleTemporaryFiles searches for it; after a
// change, leftovers with the former marker are no longer found.
constexpr char kTempMarker[] = ".tmp-";
constexpr size_t kChunk = 4096;

namespace home = lumaris::platform::homefiles;
using Person = std::optional<home::Owner>;

void LogLockFailure(const char* operation, const std::string& path) {
    WithLibraryLogger(kComponent, [&](Logger& log) {
        log.LogError("", "%s: Binary lock acquire failed on file: %s", operation, path.c_str());
    });
}

// The folder of a file named by its path, held with whom the walk to it acted as.
class Folder {
public:
    // Splits at the last slash: "a/b/c" gives folder "a/b" and name "c", "/c" gives "/" and "c",
    // and a bare "c" gives "." and "c".
    explicit Folder(const std::string& path) {
        const size_t slash = path.rfind('/');
        const std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
        name_ = slash == std::string::npos ? path : path.substr(slash + 1);
        held_ = HoldFolderByPath(folder);
        // Taken directly after the walk, before another call can overwrite errno. It means
        // something only while fd() is negative.
        error_ = errno;
    }
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;
    int fd() const { return held_.fd(); }
    const Person& person() const { return held_.person(); }
    int error() const { return error_; }
    const std::string& name() const { return name_; }

private:
    home::HeldFolder held_;
    int error_ = 0;
    std::string name_;
};

// What is at the name, not following a link: 0 a regular file, ENOENT nothing, else the refusal.
int Examine(int dir, const std::string& name) {
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? ENOENT : errno;
    if (S_ISREG(st.st_mode)) return 0;
    // Reading or removing a folder's name therefore answers 8, while WriteAt lets ENOENT pass and
    // goes on to the lock.
    if (S_ISDIR(st.st_mode)) return ENOENT;  // a folder holds no item
    WithLibraryLogger(kComponent, [&](Logger& log) {
        log.LogError("", "%s: refused: %s", name.c_str(), S_ISLNK(st.st_mode) ? "a link" : "not a regular file");
    });
    return EPERM;
}

std::mutex gFailMutex;
std::map<std::string, int> gFailingRenames;  // name -> errno of its next rename

// The errno the name's rename is to fail with once, else 0.
int TakeInjectedRenameFailure(const std::string& name) {
    std::lock_guard<std::mutex> lock(gFailMutex);
    if (gFailingRenames.empty()) return 0;
    auto it = gFailingRenames.find(name);
    if (it == gFailingRenames.end()) return 0;
    const int error = it->second;
    // Erased on use, so only one write fails and the next one of the same name goes through.
    gFailingRenames.erase(it);
    return error;
}

// Writes text to a new temporary file in the folder, flushes it and renames it over the name.
// 0 or the errno of the failed step.
int ReplaceByRename(int dir, const std::string& name, const std::string& text) {
    std::random_device random;
    std::string temp;
    int fd = -1;
    // Only a taken name (EEXIST) leads to another try, up to 100; a different open error is
    // returned at once. O_EXCL ensures the file is new, so an existing file is never truncated or
    // shared with another writer.
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        char suffix[16];
        // The mask and the padding give exactly six hex digits: 0x1a2b becomes "001a2b", and the
        // file for "token" is ".token.tmp-001a2b".
        std::snprintf(suffix, sizeof suffix, "%06x", static_cast<unsigned>(random()) & 0xffffff);
        temp = "." + name + kTempMarker + suffix;
        // The rename carries this file's mode along, so the result is 0600 at most, whatever mode
        // the replaced file had.
        fd = ::openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST) return errno;
    }
    if (fd < 0) return EEXIST;
    int error = 0;
    // EIO stands in when errno is 0, since an error of 0 would count as success and rename an
    // incomplete file over the good one.
    if (!WriteAll(fd, text.data(), text.size())) error = errno ? errno : EIO;
    // Flushed before the rename; otherwise a crash could leave the name pointing at content that
    // never reached the disk.
    if (error == 0 && ::fsync(fd) != 0) error = errno;
    // Closes after a failed step too, but keeps the first error. EINTR is not counted, because the
    // data has already been flushed.
    if (::close(fd) != 0 && error == 0 && errno != EINTR) error = errno;
    if (error == 0) error = TakeInjectedRenameFailure(name);
    if (error == 0 && ::renameat(dir, temp.c_str(), dir, name.c_str()) != 0) error = errno;
    // The name still holds its old content here. The errno was saved in error, so the clean-up
    // cannot change what is returned.
    if (error != 0) {
        ::unlinkat(dir, temp.c_str(), 0);
        return error;
    }
    ::fsync(dir);
    // The folder flush has no part in the answer: the new content already stands under the name.
    return 0;
}

// Takes the file's lock for the operation: STORAGE_SUCCESS with fd set, or the status to answer
// (osError set when the file could not be opened; a read of a file removed meanwhile finds no item).
SecureStorageStatus LockFile(BinaryLock& lock, int dir, const Person& person, const std::string& name,
                             const std::string& shown, bool forWrite, const char* operation, int& fd,
                             int32_t& osError) {
    bool timedOut = false;
    int32_t openError = 0;
    // Must come before the lock opens the file, so that the open is made as this person.
    lock.WorkAs(person);
    try {
        fd = forWrite ? lock.getFdWithWriteLockAt(dir, name, timedOut, openError)
                      : lock.getFdWithReadLockAt(dir, name, timedOut, openError);
    } catch (...) {
        // No exception from the lock leaves this function; osError stays as the caller set it.
        return STORAGE_ERROR_UNEXPECTED;
    }
    // Tested before fd, so that a time-out answers 14 and is logged instead of being treated as a
    // failed open.
    if (timedOut) {
        LogLockFailure(operation, shown);
        return STORAGE_ERROR_LOCK_TIMEOUT;
    }
    if (fd < 0) {
        // Only for reads: for a write or a removal ENOENT falls through to 9 with osError set.
        if (!forWrite && openError == ENOENT) return STORAGE_ERROR_DATA_NOT_FOUND;
        osError = openError;
        // A link, a FIFO without a reader or a file of someone else.
        if (openError == ELOOP || openError == EPERM || openError == ENXIO) return STORAGE_ERROR_DATA_RETRIEVAL;
        return STORAGE_ERROR_ACCESS_DENIED;
    }
    return STORAGE_SUCCESS;
}

// Expects a nonzero result of Examine, as 0 would come out as 3. ENOENT leaves osError untouched.
SecureStorageStatus Refusal(int examined, int32_t& osError) {
    if (examined == ENOENT) return STORAGE_ERROR_DATA_NOT_FOUND;
    osError = examined;
    return STORAGE_ERROR_DATA_RETRIEVAL;
}

}  // namespace

namespace {

// In the folder dir, reached by a walk that acted as person: every open, write and removal acts as
// that person.
SecureStorageStatus ReadAt(int dir, const Person& person, const std::string& name, const std::string& shown,
                           std::string& text, int32_t& osError);
SecureStorageStatus WriteAt(int dir, const Person& person, const std::string& name, const std::string& shown,
                            const std::string& text, int32_t& osError);
SecureStorageStatus RemoveAt(int dir, const Person& person, const std::string& name, const std::string& shown,
                             int32_t& osError);

}  // namespace

SecureStorageStatus FileHandlingUtilsWithLocking::ReadFileAt(int dir, const std::string& name, std::string& text,
                                                             int32_t& osError) {
    // The name is passed as the shown text too, so lock and length failures log the bare name here
    // but the full path in ReadFile.
    return ReadAt(dir, std::nullopt, name, name, text, osError);
}

SecureStorageStatus FileHandlingUtilsWithLocking::WriteFileAt(int dir, const std::string& name,
                                                              const std::string& text, int32_t& osError) {
    return WriteAt(dir, std::nullopt, name, name, text, osError);
}

SecureStorageStatus FileHandlingUtilsWithLocking::RemoveFileAt(int dir, const std::string& name, int32_t& osError) {
    return RemoveAt(dir, std::nullopt, name, name, osError);
}

namespace {

SecureStorageStatus ReadAt(int dir, const Person& person, const std::string& name, const std::string& shown,
                           std::string& text, int32_t& osError) {
    // What is at the name can change between this check and the open under the lock; LockFile maps
    // whatever that open reports.
    if (int examined = Examine(dir, name); examined != 0) return Refusal(examined, osError);
    BinaryLock lock;
    int fd = -1;
    if (SecureStorageStatus locked = LockFile(lock, dir, person, name, shown, false, "ReadFile", fd, osError);
        locked != STORAGE_SUCCESS)
        return locked;
    SecureStorageStatus result = STORAGE_SUCCESS;
    char buffer[kChunk];
    size_t total = 0;
    while (true) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        // A signal that interrupts the read before data arrives is no failure; the same chunk is
        // tried again.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            osError = errno;
            result = STORAGE_ERROR_FILE_READ;
            break;
        }
        if (n == 0) break;
        total += static_cast<size_t>(n);
        // Counts the bytes really read, so a file that grows meanwhile is caught as well. Exactly
        // 1048576 bytes (256 full chunks) pass; one more byte is refused, with the first 256
        // chunks already in text. Callers should use text only on success.
        if (total > FileHandlingUtilsWithLocking::kMaxReadBytes) {
            WithLibraryLogger(kComponent, [&](Logger& log) {
                log.LogError("", "%s: refused: longer than %zu bytes", shown.c_str(), FileHandlingUtilsWithLocking::kMaxReadBytes);
            });
            osError = EFBIG;
            result = STORAGE_ERROR_DATA_RETRIEVAL;
            break;
        }
        text.append(buffer, static_cast<size_t>(n));
    }
    // The loop leaves by break on failure too, so that every outcome passes here. fd came from the
    // lock and is not closed in this function.
    lock.Release();
    return result;
}

SecureStorageStatus WriteAt(int dir, const Person& person, const std::string& name, const std::string& shown,
                            const std::string& text, int32_t& osError) {
    // ENOENT is no obstacle to a write, which may create the file.
    if (int examined = Examine(dir, name); examined != 0 && examined != ENOENT) return Refusal(examined, osError);
    BinaryLock lock;
    int fd = -1;
    if (SecureStorageStatus locked = LockFile(lock, dir, person, name, shown, true, "WriteFile", fd, osError);
        locked != STORAGE_SUCCESS)
        return locked;
    SecureStorageStatus result = STORAGE_SUCCESS;
    int error = 0;
    {
        // The block ends the ActAs before the lock is released.
        home::ActAs as(person);
        // A failed change of person must not end as 0, so EPERM is used when errno says nothing.
        error = as.ok() ? ReplaceByRename(dir, name, text) : (errno != 0 ? errno : EPERM);
    }
    if (error != 0) {
        osError = error;
        result = STORAGE_ERROR_FILE_WRITE;
    }
    lock.Release();
    return result;
}

SecureStorageStatus RemoveAt(int dir, const Person& person, const std::string& name, const std::string& shown,
                             int32_t& osError) {
    if (int examined = Examine(dir, name); examined != 0) return Refusal(examined, osError);
    BinaryLock lock;
    int fd = -1;
    if (SecureStorageStatus locked = LockFile(lock, dir, person, name, shown, true, "RemoveFile", fd, osError);
        locked != STORAGE_SUCCESS)
        return locked;
    SecureStorageStatus result = STORAGE_SUCCESS;
    home::ActAs as(person);
    // When the change of person fails, the unlink is not attempted, and errno comes from whichever
    // step failed.
    if (!as.ok() || ::unlinkat(dir, name.c_str(), 0) != 0) {
        osError = errno;
        result = STORAGE_ERROR_FILE_REMOVE;
    }
    lock.Release();
    return result;
}

}  // namespace

SecureStorageStatus FileHandlingUtilsWithLocking::ReadFile(const std::string& path, std::string& text,
                                                           int32_t& osError) {
    Folder folder(path);
    if (folder.fd() < 0) {
        osError = folder.error();
        // Without its folder the file cannot exist, so this is "not found" rather than an access
        // failure.
        return folder.error() == ENOENT ? STORAGE_ERROR_DATA_NOT_FOUND : STORAGE_ERROR_ACCESS_DENIED;
    }
    return ReadAt(folder.fd(), folder.person(), folder.name(), path, text, osError);
}

SecureStorageStatus FileHandlingUtilsWithLocking::WriteFile(const std::string& path, const std::string& text,
                                                            int32_t& osError) {
    Folder folder(path);
    if (folder.fd() < 0) {
        osError = folder.error();
        // Unlike in ReadFile, a missing folder is a failure here: there is nowhere to put the
        // file.
        return STORAGE_ERROR_ACCESS_DENIED;
    }
    return WriteAt(folder.fd(), folder.person(), folder.name(), path, text, osError);
}

SecureStorageStatus FileHandlingUtilsWithLocking::RemoveFile(const std::string& path, int32_t& osError) {
    Folder folder(path);
    if (folder.fd() < 0) return folder.error() == ENOENT ? STORAGE_ERROR_DATA_NOT_FOUND : STORAGE_ERROR_ACCESS_DENIED;
    return RemoveAt(folder.fd(), folder.person(), folder.name(), path, osError);
}

size_t FileHandlingUtilsWithLocking::RemoveStaleTemporaryFiles(int dir) {
    // Opening "." anew gives the listing its own read position, so the caller's descriptor is not
    // moved and stays open. After fdopendir succeeds, closedir closes this one.
    int listFd = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listFd < 0) return 0;
    DIR* listing = ::fdopendir(listFd);
    if (!listing) {
        ::close(listFd);
        return 0;
    }
    // Names are gathered first and files removed later, so the folder does not change while it is
    // being listed.
    std::vector<std::pair<std::string, std::string>> temps;  // temporary file, the name it replaces
    while (dirent* entry = ::readdir(listing)) {
        const std::string name = entry->d_name;
        const size_t marker = name.rfind(kTempMarker);
        // ".a.tmp-00ff12" has its marker at 2 and yields the target "a". A marker below 2 would
        // leave an empty target. Searching from the end keeps targets that contain the marker
        // themselves: ".x.tmp-y.tmp-0000ab" yields "x.tmp-y".
        if (name.size() < 2 || name[0] != '.' || marker == std::string::npos || marker < 2) continue;
        temps.emplace_back(name, name.substr(1, marker - 1));
    }
    ::closedir(listing);
    size_t removed = 0;
    for (const auto& [temp, target] : temps) {
        // A live writer holds the target's lock from before it makes its temporary file until after
        // the rename: a target that can be locked (or is gone) has no writer.
        int fd = ::openat(dir, target.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        // With another error nothing is known about a writer, so the temporary file stays.
        if (fd < 0 && errno != ENOENT) continue;
        // Does not wait: a target locked by someone else is passed over until a later call.
        if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            ::close(fd);
            continue;
        }
        // The lock on the target is still held during the removal; closing fd afterwards gives it
        // up.
        if (::unlinkat(dir, temp.c_str(), 0) == 0) ++removed;
        if (fd >= 0) ::close(fd);
    }
    return removed;
}

namespace testhooks {
// Keyed by the bare file name, so the first write of that name in whatever folder takes the
// failure. A second call before that replaces the error.
void FailNextRename(const std::string& name, int error) {
    std::lock_guard<std::mutex> lock(gFailMutex);
    gFailingRenames[name] = error;
}
}  // namespace testhooks

}  // namespace orvex::zol::internal
