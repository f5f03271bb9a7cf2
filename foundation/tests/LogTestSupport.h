#pragma once
// Helpers shared by the logging tests: reading log files, splitting lines, running child processes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <functional>
#include <string>
#include <vector>

#include "foundation/LogTarget.h"
#include "testing/support/ChildWait.h"
#include "testing/support/TempDir.h"

namespace logtest {

inline std::vector<std::string> ReadLines(const std::string& path) {
    std::string text = lumaris::testing::ReadFile(path);
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// The fields of a log line, split at " | ".
inline std::vector<std::string> Fields(const std::string& line) {
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        size_t sep = line.find(" | ", start);
        if (sep == std::string::npos) {
            out.push_back(line.substr(start));
            return out;
        }
        out.push_back(line.substr(start, sep - start));
        start = sep + 3;
    }
}

// The message of a log line: everything after the tenth separator.
inline std::string Message(const std::string& line) {
    size_t pos = 0;
    for (int i = 0; i < 10; ++i) {
        pos = line.find(" | ", pos);
        if (pos == std::string::npos) return {};
        pos += 3;
    }
    return line.substr(pos);
}

// Runs body(index) in `count` forked processes at once; returns their exit codes (-1: killed,
// 99: the body threw). With started, the children are forked first and begin their bodies only once
// started (run here after the forks: it may start a thread, such as a FIFO guard) has returned, so no
// child is a copy of a process whose other thread may hold a lock (of the allocator, of the C library)
// that the child would wait for for good.
inline std::vector<int> RunInChildren(int count, const std::function<int(int)>& body,
                                      const std::function<void()>& started = {}) {
    int go[2] = {-1, -1};
    if (started && ::pipe2(go, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "no pipe for the forked children";
        return std::vector<int>(static_cast<size_t>(count), -1);
    }
    std::vector<pid_t> pids;
    for (int i = 0; i < count; ++i) {
        pid_t pid = fork();
        if (pid == 0) {
            if (started) {
                // Until the parent closes its end: the end of the pipe.
                ::close(go[1]);
                char byte;
                while (::read(go[0], &byte, 1) < 0 && errno == EINTR) {
                }
                ::close(go[0]);
            }
            // The child never returns into the test runner.
            int code = 99;
            try {
                code = body(i);
            } catch (...) {
            }
            _exit(code);
        }
        pids.push_back(pid);
    }
    if (started) {
        ::close(go[0]);
        started();
        ::close(go[1]);
    }
    std::vector<int> codes;
    for (size_t i = 0; i < pids.size(); ++i) {
        const pid_t pid = pids[i];
        int status = -1;  // not an exit, unless waitpid says otherwise
        // Past the bound the child is killed, and counts as killed.
        if (pid > 0 && !lumaris::testing::WaitForExitQuietly(pid, &status))
            ADD_FAILURE() << "gave up waiting for forked child " << i << " to end";
        if (pid < 0 || !WIFEXITED(status)) {
            codes.push_back(-1);
        } else {
            codes.push_back(WEXITSTATUS(status));
        }
    }
    return codes;
}

}  // namespace logtest

namespace logtest {

// Registers a target for the scope; declare it after the target so that it ends first.
class ScopedRegistration {
public:
    explicit ScopedRegistration(oobe::LogTargetBase& target) : target_(target) {
        added_ = oobe::LogTargetRegistry::Instance().AddTarget(&target_);
    }
    ~ScopedRegistration() { oobe::LogTargetRegistry::Instance().RemoveTarget(&target_); }
    ScopedRegistration(const ScopedRegistration&) = delete;
    ScopedRegistration& operator=(const ScopedRegistration&) = delete;
    bool Added() const { return added_; }

private:
    oobe::LogTargetBase& target_;
    bool added_ = false;
};

}  // namespace logtest
