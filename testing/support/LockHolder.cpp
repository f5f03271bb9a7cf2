/*
 * Spawns the helper tool with its standard output on a pipe and counts the lock as held only if
 * the tool prints exactly the expected line. A child that does not is killed and collected inside
 * the constructor, so afterwards a positive pid_ always means a child still to be collected by
 * Kill or the destructor. The semaphore function stands apart and needs no holder.
 */
#include "testing/support/LockHolder.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <vector>

extern char** environ;

namespace lumaris::testing {

std::string LockHolderTool() {
    return LUMARIS_LOCKHOLDER_TOOL;
}

LockHolder::LockHolder(const std::string& lock) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The copy on descriptor 1 survives the exec while the close-on-exec originals do not, so the
    // pipe ends when the tool's output does.
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    std::string tool = LockHolderTool();
    std::string argument = lock;
    char* argv[] = {tool.data(), argument.data(), nullptr};
    if (posix_spawn(&pid_, tool.c_str(), &actions, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    std::string out;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Polling in 100 ms slices lets the deadline be checked even when the tool prints nothing.
    while (pid_ > 0 && out.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd p{fds[0], POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        char buf[256];
        ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    ::close(fds[0]);
    held_ = out == "held " + lock + "\n";
    if (!held_ && pid_ > 0) {
        int status = 0;
        ::kill(pid_, SIGKILL);
        // A child that had already exited keeps its own status despite the SIGKILL; one killed
        // here leaves exitCode_ at -1.
        if (::waitpid(pid_, &status, 0) == pid_ && WIFEXITED(status)) exitCode_ = WEXITSTATUS(status);
        pid_ = -1;
    }
}

LockHolder::~LockHolder() {
    Kill();
}

bool LockHolder::Kill() {
    // Lets the destructor follow an explicit Kill without signalling a collected pid.
    if (pid_ <= 0) return true;
    ::kill(pid_, SIGKILL);
    int status = 0;
    pid_t r;
    do {
        r = ::waitpid(pid_, &status, 0);
    } while (r < 0 && errno == EINTR);
    pid_ = -1;
    held_ = false;
    return true;
}

void RemoveSemaphoreSet(const std::string& path, uint32_t id) {
    key_t key = ::ftok(path.c_str(), static_cast<int>(id));
    if (key == -1) return;
    // Without IPC_CREAT this only finds an existing set and never makes one.
    int semId = ::semget(key, 0, 0);
    if (semId >= 0) ::semctl(semId, 0, IPC_RMID);
}

}  // namespace lumaris::testing
