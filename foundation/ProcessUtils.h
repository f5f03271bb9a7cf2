#pragma once
// Other processes: starting programs (optionally waiting, optionally as the console user), opening
// applications, listing the running processes and killing processes by name or path. Programs are
// always started with an argument vector, never through a shell. Messages use the class tag
// "ProcessUtils" and go to the logger given, else to the foundation's log hook.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace oobe {
class Logger;
}

struct RunningProcessInfo {
    int32_t pid = 0;
    std::string name;         // the executable's file name
    std::string displayName;  // the application's bundle name when it has one, else the name
    std::string path;         // the executable's full path (empty when it cannot be read)
};

namespace ProcessUtils {

// Launch error codes, written only when a launch fails.
enum : uint64_t {
    kLaunchEmptyPath = 1,
    kLaunchNoSuchPath = 2,
    kLaunchNotCreated = 3,  // no process could be made (or, de-elevated, it could not take the user's ids)
    kLaunchFailed = 4,      // the program could not be run
    kLaunchWaitFailed = 5,  // its end could not be collected, or it outran kPersonWaitBound
};

// How long a launch with wait waits for a program it started as another user (the console user's,
// started by root): one that still runs then is killed with its process group and the launch fails
// with kLaunchWaitFailed. Long enough for a tool that gathers logs and sends them over a slow link.
inline constexpr std::chrono::milliseconds kPersonWaitBound{std::chrono::minutes(10)};

// Starts the executable with the arguments, inheriting the environment, the standard streams and
// the working folder. The executable is opened once by the walks (platform/homefiles
// OpenProgramAtPath, as the user it will run as) and that very file is started from its descriptor:
// nothing there (kLaunchNoSuchPath), a folder (kLaunchFailed, "Permission denied") or what the walk
// refuses (kLaunchFailed, one line "Not starting <path>: <why>") is not started. With wait, returns
// after its end with exitStatus set to its exit code (the signal number when a signal ended it);
// without wait exitStatus is 0. With bringToFront the application is looked for for up to 5 s and
// brought to the front when the system can.
bool LaunchProcess(const std::string& path, const std::vector<std::string>& arguments, uint64_t& errorCode,
                   bool wait, int64_t& exitStatus, bool bringToFront, oobe::Logger* logger = nullptr);

// LaunchProcess as the console user, started as a program opened for the person is (below) but
// without the check of the program's place: as root, or when this process is another user, with
// that user's groups, ids and environment (and a wait bounded by kPersonWaitBound); when this
// process already is that user (not root), with this process's own. False, with nothing started,
// when nobody (or the login window) is the console user or when the child cannot take those ids.
bool LaunchProcessDeElevated(const std::string& path, const std::vector<std::string>& arguments,
                             uint64_t& errorCode, bool wait, int64_t& exitStatus, bool bringToFront,
                             oobe::Logger* logger = nullptr);

// Programs opened for the person at the console (a browser, the URL or folder opener, an application,
// the system monitor) start as a fresh login session's program (platform SpawnForPerson): in a
// session of their own with no controlling terminal, standard input from /dev/null and no other
// descriptor of this process. When this process runs as root (any of its user ids is 0) such a
// program runs as the console user: that user's supplementary groups, group and user id, an
// environment of that user's (HOME, USER, LOGNAME, SHELL, a system PATH, the system's locale as a
// fresh login gets it from /etc/locale.conf or /etc/default/locale, never this process's LANG,
// LANGUAGE or LC_*, and the session's TERM, DISPLAY and WAYLAND_DISPLAY when plain: a terminal type
// of letters, digits and '-', a display ":N" or ":N.M", a bare socket name), the working folder "/",
// a umask of 022, nice 0, a session keyring of its own, the system's resource limits and standard output and
// error on /dev/null. Nothing is started when the console user is unknown or the login window, and
// a console user who is root gets only a program that no other user can change
// (CryptUtils::IsProtectedLocation). Not root: this process's identity, environment, working folder
// and umask, and its standard output and error unless they are dropped.

// LaunchProcess of a program opened for the person at the console, started so (as root, its wait
// bounded by kPersonWaitBound); false, with nothing started, when it may not be.
bool LaunchForConsoleUser(const std::string& path, const std::vector<std::string>& arguments,
                          uint64_t& errorCode, bool wait, int64_t& exitStatus, bool bringToFront,
                          oobe::Logger* logger = nullptr);

// Runs argv so, with standard output and error on /dev/null, and waits at most timeoutMs: its exit
// status; -1 when it was not started (logged why) or did not exit normally; -2 when it still runs at
// the timeout.
int RunForConsoleUser(const std::vector<std::string>& argv, int timeoutMs, oobe::Logger* logger = nullptr);

// Starts argv so without waiting (output dropped when outputToNull, and always as root). True when
// started.
bool StartForConsoleUser(const std::vector<std::string>& argv, bool outputToNull,
                         oobe::Logger* logger = nullptr);

// Starts an application for the person at the console (as above) without waiting: a bundle path,
// an executable path, or the name of a bundle in an applications folder ("Name" or "Name.app"); its
// output is dropped. The bundle or executable is opened once by the walks as the person (a bundle
// held, its Contents/MacOS/<executable> opened below it) and that very file started; a refusal is
// logged ("Not opening <path>: <why>"). Always true.
bool OpenApplication(const std::string& name, const std::vector<std::string>& arguments,
                     oobe::Logger* logger = nullptr);
// The same, telling whether a program was started: false when nothing was (logged why).
bool StartApplication(const std::string& name, const std::vector<std::string>& arguments,
                      oobe::Logger* logger = nullptr);

// Empties and fills the list with every visible process; it stays empty when the process table
// cannot be read. The list is the result.
std::vector<RunningProcessInfo>& GetRunningProcesses(std::vector<RunningProcessInfo>& list);

// Kills (SIGKILL) every process whose executable has the file name `name` (or, with prefixOnly,
// any name) and, with a user id, whose effective user is that user, else whose executable path
// starts with the prefix (when one is given); with prefixOnly the prefix is always required. The
// calling process itself is never killed. Result: the number of processes handled, 0 for
// prefixOnly with an empty prefix, -1 when the table cannot be read or any kill failed.
int32_t KillProcessByName(const std::string& name, const std::string& prefix, bool prefixOnly,
                          const uint32_t* userId);

namespace testhooks {
// Replaces kPersonWaitBound (a zero bound restores it).
void SetPersonWaitBound(std::chrono::milliseconds bound);
// Runs in a launch once the program at path is opened, before it is started: a test puts another
// file at the name meanwhile. An empty function removes it.
void SetAfterProgramOpened(std::function<void(const std::string& path)> hook);
}  // namespace testhooks

}  // namespace ProcessUtils

namespace OOBEUtils {

// The path of the installed application bundle with that bundle identifier (applications folders
// first); false for an empty identifier, when none is found, or when the one found lies in a trash.
bool GetAppPathForBundleId(const std::string& bundleId, std::string& path);

}  // namespace OOBEUtils
