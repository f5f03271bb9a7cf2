/*
 * Puts a deadline on waits for a child process. Both exit waits repeat a non-blocking waitpid
 * through Reaped until it gives an answer; past the bound they send SIGKILL and reap with a
 * blocking waitpid, then one throws and the other returns false. ReadWithin instead polls the
 * descriptor against a steady-clock deadline.
 */
#include "testing/support/ChildWait.h"

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>

namespace lumaris::testing {

namespace {

// One waitpid that does not block; true once the child is reaped or cannot be waited for.
bool Reaped(pid_t pid, int* status, pid_t& result) {
    do {
        result = ::waitpid(pid, status, WNOHANG);
    } while (result < 0 && errno == EINTR);
    // Zero means the child still runs; -1, as for a pid already reaped, also ends the wait, and
    // WaitForExit passes it on.
    return result != 0;
}

}  // namespace

bool WaitForExitQuietly(pid_t pid, int* status, std::chrono::milliseconds bound) {
    pid_t result = 0;
    if (WaitUntilQuietly([&] { return Reaped(pid, status, result); }, bound)) return true;
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, status, 0) < 0 && errno == EINTR) {
    }
    return false;
}

pid_t WaitForExit(pid_t pid, int* status, std::string_view what, std::chrono::milliseconds bound) {
    int local = 0;
    int* into = status != nullptr ? status : &local;
    pid_t result = 0;
    if (WaitUntilQuietly([&] { return Reaped(pid, into, result); }, bound)) return result;
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, into, 0) < 0 && errno == EINTR) {
    }
    throw WaitTimeout(what, bound);
}

ssize_t ReadWithin(int fd, void* buffer, size_t size, std::string_view what, std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) throw WaitTimeout(what, bound);
        pollfd p{fd, POLLIN, 0};
        // Slices of at most a second keep the timeout within int: a 2500 ms bound polls for about
        // 1000, 1000 and 500.
        const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
        if (ready < 0 && errno != EINTR) return -1;
        if (ready <= 0) continue;
        const ssize_t n = ::read(fd, buffer, size);
        if (n < 0 && errno == EINTR) continue;
        return n;
    }
}

}  // namespace lumaris::testing
