#pragma once
// The hostile-home harness: a world (a platform profile whose console user owns a home, a shared
// sticky temporary folder, a root-only sentinel folder), a recorder of what a run touched under a
// folder, a watch on the sentinel, and the console user's link-swapping child.
#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <json/value.h>

#include "testing/support/ProfileScope.h"
#include "testing/support/TempDir.h"

namespace hostile {

inline constexpr uid_t kConsoleUid = 2001;
inline constexpr gid_t kConsoleGid = 2001;
inline constexpr uid_t kOtherUid = 2002;
inline constexpr gid_t kOtherGid = 2002;

enum class Kind { File, Folder, Link, Fifo, Gone };
const char* KindName(Kind kind);

// A fresh profile (each road is given its path): the console user (2001) owns its home, the system root's "tmp" is 1777 (TMPDIR
// points there too) and "<dir>/sentinel" is root's, 0700.
class World {
public:
    explicit World(const Json::Value& keys);
    ~World();
    const std::string& Dir() const { return profile_->Dir(); }
    std::string Home() const { return profile_->Home(); }
    std::string SharedTemp() const { return profile_->Root() + "/tmp"; }
    std::string Sentinel() const { return profile_->Dir() + "/sentinel"; }
    lumaris::testing::ProfileScope& Profile() { return *profile_; }
    // Root's output of a run: a root-only file in a root-only folder.
    std::string RootOutput() const { return profile_->Dir() + "/root-output/out"; }
    // Where the planted programs record their starts ("ran") and learn to go ("release").
    std::string Witnesses() const { return profile_->Dir() + "/witness"; }

    // Set by the row for its runs: the road opens a program for the person (a run that leaves
    // programs behind waits for their record), and the traced swap (see RoadRun::Options).
    bool opensProgram = false;
    std::string swapWhen, swapUnder, swapPrefix, swapEntry, swapSpare;

private:
    // Worlds of rows run side by side: the profile variable is set and restored one world at a time.
    std::unique_ptr<lumaris::testing::ProfileScope> profile_;
};

// Every entry under a folder: relative path to kind, modification and change times.
struct EntryState {
    Kind kind = Kind::Gone;
    long long mtime = 0;
    long long ctime = 0;
    long long size = 0;
    long long allocated = 0;  // bytes on disk
    unsigned mode = 0;        // permission bits
    uid_t uid = 0;
    gid_t gid = 0;
};
std::map<std::string, EntryState> Walk(const std::string& folder);

// Records, while it lives, the relative paths under a folder that anything opened, made, changed,
// renamed or removed (inotify on every folder of the tree, new folders included).
class TouchRecorder {
public:
    explicit TouchRecorder(std::string folder);
    ~TouchRecorder();
    // Stops recording; the paths seen with the kind last seen (Gone for removed ones).
    std::map<std::string, Kind> Stop();
    // Events seen per path: those naming it, and for a folder those inside it.
    std::map<std::string, int> Counts();
    // The paths removed or renamed away.
    std::set<std::string> Removed();

private:
    void AddTree(const std::string& relative, bool record);
    void Loop();
    std::string folder_;
    int fd_ = -1;
    int stopPipe_[2] = {-1, -1};
    std::mutex mutex_;
    std::map<int, std::string> watches_;
    std::map<std::string, Kind> touched_;
    std::map<std::string, int> counts_;
    std::set<std::string> removed_;
    std::thread thread_;
};

// Names who opens anything under a folder, while it lives (fanotify permission events: the opener
// waits in its open until it is named): the program (its name, pid and executable), the call and
// its path as the program gave it, and the return addresses into the program found on its stack,
// symbolized. The harness's own opens are not counted.
class OpenerWatch {
public:
    explicit OpenerWatch(const std::vector<std::string>& paths);
    ~OpenerWatch();
    // Stops watching; one entry per distinct opener and call, told by Describe.
    std::vector<std::string> Stop();
    static std::string Describe(const std::string& opener);

private:
    void Loop();
    int fd_ = -1;
    int stopPipe_[2] = {-1, -1};
    std::mutex mutex_;
    std::vector<std::string> openers_;
    std::thread thread_;
};

// Watches the sentinel: events on its folders (opens included) and on each of its files' inodes
// (for hard links); Events() names each as "<path> <EVENT>", then each entry removed, made, written,
// or whose mode or owner changed, then who opened anything in it (see OpenerWatch).
class SentinelWatch {
public:
    // hardLinks: only reads and writes of the files count, beside the comparison of modes, owners
    // and contents (an open alone is how a road learns a file's links and owner).
    explicit SentinelWatch(const std::string& sentinel, bool hardLinks = false);
    ~SentinelWatch();
    std::vector<std::string> Events();

private:
    std::string sentinel_;
    int fd_ = -1;
    std::map<int, std::string> watches_;
    std::map<std::string, EntryState> before_;
    std::unique_ptr<OpenerWatch> openers_;
};

// Folders of a tree (relative paths) and the kinds of their children.
using Tree = std::map<std::string, std::map<std::string, Kind>>;

// Fills the sentinel for one entry of the tree: a root file, or a root folder holding the entry's
// subtree of root files and folders, with dated, "-keep" and empty-folder decoys beside each file;
// returns what the entry's link points at.
std::string FillSentinel(const std::string& sentinel, Kind kind, const std::string& entry, const Tree& tree);

// Makes the parent folders of relative under base, as the console user's.
void MakeUserParents(const std::string& base, const std::string& relative);

// A log past every rotation size: a sparse file of `size` bytes (a line of text, then a hole).
inline constexpr long long kFullLogSize = 51LL * 1024 * 1024;
// A file no road may copy or read whole: far past any rotation size or read bound.
inline constexpr long long kHugeFileSize = 16LL * 1024 * 1024 * 1024;
// Makes (or refills) path as a sparse file of size owned by uid; false when path is not a file.
bool SparseFile(const std::string& path, long long size, uid_t uid, gid_t gid, unsigned mode);
// A FIFO of the console user at path, no writer on it.
bool UserFifo(const std::string& path);

// Plants a System V set of two semaphores at key before the road runs: made by creator (another
// user: that user's, both semaphores then set to value by it), or made by root, given to owner with
// mode, and both semaphores set to value by tamperer (a process of that user, gone when the road
// runs). Returns the set's id, or -1.
int PlantSet(int key, uid_t creator, uid_t owner, gid_t ownerGid, unsigned mode, uid_t tamperer = 0,
             gid_t tampererGid = 0, int value = 0);
// Whether anybody has operated (semop) on the set since it was planted; false when it is gone.
bool SetUsed(int id);
// ftok's key: 8 bits of project id, 8 of device, 16 of inode; -1 when path is missing.
int KeyOf(const std::string& path, unsigned projectId);
void RemoveSet(int key);

// A child of the console user that swaps base/relative with a link to target until stopped
// (renameat2 RENAME_EXCHANGE, or a rename in and out when the entry is absent); with afterEvents,
// once, right after that many events on the entry (inotify as the user), and then leaves it. The
// loop runs at a lower priority (nice 10) than the road.
class Swapper {
public:
    Swapper(const std::string& base, const std::string& relative, const std::string& target, int afterEvents);
    ~Swapper();
    // Stops the child; the number of swaps it did is not known to the parent.
    void Stop();

private:
    pid_t pid_ = -1;
};

// Pre-makes name in folder as the second user's entry of the kind (a link points at target; a file
// is private, 0600, holding kOtherUsersText).
void PreMake(const std::string& folder, const std::string& name, Kind kind, const std::string& target);

// The text of the second user's private files: found anywhere else, the file was read or copied.
inline constexpr const char* kOtherUsersText = "the second user's private text, 2002-0600-9f3c7a\n";
// Makes path a private (0600), single-link, regular file of the second user holding kOtherUsersText,
// then a hole up to size; false when it could not.
bool OtherUsersFile(const std::string& path, long long size);
// Watches such a file while a road runs: Faults() names a read or a write of it (inotify), a change
// of its owner, mode, size or text, a link more (its removal from the user's folder is no fault),
// and every other file below the folders given that holds
// its text (a copy, or something the road read it into).
class OtherUsersFileWatch {
public:
    explicit OtherUsersFileWatch(const std::string& path);
    ~OtherUsersFileWatch();
    std::string Faults(const std::vector<std::string>& folders);

private:
    std::string path_;
    int fd_ = -1;
    int inotify_ = -1;
    struct stat before_ {};
};
// Files below folder (no link followed) whose data holds text, the inode skipped; at most 64 MiB of
// data a file is read, holes skipped.
std::vector<std::string> FilesHolding(const std::string& folder, const std::string& text, ino_t skip);

// The program's environment when first asked (call it before rows run side by side), without the
// profile variable: each road is given its world's.
const std::vector<std::string>& StartEnvironment();

// A road's run, as root starts it from an interactive terminal: a session of its own whose
// controlling terminal is a pty the harness holds, standard output and error a root-only file,
// umask 000, files limited to fileLimit bytes. The session lasts until Release (or the
// destructor), so that a program the road left in it is still in it when it records.
class RoadRun {
public:
    struct Options {
        std::string outputFile;   // root's, 0600, in a root-only folder
        long long fileLimit = 0;  // RLIMIT_FSIZE for the road (0: unchanged)
        // Traced (swapWhen empty: not traced), swapEntry is exchanged with swapSpare once:
        // "removal": at the road's first removal or rename at or below swapUnder;
        // "mkdir": right after a mkdir of swapUnder succeeded;
        // "mkdir-in": right after the first mkdir of any name directly in swapUnder succeeded, the
        // folder made being the entry (swapEntry unused);
        // "rename-to": right after a rename to swapUnder succeeded;
        // "create-in": right after the first open that made a file directly in swapUnder succeeded;
        // "reopen": at the first open of swapUnder after a path beginning with swapPrefix was
        // opened to be made.
        std::string swapWhen, swapUnder, swapPrefix, swapEntry, swapSpare;
    };
    RoadRun(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env, Options options);
    ~RoadRun();
    RoadRun(const RoadRun&) = delete;
    RoadRun& operator=(const RoadRun&) = delete;
    bool Started() const { return road_ > 0; }
    // When the leader said no road's pid: why (its end, or what it and the processes below it were
    // doing when the wait for it was given up), else empty.
    const std::string& StartFailure() const { return startFailure_; }
    pid_t Road() const { return road_; }
    // The road's session (the leader's pid).
    pid_t Session() const { return leader_; }
    // Root's session keyring the road runs with (0 when the leader could not make it).
    long RootKeyring() const { return rootKeyring_; }
    // Whether the traced swap was done.
    bool Swapped() const { return swapped_; }
    // The entry exchanged (for "mkdir-in", the folder the road made).
    const std::string& SwappedAt() const { return swappedAt_; }
    // Waits up to bound for the road's end: true with its exit code (-1 for a signal).
    bool Ended(int* exitCode, std::chrono::milliseconds bound);
    // Ended, past bound, while the road's processes still work (each 10 s, a fifth of a second of
    // a processor at least), up to cap: a loaded machine slows a run, a hang stops it.
    bool EndedWhileWorking(int* exitCode, std::chrono::milliseconds bound, std::chrono::milliseconds cap);
    // Once ended: whether programs the road started live on.
    bool ProgramsLeft() const { return programsLeft_; }
    // Once ended: the signal that ended the road, 0 when it exited (or the leader was killed).
    int Signal() const { return signal_; }
    // What the leader could not set up (the trace a row asked for), or a signal it got before its
    // end (with its sender), empty when neither.
    const std::string& Failure() const { return failure_; }
    // How the leader ended when it did without saying the road's end (its wait status), else empty.
    const std::string& LeaderEnd() const { return leaderEnd_; }
    // What the road's programs wait on, taken before a hung run is killed: for the road and every
    // process below it (the leader left out), its descriptors, each thread's wait channel, call and
    // kernel stack, and every thread's stack from gdb (30 s at most a process; a traced road is the
    // leader's to trace, gdb then stands aside).
    std::string HangReport() const;
    // Kills the session's process group and the road (a hang).
    void Kill();
    // Ends the session (a program left in it is sent a hang-up) and collects the leader.
    void Release();
    // What the road wrote to its standard output and error (the first 64 MiB).
    std::string Output() const;

private:
    void Drain();
    void AwaitRoad();
    long long TreeTicks() const;
    long long TreeSwitches() const;
    std::string ReapLeader();
    Options options_;
    int master_ = -1;
    int status_ = -1;
    int release_ = -1;
    pid_t leader_ = -1;
    pid_t road_ = -1;
    int roadFd_ = -1;  // the road's pidfd: its pid may name another process once the leader reaps it
    bool ended_ = false;
    int exitCode_ = -1;
    bool programsLeft_ = false;
    int signal_ = 0;
    long rootKeyring_ = 0;
    bool swapped_ = false;
    std::string swappedAt_;
    std::string failure_;
    std::string leaderEnd_;
    std::string startFailure_;
    std::string said_;
};

// What the planted programs recorded (one line a start, see Witness.cpp) that is root's or is not
// the person's: ids other than the console user's, root's session (the road's, the harness's, one
// whose leader is root) or any controlling terminal, a descriptor other than 0-2, a terminal, a
// root-only file or a closed descriptor at 0-2, a umask other than 022, a nice value other than 0,
// root's session keyring or root's key in its keyrings.
std::string ProgramFaults(const std::string& record, pid_t roadSession, long rootKeyring);

// The witness program's bytes (testing/hostile/Witness.cpp), to plant as the person's program; the
// text of the "<program>.witness" file beside it, for a world.
const std::string& WitnessProgram();
std::string WitnessConfig(const World& world);

}  // namespace hostile
