#include "platform/fsevents/FolderWatch.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/fsuid.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/homefiles/HeldFolder.h"
#include "platform/homefiles/HomeFiles.h"

namespace lumaris::platform::fsevents {
namespace {

// The watched folder. Every folder is watched through the path of its held descriptor
// (/proc/self/fd/N), which leads to the very folder held: no name is looked up again.
constexpr uint32_t kWatchMask =
    IN_CREATE | IN_CLOSE_WRITE | IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
// A folder above it: an entry made, moved in or out, removed or given other modes (the next folder's
// name among them), or the folder itself gone.
constexpr uint32_t kAncestorMask = IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_ATTRIB |
                                   IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
// A watched folder is gone or no longer at its name.
constexpr uint32_t kGoneMask = IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED;

uint32_t KindsOf(uint32_t mask) {
    uint32_t kinds = 0;
    if (mask & IN_CREATE) kinds |= kCreated;
    if (mask & IN_CLOSE_WRITE) kinds |= kWritten;
    if (mask & IN_MOVED_TO) kinds |= kMovedIn;
    if (mask & IN_ATTRIB) kinds |= kAttributesChanged;
    return kinds;
}

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { Reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    void Reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_;
};

// Watches the folder held open as fd: the path of the descriptor leads to the very folder.
int WatchHeld(int inotifyFd, int fd, uint32_t mask) {
    const std::string held = "/proc/self/fd/" + std::to_string(fd);
    return ::inotify_add_watch(inotifyFd, held.c_str(), mask);
}

// Whether the calling thread acts as root itself (not as a person through its file-system ids).
bool ActsAsRoot() {
    return ::geteuid() == 0 && ::setfsuid(static_cast<uid_t>(-1)) == 0;
}

// How a refusal of a link at a name of the chain begins (after the path).
constexpr const char* kIsALink = " is a link of ";

// The folder a link at name below above leads to, held (-1 when there is none): a link is followed
// only as the walks follow one, by the walk itself (HeldFolder::Open: outside a home, a link of root's
// or this process's user's, never one found in a folder of another user's, its target walked by the
// same rules; in a home, none), and only when the folders are walked as this process itself; a person's
// folders are walked without a link. why says, when a link is there and not followed, "<kIsALink><owner>,
// not followed" and the walk's reason.
int FollowedLink(int above, const std::string& name, const std::string& path, bool walksAsItself,
                 std::string& why) {
    struct stat st {};
    if (::fstatat(above, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode)) return -1;
    const std::string owner = homefiles::OwnerWord(st.st_uid);
    if (!walksAsItself) {
        why = kIsALink + owner + ", not followed in a person's folders";
        return -1;
    }
    std::string walkWhy;
    const homefiles::HeldFolder reached = homefiles::HeldFolder::Open(path, {}, &walkWhy);
    const int fd = reached.ok() ? ::fcntl(reached.fd(), F_DUPFD_CLOEXEC, 0) : -1;
    if (fd < 0)
        why = kIsALink + owner + (walkWhy.empty() ? std::string(", whose folder cannot be reached") : ": " + walkWhy);
    return fd;
}

}  // namespace

namespace detail {

void ForEachRecord(const char* buffer, size_t length,
                   const std::function<void(int wd, uint32_t mask, const std::string& name)>& onRecord,
                   const std::atomic<bool>* stopped) {
    size_t offset = 0;
    while (offset + sizeof(inotify_event) <= length) {
        if (stopped && stopped->load()) return;
        inotify_event record;
        std::memcpy(&record, buffer + offset, sizeof record);
        size_t next = offset + sizeof record + record.len;
        if (next > length) return;
        const char* nameStart = buffer + offset + sizeof record;
        std::string name(nameStart, strnlen(nameStart, record.len));
        offset = next;
        onRecord(record.wd, record.mask, name);
    }
}

bool EventOf(uint32_t mask, const std::string& name, const std::string& folder, FolderEvent& event) {
    if (mask & IN_Q_OVERFLOW) {
        event = FolderEvent{"", "", kOverflow};
        return true;
    }
    if ((mask & IN_ISDIR) || name.empty()) return false;
    uint32_t kinds = KindsOf(mask);
    if (kinds == 0) return false;
    event = FolderEvent{name, folder + "/" + name, kinds};
    return true;
}

void ParseEvents(const char* buffer, size_t length, const std::string& folder,
                 const std::function<void(const FolderEvent&)>& onEvent, const std::atomic<bool>* stopped) {
    ForEachRecord(
        buffer, length,
        [&](int, uint32_t mask, const std::string& name) {
            FolderEvent event;
            if (EventOf(mask, name, folder, event)) onEvent(event);
        },
        stopped);
}

}  // namespace detail

FolderWatch::~FolderWatch() {
    if (stopFd_ >= 0) ::close(stopFd_);
}

void FolderWatch::Stop() noexcept {
    stopped_.store(true);
    if (stopFd_ >= 0) {
        uint64_t one = 1;
        ssize_t written = ::write(stopFd_, &one, sizeof one);
        (void)written;  // a full counter already wakes the watch
    }
}

namespace {

// The folders from the one followed from down to the watched folder (the last), each path with the
// name it has in the one above it.
struct Chain {
    std::vector<std::string> paths;
    std::vector<std::string> names;
};

std::string WithoutTrailingSlashes(std::string text) {
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

// The folder above the text given.
std::string ParentOf(const std::string& folder) {
    const size_t slash = folder.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : folder.substr(0, slash);
}

// The names below from that lead to folder; false when from is not a folder above it in the text.
bool NamesBelow(const std::string& from, const std::string& folder, std::vector<std::string>& names) {
    names.clear();
    size_t start;
    if (from == ".") {
        if (folder.empty() || folder[0] == '/') return false;
        start = 0;
    } else if (from == "/") {
        if (folder.size() < 2 || folder[0] != '/') return false;
        start = 1;
    } else {
        if (folder.size() <= from.size() + 1 || folder.compare(0, from.size(), from) != 0 ||
            folder[from.size()] != '/')
            return false;
        start = from.size() + 1;
    }
    while (start <= folder.size()) {
        size_t slash = folder.find('/', start);
        if (slash == std::string::npos) slash = folder.size();
        const std::string name = folder.substr(start, slash - start);
        start = slash + 1;
        if (name.empty()) continue;
        if (name == "." || name == "..") return false;
        names.push_back(name);
    }
    return !names.empty();
}

Chain ChainOf(const std::string& given, const std::string& followFrom) {
    const std::string folder = WithoutTrailingSlashes(given);
    Chain chain;
    std::vector<std::string> names;
    std::string from = WithoutTrailingSlashes(followFrom);
    if (from.empty() || !NamesBelow(from, folder, names)) {
        from = ParentOf(folder);
        if (!NamesBelow(from, folder, names)) {
            // A text such as "a/..": the folder and the one above it as named.
            chain.paths = {from, folder};
            chain.names = {from, folder.substr(folder.rfind('/') + 1)};
            return chain;
        }
    }
    chain.paths.push_back(from);
    chain.names.push_back(from);
    for (const auto& name : names) {
        const std::string& above = chain.paths.back();
        chain.paths.push_back(above == "/" ? "/" + name : above + "/" + name);
        chain.names.push_back(name);
    }
    return chain;
}

}  // namespace

FolderWatch::FolderWatch(std::string folder, std::string followFrom)
    : folder_(std::move(folder)),
      followFrom_(std::move(followFrom)),
      stopFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

WatchResult FolderWatch::Run(const std::function<void(const FolderEvent&)>& onEvent,
                             const std::function<void()>& onReady) {
    why_.clear();
    if (stopped_.load()) return WatchResult::kStopped;
    if (stopFd_ < 0 || folder_.empty()) {
        why_ = folder_.empty() ? "no folder was given" : std::string("eventfd: ") + std::strerror(errno);
        return WatchResult::kCannotWatch;
    }

    Fd inotify(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (inotify.get() < 0) {
        why_ = std::string("inotify: ") + std::strerror(errno);
        return WatchResult::kCannotWatch;
    }

    // Every folder of the chain is held and watched through its descriptor: each reached from the one
    // above it by its name, never through a link, the folder above watched first, so that whatever is
    // done at a name after that is said by a record of the folder above. A folder of the chain moved
    // away, removed, or put at its name makes the chain walked again: what is at each name now is
    // watched, what was there before no more. Watching the same folder again gives the same watch: a
    // name that still holds it keeps it. A folder given other modes is walked again too: one that may
    // not be read now is taken up again once it may.
    const Chain given = ChainOf(folder_, followFrom_);
    // The top and the folders above it are the system's: the top is reached once, here, through the
    // walks (a link of root's or this process's user's followed, another user's refused), and held.
    std::string topWhy;
    const homefiles::HeldFolder top = homefiles::HeldFolder::Open(given.paths[0], {}, &topWhy);
    if (!top.ok()) {
        // The walk names where it stopped and, for a refusal, why; the error says what stopped it.
        const int error = errno;
        why_ = (topWhy.empty() ? given.paths[0] : topWhy) + ": " + std::strerror(error);
        return WatchResult::kCannotWatch;
    }
    const size_t last = given.paths.size() - 1;
    // The folders are walked as this process itself (no person's walk): a link below the top is
    // followed where the walks follow one.
    const bool walksAsItself = !walkAs_ && !top.person();
    std::string gapWhy;  // the first folder of the chain not at its path, and why
    // The folder that may not be read now (not followed below it), when that is why the walk stopped;
    // else last + 1.
    size_t unreadable = last + 1;
    // How many folders above the watched one were passed through unwatched, as they may not be read.
    size_t passedUnread = 0;
    std::vector<int> wds(given.paths.size(), -1);
    auto drop = [&](size_t i) {
        const int wd = wds[i];
        wds[i] = -1;
        if (wd < 0) return;
        for (int other : wds)
            if (other == wd) return;  // one folder at two places of the chain (a bind mount)
        ::inotify_rm_watch(inotify.get(), wd);
    };
    // Walks the chain from the top; false when nothing would say that the folder is back.
    auto walkHere = [&]() -> bool {
        // The first folder not at its path (not there, a link, not a folder, refused), or not reached
        // because the one above it may not be searched: nothing below it is watched. A folder above it
        // that may not be read but may be passed through is passed through, unwatched.
        size_t gap = given.paths.size();
        gapWhy.clear();
        unreadable = last + 1;
        passedUnread = 0;
        // Acting as root itself, a step keeps the walks' rule (StepRefusal): from a folder of another
        // user's only into that user's entries, and nowhere from a folder others may change. Acting as
        // a person (the person's folders), the kernel refuses what that person may not reach.
        const bool asRoot = ActsAsRoot();
        std::vector<Fd> held(given.paths.size());
        for (size_t i = 0; i <= last; ++i) {
            int wd = -1;
            if (i < gap) {
                int error = 0;
                std::string refusal;
                int fd = -1;
                if (i == 0) {
                    struct stat st {};
                    if (::fstat(top.fd(), &st) != 0 || st.st_nlink == 0)
                        error = ENOENT;  // removed: nothing comes to it any more
                    else
                        fd = ::fcntl(top.fd(), F_DUPFD_CLOEXEC, 0);
                } else {
                    const int above = held[i - 1].get();
                    const char* name = given.names[i].c_str();
                    constexpr int kFolder = O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
                    fd = ::openat(above, name, (asRoot ? O_RDONLY : O_PATH) | kFolder);
                    if (fd < 0 && asRoot && errno == EACCES) fd = ::openat(above, name, O_PATH | kFolder);
                    bool followed = false;
                    if (fd < 0) {
                        // EACCES: the folder above may not be searched.
                        error = errno == ELOOP ? ENOTDIR : errno;
                        if (error == EACCES) unreadable = i - 1;
                        if (error == ENOTDIR) {
                            fd = FollowedLink(above, given.names[i], given.paths[i], walksAsItself, refusal);
                            followed = fd >= 0;
                            if (followed) error = 0;
                            else if (!refusal.empty()) error = EPERM;
                        }
                    }
                    if (fd >= 0 && asRoot && !followed) {
                        struct stat st {};
                        if (::fstat(fd, &st) != 0)
                            refusal = "cannot be examined";
                        else if (given.names[i] == "..")
                            refusal = homefiles::UpRefusal(above, st);
                        else
                            refusal = homefiles::StepRefusal(above, st);
                        if (!refusal.empty()) error = EPERM;
                    }
                }
                if (fd >= 0) held[i].Reset(fd);
                if (error == 0) {
                    wd = WatchHeld(inotify.get(), fd, i == last ? kWatchMask : kAncestorMask);
                    error = wd < 0 ? errno : 0;
                    // This folder may not be read: the watched one is not followed then; a folder above
                    // it is passed through.
                    if (error == EACCES) {
                        if (i == last) {
                            unreadable = i;
                        } else {
                            error = 0;
                            ++passedUnread;
                        }
                    }
                }
                if (error != 0) {
                    gap = i;
                    if (unreadable <= last)
                        gapWhy = given.paths[unreadable] + " cannot be read now";
                    else if (!refusal.empty() && refusal.rfind(kIsALink, 0) == 0)
                        gapWhy = given.paths[i] + refusal;
                    else if (!refusal.empty())
                        gapWhy = given.paths[i] + " is refused: " + refusal;
                    else if (error == ENOTDIR)
                        gapWhy = given.paths[i] + " is not a folder";
                    else if (error == ENOENT)
                        gapWhy = given.paths[i] + " is not there";
                    else
                        gapWhy = given.paths[i] + ": " + std::strerror(error);
                }
            }
            if (wd != wds[i]) {
                drop(i);
                wds[i] = wd;
            }
        }
        // A folder comes back (or may be read again) by a change of its entry in the folder above it.
        const size_t first = std::min(gap, unreadable);
        return wds[last] >= 0 || (first > 0 && first <= last && wds[first - 1] >= 0);
    };
    // Without a walk of the caller's, the folders below a top of another user's are walked as that
    // user, as the walks go on in their folder.
    const std::function<bool(const std::function<void()>&)> walkAs =
        walkAs_        ? walkAs_
        : top.person() ? std::function<bool(const std::function<void()>&)>(
                             [person = top.person()](const std::function<void()>& walk) {
                                 return homefiles::WithPersonIds(person, walk);
                             })
                       : nullptr;
    auto walk = [&]() -> bool {
        if (!walkAs) return walkHere();
        bool followed = false;
        if (walkAs([&] { followed = walkHere(); })) return followed;
        gapWhy = "the folders could not be walked as their owner";
        return false;
    };

    if (!walk() || wds[last] < 0) {
        why_ = gapWhy.empty() ? given.paths[last] + " could not be watched" : gapWhy;
        return WatchResult::kCannotWatch;
    }
    if (onReady) onReady();

    bool lost = false;  // the folder cannot be followed any more
    uint32_t said = 0;  // kGone or kUnreadable, said since the folder was last watched
    // Walks again; why the folder is not watched is said once (again when that changes), and a folder
    // taken up at its path is said by a lost-events mark (what was written in it before is not reported).
    // A folder above that may be read again after it could not be (passed through meanwhile) is said by
    // the mark too: what was done in the folder then may not have been looked at.
    auto walkAgain = [&] {
        const int before = wds[last];
        const size_t passedBefore = passedUnread;
        lost = !walk();
        const int now = wds[last];
        if (now >= 0) {
            said = 0;
            if (now != before || (passedBefore > 0 && passedUnread == 0)) onEvent(FolderEvent{"", "", kOverflow});
            return;
        }
        const uint32_t kind = unreadable <= last ? kUnreadable : kGone;
        if (kind == said) return;
        said = kind;
        onEvent(FolderEvent{"", kind == kUnreadable ? given.paths[unreadable] : std::string(), kind});
    };
    auto onRecord = [&](int wd, uint32_t mask, const std::string& recordName) {
        if (mask & IN_Q_OVERFLOW) {
            // A change of the chain may be among the lost records. A folder gone or taken up again is
            // said by the walk; the same folder still at the path, by the mark.
            const int before = wds[last];
            walkAgain();
            if (wds[last] >= 0 && wds[last] == before) onEvent(FolderEvent{"", "", kOverflow});
            return;
        }
        if (wd < 0) return;
        if (wd == wds[last]) {
            if (mask & kGoneMask) {
                // A folder moved away keeps its watch: it is ended here (its last record is ignored).
                if (!(mask & IN_IGNORED)) drop(last);
                wds[last] = -1;
                walkAgain();
                return;
            }
            FolderEvent event;
            if (detail::EventOf(mask, recordName, folder_, event)) onEvent(event);
            return;
        }
        for (size_t i = 0; i < last; ++i) {
            if (wd != wds[i]) continue;
            if (mask & kGoneMask) {
                if (mask & IN_IGNORED) wds[i] = -1;
                walkAgain();
            } else if (recordName == given.names[i + 1]) {
                walkAgain();
            }
            return;
        }
        // A record of a folder no longer watched (moved away, replaced): ignored.
    };

    // Large enough for many records with the longest names.
    alignas(inotify_event) char buffer[64 * 1024];
    while (!stopped_.load() && !lost) {
        pollfd fds[2] = {{stopFd_, POLLIN, 0}, {inotify.get(), POLLIN, 0}};
        int ready = ::poll(fds, 2, -1);
        if (ready < 0) {
            if (errno == EINTR) continue;
            break;  // cannot wait any more: end as if stopped
        }
        if (stopped_.load() || (fds[0].revents & POLLIN)) break;
        if (fds[1].revents & (POLLERR | POLLHUP | POLLNVAL)) break;
        if (!(fds[1].revents & POLLIN)) continue;
        for (;;) {
            ssize_t n = ::read(inotify.get(), buffer, sizeof buffer);
            if (n < 0) {
                if (errno == EINTR) continue;
                break;  // EAGAIN: drained
            }
            if (n == 0) break;
            detail::ForEachRecord(buffer, static_cast<size_t>(n), onRecord, &stopped_);
            if (stopped_.load() || lost) break;
        }
    }
    if (lost && !stopped_.load()) {
        why_ = "no folder above " + folder_ + " at its path could be watched (" + gapWhy + ")";
        return WatchResult::kCannotWatch;
    }
    return WatchResult::kStopped;
}

}  // namespace lumaris::platform::fsevents
