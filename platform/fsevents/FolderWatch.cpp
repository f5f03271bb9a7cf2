#include "platform/fsevents/FolderWatch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace lumaris::platform::fsevents {
namespace {

constexpr uint32_t kWatchMask = IN_CREATE | IN_CLOSE_WRITE | IN_MOVED_TO | IN_ATTRIB | IN_ONLYDIR;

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

void ParseEvents(const char* buffer, size_t length, const std::string& folder,
                 const std::function<void(const FolderEvent&)>& onEvent, const std::atomic<bool>* stopped) {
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

        if (record.mask & IN_Q_OVERFLOW) {
            onEvent(FolderEvent{"", "", kOverflow});
            continue;
        }
        if ((record.mask & IN_ISDIR) || name.empty()) continue;
        uint32_t kinds = KindsOf(record.mask);
        if (kinds == 0) continue;
        onEvent(FolderEvent{name, folder + "/" + name, kinds});
    }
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

WatchResult FolderWatch::Run(const std::function<void(const FolderEvent&)>& onEvent,
                             const std::function<void()>& onReady) {
    if (stopped_.load()) return WatchResult::kStopped;
    if (stopFd_ < 0) return WatchResult::kCannotWatch;

    Fd inotify(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (inotify.get() < 0) return WatchResult::kCannotWatch;
    if (::inotify_add_watch(inotify.get(), folder_.c_str(), kWatchMask) < 0) return WatchResult::kCannotWatch;
    if (onReady) onReady();

    // Large enough for many records with the longest names.
    alignas(inotify_event) char buffer[64 * 1024];
    while (!stopped_.load()) {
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
            detail::ParseEvents(buffer, static_cast<size_t>(n), folder_, onEvent, &stopped_);
            if (stopped_.load()) break;
        }
    }
    return WatchResult::kStopped;
}

}  // namespace lumaris::platform::fsevents
