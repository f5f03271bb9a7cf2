// A small HTTP/1.1 file server for benchmarks: serves one file (HEAD, GET, one byte range per
// request, kept-alive connections) on 127.0.0.1 and paces every connection at a fixed rate counted
// from the connection's first body byte, so a client gains nothing by opening new connections or
// sending many requests. Every accepted connection is logged as one line ("connection N"), and once
// it closed, with its bytes and the wall-clock times of its first and last body byte, as a line
// starting with "#".
//
//   paced_server --file <path> --port <n> --rate-mib <MiB/s> [--log <path>]
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include "LoopbackListener.h"

namespace {

using Clock = std::chrono::steady_clock;

// Settings that main fills from the command line before the accept loop starts. After that the
// connection threads read them through one shared const reference without a lock, so nothing may
// change them once serving has begun.
struct Config {
    std::string file;
    int port = 0;
    double bytesPerSecond = 20.0 * 1048576;
    std::string log;
};

using bench::wallSeconds;

// Repeats send until the whole buffer is handed to the kernel, since one call may take only part
// of it. MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE
// that would end the process and with it the other connections.
bool sendAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// Looks a header up by walking the line breaks in head, so the request line before the first break
// is never matched. Names compare without regard to case, and the colon check stops "Range" from
// matching a longer name that begins the same way. A missing header and an empty one both give an
// empty string.
std::string headerValue(const std::string& head, const char* name) {
    const size_t n = std::strlen(name);
    size_t pos = 0;
    while ((pos = head.find("\r\n", pos)) != std::string::npos) {
        pos += 2;
        if (strncasecmp(head.c_str() + pos, name, n) == 0 && head[pos + n] == ':') {
            // Only spaces are skipped after the colon. With an empty value the search stops at the
            // line's own "\r", which makes start equal end and yields an empty string.
            size_t start = head.find_first_not_of(' ', pos + n + 1);
            size_t end = head.find("\r\n", pos);
            return start == std::string::npos || start >= end ? std::string() : head.substr(start, end - start);
        }
    }
    return {};
}

// One connection: requests in turn; the pace is counted from the first body byte sent on it.
void serveRequests(int fd, int file, uint64_t size, const Config& config, uint64_t& sent, double& first,
                   double& last);

// Owns the accepted socket: whichever way serveRequests returns, the close happens here, once. The
// counters live in this frame and are passed by reference so that they survive the early returns
// inside the request loop.
void serve(int fd, int file, uint64_t size, const Config& config, uint64_t number, bench::ConnectionLog& log) {
    uint64_t sent = 0;
    double first = 0;
    double last = 0;
    serveRequests(fd, file, size, config, sent, first, last);
    ::close(fd);
    // Connections that carried no body bytes, such as those with HEAD requests alone, leave first
    // and last at 0 and get no closing line.
    if (sent > 0) {
        log.line("# connection %llu sent %llu bytes, first at %.3f, last at %.3f",
                 static_cast<unsigned long long>(number), static_cast<unsigned long long>(sent), first, last);
    }
}

void serveRequests(int fd, int file, uint64_t size, const Config& config, uint64_t& sent, double& firstAt,
                   double& lastAt) {
    int one = 1;
    // Sends short answers and chunk tails at once rather than letting Nagle's algorithm hold them
    // back, which would blur the pacing.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Bytes received but not yet consumed. It outlives one request because a recv may bring the
    // end of one head together with the start of the next.
    std::string pending;
    std::vector<char> chunk(64 * 1024);
    bool paceStarted = false;
    Clock::time_point firstByte;
    while (true) {
        size_t end;
        while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
            char in[4096];
            ssize_t n = ::recv(fd, in, sizeof in, 0);
            if (n < 0 && errno == EINTR) continue;
            // The peer closed or the socket failed; a head that is still incomplete is dropped.
            if (n <= 0) return;
            pending.append(in, static_cast<size_t>(n));
        }
        // The head keeps the line break of its last header, because headerValue needs one to find
        // where a value ends. The erase below then takes all four bytes of the blank-line marker,
        // leaving pending at the next request.
        const std::string head = pending.substr(0, end + 2);
        pending.erase(0, end + 4);
        const bool isHead = head.compare(0, 5, "HEAD ") == 0;
        const bool isGet = head.compare(0, 4, "GET ") == 0;
        const bool closeAfter = strcasecmp(headerValue(head, "Connection").c_str(), "close") == 0;
        if (!isHead && !isGet) {
            const char answer[] = "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n";
            // The size is reduced by one to leave out the terminating zero of the array.
            sendAll(fd, answer, sizeof answer - 1);
            continue;
        }
        uint64_t first = 0;
        // An empty file is handled apart because size - 1 would wrap around to the largest
        // uint64_t.
        uint64_t last = size == 0 ? 0 : size - 1;
        bool partial = false;
        const std::string range = headerValue(head, "Range");
        if (!range.empty() && range.compare(0, 6, "bytes=") == 0 && size > 0) {
            char* rest = nullptr;
            const char* text = range.c_str() + 6;
            if (*text == '-') {
                uint64_t n = std::strtoull(text + 1, nullptr, 10);
                // A suffix range asks for the last n bytes: with size 1000, "bytes=-200" gives
                // first 800 and last 999. A suffix longer than the file starts at 0, and
                // "bytes=-0" gives first 1000, which is refused below.
                first = n >= size ? 0 : size - n;
            } else {
                first = std::strtoull(text, &rest, 10);
                // With nothing after the dash, as in "bytes=500-", last keeps its default, the end
                // of the file.
                if (rest != nullptr && *rest == '-' && rest[1] != '\0') last = std::strtoull(rest + 1, nullptr, 10);
            }
            // An end beyond the file is cut rather than refused: for size 1000, "bytes=900-5000"
            // becomes 900 to 999. A start at 1000 or later still fails the next test and is
            // answered with 416.
            if (last >= size) last = size - 1;
            partial = first <= last && first < size;
            if (!partial) {
                std::string answer = "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */" +
                                     std::to_string(size) + "\r\nContent-Length: 0\r\n\r\n";
                sendAll(fd, answer.data(), answer.size());
                continue;
            }
        }
        // Both ends are inclusive, so 900 to 999 is 100 bytes. HEAD reports this same length but
        // sends no body.
        const uint64_t length = size == 0 ? 0 : last - first + 1;
        std::string answer = partial ? "HTTP/1.1 206 Partial Content\r\n" : "HTTP/1.1 200 OK\r\n";
        answer += "Content-Length: " + std::to_string(length) + "\r\nAccept-Ranges: bytes\r\nETag: \"paced\"\r\n";
        if (partial)
            answer += "Content-Range: bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
                      std::to_string(size) + "\r\n";
        answer += closeAfter ? "Connection: close\r\n\r\n" : "\r\n";
        if (!sendAll(fd, answer.data(), answer.size())) return;
        if (isGet) {
            uint64_t offset = first;
            uint64_t left = length;
            while (left > 0) {
                const size_t n = static_cast<size_t>(std::min<uint64_t>(left, chunk.size()));
                // pread takes its own offset and leaves the descriptor's position alone, which
                // lets the connection threads share one open file.
                ssize_t got = ::pread(file, chunk.data(), n, static_cast<off_t>(offset));
                // Content-Length has already been promised, so if the file cannot supply the
                // bytes, ending the connection is how the client learns that the body is short.
                if (got <= 0) return;
                // Set once per connection and not per request, so later requests continue on the
                // same schedule.
                if (!paceStarted) {
                    paceStarted = true;
                    firstByte = Clock::now();
                    firstAt = wallSeconds();
                }
                // Not ahead of rate x time since the first byte.
                const auto due = firstByte + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                                                 static_cast<double>(sent) / config.bytesPerSecond));
                // At 20 MiB/s a 64 KiB chunk is worth 3.125 ms: the first goes out at once, the
                // second is due at 3.125 ms and the third at 6.25 ms. A due time already past
                // returns immediately.
                std::this_thread::sleep_until(due);
                if (!sendAll(fd, chunk.data(), static_cast<size_t>(got))) return;
                // Counted after the whole chunk was sent; a chunk that fails midway is left out of
                // the total.
                sent += static_cast<uint64_t>(got);
                lastAt = wallSeconds();
                offset += static_cast<uint64_t>(got);
                left -= static_cast<uint64_t>(got);
            }
        }
        if (closeAfter) return;
    }
}

int usage() {
    std::fprintf(stderr, "usage: paced_server --file <path> --port <n> --rate-mib <MiB/s> [--log <path>]\n");
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    Config config;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string name = argv[i];
        if (name == "--file") config.file = argv[i + 1];
        else if (name == "--port") config.port = std::atoi(argv[i + 1]);
        else if (name == "--rate-mib") config.bytesPerSecond = std::atof(argv[i + 1]) * 1048576;
        else if (name == "--log") config.log = argv[i + 1];
        else return usage();
    }
    // The rate is a divisor in the pacing, so zero and negative values are refused here.
    if (config.file.empty() || config.port <= 0 || config.bytesPerSecond <= 0) return usage();
    const int file = ::open(config.file.c_str(), O_RDONLY);
    struct stat info {};
    if (file < 0 || fstat(file, &info) != 0) {
        std::perror(config.file.c_str());
        return 1;
    }
    bench::ConnectionLog log(config.log);
    // The size is read once at start and used for all ranges and lengths, so the file must not
    // change while it is being served.
    const uint64_t size = static_cast<uint64_t>(info.st_size);
    // Each connection thread gets a copy of the descriptor and size but a reference to config and
    // log, which live in this frame while serveLoopback keeps accepting.
    return bench::serveLoopback(config.port, log, [file, size, &config, &log](int fd, uint64_t n) {
        serve(fd, file, size, config, n, log);
    });
}
