// The sign-in library's helper application, played from a script. It is started as
//   zoluhelper --caller=<name> --filepath=<script.json> [<mode>]
// and the script (JSON) says what it does, in this order:
//   "gate":        a FIFO it reads until end of file before anything else
//   "report":      a file (or FIFO) it writes {argv, cwd, pid, stdin, stdout, fds} to
//   "stderrBytes": how many bytes to write on standard error
//   "stdout":      the text to print on standard output
//   "exit":        its exit code (0 by default)
#include <dirent.h>
#include <fcntl.h>
#include <json/json.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace {

std::string LinkOf(const std::string& path) {
    char buf[PATH_MAX];
    ssize_t n = ::readlink(path.c_str(), buf, sizeof buf - 1);
    return n < 0 ? std::string() : std::string(buf, static_cast<size_t>(n));
}

bool WriteAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

Json::Value OpenDescriptors() {
    Json::Value fds(Json::arrayValue);
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) return fds;
    const int own = ::dirfd(dir);
    while (dirent* e = ::readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        int fd = std::atoi(e->d_name);
        if (fd > 2 && fd != own) fds.append(fd);
    }
    ::closedir(dir);
    return fds;
}

}  // namespace

int main(int argc, char** argv) {
    // Descriptors are listed before this process opens any of its own.
    Json::Value fds = OpenDescriptors();
    std::string scriptPath;
    for (int i = 1; i < argc; ++i)
        if (std::strncmp(argv[i], "--filepath=", 11) == 0) scriptPath = argv[i] + 11;
    std::ifstream in(scriptPath);
    Json::Value script;
    if (!in || !Json::parseFromStream(Json::CharReaderBuilder(), in, &script, nullptr)) {
        std::fprintf(stderr, "zoluhelper: no script\n");
        return 64;
    }
    if (script["gate"].isString()) {
        int gate = ::open(script["gate"].asCString(), O_RDONLY | O_CLOEXEC);
        char c;
        while (gate >= 0 && ::read(gate, &c, 1) > 0) {
        }
        if (gate >= 0) ::close(gate);
    }
    if (script["report"].isString()) {
        Json::Value report;
        for (int i = 0; i < argc; ++i)
            report["argv"].append(argv[i]);
        char cwd[PATH_MAX];
        report["cwd"] = ::getcwd(cwd, sizeof cwd) ? cwd : "";
        report["pid"] = static_cast<int>(::getpid());
        report["stdin"] = LinkOf("/proc/self/fd/0");
        report["stdout"] = LinkOf("/proc/self/fd/1");
        report["fds"] = fds;
        const std::string text = Json::writeString(Json::StreamWriterBuilder(), report);
        int out = ::open(script["report"].asCString(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (out >= 0) {
            WriteAll(out, text.data(), text.size());
            ::close(out);
        }
    }
    if (script["stderrBytes"].isUInt64()) {
        std::string chunk(65536, 'e');
        for (uint64_t left = script["stderrBytes"].asUInt64(); left > 0;) {
            size_t n = left < chunk.size() ? static_cast<size_t>(left) : chunk.size();
            if (!WriteAll(2, chunk.data(), n)) break;
            left -= n;
        }
    }
    if (script["stdout"].isString()) {
        const std::string text = script["stdout"].asString();
        WriteAll(1, text.data(), text.size());
    }
    return script["exit"].asInt();
}
