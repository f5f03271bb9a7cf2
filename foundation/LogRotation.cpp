// Rotation and clean-up of the file log target's log file.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "foundation/DateStrings.h"
#include "foundation/FileUtils.h"
#include "foundation/LogTargetDefault.h"
#include "foundation/WriteAll.h"

namespace oobe {
namespace {

constexpr int kKeptDays = 2;
constexpr int kMaxCleanupDepth = 16;

struct PathParts {
    std::string folder;     // up to the last "/"
    std::string base;       // path without its extension
    std::string baseName;   // base after its last "/"
    std::string extension;  // without the dot; empty when the file name has none
};

PathParts SplitLogPath(const std::string& path) {
    PathParts parts;
    size_t slash = path.rfind('/');
    size_t dot = path.rfind('.');
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) {
        parts.base = path.substr(0, dot);
        parts.extension = path.substr(dot + 1);
    } else {
        parts.base = path;
    }
    parts.folder = slash == std::string::npos ? std::string(".") : path.substr(0, slash);
    parts.baseName = slash == std::string::npos ? parts.base : parts.base.substr(slash + 1);
    return parts;
}

// The link check used before writing a file: a link at the path is removed, a linked parent folder
// or a file with several hard links refuses the write.
bool ClearForWrite(const std::string& path) {
    int check = OOBEUtils::CheckPathLinks(path, true, true);
    if (check == OOBEUtils::kLinkCheckIsSymlink) return OOBEUtils::DeleteFile(path);
    return check == OOBEUtils::kLinkCheckOk;
}

// Lists every entry below dirFd (relative paths, parents before children) without following links.
void ListEntries(int dirFd, const std::string& prefix, int depth, std::vector<std::string>& out) {
    int listFd = dup(dirFd);
    if (listFd < 0) return;
    DIR* dir = fdopendir(listFd);
    if (dir == nullptr) {
        close(listFd);
        return;
    }
    while (struct dirent* entry = readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
        std::string relative = prefix.empty() ? entry->d_name : prefix + "/" + entry->d_name;
        out.push_back(relative);
        if (depth >= kMaxCleanupDepth) continue;
        int sub = openat(dirFd, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub < 0) continue;
        ListEntries(sub, relative, depth + 1, out);
        close(sub);
    }
    closedir(dir);
}

// Removes a file or empty folder below rootFd; no link on the way is followed, so a folder swapped
// for a link while the clean-up runs cannot lead it elsewhere.
void RemoveBelow(int rootFd, const std::string& relative) {
    int fd = dup(rootFd);
    size_t start = 0;
    for (size_t slash; fd >= 0 && (slash = relative.find('/', start)) != std::string::npos;
         start = slash + 1) {
        int next = openat(fd, relative.substr(start, slash - start).c_str(),
                          O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        close(fd);
        fd = next;
    }
    if (fd < 0) return;
    std::string name = relative.substr(start);
    struct stat st {};
    if (fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        (void)unlinkat(fd, name.c_str(), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0);
    }
    close(fd);
}

}  // namespace

uint64_t LogTargetDefault::RotationLimit(int32_t threshold) {
    if (threshold == kLogTrace) return 52428800;
    if (threshold == kLogDebug) return 20971520;
    return 10485760;
}

bool LogTargetDefault::Maintain() {
    const PathParts parts = SplitLogPath(path_);

    // "keeplogs" at the start of the keep marker keeps every old copy.
    char marker[10] = {};
    int markerFd = open((parts.folder + "/kzu.trace").c_str(), O_RDWR | O_CLOEXEC);
    if (markerFd >= 0) {
        (void)read(markerFd, marker, 9);
        close(markerFd);
    }

    uint64_t size = 0;
    if (!OOBEUtils::GetFileSize(path_, size)) return false;
    if (size < RotationLimit(threshold_.load())) return true;

    headerPending_ = true;
    if (fd_ >= 0) {
        close(fd_);
        fd_ = -1;
    }
    std::string rotated;
    MakeRotatedName(path_, rotated);
    // The log is only emptied once every byte of it is safely in the dated copy.
    if (CopyForRotation(path_, rotated)) TruncateLogFile();
    bool reopened = OpenLogFile(fd_);

    if (std::strcmp(marker, "keeplogs") != 0) CleanupOldLogs(kKeptDays);
    return reopened;
}

void LogTargetDefault::MakeRotatedName(const std::string& path, std::string& out) const {
    const PathParts parts = SplitLogPath(path);
    std::string stamp;
    OOBEUtils::DateTimeString(stamp);
    out = parts.base + " " + stamp;
    if (!parts.extension.empty()) out += "." + parts.extension;
}

bool LogTargetDefault::CopyForRotation(const std::string& source, const std::string& destination) {
    if (!ClearForWrite(destination)) return false;
    int in = open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (in < 0) return false;
    // A copy of the same name is never overwritten: O_EXCL.
    int out = open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (out < 0) {
        close(in);
        return false;
    }
    uid_t uid;
    gid_t gid;
    if (geteuid() == 0 && OOBEUtils::GetConsoleUserIds(uid, gid)) (void)fchown(out, uid, gid);

    bool ok = true;
    char block[4096];
    for (;;) {
        ssize_t n = read(in, block, sizeof block);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) ok = false;
        if (n <= 0) break;
        if (!WriteAll(out, block, static_cast<size_t>(n))) {
            ok = false;
            break;
        }
    }
    if (close(out) != 0) ok = false;
    close(in);
    if (!ok) unlink(destination.c_str());
    return ok;
}

bool LogTargetDefault::TruncateLogFile() {
    if (fd_ >= 0) {
        close(fd_);
        fd_ = -1;
    }
    if (!ClearForWrite(path_)) return false;
    int fd = open(path_.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    close(fd);
    return true;
}

void LogTargetDefault::CleanupOldLogs(int keptDays) {
    const PathParts parts = SplitLogPath(path_);
    const std::string currentName =
        parts.extension.empty() ? parts.baseName : parts.baseName + "." + parts.extension;
    std::vector<std::string> keepPrefixes;
    for (int day = 0; day < keptDays; ++day) {
        std::string date;
        if (OOBEUtils::DateString(-day, date)) keepPrefixes.push_back(parts.baseName + " " + date);
    }

    int folderFd = open(parts.folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folderFd < 0) return;
    std::vector<std::string> entries;
    ListEntries(folderFd, "", 0, entries);

    auto startsWith = [](const std::string& text, const std::string& prefix) {
        return text.compare(0, prefix.size(), prefix) == 0;
    };
    std::vector<std::string> candidates;
    for (const std::string& entry : entries) {
        if (!startsWith(entry, parts.baseName)) continue;
        bool kept = std::any_of(keepPrefixes.begin(), keepPrefixes.end(),
                                [&](const std::string& prefix) { return startsWith(entry, prefix); });
        if (!kept && entry != currentName) {
            RemoveBelow(folderFd, entry);
        } else {
            candidates.push_back(entry);
        }
    }
    std::sort(candidates.begin(), candidates.end());
    const size_t keep = static_cast<size_t>(keptDays) + 1;
    for (size_t i = 0; i + keep < candidates.size(); ++i)
        RemoveBelow(folderFd, candidates[i]);
    close(folderFd);
}

}  // namespace oobe
