// A TCP relay for benchmarks that plays a long network path: every chunk read from either side is
// passed on to the other side a fixed delay after it arrived (so a round trip costs twice the delay),
// with no limit on bandwidth. Listens on 127.0.0.1 and forwards to 127.0.0.1:<to>. Every accepted
// connection is logged as one line.
//
//   delay_relay --listen <port> --to <port> --delay-ms <n> [--log <path>]
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "LoopbackListener.h"

namespace {

using Clock = std::chrono::steady_clock;

std::chrono::milliseconds delay{25};

struct Chunk {
    Clock::time_point due;
    std::string bytes;  // empty: the sender closed its side
};

// One direction of a connection: a reader that stamps chunks and a writer that sends them when due.
class Pipe {
public:
    Pipe(int from, int to) : from_(from), to_(to) {}

    void read() {
        std::vector<char> buffer(256 * 1024);
        while (true) {
            ssize_t n = ::recv(from_, buffer.data(), buffer.size(), 0);
            if (n < 0 && errno == EINTR) continue;
            Chunk chunk{Clock::now() + delay, n > 0 ? std::string(buffer.data(), static_cast<size_t>(n)) : std::string()};
            {
                std::lock_guard<std::mutex> guard(lock_);
                queue_.push_back(std::move(chunk));
            }
            ready_.notify_one();
            if (n <= 0) return;
        }
    }

    void write() {
        while (true) {
            Chunk chunk;
            {
                std::unique_lock<std::mutex> guard(lock_);
                ready_.wait(guard, [this] { return !queue_.empty(); });
                chunk = std::move(queue_.front());
                queue_.pop_front();
            }
            std::this_thread::sleep_until(chunk.due);
            if (chunk.bytes.empty()) {
                ::shutdown(to_, SHUT_WR);
                return;
            }
            const char* data = chunk.bytes.data();
            size_t left = chunk.bytes.size();
            while (left > 0) {
                ssize_t n = ::send(to_, data, left, MSG_NOSIGNAL);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) {
                    ::shutdown(from_, SHUT_RD);  // the reader ends; drop what is queued
                    return;
                }
                data += n;
                left -= static_cast<size_t>(n);
            }
        }
    }

private:
    int from_;
    int to_;
    std::mutex lock_;
    std::condition_variable ready_;
    std::deque<Chunk> queue_;
};

void relay(int client, int upstreamPort) {
    const int server = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(upstreamPort));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(server);
        ::close(client);
        return;
    }
    int one = 1;
    setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    Pipe up(client, server);
    Pipe down(server, client);
    std::thread threads[] = {std::thread(&Pipe::read, &up), std::thread(&Pipe::write, &up),
                             std::thread(&Pipe::read, &down), std::thread(&Pipe::write, &down)};
    for (std::thread& t : threads)
        t.join();
    ::close(server);
    ::close(client);
}

}  // namespace

int main(int argc, char** argv) {
    int listenPort = 0;
    int upstreamPort = 0;
    std::string log;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string name = argv[i];
        if (name == "--listen") listenPort = std::atoi(argv[i + 1]);
        else if (name == "--to") upstreamPort = std::atoi(argv[i + 1]);
        else if (name == "--delay-ms") delay = std::chrono::milliseconds(std::atoi(argv[i + 1]));
        else if (name == "--log") log = argv[i + 1];
    }
    if (listenPort <= 0 || upstreamPort <= 0) {
        std::fprintf(stderr, "usage: delay_relay --listen <port> --to <port> --delay-ms <n> [--log <path>]\n");
        return 1;
    }
    bench::ConnectionLog connectionLog(log);
    return bench::serveLoopback(listenPort, connectionLog,
                                [upstreamPort](int fd, uint64_t) { relay(fd, upstreamPort); });
}
