/*
 * Wraps Boost.Filesystem and POSIX folder and lock calls so that their failures come back as
 * return values. The type queries share TypeOf, the folder openers share openDirectoryMade, and
 * both lock functions open a descriptor in their own way and hand it to lockOpened. A lock lasts
 * as long as its descriptor, so one obtained from trylock or trylockAt has to reach unlock. The
 * POSIX parts copy errno before they log, since logging may itself change it.
 */
#include "vantrel/core/filesystem/FileSystem.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <boost/filesystem/operations.hpp>

#include "platform/folders/SystemFolders.h"
#include "platform/ownfiles/OwnFiles.h"
#include "vantrel/core/types/Log.h"

namespace vantrel::fs {
namespace bfs = boost::filesystem;
namespace {

// The path's type, following links; status_error after "<operation> threw exception: <reason>".
bfs::file_type TypeOf(const Path& path, const char* function, const char* operation) {
    try {
        // A missing path does not throw here: it comes back as file_not_found, so only real
        // failures, such as a parent that may not be searched, reach the handler and the log.
        return bfs::status(path.native()).type();
    } catch (const bfs::filesystem_error& e) {
        VANTREL_LOG_FN(error, "fs", function, operation << " threw exception: " << e.code().message());
        return bfs::status_error;
    }
}

}  // namespace

namespace {

// Shared by openDirectory, which wants the descriptor, and makeDirectories, which wants only made.
// The caller owns the descriptor returned.
int openDirectoryMade(const Path& path, bool create, bool& made) {
    std::string why;
    const int fd = lumaris::platform::ownfiles::OpenOwnFolder(path.string(), 0700, create, &why, &made);
    // A folder that is merely missing is an ordinary answer when nothing was to be created, so
    // ENOENT is logged only with create set.
    if (fd < 0 && (create || errno != ENOENT)) {
        const int error = errno;
        VANTREL_LOG(error, "fs",
                    (create ? "Creating" : "Opening") << " directories at " << path.string() << " failed with error: "
                                                      << std::strerror(error) << " (" << why << ")");
        // Put back after logging, because callers may read errno to tell why they got -1.
        errno = error;
    }
    return fd;
}

}  // namespace

int openDirectory(const Path& path, bool create) {
    bool made = false;
    return openDirectoryMade(path, create, made);
}

// A false answer does not tell an existing folder from a failed one; a caller that must know uses
// openDirectory and checks the descriptor.
bool makeDirectories(const Path& path) {
    bool made = false;
    const int fd = openDirectoryMade(path, true, made);
    if (fd < 0) return false;
    ::close(fd);
    return made;
}

bool resizeFile(const Path& path, uint64_t size) {
    // Checked first so that a missing path or a folder ends in one warning and never reaches
    // Boost. Links are followed, so a link to a regular file passes.
    if (!isRegularFile(path)) {
        VANTREL_LOG(warn, "fs", "source for resizeFile should exist and should be a file");
        return false;
    }
    try {
        // Works both ways: a smaller size cuts the file off, a larger one extends it with zero
        // bytes.
        bfs::resize_file(path.native(), size);
        return true;
    } catch (const bfs::filesystem_error& e) {
        VANTREL_LOG(error, "fs",
                    "Resizing " << path.string() << " to " << size << " failed with error: " << e.code().message());
        return false;
    }
}

bool remove(const Path& path) {
    try {
        // Boost reports a missing path by its return value, not by throwing. That value is
        // dropped, so true means the path is gone, not that this call removed it. A folder with
        // children throws and gives false.
        bfs::remove(path.native());
        return true;
    } catch (const bfs::filesystem_error& e) {
        VANTREL_LOG(error, "fs", "Deleting " << path.string() << " failed with error: " << e.code().message());
        return false;
    }
}

bool removeAll(const Path& path) {
    try {
        bfs::remove_all(path.native());
        return true;
    } catch (const bfs::filesystem_error& e) {
        VANTREL_LOG(error, "fs",
                    "Deleting " << path.string() << " recursively failed with error: " << e.code().message());
        return false;
    }
}

bool exists(const Path& path) {
    const bfs::file_type type = TypeOf(path, __func__, "exists");
    // Both values mean no: file_not_found is silent, while status_error was already logged by
    // TypeOf. A link whose target is missing counts as not existing, since the status is that of
    // the target.
    return type != bfs::file_not_found && type != bfs::status_error;
}

bool isDirectory(const Path& path) {
    return TypeOf(path, __func__, "is_directory") == bfs::directory_file;
}

bool isRegularFile(const Path& path) {
    return TypeOf(path, __func__, "is_regular_file") == bfs::regular_file;
}

uint64_t getFileSize(const Path& path) {
    try {
        return static_cast<uint64_t>(bfs::file_size(path.native()));
    } catch (const bfs::filesystem_error& e) {
        VANTREL_LOG(error, "fs", "file_size threw exception: " << e.code().message());
        // All bits set, since 0 is the valid size of an empty file. A folder ends here too, as
        // file_size throws for it.
        return ~uint64_t{0};
    }
}

time_t getModTime(const Path& path) {
    try {
        return bfs::last_write_time(path.native());
    } catch (const bfs::filesystem_error& e) {
        VANTREL_LOG(error, "fs", "last_write_time threw exception: " << e.code().message());
        return 0;
    }
}

// Nothing is logged on failure; the stream keeps its fail state for the caller. The mode is passed
// on as given, so reading a missing file with std::ios::in fails rather than creating it.
bool openStream(std::fstream& stream, const Path& path, std::ios_base::openmode mode) {
    stream.open(path.string(), mode);
    return stream.is_open() && !stream.fail();
}

bool openStream(std::ofstream& stream, const Path& path, std::ios_base::openmode mode) {
    // The out flag is added so that callers name only the extras: binary becomes binary | out,
    // which creates the file or empties an existing one.
    stream.open(path.string(), mode | std::ios_base::out);
    return stream.is_open() && !stream.fail();
}

bool listDirectory(const Path& path, const std::function<bool(const std::string&)>& callback) {
    if (!exists(path)) return true;
    DIR* folder = ::opendir(path.string().c_str());
    if (!folder) {
        const int error = errno;
        errno = 0;
        VANTREL_LOGF(error, "fs", "cannot open folder: errno=%d path=%s", error, path.string().c_str());
        return false;
    }
    for (;;) {
        // readdir answers null both at the end and on an error, and only errno tells them apart.
        // It is cleared on every round because the log call or the callback may have left a value
        // in it.
        errno = 0;
        struct dirent* entry = ::readdir(folder);
        if (!entry) break;
        // Drops "." and ".." along with hidden names, before the name is logged or handed out.
        if (entry->d_name[0] == '.') continue;
        VANTREL_LOGF(debug, "fs", "found child: name=%s", entry->d_name);
        if (!callback(entry->d_name)) {
            ::closedir(folder);
            // Stopping early at the callback's wish is a success, so false is left to mean that
            // the folder could not be read.
            return true;
        }
    }
    const int error = errno;
    if (error == 0) {
        ::closedir(folder);
        return true;
    }
    errno = 0;
    VANTREL_LOGF(error, "fs", "cannot read folder: errno=%d path=%s", error, path.string().c_str());
    ::closedir(folder);
    return false;
}

// Takes the lock on the descriptor just opened (-1: the open failed), closing it when the lock is
// not had; locked tells a lock held by another.
static bool lockOpened(int32_t& descriptor, bool exclusive, const std::string& text, bool& locked) {
    // The open's errno is still intact here, so nothing that could change it may come between the
    // open and this call. locked is left as the caller set it: a failed open says nothing about
    // another holder.
    if (descriptor == -1) {
        const int error = errno;
        errno = 0;
        VANTREL_LOGF(warn, "fs", "cannot lock: errno=%d path=%s", error, text.c_str());
        return false;
    }
    // LOCK_NB makes a taken lock fail at once with EWOULDBLOCK instead of waiting for its holder.
    // Any other error leaves locked false, so the caller can tell a busy path from a failed call.
    if (::flock(descriptor, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0) {
        const int error = errno;
        errno = 0;
        locked = error == EWOULDBLOCK;
        VANTREL_LOGF(warn, "fs", "cannot lock: errno=%d path=%s", error, text.c_str());
        ::close(descriptor);
        // Callers take -1 as "no lock held", so the closed number must not stay behind.
        descriptor = -1;
        return false;
    }
    VANTREL_LOGF(info, "fs", "locked path=%s", text.c_str());
    return true;
}

bool trylock(const Path& path, bool exclusive, int32_t& descriptor, bool& locked) {
    const bool folder = isDirectory(path);
    const std::string text = path.string();
    // A folder cannot be opened for writing, hence the two sets of flags. There is no O_CREAT, so
    // a missing file fails to open and is logged by lockOpened.
    descriptor = ::open(text.c_str(), (folder ? O_RDONLY | O_DIRECTORY : O_RDWR) | O_CLOEXEC);
    return lockOpened(descriptor, exclusive, text, locked);
}

bool trylockAt(int folderFd, const std::string& name, const Path& shown, bool exclusive, int32_t& descriptor,
               bool& locked) {
    const std::string text = shown.string();
    struct stat info {};
    // Only ENOENT ends quietly. After another failure info is still all zero, S_ISDIR is false,
    // and the openat below meets the error itself and has it logged.
    if (::fstatat(folderFd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) {
        errno = 0;
        descriptor = -1;
        return false;
    }
    const bool folder = S_ISDIR(info.st_mode);
    // O_NOFOLLOW makes a link as the last name fail, even one put there after the fstatat.
    // O_NONBLOCK keeps the open from waiting on a special file.
    descriptor = ::openat(folderFd, name.c_str(),
                          (folder ? O_RDONLY | O_DIRECTORY : O_RDWR | O_NONBLOCK) | O_NOFOLLOW | O_CLOEXEC);
    return lockOpened(descriptor, exclusive, text, locked);
}

bool listDirectoryAt(int folderFd, const Path& shown, const std::function<bool(const std::string&)>& callback) {
    // Its own descriptor opened to read; a folder held only to pass through (O_PATH) is not read.
    const int flags = ::fcntl(folderFd, F_GETFL);
    // A descriptor that fcntl rejects keeps its errno, and an O_PATH one is given EACCES, so the
    // shared failure branch has an error to log. Opening "." anew gives the listing its own read
    // position and leaves that of folderFd alone.
    const int fd = flags < 0 || (flags & O_PATH) != 0 ? (errno = flags < 0 ? errno : EACCES, -1)
                                                      : ::openat(folderFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* folder = fd < 0 ? nullptr : ::fdopendir(fd);
    if (!folder) {
        const int error = errno;
        // fdopendir takes over fd only when it succeeds, after which closedir closes it; on
        // failure it is still ours to close.
        if (fd >= 0) ::close(fd);
        errno = 0;
        VANTREL_LOGF(error, "fs", "cannot open folder: errno=%d path=%s", error, shown.string().c_str());
        return false;
    }
    ::rewinddir(folder);
    for (;;) {
        errno = 0;
        struct dirent* entry = ::readdir(folder);
        if (!entry) break;
        if (entry->d_name[0] == '.') continue;
        VANTREL_LOGF(debug, "fs", "found child: name=%s", entry->d_name);
        if (!callback(entry->d_name)) {
            ::closedir(folder);
            return true;
        }
    }
    // Copied before closedir, which may change errno.
    const int error = errno;
    ::closedir(folder);
    if (error == 0) return true;
    errno = 0;
    VANTREL_LOGF(error, "fs", "cannot read folder: errno=%d path=%s", error, shown.string().c_str());
    return false;
}

bool unlock(const Path& path, int32_t& descriptor) {
    // Closing is enough: the flock belongs to the open file description and goes when its last
    // descriptor is closed.
    if (::close(descriptor) != 0) {
        const int error = errno;
        errno = 0;
        VANTREL_LOGF(warn, "fs", "cannot unlock: errno=%d path=%s", error, path.string().c_str());
        return false;
    }
    VANTREL_LOGF(info, "fs", "unlocked path=%s", path.string().c_str());
    return true;
}

Path getApplicationSupportDirectory() {
    const auto home = lumaris::platform::ProcessUserHome();
    if (!home) {
        VANTREL_LOG(error, "fs", "Got nil appSupportDirectory");
        return Path();
    }
    // For a home of /home/u this gives /home/u/Library/Application Support. The folder is neither
    // checked nor made here.
    return Path(*home + "/Library/Application Support");
}

Path getLoggingDirectory() {
    const auto home = lumaris::platform::ProcessUserHome();
    if (!home) {
        VANTREL_LOG(error, "fs", "Got nil userLibraryFolder");
        return Path();
    }
    return Path(*home + "/Library").join("Logs");
}

}  // namespace vantrel::fs
