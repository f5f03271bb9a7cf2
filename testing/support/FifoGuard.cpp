#include "FifoGuard.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

namespace lumaris::testing {
namespace {

bool IsFifo(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
}

std::vector<std::string> Tasks(const std::string& process) {
    std::vector<std::string> tasks;
    DIR* dir = ::opendir((process + "/task").c_str());
    if (dir == nullptr) return tasks;
    while (const dirent* e = ::readdir(dir)) {
        if (e->d_name[0] != '.') tasks.push_back(process + "/task/" + e->d_name);
    }
    ::closedir(dir);
    return tasks;
}

// Whether a thread of this process or of one it started sleeps in a FIFO's open, waiting for the
// other end.
bool ThreadWaitsOnFifo() {
    std::vector<std::string> processes{"/proc/self"};
    for (size_t i = 0; i < processes.size() && i < 256; ++i) {
        for (const std::string& task : Tasks(processes[i])) {
            std::ifstream wchan(task + "/wchan");
            std::string where;
            std::getline(wchan, where);
            if (where == "wait_for_partner") return true;
            std::ifstream children(task + "/children");
            for (std::string pid; children >> pid;) processes.push_back("/proc/" + pid);
        }
    }
    return false;
}

// Reads what is there; tells whether a writer wrote or has come and gone, and whether none is left.
struct Drained {
    bool met = false;
    bool gone = false;
};

Drained Drain(int fd) {
    Drained d;
    char buffer[4096];
    for (int i = 0; i < 64; ++i) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 0) <= 0) break;
        if ((p.revents & (POLLIN | POLLHUP)) != 0) d.met = true;
        if ((p.revents & POLLIN) == 0 || ::read(fd, buffer, sizeof buffer) <= 0) {
            d.gone = (p.revents & POLLHUP) != 0;
            break;
        }
    }
    return d;
}

}  // namespace

FifoGuard::FifoGuard(std::vector<std::string> paths, std::chrono::milliseconds period)
    : paths_(std::move(paths)), period_(period) {
    thread_ = std::thread([this] {
        std::unique_lock<std::mutex> lock(m_);
        while (!over_.wait_for(lock, period_, [this] { return ended_; })) Probe();
        Probe();
    });
}

FifoGuard::~FifoGuard() {
    Stop();
}

void FifoGuard::Stop() {
    {
        const std::lock_guard<std::mutex> lock(m_);
        ended_ = true;
    }
    over_.notify_all();
    if (thread_.joinable()) thread_.join();
    for (auto& [path, fd] : held_) {
        if (Drain(fd).met) waited_ = true;
        ::close(fd);
    }
    held_.clear();
}

bool FifoGuard::Waited() {
    const std::lock_guard<std::mutex> lock(m_);
    return waited_;
}

void FifoGuard::Probe() {
    const bool writer_waits = ThreadWaitsOnFifo();
    for (const std::string& path : paths_) {
        if (!IsFifo(path)) continue;
        const auto held = held_.find(path);
        if (held != held_.end()) {
            const Drained d = Drain(held->second);
            if (d.met) waited_ = true;
            // The writer is gone: later opens meet the FIFO as they would without the guard.
            if (d.gone) {
                ::close(held->second);
                held_.erase(held);
            }
        }
        const bool holding = held_.count(path) != 0;
        // Succeeds only while some process has the FIFO open, or is opening it, for reading; while
        // the guard holds a read end it only lets a blocked reader go.
        if (!holding || writer_waits) {
            const int writer = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
            if (writer >= 0) {
                struct stat st {};
                if (!holding && ::fstat(writer, &st) == 0 && S_ISFIFO(st.st_mode)) waited_ = true;
                ::close(writer);
            }
        }
        if (writer_waits && !holding) {
            const int reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
            if (reader >= 0) held_[path] = reader;
        }
    }
}

}  // namespace lumaris::testing
