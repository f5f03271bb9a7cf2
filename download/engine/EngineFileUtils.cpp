#include "download/engine/EngineFileUtils.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "download/engine/DiskSpace.h"
#include "download/engine/EngineLog.h"
#include "download/engine/SystemError.h"
#include "platform/folders/SystemFolders.h"
#include "platform/homefiles/HomeFiles.h"

namespace gde {
namespace {

constexpr int64_t kNoPathCode = -80;

bool writeAll(int fd, const char* bytes, size_t size) {
    size_t done = 0;
    while (done < size) {
        ssize_t n = ::write(fd, bytes + done, size - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

// The folder of path and the name in it ("." for a bare name).
struct FolderEntry {
    std::string folder;
    std::string name;
};

FolderEntry folderEntryOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return {".", path};
    return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

// renameat2 without replacing what is at the new name (EEXIST); a file system without
// RENAME_NOREPLACE gets a hard link, which refuses an existing name as well, then the old name goes.
int renameWithoutReplacing(int fromFd, const std::string& from, int toFd, const std::string& to) {
    int r = ::renameat2(fromFd, from.c_str(), toFd, to.c_str(), RENAME_NOREPLACE);
    if (r != 0 && errno == EINVAL) {
        r = ::linkat(fromFd, from.c_str(), toFd, to.c_str(), 0);
        if (r == 0) ::unlinkat(fromFd, from.c_str(), 0);
    }
    return r;
}

// A name beside path no one can make ahead of the run: "<path>.tmp.<pid>.<random>".
std::string temporarySibling(const std::string& path) {
    uint64_t random = 0;
    size_t got = 0;
    while (got < sizeof random) {
        const ssize_t n = ::getrandom(reinterpret_cast<char*>(&random) + got, sizeof random - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    if (got < sizeof random) {
        // No random source: still not the next name of a counter.
        static std::atomic<uint64_t> counter{0};
        random ^= static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                  (counter.fetch_add(1) * 0x9E3779B97F4A7C15ull);
    }
    char suffix[64];
    std::snprintf(suffix, sizeof suffix, ".tmp.%d.%" PRIu64, static_cast<int>(getpid()), random);
    return path + suffix;
}

// Makes a new temporary sibling of path for writing; a name that is taken gets another try.
int createTemporarySibling(const std::string& path, std::string& temporary) {
    constexpr int kAttempts = 8;
    int fd = -1;
    for (int attempt = 0; attempt < kAttempts && fd < 0; ++attempt) {
        temporary = temporarySibling(path);
        fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
        if (fd < 0 && errno != EEXIST) break;
    }
    return fd;
}

}  // namespace

size_t removeStaleTemporarySiblings(const std::string& path) {
    std::string folder, prefix;
    {
        const size_t slash = path.rfind('/');
        folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
        prefix = (slash == std::string::npos ? path : path.substr(slash + 1)) + ".tmp.";
    }
    // Looked at and removed below the folder held open, no link followed.
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return 0;
    const int listed = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
    DIR* entries = listed < 0 ? nullptr : ::fdopendir(listed);
    if (entries == nullptr) {
        if (listed >= 0) ::close(listed);
        ::close(dir);
        return 0;
    }
    size_t removed = 0;
    while (const dirent* entry = ::readdir(entries)) {
        const std::string name = entry->d_name;
        if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) continue;
        const size_t dot = name.find('.', prefix.size());
        uint64_t pid = 0;
        uint64_t number = 0;
        if (dot == std::string::npos ||
            !parseDecimal(name.data() + prefix.size(), dot - prefix.size(), pid) ||
            !parseDecimal(name.data() + dot + 1, name.size() - dot - 1, number) || pid == 0 ||
            pid > static_cast<uint64_t>(INT32_MAX)) {
            continue;
        }
        // Only a process that is gone can no longer rename its file into place.
        const pid_t owner = static_cast<pid_t>(pid);
        if (owner == getpid() || ::kill(owner, 0) == 0 || errno != ESRCH) continue;
        // Only this user's regular file: what another user put at such a name stays.
        struct stat st {};
        if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
            st.st_uid != ::geteuid())
            continue;
        if (::unlinkat(dir, name.c_str(), 0) == 0) {
            logInfo("removed the temporary file %s left by process %d", name.c_str(), static_cast<int>(owner));
            ++removed;
        }
    }
    ::closedir(entries);
    ::close(dir);
    return removed;
}

int openOwnFile(const std::string& path, int flags) {
    const int fd =
        ::open(path.c_str(), (flags & ~O_TRUNC) | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0666);
    if (fd < 0) return -1;
    int error = 0;
    struct stat st {};
    if (!lumaris::platform::homefiles::IsTrustedFile(fd) || ::fstat(fd, &st) != 0 || st.st_uid != ::geteuid()) {
        error = EPERM;
    } else if ((flags & O_TRUNC) != 0) {
        int rc;
        do {
            rc = ::ftruncate(fd, 0);
        } while (rc != 0 && errno == EINTR);
        if (rc != 0) error = errno;
    }
    if (error == 0) return fd;
    ::close(fd);
    errno = error;
    return -1;
}

bool createFile(const std::string& path, int& errorNumber) {
    int fd = openOwnFile(path, O_WRONLY | O_CREAT | O_TRUNC);
    if (fd < 0) {
        errorNumber = errno;
        logError(__func__, "Error creating local file. Error code: %d - message: %s", errorNumber,
                 systemErrorText(errorNumber).c_str());
        return false;
    }
    ::close(fd);
    return true;
}

bool truncateFile(const std::string& path, int64_t& code, uint64_t length) {
    int fd = openOwnFile(path, O_WRONLY);
    if (fd < 0) {
        if (errno == ENOENT) return true;  // nothing to truncate
        code = classifyDiskError(path, length, errno);
        return false;
    }
    int err = 0;
    while (::ftruncate(fd, static_cast<off_t>(length)) != 0) {
        if (errno == EINTR) continue;
        err = errno;
        break;
    }
    ::close(fd);
    if (err == 0) return true;
    code = classifyDiskError(path, length, err);
    int64_t ignored = 0;
    deleteFile(path, ignored);
    return false;
}

namespace {

// The folder and the last component of path ("." for a bare name).
void splitPath(const std::string& path, std::string& folder, std::string& name) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        folder = ".";
        name = path;
        return;
    }
    folder = slash == 0 ? "/" : path.substr(0, slash);
    name = path.substr(slash + 1);
}

bool sameFile(const struct stat& st, const FileIdentity& identity) {
    return identity.known && static_cast<uint64_t>(st.st_dev) == identity.device &&
           static_cast<uint64_t>(st.st_ino) == identity.inode;
}

FileIdentity identityFrom(const struct stat& st) {
    return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), true};
}

}  // namespace

bool isOtherUsersEntry(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && st.st_uid != ::geteuid();
}

FileIdentity identityOf(int fd) {
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) return {};
    return identityFrom(st);
}

FileIdentity identityOf(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return {};
    return identityFrom(st);
}

bool deleteFile(const std::string& path, int64_t& code, const FileIdentity* identity) {
    std::string folder, name;
    splitPath(path, folder, name);
    if (path.empty() || name.empty() || name == "." || name == "..") {
        logWarn(__func__, "deleteFile : invalid filePath to delete");
        code = kNoPathCode;
        return false;
    }
    logTrace("deleteFile : going to delete filePath - %s", path.c_str());
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    struct stat st {};
    int err = 0;
    if (dir < 0 || ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        err = errno;
    } else if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (identity != nullptr && !sameFile(st, *identity))) {
        // Not the run's own file: whoever put it there keeps it.
        err = S_ISDIR(st.st_mode) ? EISDIR : EPERM;
        logWarn(__func__, "deleteFile : %s is not this run's own file; it is left as it is", path.c_str());
    } else if (::unlinkat(dir, name.c_str(), 0) != 0) {
        err = errno;
    }
    if (dir >= 0) ::close(dir);
    if (err == 0) return true;
    if (err == ENOENT) {
        logTrace("File does not exist!");
        return true;
    }
    code = err;
    logError(__func__, "deleteFile : failed to delete filePath - %s. Error: %s", path.c_str(),
             systemErrorText(err).c_str());
    return false;
}

bool fileExists(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) return true;
    logTrace("File does not exist at %s", path.c_str());
    return false;
}

bool directoryExists(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) return true;
    logTrace("Unable to detect directory existence for %s", path.c_str());
    return false;
}

bool createDirectory(const std::string& path, int64_t& code) {
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    if (!ec) return true;
    code = ec.value();
    return false;
}

bool createDirectories(const std::string& path, int64_t& code, std::vector<MadeFolder>& made, std::string* why) {
    made.clear();
    if (path.empty()) {
        code = kNoPathCode;
        return false;
    }
    // Walks from the root (or the current folder) down, one folder at a time through descriptors.
    int dir = ::open(path[0] == '/' ? "/" : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    std::string sofar = path[0] == '/' ? "" : ".";
    size_t at = 0;
    while (dir >= 0 && at < path.size()) {
        const size_t slash = path.find('/', at);
        const std::string name = path.substr(at, slash == std::string::npos ? std::string::npos : slash - at);
        at = slash == std::string::npos ? path.size() : slash + 1;
        if (name.empty() || name == ".") continue;
        sofar += "/" + name;
        bool madeNow = false;
        if (name != ".." && ::mkdirat(dir, name.c_str(), 0777) == 0) {
            madeNow = true;
        } else if (name != ".." && errno != EEXIST) {
            code = errno;
            ::close(dir);
            return false;
        }
        // One made here is opened only as itself. On the way a link is followed only when it is root's
        // or this process's user's: another user's (one in their home, in a shared folder) could lead
        // the run into a folder that user may not reach.
        int next = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
        int saved = errno;
        struct stat link {};
        if (next < 0 && !madeNow && (saved == ELOOP || saved == ENOTDIR) &&
            ::fstatat(dir, name.c_str(), &link, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(link.st_mode)) {
            if (link.st_uid == 0 || link.st_uid == ::geteuid()) {
                next = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
                saved = errno;
            } else {
                saved = EPERM;
                const std::string at = sofar[0] == '.' ? sofar.substr(2) : sofar;
                logError(__func__, "%s is a link of another user's: the way to %s does not go through it", at.c_str(),
                         path.c_str());
                if (why) *why = at + " is a link of another user's";
            }
        }
        ::close(dir);
        dir = next;
        if (dir < 0) {
            code = saved;
            return false;
        }
        if (madeNow) made.push_back({sofar[0] == '.' ? sofar.substr(2) : sofar, identityOf(dir)});
    }
    if (dir < 0) {
        code = errno;
        return false;
    }
    ::close(dir);
    return true;
}

size_t removeMadeFolders(const std::vector<MadeFolder>& made) {
    size_t removed = 0;
    for (auto it = made.rbegin(); it != made.rend(); ++it) {
        std::string folder, name;
        splitPath(it->path, folder, name);
        const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        struct stat st {};
        bool gone = false;
        if (dir >= 0 && ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode) &&
            sameFile(st, it->identity)) {
            // Not empty: something is still in it, and the folders above it stay as well.
            gone = ::unlinkat(dir, name.c_str(), AT_REMOVEDIR) == 0;
        }
        if (dir >= 0) ::close(dir);
        if (!gone) break;
        logTrace("removed the folder %s the run made", it->path.c_str());
        ++removed;
    }
    return removed;
}

bool removeDirectory(const std::string& path, int64_t& code) {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    if (!ec) return true;
    code = ec.value();
    logError(__func__, "Failed to remove %s. Error is %d and error domain is %s: %s", path.c_str(),
             ec.value(), ec.category().name(), ec.message().c_str());
    return false;
}

bool renameFile(const std::string& destination, const std::string& source, int64_t& code) {
    if (destination.empty() || source.empty()) {
        logWarn(__func__, "invalid params for renameFile");
        return false;
    }
    const FolderEntry from = folderEntryOf(source);
    const FolderEntry to = folderEntryOf(destination);
    int r = -1;
    int err = 0;
    // Both names are looked up in folders held open: the rename happens where the checks ran.
    const int fromFd = ::open(from.folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    const int toFd = fromFd < 0 || to.folder == from.folder ? fromFd
                                                             : ::open(to.folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fromFd >= 0 && toFd >= 0) {
        r = renameWithoutReplacing(fromFd, from.name, toFd, to.name);
        if (r != 0) err = errno;
    } else {
        err = errno;
    }
    if (toFd >= 0 && toFd != fromFd) ::close(toFd);
    if (fromFd >= 0) ::close(fromFd);
    if (r == 0) return true;
    code = err;
    logError(__func__, "Failed to rename the file from %s to %s. Error is %d and error domain is %s",
             source.c_str(), destination.c_str(), err, "POSIX");
    return false;
}

namespace {

// Without check: the file replaces what is at path. With it: the file is checked under its
// temporary name and takes path only when it passes, by one rename that replaces nothing.
bool writeInPieces(const std::string& path, const std::function<bool(const PieceWriter&)>& fill,
                   const std::function<bool(const std::string&)>& check, int& errorNumber) {
    errorNumber = ENOENT;
    if (path.empty()) return false;
    std::string temporary;
    int fd = createTemporarySibling(path, temporary);
    if (fd < 0) {
        errorNumber = errno;
        return false;
    }
    int writeError = 0;
    const PieceWriter write = [fd, &writeError](const char* bytes, size_t size) {
        if (writeAll(fd, bytes, size)) return true;
        writeError = errno;
        return false;
    };
    bool ok = fill(write);
    int err = writeError;
    if (ok && ::fsync(fd) != 0) {
        ok = false;
        err = errno;
    }
    if (::close(fd) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (ok && check) {
        ok = check(temporary);
        if (ok) {
            int64_t code = 0;
            if (renameFile(path, temporary, code)) return true;
            err = static_cast<int>(code);
        }
    } else if (ok) {
        if (::rename(temporary.c_str(), path.c_str()) == 0) return true;
        err = errno;
    }
    ::unlink(temporary.c_str());
    errorNumber = err;
    return false;
}

}  // namespace

bool writeStringToFile(const std::string& path, const std::string& bytes) {
    int ignored = 0;
    return writeStringToFile(path, bytes, ignored);
}

bool writeStringToFile(const std::string& path, const std::string& bytes, int& errorNumber) {
    return writeFileInPieces(
        path, [&bytes](const PieceWriter& write) { return write(bytes.data(), bytes.size()); }, errorNumber);
}

bool writeFileInPieces(const std::string& path, const std::function<bool(const PieceWriter&)>& fill,
                       int& errorNumber) {
    return writeInPieces(path, fill, nullptr, errorNumber);
}

bool writeNewFileInPieces(const std::string& path, const std::function<bool(const PieceWriter&)>& fill,
                          const std::function<bool(const std::string&)>& check, int& errorNumber) {
    return writeInPieces(path, fill, check ? check : [](const std::string&) { return true; }, errorNumber);
}

bool getConsoleUserHome(std::string& out) {
    if (auto home = lumaris::platform::ConsoleUserHome()) {
        out = *home;
        return true;
    }
    // Nobody at the console: the effective user's home, looked up without changing identity.
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
    struct passwd pw {};
    struct passwd* found = nullptr;
    if (getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir) {
        out = found->pw_dir;
    } else if (const char* home = std::getenv("HOME")) {
        out = home;
    } else {
        out.clear();
    }
    return true;
}

bool stringToUInt64(const std::string& text, uint64_t& out) {
    size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    uint64_t value = 0;
    bool digits = false;
    bool overflow = false;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        digits = true;
        uint64_t digit = static_cast<uint64_t>(text[i] - '0');
        if (value > (UINT64_MAX - digit) / 10) overflow = true;
        value = value * 10 + digit;
    }
    if (!digits) {
        out = 0;
        return false;
    }
    if (overflow) {
        out = UINT64_MAX;
    } else {
        out = negative ? 0 - value : value;  // strtoull semantics for a sign
    }
    return true;
}

bool parseDecimal(const char* characters, size_t count, uint64_t& out) {
    out = 0;
    if (count == 0) return true;
    if (characters == nullptr) return false;
    uint64_t value = 0;
    for (size_t i = 0; i < count; ++i) {
        char c = characters[i];
        if (c < '0' || c > '9') return false;
        uint64_t digit = static_cast<uint64_t>(c - '0');
        if (value > (UINT64_MAX - digit) / 10) return false;
        value = value * 10 + digit;
    }
    out = value;
    return true;
}

bool uint64ToString(uint64_t value, std::string& out) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%" PRIu64, value);
    out = buf;
    return true;
}

bool copyString(const std::string& text, std::string& out) {
    out = text;
    return true;
}

}  // namespace gde
