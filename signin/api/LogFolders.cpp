/*
 * Gives access to log files in up to two folders through descriptors opened once in the
 * constructor and closed in the destructor. Listing hands out full paths; the other operations
 * turn such a path back into a held descriptor and a bare name, then act relative to that
 * descriptor. A path that cannot be resolved this way makes them fail without touching the disk.
 */
#include "signin/api/LogFolders.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>

#include "signin/platform/OSUtils.h"
#include "signin/platform/RegularFile.h"
#include "signin/platform/ZolFileUtils.h"

namespace orvex::zol {
namespace {

using internal::IsUsersFile;
using internal::OSUtils;

bool EntryIsUsersFile(int dir, const std::string& name) {
    // Without following links, a link is judged as itself and not as the file it points to.
    struct stat st {};
    return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && IsUsersFile(st);
}

}  // namespace

LogFolders::LogFolders() {
    std::string path;
    int fd = OSUtils::OpenZolLogsFolder(&path);
    // A folder that does not open is left out, so there may be none at all; listing then returns
    // nothing and every other operation fails.
    if (fd >= 0) folders_.push_back({path, fd});
    path.clear();
    fd = OSUtils::OpenLogsFolder(&path);
    if (fd >= 0) folders_.push_back({path, fd});
}

LogFolders::~LogFolders() {
    for (const auto& folder : folders_)
        ::close(folder.fd);
}

std::vector<std::string> LogFolders::List(const std::vector<std::string>& patterns) const {
    std::vector<std::string> paths;
    for (const auto& folder : folders_) {
        // A descriptor of its own: the listing's position is not shared with the held one.
        const int fd = ::openat(folder.fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) continue;
        DIR* dir = ::fdopendir(fd);
        // Once fdopendir succeeds the stream owns the descriptor and closedir closes it; only on
        // failure is it still ours to close.
        if (dir == nullptr) {
            ::close(fd);
            continue;
        }
        std::vector<std::string> names;
        while (struct dirent* entry = ::readdir(dir)) {
            // Only names already accepted count towards the limit, not every entry read.
            if (names.size() >= kMostListed) break;
            const std::string name = entry->d_name;
            if (name == "." || name == "..") continue;
            bool matches = false;
            for (const auto& pattern : patterns)
                matches = matches || internal::LikeMatch(name, pattern);
            if (matches && EntryIsUsersFile(folder.fd, name)) names.push_back(name);
        }
        ::closedir(dir);
        // Grouped by pattern within a folder: for a.log and b.log, the patterns "b*" and "*.log"
        // give b.log first, then both files, so b.log appears twice.
        for (const auto& pattern : patterns) {
            for (const auto& name : names) {
                if (internal::LikeMatch(name, pattern)) paths.push_back(folder.path + "/" + name);
            }
        }
    }
    return paths;
}

bool LogFolders::Size(const std::string& path, uint64_t& size) const {
    struct stat st {};
    const int fd = Open(path, st);
    if (fd < 0) return false;
    ::close(fd);
    size = static_cast<uint64_t>(st.st_size);
    return true;
}

bool LogFolders::Read(const std::string& path, uint64_t maxBytes, std::string& text) const {
    struct stat st {};
    const int fd = Open(path, st);
    if (fd < 0) return false;
    std::string content;
    const bool ok = internal::ReadBounded(fd, static_cast<size_t>(maxBytes), content);
    ::close(fd);
    // The caller's text changes only after a complete read.
    if (ok) text = std::move(content);
    return ok;
}

int LogFolders::Open(const std::string& path, struct stat& st) const {
    int dir = -1;
    std::string name;
    return Locate(path, dir, name) ? internal::OpenUsersFileAt(dir, name, st) : -1;
}

bool LogFolders::Remove(const std::string& path) const {
    int dir = -1;
    std::string name;
    if (!Locate(path, dir, name) || !EntryIsUsersFile(dir, name)) return false;
    return ::unlinkat(dir, name.c_str(), 0) == 0;
}

bool LogFolders::Rename(const std::string& from, const std::string& to) const {
    int fromDir = -1, toDir = -1;
    std::string fromName, toName;
    // Both names must resolve to the same held descriptor, so a file never moves between folders.
    if (!Locate(from, fromDir, fromName) || !Locate(to, toDir, toName) || fromDir != toDir) return false;
    if (!EntryIsUsersFile(fromDir, fromName)) return false;
    return ::renameat(fromDir, fromName.c_str(), toDir, toName.c_str()) == 0;
}

bool LogFolders::Locate(const std::string& path, int& fd, std::string& name) const {
    for (const auto& folder : folders_) {
        const std::string prefix = folder.path + "/";
        if (path.size() <= prefix.size() || path.compare(0, prefix.size(), prefix) != 0) continue;
        std::string rest = path.substr(prefix.size());
        // With the folder "/a/logs", "/a/logs/x.log" yields "x.log", while "/a/logs/old/x.log" is
        // refused here. The search goes on because the other folder may lie beneath this one and
        // match.
        if (rest.find('/') != std::string::npos || rest == "." || rest == "..") continue;
        // The descriptor is lent, not duplicated: callers must not close it.
        fd = folder.fd;
        name = std::move(rest);
        return true;
    }
    return false;
}

}  // namespace orvex::zol
