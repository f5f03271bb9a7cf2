// Rotation and clean-up of the file log target's log file. Everything goes through the descriptor of
// the log's folder: no path is followed again after the folder was opened.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "foundation/DateStrings.h"
#include "foundation/FileUtils.h"
#include "foundation/LogFolder.h"
#include "foundation/LogTargetDefault.h"
#include "foundation/WriteAll.h"
#include "platform/homefiles/HomeFiles.h"

namespace oobe {
namespace {

constexpr int kKeptDays = 2;
constexpr size_t kKeepMarkerBytes = 9;
// What the processes sharing the log may add past its size limit between their size checks: a log
// within the limit and this much more is copied whole.
constexpr uint64_t kRotationSlack = 1048576;

struct NameParts {
    std::string base;       // name without its extension
    std::string extension;  // without the dot; empty when the name has none
};

NameParts SplitName(const std::string& name) {
    NameParts parts;
    size_t dot = name.rfind('.');
    if (dot != std::string::npos) {
        parts.base = name.substr(0, dot);
        parts.extension = name.substr(dot + 1);
    } else {
        parts.base = name;
    }
    return parts;
}

// Only a regular file with one link, of root or the console user, is ever removed.
bool IsRemovable(int dirFd, const char* name) {
    struct stat st {};
    return fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && lumaris::platform::homefiles::IsTrustedFile(st);
}


}  // namespace

uint64_t LogTargetDefault::RotationLimit(int32_t threshold) {
    if (threshold == kLogTrace) return 52428800;
    if (threshold == kLogDebug) return 20971520;
    return 10485760;
}

bool LogTargetDefault::PastItsBound() const {
    struct stat st {};
    return fd_ >= 0 && fstat(fd_, &st) == 0 &&
           static_cast<uint64_t>(st.st_size) >= RotationLimit(threshold_.load()) + kRotationSlack;
}

bool LogTargetDefault::Maintain() {
    // The folder's reads, renames and removals are done as the walk that reached it acted.
    const lumaris::platform::homefiles::ActAs as(folderPerson_);
    if (folderFd_ < 0) return false;
    // "keeplogs" at the start of the keep marker keeps every old copy. Read-only, bounded, never
    // through a link and never waiting on a pipe.
    char marker[kKeepMarkerBytes + 1] = {};
    std::string text;
    if (logfolder::ReadSmallFileAt(folderFd_, "kzu.trace", kKeepMarkerBytes, text))
        std::memcpy(marker, text.data(), std::min(text.size(), kKeepMarkerBytes));

    struct stat st {};
    if (fd_ >= 0 ? fstat(fd_, &st) != 0 : fstatat(folderFd_, fileName_.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return false;
    if (!S_ISREG(st.st_mode)) return false;
    const uint64_t limit = RotationLimit(threshold_.load());
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    if (size < limit) return true;

    headerPending_ = true;
    std::string rotated;
    MakeRotatedName(fileName_, rotated);
    // A log within the limit and the slack is copied whole, and only emptied once all of it is in
    // the copy. A longer one was not written by this program's writers between two checks: the copy
    // keeps its newest limit bytes and the log is emptied whatever the copy did, so that no later
    // run copies it again.
    const bool ours = size <= limit + kRotationSlack;
    const bool copied = CopyForRotation(fileName_, rotated, ours ? size : limit);
    if (copied || !ours) TruncateLogFile();
    bool reopened = OpenLogFile(fd_);

    if (std::strcmp(marker, "keeplogs") != 0) CleanupOldLogs(kKeptDays);
    return reopened;
}

void LogTargetDefault::MakeRotatedName(const std::string& path, std::string& out) const {
    size_t slash = path.rfind('/');
    size_t dot = path.rfind('.');
    const bool hasExtension = dot != std::string::npos && (slash == std::string::npos || dot > slash);
    std::string stamp;
    OOBEUtils::DateTimeString(stamp);
    out = (hasExtension ? path.substr(0, dot) : path) + " " + stamp;
    if (hasExtension) out += path.substr(dot);
}

bool LogTargetDefault::CopyForRotation(const std::string& source, const std::string& destination,
                                       uint64_t limit) {
    const lumaris::platform::homefiles::ActAs as(folderPerson_);
    int in = lumaris::platform::homefiles::OpenFileAt(folderFd_, source, {});
    if (in < 0) return false;
    struct stat inSt {}, logSt {};
    // The copy is of the very file this target writes.
    if (fstat(in, &inSt) != 0 ||
        (fd_ >= 0 && (fstat(fd_, &logSt) != 0 || logSt.st_ino != inSt.st_ino || logSt.st_dev != inSt.st_dev))) {
        close(in);
        return false;
    }
    // A copy of the same name is never overwritten: O_EXCL, given to the console user as made here.
    int out = logfolder::OpenFileForWriteAt(folderFd_, destination.c_str(), O_EXCL, 0644, nullptr);
    if (out < 0) {
        close(in);
        return false;
    }
    // At most limit bytes, the last ones, whatever the file claims or does meanwhile.
    const uint64_t size = static_cast<uint64_t>(inSt.st_size);
    off_t offset = static_cast<off_t>(size > limit ? size - limit : 0);
    uint64_t left = limit;
    bool ok = true;
    char block[4096];
    while (left > 0) {
        ssize_t n = pread(in, block, static_cast<size_t>(std::min<uint64_t>(sizeof block, left)), offset);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) ok = false;
        if (n <= 0) break;
        if (!WriteAll(out, block, static_cast<size_t>(n))) {
            ok = false;
            break;
        }
        offset += n;
        left -= static_cast<uint64_t>(n);
    }
    if (close(out) != 0) ok = false;
    close(in);
    if (!ok) (void)unlinkat(folderFd_, destination.c_str(), 0);
    return ok;
}

bool LogTargetDefault::TruncateLogFile() {
    // The folder's reads, renames and removals are done as the walk that reached it acted.
    const lumaris::platform::homefiles::ActAs as(folderPerson_);
    if (fd_ >= 0) {
        close(fd_);
        fd_ = -1;
    }
    // Other writers keep their descriptors of the same file and append to it from its new end.
    int fd = logfolder::OpenFileForWriteAt(folderFd_, fileName_.c_str(), O_TRUNC, 0644, nullptr);
    if (fd < 0) return false;
    close(fd);
    return true;
}

void LogTargetDefault::CleanupOldLogs(int keptDays) {
    // The folder's reads, renames and removals are done as the walk that reached it acted.
    const lumaris::platform::homefiles::ActAs as(folderPerson_);
    if (folderFd_ < 0) return;
    const NameParts parts = SplitName(fileName_);
    const std::string& currentName = fileName_;
    std::vector<std::string> keepPrefixes;
    for (int day = 0; day < keptDays; ++day) {
        std::string date;
        if (OOBEUtils::DateString(-day, date)) keepPrefixes.push_back(parts.base + " " + date);
    }
    auto startsWith = [](const std::string& text, const std::string& prefix) {
        return text.compare(0, prefix.size(), prefix) == 0;
    };
    // Links, folders, hard-linked files and other users' files are never touched nor counted.
    std::vector<std::string> names;
    OOBEUtils::ListNamesAt(folderFd_, names);
    std::vector<std::string> candidates;
    for (const std::string& name : names) {
        if (!startsWith(name, parts.base)) continue;
        if (name == currentName) {
            candidates.push_back(name);
            continue;
        }
        if (!IsRemovable(folderFd_, name.c_str())) continue;
        bool kept = std::any_of(keepPrefixes.begin(), keepPrefixes.end(),
                                [&](const std::string& prefix) { return startsWith(name, prefix); });
        if (kept) {
            candidates.push_back(name);
        } else {
            (void)unlinkat(folderFd_, name.c_str(), 0);
        }
    }
    std::sort(candidates.begin(), candidates.end());
    const size_t keep = static_cast<size_t>(keptDays) + 1;
    for (size_t i = 0; i + keep < candidates.size(); ++i) {
        if (candidates[i] != currentName && IsRemovable(folderFd_, candidates[i].c_str()))
            (void)unlinkat(folderFd_, candidates[i].c_str(), 0);
    }
}

}  // namespace oobe
