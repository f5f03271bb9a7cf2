#pragma once
// A bare TCP (or TLS) server on 127.0.0.1 for answers the fixture servers cannot give: a broken
// status line, or TLS limited to old protocol versions. Each connection gets the same reply after
// the request's header block, then the connection is closed.
#include <openssl/ssl.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

#include "testing/fixtures/TestPki.h"

namespace foundation_test {

class RawServer {
public:
    struct Options {
        std::string reply;
        const lumaris::testing::TlsIdentity* identity = nullptr;  // TLS when given
        int maxTlsVersion = 0;                                    // e.g. TLS1_1_VERSION; 0: no limit
    };

    explicit RawServer(Options options);
    ~RawServer();
    RawServer(const RawServer&) = delete;
    RawServer& operator=(const RawServer&) = delete;

    uint16_t Port() const { return port_; }
    // Connections whose TLS handshake (if any) completed and whose request was read.
    int Answered() const { return answered_.load(); }

private:
    void Serve();
    void Answer(int fd);

    Options options_;
    SSL_CTX* ctx_ = nullptr;
    int listenFd_ = -1;
    int stopFds_[2] = {-1, -1};
    uint16_t port_ = 0;
    std::atomic<int> answered_{0};
    std::thread thread_;
};

}  // namespace foundation_test
