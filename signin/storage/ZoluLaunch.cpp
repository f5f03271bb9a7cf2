#include "signin/storage/ZoluLaunch.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/process/Spawn.h"
#include "signin/platform/LibraryLog.h"
#include "signin/platform/OSUtils.h"
#include "signin/platform/WriteAll.h"

namespace orvex::zol::internal {
namespace process = lumaris::platform;
namespace {

constexpr const char* kComponent = "ZoluCommands";

void LogFailure(const char* message) {
    WithLibraryLogger(kComponent, [&](Logger& log) { log.LogError("", message, "WriteXMLDataToFile"); });
}

bool OwnedSafely(const struct stat& st) {
    return (st.st_uid == 0 || st.st_uid == ::geteuid()) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

std::string FolderOf(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// The folder command files go into: the temporary folder itself when only its owner may write
// there, else a private folder of the process user inside it.
bool CommandFolder(std::string& folder) {
    if (OSUtils::GetTempFolderPath(folder) != 0) {
        LogFailure("%s unable to get TEMP path");
        return false;
    }
    if (OSUtils::CheckDirectoryExists(folder) != 0 && OSUtils::CreateDirectoryRecursive(folder) != 0) {
        LogFailure("%s temp directory does not exists");
        return false;
    }
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) {
        LogFailure("%s temp directory does not exists");
        return false;
    }
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) == 0 && st.st_uid == ::geteuid()) return true;
    folder += "zolu-" + std::to_string(::geteuid()) + "/";
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        LogFailure("%s temp directory does not exists");
        return false;
    }
    struct stat own {};
    if (::lstat(folder.c_str(), &own) != 0 || !S_ISDIR(own.st_mode) || own.st_uid != ::geteuid() ||
        (own.st_mode & 0077) != 0) {
        LogFailure("%s temp directory does not exists");
        return false;
    }
    return true;
}

constexpr char kOwnerSuffix[] = ".owner";

// The start time of the process (clock ticks after boot), which tells it from a later process given
// the same id; nothing when there is no such process.
std::optional<unsigned long long> StartTimeOf(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line)) return std::nullopt;
    const size_t close = line.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(line.substr(close + 2));
    std::string field;
    // Fields after the name start at the third (state); the start time is the twenty-second.
    for (int index = 3; index < 22; ++index)
        if (!(fields >> field)) return std::nullopt;
    unsigned long long start = 0;
    if (!(fields >> start)) return std::nullopt;
    return start;
}

// Writes "<pid> <start time>" as the note of the command file (replaced by rename).
bool WriteOwnerNote(const std::string& path, pid_t pid) {
    auto start = StartTimeOf(pid);
    if (!start) return false;
    const std::string note = path + kOwnerSuffix;
    const std::string temp = note + ".new";
    ::unlink(temp.c_str());
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const std::string text = std::to_string(pid) + " " + std::to_string(*start) + "\n";
    const bool written = WriteAll(fd, text.data(), text.size());
    if (::close(fd) != 0 || !written || ::rename(temp.c_str(), note.c_str()) != 0) {
        ::unlink(temp.c_str());
        return false;
    }
    return true;
}

// True when the note names a process that has ended (an unreadable note says nothing).
bool OwnerHasEnded(int folder, const std::string& noteName) {
    const int fd = ::openat(folder, noteName.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    char buffer[64] = {};
    const ssize_t n = ::read(fd, buffer, sizeof buffer - 1);
    ::close(fd);
    if (n <= 0) return false;
    long long pid = 0;
    unsigned long long start = 0;
    if (std::sscanf(buffer, "%lld %llu", &pid, &start) != 2 || pid <= 0) return false;
    auto now = StartTimeOf(static_cast<pid_t>(pid));
    return !now || *now != start;
}

}  // namespace

size_t RemoveStaleZoluCommandFiles(const std::string& folder) {
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return 0;
    const int listFd = ::dup(dir);
    DIR* listing = listFd < 0 ? nullptr : ::fdopendir(listFd);
    if (!listing) {
        if (listFd >= 0) ::close(listFd);
        ::close(dir);
        return 0;
    }
    std::vector<std::string> notes;
    const std::string suffix = kOwnerSuffix;
    while (dirent* entry = ::readdir(listing)) {
        const std::string name = entry->d_name;
        if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
            notes.push_back(name);
    }
    ::closedir(listing);
    size_t removed = 0;
    for (const std::string& note : notes) {
        if (!OwnerHasEnded(dir, note)) continue;
        const std::string command = note.substr(0, note.size() - suffix.size());
        if (::unlinkat(dir, command.c_str(), 0) == 0) ++removed;
        ::unlinkat(dir, note.c_str(), 0);
    }
    ::close(dir);
    return removed;
}

void NoteZoluCommandFileUser(const std::string& path, pid_t pid) {
    if (!path.empty()) WriteOwnerNote(path, pid);
}

void RemoveZoluCommandFile(const std::string& path) {
    if (path.empty()) return;
    ::unlink(path.c_str());
    ::unlink((path + kOwnerSuffix).c_str());
}

std::string WriteZoluCommandFile(const std::string& text) {
    std::string folder;
    if (!CommandFolder(folder)) return "";
    RemoveStaleZoluCommandFiles(folder);
    std::string uuid;
    if (OSUtils::GenerateUuidString(uuid) != 0 || uuid.empty()) {
        LogFailure("%s unable to generete UUID for XML filename");
        return "";
    }
    const std::string path = folder + uuid;
    // The note first: a command file is never left without one.
    if (!WriteOwnerNote(path, ::getpid())) {
        LogFailure("%s unable to create file for processing");
        return "";
    }
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        ::unlink((path + kOwnerSuffix).c_str());
        LogFailure("%s unable to create file for processing");
        return "";
    }
    const bool written = WriteAll(fd, text.data(), text.size());
    if (::close(fd) != 0 || !written) {
        RemoveZoluCommandFile(path);
        LogFailure("%s unable to create file for processing");
        return "";
    }
    return path;
}

bool IsTrustedHelperExecutable(const std::string& path) {
    struct stat st {};
    if (path.empty() || ::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !OwnedSafely(st)) return false;
    struct stat folder {};
    return ::stat(FolderOf(path).c_str(), &folder) == 0 && S_ISDIR(folder.st_mode) && OwnedSafely(folder);
}

bool StartZoluDetached(const std::vector<std::string>& argv, std::function<void()> ended,
                       std::function<void(pid_t)> started) {
    process::SpawnOptions options;
    options.stdinFromNull = true;
    options.outputToNull = true;
    options.closeOtherFds = true;
    options.workingFolder = FolderOf(argv.front());
    process::Spawned child = process::SpawnProgram(argv, options);
    if (!child.ok()) return false;
    if (started) started(child.pid);
    try {
        std::thread([pid = child.pid, ended = std::move(ended)] {
            int status = 0;
            process::WaitForProgram(pid, status);
            if (ended) ended();
        }).detach();
    } catch (...) {
        process::ReapInBackground(child.pid);
    }
    return true;
}

ZoluRun RunZoluCaptured(const std::vector<std::string>& argv, int64_t timeoutMs,
                        std::function<void(pid_t)> started) {
    ZoluRun run;
    int out[2];
    int err[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return run;
    if (::pipe2(err, O_CLOEXEC) != 0) {
        ::close(out[0]);
        ::close(out[1]);
        return run;
    }
    process::SpawnOptions options;
    options.stdinFromNull = true;
    options.outputFd = out[1];
    options.errorFd = err[1];
    options.closeOtherFds = true;
    process::Spawned child = process::SpawnProgram(argv, options);
    ::close(out[1]);
    ::close(err[1]);
    run.started = child.ok();
    if (run.started && started) started(child.pid);
    if (run.started) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        struct pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
        std::string* sinks[2] = {&run.output, &run.errors};
        int open = 2;
        char buf[65536];
        while (open > 0) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  deadline - std::chrono::steady_clock::now())
                                  .count();
            if (left <= 0) {
                run.timedOut = true;
                break;
            }
            const int ready = ::poll(fds, 2, static_cast<int>(std::min<int64_t>(left, 1 << 30)));
            if (ready < 0) {
                if (errno == EINTR) continue;
                break;
            }
            for (int i = 0; i < 2; ++i) {
                if (fds[i].fd < 0 || fds[i].revents == 0) continue;
                ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
                if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
                if (n <= 0) {
                    fds[i].fd = -1;
                    --open;
                    continue;
                }
                sinks[i]->append(buf, static_cast<size_t>(n));
            }
        }
        // Output closed: the end is awaited until the same deadline.
        int status = 0;
        pid_t done = 0;
        while (!run.timedOut && open == 0 && (done = ::waitpid(child.pid, &status, WNOHANG)) == 0) {
            if (std::chrono::steady_clock::now() >= deadline) {
                run.timedOut = true;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (done == child.pid) {
            run.exited = WIFEXITED(status);
            if (run.exited) run.exitCode = WEXITSTATUS(status);
        } else {
            ::kill(child.pid, SIGKILL);
            process::WaitForProgram(child.pid, status);
        }
    }
    ::close(out[0]);
    ::close(err[0]);
    return run;
}

}  // namespace orvex::zol::internal
