/*
 * Runs an X server as a child process and learns its display number through a pipe. The
 * constructor writes the server's cookie file, forks the server, waits for the number and then
 * writes a client file with the same cookie for that display. Failures are kept in error_ instead
 * of being thrown, so Error or Running has to be consulted before Export. The log and both cookie
 * files live in dir_, which is removed only after the destructor has called Stop.
 */
#include "testing/support/Xvfb.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <vector>

#include "platform/crypto/RandomHex.h"
#include "testing/support/ChildWait.h"

extern char** environ;

namespace lumaris::testing {
namespace {

constexpr const char* kXvfb = "/usr/bin/Xvfb";
constexpr const char* kXauth = "/usr/bin/xauth";
constexpr int kStartLimitMs = 30000;

// Starts args[0], which must be a path as PATH is not searched, with its output and errors
// appended to the output file. Returns -1 when it cannot be started.
pid_t Spawn(const std::vector<std::string>& args, const std::string& output) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<char*> argv;
    for (const std::string& arg : args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

bool RunToEnd(const std::vector<std::string>& args, const std::string& output) {
    pid_t pid = Spawn(args, output);
    int status = 0;
    return pid > 0 && WaitForExitQuietly(pid, &status) && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

bool Xvfb::UnderCi() {
    const char* ci = std::getenv("CI");
    // Only the exact text "true" counts; "1" does not.
    return ci != nullptr && std::string(ci) == "true";
}

std::string Xvfb::Unavailable() {
    if (access(kXvfb, X_OK) != 0) return std::string("Xvfb is not installed (") + kXvfb + ")";
    if (access(kXauth, X_OK) != 0) return std::string("xauth is not installed (") + kXauth + ")";
    return {};
}

Xvfb::Xvfb() {
    error_ = Unavailable();
    if (!error_.empty()) return;
    const std::string log = dir_ / "xvfb.log";
    const std::string serverAuth = dir_ / "server.auth";
    const std::string cookie = lumaris::platform::RandomHex(16);
    // The server reads every cookie of its file, whatever display it names.
    if (cookie.empty() || !RunToEnd({kXauth, "-q", "-f", serverAuth, "add", ":0", ".", cookie}, log)) {
        error_ = "cannot write the X cookie";
        return;
    }
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) {
        error_ = "cannot make a pipe";
        return;
    }
    const std::vector<std::string> args = {kXvfb,     "-displayfd", std::to_string(pipeFds[1]), "-nolisten",
                                           "tcp",     "-auth",      serverAuth,                 "-screen",
                                           "0",       "1280x1024x24", "-nocursor"};
    // Built before the fork: if other threads exist, the child may not safely allocate memory
    // before exec.
    std::vector<char*> argv;
    for (const std::string& arg : args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    const int logFd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
        // The server ends with this process, however it ends.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // Had the parent ended before prctl took effect, no signal would ever come; a changed
        // parent pid reveals that.
        if (getppid() != parent) _exit(127);
        int devNull = open("/dev/null", O_RDONLY);
        dup2(devNull, 0);
        dup2(logFd, 1);
        dup2(logFd, 2);
        // Lets the writing end survive exec, since its number was passed after -displayfd.
        fcntl(pipeFds[1], F_SETFD, 0);
        execv(kXvfb, argv.data());
        _exit(127);
    }
    if (logFd >= 0) close(logFd);
    // With our copy closed, a server that exits early gives end of file instead of using up the
    // whole time limit.
    close(pipeFds[1]);
    std::string number;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStartLimitMs);
    while (pid_ > 0 && std::chrono::steady_clock::now() < deadline) {
        pollfd fd{pipeFds[0], POLLIN, 0};
        if (poll(&fd, 1, 200) <= 0) continue;
        char buffer[32];
        ssize_t n = read(pipeFds[0], buffer, sizeof buffer);
        if (n <= 0) break;
        number.append(buffer, static_cast<size_t>(n));
        // The number may arrive in pieces, so only the newline shows that it is complete: "9"
        // could be the start of "99".
        if (number.find('\n') != std::string::npos) break;
    }
    close(pipeFds[0]);
    if (pid_ <= 0 || number.empty() || number.find('\n') == std::string::npos) {
        error_ = "Xvfb did not start: " + ReadFile(log);
        Stop();
        return;
    }
    display_ = ":" + number.substr(0, number.find('\n'));
    const std::string clientAuth = dir_ / "client.auth";
    // Clients look up their cookie by display, so this file needs the real number, which was
    // unknown when the server's file was written.
    if (!RunToEnd({kXauth, "-q", "-f", clientAuth, "add", display_, ".", cookie}, log)) {
        error_ = "cannot write the client's X cookie";
        Stop();
    }
}

Xvfb::~Xvfb() {
    Stop();
}

void Xvfb::Export() const {
    setenv("DISPLAY", display_.c_str(), 1);
    setenv("XAUTHORITY", (dir_ / "client.auth").c_str(), 1);
}

void Xvfb::Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    WaitForExitQuietly(pid_, nullptr);  // killed past the bound
    // Makes a second Stop do nothing, so a pid the system has since reused is not signalled.
    pid_ = -1;
}

}  // namespace lumaris::testing
