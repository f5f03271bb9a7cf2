#include "platform/diskimage/Volume.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/close_range.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "platform/folders/Profile.h"
#include "platform/homefiles/HeldFolder.h"
#include "platform/process/Spawn.h"

namespace lumaris::platform::diskimage {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char kSource[] = "lumaris-image";
constexpr const char kFsType[] = "fuse.squashfuse";
constexpr const char kSubtype[] = "squashfuse";
// How long the keeper may take to mount and start the server, and how long a server may take to
// end once its volume is gone.
constexpr auto kStartBound = std::chrono::seconds(15);
constexpr auto kEndBound = std::chrono::seconds(10);
// How long detach lets a server end by itself once its volume is gone (a stopped one is killed).
constexpr auto kServerEndBound = std::chrono::seconds(2);

std::function<void(const std::string&)>& AfterMountPointHeld() {
    static std::function<void(const std::string&)> hook;
    return hook;
}

int PidfdOpen(pid_t pid) {
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

// A child holding none of this process's descriptors. It shares the table first (nothing copied) and
// then takes an empty one of its own: a copy of a file on a hung FUSE volume would block its close (a
// flush waits for the server, even past SIGKILL). In the child (0) only async-signal-safe calls.
pid_t ForkWithoutFiles() {
    const long pid = ::syscall(SYS_clone, CLONE_FILES | SIGCHLD, 0L, 0L, 0L, 0L);
    if (pid == 0) ::syscall(SYS_close_range, 0U, ~0U, CLOSE_RANGE_UNSHARE);  // else still shared: no copy
    return static_cast<pid_t>(pid);
}

// Waits at most bound for fd to become readable; true when it did.
bool ReadableWithin(int fd, std::chrono::milliseconds bound) {
    const auto deadline = Clock::now() + bound;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        const int n = ::poll(&p, 1, static_cast<int>(left.count()) + 1);
        if (n > 0) return true;
        if (n < 0 && errno != EINTR) return false;
    }
}

// Collects the child within bound; false (the child left as it is) when it had not ended.
bool EndedWithin(pid_t pid, std::chrono::milliseconds bound, int& status) {
    const int pidfd = PidfdOpen(pid);
    if (pidfd >= 0) {
        ReadableWithin(pidfd, bound);
        ::close(pidfd);
    }
    const auto deadline = Clock::now() + (pidfd >= 0 ? std::chrono::milliseconds(0) : bound);
    for (;;) {
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid || (done < 0 && errno != EINTR)) return done == pid;
        if (done == 0 && Clock::now() >= deadline) return false;
        if (done == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// The user database's entry of uid: name, primary group, home and groups.
struct Account {
    std::string name;
    gid_t gid = 0;
    std::string home;
    std::vector<gid_t> groups;
};

bool AccountOf(uid_t uid, Account& account) {
    std::vector<char> buffer(16 * 1024);
    struct passwd pw {};
    struct passwd* found = nullptr;
    if (::getpwuid_r(uid, &pw, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
        // The profile's console user need not be in the user database: its entry there is the profile's.
        const auto& console = Profile::Current()->GetConsoleUser();
        if (!console || console->uid != uid) return false;
        account.name = console->name;
        account.gid = console->gid;
        account.home = !console->home.empty() && console->home[0] == '/' ? console->home : "/";
        account.groups = {console->gid};
        return true;
    }
    account.name = found->pw_name;
    account.gid = found->pw_gid;
    account.home = found->pw_dir && found->pw_dir[0] == '/' ? found->pw_dir : "/";
    int count = 64;
    for (int attempt = 0; attempt < 4; ++attempt) {
        std::vector<gid_t> list(static_cast<size_t>(count));
        int n = count;
        if (::getgrouplist(found->pw_name, found->pw_gid, list.data(), &n) >= 0) {
            list.resize(static_cast<size_t>(n));
            account.groups = std::move(list);
            return true;
        }
        count = std::max(n, count * 2);
    }
    account.groups = {found->pw_gid};
    return true;
}

Person PersonOf(uid_t uid, const Account& account) {
    Person person;
    person.identity = {uid, account.gid, account.groups};
    person.environment = {"PATH=/usr/bin:/bin", "HOME=" + account.home, "USER=" + account.name,
                          "LOGNAME=" + account.name, "LANG=C"};
    return person;
}

std::string Unescape(const std::string& field) {
    std::string out;
    for (size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size() &&
            std::isdigit(static_cast<unsigned char>(field[i + 1]))) {
            out += static_cast<char>(std::stoi(field.substr(i + 1, 3), nullptr, 8));
            i += 3;
        } else {
            out += field[i];
        }
    }
    return out;
}

// A mounted volume's identity: the kernel's id of its mount (0: not known) and the volume's device,
// which are given again at once to a new mount once this one is gone, and the kernel's id of the
// mount that is never given again (Linux 6.8 on; 0: not known). The first two name the volume only
// with the third, or while its mount is held (where the kernel does not tell the third): by this
// process (its keeper), or by its keeper known to be alive.
struct VolumeId {
    uint64_t mountId = 0;
    dev_t device = 0;
    uint64_t uniqueId = 0;
    bool held = false;  // this process holds the mount for as long as it lives
    int keeper = -1;    // pidfd of the keeper that holds it (not owned)
};

#ifndef STATX_MNT_ID_UNIQUE
#define STATX_MNT_ID_UNIQUE 0x00004000U
#endif

#ifndef AT_HANDLE_MNT_ID_UNIQUE
#define AT_HANDLE_MNT_ID_UNIQUE 0x001
#endif

// The never-reused id of the mount whose root (or any entry) fd holds; 0 where the kernel does not tell
// it. A FUSE volume refuses statx's fields to all but its reader (root included), so its handle's
// mount id is asked for then (Linux 6.12 on), which asks nothing of the volume's server.
uint64_t UniqueMountId(int fd) {
    struct statx sx {};
    if (::statx(fd, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, STATX_MNT_ID_UNIQUE, &sx) == 0 &&
        (sx.stx_mask & STATX_MNT_ID_UNIQUE) != 0)
        return sx.stx_mnt_id;
    struct {
        struct file_handle handle;
        unsigned char bytes[MAX_HANDLE_SZ];
    } h{};
    h.handle.handle_bytes = MAX_HANDLE_SZ;
    uint64_t id = 0;
    if (::name_to_handle_at(fd, "", &h.handle, reinterpret_cast<int*>(&id),
                            AT_EMPTY_PATH | AT_HANDLE_MNT_ID_UNIQUE) != 0 &&
        errno != EOVERFLOW)
        return 0;
    return id;
}

struct MountLine {
    uint64_t id = 0;
    dev_t device = 0;
    std::string mountPoint;
    std::string fsType;
};

// This process's mount table, in order.
std::vector<MountLine> ReadMountLines() {
    std::vector<MountLine> lines;
    const int fd = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return lines;
    std::string text;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buffer, static_cast<size_t>(n));
        if (text.size() > (64u << 20)) break;
    }
    ::close(fd);
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(start, end - start);
        start = end + 1;
        std::vector<std::string> fields;
        size_t p = 0;
        while (p < line.size()) {
            const size_t q = std::min(line.find(' ', p), line.size());
            fields.push_back(line.substr(p, q - p));
            p = q + 1;
        }
        const auto dash = std::find(fields.begin(), fields.end(), "-");
        if (fields.size() < 5 || dash == fields.end() || dash + 1 == fields.end()) continue;
        unsigned major = 0, minor = 0;
        unsigned long long id = 0;
        if (std::sscanf(fields[2].c_str(), "%u:%u", &major, &minor) != 2 ||
            std::sscanf(fields[0].c_str(), "%llu", &id) != 1)
            continue;
        lines.push_back({id, ::makedev(major, minor), Unescape(fields[4]), *(dash + 1)});
    }
    return lines;
}

// The topmost volume of squashfuse at the mount point (as the kernel shows it); nothing when the
// topmost mount there is another.
std::optional<VolumeId> VolumeAt(const std::string& mountedAt) {
    std::optional<VolumeId> found;
    for (const auto& line : ReadMountLines()) {
        if (line.mountPoint != mountedAt) continue;
        if (line.fsType == kFsType)
            found = VolumeId{line.id, line.device};
        else
            found.reset();
    }
    return found;
}

// Whether fd, opened at a mount point, is the root of the mount a mount table's line shows: its
// mount's id and device, as the kernel tells them without asking the volume's server (both are no
// other live mount's, and fd holds that mount from here on).
bool IsRootOf(int fd, const MountLine& line) {
    struct statx sx {};
    // No field asked: a FUSE volume tells its device and mount to all, its fields to its reader alone.
    return ::statx(fd, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, 0, &sx) == 0 &&
           (sx.stx_mask & STATX_MNT_ID) != 0 && sx.stx_mnt_id == line.id &&
           ::makedev(sx.stx_dev_major, sx.stx_dev_minor) == line.device;
}

enum class Identity { Same, Other, Unknown };

// Whether the mount fd holds (one with the volume's numbers) is that very volume. A new mount given
// the same numbers once it went is not it: told by the never-reused id, else by the mount being held
// (by this process, or by the keeper, alive now that fd holds what the numbers name).
Identity IdentityOfMount(int fd, const VolumeId& volume) {
    if (volume.uniqueId != 0) return UniqueMountId(fd) == volume.uniqueId ? Identity::Same : Identity::Other;
    if (volume.held) return Identity::Same;
    pollfd ended{volume.keeper, POLLIN, 0};
    if (volume.keeper >= 0 && ::poll(&ended, 1, 0) == 0) return Identity::Same;
    return Identity::Unknown;
}

// How often the volume is looked up again when a mount with its numbers moved between the look-up and
// the open.
constexpr int kLookups = 8;

// The volume's root, opened where this process's mount table shows a mount with its numbers (wherever
// its folder or a folder above it was moved) and taken only when it is that very volume; at (when
// given) gets where. -1 with errno ENOENT when it is not mounted (no mount with its numbers, or only
// later ones), EBUSY when it cannot be told (moved at every look, or a mount no longer held whose
// never-reused id the kernel does not tell).
int OpenVolumeRoot(const VolumeId& volume, std::string* at = nullptr) {
    for (int lookup = 0; lookup < kLookups; ++lookup) {
        bool moved = false;
        for (const auto& line : ReadMountLines()) {
            if (line.fsType != kFsType || line.device != volume.device ||
                (volume.mountId != 0 && line.id != volume.mountId))
                continue;
            const int fd = ::open(line.mountPoint.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
            if (fd < 0 || !IsRootOf(fd, line)) {
                if (fd >= 0) ::close(fd);
                moved = true;
                continue;
            }
            const Identity identity = IdentityOfMount(fd, volume);
            if (identity == Identity::Same) {
                if (at != nullptr) *at = line.mountPoint;
                return fd;
            }
            ::close(fd);
            if (identity == Identity::Unknown) {
                errno = EBUSY;
                return -1;
            }
        }
        if (!moved) {
            errno = ENOENT;
            return -1;
        }
    }
    errno = EBUSY;
    return -1;
}

// Where the volume is mounted now (wherever its folder or a folder above it was moved); nothing when
// it is not mounted or cannot be told from a later one.
std::optional<std::string> WhereMounted(const VolumeId& volume) {
    std::string at;
    const int fd = OpenVolumeRoot(volume, &at);
    if (fd < 0) return std::nullopt;
    ::close(fd);
    return at;
}

// The kernel's path of an open folder.
std::string PathOf(int fd) {
    char buffer[PATH_MAX + 1];
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = ::readlink(link.c_str(), buffer, PATH_MAX);
    if (n <= 0 || buffer[0] != '/') return {};
    return std::string(buffer, static_cast<size_t>(n));
}

// Closes every descriptor above 2 but those in keep.
void CloseAllBut(std::vector<int> keep) {
    std::sort(keep.begin(), keep.end());
    unsigned from = 3;
    for (int fd : keep) {
        if (fd < 3) continue;
        if (static_cast<unsigned>(fd) > from)
            ::syscall(SYS_close_range, from, static_cast<unsigned>(fd - 1), 0U);
        from = static_cast<unsigned>(fd) + 1;
    }
    ::syscall(SYS_close_range, from, ~0U, 0U);
}

// Takes the ids of uid (with account's groups); in a child only.
bool TakeIds(uid_t uid, const Account& account) {
    return ::syscall(SYS_setgroups, account.groups.size(), account.groups.data()) == 0 &&
           ::syscall(SYS_setresgid, account.gid, account.gid, account.gid) == 0 &&
           ::syscall(SYS_setresuid, uid, uid, uid) == 0;
}

// Aborts the FUSE connection of device, as root: every request on it fails at once, those its
// server read and holds included. fusectl, when the system has none mounted, is mounted in a private
// namespace of a short child, waited for within a bound (killed and given up past it).
bool AbortConnection(dev_t device, std::string& error) {
    const std::string connection =
        std::to_string((static_cast<unsigned long>(::major(device)) << 20) | ::minor(device));
    const std::string abortFile = "/sys/fs/fuse/connections/" + connection + "/abort";
    auto writeAbort = [&abortFile]() {
        const int fd = ::open(abortFile.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0) return errno;
        const int result = ::write(fd, "1", 1) == 1 ? 0 : errno;
        ::close(fd);
        return result;
    };
    int result = writeAbort();
    if (result == ENOENT) {
        const pid_t child = ForkWithoutFiles();
        if (child == 0) {
            if (::unshare(CLONE_NEWNS) != 0 ||
                ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                ::mount("fusectl", "/sys/fs/fuse/connections", "fusectl", MS_NOSUID | MS_NODEV | MS_NOEXEC,
                        nullptr) != 0)
                ::_exit(120);
            ::_exit(std::min(writeAbort(), 119));
        }
        result = child < 0 ? errno : ETIMEDOUT;
        int status = 0;
        if (child > 0 && EndedWithin(child, kEndBound, status)) {
            result = !WIFEXITED(status) ? ECHILD : WEXITSTATUS(status) == 120 ? EPERM : WEXITSTATUS(status);
        } else if (child > 0) {
            ::kill(child, SIGKILL);
            EndedWithin(child, kServerEndBound, status);  // else left: it holds nothing of ours
        }
    }
    if (result == 0) return true;
    error = "cannot abort FUSE connection " + connection + ": " + std::strerror(result);
    return false;
}

// Ends every request on the volume: as root by aborting its connection while its root is held open
// (its device then is no other's: a connection is named by its device), else by killing its server.
void EndRequests(const VolumeId& volume, pid_t server, bool root) {
    if (root) {
        std::string ignored;
        const int held = OpenVolumeRoot(volume);
        if (held >= 0) {
            AbortConnection(volume.device, ignored);
            ::close(held);
        }
        return;
    }
    const int fd = server > 1 ? PidfdOpen(server) : -1;
    if (fd >= 0) {
        ::syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0);
        ::close(fd);
    }
}

// What the look at a volume's root found.
enum class Answer {
    Yes,           // a folder on the volume's device
    TimedOut,      // nothing within the bound
    CannotLook,    // no child to look could be started, or it could not take the reader's ids
    Unreachable,   // the path could not be looked at (error: why)
    NotTheVolume,  // something other than the volume's root is at the path
};

struct AnswerSeen {
    Answer answer = Answer::CannotLook;
    int error = 0;
};

// The look's exit statuses besides 0 (the volume's root); an errno of the stat is added to
// kLookUnreachable.
constexpr int kLookNoIds = 2;
constexpr int kLookNotTheVolume = 4;
constexpr int kLookUnreachable = 16;

// Whether the volume answers: a stat of its root, as the reader, in a short child, shows a folder on
// the volume's device. Past the bound the volume's requests are ended (one its server read and holds
// outlives SIGKILL) and the child killed, then collected within a bound or left.
AnswerSeen VolumeAnswers(const std::string& mountedAt, const VolumeId& volume, pid_t server, uid_t reader,
                         const Account& account, std::chrono::milliseconds bound) {
    const bool root = ::geteuid() == 0;
    const pid_t child = ForkWithoutFiles();
    if (child == 0) {
        if (root && !TakeIds(reader, account)) ::_exit(kLookNoIds);
        struct stat st {};
        if (::stat(mountedAt.c_str(), &st) != 0)
            ::_exit(kLookUnreachable + std::min(errno, 255 - kLookUnreachable));
        ::_exit(S_ISDIR(st.st_mode) && st.st_dev == volume.device ? 0 : kLookNotTheVolume);
    }
    if (child < 0) return {Answer::CannotLook, errno};
    int status = 0;
    if (EndedWithin(child, bound, status)) {
        const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        if (code == 0) return {Answer::Yes};
        if (code == kLookNotTheVolume) return {Answer::NotTheVolume};
        if (code > kLookUnreachable) return {Answer::Unreachable, code - kLookUnreachable};
        return {Answer::CannotLook, code == kLookNoIds ? EPERM : 0};
    }
    EndRequests(volume, server, root);
    ::kill(child, SIGKILL);
    EndedWithin(child, kEndBound, status);
    return {Answer::TimedOut};
}

// Why attach failed when the volume did not answer as it should: the bound only when it passed; a
// mount folder moved away while it was held (the volume went with it) when the mount table says so.
std::string WhyNoAnswer(const AnswerSeen& seen, const std::string& mountedAt, const VolumeId& volume) {
    if (seen.answer == Answer::TimedOut)
        return "the volume did not answer within " + std::to_string(kVolumeAnswerBoundMs / 1000) + " s";
    if (seen.answer == Answer::CannotLook)
        return "cannot look at the volume as its reader" +
               (seen.error != 0 ? std::string(": ") + std::strerror(seen.error) : std::string());
    const auto where = WhereMounted(volume);
    if (!where) return "the volume is no longer mounted at " + mountedAt;
    if (*where != mountedAt)
        return "the mount folder " + mountedAt +
               " was moved away while the volume was mounted on it (the volume is at " + *where + ")";
    if (seen.answer == Answer::Unreachable)
        return "the volume's root at " + mountedAt +
               " cannot be looked at as its reader: " + std::strerror(seen.error);
    return "what is at " + mountedAt + " is not the volume's root";
}

// Unmounts the volume by its identity, wherever it is mounted now (OpenVolumeRoot). As root the mount
// held so is unmounted through its descriptor (no path is walked again); otherwise fusermount3 is
// given the mount point just checked. True when it is not mounted (any more); false (errno) when it
// stays or cannot be told from a later volume.
bool UnmountVolume(const VolumeId& volume, bool asRoot) {
    std::string at;
    const int fd = OpenVolumeRoot(volume, &at);
    if (fd < 0) return errno == ENOENT;
    bool ok = false;
    if (asRoot) {
        const std::string held = "/proc/self/fd/" + std::to_string(fd);
        ok = ::umount2(held.c_str(), MNT_DETACH) == 0;
    } else {
        ok = RunToolQuietly({"/usr/bin/fusermount3", "-u", "-z", at}, 10000) == 0;
    }
    const int error = errno;
    ::close(fd);
    if (ok || !WhereMounted(volume)) return true;
    errno = error;
    return false;
}

// Whether the requester is ending though its pidfd does not say so yet: its main thread ended (a
// zombie waiting for threads stuck on a volume) or it was killed (SIGKILL pending). Such a process
// ends only once the volume answers or goes, so the keeper must not wait for it.
bool RequesterEnding(pid_t pid) {
    const std::string path = "/proc/" + std::to_string(pid) + "/status";
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buffer[8192];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer - 1)) < 0 && errno == EINTR) {
    }
    ::close(fd);
    if (n <= 0) return false;
    buffer[n] = '\0';
    const std::string text(buffer);
    auto field = [&text](const char* name) {
        const size_t at = text.find(std::string("\n") + name + ":");
        if (at == std::string::npos) return std::string();
        const size_t start = text.find_first_not_of(" \t", at + std::strlen(name) + 2);
        const size_t end = text.find('\n', start);
        return start == std::string::npos ? std::string() : text.substr(start, end - start);
    };
    const std::string state = field("State");
    if (!state.empty() && (state[0] == 'Z' || state[0] == 'X')) return true;
    for (const char* name : {"SigPnd", "ShdPnd"}) {
        const std::string mask = field(name);
        if (!mask.empty() && (std::strtoull(mask.c_str(), nullptr, 16) & (1ull << (SIGKILL - 1))) != 0)
            return true;
    }
    return false;
}

// What the keeper reports once the volume is mounted and served (or why not).
struct KeeperReport {
    int ok = 0;
    pid_t keeper = 0;
    pid_t server = 0;
    uint64_t device = 0;
    uint64_t mountId = 0;
    uint64_t uniqueId = 0;
    char why[240] = {};
};

struct KeeperSetup {
    int imageFd;
    int folderFd;           // the mount point, held
    std::string mountedAt;  // its kernel path
    int requester;          // pidfd of the requester
    pid_t requesterPid;
    int control;  // read end: 'g' once recorded; an end without it takes everything down
    int report;   // write end
    uid_t reader;
    Account account;
    std::string mountPoint;  // as recorded
};

// A new, detached mount of a FUSE volume on the connection fuse, read-only, without set-user-id and
// device files, served to reader alone: its descriptor, or -1 (failed says what).
int NewVolumeMount(int fuse, uid_t reader, gid_t group, std::string& failed) {
    const int context = ::fsopen("fuse", FSOPEN_CLOEXEC);
    if (context < 0) {
        failed = std::string("fsopen: ") + std::strerror(errno);
        return -1;
    }
    const std::string fd = std::to_string(fuse), user = std::to_string(reader), groupId = std::to_string(group);
    const struct {
        const char* key;
        const char* value;
    } settings[] = {{"source", kSource},      {"subtype", kSubtype}, {"fd", fd.c_str()},
                    {"rootmode", "40000"},   {"user_id", user.c_str()}, {"group_id", groupId.c_str()}};
    for (const auto& setting : settings) {
        if (::fsconfig(context, FSCONFIG_SET_STRING, setting.key, setting.value, 0) != 0) {
            failed = std::string(setting.key) + ": " + std::strerror(errno);
            ::close(context);
            return -1;
        }
    }
    if (::fsconfig(context, FSCONFIG_SET_FLAG, "ro", nullptr, 0) != 0 ||
        ::fsconfig(context, FSCONFIG_CMD_CREATE, nullptr, nullptr, 0) != 0) {
        failed = std::strerror(errno);
        ::close(context);
        return -1;
    }
    const int mounted =
        ::fsmount(context, FSMOUNT_CLOEXEC, MOUNT_ATTR_RDONLY | MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV);
    if (mounted < 0) failed = std::string("fsmount: ") + std::strerror(errno);
    ::close(context);
    return mounted;
}

[[noreturn]] void KeeperFails(const KeeperSetup& k, const std::string& why) {
    KeeperReport r;
    std::snprintf(r.why, sizeof r.why, "%s", why.c_str());
    (void)!::write(k.report, &r, sizeof r);
    ::_exit(1);
}

// The keeper: mounts the volume, starts its server as the reader, reports, then waits on the
// requester, the server and the tool's word. Never returns.
[[noreturn]] void RunKeeper(const KeeperSetup& k) {
    ::setsid();
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null >= 0) {
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
    }
    CloseAllBut({k.imageFd, k.folderFd, k.requester, k.control, k.report});
    ::signal(SIGPIPE, SIG_IGN);
    ::signal(SIGHUP, SIG_IGN);
    ::signal(SIGINT, SIG_IGN);
    const bool root = ::geteuid() == 0;
    const std::string server = ToolPath("squashfuse", "/usr/bin/squashfuse");
    Spawned child;
    std::optional<VolumeId> volume;
    if (root) {
        const int fuse = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
        if (fuse < 0) KeeperFails(k, std::string("cannot open /dev/fuse: ") + std::strerror(errno));
        // Made detached and held, its identity read from its own descriptor, then moved onto the held
        // folder: the volume is never looked up at a path.
        std::string failed;
        const int mounted = NewVolumeMount(fuse, k.reader, k.account.gid, failed);
        if (mounted < 0) {
            ::close(fuse);
            KeeperFails(k, "cannot mount: " + failed);
        }
        struct statx sx {};
        if (::statx(mounted, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, 0, &sx) != 0 ||
            (sx.stx_mask & STATX_MNT_ID) == 0) {
            ::close(mounted);  // the detached mount goes with its descriptor, the connection with fuse
            ::close(fuse);
            KeeperFails(k, "cannot tell the new mount's identity");
        }
        volume = VolumeId{sx.stx_mnt_id, ::makedev(sx.stx_dev_major, sx.stx_dev_minor), UniqueMountId(mounted)};
        if (::move_mount(mounted, "", k.folderFd, "", MOVE_MOUNT_F_EMPTY_PATH | MOVE_MOUNT_T_EMPTY_PATH) != 0) {
            const int error = errno;
            ::close(mounted);
            ::close(fuse);
            KeeperFails(k, error == ENOENT
                               ? "the mount folder was removed while it was held (" + k.mountedAt + ")"
                               : "cannot mount on the mount folder held at " + k.mountedAt + ": " +
                                     std::strerror(error));
        }
        // Where the kernel tells no never-reused id, the mount stays held for as long as the keeper lives:
        // its numbers are then given to no other.
        if (volume->uniqueId != 0)
            ::close(mounted);
        else
            volume->held = true;
        const Person person = PersonOf(k.reader, k.account);
        child = SpawnForPerson(
            {server, "-f", "/dev/fd/" + std::to_string(k.imageFd), "/dev/fd/" + std::to_string(fuse)},
            &person, false, {k.imageFd, fuse});
        ::close(fuse);
        if (!child.ok()) {
            UnmountVolume(*volume, true);
            KeeperFails(k, "cannot start " + server + ": " + SpawnFailureText(child));
        }
    } else {
        child = SpawnForPerson(
            {server, "-f", "-o", "ro,nosuid,nodev", "/dev/fd/" + std::to_string(k.imageFd), k.mountedAt},
            nullptr, false, {k.imageFd});
        if (!child.ok()) KeeperFails(k, "cannot start " + server + ": " + SpawnFailureText(child));
        // Mounted by the server itself: its volume shows once fusermount3 is done.
        const auto deadline = Clock::now() + kStartBound;
        int status = 0;
        while (!(volume = VolumeAt(k.mountedAt)) && Clock::now() < deadline &&
               ::waitpid(child.pid, &status, WNOHANG) == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // Its root, held while its never-reused id is read (or for good where the kernel has none).
        const int rootFd = volume ? ::open(k.mountedAt.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC) : -1;
        if (rootFd >= 0 &&
            IsRootOf(rootFd, MountLine{volume->mountId, volume->device, k.mountedAt, kFsType})) {
            volume->uniqueId = UniqueMountId(rootFd);
            volume->held = volume->uniqueId == 0;
        } else {
            volume.reset();
        }
        if (rootFd >= 0 && (!volume || !volume->held)) ::close(rootFd);
        if (!volume) {
            ::kill(child.pid, SIGKILL);
            EndedWithin(child.pid, kEndBound, status);
            KeeperFails(k, "the volume did not show at " + k.mountedAt);
        }
    }
    ::close(k.imageFd);
    ::close(k.folderFd);
    const int serverFd = PidfdOpen(child.pid);

    KeeperReport r;
    r.ok = 1;
    r.keeper = ::getpid();
    r.server = child.pid;
    r.device = volume->device;
    r.mountId = volume->mountId;
    r.uniqueId = volume->uniqueId;
    (void)!::write(k.report, &r, sizeof r);
    ::close(k.report);

    // Down: the volume's requests ended (a requester may be stuck on one its server holds), the
    // volume unmounted, its server killed and collected within a bound, the record dropped.
    // Its server is collected only once the volume is gone: until then the server's pid names it
    // alone, which is what a detach that found the volume mounted relies on (VolumeServer).
    auto down = [&](bool kill) {
        EndRequests(*volume, child.pid, root);
        const bool gone = UnmountVolume(*volume, root);
        if (kill) ::kill(child.pid, SIGKILL);
        if (serverFd >= 0) ReadableWithin(serverFd, kEndBound);
        // A volume the first unmount left (its server ended meanwhile, dead) goes now; one already
        // gone is never looked for again (a new mount may have its numbers by now).
        if (!gone) UnmountVolume(*volume, root);
        int status = 0;
        EndedWithin(child.pid, serverFd >= 0 ? std::chrono::milliseconds(0) : kEndBound, status);
        DropVolumeRecord(k.mountPoint, ::getpid());
        ::_exit(0);
    };
    bool recorded = false;
    for (;;) {
        pollfd fds[3] = {
            {k.requester, POLLIN, 0}, {serverFd, POLLIN, 0}, {recorded ? -1 : k.control, POLLIN, 0}};
        const int n = ::poll(fds, 3, serverFd < 0 ? 200 : 500);
        if (n < 0 && errno != EINTR) down(true);
        if (fds[0].revents || RequesterEnding(k.requesterPid)) down(true);
        if (fds[1].revents) down(false);
        if (serverFd < 0) {
            // Its end seen without collecting it (down collects it once the volume is gone).
            siginfo_t info{};
            if (::waitid(P_PID, static_cast<id_t>(child.pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                info.si_pid == child.pid)
                down(false);
        }
        if (fds[2].revents) {
            char word = 0;
            const ssize_t got = ::read(k.control, &word, 1);
            if (got < 0 && errno == EINTR) continue;
            if (got != 1 || word != 'g') down(true);
            recorded = true;
            ::close(k.control);
        }
    }
}

}  // namespace

bool VolumeReaderOf(int imageFd, homefiles::Owner& reader, std::string& error) {
    struct stat st {};
    if (::fstat(imageFd, &st) != 0) {
        error = std::string("cannot examine the image: ") + std::strerror(errno);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        error = "the image is not a regular file";
        return false;
    }
    if (st.st_uid == 0 && (st.st_nlink > 1 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)) {
        error = "root's image has more than one link or may be written by others: refused";
        return false;
    }
    Account account;
    if (!AccountOf(st.st_uid, account)) {
        error = "the image's owner (" + std::to_string(st.st_uid) + ") is not in the user database";
        return false;
    }
    reader = {st.st_uid, account.gid};
    return true;
}

bool AttachVolume(int imageFd, const std::string& imagePath, const std::string& mountPoint,
                  const VolumeLocation& where, AttachedImage& attached, std::string& error) {
    (void)where;  // the volume starts the image: the server reads it from the start
    const bool root = ::geteuid() == 0;
    if (!root) {
        const int probe = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
        if (probe < 0) {
            error = std::string("FUSE is root's alone on this machine (/dev/fuse): ") + std::strerror(errno);
            return false;
        }
        ::close(probe);
    }
    homefiles::Owner reader{};
    if (!VolumeReaderOf(imageFd, reader, error)) return false;
    Account account;
    if (!AccountOf(reader.uid, account)) {
        error = "the reader is not in the user database";
        return false;
    }
    if (!root && reader.uid != ::geteuid()) {
        error =
            "the image is user " + std::to_string(reader.uid) + "'s: only that user or root may attach it";
        return false;
    }

    // The mount point: reached once (a link on the way only root's or this user's), this user's own.
    std::string mp = mountPoint;
    while (mp.size() > 1 && mp.back() == '/')
        mp.pop_back();
    if (mp.empty() || mp.front() != '/') {
        error = "mount point is not a folder: " + mountPoint;
        return false;
    }
    std::string why;
    homefiles::HeldFolder folder = homefiles::HeldFolder::Open(mp, {}, &why);
    struct stat st {};
    if (!folder.ok() || ::fstat(folder.fd(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        error = MountPointRefusal(mountPoint, why);
        return false;
    }
    if (st.st_uid != ::geteuid()) {
        error = "mount point " + mp + " is not " + std::string(root ? "root's" : "this user's") + " own";
        return false;
    }
    const std::string mountedAt = PathOf(folder.fd());
    if (mountedAt.empty()) {
        error = "cannot tell where " + mp + " is";
        return false;
    }
    {
        std::vector<AttachedImage> images;
        std::string listError;
        ListAttachedImages(images, listError);
        for (const auto& img : images)
            if (img.mountPoint == mp) {
                error = "resource busy: " + mp;
                return false;
            }
    }

    if (const auto hook = AfterMountPointHeld()) hook(mountedAt);

    // The requester: this process's parent, held by a pidfd taken while it still is the parent.
    const pid_t parent = ::getppid();
    const int requester = parent > 1 ? PidfdOpen(parent) : -1;
    if (requester < 0 || ::getppid() != parent) {
        if (requester >= 0) ::close(requester);
        error = "no requester to tie the volume to";
        return false;
    }
    int control[2], report[2];
    if (::pipe2(control, O_CLOEXEC) != 0) {
        ::close(requester);
        error = std::string("cannot make a pipe: ") + std::strerror(errno);
        return false;
    }
    if (::pipe2(report, O_CLOEXEC) != 0) {
        ::close(requester);
        ::close(control[0]);
        ::close(control[1]);
        error = std::string("cannot make a pipe: ") + std::strerror(errno);
        return false;
    }
    KeeperSetup setup{imageFd,    folder.fd(), mountedAt,  requester, parent,
                      control[0], report[1],   reader.uid, account,   mp};
    // The keeper is not this process's child: the one between ends at once.
    const pid_t between = ::fork();
    if (between == 0) {
        ::close(control[1]);
        ::close(report[0]);
        const pid_t keeper = ::fork();
        if (keeper == 0) RunKeeper(setup);
        ::_exit(keeper < 0 ? 1 : 0);
    }
    ::close(requester);
    ::close(control[0]);
    ::close(report[1]);
    if (between > 0) {
        int status = 0;
        EndedWithin(between, kStartBound, status);
    }
    KeeperReport r;
    bool reported = false;
    if (between > 0 && ReadableWithin(report[0], kStartBound)) {
        ssize_t n;
        while ((n = ::read(report[0], &r, sizeof r)) < 0 && errno == EINTR) {
        }
        reported = n == static_cast<ssize_t>(sizeof r);
    }
    ::close(report[0]);
    if (!reported || !r.ok) {
        ::close(control[1]);  // a keeper still at work takes everything down
        error = reported ? std::string(r.why) : "the volume's server did not start in time";
        return false;
    }
    const int keeperFd = PidfdOpen(r.keeper);
    VolumeId volume{r.mountId, static_cast<dev_t>(r.device), r.uniqueId};
    volume.keeper = keeperFd;
    attached = AttachedImage{};
    attached.imagePath = imagePath;
    attached.mountPoint = mp;
    attached.mounted = true;
    attached.device = r.device;
    attached.serverPid = r.server;
    attached.keeperPid = r.keeper;
    attached.readerUid = reader.uid;
    attached.mountedAt = mountedAt;
    attached.mountId = r.mountId;
    attached.uniqueMountId = r.uniqueId;
    const AnswerSeen seen = VolumeAnswers(mountedAt, volume, r.server, reader.uid, account,
                                          std::chrono::milliseconds(kVolumeAnswerBoundMs));
    bool ok = seen.answer == Answer::Yes;
    if (!ok) error = WhyNoAnswer(seen, mountedAt, volume);
    ok = ok && RecordImage(attached, error);
    if (ok) {
        const char word = 'g';
        ok = ::write(control[1], &word, 1) == 1;
        if (!ok) {
            std::string ignored;
            DetachImage(mp, ignored);
            error = "the volume's keeper ended";
        }
    }
    ::close(control[1]);
    if (!ok) {
        // The keeper unmounts, kills the server and ends; waited for, within a bound.
        if (root) UnmountVolume(volume, true);
        if (keeperFd >= 0) ReadableWithin(keeperFd, kEndBound);
    }
    if (keeperFd >= 0) ::close(keeperFd);
    return ok;
}

namespace {

// The recorded server of a volume, held by a pidfd, only while its pid still names it: the pidfd is
// taken before a look (by the volume's identity) finds the volume mounted, and the keeper collects its
// server only once the volume is gone, so the pid was no other process's then. -1 when the volume is
// gone (errno ENOENT: its server is its keeper's to end, and its pid may be another process's by now)
// or cannot be told (EBUSY), or the server has no pid recorded.
int VolumeServer(const AttachedImage& image) {
    const int server = image.serverPid > 1 ? PidfdOpen(image.serverPid) : -1;
    VolumeId volume{image.mountId, static_cast<dev_t>(image.device), image.uniqueMountId};
    if (volume.uniqueId == 0 && image.keeperPid > 1) volume.keeper = PidfdOpen(image.keeperPid);
    const int held = OpenVolumeRoot(volume);
    const int error = errno;
    if (volume.keeper >= 0) ::close(volume.keeper);
    if (held >= 0) {
        ::close(held);
        return server;
    }
    if (server >= 0) ::close(server);
    errno = error;
    return -1;
}

}  // namespace

bool TakeDownVolume(const AttachedImage& image, std::string& error) {
    if (!image.mounted) return true;
    const bool root = ::geteuid() == 0;
    // Its server, held only while its recorded pid still names it.
    const int server = VolumeServer(image);
    // By its identity: its folder, or one above it, may have been moved since, and its numbers given
    // to a later volume once it went.
    VolumeId volume{image.mountId, static_cast<dev_t>(image.device), image.uniqueMountId};
    if (volume.uniqueId == 0 && image.keeperPid > 1) volume.keeper = PidfdOpen(image.keeperPid);
    const bool gone = UnmountVolume(volume, root);
    const int unmountError = errno;
    if (volume.keeper >= 0) ::close(volume.keeper);
    if (!gone) {
        error = "cannot unmount the volume attached at " + image.mountPoint + ": " +
                (unmountError == EBUSY && volume.uniqueId == 0
                     ? std::string("its keeper has ended and it cannot be told from a later volume")
                     : std::strerror(unmountError));
        if (server >= 0) ::close(server);
        return false;
    }
    if (server >= 0) {
        if (!ReadableWithin(server, kServerEndBound)) {
            ::syscall(SYS_pidfd_send_signal, server, SIGKILL, nullptr, 0);
            ReadableWithin(server, kEndBound);
        }
        ::close(server);
    }
    return true;
}

bool AbortVolume(dev_t device, std::string& error) {
    if (::geteuid() == 0) return AbortConnection(device, error);
    std::vector<AttachedImage> images;
    std::string listError;
    ListAttachedImages(images, listError);
    for (const auto& img : images) {
        if (!img.mounted || img.device != static_cast<uint64_t>(device) || img.serverPid <= 1) continue;
        const int server = VolumeServer(img);
        if (server < 0 && errno == ENOENT) continue;  // gone: a later volume may have its device
        if (server < 0 || ::syscall(SYS_pidfd_send_signal, server, SIGKILL, nullptr, 0) != 0) {
            error = std::string("cannot kill the volume's server: ") + std::strerror(errno);
            if (server >= 0) ::close(server);
            return false;
        }
        ::close(server);
        return true;
    }
    error = "no attached volume has device " + std::to_string(device);
    return false;
}

namespace testhooks {
void SetAfterMountPointHeld(std::function<void(const std::string& mountedAt)> hook) {
    AfterMountPointHeld() = std::move(hook);
}
}  // namespace testhooks

}  // namespace lumaris::platform::diskimage
