#include "foundation/ProcessUtils.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <thread>

#include "foundation/BundleUtils.h"
#include "foundation/CryptUtils.h"
#include "foundation/FileUtils.h"
#include "foundation/FoundationLog.h"
#include "foundation/XmlDocument.h"
#include "platform/bundle/MainBundle.h"
#include "platform/folders/Profile.h"
#include "platform/homefiles/FileAtPath.h"
#include "platform/homefiles/HomeFiles.h"
#include "platform/homefiles/ProgramAtPath.h"
#include "platform/homefiles/ShownPath.h"
#include "platform/plist/Plist.h"
#include "platform/process/ProcessTable.h"
#include "platform/process/Spawn.h"

namespace {

constexpr const char* kTag = "ProcessUtils";
constexpr auto kBringToFrontSearch = std::chrono::milliseconds(5000);
constexpr auto kBringToFrontPoll = std::chrono::milliseconds(10);

std::atomic<int64_t> g_personWaitBoundMs{0};

std::chrono::milliseconds PersonWaitBound() {
    const int64_t ms = g_personWaitBoundMs.load();
    return ms > 0 ? std::chrono::milliseconds(ms) : ProcessUtils::kPersonWaitBound;
}

using lumaris::platform::Person;
using lumaris::platform::Spawned;
using lumaris::platform::SpawnFailure;

std::string LastComponent(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string StringEntry(const Json::Value& dict, const char* key) {
    const Json::Value& v = dict[key];
    return v.isString() ? v.asString() : std::string();
}

// An application: a process whose executable lies in "<name>.app/Contents/MacOS".
struct ApplicationRecord {
    std::string bundleName;        // CFBundleName, empty when it is not a string
    std::string bundleExecutable;  // CFBundleExecutable, empty when it is not a string
};

// An application's Info.plist is a few KiB: every listing reads one for each program running.
constexpr size_t kProcessInfoPlistBytes = 256 * 1024;

// The application a running process is. Any user's program may lie anywhere: as root its bundle is
// reached and its Info.plist read as the process's own user and group, so the kernel refuses what
// that user could not read, and through no link at all (the executable's path names none, so a link
// on the way was put there since). A process whose ids cannot be read gives no facts.
std::optional<ApplicationRecord> ApplicationForProcess(const lumaris::platform::ProcessEntry& process) {
    namespace homefiles = lumaris::platform::homefiles;
    if (process.executable.empty()) return std::nullopt;
    auto layout = lumaris::platform::LayoutForExecutable(process.executable);
    if (!layout.inBundle) return std::nullopt;
    ApplicationRecord record;
    homefiles::FolderAccess walk;
    walk.checkOwner = false;
    if (::geteuid() == 0) {
        if (!process.hasEffectiveUid || !process.hasEffectiveGid) return record;
        if (process.effectiveUid != 0)
            walk.rule.person = homefiles::Owner{process.effectiveUid, process.effectiveGid};
    }
    // Who is at the console is known before the thread takes anyone's ids; the ids are taken once for
    // the walk and the read (the steps below then keep them).
    (void)homefiles::ConsoleUserOwner();
    homefiles::ActAs as(walk.rule.person);
    if (!as.ok()) return record;
    const int contents =
        homefiles::OpenFolderPathAt(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC), layout.bundlePath + "/Contents", 1, walk);
    if (contents < 0) return record;
    std::string text;
    const bool read = homefiles::ReadFileAt(contents, "Info.plist", kProcessInfoPlistBytes, text, walk.rule);
    ::close(contents);
    auto info = read ? lumaris::platform::plist::Parse(text) : std::nullopt;
    if (info && info->isObject()) {
        record.bundleName = StringEntry(*info, "CFBundleName");
        record.bundleExecutable = StringEntry(*info, "CFBundleExecutable");
    }
    return record;
}

// The name of a bundle's executable: its Info.plist's CFBundleExecutable (read from the bundle held
// open as the person it is started for, guarded where the walk to it acted as a person (walkedAs: in
// the console user's home, that user) as every bundle's there is), else the bundle's own name.
std::string BundleExecutableName(int bundleFd, const std::string& bundlePath,
                                 const std::optional<lumaris::platform::homefiles::Owner>& person,
                                 const std::optional<lumaris::platform::homefiles::Owner>& walkedAs) {
    namespace homefiles = lumaris::platform::homefiles;
    std::string name;
    homefiles::ActAs as(person);
    const int contents =
        as.ok() ? ::openat(bundleFd, "Contents", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC) : -1;
    std::string text;
    if (contents >= 0 &&
        OOBEUtils::ReadGuardedFileAt(contents, "Info.plist", walkedAs, text, XmlDocument::kMaxFileBytes)) {
        auto value = lumaris::platform::plist::Parse(text);
        if (value && value->isObject()) name = StringEntry(*value, "CFBundleExecutable");
    }
    if (contents >= 0) ::close(contents);
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") {
        std::string trimmed = bundlePath;
        while (trimmed.size() > 1 && trimmed.back() == '/')
            trimmed.pop_back();
        name = LastComponent(trimmed);
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".app") == 0) name.resize(name.size() - 4);
    }
    return name;
}

bool StartsWith(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

void BringToFront(pid_t pid, oobe::Logger* logger) {
    OOBEUtils::Report(logger, 30, kTag, "Searching for application with PID %d", static_cast<int>(pid));
    auto deadline = std::chrono::steady_clock::now() + kBringToFrontSearch;
    for (;;) {
        auto entry = lumaris::platform::ReadProcess(pid);
        if (entry && ApplicationForProcess(*entry)) {
            OOBEUtils::Report(logger, 30, kTag, "Bring application with PID %d to front",
                              static_cast<int>(pid));
            if (lumaris::platform::ActivateApplication(pid)) {
                OOBEUtils::Report(logger, 30, kTag, "Bring to front success");
            } else {
                OOBEUtils::Report(logger, 40, kTag, "Bring to front failed");
            }
            return;
        }
        if (std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(kBringToFrontPoll);
    }
    OOBEUtils::Report(logger, 50, kTag,
                      "Could not find any application running with PID %d. Cannot do bringToFront",
                      static_cast<int>(pid));
}

using Owner = lumaris::platform::homefiles::Owner;

// Set by tests only: runs once the program is opened, before it is started.
std::function<void(const std::string&)> g_afterProgramOpened;

// The program at path opened once by the walks, acting as runAs (the user it is to run as, when that
// is not this process's), to be started from that descriptor. -1 with errno and why.
int OpenProgram(const std::string& path, const std::optional<Owner>& runAs, std::string& why) {
    const int fd = lumaris::platform::homefiles::OpenProgramAtPath(path, runAs, &why);
    if (fd >= 0 && g_afterProgramOpened) g_afterProgramOpened(path);
    return fd;
}

// The owner a program started for person runs as, for the walk that opens it.
std::optional<Owner> RunsAsOwner(const std::optional<Person>& person) {
    if (!person) return std::nullopt;
    return Owner{person->identity.uid, person->identity.gid};
}

// Closes a descriptor when the scope ends.
struct ClosedAtEnd {
    int fd;
    ~ClosedAtEnd() {
        if (fd >= 0) ::close(fd);
    }
};

// The launch shared by the entry points; `start` starts the program (the open descriptor) with the
// argument vector. The program is opened once by the walks as runAs and the very file opened is
// started. The wait for a program of another user's (asPerson) is bounded: that user can keep it from
// ending.
bool Launch(const std::string& path, const std::vector<std::string>& arguments, uint64_t& errorCode,
            bool wait, int64_t& exitStatus, bool bringToFront, oobe::Logger* logger,
            const std::function<Spawned(const std::vector<std::string>&, int)>& start, bool asPerson,
            const std::optional<Owner>& runAs, bool& idsFailed) {
    idsFailed = false;
    if (path.empty()) {
        OOBEUtils::Report(logger, 50, kTag, "Inside LaunchProcess. Empty process path");
        errorCode = ProcessUtils::kLaunchEmptyPath;
        return false;
    }
    if (runAs && !lumaris::platform::homefiles::ActAs(runAs).ok()) {
        // Nothing can be done as the user it would run as: its start could not take those ids either.
        idsFailed = true;
        errorCode = ProcessUtils::kLaunchNotCreated;
        exitStatus = 0;
        return false;
    }
    std::string why;
    const ClosedAtEnd program{OpenProgram(path, runAs, why)};
    if (program.fd < 0 && errno == ENOENT) {
        OOBEUtils::Report(logger, 50, kTag, "Inside LaunchProcess. Process does not exists at: %s",
                          path.c_str());
        errorCode = ProcessUtils::kLaunchNoSuchPath;
        return false;
    }
    struct stat st {};
    if (program.fd >= 0 && (::fstat(program.fd, &st) != 0 || S_ISDIR(st.st_mode))) {
        // A folder is not a program, as exec says.
        OOBEUtils::Report(logger, 50, kTag, "launchedTaskWithLaunchPath failed with exception : %s",
                          std::strerror(EACCES));
        errorCode = ProcessUtils::kLaunchFailed;
        return false;
    }
    if (program.fd < 0) {
        OOBEUtils::Report(logger, 50, kTag, "Not starting %s: %s",
                          lumaris::platform::homefiles::ShownPath(path).c_str(),
                          lumaris::platform::homefiles::OneLine(why).c_str());
        errorCode = ProcessUtils::kLaunchFailed;
        return false;
    }
    OOBEUtils::Report(logger, 20, kTag, "Launch Process at path %s", path.c_str());
    for (size_t i = 0; i < arguments.size(); ++i)
        OOBEUtils::Report(logger, 20, kTag, "Launch Process With Arg %d : %s", static_cast<int>(i),
                          arguments[i].c_str());
    OOBEUtils::Report(logger, 30, kTag, "Launch Process With Task ");

    std::vector<std::string> argv;
    argv.reserve(arguments.size() + 1);
    argv.push_back(path);
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    auto child = start(argv, program.fd);
    switch (child.failure) {
        case SpawnFailure::None:
            break;
        case SpawnFailure::CannotTakeIds:
            idsFailed = true;
            errorCode = ProcessUtils::kLaunchNotCreated;
            exitStatus = 0;
            return false;
        case SpawnFailure::CannotCreate:
            OOBEUtils::Report(logger, 50, kTag, "Process %s was not started: %s", path.c_str(),
                              lumaris::platform::SpawnFailureText(child).c_str());
            errorCode = ProcessUtils::kLaunchNotCreated;
            exitStatus = 0;
            return false;
        case SpawnFailure::CannotExecute:
            OOBEUtils::Report(logger, 50, kTag, "launchedTaskWithLaunchPath failed with exception : %s",
                              std::strerror(child.error));
            errorCode = ProcessUtils::kLaunchFailed;
            return false;
    }

    if (bringToFront) BringToFront(child.pid, logger);

    exitStatus = 0;
    if (!wait) {
        lumaris::platform::ReapInBackground(child.pid);
        return true;
    }
    int status = 0;
    auto end = lumaris::platform::ProgramEnd::Ended;
    if (!asPerson) {
        if (!lumaris::platform::WaitForProgram(child.pid, status))
            end = lumaris::platform::ProgramEnd::Failed;
    } else {
        const auto bound = PersonWaitBound();
        end = lumaris::platform::WaitForProgramWithin(child, bound, status);
        if (end == lumaris::platform::ProgramEnd::TimedOut)
            OOBEUtils::Report(logger, 50, kTag, "Process %s did not end within %lld ms: it was killed",
                              path.c_str(), static_cast<long long>(bound.count()));
    }
    if (end != lumaris::platform::ProgramEnd::Ended) {
        OOBEUtils::Report(logger, 50, kTag,
                          "launchedTaskWithLaunchPath. Exception while fetching terminationStatus");
        errorCode = ProcessUtils::kLaunchWaitFailed;
        return false;
    }
    if (WIFEXITED(status)) {
        exitStatus = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        exitStatus = WTERMSIG(status);
    }
    return true;
}

// The console user's supplementary groups from the user database; none when the profile's user is
// not known there under the same user id.
std::vector<gid_t> ConsoleUserGroups(const std::string& name, uid_t uid, gid_t gid) {
    std::vector<char> buf(16384);
    passwd pw{};
    passwd* found = nullptr;
    if (::getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || !found ||
        found->pw_uid != uid)
        return {};
    int count = 64;
    std::vector<gid_t> groups(static_cast<size_t>(count));
    while (::getgrouplist(name.c_str(), gid, groups.data(), &count) < 0) {
        if (count <= static_cast<int>(groups.size())) return {};
        groups.resize(static_cast<size_t>(count));
    }
    groups.resize(static_cast<size_t>(count));
    return groups;
}

bool RunsAs(uid_t uid, gid_t gid) {
    uid_t ru, eu, su;
    gid_t rg, eg, sg;
    if (::getresuid(&ru, &eu, &su) != 0 || ::getresgid(&rg, &eg, &sg) != 0) return false;
    return ru == uid && eu == uid && su == uid && rg == gid && eg == gid && sg == gid;
}

// True when any of this process's user ids is root's: a child that kept such an id could take root back.
bool RunsAsRoot() {
    uid_t ru, eu, su;
    if (::getresuid(&ru, &eu, &su) != 0) return true;
    return ru == 0 || eu == 0 || su == 0;
}

// The console user's login shell when the user database knows that user under the same id.
std::string ConsoleUserShell(const std::string& name, uid_t uid) {
    std::vector<char> buf(16384);
    passwd pw{};
    passwd* found = nullptr;
    if (::getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found) == 0 && found &&
        found->pw_uid == uid && found->pw_shell && found->pw_shell[0] == '/')
        return found->pw_shell;
    return "/bin/sh";
}

bool IsLocaleName(const std::string& name) {
    if (name == "LANG" || name == "LANGUAGE") return true;
    if (name.size() < 4 || name.compare(0, 3, "LC_") != 0) return false;
    return std::all_of(name.begin() + 3, name.end(), [](char c) { return (c >= 'A' && c <= 'Z') || c == '_'; });
}

bool IsLocaleValue(const std::string& value) {
    return !value.empty() && value.size() <= 128 && std::all_of(value.begin(), value.end(), [](char c) {
               return std::isalnum(static_cast<unsigned char>(c)) || std::strchr("_.@:+-", c) != nullptr;
           });
}

// The locale a fresh login is given (as pam_env and systemd give it): the system's locale file,
// /etc/locale.conf else /etc/default/locale, of root's (or this process's user's) and writable by
// nobody else, reached by the walk (a link only of root's or this user's) and read within a bound; LANG,
// LANGUAGE and LC_* lines with a plain locale name. Nothing when there is no such file.
std::vector<std::string> SystemLocale() {
    constexpr off_t kMaxSize = 16 * 1024;
    const auto profile = lumaris::platform::Profile::Current();
    for (const char* name : {"/etc/locale.conf", "/etc/default/locale"}) {
        const std::string path = profile->SystemPath(name);
        const int fd = lumaris::platform::homefiles::OpenFileAtPath(path);
        if (fd < 0) continue;
        struct stat st {};
        std::string text;
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_uid == 0 || st.st_uid == ::geteuid()) &&
            (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 && st.st_size <= kMaxSize) {
            char buf[4096];
            ssize_t n;
            while (text.size() <= static_cast<size_t>(kMaxSize) && (n = ::read(fd, buf, sizeof buf)) != 0) {
                if (n < 0 && errno == EINTR) continue;
                if (n < 0) break;
                text.append(buf, static_cast<size_t>(n));
            }
        }
        ::close(fd);
        std::vector<std::string> env;
        size_t start = 0;
        while (start < text.size() && text.size() <= static_cast<size_t>(kMaxSize)) {
            size_t end = text.find('\n', start);
            if (end == std::string::npos) end = text.size();
            std::string line = text.substr(start, end - start);
            start = end + 1;
            const size_t equals = line.find('=');
            if (equals == std::string::npos) continue;
            const std::string key = line.substr(0, equals);
            std::string value = line.substr(equals + 1);
            if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
                value = value.substr(1, value.size() - 2);
            if (IsLocaleName(key) && IsLocaleValue(value)) env.push_back(key + "=" + value);
        }
        return env;
    }
    return {};
}

// The names of this process's environment passed on to the console user's program: the session's
// display and terminal and the platform profile. In a sanitizer build also the sanitizers' settings,
// which the project's own test programs need; a release build passes none of root's.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define LUMARIS_SANITIZER_BUILD 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define LUMARIS_SANITIZER_BUILD 1
#endif
#endif
const char* const kKeptFromCaller[] = {"DISPLAY", "WAYLAND_DISPLAY", "TERM", "LUMARIS_PLATFORM_PROFILE",
#if defined(LUMARIS_SANITIZER_BUILD)
                                       "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS",
#endif
};

// Whether root's value of a kept session name is plain enough to hand on: a terminal type of
// letters, digits and '-'; an X display ":N" or ":N.M" (a local display, never a host); a Wayland
// display's bare socket name (letters, digits, '-', '_', '.'; no folder, never "." or ".."). Each
// bounded. The profile and the sanitizers' settings are the project's own and go on unchanged.
bool PlainSessionValue(const std::string& name, const std::string& value) {
    auto all = [&](size_t from, size_t to, const char* extra) {
        for (size_t i = from; i < to; ++i) {
            const unsigned char c = static_cast<unsigned char>(value[i]);
            if (!std::isalnum(c) && std::strchr(extra, c) == nullptr) return false;
        }
        return true;
    };
    constexpr size_t kMostNameBytes = 64;
    if (name == "TERM") return !value.empty() && value.size() <= kMostNameBytes && all(0, value.size(), "-");
    if (name == "WAYLAND_DISPLAY")
        return !value.empty() && value.size() <= kMostNameBytes && value != "." && value != ".." &&
               all(0, value.size(), "-_.");
    if (name == "DISPLAY") {
        auto number = [&](size_t from, size_t to) {
            if (to <= from || to - from > 6) return false;
            for (size_t i = from; i < to; ++i)
                if (!std::isdigit(static_cast<unsigned char>(value[i]))) return false;
            return true;
        };
        if (value.size() < 2 || value[0] != ':') return false;
        const size_t dot = value.find('.');
        if (dot == std::string::npos) return number(1, value.size());
        return number(1, dot) && number(dot + 1, value.size());
    }
    return true;
}

// True when path, itself not a link, is of the type (S_IFDIR, S_IFSOCK, S_IFREG) and the user's.
bool UsersOwn(const std::string& path, uid_t uid, mode_t type) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && (st.st_mode & S_IFMT) == type && st.st_uid == uid;
}

// The environment of a program started for the console user: that user's names and home, a system
// PATH, the system's locale as a fresh login has it (never this process's), the user's own session
// bus and X authority file, and from this process only the names above (the display and terminal
// only when plain). Root's time zone, bus address and X authority file never reach it.
std::vector<std::string> ConsoleUserEnvironment(const lumaris::platform::ConsoleUser& user) {
    std::vector<std::string> env = {
        "HOME=" + user.home,
        "USER=" + user.name,
        "LOGNAME=" + user.name,
        "SHELL=" + ConsoleUserShell(user.name, user.uid),
        "PATH=/usr/local/bin:/usr/bin:/bin",
    };
    const std::string runtime = "/run/user/" + std::to_string(user.uid);
    if (UsersOwn(runtime, user.uid, S_IFDIR)) {
        env.push_back("XDG_RUNTIME_DIR=" + runtime);
        if (UsersOwn(runtime + "/bus", user.uid, S_IFSOCK))
            env.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + runtime + "/bus");
    }
    if (const char* value = std::getenv("XAUTHORITY"); value && value[0] == '/' && UsersOwn(value, user.uid, S_IFREG))
        env.push_back(std::string("XAUTHORITY=") + value);
    for (const char* name : kKeptFromCaller) {
        if (const char* value = std::getenv(name); value && PlainSessionValue(name, value))
            env.push_back(std::string(name) + "=" + value);
    }
    for (auto& locale : SystemLocale())
        env.push_back(std::move(locale));
    return env;
}

// The person the console user is, as a program started for them runs.
Person AsPerson(const lumaris::platform::ConsoleUser& user) {
    Person person;
    person.identity.uid = user.uid;
    person.identity.gid = user.gid;
    person.identity.groups = ConsoleUserGroups(user.name, user.uid, user.gid);
    person.environment = ConsoleUserEnvironment(user);
    return person;
}

// Who a program opened for the person runs as (see ProcessUtils.h): not root, this process's own
// user (person left empty); root, the console user; false with why when nobody may be.
bool ConsoleUserToRunAs(std::optional<Person>& person, std::string& why) {
    if (!RunsAsRoot()) return true;
    const auto user = lumaris::platform::Profile::Current()->GetConsoleUser();
    if (!user || user->name == "loginwindow") {
        why = "no console user is known";
        return false;
    }
    person = AsPerson(*user);
    return true;
}

// Whether program may run as person: root as the person only from a place no other user can change.
bool MayRunAs(const std::string& program, const std::optional<Person>& person, std::string& why) {
    return !person || person->identity.uid != 0 || CryptUtils::IsProtectedLocation(program, why);
}

// ConsoleUserToRunAs, then MayRunAs for program.
bool ForConsoleUser(const std::string& program, std::optional<Person>& person, std::string& why) {
    return ConsoleUserToRunAs(person, why) && MayRunAs(program, person, why);
}

// Every program for a person starts here (SpawnForPerson); keepOutput only keeps a non-root
// process's own output.
Spawned StartForPerson(const std::vector<std::string>& argv, const std::optional<Person>& person,
                       bool keepOutput, int program = -1) {
    return lumaris::platform::SpawnForPerson(argv, person ? &*person : nullptr, keepOutput && !person, {},
                                             program);
}

bool IsTrashComponent(const std::string& part) {
    return part == ".Trash" || part == ".Trashes";
}

bool LiesInTrash(const std::string& path) {
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        if (IsTrashComponent(path.substr(start, end - start))) return true;
        start = end + 1;
    }
    return false;
}

bool SameIdentifier(const std::string& a, const std::string& b) {
    return a.size() == b.size() && ::strncasecmp(a.c_str(), b.c_str(), a.size()) == 0;
}

// The identifier in the Info.plist of the bundle name below dirFd; no link is followed on the way
// (the bundle, its Contents, the file) and the read neither blocks nor passes the document cap; read
// as ReadGuardedFileAt reads as walkedAs, whom the walk to dirFd acted as.
std::string BundleIdentifierAt(int dirFd, const char* name,
                               const std::optional<lumaris::platform::homefiles::Owner>& walkedAs) {
    const int bundle = ::openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (bundle < 0) return {};
    const int contents = ::openat(bundle, "Contents", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ::close(bundle);
    if (contents < 0) return {};
    std::string text;
    const bool read =
        OOBEUtils::ReadGuardedFileAt(contents, "Info.plist", walkedAs, text, XmlDocument::kMaxFileBytes);
    ::close(contents);
    if (!read) return {};
    auto value = lumaris::platform::plist::Parse(text);
    return value && value->isObject() ? StringEntry(*value, "CFBundleIdentifier") : std::string();
}

// Looks for a bundle with the identifier under the folder dirFd (at folder), descending into plain
// folders (not into bundles or links) up to depth levels. Every entry is reached through its
// folder's descriptor, so a folder swapped for a link meanwhile leads nowhere. Each Info.plist is read
// as walkedAs, whom the walk to the folder acted as.
bool FindBundleAt(int dirFd, const std::string& folder, const std::string& bundleId, int depth,
                  const std::optional<lumaris::platform::homefiles::Owner>& walkedAs, std::string& out) {
    std::vector<std::string> names;
    if (!OOBEUtils::ListNamesAt(dirFd, names)) return false;
    std::sort(names.begin(), names.end());
    std::vector<std::string> subfolders;
    for (const auto& name : names) {
        struct stat st {};
        if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) continue;
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".app") == 0) {
            if (SameIdentifier(BundleIdentifierAt(dirFd, name.c_str(), walkedAs), bundleId)) {
                out = folder + "/" + name;
                return true;
            }
        } else {
            subfolders.push_back(name);
        }
    }
    if (depth <= 1) return false;
    for (const auto& name : subfolders) {
        const int sub = ::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub < 0) continue;
        const bool found = FindBundleAt(sub, folder + "/" + name, bundleId, depth - 1, walkedAs, out);
        ::close(sub);
        if (found) return true;
    }
    return false;
}

bool FindBundle(const std::string& folder, const std::string& bundleId, int depth, std::string& out) {
    std::optional<lumaris::platform::homefiles::Owner> walkedAs;
    const int fd = OOBEUtils::OpenFolderGuarded(folder, &walkedAs);
    if (fd < 0) return false;
    const bool found = FindBundleAt(fd, folder, bundleId, depth, walkedAs, out);
    ::close(fd);
    return found;
}

}  // namespace

namespace ProcessUtils {

bool LaunchProcess(const std::string& path, const std::vector<std::string>& arguments, uint64_t& errorCode,
                   bool wait, int64_t& exitStatus, bool bringToFront, oobe::Logger* logger) {
    bool idsFailed = false;
    const auto start = [](const std::vector<std::string>& argv, int program) {
        lumaris::platform::SpawnOptions options;
        options.programFd = program;
        return lumaris::platform::SpawnProgram(argv, options);
    };
    return Launch(path, arguments, errorCode, wait, exitStatus, bringToFront, logger, start, false,
                  std::nullopt, idsFailed);
}

bool LaunchProcessDeElevated(const std::string& path, const std::vector<std::string>& arguments,
                             uint64_t& errorCode, bool wait, int64_t& exitStatus, bool bringToFront,
                             oobe::Logger* logger) {
    OOBEUtils::Report(logger, 30, kTag, "Launching process in de elevated mode %s", path.c_str());
    const auto user = lumaris::platform::Profile::Current()->GetConsoleUser();
    uid_t uid;
    gid_t gid;
    if (!user || user->name == "loginwindow" || !OOBEUtils::GetConsoleUserIds(uid, gid)) return false;

    // Already running as that user with nothing to give up: no change of user is needed.
    std::optional<Person> person;
    if (RunsAsRoot() || !RunsAs(uid, gid)) person = AsPerson(*user);
    const auto start = [&](const std::vector<std::string>& argv, int program) {
        return StartForPerson(argv, person, true, program);
    };
    bool idsFailed = false;
    bool launched = Launch(path, arguments, errorCode, wait, exitStatus, bringToFront, logger, start,
                           person.has_value(), RunsAsOwner(person), idsFailed);
    if (idsFailed) OOBEUtils::Report(logger, 40, kTag, "Can not change the effective user ID of process.");
    if (!launched) OOBEUtils::Report(logger, 50, kTag, "Launching the Process failed.");
    return launched;
}

bool StartApplication(const std::string& name, const std::vector<std::string>& arguments,
                      oobe::Logger* logger) {
    namespace homefiles = lumaris::platform::homefiles;
    std::optional<Person> person;
    std::string why;
    if (!ConsoleUserToRunAs(person, why)) {
        OOBEUtils::Report(logger, 50, kTag, "Not starting %s as root: %s", name.c_str(), why.c_str());
        return false;
    }
    const std::optional<Owner> runAs = RunsAsOwner(person);
    // Each place named is opened once, as the person: a bundle is held and its executable opened below it.
    int found = -1;
    std::string place;
    std::optional<Owner> walkedAs;  // whom the walk to what was found acted as there
    bool refused = false;
    auto look = [&](const std::string& path, bool bundleOnly) {
        std::string reason;
        const int fd = homefiles::OpenProgramAtPath(path, runAs, &reason, &walkedAs);
        struct stat st {};
        if (fd < 0 || ::fstat(fd, &st) != 0 || (bundleOnly && !S_ISDIR(st.st_mode))) {
            if (fd < 0 && errno != ENOENT) {
                refused = true;
                OOBEUtils::Report(logger, 50, kTag, "Not opening %s: %s", homefiles::ShownPath(path).c_str(),
                                  homefiles::OneLine(reason).c_str());
            }
            if (fd >= 0) ::close(fd);
            return false;
        }
        found = fd;
        place = path;
        return true;
    };
    if (name.find('/') != std::string::npos) {
        look(name, false);
    } else if (!name.empty()) {
        std::string bundleName = name;
        if (bundleName.size() <= 4 || bundleName.compare(bundleName.size() - 4, 4, ".app") != 0)
            bundleName += ".app";
        std::vector<std::string> folders;
        std::string folder;
        if (OOBEUtils::GetSystemFolder(OOBEUtils::FolderDomain::Local, OOBEUtils::FolderKind::Applications,
                                       folder)) {
            folders.push_back(folder);
            folders.push_back(folder + "/Utilities");
        }
        if (OOBEUtils::GetSystemFolder(OOBEUtils::FolderDomain::User, OOBEUtils::FolderKind::Applications,
                                       folder))
            folders.push_back(folder);
        for (const auto& f : folders) {
            if (look(f + "/" + bundleName, true)) break;
        }
    }
    if (found < 0) {
        if (!refused) OOBEUtils::Report(logger, 50, kTag, "Could not find application %s", name.c_str());
        return false;
    }
    std::string executable = place;
    struct stat st {};
    if (::fstat(found, &st) == 0 && S_ISDIR(st.st_mode)) {
        const std::string exeName = BundleExecutableName(found, place, runAs, walkedAs);
        const std::string below = "Contents/MacOS/" + exeName;
        std::string reason;
        const int program = homefiles::OpenProgramBelow(found, place, below, runAs, walkedAs, &reason);
        ::close(found);
        found = program;
        executable = (place.back() == '/' ? place : place + "/") + below;
        if (found < 0 && errno == ENOENT) {
            // A bundle without its executable: its start is tried and fails, as ever.
            OOBEUtils::Report(logger, 20, kTag, "Launching App using command -  %s ", executable.c_str());
            OOBEUtils::Report(logger, 50, kTag, "Could not launch application %s : %s", executable.c_str(),
                              std::strerror(ENOENT));
            return false;
        }
        if (found < 0) {
            OOBEUtils::Report(logger, 50, kTag, "Not opening %s: %s", homefiles::ShownPath(executable).c_str(),
                              homefiles::OneLine(reason).c_str());
            return false;
        }
        if (::fstat(found, &st) != 0 || !S_ISREG(st.st_mode)) {
            OOBEUtils::Report(logger, 50, kTag, "Not opening %s: %s", homefiles::ShownPath(executable).c_str(),
                              "not a regular file");
            ::close(found);
            return false;
        }
    }
    const ClosedAtEnd program{found};
    if (g_afterProgramOpened) g_afterProgramOpened(executable);
    if (!MayRunAs(executable, person, why)) {
        OOBEUtils::Report(logger, 50, kTag, "Not starting %s as root: %s", executable.c_str(), why.c_str());
        return false;
    }
    OOBEUtils::Report(logger, 20, kTag, "Launching App using command -  %s ", executable.c_str());
    for (const auto& argument : arguments)
        OOBEUtils::Report(logger, 20, kTag, " %s", argument.c_str());
    std::vector<std::string> argv{executable};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    auto child = StartForPerson(argv, person, false, program.fd);
    if (!child.ok()) {
        OOBEUtils::Report(logger, 50, kTag, "Could not launch application %s : %s", executable.c_str(),
                          lumaris::platform::SpawnFailureText(child).c_str());
        return false;
    }
    lumaris::platform::ReapInBackground(child.pid);
    return true;
}

bool OpenApplication(const std::string& name, const std::vector<std::string>& arguments,
                     oobe::Logger* logger) {
    StartApplication(name, arguments, logger);
    return true;
}

bool LaunchForConsoleUser(const std::string& path, const std::vector<std::string>& arguments,
                          uint64_t& errorCode, bool wait, int64_t& exitStatus, bool bringToFront,
                          oobe::Logger* logger) {
    std::optional<Person> person;
    std::string why;
    if (!ForConsoleUser(path, person, why)) {
        OOBEUtils::Report(logger, 50, kTag, "Not starting %s as root: %s", path.c_str(), why.c_str());
        errorCode = kLaunchNotCreated;
        return false;
    }
    const auto start = [&](const std::vector<std::string>& argv, int program) {
        return StartForPerson(argv, person, true, program);
    };
    bool idsFailed = false;
    const bool launched = Launch(path, arguments, errorCode, wait, exitStatus, bringToFront, logger, start,
                                 person.has_value(), RunsAsOwner(person), idsFailed);
    if (idsFailed) OOBEUtils::Report(logger, 40, kTag, "Can not change the effective user ID of process.");
    return launched;
}

int RunForConsoleUser(const std::vector<std::string>& argv, int timeoutMs, oobe::Logger* logger) {
    if (argv.empty()) return -1;
    std::optional<Person> person;
    std::string why;
    if (!ForConsoleUser(argv[0], person, why)) {
        OOBEUtils::Report(logger, 50, kTag, "Not starting %s as root: %s", argv[0].c_str(), why.c_str());
        return -1;
    }
    const auto child = StartForPerson(argv, person, false);
    if (!child.ok())
        OOBEUtils::Report(logger, 50, kTag, "Could not start %s: %s", argv[0].c_str(),
                          lumaris::platform::SpawnFailureText(child).c_str());
    return lumaris::platform::EndWithin(child, timeoutMs);
}

bool StartForConsoleUser(const std::vector<std::string>& argv, bool outputToNull, oobe::Logger* logger) {
    if (argv.empty()) return false;
    std::optional<Person> person;
    std::string why;
    if (!ForConsoleUser(argv[0], person, why)) {
        OOBEUtils::Report(logger, 50, kTag, "Not starting %s as root: %s", argv[0].c_str(), why.c_str());
        return false;
    }
    auto child = StartForPerson(argv, person, !outputToNull);
    if (!child.ok()) {
        OOBEUtils::Report(logger, 50, kTag, "Could not launch application %s : %s", argv[0].c_str(),
                          std::strerror(child.error));
        return false;
    }
    lumaris::platform::ReapInBackground(child.pid);
    return true;
}

std::vector<RunningProcessInfo>& GetRunningProcesses(std::vector<RunningProcessInfo>& list) {
    list.clear();
    auto table = lumaris::platform::ListProcesses();
    if (!table) return list;
    for (const auto& entry : *table) {
        RunningProcessInfo info;
        info.pid = entry.pid;
        if (auto app = ApplicationForProcess(entry)) {
            info.path = entry.executable;
            info.name = LastComponent(info.path);
            info.displayName = app->bundleName.empty() ? info.name : app->bundleName;
        } else {
            info.path = entry.executable;
            info.name = entry.command;
            // A name of the kernel's full length may have been cut: the executable's name is whole.
            if (entry.command.size() >= lumaris::platform::kMaxCommandName && !info.path.empty())
                info.name = LastComponent(info.path);
            info.displayName = info.name;
        }
        list.push_back(std::move(info));
    }
    return list;
}

int32_t KillProcessByName(const std::string& name, const std::string& prefix, bool prefixOnly,
                          const uint32_t* userId) {
    if (prefixOnly && prefix.empty()) return 0;
    auto table = lumaris::platform::ListProcesses();
    if (!table || table->empty()) return -1;
    const pid_t self = ::getpid();
    bool failed = false;
    int32_t count = 0;
    for (const auto& entry : *table) {
        if (entry.executable.empty() || entry.pid == self) continue;
        if (!prefixOnly && LastComponent(entry.executable) != name) {
            auto app = ApplicationForProcess(entry);
            if (!app || app->bundleExecutable.empty() || LastComponent(app->bundleExecutable) != name)
                continue;
        }
        if (userId) {
            if (!entry.hasEffectiveUid || entry.effectiveUid != *userId) continue;
            if (prefixOnly && !StartsWith(entry.executable, prefix)) continue;
        } else if (!prefix.empty() && !StartsWith(entry.executable, prefix)) {
            continue;
        }
        if (!lumaris::platform::KillProcess(entry)) failed = true;
        ++count;
    }
    return failed ? -1 : count;
}

namespace testhooks {
void SetPersonWaitBound(std::chrono::milliseconds bound) {
    g_personWaitBoundMs = bound.count();
}
void SetAfterProgramOpened(std::function<void(const std::string& path)> hook) {
    g_afterProgramOpened = std::move(hook);
}
}  // namespace testhooks

}  // namespace ProcessUtils

namespace OOBEUtils {

bool GetAppPathForBundleId(const std::string& bundleId, std::string& path) {
    if (bundleId.empty()) return false;
    // The Applications folders. A copy in a trash counts as not found, so the user's trash is not
    // searched at all: root reads nothing there.
    std::vector<std::pair<std::string, int>> roots;
    std::string folder;
    if (GetSystemFolder(FolderDomain::Local, FolderKind::Applications, folder)) roots.emplace_back(folder, 3);
    if (GetSystemFolder(FolderDomain::User, FolderKind::Applications, folder)) roots.emplace_back(folder, 3);
    std::string found;
    for (const auto& [root, depth] : roots) {
        if (FindBundle(root, bundleId, depth, found)) break;
    }
    if (found.empty() || LiesInTrash(found)) return false;
    path = found;
    return true;
}

}  // namespace OOBEUtils
