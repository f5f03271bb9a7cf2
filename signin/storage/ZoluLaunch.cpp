#include "signin/storage/ZoluLaunch.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "platform/process/Spawn.h"
#include "signin/api/LibraryLog.h"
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

}  // namespace

std::string WriteZoluCommandFile(const std::string& text) {
    std::string folder;
    if (!CommandFolder(folder)) return "";
    std::string uuid;
    if (OSUtils::GenerateUuidString(uuid) != 0 || uuid.empty()) {
        LogFailure("%s unable to generete UUID for XML filename");
        return "";
    }
    const std::string path = folder + uuid;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        LogFailure("%s unable to create file for processing");
        return "";
    }
    const bool written = WriteAll(fd, text.data(), text.size());
    if (::close(fd) != 0 || !written) {
        ::unlink(path.c_str());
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

bool StartZoluDetached(const std::vector<std::string>& argv, std::function<void()> ended) {
    process::SpawnOptions options;
    options.stdinFromNull = true;
    options.outputToNull = true;
    options.closeOtherFds = true;
    options.workingFolder = FolderOf(argv.front());
    process::Spawned child = process::SpawnProgram(argv, options);
    if (!child.ok()) return false;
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

ZoluRun RunZoluCaptured(const std::vector<std::string>& argv, int64_t timeoutMs) {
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
