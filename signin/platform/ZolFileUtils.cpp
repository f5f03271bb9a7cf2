/*
 * Wraps POSIX and std::filesystem calls as file helpers that report failure by returning false.
 * The two string writers share one scheme: fill a new temporary file in the target's folder, set
 * its mode and owner, sync it and rename it over the target, so a reader finds the old content or
 * the new, not a part. ReadFileToString and ReadTmpFile gather into a local string first and leave
 * the caller's as it was on failure. Fd closes the descriptors it holds on early returns.
 */
#include "signin/platform/ZolFileUtils.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <random>
#include <system_error>

#include "platform/folders/Profile.h"
#include "signin/platform/FolderChain.h"
#include "signin/platform/WriteAll.h"

namespace orvex::zol::internal {
namespace {

constexpr size_t kChunk = 4096;

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    // A copy would close the same descriptor twice.
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    // Closes now; false when the close reports an error.
    bool Close() {
        int fd = fd_;
        // Cleared before the close, so the destructor cannot close the number again when it may
        // already belong to another file.
        fd_ = -1;
        return fd < 0 || ::close(fd) == 0;
    }

private:
    int fd_;
};

// Reads the whole descriptor; false on a read error.
bool ReadAll(int fd, std::string& out) {
    char buffer[kChunk];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        out.append(buffer, static_cast<size_t>(n));
    }
}

// Creates a new file beside path (mode 0666 less the umask); -1 when none can be made.
int CreateTempBeside(const std::string& path, std::string& temp) {
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
        char suffix[16];
        std::snprintf(suffix, sizeof suffix, ".%08x", static_cast<unsigned>(random()));
        temp = path + suffix;
        int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        // Just a name already taken is worth another try; another error, such as a missing folder,
        // would come again.
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    return -1;
}

}  // namespace

bool ZolFileUtils::CreateDirectoryTree(const std::string& path) {
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    // Tests ec and not the return value, because create_directories also returns false when the
    // tree already exists.
    if (ec) return false;
    return std::filesystem::is_directory(path, ec) && !ec;
}

bool ZolFileUtils::IsFileExists(const std::string& path) {
    struct stat st {};
    // Devices, sockets and the like count as files too. stat follows links, so a dangling link
    // counts as absent.
    return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool ZolFileUtils::IsDirectoryExists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool ZolFileUtils::RenameFile(const std::string& from, const std::string& to) {
    return std::rename(from.c_str(), to.c_str()) == 0;
}

bool ZolFileUtils::RemoveFile(const std::string& path) {
    // std::remove also deletes an empty directory.
    return std::remove(path.c_str()) == 0;
}

bool ZolFileUtils::GetFileSize(const std::string& path, uint64_t& size) {
    struct stat st {};
    // lstat does not follow a link: its size is the length of the stored target path.
    // GetFileModificationTime looks at the target instead.
    if (::lstat(path.c_str(), &st) != 0) return false;
    size = static_cast<uint64_t>(st.st_size);
    return true;
}

bool ZolFileUtils::GetFileModificationTime(const std::string& path, uint64_t& seconds) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return false;
    seconds = static_cast<uint64_t>(st.st_mtime);
    return true;
}

bool ZolFileUtils::ReadFileToString(const std::string& path, std::string& text) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return false;
    std::string content;
    if (!ReadAll(fd.get(), content)) return false;
    // Appends to what text already holds; ReadFile does the same.
    text += content;
    return true;
}

bool ZolFileUtils::ReadFile(const std::string& path, std::string& text) {
    return ReadFileToString(path, text);
}

bool ZolFileUtils::WriteStringToFile(const std::string& path, const std::string& content) {
    if (path.empty()) return false;
    struct stat old {};
    bool replacing = ::stat(path.c_str(), &old) == 0;
    if (replacing && !S_ISREG(old.st_mode)) return false;
    std::string temp;
    Fd fd(CreateTempBeside(path, temp));
    if (fd.get() < 0) return false;
    // The mode given to open is cut by the umask, while fchmod is not, so the replaced file's bits
    // come back exactly.
    bool ok = !replacing || ::fchmod(fd.get(), old.st_mode & 07777) == 0;
    if (ok && replacing && ::geteuid() == 0 && ::fchown(fd.get(), old.st_uid, old.st_gid) != 0) ok = false;
    ok = ok && WriteAll(fd.get(), content.data(), content.size());
    // Synced before the rename, so that after a crash the name does not lead to a file whose data
    // never reached the disk.
    ok = ok && ::fsync(fd.get()) == 0;
    // Close stands first so that it runs even after a failed step; an error of its own prevents
    // the rename.
    ok = fd.Close() && ok;
    ok = ok && std::rename(temp.c_str(), path.c_str()) == 0;
    if (!ok) ::unlink(temp.c_str());
    return ok;
}

bool ZolFileUtils::WriteStringToFileAt(int dir, const std::string& name, const std::string& content,
                                       bool forConsoleUser, std::optional<mode_t> mode) {
    // The name is resolved against dir, and a slash could lead out of that folder. "." and ".."
    // are refused below, being directories.
    if (name.empty() || name.find('/') != std::string::npos) return false;
    struct stat old {};
    const bool replacing = ::fstatat(dir, name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0;
    if (replacing && !S_ISREG(old.st_mode)) return false;
    std::string temp;
    int opened = -1;
    std::random_device random;
    for (int attempt = 0; attempt < 100 && opened < 0; ++attempt) {
        char suffix[16];
        std::snprintf(suffix, sizeof suffix, ".%08x", static_cast<unsigned>(random()));
        temp = name + suffix;
        opened = ::openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (opened < 0 && errno != EEXIST) return false;
    }
    Fd fd(opened);
    if (fd.get() < 0) return false;
    // A given mode wins, then the mode of the replaced file, then 0600. The mask drops the file
    // type and special bits: 0100644 gives 0644.
    const mode_t wanted = mode ? (*mode & 0777) : (replacing ? (old.st_mode & 0777) : 0600);
    bool ok = ::fchmod(fd.get(), wanted) == 0;
    if (ok && forConsoleUser && ::geteuid() == 0) {
        // A file root writes for the console user is that user's, as the user's own run leaves it.
        const auto user = lumaris::platform::Profile::Current()->GetConsoleUser();
        // Without a console user the write fails: the temporary file is removed and the old file
        // stays.
        ok = user && ::fchown(fd.get(), user->uid, user->gid) == 0;
    }
    ok = ok && WriteAll(fd.get(), content.data(), content.size());
    ok = ok && ::fsync(fd.get()) == 0;
    ok = fd.Close() && ok;
    ok = ok && ::renameat(dir, temp.c_str(), dir, name.c_str()) == 0;
    if (!ok) ::unlinkat(dir, temp.c_str(), 0);
    return ok;
}

bool ZolFileUtils::CopyFile(const std::string& source, const std::string& destination) {
    Fd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.get() < 0) return false;
    // Written in place, unlike the string writers: an existing destination is emptied here and
    // keeps its mode, and a failure midway leaves it incomplete.
    Fd out(::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (out.get() < 0) return false;
    char buffer[kChunk];
    for (;;) {
        ssize_t n = ::read(in.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) break;
        if (!WriteAll(out.get(), buffer, static_cast<size_t>(n))) return false;
    }
    return out.Close();
}

// Matches the whole name, case-sensitively: "*" stands for a run of bytes, also an empty one, and
// "?" for exactly one byte.
bool LikeMatch(const std::string& name, const std::string& pattern) {
    // Greedy match with backtracking to the last "*".
    size_t n = 0, p = 0, star = std::string::npos, mark = 0;
    while (n < name.size()) {
        if (p < pattern.size() && (pattern[p] == '?' || (pattern[p] != '*' && pattern[p] == name[n]))) {
            ++n;
            ++p;
        } else if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            mark = n;
        } else if (star != std::string::npos) {
            // Lets the last "*" take one more byte and tries again behind it. For "aab" and "*ab",
            // the first try fails at the second "a"; mark then moves to 1, and "ab" matches from
            // there.
            p = star + 1;
            n = ++mark;
        } else {
            return false;
        }
    }
    // The name is used up, so what is left of the pattern must be stars, which can match nothing.
    while (p < pattern.size() && pattern[p] == '*')
        ++p;
    return p == pattern.size();
}

bool ZolFileUtils::FindFilesMatching(const std::string& folder, const std::vector<std::string>& patterns,
                                     std::vector<std::string>& paths, std::string* why) {
    // Listed on a descriptor opened to read, as the walk acted there: the walk may hold a folder the
    // person may only pass through.
    const lumaris::platform::homefiles::HeldFolder held = HoldFolderByPath(folder, why);
    const int fd = held.ok() ? lumaris::platform::homefiles::OpenFolderToRead(held.fd(), folder, why, held.user()) : -1;
    DIR* dir = fd < 0 ? nullptr : ::fdopendir(fd);
    if (dir == nullptr) {
        // fdopendir takes over the descriptor when it succeeds, and closedir then closes it; after
        // a failure it is still ours to close.
        if (fd >= 0) ::close(fd);
        return false;
    }
    std::vector<std::string> names;
    while (struct dirent* entry = ::readdir(dir)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(dir);
    // An empty folder gives false, while a folder in which nothing matches gives true and adds no
    // path.
    if (names.empty()) return false;
    // Results are grouped by pattern, and a name that fits two patterns is added twice.
    for (const auto& pattern : patterns) {
        for (const auto& name : names) {
            if (LikeMatch(name, pattern)) paths.push_back(folder + "/" + name);
        }
    }
    return true;
}

bool ZolFileUtils::ReadTmpFile(const std::string& name, std::string& line) {
    if (name.empty() || name.find('/') != std::string::npos || name == "..") return false;
    Fd dir(OpenFolderByPath(lumaris::platform::Profile::Current()->SystemPath("/tmp")));
    if (dir.get() < 0) return false;
    // O_NOFOLLOW refuses a link as the last part, and O_NONBLOCK keeps the open from hanging on a
    // FIFO without a writer. The checks below use this descriptor, so they concern the very file
    // that is read.
    Fd fd(::openat(dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) return false;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    // Other users can create files in /tmp, so one is accepted only from root or the effective
    // user, and only if neither group nor others may write it.
    if (st.st_uid != 0 && st.st_uid != ::geteuid()) return false;
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return false;
    std::string content;
    if (!ReadAll(fd.get(), content)) return false;
    // Without a newline, find returns npos and the whole content is taken; an empty file gives an
    // empty line and still true.
    line = content.substr(0, content.find('\n'));
    return true;
}

void ZolFileUtils::PrepareFileWrite(const std::string&) {}

void ZolFileUtils::FinishFileWrite(const std::string&) {}

void ZolFileUtils::InitializeHook() {}

}  // namespace orvex::zol::internal
