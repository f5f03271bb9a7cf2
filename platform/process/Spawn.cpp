#include "platform/process/Spawn.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

#include "platform/folders/Profile.h"

extern char** environ;

namespace lumaris::platform {
namespace {

// The environment the program gets: the caller's list, else this process's.
std::vector<char*> Environment(const SpawnOptions& options) {
    std::vector<char*> out;
    if (options.environment == nullptr) {
        for (char** e = environ; e != nullptr && *e != nullptr; ++e)
            out.push_back(*e);
    } else {
        out.reserve(options.environment->size() + 1);
        for (const auto& e : *options.environment)
            out.push_back(const_cast<char*>(e.c_str()));
    }
    out.push_back(nullptr);
    return out;
}

std::vector<char*> Argv(const std::vector<std::string>& argv) {
    std::vector<char*> out;
    out.reserve(argv.size() + 1);
    for (const auto& a : argv)
        out.push_back(const_cast<char*>(a.c_str()));
    out.push_back(nullptr);
    return out;
}

int ExitCode(int status) {
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

Spawned PosixSpawn(const std::vector<std::string>& argv, const SpawnOptions& options) {
    Spawned result;
    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0) return result;
    if (options.stdinFromNull) posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (options.outputFd >= 0) {
        posix_spawn_file_actions_adddup2(&actions, options.outputFd, 1);
        if (options.errorFd >= 0) {
            posix_spawn_file_actions_adddup2(&actions, options.errorFd, 2);
        } else if (options.errorsToNull) {
            posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        } else {
            posix_spawn_file_actions_adddup2(&actions, options.outputFd, 2);
        }
    } else if (options.outputToNull) {
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
    }
    if (!options.workingFolder.empty())
        posix_spawn_file_actions_addchdir_np(&actions, options.workingFolder.c_str());
    if (options.closeOtherFds) posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    auto args = Argv(argv);
    auto env = Environment(options);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, args.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc == 0) {
        result.pid = pid;
        result.failure = SpawnFailure::None;
    } else {
        result.error = rc;
        result.failure =
            (rc == EAGAIN || rc == ENOMEM) ? SpawnFailure::CannotCreate : SpawnFailure::CannotExecute;
    }
    return result;
}

// What a child reports through its error pipe before it ends without running the program.
struct ChildReport {
    int failure;
    int error;
};

[[noreturn]] void ChildFail(int fd, SpawnFailure failure, int error) {
    ChildReport report{static_cast<int>(failure), error};
    ssize_t n;
    do {
        n = ::write(fd, &report, sizeof report);
    } while (n < 0 && errno == EINTR);
    ::_exit(127);
}

// Runs in the forked child: only async-signal-safe calls. The id changes are made with raw system
// calls; the child has a single thread, so they apply to the whole process.
bool TakeIds(const ChildIdentity& id, gid_t* groupBuffer, size_t groupBufferSize) {
    const gid_t* groups = id.groups.empty() ? nullptr : id.groups.data();
    if (::syscall(SYS_setgroups, id.groups.size(), groups) != 0) return false;
    if (::syscall(SYS_setresgid, id.gid, id.gid, id.gid) != 0) return false;
    if (::syscall(SYS_setresuid, id.uid, id.uid, id.uid) != 0) return false;
    uid_t ru, eu, su;
    gid_t rg, eg, sg;
    if (::syscall(SYS_getresuid, &ru, &eu, &su) != 0) return false;
    if (::syscall(SYS_getresgid, &rg, &eg, &sg) != 0) return false;
    if (ru != id.uid || eu != id.uid || su != id.uid) return false;
    if (rg != id.gid || eg != id.gid || sg != id.gid) return false;
    long count = ::syscall(SYS_getgroups, groupBufferSize, groupBuffer);
    if (count < 0 || static_cast<size_t>(count) != id.groups.size()) return false;
    for (size_t i = 0; i < id.groups.size(); ++i) {
        bool found = false;
        for (long j = 0; j < count; ++j)
            found = found || groupBuffer[j] == id.groups[i];
        if (!found) return false;
    }
    // A process that gave up root must not be able to take it back.
    if (id.uid != 0 && ::syscall(SYS_setresuid, -1, 0, -1) == 0) return false;
    return true;
}

Spawned ForkExec(const std::vector<std::string>& argv, const SpawnOptions& options) {
    Spawned result;
    auto args = Argv(argv);
    auto env = Environment(options);
    std::vector<gid_t> groupBuffer(options.identity->groups.size() + 1);
    int errPipe[2];
    if (::pipe2(errPipe, O_CLOEXEC) != 0) {
        result.error = errno;
        return result;
    }
    int nullFd = -1;
    if (options.stdinFromNull || options.outputToNull || options.errorsToNull) {
        nullFd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        if (nullFd < 0) {
            result.error = errno;
            ::close(errPipe[0]);
            ::close(errPipe[1]);
            return result;
        }
    }
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(errPipe[0]);
        if (options.stdinFromNull && ::dup2(nullFd, 0) < 0)
            ChildFail(errPipe[1], SpawnFailure::CannotCreate, errno);
        int out = options.outputFd >= 0 ? options.outputFd : (options.outputToNull ? nullFd : -1);
        const int err = (options.outputFd >= 0 && options.errorFd >= 0)
                            ? options.errorFd
                            : ((options.outputFd >= 0 && options.errorsToNull) ? nullFd : out);
        if (out >= 0 && (::dup2(out, 1) < 0 || ::dup2(err, 2) < 0))
            ChildFail(errPipe[1], SpawnFailure::CannotCreate, errno);
        if (!options.workingFolder.empty() && ::chdir(options.workingFolder.c_str()) != 0)
            ChildFail(errPipe[1], SpawnFailure::CannotCreate, errno);
        // The error pipe is close-on-exec and stays open until the program runs.
        if (options.closeOtherFds) {
            if (errPipe[1] > 3) ::syscall(SYS_close_range, 3U, static_cast<unsigned>(errPipe[1] - 1), 0U);
            ::syscall(SYS_close_range, static_cast<unsigned>(errPipe[1] + 1), ~0U, 0U);
        }
        errno = 0;
        if (!TakeIds(*options.identity, groupBuffer.data(), groupBuffer.size()))
            ChildFail(errPipe[1], SpawnFailure::CannotTakeIds, errno);
        ::execve(args[0], args.data(), env.data());
        ChildFail(errPipe[1], SpawnFailure::CannotExecute, errno);
    }
    int forkError = errno;
    ::close(errPipe[1]);
    if (nullFd >= 0) ::close(nullFd);
    if (pid < 0) {
        ::close(errPipe[0]);
        result.error = forkError;
        return result;
    }
    ChildReport report{};
    ssize_t n;
    do {
        n = ::read(errPipe[0], &report, sizeof report);
    } while (n < 0 && errno == EINTR);
    ::close(errPipe[0]);
    if (n == static_cast<ssize_t>(sizeof report)) {
        int status = 0;
        WaitForProgram(pid, status);
        result.failure = static_cast<SpawnFailure>(report.failure);
        result.error = report.error;
        return result;
    }
    // The pipe closed on exec: the program runs.
    result.pid = pid;
    result.failure = SpawnFailure::None;
    return result;
}

}  // namespace

Spawned SpawnProgram(const std::vector<std::string>& argv, const SpawnOptions& options) {
    if (argv.empty() || argv[0].empty()) {
        Spawned none;
        none.failure = SpawnFailure::CannotExecute;
        none.error = ENOENT;
        return none;
    }
    return options.identity ? ForkExec(argv, options) : PosixSpawn(argv, options);
}

bool WaitForProgram(pid_t pid, int& status) {
    status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return false;
    }
    return true;
}

void ReapInBackground(pid_t pid) {
    std::thread([pid] {
        int status;
        WaitForProgram(pid, status);
    }).detach();
}

namespace {
ToolRun Run(const std::vector<std::string>& argv, size_t maxOutput, bool withErrors) {
    ToolRun run;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return run;
    SpawnOptions options;
    options.stdinFromNull = true;
    options.outputFd = fds[1];
    options.errorsToNull = !withErrors;
    Spawned child = SpawnProgram(argv, options);
    run.started = child.ok();
    ::close(fds[1]);
    if (!run.started) {
        ::close(fds[0]);
        return run;
    }
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        size_t room = maxOutput - std::min(maxOutput, run.output.size());
        size_t take = std::min(room, static_cast<size_t>(n));
        run.output.append(buf, take);
        if (take < static_cast<size_t>(n)) run.truncated = true;
    }
    ::close(fds[0]);
    int status = 0;
    run.exitStatus = WaitForProgram(child.pid, status) ? ExitCode(status) : -1;
    return run;
}

}  // namespace

StreamsRun RunForStreams(const std::vector<std::string>& argv) {
    StreamsRun run;
    int out[2];
    int err[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return run;
    if (::pipe2(err, O_CLOEXEC) != 0) {
        ::close(out[0]);
        ::close(out[1]);
        return run;
    }
    SpawnOptions options;
    options.stdinFromNull = true;
    options.outputFd = out[1];
    options.errorFd = err[1];
    options.closeOtherFds = true;
    Spawned child = SpawnProgram(argv, options);
    ::close(out[1]);
    ::close(err[1]);
    run.started = child.ok();
    if (run.started) {
        struct pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
        std::string* sinks[2] = {&run.output, &run.errors};
        int open = 2;
        char buf[65536];
        while (open > 0) {
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                break;
            }
            for (int i = 0; i < 2; ++i) {
                if (fds[i].fd < 0 || fds[i].revents == 0) continue;
                ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
                if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
                if (n <= 0) {
                    fds[i].fd = -1;  // poll ignores negative descriptors
                    --open;
                    continue;
                }
                sinks[i]->append(buf, static_cast<size_t>(n));
            }
        }
        int status = 0;
        run.exitStatus = WaitForProgram(child.pid, status) ? ExitCode(status) : -1;
    }
    ::close(out[0]);
    ::close(err[0]);
    return run;
}

ToolRun RunTool(const std::vector<std::string>& argv, size_t maxOutput) {
    return Run(argv, maxOutput, true);
}

ToolRun RunToolForOutput(const std::vector<std::string>& argv, size_t maxOutput) {
    return Run(argv, maxOutput, false);
}

int RunToolQuietly(const std::vector<std::string>& argv, int timeoutMs) {
    SpawnOptions options;
    options.stdinFromNull = true;
    options.outputToNull = true;
    return RunToolQuietly(argv, timeoutMs, options);
}

int RunToolQuietly(const std::vector<std::string>& argv, int timeoutMs, const SpawnOptions& options) {
    Spawned child = SpawnProgram(argv, options);
    if (!child.ok()) return -1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        int status = 0;
        pid_t done = ::waitpid(child.pid, &status, WNOHANG);
        if (done == child.pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        if (done < 0 && errno != EINTR) return -1;
        if (std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ReapInBackground(child.pid);
    return -2;
}

bool StartTool(const std::vector<std::string>& argv) {
    SpawnOptions options;
    options.stdinFromNull = true;
    Spawned child = SpawnProgram(argv, options);
    if (!child.ok()) return false;
    ReapInBackground(child.pid);
    return true;
}

std::string ToolPath(const std::string& name, const std::string& fallback) {
    auto profile = Profile::Current();
    const Json::Value& tools = profile->Raw()["tools"];
    if (tools.isObject() && tools[name].isString() && !tools[name].asString().empty()) {
        return tools[name].asString();
    }
    return fallback;
}

}  // namespace lumaris::platform
