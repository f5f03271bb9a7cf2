#pragma once
// The hostile-home harness: a world (a platform profile whose console user owns a home, a shared
// sticky temporary folder, a root-only sentinel folder), a recorder of what a run touched under a
// folder, a watch on the sentinel, and the console user's link-swapping child.
#include <sys/types.h>

#include <atomic>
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

// A fresh profile: the console user (2001) owns its home, the system root's "tmp" is 1777 (TMPDIR
// points there too) and "<dir>/sentinel" is root's, 0700.
class World {
public:
    explicit World(const Json::Value& keys);
    ~World();
    const std::string& Dir() const { return profile_.Dir(); }
    std::string Home() const { return profile_.Home(); }
    std::string SharedTemp() const { return profile_.Root() + "/tmp"; }
    std::string Sentinel() const { return profile_.Dir() + "/sentinel"; }
    lumaris::testing::ProfileScope& Profile() { return profile_; }

private:
    lumaris::testing::ProfileScope profile_;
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
    std::thread thread_;
};

// Watches the sentinel: events on its folders (opens included) and on each of its files' inodes
// (for hard links); Events() names each as "<path> <EVENT>", then each entry removed, made, written,
// or whose mode or owner changed.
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
// user: that user's, both semaphores then set to 0 by it), or made by root, given to owner with
// mode, and both semaphores set to 0 by tamperer (a process of that user, gone when the road runs).
// Returns the set's id, or -1.
int PlantSet(int key, uid_t creator, uid_t owner, gid_t ownerGid, unsigned mode, uid_t tamperer = 0,
             gid_t tampererGid = 0);
// ftok's key: 8 bits of project id, 8 of device, 16 of inode; -1 when path is missing.
int KeyOf(const std::string& path, unsigned projectId);
void RemoveSet(int key);

// A child of the console user that swaps base/relative with a link to target until stopped
// (renameat2 RENAME_EXCHANGE, or a rename in and out when the entry is absent); with afterEvents,
// once, right after that many events on the entry (inotify as the user), and then leaves it.
class Swapper {
public:
    Swapper(const std::string& base, const std::string& relative, const std::string& target, int afterEvents);
    ~Swapper();
    // Stops the child; the number of swaps it did is not known to the parent.
    void Stop();

private:
    pid_t pid_ = -1;
};

// Pre-makes name in folder as the second user's entry of the kind (a link points at target).
void PreMake(const std::string& folder, const std::string& name, Kind kind, const std::string& target);

}  // namespace hostile
