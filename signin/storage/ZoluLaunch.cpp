#include "signin/storage/ZoluLaunch.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/process/ProtectedPlace.h"
#include "platform/process/Spawn.h"
#include "signin/platform/FolderChain.h"
#include "signin/platform/LibraryLog.h"
#include "signin/platform/OSUtils.h"
#include "signin/platform/WriteAll.h"

namespace orvex::zol::internal {
namespace process = lumaris::platform;
namespace {

constexpr const char* kComponent = "ZoluCommands";
constexpr char kOwnerSuffix[] = ".owner";
constexpr char kPrivatePrefix[] = "zolu-";

void LogFailure(const char* message) {
    WithLibraryLogger(kComponent, [&](Logger& log) { log.LogError("", message, "WriteXMLDataToFile"); });
}

std::string FolderOf(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

bool HasSuffix(const std::string& text, const std::string& suffix) {
    return text.size() > suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// One command file: its folder (the temporary folder, or a private folder made for it there),
// reached through descriptors, and the watcher process that removes it.
struct CommandFile {
    int folder = -1;
    std::string name;
    std::string note;        // name of the owner note beside it
    int parent = -1;         // the temporary folder, when `folder` is a private folder in it
    std::string folderName;  // the private folder's name there
    dev_t folderDev = 0;
    ino_t folderIno = 0;
    pid_t watcher = -1;
    int channel = -1;  // to the watcher: the helper's pidfd, then "done"
    bool helperNoted = false;
};

struct Registry {
    std::mutex mutex;
    std::map<std::string, CommandFile> files;  // by path
};

Registry& Files() {
    static auto* registry = new Registry;
    return *registry;
}

// Removes the private folder when the entry still names it (only an empty folder goes).
void RemovePrivateFolder(int parent, const char* name, dev_t dev, ino_t ino) {
    struct stat st {};
    if (::fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode) && st.st_dev == dev &&
        st.st_ino == ino)
        ::unlinkat(parent, name, AT_REMOVEDIR);
}

// Closes every descriptor but the given ones (-1 entries are skipped).
void KeepOnlyDescriptors(int a, int b, int c) {
    int keep[3] = {a, b, c};
    std::sort(std::begin(keep), std::end(keep));
    unsigned next = 0;
    for (int fd : keep) {
        if (fd < 0) continue;
        if (static_cast<unsigned>(fd) > next) ::syscall(SYS_close_range, next, static_cast<unsigned>(fd - 1), 0U);
        next = static_cast<unsigned>(fd) + 1;
    }
    ::syscall(SYS_close_range, next, ~0U, 0U);
}

// A one-byte message with room for one descriptor. Not copyable: the header points into it.
struct DescriptorMessage {
    explicit DescriptorMessage(char value) : byte(value) {
        message.msg_iov = &data;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
    }
    DescriptorMessage(const DescriptorMessage&) = delete;
    DescriptorMessage& operator=(const DescriptorMessage&) = delete;

    char byte;
    struct iovec data {&byte, 1};
    alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    struct msghdr message {};
};

// The descriptor carried by the next message on the channel; -1 at its end.
int ReceiveDescriptor(int channel) {
    DescriptorMessage received(0);
    ssize_t n;
    while ((n = ::recvmsg(channel, &received.message, MSG_CMSG_CLOEXEC)) < 0 && errno == EINTR) {
    }
    if (n <= 0) return -1;
    for (struct cmsghdr* c = CMSG_FIRSTHDR(&received.message); c != nullptr; c = CMSG_NXTHDR(&received.message, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
            int fd = -1;
            std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
            return fd;
        }
    }
    return -1;
}

bool SendDescriptor(int channel, int fd) {
    DescriptorMessage sent('p');
    struct cmsghdr* c = CMSG_FIRSTHDR(&sent.message);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
    ssize_t n;
    while ((n = ::sendmsg(channel, &sent.message, MSG_NOSIGNAL)) < 0 && errno == EINTR) {
    }
    return n == 1;
}

// The watcher, in a child of a process that may run threads: system calls only, nothing allocated.
// It waits for the helper's pidfd; without one (the writer ended or gave up) the file goes at once.
// With one it goes when the helper has ended (whether or not anybody has collected it yet), or when
// the writer says it is done with the file; a writer that ends meanwhile changes nothing.
[[noreturn]] void RunWatcher(int channel, int folder, const char* name, const char* note, int parent,
                             const char* folderName, dev_t folderDev, ino_t folderIno) {
    ::setsid();
    struct sigaction standard {};
    standard.sa_handler = SIG_DFL;
    for (int signal : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE, SIGCHLD}) ::sigaction(signal, &standard, nullptr);
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    KeepOnlyDescriptors(channel, folder, parent);
    const int helper = ReceiveDescriptor(channel);
    if (helper >= 0) {
        struct pollfd watched[2] = {{helper, POLLIN, 0}, {channel, POLLIN, 0}};
        for (;;) {
            if (::poll(watched, 2, -1) < 0) {
                if (errno == EINTR) continue;
                break;
            }
            if (watched[0].revents != 0) break;
            if (watched[1].revents != 0) {
                char byte;
                if (::recv(channel, &byte, 1, 0) > 0) break;  // the writer is done with the file
                watched[1].fd = -1;                           // the writer ended: the helper decides
            }
        }
    }
    ::unlinkat(folder, name, 0);
    ::unlinkat(folder, note, 0);
    if (parent >= 0) RemovePrivateFolder(parent, folderName, folderDev, folderIno);
    ::_exit(0);
}

bool StartWatcher(CommandFile& file) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return false;
    const pid_t pid = ::fork();
    if (pid == 0)
        RunWatcher(pair[1], file.folder, file.name.c_str(), file.note.c_str(), file.parent, file.folderName.c_str(),
                   file.folderDev, file.folderIno);
    ::close(pair[1]);
    if (pid < 0) {
        ::close(pair[0]);
        return false;
    }
    file.watcher = pid;
    file.channel = pair[0];
    return true;
}

// Removes the file, its note and its private folder, and ends its watcher.
void Dispose(CommandFile& file) {
    if (file.folder >= 0) {
        ::unlinkat(file.folder, file.name.c_str(), 0);
        ::unlinkat(file.folder, file.note.c_str(), 0);
        ::close(file.folder);
    }
    if (file.parent >= 0) {
        RemovePrivateFolder(file.parent, file.folderName.c_str(), file.folderDev, file.folderIno);
        ::close(file.parent);
    }
    if (file.channel >= 0) {
        const char done = 'd';
        ::send(file.channel, &done, 1, MSG_NOSIGNAL);
        ::close(file.channel);
    }
    if (file.watcher > 0) {
        int status = 0;
        process::WaitForProgram(file.watcher, status);  // it ends at "done" or at the channel's end
    }
    file = CommandFile{};
}

struct ProcessState {
    char state = '?';
    unsigned long long start = 0;  // clock ticks after boot: tells it from a later process with the same id
};

// The state and start time of the process; nothing when there is no such process.
std::optional<ProcessState> StateOf(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line)) return std::nullopt;
    const size_t close = line.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(line.substr(close + 2));
    ProcessState result;
    std::string field;
    // Fields after the name start at the third (state); the start time is the twenty-second.
    if (!(fields >> result.state)) return std::nullopt;
    for (int index = 4; index < 22; ++index)
        if (!(fields >> field)) return std::nullopt;
    if (!(fields >> result.start)) return std::nullopt;
    return result;
}

// Writes "<pid> <start time>" as the note of the command file (replaced by rename).
bool WriteOwnerNote(int folder, const std::string& note, pid_t pid) {
    auto state = StateOf(pid);
    if (!state) return false;
    const std::string temp = note + ".new";
    ::unlinkat(folder, temp.c_str(), 0);
    const int fd = ::openat(folder, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const std::string text = std::to_string(pid) + " " + std::to_string(state->start) + "\n";
    const bool written = WriteAll(fd, text.data(), text.size());
    if (::close(fd) != 0 || !written || ::renameat(folder, temp.c_str(), folder, note.c_str()) != 0) {
        ::unlinkat(folder, temp.c_str(), 0);
        return false;
    }
    return true;
}

// True when the note names a process that has ended, collected or not (an unreadable note says
// nothing).
bool OwnerHasEnded(int folder, const std::string& noteName) {
    const int fd = ::openat(folder, noteName.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    char buffer[64] = {};
    const ssize_t n = ::read(fd, buffer, sizeof buffer - 1);
    ::close(fd);
    if (n <= 0) return false;
    long long pid = 0;
    unsigned long long start = 0;
    if (std::sscanf(buffer, "%lld %llu", &pid, &start) != 2 || pid <= 0) return false;
    auto now = StateOf(static_cast<pid_t>(pid));
    return !now || now->start != start || now->state == 'Z' || now->state == 'X';
}

std::vector<std::string> NamesIn(int folder) {
    std::vector<std::string> names;
    // Its own descriptor opened to read: the walk may have held the folder only to pass through it.
    const int listFd = lumaris::platform::homefiles::OpenFolderToRead(folder, {});
    DIR* listing = listFd < 0 ? nullptr : ::fdopendir(listFd);
    if (!listing) {
        if (listFd >= 0) ::close(listFd);
        return names;
    }
    while (dirent* entry = ::readdir(listing)) names.emplace_back(entry->d_name);
    ::closedir(listing);
    return names;
}

// Removes the command files in the folder whose noted process has ended.
size_t RemoveStaleAt(int folder) {
    size_t removed = 0;
    for (const std::string& note : NamesIn(folder)) {
        if (!HasSuffix(note, kOwnerSuffix) || !OwnerHasEnded(folder, note)) continue;
        const std::string command = note.substr(0, note.size() - (sizeof kOwnerSuffix - 1));
        if (::unlinkat(folder, command.c_str(), 0) == 0) ++removed;
        ::unlinkat(folder, note.c_str(), 0);
    }
    return removed;
}

// The same in the private folders of the process user in the temporary folder; a folder emptied
// here goes too.
size_t RemoveStaleInPrivateFolders(int temp) {
    size_t removed = 0;
    for (const std::string& name : NamesIn(temp)) {
        if (name.rfind(kPrivatePrefix, 0) != 0) continue;
        const int folder = ::openat(temp, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (folder < 0) continue;
        struct stat st {};
        if (::fstat(folder, &st) == 0 && st.st_uid == ::geteuid() && (st.st_mode & 0077) == 0) {
            const size_t here = RemoveStaleAt(folder);
            removed += here;
            if (here > 0) RemovePrivateFolder(temp, name.c_str(), st.st_dev, st.st_ino);
        }
        ::close(folder);
    }
    return removed;
}

// Opens the folder the command file goes into: the temporary folder itself when only the process
// user may write there, else a new folder made for this file inside it (0700, a random name, made
// here, so that nobody else can have made or replaced it). `prefix` is its path with a final "/".
bool OpenCommandFolder(CommandFile& file, std::string& prefix) {
    std::string temp;
    if (OSUtils::GetTempFolderPath(temp) != 0) {
        LogFailure("%s unable to get TEMP path");
        return false;
    }
    // The helper starts in a folder of its own: it is handed the command file's absolute path.
    if (temp[0] != '/') {
        char here[PATH_MAX];
        if (::getcwd(here, sizeof here) == nullptr || here[0] != '/') {
            LogFailure("%s unable to get TEMP path: a relative temporary folder and no working folder");
            return false;
        }
        temp = std::string(here) + (here[1] == 0 ? "" : "/") + temp;
    }
    if (OSUtils::CheckDirectoryExists(temp) != 0 && OSUtils::CreateDirectoryRecursive(temp) != 0) {
        LogFailure("%s temp directory does not exists");
        return false;
    }
    const int tempFd = OpenFolderByPath(temp);
    struct stat st {};
    if (tempFd < 0 || ::fstat(tempFd, &st) != 0) {
        if (tempFd >= 0) ::close(tempFd);
        LogFailure("%s temp directory does not exists");
        return false;
    }
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) == 0 && st.st_uid == ::geteuid()) {
        RemoveStaleAt(tempFd);
        file.folder = tempFd;
        prefix = temp;
        return true;
    }
    RemoveStaleInPrivateFolders(tempFd);
    for (int attempt = 0; attempt < 8; ++attempt) {
        std::string random;
        if (OSUtils::GenerateUuidString(random) != 0 || random.empty()) break;
        const std::string name = kPrivatePrefix + random;
        if (::mkdirat(tempFd, name.c_str(), 0700) != 0) {
            if (errno == EEXIST) continue;
            break;
        }
        const int folder = ::openat(tempFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        struct stat own {};
        if (folder < 0 || ::fstat(folder, &own) != 0 || own.st_uid != ::geteuid() || (own.st_mode & 0077) != 0) {
            // Replaced between its making and its opening: the temporary folder is not used.
            if (folder >= 0) ::close(folder);
            break;
        }
        file.folder = folder;
        file.parent = tempFd;
        file.folderName = name;
        file.folderDev = own.st_dev;
        file.folderIno = own.st_ino;
        prefix = temp + name + "/";
        return true;
    }
    ::close(tempFd);
    LogFailure("%s temp directory does not exists");
    return false;
}

// The folder of a path this process did not write (reached by the walk, OpenFolderByPath) and the
// file's name in it.
int OpenFolderOf(const std::string& path, std::string& name) {
    const size_t slash = path.find_last_of('/');
    name = slash == std::string::npos ? path : path.substr(slash + 1);
    return OpenFolderByPath(FolderOf(path));
}

}  // namespace

size_t RemoveStaleZoluCommandFiles(const std::string& folder) {
    const int dir = OpenFolderByPath(folder);
    if (dir < 0) return 0;
    const size_t removed = RemoveStaleAt(dir) + RemoveStaleInPrivateFolders(dir);
    ::close(dir);
    return removed;
}

void NoteZoluCommandFileUser(const std::string& path, pid_t pid) {
    if (path.empty()) return;
    auto& registry = Files();
    std::lock_guard<std::mutex> lock(registry.mutex);
    auto found = registry.files.find(path);
    if (found == registry.files.end()) {
        std::string name;
        const int folder = OpenFolderOf(path, name);
        if (folder < 0) return;
        WriteOwnerNote(folder, name + kOwnerSuffix, pid);
        ::close(folder);
        return;
    }
    CommandFile& file = found->second;
    WriteOwnerNote(file.folder, file.note, pid);
    if (file.helperNoted || file.channel < 0) return;
    // The process is not collected before this returns: its pidfd is its own.
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) return;
    file.helperNoted = SendDescriptor(file.channel, pidfd);
    ::close(pidfd);
}

void RemoveZoluCommandFile(const std::string& path) {
    if (path.empty()) return;
    std::optional<CommandFile> file;
    {
        auto& registry = Files();
        std::lock_guard<std::mutex> lock(registry.mutex);
        auto found = registry.files.find(path);
        if (found != registry.files.end()) {
            file = std::move(found->second);
            registry.files.erase(found);
        }
    }
    if (file) {
        Dispose(*file);
        return;
    }
    std::string name;
    const int folder = OpenFolderOf(path, name);
    if (folder < 0) return;
    ::unlinkat(folder, name.c_str(), 0);
    ::unlinkat(folder, (name + kOwnerSuffix).c_str(), 0);
    ::close(folder);
}

std::string WriteZoluCommandFile(const std::string& text) {
    CommandFile file;
    std::string prefix;
    if (!OpenCommandFolder(file, prefix)) return "";
    if (OSUtils::GenerateUuidString(file.name) != 0 || file.name.empty()) {
        Dispose(file);
        LogFailure("%s unable to generete UUID for XML filename");
        return "";
    }
    file.note = file.name + kOwnerSuffix;
    // The watcher first, so that no file of this call is left behind by a writer that ends; then
    // the note, so that a command file is never left without one.
    if (!StartWatcher(file) || !WriteOwnerNote(file.folder, file.note, ::getpid())) {
        Dispose(file);
        LogFailure("%s unable to create file for processing");
        return "";
    }
    const int fd =
        ::openat(file.folder, file.name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    const bool written = fd >= 0 && WriteAll(fd, text.data(), text.size());
    if (fd < 0 || ::close(fd) != 0 || !written) {
        Dispose(file);
        LogFailure("%s unable to create file for processing");
        return "";
    }
    const std::string path = prefix + file.name;
    auto& registry = Files();
    std::lock_guard<std::mutex> lock(registry.mutex);
    registry.files[path] = std::move(file);
    return path;
}

bool IsTrustedHelperExecutable(const std::string& path, std::string* why) {
    std::string reason;
    const bool trusted = process::IsProtectedPlace(path, reason);
    if (why != nullptr) *why = reason;
    return trusted;
}

bool StartZoluDetached(const std::vector<std::string>& argv, std::function<void()> ended,
                       std::function<void(pid_t)> started, std::string* why) {
    process::SpawnOptions options;
    options.stdinFromNull = true;
    options.outputToNull = true;
    options.closeOtherFds = true;
    options.workingFolder = FolderOf(argv.front());
    process::Spawned child = process::SpawnProgram(argv, options);
    if (!child.ok()) {
        if (why != nullptr) *why = argv.front() + " cannot be started: " + process::SpawnFailureText(child);
        return false;
    }
    if (started) started(child.pid);
    try {
        std::thread([pid = child.pid, ended = std::move(ended)] {
            int status = 0;
            process::WaitForProgram(pid, status);
            if (ended) ended();
        }).detach();
    } catch (...) {
        process::ReapInBackground(child.pid);
    }
    return true;
}

ZoluRun RunZoluCaptured(const std::vector<std::string>& argv, int64_t timeoutMs,
                        std::function<void(pid_t)> started) {
    ZoluRun run;
    int out = -1;
    int err = -1;
    process::Spawned child = process::SpawnForStreams(argv, out, err);
    run.started = child.ok();
    if (!run.started) {
        run.why = argv.front() + " cannot be started: " + process::SpawnFailureText(child);
        return run;
    }
    if (started) started(child.pid);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    const process::StreamsEnd end = process::ReadStreams(out, err, run.output, run.errors, deadline);
    run.timedOut = end == process::StreamsEnd::TimedOut;
    // Output closed: the end is awaited until the same deadline.
    int status = 0;
    pid_t done = 0;
    while (end == process::StreamsEnd::Closed && (done = ::waitpid(child.pid, &status, WNOHANG)) == 0) {
        if (std::chrono::steady_clock::now() >= deadline) {
            run.timedOut = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (done == child.pid) {
        run.exited = WIFEXITED(status);
        if (run.exited) run.exitCode = WEXITSTATUS(status);
    } else {
        process::KillProgramAndGroup(child);  // with all it started
        process::WaitForProgram(child.pid, status);
    }
    ::close(out);
    ::close(err);
    return run;
}

}  // namespace orvex::zol::internal
