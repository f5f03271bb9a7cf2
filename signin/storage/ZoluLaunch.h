#pragma once
// Files and processes of the helper application: private command files, the trust check of its
// executable, and its start with or without waiting for its answer.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace orvex::zol::internal {

// Writes the text to a new file named by a fresh UUID in the temporary folder: created exclusively
// with mode 0600 through the folder's descriptor; when the temporary folder is writable by others,
// inside a folder made for this file alone ("zolu-" and a random name, 0700, owned by the process
// user, removed with the file). "" when nothing was written (logged under the operation's name).
//
// Beside each command file lies "<name>.owner", naming the process that needs the file (its writer,
// then the helper started for it). A watcher process started with the file removes it once the
// helper noted for it has ended (collected or not), or at once when the writer ends before noting
// one; it outlives the writer. Each new command file also removes the command files whose noted
// process has ended (a watcher that was killed leaves its file until then).
std::string WriteZoluCommandFile(const std::string& text);
// Notes that the process now needs the command file (the helper started for it, not yet collected).
void NoteZoluCommandFileUser(const std::string& path, pid_t pid);
// Removes the command file, its note and its folder, and ends its watcher.
void RemoveZoluCommandFile(const std::string& path);
// Removes the command files in the folder, and in the process user's private folders there, whose
// noted process has ended. The number removed.
size_t RemoveStaleZoluCommandFiles(const std::string& folder);

// True when the helper lies where only root or the process user can change it: the file and every
// folder above it (platform IsProtectedPlace). why (when given) names the first offender.
bool IsTrustedHelperExecutable(const std::string& path, std::string* why = nullptr);

struct ZoluRun {
    bool started = false;
    bool exited = false;    // ended by itself with an exit code
    int exitCode = -1;      // that exit code
    bool timedOut = false;  // killed at the time-out
    std::string output;     // standard output
    std::string errors;     // standard error
    std::string why;        // when it was not started: why, in one line
};

// Starts the program (no shell, input from /dev/null, no inherited descriptors, its own folder as
// working folder, output discarded) and returns at once; a background thread collects its end and
// then calls `ended`. False when it could not be started (`ended` is not called; why, when given, says
// why).
bool StartZoluDetached(const std::vector<std::string>& argv, std::function<void()> ended,
                       std::function<void(pid_t)> started = {}, std::string* why = nullptr);

// Starts the program and reads its standard output and error until it ends; after timeoutMs it is
// killed and collected.
ZoluRun RunZoluCaptured(const std::vector<std::string>& argv, int64_t timeoutMs,
                        std::function<void(pid_t)> started = {});

}  // namespace orvex::zol::internal
