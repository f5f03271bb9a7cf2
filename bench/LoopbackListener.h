#pragma once
// The accept loop of the download benchmark's servers: listens on 127.0.0.1, logs every accepted
// connection as "connection N accepted at <wall-clock seconds>" and hands it to its own thread.
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace bench {

inline double wallSeconds() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The log shared by the accept loop and the connections' threads.
class ConnectionLog {
public:
    explicit ConnectionLog(const std::string& path) : file_(path.empty() ? nullptr : std::fopen(path.c_str(), "a")) {}
    template <typename... Args>
    void line(const char* format, Args... args) {
        if (file_ == nullptr) return;
        std::lock_guard<std::mutex> guard(lock_);
        std::fprintf(file_, format, args...);
        std::fputc('\n', file_);
        std::fflush(file_);
    }

private:
    std::FILE* file_;
    std::mutex lock_;
};

// Runs handle(fd, number) on a thread of its own for every accepted connection; returns 1 when the
// port cannot be listened on.
template <typename Handle>
int serveLoopback(int port, ConnectionLog& log, Handle handle) {
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 128) != 0) {
        std::perror("listen");
        return 1;
    }
    for (uint64_t n = 1;; ++n) {
        const int fd = ::accept(listener, nullptr, nullptr);
        if (fd < 0) {
            if (errno == EINTR) continue;
            return 1;
        }
        log.line("connection %llu accepted at %.3f", static_cast<unsigned long long>(n), wallSeconds());
        std::thread(handle, fd, n).detach();
    }
}

}  // namespace bench
