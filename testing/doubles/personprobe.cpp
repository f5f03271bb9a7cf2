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
// and exits with 0 (1 when it could not record).
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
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
    const std::string target = argv[1];
    const std::string partial = target + ".part";
    {
        std::ofstream file(partial, std::ios::trunc);
        file << out.str();
        if (!file) return 1;
    }
    return std::rename(partial.c_str(), target.c_str()) == 0 ? 0 : 1;
}
