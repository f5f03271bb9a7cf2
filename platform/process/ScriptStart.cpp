#include "platform/process/ScriptStart.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/homefiles/ProgramAtPath.h"
#include "platform/homefiles/ShownPath.h"

namespace lumaris::platform {
namespace {

bool SpaceOrTab(char c) {
    return c == ' ' || c == '\t';
}

// The first bytes of the open file fd (O_PATH will do: it is read through its own descriptor's
// link), at most kScriptLineBound. false with errno when it cannot be opened for reading or read.
bool ReadHead(int fd, std::string& head, bool& unreadable) {
    unreadable = false;
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    const int file = ::open(self.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (file < 0) {
        unreadable = true;
        return false;
    }
    head.assign(kScriptLineBound, '\0');
    size_t have = 0;
    while (have < head.size()) {
        const ssize_t n = ::read(file, head.data() + have, head.size() - have);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int error = errno;
            ::close(file);
            errno = error;
            return false;
        }
        if (n == 0) break;
        have += static_cast<size_t>(n);
    }
    ::close(file);
    head.resize(have);
    return true;
}

bool Refuse(std::string& why, const std::string& text, int error) {
    why = text;
    errno = error;
    return false;
}

}  // namespace

ScriptLine ParseScriptLine(const std::string& head) {
    ScriptLine line;
    if (head.size() < 2 || head[0] != '#' || head[1] != '!') return line;
    line.script = true;
    const std::string bytes = head.substr(0, kScriptLineBound);
    size_t end = bytes.find_first_of(std::string("\n\0", 2));
    if (end != std::string::npos && bytes[end] == '\0') {
        line.refusal = "its #! line holds a NUL byte";
        return line;
    }
    if (end == std::string::npos) {
        if (bytes.size() < kScriptLineBound) {
            end = bytes.size();  // the whole file is the line
        } else {
            // The kernel reads one byte less than it holds, and runs the line only when the
            // interpreter's name ends within it.
            end = kScriptLineBound - 1;
            const size_t name = bytes.find_first_not_of(" \t", 2);
            if (name >= end || bytes.find_first_of(" \t", name) >= end) {
                line.refusal = "its #! line is longer than " + std::to_string(kScriptLineBound - 1) +
                               " bytes with no end to the interpreter's name";
                return line;
            }
        }
    }
    while (end > 2 && SpaceOrTab(bytes[end - 1]))
        --end;
    size_t name = 2;
    while (name < end && SpaceOrTab(bytes[name]))
        ++name;
    if (name >= end) {
        line.refusal = "its #! line names no interpreter";
        return line;
    }
    size_t separator = name;
    while (separator < end && !SpaceOrTab(bytes[separator]))
        ++separator;
    line.interpreter = bytes.substr(name, separator - name);
    size_t argument = separator;
    while (argument < end && SpaceOrTab(bytes[argument]))
        ++argument;
    if (argument < end) line.argument = bytes.substr(argument, end - argument);
    return line;
}

ProgramStart::~ProgramStart() {
    if (program >= 0) ::close(program);
    for (int fd : scripts)
        ::close(fd);
}

bool ResolveStart(int programFd, const std::vector<std::string>& argv,
                  const std::optional<homefiles::Owner>& runAs, ProgramStart& start, std::string& why) {
    start.argv = argv;
    start.program = ::fcntl(programFd, F_DUPFD_CLOEXEC, 3);
    if (start.program < 0)
        return Refuse(why, std::string("no descriptor for the program: ") + std::strerror(errno), errno);
    // The script and the interpreters on the way to the one refused, for why.
    std::string chain = homefiles::ShownPath(argv.empty() ? std::string() : argv[0]);
    for (int depth = 0;; ++depth) {
        std::string head;
        bool unreadable = false;
        if (!ReadHead(start.program, head, unreadable)) {
            // What this process may not read is started as it is: the kernel runs no script whose
            // descriptor closes on exec.
            if (unreadable) return true;
            return Refuse(why, chain + ": cannot be read: " + std::strerror(errno), errno);
        }
        const ScriptLine line = ParseScriptLine(head);
        if (!line.script) return true;
        if (!line.refusal.empty()) return Refuse(why, chain + ": " + line.refusal, ENOEXEC);
        const std::string interpreter = homefiles::ShownPath(line.interpreter);
        chain += ": its interpreter " + interpreter;
        if (depth >= kScriptDepth)
            return Refuse(why, chain + ": more than " + std::to_string(kScriptDepth) + " scripts deep",
                          ELOOP);
        if (line.interpreter.front() != '/')
            return Refuse(why,
                          chain + ": not an absolute path (it would be looked for from the working folder)",
                          EPERM);
        std::string reason;
        const int opened = homefiles::OpenProgramAtPath(line.interpreter, runAs, &reason);
        if (opened < 0) {
            const int error = errno;
            // The walk's reason names the path when the interpreter itself was refused.
            const std::string prefix = interpreter + ": ";
            if (reason.compare(0, prefix.size(), prefix) == 0) reason.erase(0, prefix.size());
            return Refuse(why, chain + ": " + (reason.empty() ? std::strerror(error) : reason), error);
        }
        struct stat st {};
        if (::fstat(opened, &st) != 0 || !S_ISREG(st.st_mode)) {
            ::close(opened);
            return Refuse(why, chain + ": not a regular file", EACCES);
        }
        // The script is read by its interpreter through /dev/fd/<n>; the interpreter is what runs.
        start.scripts.push_back(start.program);
        start.program = opened;
        if (start.program < 3) {
            start.program = ::fcntl(opened, F_DUPFD_CLOEXEC, 3);
            ::close(opened);
            if (start.program < 0)
                return Refuse(why, std::string("no descriptor for the interpreter: ") + std::strerror(errno),
                              errno);
        }
        std::vector<std::string> next{line.interpreter};
        if (line.argument) next.push_back(*line.argument);
        next.push_back("/dev/fd/" + std::to_string(start.scripts.back()));
        next.insert(next.end(), start.argv.begin() + (start.argv.empty() ? 0 : 1), start.argv.end());
        start.argv = std::move(next);
    }
}

}  // namespace lumaris::platform
