// The sign-in library's helper application, played from a script. It is started as
//   zoluhelper --caller=<name> --<mode> --filepath=<command file>
// and the script (JSON, in the file that ZOLUHELPER_SCRIPT names; none: all defaults) says what it
// does, in this order:
//   "gate":        a FIFO it reads until end of file before anything else
//   "report":      a file (or FIFO) it writes {argv, cwd, pid, stdin, stdout, fds, commandFile,
//                  command, commandMode} to (the command file's text and permission bits)
//   "stderrBytes": how many bytes to write on standard error
//   "crash":       true: it ends by SIGABRT here
//   "stdout":      the text to print on standard output; without it the storage modes
//                  (--getitemfromstorage, --savetostorage, --deleteitemfromstorage) are answered
//                  from the folder "store" (one file per resource name and key): status 0, or 8
//                  for an item that is not there
//   "exit":        its exit code (0 by default)
#include <dirent.h>
#include <fcntl.h>
#include <json/json.h>
#include <pugixml.hpp>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/ownfiles/ProgramStart.h"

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

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The storage modes against the folder: the answer in the form the library reads.
std::string AnswerFromStore(const std::string& folder, const std::string& mode, const std::string& command) {
    const std::string sep = "@KeyChainSeparator@";
    pugi::xml_document doc;
    if (!doc.load_string(command.c_str(), pugi::parse_default | pugi::parse_ws_pcdata)) return "";
    pugi::xml_node root = doc.child("ZOLUInfo");
    std::string name = std::string(root.child_value("resourcename")) + "@" + root.child_value("key");
    for (char& c : name)
        if (c == '/') c = '_';
    const std::string item = folder + "/" + name;
    if (mode == "--getitemfromstorage") {
        std::ifstream in(item, std::ios::binary);
        if (!in) return "8" + sep + "\n";
        return "0" + sep + ReadAll(item);  // the single form: the data follows the marker
    }
    if (mode == "--savetostorage") {
        std::ofstream out(item, std::ios::binary | std::ios::trunc);
        out << root.child_value("data");
        return (out ? "0" : "1") + sep + "\n";
    }
    if (mode == "--deleteitemfromstorage") return (::unlink(item.c_str()) == 0 ? "0" : "8") + sep + "\n";
    return "";
}

}  // namespace

int main(int argc, char** argv) {
    lumaris::platform::ownfiles::StartProgram();
    // Descriptors are listed before this process opens any of its own.
    Json::Value fds = OpenDescriptors();
    std::string commandFile;
    std::string mode;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--filepath=", 11) == 0)
            commandFile = argv[i] + 11;
        else if (std::strncmp(argv[i], "--caller=", 9) != 0 && std::strncmp(argv[i], "--", 2) == 0)
            mode = argv[i];
    }
    Json::Value script(Json::objectValue);
    if (const char* scriptPath = std::getenv("ZOLUHELPER_SCRIPT"); scriptPath != nullptr && *scriptPath != 0) {
        std::ifstream in(scriptPath);
        if (!in || !Json::parseFromStream(Json::CharReaderBuilder(), in, &script, nullptr)) {
            std::fprintf(stderr, "zoluhelper: no script\n");
            return 64;
        }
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
        report["commandFile"] = commandFile;
        report["command"] = commandFile.empty() ? std::string() : ReadAll(commandFile);
        struct stat st {};
        report["commandMode"] = ::lstat(commandFile.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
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
    if (script["crash"].asBool()) ::abort();
    if (script["stdout"].isString()) {
        const std::string text = script["stdout"].asString();
        WriteAll(1, text.data(), text.size());
    } else if (script["store"].isString()) {
        const std::string text = AnswerFromStore(script["store"].asString(), mode, ReadAll(commandFile));
        WriteAll(1, text.data(), text.size());
    }
    return script["exit"].asInt();
}
