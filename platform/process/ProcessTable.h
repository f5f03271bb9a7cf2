#pragma once
// The running processes, read from /proc, and SIGKILL to them: to a listed entry through a process
// descriptor (pidfd), to a bare pid through kill(2).
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace lumaris::platform {

struct ProcessEntry {
    pid_t pid = 0;
    std::string command;     // the kernel's command name (at most 15 characters)
    std::string executable;  // the executable's full path; empty when it cannot be read
    // The effective ids, when they were the same just before and just after the executable was read.
    bool hasEffectiveUid = false;
    uid_t effectiveUid = 0;
    bool hasEffectiveGid = false;
    gid_t effectiveGid = 0;
    pid_t parentPid = 0;  // 0 when it cannot be read
    // The kernel's start time (clock ticks after boot): with the pid, this very process. 0 unknown.
    unsigned long long startTime = 0;
};

// Longest command name the kernel keeps; a name of this length may have been cut.
constexpr size_t kMaxCommandName = 15;

// Every process that can be seen; nothing when /proc cannot be read. A process that ends while
// the table is read is left out.
std::optional<std::vector<ProcessEntry>> ListProcesses();

// The entry of one process; nothing when it does not exist (any more).
std::optional<ProcessEntry> ReadProcess(pid_t pid);

// The first 4 KiB of /proc/<pid>/status (its State, Uid and TracerPid lines among them); empty when
// it cannot be read.
std::string ProcessStatusText(pid_t pid);

// Sends SIGKILL to the listed process only: through a process descriptor (pidfd) taken on its pid
// and kept, once the pid is seen to still name a process of the entry's start time. A pid taken by a
// new process since the listing is not signalled (false, errno ESRCH); nor is an entry without a
// start time. True when the signal was delivered.
bool KillProcess(const ProcessEntry& entry);

// Sends SIGKILL to whatever process has the pid now; true when the signal was delivered. After a
// listing, kill the entry instead: its pid may have been taken by another process meanwhile.
bool KillProcess(pid_t pid);

// Brings the windows of the process's application to the front. There is no window system service
// for that here: always false.
bool ActivateApplication(pid_t pid);

}  // namespace lumaris::platform
