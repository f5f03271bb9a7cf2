// Test double of a program started for a person: `person_probe <file>` records how it was started
// into <file> (written as <file>.part, then renamed), one item a line:
//   ids <uid> <gid>            real user and group ids
//   groups <gid> ...           supplementary groups, ascending
//   home <HOME>
//   session own | session <sid> of <pid>
//   terminal none | terminal <tty_nr> (/dev/tty opens|refused)
//   fd <n> <where it leads>    every open descriptor, ascending
//   umask <octal>
//   signals blocked <mask> ignored <mask>   as /proc/self/status gives them
//   folder <working folder>
//   keyring empty | keyring <n> keys | keyring none   its session keyring
//   nice <n>
//   locale none | locale <NAME=value> ...   LANG, LANGUAGE and LC_* of its environment, sorted
// With --key=<serial>: "key read" or "key refused", whether it can read that key. With --limits:
//   limits fsize <soft> nofile <soft> rtprio <hard>   ("inf" for no limit)
// With --scheduling:
//   policy other|fifo|rr|batch|idle|<n>[+reset] io besteffort|realtime|idle personality <hex>
//   cpus <n,n,...> oom <oom_score_adj>            (io besteffort: best effort or by nice)
// With --state:
//   caps inh <hex> prm <hex> eff <hex> amb <hex> securebits <n>   as /proc/self/status gives them
//   timerslack <ns> thp on|off                    (thp off: turned off for the process)
// With --login:
//   loginuid <n> root refused|taken   its audit login id, and whether it could make root's (0) its own
// and exits with 0 (1 when it could not record).
#include <dirent.h>
#include <fcntl.h>
#include <linux/ioprio.h>
#include <linux/keyctl.h>
#include <sched.h>
#include <sys/personality.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string ReadText(const char* path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The session id and tty_nr of /proc/self/stat (fields 6 and 7, after the command in parentheses).
void SessionAndTerminal(long& session, long& terminal) {
    const std::string stat = ReadText("/proc/self/stat");
    const size_t close = stat.rfind(')');
    std::istringstream rest(close == std::string::npos ? std::string() : stat.substr(close + 1));
    std::string state;
    long ppid = 0, group = 0;
    session = -1;
    terminal = -1;
    rest >> state >> ppid >> group >> session >> terminal;
}

// The value of a /proc/self/status line ("Umask:", "SigBlk:", ...).
std::string Status(const std::string& key) {
    std::istringstream status(ReadText("/proc/self/status"));
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(key, 0) == 0) return line.substr(line.find_first_not_of(" \t", key.size()));
    return "unknown";
}

std::vector<std::string> Descriptors() {
    std::vector<std::pair<int, std::string>> found;
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir) return {"unreadable"};
    const int own = ::dirfd(dir);
    while (dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        const int fd = std::atoi(entry->d_name);
        if (fd == own) continue;
        char target[PATH_MAX];
        const std::string link = std::string("/proc/self/fd/") + entry->d_name;
        const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
        found.emplace_back(fd, n > 0 ? std::string(target, static_cast<size_t>(n)) : "?");
    }
    ::closedir(dir);
    std::sort(found.begin(), found.end());
    std::vector<std::string> lines;
    for (const auto& [fd, target] : found)
        lines.push_back("fd " + std::to_string(fd) + " " + target);
    return lines;
}

// The keys linked in the session keyring, without making one when there is none.
std::string SessionKeyring() {
    const long id = ::syscall(SYS_keyctl, KEYCTL_GET_KEYRING_ID, KEY_SPEC_SESSION_KEYRING, 0);
    if (id < 0) return "none";
    char buf[4096];
    const long n = ::syscall(SYS_keyctl, KEYCTL_READ, id, buf, sizeof buf);
    if (n < 0) return std::string("unreadable (") + std::strerror(errno) + ")";
    if (n == 0) return "empty";
    return std::to_string(n / 4) + " keys";
}

std::string KeyRead(long serial) {
    char buf[256];
    return ::syscall(SYS_keyctl, KEYCTL_READ, serial, buf, sizeof buf) >= 0 ? "read" : "refused";
}

std::string Limit(rlim_t value) {
    return value == RLIM_INFINITY ? std::string("inf") : std::to_string(value);
}

std::string Limits() {
    std::string out = "limits";
    const std::pair<const char*, __rlimit_resource> kinds[] = {
        {"fsize", RLIMIT_FSIZE}, {"nofile", RLIMIT_NOFILE}, {"rtprio", RLIMIT_RTPRIO}};
    for (const auto& [name, resource] : kinds) {
        rlimit limit{};
        ::getrlimit(resource, &limit);
        out += std::string(" ") + name + " " + Limit(resource == RLIMIT_RTPRIO ? limit.rlim_max : limit.rlim_cur);
    }
    return out;
}

// The scheduling policy, I/O class, execution domain, CPUs and out-of-memory score it runs with.
std::string Scheduling() {
    std::ostringstream out;
    const int policy = ::sched_getscheduler(0);
    const char* names[] = {"other", "fifo", "rr", "batch", "4", "idle", "deadline"};
    const int plain = policy & ~SCHED_RESET_ON_FORK;
    out << "policy " << (plain >= 0 && plain < 7 ? names[plain] : std::to_string(plain))
        << (policy >= 0 && (policy & SCHED_RESET_ON_FORK) ? "+reset" : "");
    const long io = ::syscall(SYS_ioprio_get, IOPRIO_WHO_PROCESS, 0);
    const long ioClass = io < 0 ? -1 : IOPRIO_PRIO_CLASS(io);
    out << " io "
        << (ioClass == IOPRIO_CLASS_RT     ? "realtime"
            : ioClass == IOPRIO_CLASS_IDLE ? "idle"
            : ioClass < 0                  ? "unknown"
                                           : "besteffort");
    char domain[16];
    std::snprintf(domain, sizeof domain, "%#x", static_cast<unsigned>(::personality(0xffffffff)));
    out << " personality " << domain << " cpus";
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    const char* separator = " ";
    if (::sched_getaffinity(0, sizeof cpus, &cpus) == 0) {
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
            if (!CPU_ISSET(cpu, &cpus)) continue;
            out << separator << cpu;
            separator = ",";
        }
    }
    std::string oom = ReadText("/proc/self/oom_score_adj");
    while (!oom.empty() && oom.back() == '\n')
        oom.pop_back();
    out << " oom " << oom;
    return out.str();
}

// Its audit login id and whether it can make it root's, as a program might to pass for root's login.
std::string Login() {
    std::string id = ReadText("/proc/self/loginuid");
    while (!id.empty() && id.back() == '\n')
        id.pop_back();
    bool taken = false;
    const int fd = ::open("/proc/self/loginuid", O_WRONLY | O_CLOEXEC);
    if (fd >= 0) {
        taken = ::write(fd, "0", 1) == 1;
        ::close(fd);
    }
    return "loginuid " + id + " root " + (taken ? "taken" : "refused");
}

// Its capability sets, timer slack and whether transparent huge pages are turned off for it.
std::string State() {
    std::ostringstream out;
    out << "caps inh " << Status("CapInh:") << " prm " << Status("CapPrm:") << " eff " << Status("CapEff:")
        << " amb " << Status("CapAmb:") << " securebits " << ::prctl(PR_GET_SECUREBITS, 0, 0, 0, 0) << "\n";
    const int thp = ::prctl(PR_GET_THP_DISABLE, 0, 0, 0, 0);
    out << "timerslack " << ::prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0) << " thp "
        << (thp == 0 ? "on" : thp > 0 ? "off" : "unknown");
    return out.str();
}

std::string Locale() {
    std::vector<std::string> found;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        const std::string entry = *e;
        if (entry.rfind("LC_", 0) == 0 || entry.rfind("LANG=", 0) == 0 || entry.rfind("LANGUAGE=", 0) == 0)
            found.push_back(entry);
    }
    std::sort(found.begin(), found.end());
    std::string out = "locale";
    for (const auto& entry : found)
        out += " " + entry;
    return found.empty() ? out + " none" : out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 1;
    // Read before anything of the probe's own is opened.
    const std::vector<std::string> fds = Descriptors();
    std::ostringstream out;
    out << "ids " << ::getuid() << " " << ::getgid() << "\n";
    std::vector<gid_t> groups(static_cast<size_t>(std::max(::getgroups(0, nullptr), 0)));
    groups.resize(
        static_cast<size_t>(std::max(::getgroups(static_cast<int>(groups.size()), groups.data()), 0)));
    std::sort(groups.begin(), groups.end());
    out << "groups";
    for (gid_t g : groups)
        out << " " << g;
    out << "\n";
    const char* home = std::getenv("HOME");
    out << "home " << (home ? home : "") << "\n";
    long session = -1, terminal = -1;
    SessionAndTerminal(session, terminal);
    if (session == ::getpid()) {
        out << "session own\n";
    } else {
        out << "session " << session << " of " << ::getpid() << "\n";
    }
    const int tty = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (tty >= 0) ::close(tty);
    if (terminal == 0 && tty < 0) {
        out << "terminal none\n";
    } else {
        out << "terminal " << terminal << " (/dev/tty " << (tty >= 0 ? "opens" : "refused") << ")\n";
    }
    for (const auto& line : fds)
        out << line << "\n";
    out << "umask " << Status("Umask:") << "\n";
    out << "signals blocked " << Status("SigBlk:") << " ignored " << Status("SigIgn:") << "\n";
    char folder[PATH_MAX];
    out << "folder " << (::getcwd(folder, sizeof folder) ? folder : "?") << "\n";
    out << "keyring " << SessionKeyring() << "\n";
    errno = 0;
    const int nice = ::getpriority(PRIO_PROCESS, 0);
    out << "nice " << (errno == 0 ? std::to_string(nice) : "unknown") << "\n";
    out << Locale() << "\n";
    for (int i = 2; i < argc; ++i) {
        const std::string option = argv[i];
        if (option.rfind("--key=", 0) == 0) out << "key " << KeyRead(std::atol(option.c_str() + 6)) << "\n";
        if (option == "--limits") out << Limits() << "\n";
        if (option == "--scheduling") out << Scheduling() << "\n";
        if (option == "--state") out << State() << "\n";
        if (option == "--login") out << Login() << "\n";
    }
    const std::string target = argv[1];
    const std::string partial = target + ".part";
    {
        std::ofstream file(partial, std::ios::trunc);
        file << out.str();
        if (!file) return 1;
    }
    return std::rename(partial.c_str(), target.c_str()) == 0 ? 0 : 1;
}
