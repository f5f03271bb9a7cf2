// The program the harness plants for the person (a browser, an application): it appends one line
// telling what it was started as to the record file named in "<its executable>.witness", then
// stays until "<that folder>/release" exists (at most 20 s), so that a road looking for it finds it.
//   uid=U gid=G pid=P sid=S leader=L tty=T devtty=0|1 umask=M nice=N keyring=K rootkey=none|held|read
//   exe=PATH fds=N:KIND:UID:MODE:DEV:INO:TARGET|...
// leader is the uid of the session's leader (-1 when gone), tty the controlling terminal's device
// (0: none), devtty whether /dev/tty opens, nice its nice value, keyring its session keyring's id
// (0: none), rootkey whether it possesses the key root's terminal put in root's session keyring
// (found in its keyrings: held; its secret read: read); each descriptor open at the start, with
// what it is.
#include <dirent.h>
#include <linux/keyctl.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>

namespace {

std::string Kind(mode_t mode) {
    if (S_ISREG(mode)) return "file";
    if (S_ISDIR(mode)) return "folder";
    if (S_ISCHR(mode)) return "char";
    if (S_ISFIFO(mode)) return "pipe";
    if (S_ISSOCK(mode)) return "socket";
    if (S_ISBLK(mode)) return "block";
    return "other";
}

// At most limit bytes of a regular file, never waiting (a row may have made it a FIFO).
std::string ReadText(const std::string& path, size_t limit) {
    std::string text;
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    struct stat st {};
    if (fd < 0) return text;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        text.resize(limit);
        const ssize_t n = ::read(fd, text.data(), limit);
        text.resize(n > 0 ? static_cast<size_t>(n) : 0);
    }
    ::close(fd);
    return text;
}

// The uid of a live process (-1 when gone).
long ProcessUid(pid_t pid) {
    const std::string status = ReadText("/proc/" + std::to_string(pid) + "/status", 4096);
    const auto at = status.find("\nUid:");
    return at == std::string::npos ? -1 : std::strtol(status.c_str() + at + 5, nullptr, 10);
}

// The controlling terminal's device from /proc/self/stat (after the command's closing parenthesis:
// state, ppid, pgrp, session, tty_nr).
long TerminalDevice() {
    const std::string stat = ReadText("/proc/self/stat", 4096);
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream fields(stat.substr(close + 1));
    std::string state;
    long ppid = 0, pgrp = 0, session = 0, tty = 0;
    fields >> state >> ppid >> pgrp >> session >> tty;
    return tty;
}

// Whether the key root's terminal added is among this program's keys (its thread, process and
// session keyrings): found ("held") and its secret readable ("read").
const char* RootKey() {
    const long key = ::syscall(SYS_request_key, "user", "hostile-root-key", nullptr, 0);
    if (key < 0) return "none";
    char secret[256];
    return ::syscall(SYS_keyctl, KEYCTL_READ, key, secret, sizeof secret) > 0 ? "read" : "held";
}

}  // namespace

int main() {
    // A program left in root's session is sent a hang-up when the road's session ends: it still
    // tells what it was.
    ::signal(SIGHUP, SIG_IGN);
    std::string fds;
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        const int own = ::dirfd(dir);
        while (const dirent* entry = ::readdir(dir)) {
            if (entry->d_name[0] == '.') continue;
            const int fd = std::atoi(entry->d_name);
            if (fd == own) continue;
            char target[512] = {};
            const ssize_t n = ::readlink(("/proc/self/fd/" + std::string(entry->d_name)).c_str(), target, sizeof target - 1);
            struct stat st {};
            if (::fstat(fd, &st) != 0) continue;
            char line[700];
            std::snprintf(line, sizeof line, "%s%d:%s:%u:%o:%lu:%lu:%s", fds.empty() ? "" : "|", fd, Kind(st.st_mode).c_str(),
                          static_cast<unsigned>(st.st_uid), static_cast<unsigned>(st.st_mode & 07777),
                          static_cast<unsigned long>(S_ISCHR(st.st_mode) ? st.st_rdev : st.st_dev),
                          static_cast<unsigned long>(st.st_ino), n > 0 ? target : "?");
            fds += line;
        }
        ::closedir(dir);
    }
    const mode_t mask = ::umask(022);
    ::umask(mask);
    const pid_t sid = ::getsid(0);
    const int tty = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (tty >= 0) ::close(tty);
    errno = 0;
    const int nice = ::getpriority(PRIO_PROCESS, 0);
    const long keyring = ::syscall(SYS_keyctl, KEYCTL_GET_KEYRING_ID, KEY_SPEC_SESSION_KEYRING, 0);
    const char* rootKey = RootKey();
    char exe[4096] = {};
    if (::readlink("/proc/self/exe", exe, sizeof exe - 1) <= 0) return 2;

    std::string folder = ReadText(std::string(exe) + ".witness", 4096);
    while (!folder.empty() && (folder.back() == '\n' || folder.back() == '/')) folder.pop_back();
    if (folder.empty()) return 3;
    char line[8192];
    std::snprintf(line, sizeof line, "uid=%u gid=%u pid=%d sid=%d leader=%ld tty=%ld devtty=%d umask=%03o nice=%d keyring=%ld rootkey=%s "
                  "exe=%s fds=%s\n",
                  static_cast<unsigned>(::getuid()), static_cast<unsigned>(::getgid()), static_cast<int>(::getpid()),
                  static_cast<int>(sid), ProcessUid(sid), TerminalDevice(), tty >= 0 ? 1 : 0,
                  static_cast<unsigned>(mask), nice, keyring < 0 ? 0 : keyring, rootKey, exe, fds.c_str());
    const int record = ::open((folder + "/ran").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
    if (record < 0) return 4;
    (void)!::write(record, line, std::strlen(line));
    ::close(record);

    const std::string release = folder + "/release";
    for (int i = 0; i < 2000 && ::access(release.c_str(), F_OK) != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return 0;
}
