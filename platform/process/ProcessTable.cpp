#include "platform/process/ProcessTable.h"

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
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

std::string Executable(const std::string& dir) {
    char buf[4096];
    ssize_t n = ::readlink((dir + "/exe").c_str(), buf, sizeof buf);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return {};
    std::string path(buf, static_cast<size_t>(n));
    // An executable that was replaced or removed since the start.
    const std::string deleted = " (deleted)";
    if (path.size() > deleted.size() &&
        path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0)
        path.resize(path.size() - deleted.size());
    return path;
}

}  // namespace

std::optional<ProcessEntry> ReadProcess(pid_t pid) {
    const std::string dir = "/proc/" + std::to_string(pid);
    ProcessEntry entry;
    entry.pid = pid;
    {
        std::ifstream comm(dir + "/comm");
        if (!comm || !std::getline(comm, entry.command)) return std::nullopt;
    }
    entry.executable = Executable(dir);
    std::ifstream status(dir + "/status");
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

bool KillProcess(pid_t pid) {
    if (pid <= 0) return false;
    return ::kill(pid, SIGKILL) == 0;
}

bool ActivateApplication(pid_t) {
    return false;
}

}  // namespace lumaris::platform
