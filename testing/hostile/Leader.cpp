// Starts a road as root starts it from an interactive terminal: in a session of its own whose
// controlling terminal is the harness's pty, standard output and error a root-only file, umask 000,
// files limited as asked.
//   hostile_leader PTY [--file-limit BYTES] [--swap-at-removal UNDER ENTRY SPARE] -- PROGRAM ARG...
// Descriptors from the harness: 3 the output file, 4 where the road's pid ("P<pid>\n") and its end
// ("X<exit code> alone|programs\n": -1 for a signal; whether programs it started live on) are
// written, 5 read until the harness closes it: the session
// (and its terminal) lasts until then, so that a program left in it is still in it when it records.
// With --swap-at-removal the road is traced (seccomp): at its first removal or rename of a path at
// or below UNDER, ENTRY is exchanged with SPARE (a link of the user's) before the call goes on.
#include <fcntl.h>
#include <linux/audit.h>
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
#include <string>
#include <vector>

namespace {

void Say(const std::string& text) { (void)!::write(4, text.data(), text.size()); }

// Every removal and rename stops the traced road; anything else goes on.
bool TraceRemovals() {
    struct sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_unlink, 6, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_unlinkat, 5, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_rmdir, 4, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_rename, 3, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_renameat, 2, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_renameat2, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRACE),
    };
    struct sock_fprog program = {static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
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

// The paths a stopped removal or rename names.
std::vector<std::string> PathsOf(pid_t tid) {
    struct user_regs_struct regs {};
    if (::ptrace(PTRACE_GETREGS, tid, nullptr, &regs) != 0) return {};
    const long long nr = static_cast<long long>(regs.orig_rax);
    const unsigned long long a[4] = {regs.rdi, regs.rsi, regs.rdx, regs.r10};
    switch (nr) {
        case SYS_unlink:
        case SYS_rmdir: return {Resolve(tid, AT_FDCWD, ReadString(tid, a[0]))};
        case SYS_unlinkat: return {Resolve(tid, static_cast<int>(a[0]), ReadString(tid, a[1]))};
        case SYS_rename:
            return {Resolve(tid, AT_FDCWD, ReadString(tid, a[0])), Resolve(tid, AT_FDCWD, ReadString(tid, a[1]))};
        case SYS_renameat:
        case SYS_renameat2:
            return {Resolve(tid, static_cast<int>(a[0]), ReadString(tid, a[1])),
                    Resolve(tid, static_cast<int>(a[2]), ReadString(tid, a[3]))};
        default: return {};
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::string pty, under, entry, spare;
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
    if (at + 3 < argc && std::strcmp(argv[at], "--swap-at-removal") == 0) {
        under = argv[at + 1];
        entry = argv[at + 2];
        spare = argv[at + 3];
        at += 4;
    }
    if (at >= argc || std::strcmp(argv[at], "--") != 0 || at + 1 >= argc) return 120;
    char** program = argv + at + 1;
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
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

    const bool trace = !under.empty();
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
            if (!TraceRemovals()) {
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
            const int event = st >> 16;
            if (first && tid == road) {
                first = false;
                ::ptrace(PTRACE_SETOPTIONS, road, nullptr,
                         PTRACE_O_TRACESECCOMP | PTRACE_O_TRACECLONE | PTRACE_O_TRACEFORK | PTRACE_O_TRACEVFORK |
                             PTRACE_O_TRACEEXEC);
            } else if (event == PTRACE_EVENT_SECCOMP) {
                if (!swapped)
                    for (const std::string& path : PathsOf(tid))
                        if (AtOrBelow(path, under)) {
                            // The user's exchange, at the moment the road removes or renames there.
                            if (::syscall(SYS_renameat2, AT_FDCWD, entry.c_str(), AT_FDCWD, spare.c_str(),
                                          RENAME_EXCHANGE) != 0)
                                ::rename(spare.c_str(), entry.c_str());
                            swapped = true;
                            break;
                        }
            } else if (event == 0 && WSTOPSIG(st) != SIGSTOP && WSTOPSIG(st) != SIGTRAP) {
                deliver = WSTOPSIG(st);
            } else if (event == 0 && WSTOPSIG(st) == SIGSTOP) {
                // A new thread's or child's first stop; a real SIGSTOP is not expected.
            }
            ::ptrace(PTRACE_CONT, tid, nullptr, reinterpret_cast<void*>(static_cast<long>(deliver)));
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
    Say("X" + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) + (left < 0 ? " alone" : " programs") + "\n");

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
                                 (st >> 16) == 0 && WSTOPSIG(st) != SIGSTOP && WSTOPSIG(st) != SIGTRAP ? WSTOPSIG(st) : 0)));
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
