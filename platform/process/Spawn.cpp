#include "platform/process/Spawn.h"

#include <fcntl.h>
#include <spawn.h>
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

std::vector<char*> Argv(const std::vector<std::string>& argv) {
    std::vector<char*> out;
    out.reserve(argv.size() + 1);
    for (const auto& a : argv)
        out.push_back(const_cast<char*>(a.c_str()));
    out.push_back(nullptr);
    return out;
}

int WaitFor(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

constexpr int kOutputToNull = -2;

// Spawns with standard input from /dev/null and, when outFd >= 0, standard output and error on it
// (kOutputToNull: on /dev/null; -1: inherited).
bool Spawn(const std::vector<std::string>& argv, int outFd, int closeFd, pid_t& pid, bool withErrors = true) {
    if (argv.empty() || argv[0].empty()) return false;
    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0) return false;
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (outFd >= 0) {
        posix_spawn_file_actions_adddup2(&actions, outFd, 1);
        if (withErrors) {
            posix_spawn_file_actions_adddup2(&actions, outFd, 2);
        } else {
            posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        }
    } else if (outFd == kOutputToNull) {
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    }
    if (closeFd >= 0) posix_spawn_file_actions_addclose(&actions, closeFd);
    auto args = Argv(argv);
    int rc = posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0;
}

ToolRun Run(const std::vector<std::string>& argv, size_t maxOutput, bool withErrors) {
    ToolRun run;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return run;
    pid_t pid = 0;
    run.started = Spawn(argv, fds[1], fds[0], pid, withErrors);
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
    run.exitStatus = WaitFor(pid);
    return run;
}

}  // namespace

ToolRun RunTool(const std::vector<std::string>& argv, size_t maxOutput) {
    return Run(argv, maxOutput, true);
}

ToolRun RunToolForOutput(const std::vector<std::string>& argv, size_t maxOutput) {
    return Run(argv, maxOutput, false);
}

bool StartTool(const std::vector<std::string>& argv) {
    pid_t pid = 0;
    if (!Spawn(argv, -1, -1, pid)) return false;
    std::thread([pid] { WaitFor(pid); }).detach();
    return true;
}

int RunToolQuietly(const std::vector<std::string>& argv, int timeoutMs) {
    pid_t pid = 0;
    if (!Spawn(argv, kOutputToNull, -1, pid)) return -1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        int status = 0;
        pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        if (done < 0 && errno != EINTR) return -1;
        if (std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::thread([pid] { WaitFor(pid); }).detach();
    return -2;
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
