#include "signin/storage/FileHandlingUtilsWithLocking.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "signin/api/LibraryLog.h"
#include "signin/platform/WriteAll.h"
#include "signin/platform/ZolFileUtils.h"
#include "signin/storage/BinaryLock.h"

namespace orvex::zol::internal {
namespace {

constexpr char kComponent[] = "FileHandlingUtilsWithLocking";
constexpr size_t kChunk = 4096;

void LogLockFailure(const char* operation, const std::string& path) {
    WithLibraryLogger(kComponent, [&](Logger& log) {
        log.LogError("", "%s: Binary lock acquire failed on file: %s", operation, path.c_str());
    });
}

// Writes text to a new temporary file beside path, flushes it and renames it over path.
// 0 or the errno of the failed step.
int ReplaceByRename(const std::string& path, const std::string& text) {
    std::string folder = path;
    std::string name = path;
    const size_t slash = path.rfind('/');
    folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    name = slash == std::string::npos ? path : path.substr(slash + 1);
    std::string temp = (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + "." + name +
                       ".tmp-XXXXXX";
    std::vector<char> pattern(temp.begin(), temp.end());
    pattern.push_back('\0');
    int fd = ::mkostemp(pattern.data(), O_CLOEXEC);  // mode 0600
    if (fd < 0) return errno;
    const std::string tempPath(pattern.data());
    int error = 0;
    if (!WriteAll(fd, text.data(), text.size())) error = errno ? errno : EIO;
    if (error == 0 && ::fsync(fd) != 0) error = errno;
    if (::close(fd) != 0 && error == 0 && errno != EINTR) error = errno;
    if (error == 0 && ::rename(tempPath.c_str(), path.c_str()) != 0) error = errno;
    if (error != 0) {
        ::unlink(tempPath.c_str());
        return error;
    }
    int dirFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        ::fsync(dirFd);
        ::close(dirFd);
    }
    return 0;
}

// Takes the file's lock for the operation: STORAGE_SUCCESS with fd set, or the status to answer
// (osError set when the file could not be opened; a read of a file removed meanwhile finds no item).
SecureStorageStatus LockFile(BinaryLock& lock, const std::string& path, bool forWrite, const char* operation,
                             int& fd, int32_t& osError) {
    bool timedOut = false;
    int32_t openError = 0;
    try {
        fd = forWrite ? lock.getFdWithWriteLock(path, timedOut, openError)
                      : lock.getFdWithReadLock(path, timedOut, openError);
    } catch (...) {
        return STORAGE_ERROR_UNEXPECTED;
    }
    if (timedOut) {
        LogLockFailure(operation, path);
        return STORAGE_ERROR_LOCK_TIMEOUT;
    }
    if (fd < 0) {
        if (!forWrite && openError == ENOENT) return STORAGE_ERROR_DATA_NOT_FOUND;
        osError = openError;
        return STORAGE_ERROR_ACCESS_DENIED;
    }
    return STORAGE_SUCCESS;
}

}  // namespace

SecureStorageStatus FileHandlingUtilsWithLocking::ReadFile(const std::string& path, std::string& text,
                                                           int32_t& osError) {
    if (!ZolFileUtils::IsFileExists(path)) return STORAGE_ERROR_DATA_NOT_FOUND;
    BinaryLock lock;
    int fd = -1;
    if (SecureStorageStatus locked = LockFile(lock, path, false, "ReadFile", fd, osError); locked != STORAGE_SUCCESS)
        return locked;
    SecureStorageStatus result = STORAGE_SUCCESS;
    char buffer[kChunk];
    while (true) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            osError = errno;
            result = STORAGE_ERROR_FILE_READ;
            break;
        }
        if (n == 0) break;
        text.append(buffer, static_cast<size_t>(n));
    }
    lock.Release();
    return result;
}

SecureStorageStatus FileHandlingUtilsWithLocking::WriteFile(const std::string& path, const std::string& text,
                                                            int32_t& osError) {
    BinaryLock lock;
    int fd = -1;
    if (SecureStorageStatus locked = LockFile(lock, path, true, "WriteFile", fd, osError); locked != STORAGE_SUCCESS)
        return locked;
    SecureStorageStatus result = STORAGE_SUCCESS;
    if (int error = ReplaceByRename(path, text); error != 0) {
        osError = error;
        result = STORAGE_ERROR_FILE_WRITE;
    }
    lock.Release();
    return result;
}

SecureStorageStatus FileHandlingUtilsWithLocking::RemoveFile(const std::string& path, int32_t& osError) {
    if (!ZolFileUtils::IsFileExists(path)) return STORAGE_ERROR_DATA_NOT_FOUND;
    BinaryLock lock;
    int fd = -1;
    if (SecureStorageStatus locked = LockFile(lock, path, true, "RemoveFile", fd, osError); locked != STORAGE_SUCCESS)
        return locked;
    SecureStorageStatus result = STORAGE_SUCCESS;
    errno = 0;
    if (!ZolFileUtils::RemoveFile(path)) {
        osError = errno;
        result = STORAGE_ERROR_FILE_REMOVE;
    }
    lock.Release();
    return result;
}

}  // namespace orvex::zol::internal
