/*
 * Reads and writes one open file at explicit offsets through a descriptor that the object owns.
 * Each operation works under the handler's mutex and uses pread or pwrite, so callers share no
 * file position. A successful open puts descriptor and path in place together, and close sets the
 * descriptor back to -1, which the other operations take as "nothing open". A system error while
 * opening, reading, writing or flushing is stored as an error record before the method returns
 * false, and the caller fetches a copy of it afterwards.
 */
#include "download/engine/FileHandler.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "download/engine/DiskSpace.h"
#include "download/engine/EngineFileUtils.h"
#include "download/engine/EngineLog.h"
#include "download/engine/SystemError.h"
#include "platform/homefiles/ShownPath.h"

namespace gde {
namespace {

// Total attempts, not extra retries: with 2 there is one pause, after the first failure.
constexpr int kOpenAttempts = 2;
constexpr std::chrono::milliseconds kOpenRetryDelay(500);

}  // namespace

FileHandler::FileHandler() {
    lock_.init();
}

FileHandler::~FileHandler() {
    close();
    lock_.destroy();
}

// On failure a descriptor from an earlier successful open stays in place; only the error record
// changes.
bool FileHandler::open(const HeldFolder& folder, const std::string& name) {
    const std::string path = pathIn(folder, name);
    int err = 0;
    std::string refusal;
    for (int attempt = 1; attempt <= kOpenAttempts; ++attempt) {
        int fd = openOwnFile(folder, name, O_RDWR);
        if (fd >= 0) {
            // Taken only once a descriptor is in hand, so the pause between attempts does not hold
            // up reads and writes on a file that is already open.
            MutexGuard guard(lock_);
            if (fd_ >= 0) ::close(fd_);
            fd_ = fd;
            path_ = path;
            return true;
        }
        // Saved at once, because the calls that follow may overwrite errno.
        err = errno;
        // Said as the walk said it, before a log line's own file work clears its reason.
        refusal = failureLine(folder, name, err);
        if (attempt < kOpenAttempts) {
            logError(__func__, "File handle for %s couldn't be initialised. Retrying now.", path.c_str());
            std::this_thread::sleep_for(kOpenRetryDelay);
        }
    }
    logError(__func__, "Retry count: %d reached, but File handle for %s couldn't be initialised.",
             kOpenAttempts, path.c_str());
    MutexGuard guard(lock_);
    error_.errorClass = ERROR_FILE_SYSTEM;
    error_.errorCode = classifyDiskError(path, 0, err);
    error_.message = systemErrorText(err);
    error_.refusal = refusal;
    return false;
}

// The caller must hold lock_, since error_ and path_ are used here without taking it. The error
// number is passed in because errno may have changed by now.
void FileHandler::recordFailure(int err, const std::string& message) {
    error_.errorClass = ERROR_FILE_SYSTEM;
    error_.errorCode = classifyDiskError(path_, 0, err);
    error_.message = message;
    error_.refusal = lumaris::platform::homefiles::ShownPath(path_) + ": " + systemErrorText(err);
}

bool FileHandler::write(uint64_t offset, const void* bytes, uint32_t length) {
    MutexGuard guard(lock_);
    if (fd_ < 0) {
        logWarn(__func__, "file handler not initialized");
        return false;
    }
    const char* p = static_cast<const char*>(bytes);
    uint64_t done = 0;
    while (done < length) {
        // pwrite may take fewer bytes than asked, so each pass goes on behind the last: if 4096 of
        // 10000 bytes went out at offset 1000, the next call writes 5904 bytes at 5096.
        ssize_t n = ::pwrite(fd_, p + done, length - done, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            recordFailure(err, systemErrorText(err));
            return false;
        }
        done += static_cast<uint64_t>(n);
    }
    return true;
}

bool FileHandler::writeSegment(uint64_t offset, const void* bytes, uint32_t length) {
    if (write(offset, bytes, length)) return true;
    // Taken after write has returned and released it. Only the message is replaced; the code and
    // the refusal text stay as recordFailure set them.
    MutexGuard guard(lock_);
    if (error_.errorClass == ERROR_FILE_SYSTEM) {
        error_.message = "Failed to write the segment in the file which is to be downloaded";
    }
    return false;
}

// On failure bytesRead stays 0, even if some bytes have already reached the buffer.
bool FileHandler::read(uint64_t offset, void* buffer, uint32_t length, uint32_t* bytesRead) {
    if (bytesRead) *bytesRead = 0;
    MutexGuard guard(lock_);
    if (fd_ < 0) {
        logWarn(__func__, "file handler not initialized");
        return false;
    }
    char* p = static_cast<char*>(buffer);
    uint32_t done = 0;
    while (done < length) {
        ssize_t n = ::pread(fd_, p + done, length - done, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            recordFailure(err, systemErrorText(err));
            return false;
        }
        if (n == 0) break;  // end of file
        done += static_cast<uint32_t>(n);
    }
    if (bytesRead) *bytesRead = done;
    return true;
}

// Delivers everything from offset to the end of the file, or an empty string on failure. The lock
// is held throughout, so no write through this handler falls between two reads.
bool FileHandler::readToEnd(uint64_t offset, std::string& out) {
    out.clear();
    MutexGuard guard(lock_);
    if (fd_ < 0) {
        logWarn(__func__, "file handler not initialized");
        return false;
    }
    char buf[65536];
    uint64_t position = offset;
    while (true) {
        ssize_t n = ::pread(fd_, buf, sizeof buf, static_cast<off_t>(position));
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            recordFailure(err, systemErrorText(err));
            out.clear();
            return false;
        }
        if (n == 0) return true;
        out.append(buf, static_cast<size_t>(n));
        position += static_cast<uint64_t>(n);
    }
}

bool FileHandler::sync() {
    MutexGuard guard(lock_);
    if (fd_ < 0) {
        logWarn(__func__, "file handler not initialized");
        return false;
    }
    while (::fdatasync(fd_) != 0) {
        if (errno == EINTR) continue;
        int err = errno;
        recordFailure(err, systemErrorText(err));
        return false;
    }
    return true;
}

// The duplicate refers to the same open file, so a flush through it covers what was written
// through fd_, and it stays usable after close().
int FileHandler::duplicateDescriptor() {
    MutexGuard guard(lock_);
    return fd_ >= 0 ? ::fcntl(fd_, F_DUPFD_CLOEXEC, 0) : -1;
}

bool FileHandler::close() {
    MutexGuard guard(lock_);
    if (fd_ >= 0) {
        ::close(fd_);
        // Makes a second close, such as the destructor's after an explicit one, do nothing.
        fd_ = -1;
    }
    return true;
}

FileIdentity FileHandler::identity() {
    MutexGuard guard(lock_);
    return fd_ >= 0 ? lumaris::platform::homefiles::IdentityOf(fd_) : FileIdentity{};
}

// On failure out is left as it was and no error record is made.
bool FileHandler::size(uint64_t& out) {
    MutexGuard guard(lock_);
    struct stat st {};
    if (fd_ < 0 || ::fstat(fd_, &st) != 0) return false;
    out = static_cast<uint64_t>(st.st_size);
    return true;
}

bool FileHandler::isOpen() {
    MutexGuard guard(lock_);
    return fd_ >= 0;
}

// A later success does not clear the record, so read it only after a call that failed.
TransferErrorInfo FileHandler::getErrorInfo() {
    MutexGuard guard(lock_);
    return error_;
}

}  // namespace gde
