/*
 * Spawns a program with its output on two pipes and /dev/null as its input, reads both pipes side
 * by side until they end, then collects the exit code. Reading one after the other could hang,
 * since a child blocks once the pipe nobody reads is full. One deadline covers all the reading;
 * when it passes, the child is killed and collected before the exception leaves.
 */
#include "testing/support/RunProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <stdexcept>

#include "testing/support/ChildWait.h"

extern char** environ;

namespace lumaris::testing {

// argv must not be empty, and argv[0] must be a path, because posix_spawn does not search PATH.
ProcessResult RunProcess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                         std::chrono::milliseconds bound) {
    int outPipe[2];
    int errPipe[2];
    if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe");

    // Keyed by name, so each variable is passed once and env wins: an inherited A=1 with A=2 in
    // env gives A=2.
    std::map<std::string, std::string> merged;
    for (char** e = environ; *e; ++e) {
        std::string entry = *e;
        // The first '=' ends the name, so "A=b=c" gives A the value "b=c".
        auto eq = entry.find('=');
        if (eq != std::string::npos) merged[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    for (const auto& [k, v] : env)
        merged[k] = v;
    std::vector<std::string> envStrings;
    for (const auto& [k, v] : merged)
        envStrings.push_back(k + "=" + v);
    // The pointers lead into envStrings, so they are taken only once it has stopped growing.
    std::vector<char*> envp;
    for (auto& s : envStrings)
        envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = argv;
    std::vector<char*> argp;
    for (auto& s : args)
        argp.push_back(s.data());
    argp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    pid_t pid = 0;
    int rc = ::posix_spawn(&pid, argp[0], &actions, nullptr, argp.data(), envp.data());
    // The parent's write ends are closed next; with one left open, its pipe would never report an
    // end.
    posix_spawn_file_actions_destroy(&actions);
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    if (rc != 0) {
        ::close(outPipe[0]);
        ::close(errPipe[0]);
        // posix_spawn returns its error number instead of setting errno.
        throw std::runtime_error(std::string("posix_spawn: ") + std::strerror(rc));
    }

    ProcessResult result;
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    int open = 2;
    char buf[4096];
    const std::string what = "the end of " + argv[0];
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (open > 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            // Its output is still open: the child (or one it started) hangs.
            for (auto& f : fds)
                if (f.fd >= 0) ::close(f.fd);
            int status = 0;
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            throw WaitTimeout(what, bound);
        }
        // Sleeps for the time left but at most a second: 300 ms left gives a wait of 300 ms.
        const int ready = ::poll(fds, 2, static_cast<int>(std::min<long long>(left.count(), 1000)));
        if (ready < 0 && errno != EINTR) break;
        // On a timeout or an interrupting signal the loop goes back to work out the time left.
        if (ready <= 0) continue;
        for (int i = 0; i < 2; ++i) {
            // A hang-up is read too, since output may still be buffered; only a read that gives
            // nothing closes the pipe.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                (i == 0 ? result.out : result.err).append(buf, static_cast<size_t>(n));
            } else {
                ::close(fds[i].fd);
                // poll skips negative descriptors, and the cleanup loops use the same mark to
                // avoid closing twice.
                fds[i].fd = -1;
                --open;
            }
        }
    }
    for (auto& f : fds)
        if (f.fd >= 0) ::close(f.fd);
    int status = 0;
    // A process can close its output before it ends, so its exit needs a wait of its own.
    WaitForExit(pid, &status, what);
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

}  // namespace lumaris::testing
