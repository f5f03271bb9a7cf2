#pragma once
// Running outside programs: a fork and an exec of the program's open file, with an argument vector,
// never a shell. Every program is opened first by the walks (platform/homefiles OpenProgramAtPath,
// OpenProgramOnPath) and that very file is started: nothing is run by its name.
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace lumaris::platform {

// The most a tool run by RunTool, RunToolForOutput or RunForStreams may take. No sound run comes
// near it (the longest, a signature check of a 4 GiB file, takes seconds): past it the tool is
// ended with its process group and the run fails (ToolBoundText).
constexpr std::chrono::milliseconds kToolBound{std::chrono::minutes(10)};

struct ToolRun {
    bool started = false;  // the program could be started
    int exitStatus = -1;   // exit code; -1 when it did not exit normally
    std::string output;    // standard output and standard error, interleaved as written
    bool truncated = false;
    bool timedOut = false;  // it ran past the bound and was ended
    std::string why;        // when it did not start or was ended: why, in one line
};

// Runs argv[0] (a path, or a bare name along PATH; opened as SpawnProgram opens it) with the
// arguments, standard input from /dev/null, standard output and
// standard error into one pipe, in a process group of its own; waits for the end and returns what it
// wrote. At most maxOutput bytes are kept (the rest is read and dropped, and `truncated` set). Past
// kToolBound the tool and its group are killed (timedOut set, why says so). With programFd the program is that open file
// (SpawnOptions::programFd), argv[0] only its name.
ToolRun RunTool(const std::vector<std::string>& argv, size_t maxOutput = 16u << 20, int programFd = -1);

// The same with standard error on /dev/null: `output` holds standard output alone.
ToolRun RunToolForOutput(const std::vector<std::string>& argv, size_t maxOutput = 16u << 20);

// Starts argv[0] without waiting for it; a background thread collects its exit. True when started.
bool StartTool(const std::vector<std::string>& argv);

// Runs argv[0] with standard input, output and error on /dev/null, in a process group of its own,
// and waits at most `timeoutMs` for its exit. Its exit status; -1 when it could not be started or did
// not exit normally; -2 when it still ran at the timeout and was ended with its group (EndToolWithin).
int RunToolQuietly(const std::vector<std::string>& argv, int timeoutMs);

struct StreamsRun {
    bool started = false;
    int exitStatus = -1;  // exit code; -1 when it did not exit normally
    std::string output;   // standard output
    std::string errors;   // standard error
    bool timedOut = false;  // it ran past the bound and was ended
    std::string why;        // when it did not start or was ended: why, in one line
};

// Runs argv[0] with standard input from /dev/null and no other inherited descriptor, in a process
// group of its own, reads standard output and standard error in full (both drained together, so
// neither can stall the program) and waits for its end, at most kToolBound as RunTool does.
StreamsRun RunForStreams(const std::vector<std::string>& argv);

// "<tool> did not end within <bound>: it was ended", the line of a tool run past its bound.
std::string ToolBoundText(const std::string& tool, std::chrono::milliseconds bound);

// The path of an outside tool: the profile's "tools" map entry for `name`, else `fallback`. It is
// started as every program is (SpawnProgram): opened by the walks, refused with why when they refuse it.
std::string ToolPath(const std::string& name, const std::string& fallback);

// The ids a program started for a person takes before it runs: the supplementary groups (none when
// empty), then the group id, then the user id, each as real, effective and saved id.
struct ChildIdentity {
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;
};

enum class SpawnFailure {
    None,
    CannotCreate,   // no process could be made, or its start was given up (see StartGivenUp)
    CannotExecute,  // the program could not be run (error holds errno)
    CannotTakeIds,  // the child could not take the requested ids; nothing was run
};

// How a program of this process's own is started (tools, helpers). A program started for a person
// is started with SpawnForPerson, never with these.
struct SpawnOptions {
    bool stdinFromNull = false;      // else standard input is inherited
    int outputFd = -1;               // when >= 0: standard output and standard error go there
    bool outputToNull = false;       // standard output and standard error to /dev/null
    bool errorsToNull = false;       // with outputFd: standard error to /dev/null instead
    int errorFd = -1;                // when >= 0 (with outputFd): standard error goes there instead
    // When not empty: the child starts in this folder, reached by the walks (HeldFolder::Open) and
    // entered through its descriptor; a folder the walks refuse refuses the start (why says so).
    std::string workingFolder = {};
    bool closeOtherFds = false;      // no descriptor beyond 0, 1 and 2 reaches the program
    // When >= 0: the program started is this open file (a regular file; O_PATH will do), never
    // reached by argv[0], which only names it to the program. The caller keeps and closes it.
    int programFd = -1;
    // The program leads a process group of its own, so that it is ended with all it started
    // (KillProgramAndGroup).
    bool ownGroup = false;
};

// The person a program is started for, when that is not this process's own user.
struct Person {
    ChildIdentity identity;
    std::vector<std::string> environment;  // the whole environment, "NAME=value" each
};

// Why a start for a person was given up and its child killed (with SpawnFailure::CannotCreate).
enum class StartGivenUp {
    No,
    Stopped,   // the child was stopped while it started (error ECANCELED)
    Traced,    // another process traced the child while it started (error ECANCELED)
    TimedOut,  // it did not start within the bound (error ETIMEDOUT)
    Ended,     // it ended before its program (killed by the person; error ECHILD)
};

struct Spawned {
    pid_t pid = -1;
    SpawnFailure failure = SpawnFailure::CannotCreate;
    int error = 0;  // errno of the failed step
    std::string why;  // when the walks refused the program or its folder: why, in one line
    StartGivenUp givenUp = StartGivenUp::No;
    // The person's user and group ids the program was started with; -1 when it has this process's.
    uid_t uid = static_cast<uid_t>(-1);
    gid_t gid = static_cast<gid_t>(-1);
    bool ok() const { return failure == SpawnFailure::None; }
};

// Starts argv[0] with the arguments and the current environment, by a fork and an exec of its open
// file (ExecOpenProgram). Without options.programFd the program is opened first by the walks as this
// process's user: a path by OpenProgramAtPath (a link only of root's or this process's user's, a file
// only of theirs that no other user may write, no folder on the way that others may change), a bare
// name along PATH by OpenProgramOnPath. What they refuse is not started: CannotExecute with the
// errno (ENOENT nothing there, EPERM refused, EACCES a folder) and why, one line naming the path and
// the reason (whose, which mode). The caller must collect the child with WaitForProgram or
// ReapInBackground.
// A script ("#!" first, read through the open file) is started as the kernel would start it, but its
// interpreter is opened by the walks too (OpenProgramAtPath, as the user the program runs as: the
// same rules), never by name: that very interpreter runs with [interpreter, (its one argument),
// /dev/fd/<n>, argv[1]...], the script held open for it at n. A relative interpreter, one the walks
// refuse, a "#!" line the kernel would not run and scripts more than kScriptDepth deep are refused:
// CannotExecute, why "<script>: its interpreter <path>: <reason>". So for SpawnForPerson.
Spawned SpawnProgram(const std::vector<std::string>& argv, const SpawnOptions& options = {});

// argv[0] started with standard input from /dev/null, no other inherited descriptor, and standard
// output and standard error each into a pipe of its own, whose read ends come back in outFd and errFd
// (both -1 when it did not start).
Spawned SpawnForStreams(const std::vector<std::string>& argv, int& outFd, int& errFd);

// How reading a program's two streams ended: both closed, the deadline passed, or the wait failed.
enum class StreamsEnd { Closed, TimedOut, Failed };

// Reads both pipes together (so that neither can stall the program) into output and errors until
// both close or, when one is given, the deadline passes.
StreamsEnd ReadStreams(int outFd, int errFd, std::string& output, std::string& errors,
                       std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

// Starts argv[0] for a person as a fresh login session's program is started: in a session of its
// own (so with no controlling terminal), standard input, output and error on /dev/null and no other
// descriptor. With a person also with that person's groups and ids (as real, effective and saved
// ids), only the person's environment, the working folder "/", a umask of 022, a nice value of 0,
// the normal scheduling policy (SCHED_OTHER), no I/O class of its own (best effort by nice), the
// plain Linux personality (address randomisation on), an out-of-memory score adjustment of 0 (a
// higher one is kept where it may not be lowered), a session keyring of its own (none of this
// process's keys), transparent huge pages not turned off, no inheritable or ambient capability (nor
// an effective or permitted one unless the person is root), no secure bits and, when this process is root, the
// system's resource limits (those of process 1, at most 1024 open files until the program raises
// it), process 1's CPUs and timer slack instead of this process's, and, when this process is root
// without an audit login id (unset, as for a service), the person's uid as its login id, as a login
// gives one (a set id is kept: only a privileged process may change it). Every step is checked in
// the child and the program is not run when one fails (CannotCreate; CannotTakeIds for the ids). The
// wait for the start is bounded (a slow machine's start, some seconds): the person may stop or trace
// the child once it has the person's ids. A child found stopped or traced while it starts is given up
// at once, and one not started in time at the bound: it is killed and collected (CannotCreate, with
// givenUp saying why).
// Without a person the program keeps this process's own user, environment, working folder and
// umask, and with keepOutput its standard output and error are this process's. That is refused
// (CannotTakeIds, nothing started) while any user id of this process is root's: root starts a
// program for a person only as a person, root included. keepOutput with a person is refused too
// (CannotCreate).
// handDown: descriptors (above 2) the program gets at the same numbers, open across the exec; every
// other descriptor is closed.
// programFd: when >= 0 the program is that open file (see ExecOpenProgram), argv[0] only its name;
// otherwise argv[0] is opened as SpawnProgram opens it, acting as the person (as root).
// The caller must collect the child with WaitForProgram, EndWithin or ReapInBackground.
Spawned SpawnForPerson(const std::vector<std::string>& argv, const Person* person, bool keepOutput = false,
                       const std::vector<int>& handDown = {}, int programFd = -1);

// Runs the open file fd in place of this process (execveat of the descriptor itself, argv[0] as
// given): nothing is reached by name. The descriptor is made close-on-exec first, so the kernel
// refuses a script (ENOENT) rather than follow its "#!" line by name: SpawnProgram and SpawnForPerson
// start a script's interpreter themselves (see below). Returns only on failure (errno set).
// Async-signal-safe: for a child between fork and exec.
int ExecOpenProgram(int fd, char* const argv[], char* const envp[]);

// Why a program was not started, in a few words ("stopped while it started", "not started in time",
// the walks' refusal (Spawned::why), or the error's text).
std::string SpawnFailureText(const Spawned& child);

// Waits for the child's end; false when waitpid fails. status: the raw wait status.
bool WaitForProgram(pid_t pid, int& status);

// Collects the child's end on a background thread, so that it leaves no zombie.
void ReapInBackground(pid_t pid);

// Collects a killed child's end on a background thread that polls with growing pauses for at most
// `bound` and then leaves it: a zombie that another process holds (its tracer) holds no thread.
void ReapKilledInBackground(pid_t pid, std::chrono::milliseconds bound);

// Kills a started program (SIGKILL) that this process has not collected yet and, when it leads a
// process group, that group with the ids the program was started with (child.uid and child.gid, in a
// short child process that takes them), so that the kernel spares what the person could not kill.
// The program itself is killed by this process.
void KillProgramAndGroup(const Spawned& child);

enum class ProgramEnd {
    Ended,     // it ended by itself; status holds its raw wait status
    TimedOut,  // it still ran at the bound and was killed
    Failed,    // waitpid failed
};

// Waits at most `bound` for the child's end; a child whose end another process holds (its tracer)
// is polled with growing pauses. Past the bound the child is killed with its process group
// (KillProgramAndGroup; a program started for a person leads its own session) and collected within
// a short bound, else left to a background thread that gives up after `bound` more.
ProgramEnd WaitForProgramWithin(const Spawned& child, std::chrono::milliseconds bound, int& status);

namespace testhooks {
// Runs in the child SpawnForPerson forks, right after it took the person's ids (async-signal-safe
// calls only): a test stops the child there as the person could. nullptr removes it.
void SetAfterIdsTaken(void (*hook)());
// Runs once SpawnProgram or SpawnForPerson opened the program argv[0] names (name), before it is
// started: a test changes what is at the name then. nullptr removes it.
void SetAfterProgramOpened(std::function<void(const std::string& name)> hook);
// The bound of RunTool, RunToolForOutput and RunForStreams in place of kToolBound (zero restores it):
// a test's tool that never ends fails in moments.
void SetToolBound(std::chrono::milliseconds bound);
}  // namespace testhooks

// Waits at most timeoutMs for a started child's end: its exit status; -1 when it was not started
// or did not exit normally; -2 when it still runs at the timeout (a background thread then collects
// its exit).
int EndWithin(const Spawned& child, int timeoutMs);

// EndWithin for a tool started with SpawnOptions::ownGroup: past the timeout the tool is ended with
// its group (KillProgramAndGroup) and -2 returned.
int EndToolWithin(const Spawned& child, int timeoutMs);

}  // namespace lumaris::platform
