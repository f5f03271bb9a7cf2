#pragma once
// What happens to the names in one folder, from construction on, through inotify: entries made or
// moved in, and files written under a name. The kernel queues each event as the change is made, so
// a name that appeared and went again before anyone looked is still seen.
#include <cstdint>
#include <string>
#include <vector>

namespace lumaris::testing {

class NameWatch {
public:
    struct Event {
        uint32_t mask;  // IN_CREATE, IN_MOVED_TO or IN_MODIFY
        std::string name;
    };

    // The folder must exist.
    explicit NameWatch(const std::string& folder);
    ~NameWatch();
    NameWatch(const NameWatch&) = delete;
    NameWatch& operator=(const NameWatch&) = delete;

    // The events queued since the last call, in order. False when the watch could not be set up or
    // the kernel's queue overflowed (events were lost).
    bool Take(std::vector<Event>& events);
    // Every event about this name since construction (reads what is queued).
    std::vector<Event> About(const std::string& name);
    bool Complete() const { return ok_; }

private:
    int fd_ = -1;
    bool ok_ = false;
    std::vector<Event> seen_;
};

}  // namespace lumaris::testing
