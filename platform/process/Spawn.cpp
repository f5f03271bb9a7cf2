#include "platform/process/Spawn.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <linux/ioprio.h>
#include <linux/keyctl.h>
#include <linux/securebits.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/personality.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <functional>
#include <mutex>
#include <string_view>
#include <thread>

#include "platform/folders/Profile.h"
#include "platform/homefiles/HeldFolder.h"
#include "platform/homefiles/ProgramAtPath.h"
#include "platform/homefiles/ShownPath.h"
#include "platform/process/ProcessTable.h"
#include "platform/process/ScriptStart.h"

extern char** environ;

namespace lumaris::platform {
namespace {

// How long a child started for a person may take from the fork to its program's start (or to its
// report of a failed start, and then to its end). Past it the child is killed. Only a slow start
// waits so long: from the id change on the person may stop or trace the child, and one found so is
// given up at once. A loaded machine (a forked sanitizer build, many programs starting at once) has
// taken 21 s: the child runnable all along, given a few milliseconds of a processor.
constexpr std::chrono::milliseconds kStartBound{std::chrono::seconds(60)};

// How long a killed child is waited for before a background thread is left to collect it.
constexpr std::chrono::milliseconds kReapBound{std::chrono::seconds(2)};

// The pauses of a wait that polls: the first, and the longest they grow to.
constexpr std::chrono::milliseconds kFirstPause{10};
constexpr std::chrono::milliseconds kLongestPause{250};

// The pauses between two looks at a starting child's state: a stop or a tracer is seen within the
// longest.
constexpr std::chrono::milliseconds kFirstLook{5};
constexpr std::chrono::milliseconds kLongestLook{100};

// Set by tests only: run in the child right after the ids are taken.
std::atomic<void (*)()> g_afterIds{nullptr};

// Set by tests only: run once a program named by argv[0] is opened, before it is started.
std::mutex g_openedHookMutex;
std::function<void(const std::string&)> g_afterProgramOpened;

// Set by tests only: the tools' bound in milliseconds, 0 for kToolBound.
std::atomic<int64_t> g_toolBoundMs{0};

std::chrono::milliseconds ToolBound() {
    const int64_t set = g_toolBoundMs.load();
    return set > 0 ? std::chrono::milliseconds(set) : kToolBound;
}

// The environment the program gets: the given list, else this process's.
std::vector<char*> Environment(const std::vector<std::string>* environment) {
    std::vector<char*> out;
    if (environment == nullptr) {
        for (char** e = environ; e != nullptr && *e != nullptr; ++e)
            out.push_back(*e);
    } else {
        out.reserve(environment->size() + 1);
        for (const auto& e : *environment)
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

// What a child reports through its error pipe before it ends without running the program.
struct ChildReport {
    int failure;
    int error;
};

// The report the child makes right before its exec: a close of the pipe without it is a child that
// ended before its program.
constexpr int kReadyToExec = -1;

void ChildReady(int fd) {
    const ChildReport report{kReadyToExec, 0};
    ssize_t n;
    do {
        n = ::write(fd, &report, sizeof report);
    } while (n < 0 && errno == EINTR);
}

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

// What a fresh login starts with, taken from the system's first process (only root can read it and
// hand it on; otherwise the program keeps this process's): its resource limits, with at most 1024
// open files before the program raises its own limit (as a login is given), and its CPU affinity.
struct FreshState {
    int count = 0;
    int resource[RLIM_NLIMITS];
    rlimit limit[RLIM_NLIMITS];
    bool haveAffinity = false;
    cpu_set_t affinity;
    unsigned long timerSlack = 50000;  // ns: the kernel's own for the first process
    int lastCapability = -1;           // unknown
};

// A small number read from a /proc file; -1 when it cannot be read.
long ProcNumber(const char* path) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    char text[32] = {};
    const ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (n <= 0 || text[0] < '0' || text[0] > '9') return -1;
    long value = 0;
    for (ssize_t i = 0; i < n && text[i] >= '0' && text[i] <= '9' && value < (1L << 40); ++i)
        value = value * 10 + (text[i] - '0');
    return value;
}

FreshState SystemState() {
    FreshState out;
    out.lastCapability = static_cast<int>(std::min(ProcNumber("/proc/sys/kernel/cap_last_cap"), 63L));
    if (::geteuid() != 0) return out;
    // A forked child's default slack is this process's current one: the first process's is set instead.
    if (const long slack = ProcNumber("/proc/1/timerslack_ns"); slack > 0)
        out.timerSlack = static_cast<unsigned long>(slack);
    for (int r = 0; r < RLIM_NLIMITS; ++r) {
        rlimit limit{};
        if (::prlimit(1, static_cast<__rlimit_resource>(r), nullptr, &limit) != 0) continue;
        if (r == RLIMIT_NOFILE && limit.rlim_cur > 1024) limit.rlim_cur = 1024;
        out.resource[out.count] = r;
        out.limit[out.count] = limit;
        ++out.count;
    }
    CPU_ZERO(&out.affinity);
    out.haveAffinity = ::sched_getaffinity(1, sizeof out.affinity, &out.affinity) == 0;
    return out;
}

// The normal time-sharing policy, not this process's real-time, batch or idle one. A caller that may
// not leave batch or idle keeps it, which is only less favoured. In the child.
bool FreshPolicy() {
    const sched_param none{};
    if (::sched_setscheduler(0, SCHED_OTHER, &none) == 0) return ::sched_getscheduler(0) == SCHED_OTHER;
    if (errno == ENOSYS) return true;
    const int error = errno;
    const int now = ::sched_getscheduler(0);
    errno = error;
    return error == EPERM && (now == SCHED_BATCH || now == SCHED_IDLE);
}

// No I/O class of its own: best effort at the level its nice value gives, not this process's
// real-time or idle class. In the child.
bool FreshIoPriority() {
    if (::syscall(SYS_ioprio_set, IOPRIO_WHO_PROCESS, 0, IOPRIO_PRIO_VALUE(IOPRIO_CLASS_NONE, 0)) == 0)
        return true;
    return errno == ENOSYS;
}

// The plain Linux execution domain, with none of its flags (no ADDR_NO_RANDOMIZE): the exec that
// follows lays the program out with it. In the child.
bool FreshPersonality() {
    if (::personality(PER_LINUX) < 0) return errno == ENOSYS;
    if (::personality(0xffffffff) != PER_LINUX) {
        errno = EINVAL;
        return false;
    }
    return true;
}

// The system's first process's CPUs (every CPU when unknown), not this process's. In the child.
bool FreshAffinity(const FreshState& state) {
    if (state.haveAffinity && ::sched_setaffinity(0, sizeof state.affinity, &state.affinity) == 0) return true;
    if (state.haveAffinity && errno != EINVAL) return errno == ENOSYS;
    // pid 1's CPUs are none of those this process may use: all it may use.
    cpu_set_t all;
    CPU_ZERO(&all);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        CPU_SET(cpu, &all);
    return ::sched_setaffinity(0, sizeof all, &all) == 0 || errno == ENOSYS;
}

// An out-of-memory score adjustment of 0. Raising it needs no privilege; lowering it does, and a
// caller without it keeps its own higher value, which is only less favoured. In the child.
bool FreshOomScore() {
    const int fd = ::open("/proc/self/oom_score_adj", O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    ssize_t n;
    do {
        n = ::write(fd, "0", 1);
    } while (n < 0 && errno == EINTR);
    const int error = errno;
    ::close(fd);
    errno = error;
    return n == 1 || (n < 0 && error == EACCES);
}

// The first process's timer slack, not this process's, and transparent huge pages not turned off. In
// the child.
bool FreshMemoryAndTimers(const FreshState& state) {
    if (::prctl(PR_SET_TIMERSLACK, state.timerSlack, 0, 0, 0) != 0) return false;
    if (::prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0) != static_cast<int>(state.timerSlack)) {
        errno = EPERM;
        return false;
    }
    if (::prctl(PR_SET_THP_DISABLE, 0, 0, 0, 0) != 0) return errno == EINVAL;
    if (::prctl(PR_GET_THP_DISABLE, 0, 0, 0, 0) != 0) {
        errno = EPERM;
        return false;
    }
    return true;
}

// None of this process's secure bits (SECBIT_NOROOT, SECBIT_NO_SETUID_FIXUP, ...): the program's
// set-user-ID programs get their capabilities and give them up as a fresh login's do. Bits this
// process locked cannot be cleared: then nothing runs. In the child, before the ids are taken.
bool NoSecureBits() {
    if (::prctl(PR_GET_SECUREBITS, 0, 0, 0, 0) == 0) return true;
    if (::prctl(PR_SET_SECUREBITS, 0, 0, 0, 0) != 0) return false;
    if (::prctl(PR_GET_SECUREBITS, 0, 0, 0, 0) != 0) {
        errno = EPERM;
        return false;
    }
    return true;
}

// No capability of this process's reaches the program: none inheritable (which a file's inheritable
// capabilities would turn into the program's own) and none ambient, and after the id change none
// effective or permitted unless the person is root. Checked back. In the child, after the ids are
// taken.
bool NoCapabilities(uid_t uid, int lastCapability) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (::syscall(SYS_capget, &header, data) != 0) return false;
    for (auto& part : data) {
        part.inheritable = 0;
        if (uid != 0) part.effective = part.permitted = 0;
    }
    if (::syscall(SYS_capset, &header, data) != 0) return false;
    if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0 && errno != EINVAL) return false;
    __user_cap_data_struct now[_LINUX_CAPABILITY_U32S_3] = {};
    if (::syscall(SYS_capget, &header, now) != 0) return false;
    for (const auto& part : now) {
        if (part.inheritable != 0 || (uid != 0 && (part.effective != 0 || part.permitted != 0))) {
            errno = EPERM;
            return false;
        }
    }
    // Up to the last capability this kernel knows; unknown: until it refuses one (or none at all,
    // without ambient capabilities).
    for (int cap = 0; cap <= (lastCapability >= 0 ? lastCapability : 63); ++cap) {
        const int set = ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_IS_SET, cap, 0, 0);
        if (set == 0) continue;
        if (set < 0 && errno == EINVAL && lastCapability < 0) break;
        if (set > 0) errno = EPERM;
        return false;
    }
    return true;
}

// What a fresh login's program starts with and this process's program would otherwise inherit,
// before the ids are taken (so that root may lower the nice value, the score and set the limits):
// the normal policy, I/O class and execution domain, nice 0, the system's CPUs, limits and timer
// slack, huge pages allowed, no secure bits and an out-of-memory score of 0. A caller that may not
// lower its nice value leaves the program its own, which is only less favoured; one that may not
// raise a hard limit (no CAP_SYS_RESOURCE) gives the system's limit up to its own hard limit. In
// the child.
bool FreshSchedulingAndLimits(const FreshState& limits) {
    if (!FreshPolicy() || !FreshIoPriority() || !FreshPersonality() || !FreshAffinity(limits) ||
        !FreshOomScore() || !FreshMemoryAndTimers(limits) || !NoSecureBits())
        return false;
    if (::setpriority(PRIO_PROCESS, 0, 0) != 0 && errno != EACCES && errno != EPERM) return false;
    for (int i = 0; i < limits.count; ++i) {
        const auto resource = static_cast<__rlimit_resource>(limits.resource[i]);
        rlimit wanted = limits.limit[i];
        if (::setrlimit(resource, &wanted) == 0) continue;
        rlimit own{};
        if (errno != EPERM || ::getrlimit(resource, &own) != 0) return false;
        wanted.rlim_max = std::min(wanted.rlim_max, own.rlim_max);
        wanted.rlim_cur = std::min(wanted.rlim_cur, wanted.rlim_max);
        if (::setrlimit(resource, &wanted) != 0) return false;
    }
    return true;
}

// The audit login id the program is to take: the person's uid as text when this process is root
// and has none (the kernel's "unset", 4294967295), as a login gives its session one; empty when the
// program keeps this process's (one that is set only a privileged process may change) or the kernel
// keeps none. An unset id is one any process may set once, to anything, root's 0 included.
std::string LoginUidToGive(uid_t person) {
    if (::geteuid() != 0) return {};
    const int fd = ::open("/proc/self/loginuid", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    char text[32] = {};
    const ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (n <= 0 || std::strtoul(text, nullptr, 10) != 4294967295UL) return {};
    return std::to_string(person);
}

// Sets the audit login id (`id`, decimal text) and reads it back. In the child, before the ids are
// taken.
bool SetLoginUid(const std::string& id) {
    int fd = ::open("/proc/self/loginuid", O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    ssize_t n;
    do {
        n = ::write(fd, id.data(), id.size());
    } while (n < 0 && errno == EINTR);
    int error = errno;
    ::close(fd);
    if (n != static_cast<ssize_t>(id.size())) {
        errno = n < 0 ? error : EIO;
        return false;
    }
    fd = ::open("/proc/self/loginuid", O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    char now[32] = {};
    n = ::read(fd, now, sizeof now - 1);
    error = errno;
    ::close(fd);
    const bool same = n > 0 && std::strncmp(now, id.c_str(), id.size()) == 0 &&
                      (now[id.size()] == '\0' || now[id.size()] == '\n');
    if (!same) {
        errno = n < 0 ? error : EPERM;
        return false;
    }
    return true;
}

// A session keyring of the program's own, joined after the ids are taken so that the person owns
// it: the kernel keeps this process's session keyring across the new session, the id change and the
// exec. Checked back: the keyring in force is the new one, not `callers`. A kernel without keyrings
// has none to hand on. In the child.
bool OwnSessionKeyring(long callers) {
    const long joined = ::syscall(SYS_keyctl, KEYCTL_JOIN_SESSION_KEYRING, nullptr);
    if (joined < 0) return errno == ENOSYS;
    const long now = ::syscall(SYS_keyctl, KEYCTL_GET_KEYRING_ID, KEY_SPEC_SESSION_KEYRING, 0);
    if (now != joined || now == callers) {
        errno = EPERM;
        return false;
    }
    return true;
}

// Closes every descriptor from `from` up to (not including) `to`; to 0 means all above. In the child.
bool CloseRange(int from, int to) {
    if (to != 0 && from >= to) return true;
    const unsigned last = to == 0 ? ~0U : static_cast<unsigned>(to - 1);
    if (::syscall(SYS_close_range, static_cast<unsigned>(from), last, 0U) == 0) return true;
    if (errno != ENOSYS) return false;
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
    const rlim_t end = to == 0 ? limit.rlim_cur : static_cast<rlim_t>(to);
    for (rlim_t fd = static_cast<rlim_t>(from); fd < end && fd < (1u << 20); ++fd)
        ::close(static_cast<int>(fd));
    return true;
}

// A descriptor above the standard ones (0, 1, 2), close-on-exec; fd is closed. -1 on failure.
int AboveStandard(int fd) {
    if (fd < 0 || fd > 2) return fd;
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    ::close(fd);
    return moved;
}

// /dev/null for reading and writing, above the standard descriptors, close-on-exec.
int NullAboveStandard() {
    return AboveStandard(::open("/dev/null", O_RDWR | O_CLOEXEC));
}

// What a forking spawn holds before the fork, each off 0, 1 and 2 (so that putting the streams in
// place closes none of them) and close-on-exec: the pipe the exec's error comes back through,
// /dev/null, and a copy of the program's descriptor (-1 when there is none).
struct ForkFds {
    int reportRead = -1;
    int reportWrite = -1;
    int nullFd = -1;
    int program = -1;
};

// Opens a fork's descriptors; the error (errno) when one cannot be had, with none left open.
int OpenForkFds(int programFd, ForkFds& fds) {
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return errno;
    fds.reportRead = AboveStandard(pipeFds[0]);
    fds.reportWrite = AboveStandard(pipeFds[1]);
    fds.nullFd = NullAboveStandard();
    fds.program = programFd >= 0 ? ::fcntl(programFd, F_DUPFD_CLOEXEC, 3) : -1;
    if (fds.reportRead >= 0 && fds.reportWrite >= 0 && fds.nullFd >= 0 && (programFd < 0 || fds.program >= 0))
        return 0;
    const int error = errno;
    for (int fd : {fds.reportRead, fds.reportWrite, fds.nullFd, fds.program})
        if (fd >= 0) ::close(fd);
    fds = ForkFds{};
    return error;
}

// Puts from at to in the child; from equal to to is kept open across the exec, as posix_spawn's dup2
// of a descriptor onto itself does.
bool PlaceAt(int from, int to) {
    if (from != to) return ::dup2(from, to) == to;
    const int flags = ::fcntl(to, F_GETFD);
    return flags >= 0 && ::fcntl(to, F_SETFD, flags & ~FD_CLOEXEC) == 0;
}

// Makes each of the scripts open across the exec, for its interpreter (ProgramStart). In the child.
bool KeepScripts(const std::vector<int>& scripts) {
    for (int fd : scripts) {
        const int flags = ::fcntl(fd, F_GETFD);
        if (flags < 0 || ::fcntl(fd, F_SETFD, flags & ~FD_CLOEXEC) != 0) return false;
    }
    return true;
}

// SpawnProgram of an open program (start): a fork that puts the streams in place, enters the
// working folder held (folderFd, when >= 0), then runs the descriptor. The exec's error comes back
// through a close-on-exec pipe.
Spawned ForkExecOpen(const ProgramStart& start, const SpawnOptions& options, int folderFd) {
    Spawned result;
    auto args = Argv(start.argv);
    auto env = Environment(nullptr);
    ForkFds fds;
    if ((result.error = OpenForkFds(start.program, fds)) != 0) return result;
    const int errPipe[2] = {fds.reportRead, fds.reportWrite};
    const int program = fds.program;
    const int nullFd = fds.nullFd;
    // What stays open above 2 when no other descriptor may, in order.
    std::vector<int> kept(start.scripts);
    kept.push_back(errPipe[1]);
    kept.push_back(program);
    std::sort(kept.begin(), kept.end());
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int report = errPipe[1];
        auto fail = [report](int error) {
            ssize_t n;
            do {
                n = ::write(report, &error, sizeof error);
            } while (n < 0 && errno == EINTR);
            ::_exit(127);
        };
        if (options.ownGroup && ::setpgid(0, 0) != 0) fail(errno);
        if (options.stdinFromNull && !PlaceAt(nullFd, 0)) fail(errno);
        if (options.outputFd >= 0) {
            if (!PlaceAt(options.outputFd, 1)) fail(errno);
            const int errors = options.errorFd >= 0 ? options.errorFd : options.errorsToNull ? nullFd : options.outputFd;
            if (!PlaceAt(errors, 2)) fail(errno);
        } else if (options.outputToNull) {
            if (!PlaceAt(nullFd, 1) || !PlaceAt(1, 2)) fail(errno);
        }
        if (folderFd >= 0 && ::fchdir(folderFd) != 0) fail(errno);
        if (options.closeOtherFds) {
            // The report pipe and the program stay until the exec (both close-on-exec), the scripts
            // past it.
            int from = 3;
            for (int fd : kept) {
                if (!CloseRange(from, fd)) fail(errno);
                from = fd + 1;
            }
            if (!CloseRange(from, 0)) fail(errno);
        }
        if (!KeepScripts(start.scripts)) fail(errno);
        ExecOpenProgram(program, args.data(), env.data());
        fail(errno);
    }
    const int forkError = errno;
    ::close(errPipe[1]);
    ::close(program);
    ::close(nullFd);
    if (pid < 0) {
        ::close(errPipe[0]);
        result.error = forkError;
        return result;
    }
    int error = 0;
    ssize_t n;
    do {
        n = ::read(errPipe[0], &error, sizeof error);
    } while (n < 0 && errno == EINTR);
    ::close(errPipe[0]);
    if (n == static_cast<ssize_t>(sizeof error)) {
        int status = 0;
        WaitForProgram(pid, status);
        result.error = error;
        result.failure =
            (error == EAGAIN || error == ENOMEM) ? SpawnFailure::CannotCreate : SpawnFailure::CannotExecute;
        return result;
    }
    result.pid = pid;
    result.failure = SpawnFailure::None;
    return result;
}

// A line's value in /proc/<pid>/status text ("\nName:" given), without its leading blanks.
std::string StatusField(const std::string& status, std::string_view name) {
    const size_t at = status.find(name);
    if (at == std::string::npos) return {};
    const size_t start = status.find_first_not_of(" \t", at + name.size());
    if (start == std::string::npos) return {};
    return status.substr(start, status.find('\n', start) - start);
}

// Whether the child (not collected yet, so its pid names it alone) is stopped or traced: a stop this
// process may collect (left to collect), else the state and tracer /proc tells. The tracer of this
// process itself (a debugger following its children) is not held against the child. No when unknown.
StartGivenUp HeldChild(pid_t pid) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WSTOPPED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid &&
        info.si_code == CLD_STOPPED)
        return StartGivenUp::Stopped;
    const std::string status = ProcessStatusText(pid);
    const std::string tracer = StatusField(status, "\nTracerPid:");
    if (!tracer.empty() && tracer != "0") {
        if (tracer == StatusField(ProcessStatusText(::getpid()), "\nTracerPid:")) return StartGivenUp::No;
        return StartGivenUp::Traced;
    }
    const std::string state = StatusField(status, "\nState:");
    if (!state.empty() && (state[0] == 'T' || state[0] == 't')) return StartGivenUp::Stopped;
    return StartGivenUp::No;
}

// Reads the child's report until the deadline: its size when one came, 0 when the pipe closed on
// exec, -1 with errno (ETIMEDOUT when the deadline passed, ECANCELED when the child was found stopped
// or traced; givenUp says which). Between two looks at the pipe the child's state is read, with
// pauses growing to kLongestLook: the report and the exec end the wait at once.
ssize_t ReadReport(int fd, pid_t pid, ChildReport& report, std::chrono::steady_clock::time_point deadline,
                   StartGivenUp& givenUp) {
    auto pause = kFirstLook;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // At the bound, a last look: what came before it still counts.
        const bool last = left.count() <= 0;
        pollfd p{fd, POLLIN, 0};
        int ready = ::poll(&p, 1, last ? 0 : static_cast<int>(std::min(left, pause).count()) + 1);
        pause = std::min(pause * 2, kLongestLook);
        if (ready < 0 && errno != EINTR) return -1;
        if (ready == 0 && last) {
            givenUp = StartGivenUp::TimedOut;
            errno = ETIMEDOUT;
            return -1;
        }
        if (ready == 0) {
            const StartGivenUp held = HeldChild(pid);
            if (held == StartGivenUp::No) continue;
            // What came before the look still counts: a program that runs is started.
            ready = ::poll(&p, 1, 0);
            if (ready == 0) {
                givenUp = held;
                errno = ECANCELED;
                return -1;
            }
        }
        if (ready <= 0) continue;
        const ssize_t n = ::read(fd, &report, sizeof report);
        if (n >= 0 || errno != EINTR) return n;
    }
}

// Collects a child that is to end by itself by the deadline; past it, or once it is found stopped or
// traced, the child is killed (which ends a stopped one too) and waited for a little more, then left
// to a background thread.
void EndChild(pid_t pid, std::chrono::steady_clock::time_point deadline) {
    bool killed = false;
    for (;;) {
        int status = 0;
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid || (done < 0 && errno != EINTR)) return;
        const auto now = std::chrono::steady_clock::now();
        if (!killed && (now >= deadline || HeldChild(pid) != StartGivenUp::No)) {
            ::kill(pid, SIGKILL);
            killed = true;
            deadline = now + kReapBound;
        } else if (now >= deadline) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ReapInBackground(pid);
}

Spawned ForPerson(const ProgramStart& start, const Person* person, bool keepOutput, std::vector<int> handDown) {
    Spawned result;
    std::sort(handDown.begin(), handDown.end());
    handDown.erase(std::unique(handDown.begin(), handDown.end()), handDown.end());
    if (!handDown.empty() && handDown.front() <= 2) {
        result.error = EINVAL;
        return result;
    }
    auto args = Argv(start.argv);
    auto env = Environment(person ? &person->environment : nullptr);
    std::vector<gid_t> groupBuffer(person ? person->identity.groups.size() + 1 : 1);
    const FreshState limits = person ? SystemState() : FreshState{};
    const std::string loginUid = person ? LoginUidToGive(person->identity.uid) : std::string();
    const long callersKeyring = ::syscall(SYS_keyctl, KEYCTL_GET_KEYRING_ID, KEY_SPEC_SESSION_KEYRING, 0);
    ForkFds fds;
    if ((result.error = OpenForkFds(start.program, fds)) != 0) return result;
    const int errPipe[2] = {fds.reportRead, fds.reportWrite};
    const int program = fds.program;
    const int nullFd = fds.nullFd;
    // What stays open in the child above 2, in order: the descriptors handed down and the scripts
    // (open across the exec), the report pipe and the program (both close-on-exec).
    struct Kept {
        int fd;
        bool acrossExec;
    };
    std::vector<Kept> kept;
    for (int fd : handDown)
        kept.push_back({fd, true});
    for (int fd : start.scripts)
        kept.push_back({fd, true});
    kept.push_back({errPipe[1], false});
    if (program >= 0) kept.push_back({program, false});
    std::sort(kept.begin(), kept.end(), [](const Kept& a, const Kept& b) { return a.fd < b.fd; });
    pid_t pid = ::fork();
    if (pid == 0) {
        const int report = errPipe[1];
        // A session of its own: no controlling terminal, and none of this process's job control.
        if (::setsid() < 0) ChildFail(report, SpawnFailure::CannotCreate, errno);
        // No signal blocked or ignored as this process has them (the exec resets only handlers).
        for (int signal = 1; signal < NSIG; ++signal) {
            struct sigaction action {};
            if (::sigaction(signal, nullptr, &action) == 0 && action.sa_handler == SIG_IGN) {
                action.sa_handler = SIG_DFL;
                ::sigaction(signal, &action, nullptr);
            }
        }
        sigset_t none;
        ::sigemptyset(&none);
        if (::sigprocmask(SIG_SETMASK, &none, nullptr) != 0)
            ChildFail(report, SpawnFailure::CannotCreate, errno);
        if (::dup2(nullFd, 0) < 0) ChildFail(report, SpawnFailure::CannotCreate, errno);
        if (!keepOutput && (::dup2(nullFd, 1) < 0 || ::dup2(nullFd, 2) < 0))
            ChildFail(report, SpawnFailure::CannotCreate, errno);
        // Nothing else of this process's but what is handed down; the report pipe and the program are
        // close-on-exec and stay until the exec.
        {
            int from = 3;
            for (const Kept& keep : kept) {
                if (!CloseRange(from, keep.fd)) ChildFail(report, SpawnFailure::CannotCreate, errno);
                if (keep.acrossExec) {
                    const int flags = ::fcntl(keep.fd, F_GETFD);
                    if (flags < 0 || ::fcntl(keep.fd, F_SETFD, flags & ~FD_CLOEXEC) != 0)
                        ChildFail(report, SpawnFailure::CannotCreate, errno);
                }
                from = keep.fd + 1;
            }
            if (!CloseRange(from, 0)) ChildFail(report, SpawnFailure::CannotCreate, errno);
        }
        if (person) {
            ::umask(022);
            if (::chdir("/") != 0) ChildFail(report, SpawnFailure::CannotCreate, errno);
            if (!FreshSchedulingAndLimits(limits)) ChildFail(report, SpawnFailure::CannotCreate, errno);
            if (!loginUid.empty() && !SetLoginUid(loginUid))
                ChildFail(report, SpawnFailure::CannotCreate, errno);
            errno = 0;
            if (!TakeIds(person->identity, groupBuffer.data(), groupBuffer.size()))
                ChildFail(report, SpawnFailure::CannotTakeIds, errno);
            if (auto hook = g_afterIds.load()) hook();
            if (!NoCapabilities(person->identity.uid, limits.lastCapability))
                ChildFail(report, SpawnFailure::CannotCreate, errno);
            if (!OwnSessionKeyring(callersKeyring)) ChildFail(report, SpawnFailure::CannotCreate, errno);
        }
        ChildReady(report);
        ExecOpenProgram(program, args.data(), env.data());
        ChildFail(report, SpawnFailure::CannotExecute, errno);
    }
    int forkError = errno;
    ::close(errPipe[1]);
    ::close(nullFd);
    if (program >= 0) ::close(program);
    if (pid < 0) {
        ::close(errPipe[0]);
        result.error = forkError;
        return result;
    }
    // From the id change on the person may stop the child: every wait on it is bounded.
    const auto deadline = std::chrono::steady_clock::now() + kStartBound;
    ChildReport report{};
    ssize_t n = ReadReport(errPipe[0], pid, report, deadline, result.givenUp);
    // (Reports are written whole and read whole: a pipe's writes this small are atomic.)
    const bool ready = n == static_cast<ssize_t>(sizeof report) && report.failure == kReadyToExec;
    if (ready) n = ReadReport(errPipe[0], pid, report, deadline, result.givenUp);
    ::close(errPipe[0]);
    if (n == static_cast<ssize_t>(sizeof report)) {
        EndChild(pid, deadline);
        result.failure = static_cast<SpawnFailure>(report.failure);
        result.error = report.error;
        return result;
    }
    if (n < 0) {
        // Not started in time, stopped or traced (or the pipe failed): the program must not run late.
        result.error = errno;
        EndChild(pid, std::chrono::steady_clock::now());
        return result;
    }
    if (!ready) {
        // The pipe closed with no report: the child ended before its program (the person killed it).
        result.failure = SpawnFailure::CannotCreate;
        result.error = ECHILD;
        result.givenUp = StartGivenUp::Ended;
        EndChild(pid, std::chrono::steady_clock::now());
        return result;
    }
    // The pipe closed on exec: the program runs.
    result.pid = pid;
    result.failure = SpawnFailure::None;
    if (person) {
        result.uid = person->identity.uid;
        result.gid = person->identity.gid;
    }
    return result;
}

// True when any of this process's user ids is root's.
bool AnyRootId() {
    uid_t ru, eu, su;
    if (::getresuid(&ru, &eu, &su) != 0) return true;
    return ru == 0 || eu == 0 || su == 0;
}

bool NoProgram(const std::vector<std::string>& argv, Spawned& none) {
    if (!argv.empty() && !argv[0].empty()) return false;
    none.failure = SpawnFailure::CannotExecute;
    none.error = ENOENT;
    return true;
}

// A start refused before any process was made: why, with the error.
Spawned Refused(int error, const std::string& why) {
    Spawned none;
    none.failure = SpawnFailure::CannotExecute;
    none.error = error;
    none.why = why;
    return none;
}

// The program name names (a path, or a bare name looked for along PATH), opened by the walks as
// runAs, the user it will run as (OpenProgramAtPath, OpenProgramOnPath: whose it is and who may
// change it decide). Only a regular file is taken; a folder is refused as exec refuses it (EACCES).
// -1 with errno and why.
int OpenNamedProgram(const std::string& name, const std::optional<homefiles::Owner>& runAs, std::string& why) {
    int fd = -1;
    if (name.find('/') != std::string::npos) {
        fd = homefiles::OpenProgramAtPath(name, runAs, &why);
    } else {
        const char* path = std::getenv("PATH");
        fd = homefiles::OpenProgramOnPath({name}, path ? path : "/usr/local/bin:/usr/bin:/bin", runAs, nullptr, &why);
    }
    if (fd < 0) return -1;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        why = homefiles::ShownPath(name) + ": " + (S_ISDIR(st.st_mode) ? "a folder" : "not a regular file") +
              ", not a program";
        errno = EACCES;
        return -1;
    }
    std::function<void(const std::string&)> hook;
    {
        std::lock_guard<std::mutex> lock(g_openedHookMutex);
        hook = g_afterProgramOpened;
    }
    if (hook) hook(name);
    return fd;
}

// Closes a descriptor when the scope ends.
struct OwnFd {
    int fd = -1;
    ~OwnFd() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

int ExecOpenProgram(int fd, char* const argv[], char* const envp[]) {
    // Close-on-exec, so that the kernel follows no "#!" line by name: a script is refused (ENOENT).
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags < 0 || ((flags & FD_CLOEXEC) == 0 && ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) != 0)) return -1;
    ::syscall(SYS_execveat, fd, "", argv, envp, AT_EMPTY_PATH);
    return -1;
}

Spawned SpawnProgram(const std::vector<std::string>& argv, const SpawnOptions& options) {
    Spawned none;
    if (NoProgram(argv, none)) return none;
    std::string why;
    OwnFd opened;
    if (options.programFd < 0) {
        opened.fd = OpenNamedProgram(argv[0], std::nullopt, why);
        if (opened.fd < 0) return Refused(errno, why);
    }
    homefiles::HeldFolder folder;
    if (!options.workingFolder.empty()) {
        // The working folder is reached by the walks and entered through its descriptor.
        folder = homefiles::HeldFolder::Open(options.workingFolder, {}, &why);
        if (!folder.ok()) {
            const int error = errno;
            return Refused(error, why.empty() ? homefiles::ShownPath(options.workingFolder) + ": " + std::strerror(error)
                                              : why);
        }
    }
    ProgramStart start;
    if (!ResolveStart(options.programFd >= 0 ? options.programFd : opened.fd, argv, std::nullopt, start, why))
        return Refused(errno, why);
    return ForkExecOpen(start, options, folder.ok() ? folder.fd() : -1);
}

Spawned SpawnForPerson(const std::vector<std::string>& argv, const Person* person, bool keepOutput,
                       const std::vector<int>& handDown, int programFd) {
    Spawned none;
    if (NoProgram(argv, none)) return none;
    if (!person && AnyRootId()) {
        none.failure = SpawnFailure::CannotTakeIds;
        none.error = EPERM;
        return none;
    }
    if (person && keepOutput) {
        none.error = EINVAL;
        return none;
    }
    OwnFd opened;
    // Opened as the person it runs as (root only acts as another), and so is a script's interpreter.
    std::optional<homefiles::Owner> runAs;
    if (person && ::geteuid() == 0) runAs = homefiles::Owner{person->identity.uid, person->identity.gid};
    if (programFd < 0) {
        int idsError = 0;
        if (runAs) {
            const homefiles::ActAs as(runAs);
            if (!as.ok()) idsError = errno != 0 ? errno : EPERM;
        }
        if (idsError != 0) {
            // Nothing can be done as the person: the child could not take those ids either.
            none.failure = SpawnFailure::CannotTakeIds;
            none.error = idsError;
            return none;
        }
        std::string why;
        opened.fd = OpenNamedProgram(argv[0], runAs, why);
        if (opened.fd < 0) return Refused(errno, why);
        programFd = opened.fd;
    }
    ProgramStart start;
    std::string why;
    if (!ResolveStart(programFd, argv, runAs, start, why)) return Refused(errno, why);
    return ForPerson(start, person, keepOutput, handDown);
}

namespace testhooks {
void SetToolBound(std::chrono::milliseconds bound) {
    g_toolBoundMs.store(std::max<int64_t>(bound.count(), 0));
}

void SetAfterIdsTaken(void (*hook)()) {
    g_afterIds = hook;
}

void SetAfterProgramOpened(std::function<void(const std::string& name)> hook) {
    std::lock_guard<std::mutex> lock(g_openedHookMutex);
    g_afterProgramOpened = std::move(hook);
}
}  // namespace testhooks

std::string SpawnFailureText(const Spawned& child) {
    switch (child.givenUp) {
        case StartGivenUp::Stopped:
            return "stopped while it started";
        case StartGivenUp::Traced:
            return "traced while it started";
        case StartGivenUp::TimedOut:
            return "not started in time";
        case StartGivenUp::Ended:
            return "ended before its program";
        case StartGivenUp::No:
            break;
    }
    if (!child.why.empty()) return child.why;
    if (child.ok()) return "started";
    if (child.failure == SpawnFailure::CannotTakeIds) return std::string("could not take the ids: ") + std::strerror(child.error);
    return std::strerror(child.error);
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

// The child's end by the deadline: its pid once it ended, 0 when it still runs (or another process
// holds its end), -1 when waitpid fails. A pidfd (when the kernel has them) wakes the wait at the
// end. Once it is readable with nothing to collect (a tracer holds the end), and without a pidfd,
// the wait polls with pauses growing to kLongestPause.
pid_t EndBy(pid_t pid, std::chrono::steady_clock::time_point deadline, int& status) {
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    auto pause = kFirstPause;
    bool woken = false;
    pid_t done = 0;
    for (;;) {
        status = 0;
        done = ::waitpid(pid, &status, WNOHANG);
        if (done < 0 && errno == EINTR) continue;
        if (done != 0) break;
        if (woken && pidfd >= 0) {
            ::close(pidfd);
            pidfd = -1;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        if (pidfd >= 0) {
            pollfd p{pidfd, POLLIN, 0};
            woken = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count() + 1, 60000))) > 0;
        } else {
            std::this_thread::sleep_for(std::min(left, pause));
            pause = std::min(pause * 2, kLongestPause);
        }
    }
    if (pidfd >= 0) ::close(pidfd);
    return done;
}

// Sends SIGKILL to the process group as the given user and group: a short child takes the ids
// (no supplementary groups) and signals, so the kernel refuses every process they could not reach.
// Nothing is sent when the ids cannot be taken. The child is collected within kReapBound, killed
// past it.
void KillGroupAs(pid_t group, uid_t uid, gid_t gid) {
    const pid_t killer = ::fork();
    if (killer == 0) {
        if (::syscall(SYS_setgroups, 0, nullptr) != 0 || ::syscall(SYS_setresgid, gid, gid, gid) != 0 ||
            ::syscall(SYS_setresuid, uid, uid, uid) != 0)
            ::_exit(1);
        ::_exit(::kill(-group, SIGKILL) == 0 ? 0 : 2);
    }
    if (killer < 0) return;
    int status = 0;
    if (EndBy(killer, std::chrono::steady_clock::now() + kReapBound, status) == killer) return;
    // The person may stop it once it has the person's ids.
    ::kill(killer, SIGKILL);
    if (EndBy(killer, std::chrono::steady_clock::now() + kReapBound, status) != killer)
        ReapKilledInBackground(killer, kReapBound);
}

}  // namespace

void ReapKilledInBackground(pid_t pid, std::chrono::milliseconds bound) {
    std::thread([pid, bound] {
        int status = 0;
        EndBy(pid, std::chrono::steady_clock::now() + bound, status);
    }).detach();
}

void KillProgramAndGroup(const Spawned& child) {
    if (child.pid <= 0) return;
    // Unreaped, the child keeps its pid and its group's id: neither can name another process yet.
    if (::getpgid(child.pid) == child.pid) {
        if (child.uid == static_cast<uid_t>(-1))
            ::kill(-child.pid, SIGKILL);  // this process's own ids
        else
            KillGroupAs(child.pid, child.uid, child.gid);
    }
    ::kill(child.pid, SIGKILL);
}

ProgramEnd WaitForProgramWithin(const Spawned& child, std::chrono::milliseconds bound, int& status) {
    const pid_t pid = child.pid;
    const pid_t done = EndBy(pid, std::chrono::steady_clock::now() + bound, status);
    if (done == pid) return ProgramEnd::Ended;
    if (done < 0) return ProgramEnd::Failed;
    KillProgramAndGroup(child);
    int ignored = 0;
    if (EndBy(pid, std::chrono::steady_clock::now() + kReapBound, ignored) != pid)
        ReapKilledInBackground(pid, std::max(bound, kReapBound));
    status = 0;
    return ProgramEnd::TimedOut;
}

std::string ToolBoundText(const std::string& tool, std::chrono::milliseconds bound) {
    const auto ms = bound.count();
    const std::string within = ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
    return tool + " did not end within " + within + ": it was ended";
}

namespace {

// The end of a tool started in its own group whose output was read until the deadline (timedOut: it
// was not all read by then): past the deadline the tool is ended with its group. Its exit code, -1
// when it did not exit normally or was ended.
int EndOfTool(const Spawned& child, std::chrono::steady_clock::time_point deadline, bool& timedOut) {
    if (timedOut) KillProgramAndGroup(child);  // what it started may hold the output open
    const auto left = std::max(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   deadline - std::chrono::steady_clock::now()),
                               std::chrono::milliseconds(0));
    int status = 0;
    switch (WaitForProgramWithin(child, timedOut ? kReapBound : left, status)) {
        case ProgramEnd::Ended:
            return timedOut ? -1 : ExitCode(status);
        case ProgramEnd::TimedOut:
            timedOut = true;
            return -1;
        case ProgramEnd::Failed:
            return -1;
    }
    return -1;
}

ToolRun Run(const std::vector<std::string>& argv, size_t maxOutput, bool withErrors, int programFd = -1) {
    ToolRun run;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        run.why = std::string("no pipe for the tool: ") + std::strerror(errno);
        return run;
    }
    SpawnOptions options;
    options.stdinFromNull = true;
    options.outputFd = fds[1];
    options.errorsToNull = !withErrors;
    options.ownGroup = true;
    const auto bound = ToolBound();
    const auto deadline = std::chrono::steady_clock::now() + bound;
    options.programFd = programFd;
    Spawned child = SpawnProgram(argv, options);
    run.started = child.ok();
    ::close(fds[1]);
    if (!run.started) {
        ::close(fds[0]);
        run.why = (argv.empty() ? std::string("no tool") : argv[0]) + " cannot be started: " + SpawnFailureText(child);
        return run;
    }
    char buf[65536];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            run.timedOut = true;
            break;
        }
        pollfd p{fds[0], POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count() + 1, 60000)));
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) break;
        if (ready == 0) continue;
        ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        size_t room = maxOutput - std::min(maxOutput, run.output.size());
        size_t take = std::min(room, static_cast<size_t>(n));
        run.output.append(buf, take);
        if (take < static_cast<size_t>(n)) run.truncated = true;
    }
    ::close(fds[0]);
    run.exitStatus = EndOfTool(child, deadline, run.timedOut);
    if (run.timedOut) run.why = ToolBoundText(argv[0], bound);
    return run;
}

}  // namespace

Spawned SpawnForStreams(const std::vector<std::string>& argv, int& outFd, int& errFd) {
    outFd = errFd = -1;
    Spawned child;
    int out[2];
    int err[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
        child.error = errno;
        return child;
    }
    if (::pipe2(err, O_CLOEXEC) != 0) {
        child.error = errno;
        ::close(out[0]);
        ::close(out[1]);
        return child;
    }
    SpawnOptions options;
    options.stdinFromNull = true;
    options.outputFd = out[1];
    options.errorFd = err[1];
    options.closeOtherFds = true;
    options.ownGroup = true;
    child = SpawnProgram(argv, options);
    ::close(out[1]);
    ::close(err[1]);
    if (!child.ok()) {
        ::close(out[0]);
        ::close(err[0]);
        return child;
    }
    outFd = out[0];
    errFd = err[0];
    return child;
}

StreamsEnd ReadStreams(int outFd, int errFd, std::string& output, std::string& errors,
                       std::optional<std::chrono::steady_clock::time_point> deadline) {
    struct pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
    std::string* sinks[2] = {&output, &errors};
    int open = 2;
    char buf[65536];
    while (open > 0) {
        int wait = -1;
        if (deadline) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  *deadline - std::chrono::steady_clock::now())
                                  .count();
            if (left <= 0) return StreamsEnd::TimedOut;
            wait = static_cast<int>(std::min<int64_t>(left, 1 << 30));
        }
        if (::poll(fds, 2, wait) < 0) {
            if (errno == EINTR) continue;
            return StreamsEnd::Failed;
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
    return StreamsEnd::Closed;
}

StreamsRun RunForStreams(const std::vector<std::string>& argv) {
    StreamsRun run;
    int out = -1;
    int err = -1;
    const auto bound = ToolBound();
    const auto deadline = std::chrono::steady_clock::now() + bound;
    Spawned child = SpawnForStreams(argv, out, err);
    run.started = child.ok();
    if (!run.started) {
        run.why = (argv.empty() ? std::string("no tool") : argv[0]) + " cannot be started: " + SpawnFailureText(child);
        return run;
    }
    run.timedOut = ReadStreams(out, err, run.output, run.errors, deadline) == StreamsEnd::TimedOut;
    ::close(out);
    ::close(err);
    run.exitStatus = EndOfTool(child, deadline, run.timedOut);
    if (run.timedOut) run.why = ToolBoundText(argv[0], bound);
    return run;
}

ToolRun RunTool(const std::vector<std::string>& argv, size_t maxOutput, int programFd) {
    return Run(argv, maxOutput, true, programFd);
}

ToolRun RunToolForOutput(const std::vector<std::string>& argv, size_t maxOutput) {
    return Run(argv, maxOutput, false);
}

int RunToolQuietly(const std::vector<std::string>& argv, int timeoutMs) {
    SpawnOptions options;
    options.stdinFromNull = true;
    options.outputToNull = true;
    options.ownGroup = true;
    return EndToolWithin(SpawnProgram(argv, options), timeoutMs);
}

int EndToolWithin(const Spawned& child, int timeoutMs) {
    if (!child.ok()) return -1;
    int status = 0;
    switch (WaitForProgramWithin(child, std::chrono::milliseconds(std::max(timeoutMs, 0)), status)) {
        case ProgramEnd::Ended:
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        case ProgramEnd::TimedOut:
            return -2;
        case ProgramEnd::Failed:
            return -1;
    }
    return -1;
}

int EndWithin(const Spawned& child, int timeoutMs) {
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
