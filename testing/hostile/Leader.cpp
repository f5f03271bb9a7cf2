// Starts a road as root starts it from an interactive terminal: in a session of its own whose
// controlling terminal is the harness's pty, standard output and error a root-only file, umask 000,
// nice 3, a session keyring of its own holding a "user" key of root's, files limited as asked.
//   hostile_leader PTY [--file-limit BYTES] [SWAP] -- PROGRAM ARG...
// Descriptors from the harness: 3 the output file, 4 where the road's pid ("P<pid>\n"), root's
// session keyring and key ("K<keyring> <key>\n"), a swap done ("S<entry>\n") and its end
// ("X<exit code> alone|programs[ signal <n>]\n": -1 and the signal for a signal; whether programs it
// started live on) are written, 5 read until the harness closes
// it: the session (and its terminal) lasts until then, so that a program left in it is still in it
// when it records.
// SWAP traces the road (seccomp) and exchanges ENTRY with SPARE (what the user put beside it) once:
//   --swap-at-removal UNDER ENTRY SPARE   at its first removal or rename of a path at or below UNDER,
//                                         before the call goes on;
//   --swap-after-mkdir PATH ENTRY SPARE   right after a mkdir of PATH succeeded, before its next call;
//   --swap-after-mkdir-in FOLDER SPARE    right after the first mkdir of any name directly in FOLDER
//                                         succeeded, before its next call, the folder made is ENTRY;
//   --swap-after-rename-to PATH ENTRY SPARE
//                                         right after a rename to PATH succeeded, before its next call;
//   --swap-after-create-in FOLDER ENTRY SPARE
//                                         right after the first open that made a file directly in
//                                         FOLDER (O_CREAT, or O_TMPFILE in FOLDER) succeeded, before
//                                         its next call;
//   --swap-at-reopen PATH PREFIX ENTRY SPARE
//                                         at the first open of PATH after a file whose path begins
//                                         with PREFIX was opened to be made (a log's rotated copy),
//                                         before the call goes on.
//   hostile_leader --start-as-person UID GID -- PROGRAM ARG...
// starts PROGRAM as a fresh login would (the control of the harness's own check): a session and a
// session keyring of its own, nice 0, umask 022, the user's ids, 0-2 on /dev/null.
#include <fcntl.h>
#include <grp.h>
#include <linux/audit.h>
#include <linux/keyctl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <signal.h>
#include <stddef.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

namespace {

void Say(const std::string& text) { (void)!::write(4, text.data(), text.size()); }

// Appends a number's digits (a signal handler may not allocate).
char* PutNumber(char* at, long long n) {
    char digits[24];
    int count = 0;
    const bool negative = n < 0;
    unsigned long long u = negative ? 0ULL - static_cast<unsigned long long>(n) : static_cast<unsigned long long>(n);
    do digits[count++] = static_cast<char>('0' + u % 10);
    while ((u /= 10) != 0 && count < 23);
    if (negative) *at++ = '-';
    while (count > 0) *at++ = digits[--count];
    return at;
}

char* PutText(char* at, const char* text, size_t limit) {
    for (size_t i = 0; i < limit && text[i] != '\0'; ++i) *at++ = text[i] == '\n' ? ' ' : text[i];
    return at;
}

// A signal that would end the leader is said to the harness first, with its sender where the kernel
// names one ("Fthe leader got signal <n> from pid <p> uid <u> (<name>)\n"); then it ends it.
void SayFatalSignal(int sig, siginfo_t* info, void*) {
    const int saved = errno;
    char line[256];
    char* at = PutText(line, "Fthe leader got signal ", 64);
    at = PutNumber(at, sig);
    if (info != nullptr && info->si_code <= 0) {  // sent by a process (kill, tgkill, sigqueue)
        at = PutText(at, " from pid ", 16);
        at = PutNumber(at, info->si_pid);
        at = PutText(at, " uid ", 8);
        at = PutNumber(at, info->si_uid);
        char path[40];
        char* p = PutNumber(PutText(path, "/proc/", 8), info->si_pid);
        PutText(p, "/comm", 8)[0] = '\0';
        char name[32] = {0};
        const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            const ssize_t n = ::read(fd, name, sizeof name - 1);
            ::close(fd);
            if (n > 0) {
                name[n] = '\0';
                at = PutText(at, " (", 4);
                at = PutText(at, name, sizeof name);
                at = PutText(at, ")", 2);
            }
        }
    } else {
        at = PutText(at, " from the kernel, code ", 32);
        at = PutNumber(at, info != nullptr ? info->si_code : 0);
    }
    *at++ = '\n';
    (void)!::write(4, line, static_cast<size_t>(at - line));
    ::signal(sig, SIG_DFL);
    errno = saved;
    ::raise(sig);
}

void SayFatalSignals() {
    struct sigaction action {};
    action.sa_sigaction = SayFatalSignal;
    action.sa_flags = SA_SIGINFO | SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    // (A crash's signal stays the sanitizer's: the harness reads it from the wait status.)
    for (const int sig : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE, SIGALRM, SIGUSR1, SIGUSR2, SIGXFSZ, SIGXCPU})
        ::sigaction(sig, &action, nullptr);
}

// The nice value root's terminal runs the road with: a program started for the person must not
// keep it.
constexpr int kRootNice = 3;
// The key root's session keyring holds while the road runs: a program of the person's that finds
// it (possesses it) holds root's keyring.
constexpr char kRootKeyDescription[] = "hostile-root-key";
constexpr char kRootKeySecret[] = "root's session secret";

enum class Swap { None, AtRemoval, AfterMkdir, AfterMkdirIn, AfterRenameTo, AtReopen, AfterCreateIn };

const long kRemovalCalls[] = {SYS_unlink, SYS_unlinkat, SYS_rmdir, SYS_rename, SYS_renameat, SYS_renameat2};
const long kMkdirCalls[] = {SYS_mkdir, SYS_mkdirat};
const long kRenameCalls[] = {SYS_rename, SYS_renameat, SYS_renameat2};
const long kOpenCalls[] = {SYS_open, SYS_openat, SYS_creat, 437 /* openat2 */};

// The calls of the swap stop the traced road; anything else goes on.
bool TraceCalls(Swap swap) {
    std::vector<long> calls;
    if (swap == Swap::AtRemoval) calls.assign(std::begin(kRemovalCalls), std::end(kRemovalCalls));
    if (swap == Swap::AfterMkdir || swap == Swap::AfterMkdirIn) calls.assign(std::begin(kMkdirCalls), std::end(kMkdirCalls));
    if (swap == Swap::AfterRenameTo) calls.assign(std::begin(kRenameCalls), std::end(kRenameCalls));
    if (swap == Swap::AtReopen || swap == Swap::AfterCreateIn) calls.assign(std::begin(kOpenCalls), std::end(kOpenCalls));
    std::vector<struct sock_filter> filter = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
    };
    for (size_t i = 0; i < calls.size(); ++i)
        filter.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(calls[i]),
                                  static_cast<unsigned char>(calls.size() - i), 0));
    filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRACE));
    struct sock_fprog program = {static_cast<unsigned short>(filter.size()), filter.data()};
    return ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

std::string ReadString(pid_t tid, unsigned long long address) {
    char buffer[4096];
    struct iovec local = {buffer, sizeof buffer - 1};
    struct iovec remote = {reinterpret_cast<void*>(address), sizeof buffer - 1};
    const ssize_t n = ::process_vm_readv(tid, &local, 1, &remote, 1, 0);
    if (n <= 0) return {};
    buffer[n] = '\0';
    return buffer;
}

// A path argument of the stopped call, made absolute through the folder descriptor it is relative to.
std::string Resolve(pid_t tid, long long dirfd, const std::string& path) {
    if (path.empty() || path[0] == '/') return path;
    const std::string link = dirfd == AT_FDCWD ? "/proc/" + std::to_string(tid) + "/cwd"
                                               : "/proc/" + std::to_string(tid) + "/fd/" + std::to_string(dirfd);
    char base[4096];
    const ssize_t n = ::readlink(link.c_str(), base, sizeof base - 1);
    if (n <= 0) return path;
    return std::string(base, static_cast<size_t>(n)) + "/" + path;
}

bool AtOrBelow(const std::string& path, const std::string& under) {
    return path.compare(0, under.size(), under) == 0 && (path.size() == under.size() || path[under.size()] == '/');
}

// What a stopped call names: its paths, and for an open its flags.
struct Call {
    std::vector<std::string> paths;
    long long flags = 0;
};

Call CallOf(pid_t tid) {
    struct user_regs_struct regs {};
    if (::ptrace(PTRACE_GETREGS, tid, nullptr, &regs) != 0) return {};
    const long long nr = static_cast<long long>(regs.orig_rax);
    const unsigned long long a[4] = {regs.rdi, regs.rsi, regs.rdx, regs.r10};
    auto at = [&](int dirfd, int path) { return Resolve(tid, static_cast<int>(a[dirfd]), ReadString(tid, a[path])); };
    auto plain = [&](int path) { return Resolve(tid, AT_FDCWD, ReadString(tid, a[path])); };
    switch (nr) {
        case SYS_unlink:
        case SYS_rmdir:
        case SYS_mkdir: return {{plain(0)}};
        case SYS_unlinkat:
        case SYS_mkdirat: return {{at(0, 1)}};
        case SYS_rename: return {{plain(0), plain(1)}};
        case SYS_renameat:
        case SYS_renameat2: return {{at(0, 1), at(2, 3)}};
        case SYS_open: return {{plain(0)}, static_cast<long long>(a[1])};
        case SYS_creat: return {{plain(0)}, O_CREAT | O_WRONLY | O_TRUNC};
        case SYS_openat: return {{at(0, 1)}, static_cast<long long>(a[2])};
        case 437: {
            // openat2: the flags are the first field of its open_how.
            unsigned long long flags = 0;
            struct iovec local = {&flags, sizeof flags};
            struct iovec remote = {reinterpret_cast<void*>(a[2]), sizeof flags};
            (void)::process_vm_readv(tid, &local, 1, &remote, 1, 0);
            return {{at(0, 1)}, static_cast<long long>(flags)};
        }
        default: return {};
    }
}

// The user's exchange; said to the harness ("S<entry>\n") when done.
void Exchange(const std::string& entry, const std::string& spare) {
    if (::syscall(SYS_renameat2, AT_FDCWD, entry.c_str(), AT_FDCWD, spare.c_str(), RENAME_EXCHANGE) == 0 ||
        ::rename(spare.c_str(), entry.c_str()) == 0)
        Say("S" + entry + "\n");
}

bool DirectlyIn(const std::string& path, const std::string& folder) {
    const size_t slash = path.rfind('/');
    return slash != std::string::npos && slash + 1 < path.size() && path.compare(0, slash, folder) == 0 &&
           slash == folder.size();
}

// A program started as a fresh login starts it, for the harness's own check.
int StartAsPerson(uid_t uid, gid_t gid, char** program) {
    if (::setsid() < 0 || ::syscall(SYS_keyctl, KEYCTL_JOIN_SESSION_KEYRING, nullptr) < 0) return 121;
    if (::setpriority(PRIO_PROCESS, 0, 0) != 0) return 122;
    const gid_t groups[1] = {gid};
    if (::setgroups(1, groups) != 0 || ::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0) return 123;
    ::umask(022);
    const int null = ::open("/dev/null", O_RDWR);
    if (null < 0 || ::dup2(null, 0) < 0 || ::dup2(null, 1) < 0 || ::dup2(null, 2) < 0) return 124;
    if (null > 2) ::close(null);
    ::syscall(SYS_close_range, 3, ~0U, 0);
    ::execv(program[0], program);
    return 127;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 5 && std::strcmp(argv[1], "--start-as-person") == 0 && std::strcmp(argv[4], "--") == 0)
        return StartAsPerson(static_cast<uid_t>(std::atol(argv[2])), static_cast<gid_t>(std::atol(argv[3])), argv + 5);
    std::string pty, under, entry, spare, prefix;
    Swap swap = Swap::None;
    int at = 1;
    if (at < argc) pty = argv[at++];
    if (at + 1 < argc && std::strcmp(argv[at], "--file-limit") == 0) {
        // The road's files stop there (the harness's own are not limited).
        struct rlimit limit {};
        ::getrlimit(RLIMIT_FSIZE, &limit);
        limit.rlim_cur = std::strtoull(argv[at + 1], nullptr, 10);
        if (limit.rlim_max != RLIM_INFINITY && limit.rlim_cur > limit.rlim_max) limit.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 119;
        at += 2;
    }
    if (at + 3 < argc && (std::strcmp(argv[at], "--swap-at-removal") == 0 || std::strcmp(argv[at], "--swap-after-mkdir") == 0 ||
                          std::strcmp(argv[at], "--swap-after-rename-to") == 0 ||
                          std::strcmp(argv[at], "--swap-after-create-in") == 0)) {
        swap = std::strcmp(argv[at], "--swap-at-removal") == 0       ? Swap::AtRemoval
               : std::strcmp(argv[at], "--swap-after-mkdir") == 0     ? Swap::AfterMkdir
               : std::strcmp(argv[at], "--swap-after-create-in") == 0 ? Swap::AfterCreateIn
                                                                        : Swap::AfterRenameTo;
        under = argv[at + 1];
        entry = argv[at + 2];
        spare = argv[at + 3];
        at += 4;
    } else if (at + 2 < argc && std::strcmp(argv[at], "--swap-after-mkdir-in") == 0) {
        swap = Swap::AfterMkdirIn;
        under = argv[at + 1];
        spare = argv[at + 2];
        at += 3;
    } else if (at + 4 < argc && std::strcmp(argv[at], "--swap-at-reopen") == 0) {
        swap = Swap::AtReopen;
        under = argv[at + 1];
        prefix = argv[at + 2];
        entry = argv[at + 3];
        spare = argv[at + 4];
        at += 5;
    }
    if (at >= argc || std::strcmp(argv[at], "--") != 0 || at + 1 >= argc) return 120;
    char** program = argv + at + 1;
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    SayFatalSignals();
    // What the road leaves behind comes to the leader, whatever session it is in.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    for (int fd = 3; fd <= 5; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    ::syscall(SYS_close_range, 6, ~0U, 0);

    if (::setsid() < 0) return 121;
    const int terminal = ::open(pty.c_str(), O_RDWR);
    if (terminal < 0 || ::ioctl(terminal, TIOCSCTTY, 0) != 0) return 122;
    if (::dup2(terminal, 0) < 0 || ::dup2(3, 1) < 0 || ::dup2(3, 2) < 0) return 123;
    if (terminal > 2) ::close(terminal);
    ::umask(0);
    // Root's login: a session keyring of its own with a secret in it, and a nice value of its own.
    const long keyring = ::syscall(SYS_keyctl, KEYCTL_JOIN_SESSION_KEYRING, nullptr);
    const long key = keyring < 0 ? -1
                                 : ::syscall(SYS_add_key, "user", kRootKeyDescription, kRootKeySecret,
                                             sizeof kRootKeySecret - 1, KEY_SPEC_SESSION_KEYRING);
    if (keyring < 0 || key < 0) Say("Froot's session keyring: " + std::string(std::strerror(errno)) + "\n");
    else Say("K" + std::to_string(keyring) + " " + std::to_string(key) + "\n");
    if (::setpriority(PRIO_PROCESS, 0, kRootNice) != 0) Say("Froot's nice value: " + std::string(std::strerror(errno)) + "\n");

    // The harness's check of its wait for the road: HOSTILE_LEADER_BEFORE_ROAD "stop" stops the
    // leader here, "work:<seconds>" keeps it busy that long (a slow start on a loaded machine).
    if (const char* before = std::getenv("HOSTILE_LEADER_BEFORE_ROAD"); before != nullptr) {
        if (std::strcmp(before, "stop") == 0) ::raise(SIGSTOP);
        if (std::strncmp(before, "work:", 5) == 0) {
            timespec start{}, now{};
            ::clock_gettime(CLOCK_MONOTONIC, &start);
            volatile unsigned long spin = 0;
            do {
                for (int i = 0; i < 100000; ++i) spin = spin + 1;
                ::clock_gettime(CLOCK_MONOTONIC, &now);
            } while (now.tv_sec - start.tv_sec < std::atol(before + 5));
        }
    }
    const bool trace = swap != Swap::None;
    const pid_t road = ::fork();
    if (road < 0) return 124;
    if (road == 0) {
        if (trace) {
            // A row that asked for the trace fails without it.
            if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) {
                Say("Fptrace: " + std::string(std::strerror(errno)) + "\n");
                ::_exit(125);
            }
            ::raise(SIGSTOP);
            if (!TraceCalls(swap)) {
                Say("Fseccomp: " + std::string(std::strerror(errno)) + "\n");
                ::_exit(126);
            }
        }
        ::execv(program[0], program);
        ::_exit(127);
    }
    Say("P" + std::to_string(road) + "\n");

    int status = 0;
    if (!trace) {
        while (::waitpid(road, &status, 0) < 0 && errno == EINTR) {
        }
    } else {
        bool swapped = false;
        bool ended = false;
        bool first = true;
        bool prefixSeen = false;
        pid_t awaitingExit = -1;  // the thread whose mkdir or rename is to end first
        std::string made;         // and the entry it makes
        while (!ended) {
            int st = 0;
            const pid_t tid = ::waitpid(-1, &st, __WALL);
            if (tid < 0) {
                if (errno == EINTR) continue;
                break;
            }
            if (WIFEXITED(st) || WIFSIGNALED(st)) {
                if (tid == road) {
                    status = st;
                    ended = true;
                }
                continue;
            }
            if (!WIFSTOPPED(st)) continue;
            int deliver = 0;
            auto request = PTRACE_CONT;
            const int event = st >> 16;
            if (first && tid == road) {
                first = false;
                ::ptrace(PTRACE_SETOPTIONS, road, nullptr,
                         PTRACE_O_TRACESECCOMP | PTRACE_O_TRACECLONE | PTRACE_O_TRACEFORK | PTRACE_O_TRACEVFORK |
                             PTRACE_O_TRACEEXEC | PTRACE_O_TRACESYSGOOD);
            } else if (event == PTRACE_EVENT_SECCOMP) {
                const Call call = swapped ? Call{} : CallOf(tid);
                if (swap == Swap::AfterRenameTo && call.paths.size() == 2 && call.paths[1] == under) {
                    // Seen again when the call ends.
                    awaitingExit = tid;
                    made = entry;
                    request = PTRACE_SYSCALL;
                }
                for (const std::string& path : call.paths) {
                    if (swap == Swap::AtRemoval && AtOrBelow(path, under)) {
                        // The user's exchange, at the moment the road removes or renames there.
                        Exchange(entry, spare);
                        swapped = true;
                    } else if ((swap == Swap::AfterMkdir && path == under) ||
                               (swap == Swap::AfterMkdirIn && DirectlyIn(path, under))) {
                        // Seen again when the call ends.
                        awaitingExit = tid;
                        made = swap == Swap::AfterMkdir ? entry : path;
                        request = PTRACE_SYSCALL;
                    } else if (swap == Swap::AfterCreateIn && awaitingExit < 0 &&
                               (((call.flags & O_CREAT) != 0 && DirectlyIn(path, under)) ||
                                ((call.flags & O_TMPFILE) == O_TMPFILE && path == under))) {
                        // Seen again when the call ends: the file is made, the road's next call not begun.
                        awaitingExit = tid;
                        made = entry;
                        request = PTRACE_SYSCALL;
                    } else if (swap == Swap::AtReopen && !prefixSeen && (call.flags & O_CREAT) != 0 &&
                               path.compare(0, prefix.size(), prefix) == 0) {
                        prefixSeen = true;
                    } else if (swap == Swap::AtReopen && prefixSeen && path == under) {
                        Exchange(entry, spare);
                        swapped = true;
                    }
                    if (swapped) break;
                }
            } else if (event == 0 && WSTOPSIG(st) == (SIGTRAP | 0x80)) {
                // The end of the mkdir or rename waited for: the folder is made or in place, the road's
                // next call not begun.
                struct user_regs_struct regs {};
                // (An open succeeds with a descriptor, the other calls with 0.)
                if (tid == awaitingExit && ::ptrace(PTRACE_GETREGS, tid, nullptr, &regs) == 0 &&
                    (swap == Swap::AfterCreateIn ? static_cast<long long>(regs.rax) >= 0 : static_cast<long long>(regs.rax) == 0) &&
                    !swapped) {
                    Exchange(made, spare);
                    swapped = true;
                }
                if (tid == awaitingExit) awaitingExit = -1;
            } else if (event == 0 && WSTOPSIG(st) != SIGSTOP && WSTOPSIG(st) != SIGTRAP) {
                deliver = WSTOPSIG(st);
            } else if (event == 0 && WSTOPSIG(st) == SIGSTOP) {
                // A new thread's or child's first stop; a real SIGSTOP is not expected.
            }
            ::ptrace(request, tid, nullptr, reinterpret_cast<void*>(static_cast<long>(deliver)));
        }
    }
    // Whether the road left programs behind (orphans come to this process): reaped ones do not count.
    int st = 0;
    pid_t left;
    while ((left = ::waitpid(-1, &st, WNOHANG | (trace ? __WALL : 0))) > 0)
        if (trace && WIFSTOPPED(st)) {
            ::ptrace(PTRACE_CONT, left, nullptr, nullptr);
            break;
        }
    Say("X" + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) + (left < 0 ? " alone" : " programs") +
        (WIFSIGNALED(status) ? " signal " + std::to_string(WTERMSIG(status)) : std::string()) + "\n");

    // Programs the road left behind (still traced, they go on) keep the session until released.
    for (;;) {
        struct pollfd release = {5, POLLIN, 0};
        if (trace) {
            int st = 0;
            pid_t tid;
            while ((tid = ::waitpid(-1, &st, __WALL | WNOHANG)) > 0)
                if (WIFSTOPPED(st))
                    ::ptrace(PTRACE_CONT, tid, nullptr,
                             reinterpret_cast<void*>(static_cast<long>(
                                 (st >> 16) == 0 && WSTOPSIG(st) != SIGSTOP && WSTOPSIG(st) != SIGTRAP &&
                                         WSTOPSIG(st) != (SIGTRAP | 0x80)
                                     ? WSTOPSIG(st)
                                     : 0)));
        }
        const int ready = ::poll(&release, 1, trace ? 10 : -1);
        if (ready < 0 && errno == EINTR) continue;
        if (ready != 0) {
            char c;
            if (::read(5, &c, 1) <= 0) break;
        }
    }
    return 0;
}
