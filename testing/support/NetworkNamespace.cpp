/*
 * Forks a child that enters a new network namespace and executes a program there, then sorts the
 * outcome into skipped, failed or passed. A missing privilege or tool and the exit code
 * kChildCannotRun count as skips; a fork error, a timeout, a signal or another non-zero code
 * counts as a failure. Inside the program, NamespaceChecks counts failed checks and turns them
 * into that exit code.
 */
#include "testing/support/NetworkNamespace.h"

#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <thread>

#include "testing/support/Wait.h"

namespace lumaris::testing {

NamespaceRun RunInNewNetworkNamespace(const std::string& program) {
    if (::geteuid() != 0) return {"needs root to make a network namespace", ""};
    if (::access("/usr/sbin/ip", X_OK) != 0 && ::access("/sbin/ip", X_OK) != 0 && ::access("/usr/bin/ip", X_OK) != 0)
        return {"needs the ip command of iproute2", ""};
    const pid_t pid = ::fork();
    if (pid < 0) return {"", "fork failed"};
    // The child leaves only through exec or _exit, so the parent's exit handlers and buffered
    // output are not run or written twice.
    if (pid == 0) {
        // The namespace lives as long as this child; nothing outlives it.
        if (::unshare(CLONE_NEWNET) != 0) ::_exit(kChildCannotRun);
        ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    // WNOHANG makes each check return at once, which leaves the time limit to the wait; the check
    // that succeeds has also collected the child and filled status.
    const bool ended = WaitUntilQuietly([&] { return ::waitpid(pid, &status, WNOHANG) == pid; });
    if (!ended) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        return {"", program + " did not end within " + std::to_string(kWaitBound.count()) + " ms (killed)"};
    }
    if (!WIFEXITED(status)) return {"", program + " ended by signal " + std::to_string(WTERMSIG(status))};
    // Tested before the general non-zero case, which would report it as a failure.
    if (WEXITSTATUS(status) == kChildCannotRun) return {"network namespaces or veth pairs cannot be made here", ""};
    if (WEXITSTATUS(status) != 0)
        return {"", program + " exited with " + std::to_string(WEXITSTATUS(status)) + ": see its standard error above"};
    return {};
}

void NamespaceChecks::Check(bool ok, const std::string& what) {
    if (ok) return;
    std::cerr << "FAILED: " << what << "\n";
    ++failures_;
}

bool NamespaceChecks::Ip(std::vector<std::string> args) {
    // The first argument is by convention the program's name: {"link", "show"} runs as "ip link
    // show".
    args.insert(args.begin(), "ip");
    const pid_t pid = ::fork();
    if (pid == 0) {
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execvp("ip", argv.data());
        ::_exit(127);
    }
    int status = 0;
    // The pid test comes first because waitpid with -1 would collect any child.
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace lumaris::testing
