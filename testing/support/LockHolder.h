#pragma once
// A lockholder process (testing/doubles) that holds one cross-process lock until it is killed.
// It inherits the environment, so it shares the test's platform profile.
#include <sys/types.h>

#include <cstdint>
#include <string>

namespace lumaris::testing {

std::string LockHolderTool();

class LockHolder {
public:
    // Starts "lockholder <lock>" and waits (up to 10 s) until it reports the lock held or ends.
    explicit LockHolder(const std::string& lock);
    ~LockHolder();  // kills it
    LockHolder(const LockHolder&) = delete;
    LockHolder& operator=(const LockHolder&) = delete;

    bool Held() const { return held_; }
    pid_t Pid() const { return pid_; }
    // Its exit code when it ended by itself (the lock could not be taken); -1 otherwise.
    int ExitCode() const { return exitCode_; }
    // SIGKILL and collect it; true once it is gone.
    bool Kill();

private:
    pid_t pid_ = -1;
    bool held_ = false;
    int exitCode_ = -1;
};

// Removes the System V set keyed by ftok(path, id), if there is one (tests clean up the sets they
// made, because sets outlive processes).
void RemoveSemaphoreSet(const std::string& path, uint32_t id);

}  // namespace lumaris::testing
