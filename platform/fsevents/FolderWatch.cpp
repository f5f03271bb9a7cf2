#include "platform/fsevents/FolderWatch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace lumaris::platform::fsevents {
namespace {

constexpr uint32_t kWatchMask =
    IN_CREATE | IN_CLOSE_WRITE | IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
// The parent, watched while the folder is gone, for a folder made or moved in under its name.
constexpr uint32_t kParentMask = IN_CREATE | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
// The watched folder (or the parent) is gone or no longer at its name.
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
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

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

FolderWatch::FolderWatch(std::string folder)
    : folder_(std::move(folder)), stopFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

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

// Every watch of a Run is added here, the folder's first one and any later one alike.
int AddWatch(int inotify, const std::string& path, uint32_t mask) {
    return ::inotify_add_watch(inotify, path.c_str(), mask);
}

// The folder above the text given, and the folder's own name in it.
void SplitFolder(const std::string& folder, std::string& parent, std::string& name) {
    std::string text = folder;
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    const size_t slash = text.rfind('/');
    parent = slash == std::string::npos ? "." : slash == 0 ? "/" : text.substr(0, slash);
    name = slash == std::string::npos ? text : text.substr(slash + 1);
}

}  // namespace

WatchResult FolderWatch::Run(const std::function<void(const FolderEvent&)>& onEvent,
                             const std::function<void()>& onReady) {
    if (stopped_.load()) return WatchResult::kStopped;
    if (stopFd_ < 0) return WatchResult::kCannotWatch;

    Fd inotify(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (inotify.get() < 0) return WatchResult::kCannotWatch;
    int folderWd = AddWatch(inotify.get(), folder_, kWatchMask);
    if (folderWd < 0) return WatchResult::kCannotWatch;
    if (onReady) onReady();

    // Once the folder is gone (removed, or moved away: what happens in it there is not reported),
    // its parent is watched until a folder is at the name again; that one is taken up as the first
    // was, and what was written in it before is reported as lost events.
    std::string parent, name;
    SplitFolder(folder_, parent, name);
    int parentWd = -1;
    bool lost = false;  // the folder cannot be watched again
    auto takeUpAgain = [&] {
        if (parentWd < 0) parentWd = AddWatch(inotify.get(), parent, kParentMask);
        if (parentWd < 0) {
            lost = true;
            return;
        }
        folderWd = AddWatch(inotify.get(), folder_, kWatchMask);
        if (folderWd < 0) return;  // not there yet: the parent says when it is
        ::inotify_rm_watch(inotify.get(), parentWd);
        parentWd = -1;
        onEvent(FolderEvent{"", "", kOverflow});
    };
    auto onRecord = [&](int wd, uint32_t mask, const std::string& recordName) {
        if (mask & IN_Q_OVERFLOW) {
            onEvent(FolderEvent{"", "", kOverflow});
            // A removal may be among the lost records: the folder at the name is watched again (the
            // same folder keeps its watch).
            if (folderWd < 0) return takeUpAgain();
            const int now = AddWatch(inotify.get(), folder_, kWatchMask);
            if (now == folderWd) return;
            ::inotify_rm_watch(inotify.get(), folderWd);
            folderWd = now;
            if (folderWd < 0) takeUpAgain();
            return;
        }
        if (wd < 0) return;
        if (wd == folderWd) {
            if (mask & kGoneMask) {
                // A folder moved away keeps its watch: it is ended here (its last record is ignored).
                if (!(mask & IN_IGNORED)) ::inotify_rm_watch(inotify.get(), folderWd);
                folderWd = -1;
                takeUpAgain();
                return;
            }
            FolderEvent event;
            if (detail::EventOf(mask, recordName, folder_, event)) onEvent(event);
        } else if (wd == parentWd) {
            if (mask & kGoneMask) {
                if (!(mask & IN_IGNORED)) ::inotify_rm_watch(inotify.get(), parentWd);
                parentWd = -1;
                takeUpAgain();
            } else if ((mask & IN_ISDIR) && (mask & (IN_CREATE | IN_MOVED_TO)) && recordName == name) {
                takeUpAgain();
            }
        }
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
    if (lost && !stopped_.load()) return WatchResult::kCannotWatch;
    return WatchResult::kStopped;
}

}  // namespace lumaris::platform::fsevents
