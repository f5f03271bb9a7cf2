#include "platform/process/ProcessTable.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace lumaris::platform {
namespace {

bool ParsePid(const char* text, pid_t& pid) {
    if (!*text) return false;
    char* end = nullptr;
    long value = std::strtol(text, &end, 10);
    if (*end != '\0' || value <= 0) return false;
    pid = static_cast<pid_t>(value);
    return true;
}

// What a process's folder in /proc says; every read goes through the folder's descriptor, which
// stays the one process's: a number taken again by a new process meanwhile reads nothing.
std::string Executable(int dirFd) {
    char buf[4096];
    ssize_t n = ::readlinkat(dirFd, "exe", buf, sizeof buf);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return {};
    std::string path(buf, static_cast<size_t>(n));
    // An executable that was replaced or removed since the start.
    const std::string deleted = " (deleted)";
    if (path.size() > deleted.size() &&
        path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0)
        path.resize(path.size() - deleted.size());
    return path;
}

// A small text file of the folder, at most 64 KiB of it.
bool ReadSmallFileAt(int dirFd, const char* name, std::string& out) {
    out.clear();
    const int fd = ::openat(dirFd, name, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char block[4096];
    ssize_t n = 0;
    while (out.size() < (64u << 10) && (n = ::read(fd, block, sizeof block)) > 0)
        out.append(block, static_cast<size_t>(n));
    ::close(fd);
    return n >= 0;
}

// The parent and the effective user and group ids a status file gives.
void ParseStatus(const std::string& text, ProcessEntry& entry) {
    std::istringstream status(text);
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("PPid:", 0) == 0) {
            std::istringstream(line.substr(5)) >> entry.parentPid;
            continue;
        }
        const bool uidLine = line.rfind("Uid:", 0) == 0;
        if (!uidLine && line.rfind("Gid:", 0) != 0) continue;
        std::istringstream fields(line.substr(4));
        unsigned long real = 0, effective = 0;
        if (!(fields >> real >> effective)) continue;
        if (uidLine) {
            entry.hasEffectiveUid = true;
            entry.effectiveUid = static_cast<uid_t>(effective);
        } else {
            entry.hasEffectiveGid = true;
            entry.effectiveGid = static_cast<gid_t>(effective);
            break;  // the group line comes after the user line
        }
    }
}

// The start time a stat file gives (its 22nd field, counted after the command in parentheses); 0
// when it cannot be read.
unsigned long long StartTime(int dirFd) {
    std::string text;
    if (!ReadSmallFileAt(dirFd, "stat", text)) return 0;
    const size_t close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(text.substr(close + 1));
    std::string field;
    // Fields 3 to 21 come before it.
    for (int i = 3; i <= 21; ++i)
        if (!(fields >> field)) return 0;
    unsigned long long start = 0;
    return (fields >> start) ? start : 0;
}

unsigned long long StartTimeOf(pid_t pid) {
    const int dir = ::open(("/proc/" + std::to_string(pid)).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return 0;
    const unsigned long long start = StartTime(dir);
    ::close(dir);
    return start;
}

}  // namespace

std::optional<ProcessEntry> ReadProcess(pid_t pid) {
    const int dir = ::open(("/proc/" + std::to_string(pid)).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return std::nullopt;
    ProcessEntry entry;
    entry.pid = pid;
    std::string text;
    if (!ReadSmallFileAt(dir, "comm", text) || text.empty()) {
        ::close(dir);
        return std::nullopt;
    }
    entry.command = text.substr(0, text.find('\n'));
    entry.startTime = StartTime(dir);
    // The ids before and after the executable: a process that took other ids meanwhile (a program
    // it started) has none that go with the executable.
    ProcessEntry before, after;
    if (ReadSmallFileAt(dir, "status", text)) ParseStatus(text, before);
    entry.executable = Executable(dir);
    if (ReadSmallFileAt(dir, "status", text)) ParseStatus(text, after);
    ::close(dir);
    entry.parentPid = after.parentPid;
    if (before.hasEffectiveUid && after.hasEffectiveUid && before.effectiveUid == after.effectiveUid) {
        entry.hasEffectiveUid = true;
        entry.effectiveUid = after.effectiveUid;
    }
    if (before.hasEffectiveGid && after.hasEffectiveGid && before.effectiveGid == after.effectiveGid) {
        entry.hasEffectiveGid = true;
        entry.effectiveGid = after.effectiveGid;
    }
    return entry;
}

std::optional<std::vector<ProcessEntry>> ListProcesses() {
    DIR* proc = ::opendir("/proc");
    if (!proc) return std::nullopt;
    std::vector<ProcessEntry> out;
    while (dirent* e = ::readdir(proc)) {
        pid_t pid;
        if (!ParsePid(e->d_name, pid)) continue;
        if (auto entry = ReadProcess(pid)) out.push_back(std::move(*entry));
    }
    ::closedir(proc);
    return out;
}

bool KillProcess(const ProcessEntry& entry) {
    if (entry.pid <= 0 || entry.startTime == 0) {
        errno = ESRCH;
        return false;
    }
    // The descriptor holds the process that has the pid now; the start time read after it says
    // whether that is still the listed one (a pid is not reused while its process lives).
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, entry.pid, 0));
    if (pidfd < 0) return false;
    bool sent = false;
    if (StartTimeOf(entry.pid) != entry.startTime) {
        errno = ESRCH;
    } else {
        sent = ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0) == 0;
    }
    const int error = errno;
    ::close(pidfd);
    errno = error;
    return sent;
}

bool KillProcess(pid_t pid) {
    if (pid <= 0) return false;
    return ::kill(pid, SIGKILL) == 0;
}

bool ActivateApplication(pid_t) {
    return false;
}

std::string ProcessStatusText(pid_t pid) {
    const std::string path = "/proc/" + std::to_string(pid) + "/status";
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return {};
    char text[4096];
    size_t size = 0;
    while (size < sizeof text) {
        const ssize_t n = ::read(fd, text + size, sizeof text - size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        size += static_cast<size_t>(n);
    }
    ::close(fd);
    return std::string(text, size);
}

}  // namespace lumaris::platform
