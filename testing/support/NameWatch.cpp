/*
 * Drains a folder's inotify queue without blocking and keeps every named event in seen_. Take
 * hands out only what its own call read, and About drains the queue through Take, so events first
 * read by About do not show up in a later Take. Once ok_ is false it stays so and nothing more is
 * read.
 */
#include "testing/support/NameWatch.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace lumaris::testing {

NameWatch::NameWatch(const std::string& folder) {
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ok_ = fd_ >= 0 && ::inotify_add_watch(fd_, folder.c_str(), IN_CREATE | IN_MOVED_TO | IN_MODIFY) >= 0;
}

NameWatch::~NameWatch() {
    if (fd_ >= 0) ::close(fd_);
}

bool NameWatch::Take(std::vector<Event>& events) {
    // An index, because push_back may move the vector's storage and break an iterator.
    const size_t before = seen_.size();
    alignas(inotify_event) char buffer[64 * 1024];
    while (ok_) {
        const ssize_t n = ::read(fd_, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // EAGAIN: nothing more is queued
        for (ssize_t at = 0; at < n;) {
            inotify_event event;
            std::memcpy(&event, buffer + at, sizeof event);
            if ((event.mask & IN_Q_OVERFLOW) != 0) ok_ = false;
            // The name is padded with NULs, and building the string from a char pointer stops at
            // the first.
            if (event.len > 0)
                seen_.push_back({event.mask & (IN_CREATE | IN_MOVED_TO | IN_MODIFY),
                                 std::string(buffer + at + sizeof event)});
            // len includes the padding: a 16-byte header with len 16 puts the next event 32 bytes
            // on.
            at += static_cast<ssize_t>(sizeof event + event.len);
        }
    }
    events.assign(seen_.begin() + static_cast<std::ptrdiff_t>(before), seen_.end());
    return ok_;
}

std::vector<NameWatch::Event> NameWatch::About(const std::string& name) {
    std::vector<Event> ignored;
    Take(ignored);
    std::vector<Event> about;
    for (const Event& e : seen_)
        if (e.name == name) about.push_back(e);
    return about;
}

}  // namespace lumaris::testing
