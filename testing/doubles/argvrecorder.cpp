// Test double of an outside program (the installer, the desktop service, the desktop application,
// the setup tool): writes its arguments, one a line, to a file beside itself named after it with
// ".args" appended (the last run), appends them as one line, separated by tabs, to "<self>.runs"
// (every run), then exits with the number in "<self>.exit" when that file exists, else with 0.
#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <fstream>
#include <string>

int main(int argc, char** argv) {
    char self[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return 1;
    self[n] = '\0';
    const std::string base(self);
    const std::string target = base + ".args";
    const std::string partial = target + ".part";
    std::string line;
    {
        std::ofstream out(partial, std::ios::trunc);
        for (int i = 1; i < argc; ++i) {
            out << argv[i] << '\n';
            line += (i > 1 ? "\t" : "") + std::string(argv[i]);
        }
        if (!out) return 1;
    }
    // One write of the whole line, appended: runs that overlap do not mix their lines.
    line += '\n';
    const int runs = ::open((base + ".runs").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (runs < 0 || ::write(runs, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return 1;
    ::close(runs);
    if (::rename(partial.c_str(), target.c_str()) != 0) return 1;
    int code = 0;
    std::ifstream exitFile(base + ".exit");
    if (exitFile && (exitFile >> code)) return code;
    return 0;
}
