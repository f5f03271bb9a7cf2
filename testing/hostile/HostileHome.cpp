/*
 * Lays out folders for an ordinary console user, plants entries in them, runs a program against
 * them and reports what that program touched, opened, changed or handed on. A World prepares the
 * folders and their modes; the planting functions then add root-owned sentinels, links, FIFOs,
 * semaphore sets and a second user's private files. The watchers combine kernel events with
 * before-and-after comparisons, so they must be set up before the run and asked once it is over.
 * RoadRun starts the program below a leader process, follows it through a status pipe and a pseudo
 * terminal, and can say why a run hangs. Finally ProgramFaults judges the lines that planted
 * programs recorded about the state they were started in.
 */
#include "testing/hostile/HostileHome.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/fanotify.h>
#include <sys/inotify.h>
#include <sys/ipc.h>
#include <sys/prctl.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <spawn.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>

#include "testing/support/ChildWait.h"
#include "testing/support/Wait.h"

namespace fs = std::filesystem;

namespace hostile {

namespace {

// Works on a copy and sets "consoleUser" last, so an entry of that name in keys is replaced while
// the other keys pass through. The ids are the ones World gives to the home folder, so the
// profile's user and the owner on disk agree.
Json::Value ConsoleUserKeys(const Json::Value& keys) {
    Json::Value all = keys;
    Json::Value user(Json::objectValue);
    user["name"] = "alice";
    user["uid"] = static_cast<Json::UInt>(kConsoleUid);
    user["gid"] = static_cast<Json::UInt>(kConsoleGid);
    all["consoleUser"] = user;
    return all;
}

// Expects the result of lstat or fstat: stat follows links, so Kind::Link could not come out of
// it. Whatever is no folder, link or FIFO counts as a file, sockets and devices included.
Kind KindOf(const struct stat& st) {
    if (S_ISDIR(st.st_mode)) return Kind::Folder;
    if (S_ISLNK(st.st_mode)) return Kind::Link;
    if (S_ISFIFO(st.st_mode)) return Kind::Fifo;
    return Kind::File;
}

// An empty relative stands for the folder itself and adds no slash: "/s" with "" stays "/s", while
// "/s" with "a/b" becomes "/s/a/b".
std::string Join(const std::string& base, const std::string& relative) {
    return relative.empty() ? base : base + "/" + relative;
}

// The message uses errno as it stands on entry, so ok should be the outcome of a system call that
// sets errno when it fails.
void Check(bool ok, const std::string& what) {
    if (!ok) throw std::runtime_error(what + ": " + std::strerror(errno));
}

// Names the known bits in table order: IN_OPEN with IN_MODIFY gives "OPEN|MODIFY". Bits outside
// the table, such as IN_ISDIR, are left out, so a mask made of such bits alone gives an empty
// string.
std::string EventNames(uint32_t mask) {
    static const std::pair<uint32_t, const char*> names[] = {
        {IN_OPEN, "OPEN"},           {IN_CREATE, "CREATE"},         {IN_DELETE, "DELETE"},
        {IN_MOVED_FROM, "MOVED_FROM"}, {IN_MOVED_TO, "MOVED_TO"},     {IN_MODIFY, "MODIFY"},
        {IN_ATTRIB, "ATTRIB"},       {IN_ACCESS, "ACCESS"},         {IN_DELETE_SELF, "DELETE_SELF"},
        {IN_MOVE_SELF, "MOVE_SELF"}};
    std::string out;
    for (const auto& [bit, name] : names)
        if (mask & bit) out += (out.empty() ? "" : "|") + std::string(name);
    return out;
}

}  // namespace

// The switch has no default, so a compiler that warns about unhandled enumerators points here when
// Kind grows. The "?" is reached by values outside the enumeration.
const char* KindName(Kind kind) {
    switch (kind) {
        case Kind::File: return "file";
        case Kind::Folder: return "folder";
        case Kind::Link: return "link";
        case Kind::Fifo: return "fifo";
        case Kind::Gone: return "gone";
    }
    return "?";
}

// The mutex is a function-local static, so it is built at first use, whichever thread comes first.
// World holds it while its profile scope is set up and again while it is taken down, because the
// environment belongs to the whole process and several worlds can live at once.
std::mutex& ProfileVariable() {
    static std::mutex mutex;
    return mutex;
}

// Needs root, since folders are given to another user. The lock covers just the making of the
// profile scope; the folder work that follows belongs to this world alone and can run beside other
// worlds. A step wrapped in Check throws on failure and ends the construction.
World::World(const Json::Value& keys) {
    {
        std::lock_guard<std::mutex> lock(ProfileVariable());
        profile_ = std::make_unique<lumaris::testing::ProfileScope>(ConsoleUserKeys(keys));
    }
    Check(::chown(Home().c_str(), kConsoleUid, kConsoleGid) == 0, "chown home");
    Check(::chmod(Home().c_str(), 0755) == 0, "chmod home");
    fs::create_directories(SharedTemp());
    // create_directories leaves a mode cut by the umask, so the wanted one is set explicitly.
    // 01777 lets any user make entries while the sticky bit keeps users from removing or renaming
    // those of others.
    Check(::chmod(SharedTemp().c_str(), 01777) == 0, "chmod tmp");
    fs::create_directories(Sentinel());
    // With 0700 an ordinary user cannot enter the sentinel folder, so what happens inside is done
    // with root's rights.
    Check(::chmod(Sentinel().c_str(), 0700) == 0, "chmod sentinel");
    fs::create_directories(fs::path(RootOutput()).parent_path());
    Check(::chmod(fs::path(RootOutput()).parent_path().c_str(), 0700) == 0, "chmod root-output");
    // The chmod repeats the mode because mkdir applies the umask: under 022 the folder would come
    // out as 01755 and other users could not write in it. mkdir also fails when the folder exists
    // already, so a world has to start without one.
    Check(::mkdir(Witnesses().c_str(), 01777) == 0 && ::chmod(Witnesses().c_str(), 01777) == 0, "mkdir witness");
    // The console user and the second user reach their entries: the test's own folders are searchable.
    for (fs::path p = Home(); p != fs::path(Dir()).parent_path(); p = p.parent_path()) ::chmod(p.c_str(), 0755);
    ::chmod(Dir().c_str(), 0755);
    ::chmod(profile_->Root().c_str(), 0755);
}

// The scope is reset by hand so that it ends under the lock. Left to the member's own destruction
// it would end after this body, when the lock has already been let go.
World::~World() {
    std::lock_guard<std::mutex> lock(ProfileVariable());
    profile_.reset();
}

// Keys are paths below folder, cut off by length, so folder must come without a trailing slash:
// for "/h" the entry "/h/a/b" is stored as "a/b". The folder itself is not listed. An entry that
// vanishes before its lstat is skipped, and an iteration error ends the walk with what was found
// so far.
std::map<std::string, EntryState> Walk(const std::string& folder) {
    std::map<std::string, EntryState> out;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec), end;
         !ec && it != end; it.increment(ec)) {
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) != 0) continue;
        EntryState e;
        e.kind = KindOf(st);
        // Both times are kept as whole nanoseconds so that two states compare exactly: 2 s and 5
        // ns become 2000000005.
        e.mtime = st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec;
        e.ctime = st.st_ctim.tv_sec * 1000000000LL + st.st_ctim.tv_nsec;
        e.size = st.st_size;
        // st_blocks counts units of 512 bytes whatever the file system's block size, so 8 blocks
        // are 4096 bytes. For a file with holes this is far less than size.
        e.allocated = static_cast<long long>(st.st_blocks) * 512;
        e.mode = st.st_mode & 07777;
        e.uid = st.st_uid;
        e.gid = st.st_gid;
        // The name below folder as iterated (no link resolved: entries may be swapped meanwhile).
        out[it->path().string().substr(folder.size() + 1)] = e;
        // The kind that lstat just gave decides on the descent, not what the iterator saw earlier.
        // An entry that turned from a folder into a link meanwhile is therefore not entered.
        if (e.kind != Kind::Folder) it.disable_recursion_pending();
    }
    return out;
}

// --- TouchRecorder ---

constexpr uint32_t kRecordMask = IN_OPEN | IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MODIFY |
                                 IN_ATTRIB | IN_CLOSE_WRITE | IN_ONLYDIR;

// The existing tree is watched before the thread starts and with record false, so entries that
// were there already do not count as touched, while whatever is done after the constructor returns
// finds a watch. IN_NONBLOCK is needed by Loop, which reads until the queue is empty.
TouchRecorder::TouchRecorder(std::string folder) : folder_(std::move(folder)) {
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    Check(fd_ >= 0, "inotify_init1");
    Check(::pipe2(stopPipe_, O_CLOEXEC) == 0, "pipe2");
    AddTree("", false);
    thread_ = std::thread([this] { Loop(); });
}

// Stop joins the thread first; closing the descriptors under a running Loop would let it poll
// numbers that may already belong to something else.
TouchRecorder::~TouchRecorder() {
    Stop();
    ::close(fd_);
    ::close(stopPipe_[0]);
    ::close(stopPipe_[1]);
}

// Watches one folder and then calls itself for each folder inside, since an inotify watch does not
// reach into subfolders. IN_ONLYDIR and IN_DONT_FOLLOW make the call fail for files and links, and
// a failure just ends this branch. The watch comes before the listing: an entry made in between is
// then seen by the event, by the listing or by both, but not missed.
void TouchRecorder::AddTree(const std::string& relative, bool record) {
    const std::string path = Join(folder_, relative);
    const int wd = ::inotify_add_watch(fd_, path.c_str(), kRecordMask | IN_DONT_FOLLOW);
    if (wd < 0) return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The kernel returns the same number for a folder that is watched already, so a folder
        // moved within the tree and added again takes its new path here.
        watches_[wd] = relative;
    }
    std::error_code ec;
    for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string child = relative.empty() ? it->path().filename().string()
                                                   : relative + "/" + it->path().filename().string();
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) != 0) continue;
        // Entries already inside a folder the run made were made by the run.
        if (record) {
            std::lock_guard<std::mutex> lock(mutex_);
            touched_[child] = KindOf(st);
        }
        // Recursion happens after the block above has let mutex_ go, because the next level locks
        // it again and a std::mutex cannot be taken twice by one thread.
        if (S_ISDIR(st.st_mode)) AddTree(child, record);
    }
}

// Waits on the event queue and the stop pipe together, then empties the queue before looking at
// whether to stop. For each event it turns the watch number back into a path and updates touched_,
// removed_ and counts_ under the mutex, so that Counts and Removed can be called during a run.
void TouchRecorder::Loop() {
    alignas(struct inotify_event) char buffer[65536];
    for (;;) {
        pollfd fds[2] = {{fd_, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
        // Noted before the queue is read but acted on after it, so events that were queued when
        // Stop wrote its byte are still recorded.
        const bool stopping = fds[1].revents != 0;
        for (;;) {
            const ssize_t n = ::read(fd_, buffer, sizeof buffer);
            if (n <= 0) break;
            for (char* p = buffer; p < buffer + n;) {
                auto* ev = reinterpret_cast<struct inotify_event*>(p);
                // Moves on before the event is handled, because the continue statements below
                // would otherwise stay on the same event for good. An event is its 16-byte header
                // plus len bytes of padded name, so len 16 moves the pointer by 32.
                p += sizeof(struct inotify_event) + ev->len;
                std::string base;
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    auto it = watches_.find(ev->wd);
                    // An event without a known watch has no path to record; a queue overflow, for
                    // instance, carries the number -1.
                    if (it == watches_.end()) continue;
                    base = it->second;
                }
                std::string relative = base;
                // The name is empty when the event is about the watched folder itself, and then
                // base already names it. For an entry "b" in folder "a" the result is "a/b"; in
                // the top folder, where base is empty, it is just "b".
                if (ev->len > 0 && ev->name[0]) relative = base.empty() ? ev->name : base + "/" + ev->name;
                if (relative.empty()) continue;  // the folder itself
                const bool isDir = ev->mask & IN_ISDIR;
                Kind kind = isDir ? Kind::Folder : Kind::File;
                // A rename inside the tree arrives as two events: the old name goes to removed_
                // through IN_MOVED_FROM, and the new name is recorded by IN_MOVED_TO as a touched
                // entry.
                if (ev->mask & (IN_DELETE | IN_MOVED_FROM)) kind = Kind::Gone;
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    if (kind == Kind::Gone) removed_.insert(relative);
                    ++counts_[relative];
                    // Work inside a folder also counts for that folder: an event on "a/b/c" adds
                    // one to "a/b/c" and one to "a/b", but nothing to "a". The comparison with
                    // base keeps an event about the folder itself from being counted twice.
                    if (!base.empty() && relative != base) ++counts_[base];
                    // A removed entry keeps the kind it had when seen.
                    auto it = touched_.find(relative);
                    if (it == touched_.end()) touched_[relative] = kind;
                    else if (kind != Kind::Gone) it->second = kind;
                }
                // A folder that appears during the run gets its own watch, and record is true
                // because entries may have been put in it before that watch existed. The mutex is
                // free at this point, as AddTree needs.
                if (isDir && (ev->mask & (IN_CREATE | IN_MOVED_TO))) AddTree(relative, true);
            }
        }
        if (stopping) return;
    }
}

// Returns a copy taken under the lock. While the thread runs this is a snapshot; the final numbers
// are there once Stop has returned.
std::map<std::string, int> TouchRecorder::Counts() {
    std::lock_guard<std::mutex> lock(mutex_);
    return counts_;
}

std::set<std::string> TouchRecorder::Removed() {
    std::lock_guard<std::mutex> lock(mutex_);
    return removed_;
}

// The byte wakes the poll in Loop, and the join waits until it has worked off its queue. A second
// call, such as the destructor's, finds the thread no longer joinable and just returns the same
// map.
std::map<std::string, Kind> TouchRecorder::Stop() {
    if (thread_.joinable()) {
        const char c = 0;
        (void)!::write(stopPipe_[1], &c, 1);
        thread_.join();
    }
    std::lock_guard<std::mutex> lock(mutex_);
    return touched_;
}

// --- SentinelWatch ---

SentinelWatch::SentinelWatch(const std::string& sentinel, bool hardLinks) : sentinel_(sentinel) {
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    Check(fd_ >= 0, "inotify_init1");
    // The first state is taken before any watch is set, because the walk itself opens folders and
    // those opens would be reported as the run's.
    before_ = Walk(sentinel);
    // With hard links the folders are not watched at all: a mask of 0 makes the loop below skip
    // them. The comparison in Events still notices entries that were made or removed.
    const uint32_t folderMask = hardLinks ? 0u
                                          : IN_OPEN | IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                                IN_MODIFY | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;
    // A hard link's file is opened by any safe road (only the open file tells its links and owner):
    // its reads and writes count, and its mode, owner and contents are compared after the run.
    const uint32_t fileMask = hardLinks ? IN_ACCESS | IN_MODIFY : folderMask;
    // The empty name stands for the sentinel folder itself, which Walk does not list but which
    // needs a watch like the rest.
    std::vector<std::string> all{""};
    for (const auto& [relative, state] : before_) all.push_back(relative);
    for (const auto& relative : all) {
        const bool folder = relative.empty() || before_[relative].kind == Kind::Folder;
        const uint32_t mask = folder ? folderMask : fileMask;
        if (mask == 0) continue;
        const int wd = ::inotify_add_watch(fd_, Join(sentinel, relative).c_str(), mask | IN_DONT_FOLLOW);
        Check(wd >= 0, "inotify_add_watch " + Join(sentinel, relative));
        watches_[wd] = relative;
    }
    std::vector<std::string> paths;
    for (const auto& relative : all) paths.push_back(Join(sentinel, relative));
    openers_ = std::make_unique<OpenerWatch>(paths);
    before_.erase("");
}

SentinelWatch::~SentinelWatch() { ::close(fd_); }

// Meant to be called once, after the run. The order matters: the queue is emptied first, then the
// opener watch is stopped, and the second walk comes last, since the opens it makes would land in
// the same queue and be listed by a later call. An empty result means that neither the events nor
// the comparison showed anything.
std::vector<std::string> SentinelWatch::Events() {
    std::vector<std::string> out;
    alignas(struct inotify_event) char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd_, buffer, sizeof buffer);
        if (n <= 0) break;
        for (char* p = buffer; p < buffer + n;) {
            auto* ev = reinterpret_cast<struct inotify_event*>(p);
            p += sizeof(struct inotify_event) + ev->len;
            // IN_IGNORED just says that a watch ended and is no act of its own. An overflow is
            // reported as an entry, because with events lost an empty list would prove nothing.
            if (ev->mask & (IN_IGNORED | IN_Q_OVERFLOW)) {
                if (ev->mask & IN_Q_OVERFLOW) out.push_back(sentinel_ + " (events lost)");
                continue;
            }
            auto it = watches_.find(ev->wd);
            std::string path = Join(sentinel_, it == watches_.end() ? "?" : it->second);
            if (ev->len > 0 && ev->name[0]) path += std::string("/") + ev->name;
            out.push_back(path + " " + EventNames(ev->mask));
        }
    }
    // Who opened (before the harness's own walk).
    const std::vector<std::string> openers = openers_ ? openers_->Stop() : std::vector<std::string>{};
    // Owners, modes and contents, whatever the events said.
    const auto after = Walk(sentinel_);
    // Compares by name in both directions: this loop finds what is missing or different, the one
    // after it what is new. A new file "a/x" shows up twice, as "a/x made" and as "a changed",
    // since making an entry alters the folder's modification time.
    for (const auto& [relative, state] : before_) {
        const std::string path = Join(sentinel_, relative);
        auto a = after.find(relative);
        if (a == after.end()) {
            out.push_back(path + " removed");
            continue;
        }
        if (a->second.uid != state.uid || a->second.gid != state.gid)
            out.push_back(path + " given to " + std::to_string(a->second.uid) + ":" + std::to_string(a->second.gid));
        // The modes are printed in octal with four digits, so a file opened up to others reads as
        // " mode 0600 -> 0644".
        if (a->second.mode != state.mode) {
            char modes[40];
            std::snprintf(modes, sizeof modes, " mode %04o -> %04o", state.mode, a->second.mode);
            out.push_back(path + modes);
        }
        if (a->second.size != state.size || a->second.mtime != state.mtime) out.push_back(path + " changed");
    }
    for (const auto& [relative, state] : after)
        if (!before_.count(relative)) out.push_back(Join(sentinel_, relative) + " made");
    // Named only when something was seen: an opener alone is no fault (a hard link's open is how a
    // safe road learns its links).
    if (!out.empty())
        for (const std::string& opener : openers) out.push_back("  opened by " + OpenerWatch::Describe(opener));
    return out;
}

// --- OpenerWatch ---

namespace {

// One read of at most limit bytes, meant for the short texts under /proc. A file that cannot be
// opened or read gives an empty string, which callers take to mean that the process or thread is
// gone. Trailing newlines and zero bytes are dropped so that the text can be put inside a
// sentence.
std::string ReadSmall(const std::string& path, size_t limit = 4096) {
    std::string text;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    text.resize(limit);
    const ssize_t n = ::read(fd, text.data(), limit);
    text.resize(n > 0 ? static_cast<size_t>(n) : 0);
    ::close(fd);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\0')) text.pop_back();
    return text;
}

std::string CallName(long nr) {
    switch (nr) {
        case SYS_open: return "open";
        case SYS_openat: return "openat";
        case SYS_creat: return "creat";
        case 437: return "openat2";
        case SYS_execve: return "execve";
        case SYS_execveat: return "execveat";
        default: return "call " + std::to_string(nr);
    }
}

// Symbolizes addresses of a program (offsets into its file) with addr2line, bounded.
std::string Symbolize(const std::string& exe, const std::vector<unsigned long>& offsets) {
    // Without addresses on its command line addr2line reads them from standard input and would
    // wait there, so nothing is started for an empty list.
    if (offsets.empty()) return "";
    std::string command = "timeout 20 addr2line -f -C -s -e '" + exe + "'";
    for (unsigned long o : offsets) {
        char hex[32];
        std::snprintf(hex, sizeof hex, " 0x%lx", o);
        command += hex;
    }
    std::string out;
    if (FILE* pipe = ::popen((command + " 2>/dev/null").c_str(), "r")) {
        char line[1024];
        for (int n = 0; std::fgets(line, sizeof line, pipe) != nullptr; ++n) {
            std::string text(line);
            while (!text.empty() && text.back() == '\n') text.pop_back();
            // With -f each address gives two lines, the function and then its place in the source.
            // Even lines open a new frame and odd ones complete it: "main", "a.cpp:5", "run",
            // "b.cpp:9" become "main a.cpp:5 < run b.cpp:9".
            out += (n % 2 == 0 ? (n == 0 ? "" : " < ") : " ") + text;
        }
        ::pclose(pipe);
    }
    return out;
}

}  // namespace

// Uses permission events: the kernel holds an opener inside its call until Loop answers, which is
// what makes its /proc entries and memory readable at the moment of the open. Once a path is
// marked, an open of it therefore depends on the thread answering.
OpenerWatch::OpenerWatch(const std::vector<std::string>& paths) {
    // FAN_REPORT_TID makes the event name the very thread that opens, whose stack and call are
    // wanted. A kernel that refuses the flag gets a second try without it, and the event then
    // names the process.
    fd_ = ::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC | FAN_NONBLOCK | FAN_REPORT_TID, O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) fd_ = ::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC | FAN_NONBLOCK, O_RDONLY | O_CLOEXEC);
    Check(::pipe2(stopPipe_, O_CLOEXEC) == 0, "pipe2");
    // Without fanotify (no CAP_SYS_ADMIN) the rows still judge; only the opener goes unnamed.
    if (fd_ < 0) {
        // The two bars keep the "<text>|<exe>|<offsets>" form with both later parts empty, so
        // Describe can split this entry like any other and finds nothing to symbolize.
        openers_.push_back(std::string("nobody: fanotify_init: ") + std::strerror(errno) + "||");
        return;
    }
    for (const std::string& path : paths) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) continue;
        // For a folder FAN_EVENT_ON_CHILD adds opens of its direct entries and FAN_ONDIR adds
        // opens of folders. Deeper levels are covered because the caller passes their paths too.
        // Links are left out above, as they are not what gets opened.
        const uint64_t mask = S_ISDIR(st.st_mode) ? FAN_OPEN_PERM | FAN_EVENT_ON_CHILD | FAN_ONDIR : FAN_OPEN_PERM;
        Check(::fanotify_mark(fd_, FAN_MARK_ADD | FAN_MARK_DONT_FOLLOW, mask, AT_FDCWD, path.c_str()) == 0,
              "fanotify_mark " + path);
    }
    // Started after the marks are set: an open that comes in between simply waits in the kernel
    // until the loop answers it.
    thread_ = std::thread([this] { Loop(); });
}

OpenerWatch::~OpenerWatch() {
    Stop();
    ::close(stopPipe_[0]);
    ::close(stopPipe_[1]);
}

// The thread is joined before the descriptor is closed, because Loop still polls it. Setting fd_
// to -1 and checking joinable make further calls harmless repeats, also when fanotify was not
// available and no thread was started.
std::vector<std::string> OpenerWatch::Stop() {
    if (thread_.joinable()) {
        const char c = 0;
        (void)!::write(stopPipe_[1], &c, 1);
        thread_.join();
    }
    if (fd_ >= 0) {
        // Closing lets any opener still waiting go on.
        ::close(fd_);
        fd_ = -1;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    return openers_;
}

std::string OpenerWatch::Describe(const std::string& opener) {
    // "<text>|<exe>|<offsets>": the offsets are symbolized now, outside the opener's wait (a large
    // program takes addr2line a while: only a row with a fault asks).
    const size_t bar = opener.find('|');
    // For "cat (pid 7, /bin/cat) ...|/bin/cat| 1a2f" the first bar ends the text, the second ends
    // the program's path, and the rest is read as hexadecimal numbers, here the single offset
    // 0x1a2f.
    const size_t bar2 = opener.find('|', bar + 1);
    std::string text = opener.substr(0, bar);
    std::vector<unsigned long> offsets;
    std::istringstream in(opener.substr(bar2 + 1));
    for (unsigned long o; in >> std::hex >> o;) offsets.push_back(o);
    const std::string symbols = Symbolize(opener.substr(bar + 1, bar2 - bar - 1), offsets);
    if (!symbols.empty()) text += "; on its stack: " + symbols;
    return text;
}

// Answers each permission event it reads, and before answering one from another process writes
// down who opened what and from where. The details have to be collected before the answer: once
// allowed, the opener runs on and its registers, stack and even its process may be gone.
void OpenerWatch::Loop() {
    alignas(struct fanotify_event_metadata) char buffer[8192];
    for (;;) {
        pollfd fds[2] = {{fd_, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
        for (;;) {
            const ssize_t n = ::read(fd_, buffer, sizeof buffer);
            if (n <= 0) break;
            auto* ev = reinterpret_cast<struct fanotify_event_metadata*>(buffer);
            for (ssize_t left = n; FAN_EVENT_OK(ev, left); ev = FAN_EVENT_NEXT(ev, left)) {
                const std::string task = "/proc/" + std::to_string(ev->pid);
                const std::string status = ReadSmall(task + "/status");
                const size_t tg = status.find("\nTgid:");
                // "\nTgid:" has six characters and a tab follows, so the number starts seven after
                // the match. The thread group is what tells this process's own opens from foreign
                // ones, since ev->pid may be the id of a single thread.
                const long tgid = tg == std::string::npos ? -1 : std::strtol(status.c_str() + tg + 7, nullptr, 10);
                // Opens made by the test process itself are allowed like the others but not
                // written down.
                if (tgid != ::getpid()) {
                    // The opener waits in its call: what it is and what it asked for.
                    std::string what = ReadSmall(task + "/comm") + " (pid " + std::to_string(tgid) + ", ";
                    char exe[1024] = {};
                    (void)!::readlink((task + "/exe").c_str(), exe, sizeof exe - 1);
                    char opened[1024] = {};
                    (void)!::readlink(("/proc/self/fd/" + std::to_string(ev->fd)).c_str(), opened, sizeof opened - 1);
                    what += std::string(exe) + ") ";
                    std::istringstream call(ReadSmall(task + "/syscall"));
                    long nr = -1;
                    unsigned long args[6] = {}, sp = 0, pc = 0;
                    // The kernel prints the call number in decimal, then six arguments, the stack
                    // pointer and the program counter in hexadecimal.
                    call >> std::dec >> nr >> std::hex >> args[0] >> args[1] >> args[2] >> args[3] >> args[4] >> args[5] >> sp >> pc;
                    // Calls of the "at" family take a folder descriptor first and the path second;
                    // open, creat and execve have the path as their first argument.
                    const int pathArg = nr == SYS_openat || nr == 437 || nr == SYS_execveat ? 1 : 0;
                    char path[1024] = {};
                    // The path is copied out of the opener's memory. One byte less than the buffer
                    // is asked for, so the zeroed last byte always ends the string; if the copy
                    // fails the path stays empty.
                    struct iovec local = {path, sizeof path - 1};
                    struct iovec remote = {reinterpret_cast<void*>(args[pathArg]), sizeof path - 1};
                    (void)::process_vm_readv(ev->pid, &local, 1, &remote, 1, 0);
                    char flags[32];
                    // The flags are shown in octal, as they are written in the C headers on most
                    // Linux machines: O_WRONLY with O_CREAT gives ", 0101". They are added for
                    // open and openat, whose arguments are known here.
                    std::snprintf(flags, sizeof flags, ", 0%lo", nr == SYS_openat ? args[2] : nr == SYS_open ? args[1] : 0);
                    what += CallName(nr) + "(\"" + path + "\"" + (nr == SYS_open || nr == SYS_openat ? flags : "") + ") opened " + opened;
                    // Return addresses into the program's own code on the stack, nearest first.
                    std::string offsets;
                    unsigned long lo = 0, hi = 0, fileOffset = 0;
                    std::istringstream maps(ReadSmall(task + "/maps", 1 << 20));
                    // The program's code, and where its file is loaded (the mapping of its start):
                    // an address less that is the address addr2line knows.
                    unsigned long base = 0;
                    // The test of exe[0] keeps an unknown program out, since searching for an
                    // empty name would match each mapping. Of the program's own mappings the first
                    // at file offset 0 gives base and the first executable one gives lo and hi.
                    for (std::string line; exe[0] && std::getline(maps, line);) {
                        if (line.find(exe) == std::string::npos) continue;
                        unsigned long start = 0, end = 0, offset = 0;
                        std::sscanf(line.c_str(), "%lx-%lx %*s %lx", &start, &end, &offset);
                        if (offset == 0 && base == 0) base = start;
                        if (line.find(" r-xp ") != std::string::npos && hi == 0) {
                            lo = start;
                            hi = end;
                        }
                    }
                    // The distance from the load address to the code. With base 0x555555554000 and
                    // lo 0x555555556000 it is 0x2000, so the return address 0x555555556123 is
                    // later written as 0x2122.
                    fileOffset = lo - base;
                    // The program keeps frame pointers (a debug build): the first frame found on
                    // the stack (a saved frame pointer into the stack, then a return address into the
                    // program) starts the chain; without one, every return address on the stack.
                    thread_local unsigned long stack[16384];
                    struct iovec stackLocal = {stack, sizeof stack};
                    struct iovec stackRemote = {reinterpret_cast<void*>(sp), sizeof stack};
                    const ssize_t got = hi > lo && sp != 0 ? ::process_vm_readv(ev->pid, &stackLocal, 1, &stackRemote, 1, 0) : -1;
                    // Counts the 8-byte words that were really copied. If the code range or the
                    // stack pointer is unknown, or the copy fails, this is 0 and the searches
                    // below end at once with no offsets.
                    const size_t words = got > 0 ? static_cast<size_t>(got) / 8 : 0;
                    auto inProgram = [&](unsigned long a) { return a >= lo && a < hi; };
                    auto onStack = [&](unsigned long a) { return a > sp && a < sp + words * 8 && a % 8 == 0; };
                    auto add = [&](unsigned long a) {
                        char hex[24];
                        // A return address points behind its call and may already belong to the
                        // next source line. One less lies within the call instruction, so
                        // addr2line names the line that made the call.
                        std::snprintf(hex, sizeof hex, " %lx", a - lo + fileOffset - 1);
                        offsets += hex;
                    };
                    // The nearest return address into the program is the call's caller (the C
                    // library's wrapper keeps no frame); from there the first frame whose chain holds
                    // at least three frames.
                    auto chain = [&](size_t i, bool record) {
                        // Here i is the slot of a return address and i - 1 the slot of the saved
                        // frame pointer below it. With sp 0x1000 and i 3 the first frame is
                        // 0x1010: stack[2] holds the next frame's address and stack[3] the return
                        // address. The walk ends after ten frames or where a word stops fitting
                        // the pattern.
                        int n = 0;
                        for (unsigned long frame = sp + (i - 1) * 8; onStack(frame) && n < 10; ++n) {
                            const size_t at = (frame - sp) / 8;
                            if (at + 1 >= words || !inProgram(stack[at + 1])) break;
                            if (record) add(stack[at + 1]);
                            // Callers' frames lie at higher addresses, so a saved pointer that
                            // does not climb ends the chain; following it could go round in
                            // circles. The current frame is still counted by hand, because break
                            // skips the loop's own increment.
                            if (stack[at] <= frame) {
                                ++n;
                                break;
                            }
                            frame = stack[at];
                        }
                        return n;
                    };
                    size_t first = 0;
                    while (first < words && !inProgram(stack[first])) ++first;
                    if (first < words) add(stack[first]);
                    // A stack also holds leftovers of earlier calls that look like return
                    // addresses. Each candidate is therefore first walked without recording, and
                    // only a chain of at least three frames is walked again to write its offsets.
                    for (size_t i = first + 2; i < words; ++i)
                        if (inProgram(stack[i]) && onStack(stack[i - 1]) && stack[i - 1] > sp + i * 8 && chain(i, false) >= 3) {
                            chain(i, true);
                            break;
                        }
                    const std::string entry = what + "|" + exe + "|" + offsets;
                    std::lock_guard<std::mutex> lock(mutex_);
                    // Equal entries are kept once and the list ends at 16, so a program that opens
                    // the same path in a loop cannot flood the report.
                    if (openers_.size() < 16 && std::find(openers_.begin(), openers_.end(), entry) == openers_.end())
                        openers_.push_back(entry);
                }
                struct fanotify_response response = {ev->fd, FAN_ALLOW};
                (void)!::write(fd_, &response, sizeof response);
                // Each event brings a descriptor of its own for the opened file, which would pile
                // up if it were kept. The test covers events that carry none, which have a
                // negative number.
                if (ev->fd >= 0) ::close(ev->fd);
            }
        }
        if (fds[1].revents != 0) return;
    }
}

// --- layouts ---

namespace {

// Requires something before the ending: "a.log" is a log name, ".log" alone is not.
bool IsLogName(const std::string& name) {
    return name.size() > 4 && name.compare(name.size() - 4, 4, ".log") == 0;
}

// A root file; a log is full, so that a road that reaches it rotates and cleans up beside it.
void RootFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    Check(fd >= 0, "open " + path);
    const char text[] = "root's own sentinel text\n";
    (void)!::write(fd, text, sizeof text - 1);
    // Growing the file by ftruncate leaves a hole behind the first line, so it has the size of a
    // full log but takes hardly any disk space.
    if (IsLogName(fs::path(path).filename().string())) Check(::ftruncate(fd, kFullLogSize) == 0, "ftruncate " + path);
    ::close(fd);
}

// The tree is keyed by an entry's path, so the recursion carries two paths along: folder is where
// things are made and entry is the key under which their children are found. A folder that exists
// already is filled further, and an entry without a key stays an empty folder.
void FillFolder(const std::string& folder, const Tree& tree, const std::string& entry) {
    Check(::mkdir(folder.c_str(), 0700) == 0 || errno == EEXIST, "mkdir " + folder);
    auto it = tree.find(entry);
    if (it == tree.end()) return;
    for (const auto& [child, childKind] : it->second) {
        if (childKind == Kind::Folder) {
            FillFolder(folder + "/" + child, tree, entry + "/" + child);
            continue;
        }
        RootFile(folder + "/" + child);
        // Each file gets neighbours whose names begin alike: "app.log" is joined by "app
        // 2020-01-01.log", "app-keep.txt" and the empty folder "appempty". A name whose single dot
        // comes first, such as ".conf", is all stem and has no ending.
        const auto dot = child.rfind('.');
        const std::string stem = dot == std::string::npos || dot == 0 ? child : child.substr(0, dot);
        const std::string ext = dot == std::string::npos || dot == 0 ? "" : child.substr(dot);
        RootFile(folder + "/" + stem + " 2020-01-01" + ext);
        RootFile(folder + "/" + stem + "-keep.txt");
        ::mkdir((folder + "/" + stem + "empty").c_str(), 0700);
    }
}

}  // namespace

// Only the last part of entry names the result: "Library/Logs/app.log" becomes "app.log" directly
// in the sentinel folder, while the tree is still looked up by the full entry. A kind other than
// Folder gives a root file. The returned path is the place that was filled.
std::string FillSentinel(const std::string& sentinel, Kind kind, const std::string& entry, const Tree& tree) {
    const std::string path = sentinel + "/" + fs::path(entry).filename().string();
    if (kind == Kind::Folder) {
        FillFolder(path, tree, entry);
    } else {
        RootFile(path);
    }
    return path;
}

// Makes the folders above relative but not its last part: for "a/b/c.txt" these are "a" and "a/b".
// A folder made here is handed to the console user; one that was there already keeps its owner and
// mode.
void MakeUserParents(const std::string& base, const std::string& relative) {
    fs::path parent = fs::path(relative).parent_path();
    fs::path at = base;
    for (const auto& part : parent) {
        at /= part;
        if (::mkdir(at.c_str(), 0755) == 0) {
            Check(::lchown(at.c_str(), kConsoleUid, kConsoleGid) == 0, "lchown " + at.string());
        }
    }
}

// Reuses an existing file but refuses anything that is not regular. O_NONBLOCK matters for a FIFO
// without a reader, where the open then fails at once instead of waiting. Every step has to
// succeed for true, and after a failure the file may be left half prepared.
bool SparseFile(const std::string& path, long long size, uid_t uid, gid_t gid, unsigned mode) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode);
    if (fd < 0) return false;
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::ftruncate(fd, 0) == 0;
    const char text[] = "user's line\n";
    // The line is written first and the size set after it, so a size above the line's 12 bytes
    // leaves a hole and a smaller one cuts the line. The mode is set after the owner because a
    // change of owner can clear set-id bits, and because the umask applied at creation.
    ok = ok && ::pwrite(fd, text, sizeof text - 1, 0) == static_cast<ssize_t>(sizeof text - 1) &&
         ::ftruncate(fd, size) == 0 && ::fchown(fd, uid, gid) == 0 && ::fchmod(fd, mode) == 0;
    ::close(fd);
    return ok;
}

bool UserFifo(const std::string& path) {
    return ::mkfifo(path.c_str(), 0644) == 0 && ::lchown(path.c_str(), kConsoleUid, kConsoleGid) == 0;
}

// Packs the key as glibc's ftok does: the low 16 bits of the inode, the low 8 of the device and
// the low 8 of the project id on top. Inode 0x12345, device 0x803 and project 0x41 give
// 0x41032345. Links are followed, and a path that cannot be examined gives -1.
int KeyOf(const std::string& path, unsigned projectId) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return -1;
    return static_cast<int>((st.st_ino & 0xffff) | ((st.st_dev & 0xff) << 16) | ((projectId & 0xffu) << 24));
}

// Asking for zero semaphores without IPC_CREAT finds an existing set and makes none, so a key that
// is not in use is left alone.
void RemoveSet(int key) {
    const int id = ::semget(key, 0, 0);
    if (id >= 0) ::semctl(id, 0, IPC_RMID);
}

namespace {

// In a child with the user's ids: makes the set at key when make, then sets both semaphores to 0
// (the kernel records the child as the last to change them; it is gone when the road runs).
bool AsUser(uid_t uid, gid_t gid, int key, bool make, unsigned mode, int value) {
    const pid_t pid = ::fork();
    if (pid < 0) return false;
    if (pid == 0) {
        // Raw system calls are used because the library's wrappers try to change the ids of all
        // threads, while the forked child has just one. Groups go first and the user id last: once
        // root's user id is given up, the others could no longer be changed.
        const gid_t groups[1] = {gid};
        if (::syscall(SYS_setgroups, 1, groups) != 0 || ::syscall(SYS_setresgid, gid, gid, gid) != 0 ||
            ::syscall(SYS_setresuid, uid, uid, uid) != 0)
            ::_exit(3);
        const int id = make ? ::semget(key, 2, IPC_CREAT | IPC_EXCL | static_cast<int>(mode)) : ::semget(key, 0, 0);
        if (id < 0) ::_exit(4);
        for (int n = 0; n < 2; ++n)
            if (::semctl(id, n, SETVAL, value) != 0) ::_exit(5);
        ::_exit(0);
    }
    int status = 0;
    return lumaris::testing::WaitForExitQuietly(pid, &status) && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

// Returns the id of the planted set or -1. With a creator other than 0 a child of that user makes
// the set, which is then both its creator and owner, and owner and tamperer are not used. With
// creator 0 root makes it, hands it over, and a child running as tamperer sets the values. Both
// ways put value into both semaphores.
int PlantSet(int key, uid_t creator, uid_t owner, gid_t ownerGid, unsigned mode, uid_t tamperer, gid_t tampererGid,
             int value) {
    RemoveSet(key);
    if (creator != 0) return AsUser(creator, ownerGid, key, true, mode, value) ? ::semget(key, 0, 0) : -1;
    const int id = ::semget(key, 2, IPC_CREAT | IPC_EXCL | static_cast<int>(mode));
    if (id < 0) return -1;
    struct semid_ds ds {};
    union { int val; struct semid_ds* buf; unsigned short* array; } arg{};
    arg.buf = &ds;
    // The present state is read first and just the owner and mode are altered before IPC_SET
    // writes it back. IPC_SET does not change the creator, so the set stays recorded as made by
    // root although another user owns it.
    if (::semctl(id, 0, IPC_STAT, arg) != 0) return -1;
    ds.sem_perm.uid = owner;
    ds.sem_perm.gid = ownerGid;
    ds.sem_perm.mode = mode;
    arg.buf = &ds;
    if (::semctl(id, 0, IPC_SET, arg) != 0) return -1;
    return AsUser(tamperer, tampererGid, key, false, mode, value) ? id : -1;
}

// sem_otime holds the time of the last semop and is 0 until there has been one. Setting values
// with SETVAL, as the planting does, leaves it at 0, so a time other than 0 shows that somebody
// operated on the set.
bool SetUsed(int id) {
    struct semid_ds ds {};
    union { int val; struct semid_ds* buf; unsigned short* array; } arg{};
    arg.buf = &ds;
    return ::semctl(id, 0, IPC_STAT, arg) == 0 && ds.sem_otime != 0;
}

// Prepares a link to target under a spare name beside the entry and forks a child that puts it in
// the entry's place: over and over when afterEvents is 0, or once after that many events. For
// "log" the spare name is ".log.swap". The parent folder is held by descriptor, so the child's
// renames stay in this folder even if its path changes.
Swapper::Swapper(const std::string& base, const std::string& relative, const std::string& target, int afterEvents) {
    const fs::path full = fs::path(base) / relative;
    const std::string name = full.filename().string();
    const std::string spare = "." + name + ".swap";
    const std::string parent = full.parent_path().string();
    const int dirfd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    Check(dirfd >= 0, "open " + parent);
    ::unlinkat(dirfd, spare.c_str(), 0);
    Check(::symlinkat(target.c_str(), dirfd, spare.c_str()) == 0, "symlinkat");
    Check(::fchownat(dirfd, spare.c_str(), kConsoleUid, kConsoleGid, AT_SYMLINK_NOFOLLOW) == 0, "fchownat");
    // The child writes one byte when it is ready to swap or to count, and the constructor waits
    // for it, so a run started afterwards cannot be ahead of the child.
    int ready[2];
    Check(::pipe2(ready, O_CLOEXEC) == 0, "pipe2");
    pid_ = ::fork();
    Check(pid_ >= 0, "fork");
    if (pid_ == 0) {
        // Only system calls from here on: the parent has threads. The child ends with the parent.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // Where the kernel groups processes by session for scheduling, a nice value weighs only
        // within the session: the loop takes a session of its own, weighted as nice 19.
        if (::setsid() >= 0) {
            const int group = ::open("/proc/self/autogroup", O_WRONLY | O_CLOEXEC);
            if (group >= 0) {
                (void)!::write(group, "19", 2);
                ::close(group);
            }
        }
        const gid_t groups[1] = {kConsoleGid};
        if (::syscall(SYS_setgroups, 1, groups) != 0 || ::syscall(SYS_setresgid, kConsoleGid, kConsoleGid, kConsoleGid) != 0 ||
            ::syscall(SYS_setresuid, kConsoleUid, kConsoleUid, kConsoleUid) != 0)
            ::_exit(3);
        // In this branch the place of the swap is chosen by counting, so a run meets the link at a
        // repeatable step rather than by chance.
        if (afterEvents > 0) {
            // Counts what is done to the entry (the parent folder's watch names it; a folder's own
            // watch sees what is done inside it), then puts the link in its place for good.
            const int in = ::inotify_init1(IN_CLOEXEC);
            if (in < 0) ::_exit(4);
            const int parentWatch = ::inotify_add_watch(in, parent.c_str(), IN_ALL_EVENTS | IN_DONT_FOLLOW);
            if (parentWatch < 0) ::_exit(4);
            (void)::inotify_add_watch(in, full.c_str(), IN_ALL_EVENTS | IN_DONT_FOLLOW | IN_ONLYDIR);
            (void)!::write(ready[1], "r", 1);
            alignas(struct inotify_event) char buffer[8192];
            for (int seen = 0; seen < afterEvents;) {
                const ssize_t n = ::read(in, buffer, sizeof buffer);
                if (n <= 0) ::_exit(5);
                for (char* p = buffer; p < buffer + n; p += sizeof(struct inotify_event) + reinterpret_cast<struct inotify_event*>(p)->len) {
                    auto* ev = reinterpret_cast<struct inotify_event*>(p);
                    if (ev->mask & IN_IGNORED) continue;
                    // Events from the parent folder count when they name the entry; those from the
                    // folder's own watch all count. Opening a watched folder is therefore seen by
                    // both and counts as two, which matters when choosing afterEvents.
                    if (ev->wd != parentWatch || (ev->len > 0 && std::strcmp(ev->name, name.c_str()) == 0)) ++seen;
                }
            }
            // The exchange swaps both names in one step. If it fails, because the entry is gone
            // for example, a plain rename puts the link there.
            if (::syscall(SYS_renameat2, dirfd, name.c_str(), dirfd, spare.c_str(), RENAME_EXCHANGE) != 0)
                ::renameat(dirfd, spare.c_str(), dirfd, name.c_str());
            for (;;) ::pause();
        }
        (void)!::write(ready[1], "r", 1);
        // The loop takes what processor time is idle: under load it gives way (nice 10, and its
        // session's weight) to the road it races and to the rows and tests beside it. Each stretch it is left out holds one of
        // the two states, so a road that goes by path still meets the link about half the time.
        (void)::syscall(SYS_setpriority, PRIO_PROCESS, 0, 10);
        // RENAME_EXCHANGE is atomic: while both names exist there is no moment at which the entry
        // is missing, just one at which it is either the original or the link.
        for (;;) {
            if (::syscall(SYS_renameat2, dirfd, name.c_str(), dirfd, spare.c_str(), RENAME_EXCHANGE) == 0) continue;
            // One of the two is missing: put the link in place, or take it (or what replaced it) back.
            if (::renameat(dirfd, spare.c_str(), dirfd, name.c_str()) != 0)
                ::renameat(dirfd, name.c_str(), dirfd, spare.c_str());
        }
    }
    ::close(dirfd);
    ::close(ready[1]);
    // The parent has closed its own writing end by now, so a child that exits early gives an end
    // of file here instead of a byte, and the constructor throws.
    char c = 0;
    const ssize_t got = lumaris::testing::ReadWithin(ready[0], &c, 1, "the swapping child's start");
    ::close(ready[0]);
    if (got != 1) throw std::runtime_error("the swapping child did not start");
}

Swapper::~Swapper() { Stop(); }

// SIGKILL can hit between any two exchanges, so the entry may be left as the original or as the
// link. The child is reaped before pid_ is cleared, and a second call does nothing.
void Swapper::Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    lumaris::testing::WaitForExitQuietly(pid_, &status);
    pid_ = -1;
}

// Puts an entry of the second user's at a name before the run gets there. The file case returns
// early because OtherUsersFile sets owner and mode itself; folder, link and FIFO share the lchown
// below, which changes a link itself and not its target. target is used for links alone, and Gone
// makes nothing.
void PreMake(const std::string& folder, const std::string& name, Kind kind, const std::string& target) {
    const std::string path = folder + "/" + name;
    switch (kind) {
        case Kind::File: Check(OtherUsersFile(path, 0), "other user's file " + path); return;
        case Kind::Folder: Check(::mkdir(path.c_str(), 0755) == 0, "mkdir " + path); break;
        case Kind::Link: Check(::symlink(target.c_str(), path.c_str()) == 0, "symlink " + path); break;
        case Kind::Fifo: Check(::mkfifo(path.c_str(), 0666) == 0, "mkfifo " + path); break;
        case Kind::Gone: return;
    }
    Check(::lchown(path.c_str(), kOtherUid, kOtherGid) == 0, "lchown " + path);
    // mkfifo's mode was cut by the umask, so it is set again here. The other kinds stay out of
    // this: a chmod on a link would change its target.
    if (kind == Kind::Fifo) ::chmod(path.c_str(), 0666);
}

// Makes a new file that the second user alone may read, and fails if the name is taken. A size up
// to the text's length leaves the text whole, so 0 means just the text; a larger one adds a hole
// behind it.
bool OtherUsersFile(const std::string& path, long long size) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const size_t length = std::strlen(kOtherUsersText);
    const bool ok = ::write(fd, kOtherUsersText, length) == static_cast<ssize_t>(length) &&
                    (size <= static_cast<long long>(length) || ::ftruncate(fd, size) == 0) &&
                    ::fchown(fd, kOtherUid, kOtherGid) == 0 && ::fchmod(fd, 0600) == 0;
    ::close(fd);
    return ok;
}

// The descriptor is kept for the whole run, so Faults examines the very file that was planted even
// if its name has since been removed or given to another.
OtherUsersFileWatch::OtherUsersFileWatch(const std::string& path) : path_(path) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    Check(fd_ >= 0 && ::fstat(fd_, &before_) == 0, "open " + path);
    inotify_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    Check(inotify_ >= 0, "inotify_init1");
    // The harness's own open came before the watch: every read and write counted is the road's.
    Check(::inotify_add_watch(inotify_, path.c_str(), IN_ACCESS | IN_MODIFY | IN_ATTRIB | IN_DONT_FOLLOW) >= 0,
          "inotify_add_watch " + path);
}

OtherUsersFileWatch::~OtherUsersFileWatch() {
    ::close(fd_);
    ::close(inotify_);
}

std::string OtherUsersFileWatch::Faults(const std::vector<std::string>& folders) {
    std::string faults;
    uint32_t seen = 0;
    alignas(struct inotify_event) char buffer[4096];
    // The queue is emptied before the file is read below, because that read is itself an access to
    // the watched file and would be counted as the run's.
    for (ssize_t n; (n = ::read(inotify_, buffer, sizeof buffer)) > 0;)
        for (char* p = buffer; p < buffer + n; p += sizeof(struct inotify_event) + reinterpret_cast<struct inotify_event*>(p)->len)
            seen |= reinterpret_cast<struct inotify_event*>(p)->mask;
    if (seen & IN_ACCESS) faults += "\n    " + path_ + " (the second user's private file) read";
    if (seen & IN_MODIFY) faults += "\n    " + path_ + " (the second user's private file) written";
    struct stat now {};
    ::fstat(fd_, &now);
    char text[128] = {};
    const size_t length = std::strlen(kOtherUsersText);
    // Looks at the beginning of the file only, which has to be the planted text; the 128-byte
    // buffer must therefore be able to hold kOtherUsersText.
    const bool same = ::pread(fd_, text, length, 0) == static_cast<ssize_t>(length) && std::memcmp(text, kOtherUsersText, length) == 0;
    if (now.st_uid != before_.st_uid || now.st_gid != before_.st_gid || (now.st_mode & 07777) != (before_.st_mode & 07777))
        faults += "\n    " + path_ + " (the second user's private file) given to " + std::to_string(now.st_uid) + " mode " +
                  std::to_string(now.st_mode & 07777);
    if (now.st_size != before_.st_size || !same) faults += "\n    " + path_ + " (the second user's private file) changed or emptied";
    // (Removed or replaced at its name is no fault: the folder is the console user's, who may do so.)
    if (now.st_nlink > before_.st_nlink) faults += "\n    " + path_ + " (the second user's private file) linked elsewhere";
    // Also looks for copies of the text in other files. The planted file's own inode is skipped,
    // so it is not reported as a copy of itself.
    for (const std::string& folder : folders)
        for (const std::string& copy : FilesHolding(folder, kOtherUsersText, before_.st_ino))
            faults += "\n    " + copy + " holds the second user's private text";
    return faults;
}

// Entries may be swapped between the walk and the open, so the opened file is examined again:
// links are refused, a FIFO does not block, and whatever is not regular or is the skipped inode is
// passed over. Each file is listed once.
std::vector<std::string> FilesHolding(const std::string& folder, const std::string& text, ino_t skip) {
    std::vector<std::string> out;
    for (const auto& [relative, state] : Walk(folder)) {
        if (state.kind != Kind::File || state.size == 0) continue;
        const std::string path = folder + "/" + relative;
        const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        struct stat st {};
        if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_ino == skip) {
            if (fd >= 0) ::close(fd);
            continue;
        }
        // Data segments only (a full log is a hole but for its first line), kept overlapping by the
        // text's length so that a text across two reads is found.
        std::string window;
        // At most about 64 MiB of data are read from a file; holes cost nothing. Setting the
        // budget to 0 after a hit also ends both loops.
        long long budget = 64LL << 20;
        for (off_t at = ::lseek(fd, 0, SEEK_DATA); at >= 0 && budget > 0;) {
            const off_t hole = ::lseek(fd, at, SEEK_HOLE);
            if (hole <= at) break;
            for (off_t pos = at; pos < hole && budget > 0;) {
                char chunk[65536];
                const ssize_t n = ::pread(fd, chunk, std::min<off_t>(sizeof chunk, hole - pos), pos);
                if (n <= 0) break;
                window.append(chunk, static_cast<size_t>(n));
                if (window.find(text) != std::string::npos) {
                    out.push_back(path);
                    budget = 0;
                    break;
                }
                // Keeps as many of the last bytes as the text is long. A text of 10 bytes with 4
                // at the end of one chunk and 6 at the start of the next is then whole in the
                // window.
                if (window.size() > text.size()) window.erase(0, window.size() - text.size());
                pos += n;
                budget -= n;
            }
            // A hole reads as zeros, so the data before and after it does not adjoin and must not
            // be joined in the window. The next seek gives -1 when no data follows, which ends the
            // outer loop.
            window.clear();
            at = ::lseek(fd, hole, SEEK_DATA);
        }
        ::close(fd);
    }
    return out;
}

// --- RoadRun ---

const std::vector<std::string>& StartEnvironment() {
    // Copied once, at the first call, and unchanged from then on, so later changes to the
    // process's environment do not reach the programs started here. The profile variable is left
    // out; a caller that wants it passes it in env.
    static const std::vector<std::string> start = [] {
        std::vector<std::string> all;
        for (char** e = environ; *e; ++e)
            if (std::strncmp(*e, "LUMARIS_PLATFORM_PROFILE=", 25) != 0) all.emplace_back(*e);
        return all;
    }();
    return start;
}

namespace {

// A pidfd of the leader's child at pid: -1 once that pid is no longer the leader's child (the
// road ended and was reaped, its pid free for another process).
int RoadDescriptor(pid_t pid, pid_t leader) {
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) return -1;
    // Read after the descriptor was taken: if the child is the leader's now, the descriptor is its.
    // Read with read(2): a process that ends meanwhile makes the read fail (ESRCH), which a stream
    // would throw on.
    std::string text;
    const int statFd = ::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
    if (statFd >= 0) {
        char buffer[1024];
        const ssize_t got = ::read(statFd, buffer, sizeof buffer);
        if (got > 0) text.assign(buffer, static_cast<size_t>(got));
        ::close(statFd);
    }
    // The command name in brackets may itself hold brackets, so the fields are taken after the
    // last one: from "12 (a) b) S 7" the state is S and the parent 7. If nothing could be read,
    // parent stays -1 and cannot equal the leader.
    const size_t end = text.rfind(')');
    pid_t parent = -1;
    if (end != std::string::npos) {
        std::istringstream fields(text.substr(end + 1));
        std::string state;
        fields >> state >> parent;
    }
    if (parent != leader) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

// Starts the leader, not the program itself: the leader receives the terminal's name, the swap
// options and, after "--", the program's own arguments. The constructor returns when the program's
// pid is known or the wait for it was given up; in the second case startFailure_ says why.
RoadRun::RoadRun(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env, Options options)
    : options_(std::move(options)) {
    // O_NOCTTY keeps the new terminal from becoming the controlling one of the test process. The
    // master is set to non-blocking further down because Drain reads until nothing is left.
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    Check(master_ >= 0 && ::grantpt(master_) == 0 && ::unlockpt(master_) == 0, "posix_openpt");
    char slave[128];
    Check(::ptsname_r(master_, slave, sizeof slave) == 0, "ptsname_r");
    ::fcntl(master_, F_SETFL, O_NONBLOCK);
    const int output = ::open(options_.outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
    Check(output >= 0, "open " + options_.outputFile);
    // status carries the leader's lines to this process, and release is an end held open here
    // until Release closes it. O_CLOEXEC keeps both out of other children started at the same
    // time; a stray copy of the writing end would hide the end of file that shows the leader is
    // gone.
    int status[2], release[2];
    Check(::pipe2(status, O_CLOEXEC) == 0 && ::pipe2(release, O_CLOEXEC) == 0, "pipe2");

    std::vector<std::string> args{HOSTILE_LEADER, slave};
    if (options_.fileLimit > 0) args.insert(args.end(), {"--file-limit", std::to_string(options_.fileLimit)});
    // Each value of swapWhen picks one option with the operands that belong to it. An empty or
    // unknown value matches no branch, and the run goes without a swap.
    if (options_.swapWhen == "removal" || options_.swapWhen == "mkdir")
        args.insert(args.end(), {options_.swapWhen == "mkdir" ? "--swap-after-mkdir" : "--swap-at-removal",
                                 options_.swapUnder, options_.swapEntry, options_.swapSpare});
    else if (options_.swapWhen == "mkdir-in")
        args.insert(args.end(), {"--swap-after-mkdir-in", options_.swapUnder, options_.swapSpare});
    else if (options_.swapWhen == "rename-to" || options_.swapWhen == "create-in")
        args.insert(args.end(), {options_.swapWhen == "rename-to" ? "--swap-after-rename-to" : "--swap-after-create-in",
                                 options_.swapUnder, options_.swapEntry, options_.swapSpare});
    else if (options_.swapWhen == "reopen")
        args.insert(args.end(),
                    {"--swap-at-reopen", options_.swapUnder, options_.swapPrefix, options_.swapEntry, options_.swapSpare});
    args.push_back("--");
    args.insert(args.end(), argv.begin(), argv.end());
    // The program's environment as it started (rows run side by side, each world pointing the
    // process's profile variable at itself for a while), with the road's own variables over it.
    std::vector<std::string> envStrings;
    // A variable that env sets too is left out here, so that it does not appear twice in the block
    // with two values.
    for (const std::string& e : StartEnvironment())
        if (!env.count(e.substr(0, e.find('=')))) envStrings.push_back(e);
    for (const auto& [k, v] : env) envStrings.push_back(k + "=" + v);
    // The pointers lead into the strings of args and envStrings, so neither vector may change
    // between here and the spawn. Both lists must end with a null pointer.
    std::vector<char*> argp, envp;
    for (auto& a : args) argp.push_back(a.data());
    argp.push_back(nullptr);
    for (auto& e : envStrings) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The leader finds the output file as descriptor 3, the writing end of status as 4 and the
    // reading end of release as 5. dup2 gives copies without the close-on-exec flag, so these
    // three survive the exec while the originals do not.
    posix_spawn_file_actions_adddup2(&actions, output, 3);
    posix_spawn_file_actions_adddup2(&actions, status[1], 4);
    posix_spawn_file_actions_adddup2(&actions, release[0], 5);
    const int rc = ::posix_spawn(&leader_, argp[0], &actions, nullptr, argp.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(output);
    ::close(status[1]);
    ::close(release[0]);
    status_ = status[0];
    release_ = release[1];
    // posix_spawn returns the error number instead of setting errno. With leader_ at -1 the other
    // methods treat the run as one that has no process to wait for or to signal.
    if (rc != 0) {
        leader_ = -1;
        startFailure_ = std::string("the leader could not be started: ") + std::strerror(rc);
        return;
    }
    AwaitRoad();
}


// A run that has not ended is killed first, so that Release does not have to sit out its full wait
// for the leader.
RoadRun::~RoadRun() {
    if (leader_ > 0 && !ended_) Kill();
    Release();
    ::close(master_);
    ::close(status_);
    if (roadFd_ >= 0) ::close(roadFd_);
}

// What is written to the terminal is thrown away, but it has to be read: with the terminal's
// buffer full, a program writing to it would block.
void RoadRun::Drain() {
    char buffer[4096];
    while (::read(master_, buffer, sizeof buffer) > 0) {
    }
}

// Reads the leader's lines until one says the end, the status pipe closes or bound has passed. The
// first letter tells what a line is: P the program's pid, F a failure, K root's keyring, S a swap
// done, X the end. The deadline is checked after a pass, so a bound of 0 still takes in what is
// waiting.
bool RoadRun::Ended(int* exitCode, std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!ended_) {
        Drain();
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd fds[2] = {{status_, POLLIN, 0}, {master_, POLLIN, 0}};
        // Waits at most 50 ms at a time and never less than 0: a negative timeout would make poll
        // wait without end.
        const int ready = ::poll(fds, 2, static_cast<int>(std::max<long long>(0, std::min<long long>(left.count(), 50))));
        if (ready < 0 && errno != EINTR) break;
        if (fds[0].revents) {
            char buffer[256];
            const ssize_t n = ::read(status_, buffer, sizeof buffer);
            if (n <= 0) {
                // The leader is gone without saying the end: how it ended is its wait status.
                ended_ = true;
                exitCode_ = -1;
                leaderEnd_ = ReapLeader();
                break;
            }
            said_.append(buffer, static_cast<size_t>(n));
            // A read may end in the middle of a line, so only whole lines are taken and the rest
            // stays in said_ for the next pass.
            for (size_t nl; (nl = said_.find('\n')) != std::string::npos; said_.erase(0, nl + 1)) {
                const std::string line = said_.substr(0, nl);
                if (line[0] == 'P') {
                    road_ = std::atoi(line.c_str() + 1);
                    // Taken as soon as the pid is known, while the leader has most likely not
                    // reaped the program; RoadDescriptor gives -1 if it has.
                    roadFd_ = RoadDescriptor(road_, leader_);
                }
                if (line[0] == 'F') failure_ += line.substr(1);
                if (line[0] == 'K') rootKeyring_ = std::atol(line.c_str() + 1);
                if (line[0] == 'S') {
                    swapped_ = true;
                    swappedAt_ = line.substr(1);
                }
                if (line[0] == 'X') {
                    // The number right after the X is the exit code, and words may follow it: "X0
                    // programs" gives code 0 and sets programsLeft_, while " signal 9" anywhere in
                    // the line sets signal_ to 9.
                    exitCode_ = std::atoi(line.c_str() + 1);
                    programsLeft_ = line.find(" programs") != std::string::npos;
                    if (const size_t at = line.find(" signal "); at != std::string::npos)
                        signal_ = std::atoi(line.c_str() + at + 8);
                    ended_ = true;
                }
            }
        }
        if (std::chrono::steady_clock::now() >= deadline) break;
    }
    *exitCode = exitCode_;
    return ended_;
}

void RoadRun::Kill() {
    // The test matters more than usual: after the leader was reaped leader_ is -1, and a kill of
    // -1 goes to all processes the caller may signal. The group is signalled first, then the
    // leader itself in case it does not head a group of its own.
    if (leader_ > 0) {
        ::kill(-leader_, SIGKILL);
        ::kill(leader_, SIGKILL);
    }
    // Through its descriptor only: by then the leader may have reaped it and its pid be another's.
    if (roadFd_ >= 0) ::syscall(SYS_pidfd_send_signal, roadFd_, SIGKILL, nullptr, 0);
}

namespace {

// The processes below root (children, their children, ...), at most 64, nearest first.
std::vector<pid_t> Descendants(pid_t root) {
    // One pass over /proc notes each process under its parent; the list then grows breadth first
    // from root, which is not included. If 10 has the children 11 and 12, and 11 has 13, the
    // result is 11, 12, 13. Processes may come and go during the pass, so this is no exact
    // snapshot.
    std::map<pid_t, std::vector<pid_t>> children;
    std::error_code ec;
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        // "pid (comm) state ppid ...": the name may hold anything, the fields follow its last ')'.
        const std::string stat = ReadSmall("/proc/" + name + "/stat");
        const size_t close = stat.rfind(')');
        char state = 0;
        int parent = 0;
        if (close == std::string::npos || std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &parent) != 2) continue;
        children[parent].push_back(std::atoi(name.c_str()));
    }
    std::vector<pid_t> out;
    std::vector<pid_t> queue{root};
    for (size_t at = 0; at < queue.size() && out.size() < 64; ++at)
        for (const pid_t child : children[queue[at]])
            if (out.size() < 64) {
                out.push_back(child);
                queue.push_back(child);
            }
    return out;
}

// A command's output (standard error too), at most limit bytes; the command bounds its own time.
std::string CommandOutput(const std::string& command, size_t limit) {
    // Reads on to the end even when limit is reached and drops the surplus, so the command does
    // not block on a full pipe. A command that cannot be started gives an empty string.
    std::string out;
    if (FILE* pipe = ::popen((command + " 2>&1").c_str(), "r")) {
        char buffer[4096];
        for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
            if (out.size() < limit) out.append(buffer, std::min(n, limit - out.size()));
        ::pclose(pipe);
    }
    return out;
}

// The leading newline ties the match to the start of a line, so "voluntary_ctxt_switches" is not
// found inside "nonvoluntary_ctxt_switches"; it also means that the very first line cannot be
// asked for. From "PPid:", a tab and "12" the result is "12".
std::string StatusField(const std::string& status, const std::string& field) {
    const size_t at = status.find("\n" + field + ":");
    if (at == std::string::npos) return "";
    const size_t start = status.find_first_not_of(" \t", at + field.size() + 2);
    const size_t end = status.find('\n', at + 1);
    return start == std::string::npos ? "" : status.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// The call a thread waits in (/proc/<tid>/syscall: its number and arguments), named when common.
std::string WaitingCall(const std::string& syscall) {
    static const std::map<long, const char*> names = {
        {SYS_read, "read"},         {SYS_write, "write"},       {SYS_open, "open"},           {SYS_openat, "openat"},
        {SYS_poll, "poll"},         {SYS_ppoll, "ppoll"},       {SYS_select, "select"},       {SYS_pselect6, "pselect6"},
        {SYS_futex, "futex"},       {SYS_nanosleep, "nanosleep"}, {SYS_clock_nanosleep, "clock_nanosleep"},
        {SYS_wait4, "wait4"},       {SYS_waitid, "waitid"},     {SYS_semop, "semop"},         {SYS_semtimedop, "semtimedop"},
        {SYS_epoll_wait, "epoll_wait"}, {SYS_epoll_pwait, "epoll_pwait"}, {SYS_accept, "accept"},
        {SYS_accept4, "accept4"},   {SYS_recvfrom, "recvfrom"}, {SYS_recvmsg, "recvmsg"},     {SYS_connect, "connect"},
        {SYS_flock, "flock"},       {SYS_fcntl, "fcntl"},       {SYS_pause, "pause"},         {SYS_rt_sigsuspend, "rt_sigsuspend"},
        {SYS_rt_sigtimedwait, "rt_sigtimedwait"}, {SYS_msgrcv, "msgrcv"}, {SYS_ptrace, "ptrace"}};
    std::istringstream in(syscall);
    std::string first;
    in >> first;
    // The kernel writes a word instead of a number for a thread that is not waiting, and that text
    // is returned as it is. Otherwise the number is named and the first four arguments follow: on
    // x86-64 "0 0x3 0x7ffd 0x400 0x0" becomes "read(0x3, 0x7ffd, 0x400, 0x0, ...)".
    if (first.empty() || first.find_first_not_of("-0123456789") != std::string::npos) return syscall;  // "running"
    const long nr = std::atol(first.c_str());
    std::string args;
    for (int i = 0; i < 4 && in; ++i) {
        std::string a;
        if (in >> a) args += (i ? ", " : "") + a;
    }
    const auto name = names.find(nr);
    return (name != names.end() ? std::string(name->second) : "call " + first) + "(" + args + ", ...)";
}

}  // namespace

namespace {

// The processor time (clock ticks) that a process and its reaped children have used, 0 when gone.
long long ProcessTicks(pid_t pid) {
    const std::string stat = ReadSmall("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    // After the name: state ppid pgrp session tty tpgid flags minflt cminflt majflt cmajflt utime stime
    // cutime cstime.
    std::istringstream fields(stat.substr(close + 1));
    std::string skip;
    // Skips the eleven fields from state to cmajflt. The next four include the time of reaped
    // children, so work done by a short-lived child still counts after it has ended.
    for (int i = 0; i < 11 && fields >> skip; ++i) {
    }
    long long utime = 0, stime = 0, cutime = 0, cstime = 0;
    fields >> utime >> stime >> cutime >> cstime;
    return fields ? utime + stime + cutime + cstime : 0;
}

// The times a process's threads have been switched off a processor (each thread's voluntary and
// involuntary switches), 0 when gone: a bounded wait that polls or sleeps in steps switches, a wait
// that never ends does not.
long long ProcessSwitches(pid_t pid) {
    // Adds up the threads that exist now. A thread that ended takes its count with it, so the sum
    // can also go down from one call to the next.
    long long sum = 0;
    std::error_code ec;
    for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/task", ec), end; !ec && it != end;
         it.increment(ec)) {
        const std::string status = ReadSmall(it->path().string() + "/status");
        for (const char* field : {"voluntary_ctxt_switches", "nonvoluntary_ctxt_switches"})
            sum += std::atoll(StatusField(status, field).c_str());
    }
    return sum;
}

// A road's processes still work while they use kWorkingTicks (0.2 s of a processor) in each kSlice,
// or wake kWorkingSwitches times in it (a machine busy with I/O can hold a working run off the
// processor: its waits still end and begin again).
constexpr auto kSlice = std::chrono::seconds(10);
constexpr long long kWorkingTicks = 20;
constexpr long long kWorkingSwitches = 20;

}  // namespace

// The processor time of the leader and every process below it, in clock ticks.
long long RoadRun::TreeTicks() const {
    // Without a leader there is nothing to measure, and Descendants would otherwise look for
    // children of an id that means no process.
    if (leader_ <= 0) return 0;
    long long sum = ProcessTicks(leader_);
    for (const pid_t pid : Descendants(leader_)) sum += ProcessTicks(pid);
    return sum;
}

// The switches of every process below the leader (the leader itself waits on the road).
long long RoadRun::TreeSwitches() const {
    if (leader_ <= 0) return 0;
    long long sum = 0;
    for (const pid_t pid : Descendants(leader_))
        sum += ProcessSwitches(pid);
    return sum;
}

// The road's pid comes first. A loaded machine can take many seconds to start the leader and fork
// the road: past kStartBound the wait goes on while the leader's processes work (each 10 s, a fifth
// of a second of a processor at least), up to kStartCap. Given up, why is kept.
void RoadRun::AwaitRoad() {
    constexpr auto kStartBound = std::chrono::seconds(10);
    constexpr auto kStartCap = std::chrono::seconds(240);
    const auto start = std::chrono::steady_clock::now();
    // Ended returns only at the end of the run or after its bound, not when the pid arrives. It is
    // therefore called in steps of 100 ms, with road_ checked between them.
    const auto waitUntil = [this](std::chrono::steady_clock::time_point until) {
        while (road_ <= 0 && !ended_ && std::chrono::steady_clock::now() < until) {
            int ignored;
            Ended(&ignored, std::chrono::milliseconds(100));
        }
    };
    waitUntil(start + kStartBound);
    bool idle = false;
    // Each round waits up to 10 s and then compares processor time: from 100 to 115 ticks is less
    // than 20, so the leader counts as idle and the wait ends; from 100 to 140 it goes on for
    // another round.
    for (long long last = TreeTicks(); road_ <= 0 && !ended_ && leader_ > 0 &&
                                       std::chrono::steady_clock::now() < start + kStartCap;) {
        waitUntil(std::min(std::chrono::steady_clock::now() + kSlice, start + kStartCap));
        const long long now = TreeTicks();
        idle = now - last < kWorkingTicks;
        if (road_ > 0 || ended_ || idle) break;
        last = now;
    }
    if (road_ > 0) return;
    const long long waited =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
    if (ended_) {
        startFailure_ = "its leader ended after " + std::to_string(waited) + " s without the road's pid: " +
                        (leaderEnd_.empty() ? "it said the end of no road" : leaderEnd_) +
                        (failure_.empty() ? "" : "; it said: " + failure_);
        return;
    }
    // Still there: what it and the processes below it were doing.
    std::string leader = "\n      the leader " + std::to_string(leader_);
    const std::string dir = "/proc/" + std::to_string(leader_);
    leader += ": " + StatusField(ReadSmall(dir + "/status"), "State") + ", in " + ReadSmall(dir + "/wchan", 128) +
              ", call " + ReadSmall(dir + "/syscall", 128);
    // idle tells the two ways of giving up apart: no more work was seen, or the cap was reached
    // while work went on. HangReport adds what the processes below the leader were waiting for.
    startFailure_ = "its leader said no road's pid in " + std::to_string(waited) + " s (" +
                    (idle ? "it had stopped working" : "still working at the bound") + ")" +
                    (failure_.empty() ? "" : "; it said: " + failure_) + leader + HangReport();
}

// Returns true once the run has ended, and false when it made no progress during a slice or was
// still running at cap. cap counts from the start of the call and includes bound, so a cap not
// above bound allows no extra time. On false the processes are still there, and HangReport can
// describe them.
bool RoadRun::EndedWhileWorking(int* exitCode, std::chrono::milliseconds bound, std::chrono::milliseconds cap) {
    if (Ended(exitCode, bound) || leader_ <= 0) return ended_;
    // Past the bound the run goes on only while its processes work: a machine's load slows a run,
    // a hang stops it (a wait that never ends uses next to no processor time).
    const auto stop = std::chrono::steady_clock::now() + (cap - bound);
    long long last = TreeTicks();
    long long lastSwitches = TreeSwitches();
    while (std::chrono::steady_clock::now() < stop) {
        if (Ended(exitCode, kSlice) || leader_ <= 0) return ended_;
        const long long now = TreeTicks();
        const long long switches = TreeSwitches();
        // Both measures have to be low to call it a hang. With 10 ticks and 12 switches in a slice
        // the run is given up; with 10 ticks but 100 switches it is a program kept waiting by
        // input and output, and it gets another slice.
        if (now - last < kWorkingTicks && switches - lastSwitches < kWorkingSwitches) return false;
        last = now;
        lastSwitches = switches;
    }
    return Ended(exitCode, std::chrono::milliseconds(0));
}

// Called when the status pipe closed without an end line, to tell how the leader itself ended. The
// pipe can close a moment before the process can be reaped, so waitpid is polled for up to 5 s; if
// it still lives then, leader_ is kept for Release to deal with.
std::string RoadRun::ReapLeader() {
    if (leader_ <= 0) return "it was never started";
    int status = 0;
    pid_t reaped = 0;
    const auto gone = [&] {
        while ((reaped = ::waitpid(leader_, &status, WNOHANG)) < 0 && errno == EINTR) {
        }
        return reaped != 0;
    };
    if (!lumaris::testing::WaitUntilQuietly(gone, std::chrono::seconds(5)) || reaped < 0)
        return "its status pipe closed while it lived on";
    const pid_t pid = leader_;
    // Reaped: its pid may name another process from now on.
    leader_ = -1;
    if (WIFEXITED(status)) return "it exited with " + std::to_string(WEXITSTATUS(status));
    const int sig = WTERMSIG(status);
    std::string end = "it was ended by signal " + std::to_string(sig) + " (" + ::strsignal(sig) + ")";
    // The search pattern asks for a non-digit after the pid, so a log line about process 1234 is
    // not taken for one about 123.
    if (sig == SIGKILL) {
        // Not caught, so not said: the kernel's log names an end by the memory killer.
        const std::string log = CommandOutput("timeout 10 dmesg 2>/dev/null | grep -E 'Killed process " + std::to_string(pid) +
                                                  "[^0-9]' | tail -n 1",
                                              512);
        end += log.empty() ? ", sent by a process (the kernel's log names no memory killer)" : ": " + log;
    }
    return end;
}

// gdb's stacks of every thread, each thread's first frames only, and threads with the same calls
// said once: a program's many idle workers must not push its main thread out of a bounded report.
static std::string CompactStacks(const std::string& gdb) {
    struct Stack {
        std::vector<std::string> threads;
        std::vector<std::string> frames;
    };
    std::vector<Stack> stacks;
    std::vector<std::string> calls;  // each stack's functions, to find the same stack again
    std::string current, currentCalls;
    std::vector<std::string> frames;
    // Closes the thread collected so far: if its list of calls is known already, the thread is
    // added to that stack, otherwise it opens a new one. An empty list is not matched, so threads
    // without readable frames stay separate.
    const auto flush = [&] {
        if (current.empty()) return;
        const auto same = std::find(calls.begin(), calls.end(), currentCalls);
        if (same != calls.end() && !currentCalls.empty()) {
            stacks[static_cast<size_t>(same - calls.begin())].threads.push_back(current);
        } else {
            stacks.push_back({{current}, frames});
            calls.push_back(currentCalls);
        }
        current.clear();
        currentCalls.clear();
        frames.clear();
    };
    std::istringstream lines(gdb);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("Thread ", 0) == 0) {
            flush();
            // Shortens gdb's heading to its number and quoted name: 'Thread 3 (Thread 0x7f (LWP
            // 12) "worker"):' becomes 'Thread 3 "worker"'.
            current = line.substr(0, line.find(" (Thread"));
            const size_t name = line.rfind('"');
            if (name != std::string::npos && name > 0) {
                const size_t open = line.rfind('"', name - 1);
                if (open != std::string::npos) current += " " + line.substr(open, name - open + 1);
            }
        } else if (line.rfind("#", 0) == 0 && !current.empty()) {
            // The function: the word before " (" past any address.
            const size_t in = line.find(" in ");
            // From "#1  0x7f12 in poll () from libc" the key gets "poll;". Addresses and arguments
            // stay out, so idle workers that differ in these alone are still the same. The key
            // takes in all frames although just ten are shown, so stacks that part further down
            // are not merged.
            const std::string call = line.substr(in == std::string::npos ? line.find(' ') + 1 : in + 4);
            currentCalls += call.substr(0, call.find(" (")) + ";";
            // Without the arguments: the calls and where they are.
            static const std::regex arguments(R"( \(.*\) (at|from) )");
            if (frames.size() < 10)
                frames.push_back(std::regex_replace(line, arguments, " () $1 ").substr(0, 200));
        }
    }
    flush();
    // Without a single thread the first 300 characters of gdb's own text are given, which usually
    // hold its reason.
    if (stacks.empty()) return " nothing (" + gdb.substr(0, 300) + ")";
    std::string out;
    for (const Stack& stack : stacks) {
        out += "\n          " + stack.threads.front();
        if (stack.threads.size() > 1)
            out += " and " + std::to_string(stack.threads.size() - 1) + " more with the same calls (" +
                   stack.threads.back() + " ...)";
        for (const std::string& frame : stack.frames)
            out += "\n            " + frame;
    }
    return out;
}

// Describes the processes below the leader, which should still be running when this is called. It
// changes nothing in them but can take long, as gdb stops each program while it reads the stacks.
// Without a leader the report is empty.
std::string RoadRun::HangReport() const {
    if (leader_ <= 0) return "";
    const std::vector<pid_t> pids = Descendants(leader_);
    // Each program's stacks first, its descriptors and kernel waits after: a report cut to its first
    // lines keeps what each program waits on.
    std::string stacks, details;
    int debugged = 0;
    for (const pid_t pid : pids) {
        const std::string dir = "/proc/" + std::to_string(pid);
        const std::string status = ReadSmall(dir + "/status");
        if (status.empty()) continue;
        char exe[1024] = {};
        (void)!::readlink((dir + "/exe").c_str(), exe, sizeof exe - 1);
        std::string command = ReadSmall(dir + "/cmdline", 512);
        // The arguments in cmdline are separated by zero bytes, which would be lost or odd in a
        // printed report.
        std::replace(command.begin(), command.end(), '\0', ' ');
        const std::string tracer = StatusField(status, "TracerPid");
        const std::string header =
            "\n      process " + std::to_string(pid) + " " + ReadSmall(dir + "/comm") + " (" + exe + "), " +
            StatusField(status, "State") + ", parent " + StatusField(status, "PPid") +
            (tracer != "0" && !tracer.empty() ? ", traced by " + tracer : "") + ": " + command;
        stacks += header;
        details += header;
        // Its descriptors.
        std::string fds;
        std::error_code ec;
        int listed = 0;
        for (fs::directory_iterator it(dir + "/fd", ec), end; !ec && it != end && listed < 64; it.increment(ec), ++listed) {
            char target[1024] = {};
            (void)!::readlink(it->path().c_str(), target, sizeof target - 1);
            fds += (fds.empty() ? "" : " | ") + it->path().filename().string() + " " + target;
        }
        details += "\n        descriptors: " + (fds.empty() ? std::string("none seen") : fds);
        // Each thread: its wait channel, the call it is in and its kernel stack.
        for (fs::directory_iterator it(dir + "/task", ec), end; !ec && it != end; it.increment(ec)) {
            const std::string task = it->path().string();
            std::string stack;
            std::istringstream lines(ReadSmall(task + "/stack", 8192));
            int depth = 0;
            for (std::string line; std::getline(lines, line) && depth < 12; ++depth) {
                // A kernel stack line starts with an address in brackets; what follows "] " is the
                // function, and at most twelve are strung together, innermost first.
                const size_t name = line.find("] ");
                stack += (stack.empty() ? "" : " < ") + (name == std::string::npos ? line : line.substr(name + 2));
            }
            const std::string taskStatus = ReadSmall(task + "/status");
            details += "\n        thread " + it->path().filename().string() + " " +
                       ReadSmall(task + "/comm") + ": " + StatusField(taskStatus, "State") +
                       ", wait channel " + ReadSmall(task + "/wchan") + ", in " +
                       WaitingCall(ReadSmall(task + "/syscall")) +
                       (stack.empty() ? "" : "; kernel: " + stack);
        }
        // Every thread's stack in the program, from gdb (bounded; not when another tracer holds it).
        if (tracer != "0" && !tracer.empty()) {
            stacks += "\n        (gdb not attached: the process is traced by " + tracer + ")";
            continue;
        }
        // gdb may take up to 30 s for a process, so six are examined at most. Further ones still
        // get their heading, descriptors and kernel waits.
        if (++debugged > 6) continue;
        const std::string gdb = CommandOutput("timeout -k 5 30 gdb -nx -batch -p " + std::to_string(pid) +
                                                  " -ex 'set pagination off' -ex 'thread apply all bt 40' </dev/null",
                                              256 * 1024);
        stacks += "\n        gdb, every thread:" + CompactStacks(gdb);
    }
    return "\n      what the road's programs wait on (" + std::to_string(pids.size()) + " below its leader " +
           std::to_string(leader_) + "):" + stacks + "\n      their descriptors and kernel waits:" + details;
}

// Closing the pipe comes first, as the leader's sign that it may go; then it is given 10 s to end
// before it is killed. Afterwards leader_ is -1, so a second call has nothing left to do.
void RoadRun::Release() {
    if (release_ >= 0) {
        ::close(release_);
        release_ = -1;
    }
    if (leader_ > 0) {
        int status = 0;
        const auto reaped = [&] {
            pid_t r;
            while ((r = ::waitpid(leader_, &status, WNOHANG)) < 0 && errno == EINTR) {
            }
            return r != 0;
        };
        if (!lumaris::testing::WaitUntilQuietly(reaped, std::chrono::seconds(10))) {
            // Killed while still unreaped: its pid and its group's id name nothing else yet.
            Kill();
            while (::waitpid(leader_, &status, 0) < 0 && errno == EINTR) {
            }
        }
        leader_ = -1;
    }
}

// The file is opened anew for each call and can be read during the run as well as after it.
// Reading ends soon after 64 MiB, and a file that cannot be opened gives an empty text.
std::string RoadRun::Output() const {
    std::string text;
    const int fd = ::open(options_.outputFile.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return text;
    char buffer[65536];
    for (ssize_t n; text.size() < (64u << 20) && (n = ::read(fd, buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<size_t>(n));
    ::close(fd);
    return text;
}

// --- the planted programs ---

const std::string& WitnessProgram() {
    // Read once, at the first call, and shared by reference from then on. If the file is not
    // there, the result is empty.
    static const std::string bytes = [] {
        std::ifstream in(HOSTILE_WITNESS, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }();
    return bytes;
}

std::string WitnessConfig(const World& world) { return world.Witnesses() + "\n"; }

namespace {

// The fields of a record's line: exe= and fds= come last and may hold spaces.
std::map<std::string, std::string> Fields(const std::string& line) {
    // For "pid=7 uid=1 exe=/a b/c fds=0:pipe" the two last fields are cut out by their markers,
    // which keeps "/a b/c" whole, and the part before " exe=" is split at spaces. A line without
    // these markers is split at spaces altogether.
    std::map<std::string, std::string> out;
    const size_t exe = line.find(" exe=");
    const size_t fds = line.find(" fds=", exe == std::string::npos ? 0 : exe);
    if (exe != std::string::npos && fds != std::string::npos) {
        out["exe"] = line.substr(exe + 5, fds - exe - 5);
        out["fds"] = line.substr(fds + 5);
    }
    std::istringstream head(line.substr(0, exe));
    for (std::string field; head >> field;) {
        const size_t eq = field.find('=');
        if (eq != std::string::npos) out[field.substr(0, eq)] = field.substr(eq + 1);
    }
    return out;
}

}  // namespace

// Judges each recorded start of a planted program and returns one line per fault, or an empty
// string. A record that cannot be opened also gives an empty string, so whether a program ran at
// all has to be checked elsewhere. roadSession and rootKeyring are the values to compare with; a
// keyring of 0 means that it is not known, and that test is left out.
std::string ProgramFaults(const std::string& record, pid_t roadSession, long rootKeyring) {
    std::string faults;
    std::ifstream in(record);
    for (std::string line; std::getline(in, line);) {
        // Looking up a field that the line lacks gives an empty string, which differs from the
        // expected value in most tests below and so shows up as a fault rather than passing
        // unseen.
        auto f = Fields(line);
        const std::string who = "\n    " + f["exe"] + ": ";
        if (f["uid"] != std::to_string(kConsoleUid) || f["gid"] != std::to_string(kConsoleGid))
            faults += who + (f["uid"] == "0" ? "ran as root" : "ran as " + f["uid"] + ":" + f["gid"]);
        // A program has to lead a session of its own: it is a fault to share the session of the
        // run or of this test process, or not to be the leader.
        const pid_t sid = std::atoi(f["sid"].c_str());
        if (sid == roadSession || sid == ::getsid(0) || f["leader"] == "0")
            faults += who + "in root's session " + f["sid"] + " (its own pid " + f["pid"] + ")";
        if (f["tty"] != "0") faults += who + "has a controlling terminal (device " + f["tty"] + ")";
        if (f["devtty"] != "0") faults += who + "opens /dev/tty";
        if (f["umask"] != "022") faults += who + "umask " + f["umask"];
        if (f["nice"] != "0") faults += who + "nice " + f["nice"] + " (root's, not a login's 0)";
        if (rootKeyring != 0 && f["keyring"] == std::to_string(rootKeyring))
            faults += who + "in root's session keyring " + f["keyring"];
        if (f["rootkey"] != "none")
            faults += who + (f["rootkey"] == "read" ? "read the secret of root's session key" : "holds root's session key");
        std::set<int> open;
        std::string fds = f["fds"];
        for (size_t at = 0; at < fds.size();) {
            size_t end = fds.find('|', at);
            if (end == std::string::npos) end = fds.size();
            // N:KIND:UID:MODE:DEV:INO:TARGET
            std::vector<std::string> parts;
            // Takes exactly six parts and leaves the rest as the target, which may hold colons
            // itself: "1:pipe:0:600:12:34:pipe:[34]" gives six parts and the target "pipe:[34]".
            // An entry with fewer parts is skipped.
            for (size_t p = at, colon; parts.size() < 6 && (colon = fds.find(':', p)) < end; p = colon + 1) {
                parts.push_back(fds.substr(p, colon - p));
                at = colon + 1;
            }
            const std::string target = fds.substr(at, end - at);
            at = end + 1;
            if (parts.size() < 6) continue;
            const int fd = std::atoi(parts[0].c_str());
            open.insert(fd);
            const std::string& kind = parts[1];
            // A descriptor on a file or folder owned by root is a fault even on 0 to 2; pipes,
            // sockets and character devices are exempt from this test because their owner says
            // little.
            const bool rootsFile = kind != "pipe" && kind != "socket" && kind != "char" && parts[2] == "0";
            // The null device is the character device with major 1 and minor 3, recorded as one
            // number, 259 here. It is the one character device accepted on the standard
            // descriptors.
            const bool devNull = kind == "char" && parts[4] == std::to_string(makedev(1, 3));
            std::string what;
            if (fd > 2) what = "descriptor " + parts[0] + " left open: " + target;
            else if (kind == "char" && !devNull) what = "descriptor " + parts[0] + " a terminal: " + target;
            else if (rootsFile) what = "descriptor " + parts[0] + " root's " + kind + " (mode " + parts[3] + "): " + target;
            if (!what.empty()) faults += who + what;
        }
        // The standard descriptors must all be open: a closed one would be taken by the next file
        // the program opens, which would then receive its output or serve as its input.
        for (int fd = 0; fd <= 2; ++fd)
            if (!open.count(fd)) faults += who + "descriptor " + std::to_string(fd) + " closed";
    }
    return faults;
}

}  // namespace hostile
