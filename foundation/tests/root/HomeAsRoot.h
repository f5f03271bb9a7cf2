#pragma once
// What the root tests of a console user's home share: the user, ownership, listings and a watch on
// root's own folders.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace home_as_root {

constexpr uid_t kUser = 1000;  // the profile's console user when root runs the tests

#define REQUIRE_ROOT()                                                                            \
    do {                                                                                          \
        if (::geteuid() != 0) GTEST_SKIP() << "needs root: the home belongs to the console user"; \
    } while (false)

inline void Own(const std::string& path, uid_t uid) {
    ASSERT_EQ(::lchown(path.c_str(), uid, uid), 0) << path;
}

inline std::set<std::string> Entries(const std::string& folder) {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::recursive_directory_iterator(folder))
        names.insert(std::filesystem::relative(e.path(), folder).string());
    return names;
}

// Everything that happens inside the watched folders (opens, reads, writes, creations, removals),
// read after the fact.
class Watch {
public:
    explicit Watch(const std::vector<std::string>& folders) {
        fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        EXPECT_GE(fd_, 0);
        for (const auto& folder : folders)
            EXPECT_GE(::inotify_add_watch(fd_, folder.c_str(), IN_ALL_EVENTS), 0) << folder;
    }
    ~Watch() { ::close(fd_); }
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;

    // One line per event: the name (empty for a watched folder itself) and the event mask.
    std::vector<std::string> Events() const {
        std::vector<std::string> out;
        alignas(struct inotify_event) char buffer[8192];
        for (;;) {
            ssize_t n = ::read(fd_, buffer, sizeof buffer);
            if (n <= 0) return out;
            for (char* p = buffer; p < buffer + n;) {
                auto* event = reinterpret_cast<struct inotify_event*>(p);
                out.push_back(std::string(event->len ? event->name : "") + " mask " + std::to_string(event->mask));
                p += sizeof(struct inotify_event) + event->len;
            }
        }
    }

private:
    int fd_ = -1;
};

}  // namespace home_as_root
