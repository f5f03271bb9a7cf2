/*
 * A background thread serves one connection at a time on a loopback port: it completes a TLS
 * handshake if a context was built, reads the request's headers, sends the fixed reply and closes.
 * The constructor prepares the context, listening socket and stop pipe before it starts the
 * thread, which alone runs Serve and Answer. The destructor wakes that thread through the pipe and
 * joins it before releasing what it uses.
 */
#include "foundation/tests/RawServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <stdexcept>

namespace foundation_test {

RawServer::RawServer(Options options) : options_(std::move(options)) {
    if (options_.identity != nullptr) {
        ctx_ = SSL_CTX_new(TLS_server_method());
        // A memory BIO reads the PEM text in place without copying it, so the identity must
        // outlive the parsing below.
        BIO* certBio = BIO_new_mem_buf(options_.identity->certificatePem.data(),
                                       static_cast<int>(options_.identity->certificatePem.size()));
        BIO* keyBio = BIO_new_mem_buf(options_.identity->privateKeyPem.data(),
                                      static_cast<int>(options_.identity->privateKeyPem.size()));
        X509* cert = PEM_read_bio_X509(certBio, nullptr, nullptr, nullptr);
        EVP_PKEY* key = PEM_read_bio_PrivateKey(keyBio, nullptr, nullptr, nullptr);
        bool ok = ctx_ != nullptr && cert != nullptr && key != nullptr &&
                  SSL_CTX_use_certificate(ctx_, cert) == 1 && SSL_CTX_use_PrivateKey(ctx_, key) == 1;
        // The context holds its own references to the certificate and key, so these are dropped
        // whether or not loading worked; the free calls accept null.
        X509_free(cert);
        EVP_PKEY_free(key);
        BIO_free(certBio);
        BIO_free(keyBio);
        if (!ok) throw std::runtime_error("raw server: bad identity");
        if (options_.maxTlsVersion != 0) {
            // Old protocol versions need the lowest security level to be offered at all.
            SSL_CTX_set_security_level(ctx_, 0);
            SSL_CTX_set_cipher_list(ctx_, "DEFAULT:@SECLEVEL=0");
            SSL_CTX_set_min_proto_version(ctx_, TLS1_VERSION);
            SSL_CTX_set_max_proto_version(ctx_, options_.maxTlsVersion);
        }
    }
    // The zeroed address leaves the port at 0, so the kernel picks a free one and getsockname
    // reads it back for Port().
    listenFd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (listenFd_ < 0 || bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listenFd_, 16) != 0 ||
        getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &size) != 0 || pipe(stopFds_) != 0) {
        throw std::runtime_error("raw server: cannot listen");
    }
    port_ = ntohs(address.sin_port);
    // Started last, because Serve uses the descriptors and context at once.
    thread_ = std::thread([this] { Serve(); });
}

RawServer::~RawServer() {
    if (write(stopFds_[1], "x", 1) < 0) {
        // The thread ends at the latest when the listening socket closes below.
    }
    // Joining comes before the closes so that the thread never polls a closed or reused
    // descriptor.
    if (thread_.joinable()) thread_.join();
    close(listenFd_);
    close(stopFds_[0]);
    close(stopFds_[1]);
    if (ctx_ != nullptr) SSL_CTX_free(ctx_);
}

void RawServer::Serve() {
    while (true) {
        pollfd fds[2] = {{listenFd_, POLLIN, 0}, {stopFds_[0], POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) continue;
        // Stop is checked before the listening socket, so a waiting connection does not delay
        // shutdown.
        if (fds[1].revents != 0) return;
        if ((fds[0].revents & POLLIN) == 0) continue;
        int fd = accept(listenFd_, nullptr, nullptr);
        if (fd < 0) continue;
        // Each blocking read or write gives up after five seconds, so a silent client cannot hold
        // the thread, or the destructor's join, forever.
        timeval limit{5, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        Answer(fd);
        close(fd);
    }
}

void RawServer::Answer(int fd) {
    SSL* ssl = nullptr;
    if (ctx_ != nullptr) {
        ssl = SSL_new(ctx_);
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) != 1) {
            SSL_free(ssl);
            // OpenSSL's error queue belongs to the thread, and leftovers could confuse calls for
            // the next connection.
            ERR_clear_error();
            return;
        }
    }
    auto receive = [&](char* buffer, int size) {
        return ssl != nullptr ? SSL_read(ssl, buffer, size) : static_cast<int>(recv(fd, buffer, size, 0));
    };
    std::string request;
    char buffer[4096];
    // The whole text is searched each time, so a blank line split across two reads is still found.
    // A body is not waited for.
    while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
        int n = receive(buffer, sizeof buffer);
        if (n <= 0) break;
        request.append(buffer, static_cast<size_t>(n));
    }
    // Counted before sending, so a client that has the reply already sees itself in Answered().
    ++answered_;
    const std::string& reply = options_.reply;
    if (ssl != nullptr) {
        SSL_write(ssl, reply.data(), static_cast<int>(reply.size()));
        SSL_shutdown(ssl);
        // The descriptor stays open here; Serve closes it.
        SSL_free(ssl);
    } else if (send(fd, reply.data(), reply.size(), MSG_NOSIGNAL) < 0) {
        return;
    }
}

}  // namespace foundation_test
