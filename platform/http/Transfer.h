#pragma once
// One HTTP request and its response, read by the calling thread as the bytes arrive.
//
// Every transfer speaks HTTP/1.1, verifies the server's certificate chain and host name against the
// system store plus the profile's "trustedCaFile", and refuses TLS older than 1.2. Proxies, the
// "serviceHosts" map and the trusted file come from the platform profile (NetworkSettings.h) unless
// the request names its own proxy settings. Redirects stay on http and https, and from an https URL
// on https. A POST never becomes a GET: a 301, 302 or 303 to it is not followed but is the final
// response (without its body); a 307 or 308 is followed with the method and body.
//
// A response whose Content-Length is present but not a plain decimal number below 2^63 ends the
// transfer before its body, as a reply that cannot be parsed, and its connection is not reused.
//
// Body bytes are buffered (at most about 1 MiB; the connection is paused while the buffer is full)
// until Read() takes them. Only the final response's headers and body are kept: interim answers,
// redirects that are followed, authentication rounds and the proxy's answers to CONNECT are not.
#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/http/CurlErrors.h"
#include "platform/http/HttpTypes.h"
#include "platform/http/Session.h"

namespace lumaris::platform::http {

class Transfer {
public:
    enum class Wait {
        Ready,     // what was waited for is there, or the transfer ended
        TimedOut,  // the time ran out first
        Woken,     // Session::Wake() was called
    };

    // The session must outlive the transfer. One transfer at a time per session.
    Transfer(Session& session, Request request);
    ~Transfer();
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;

    // Sets the request up and starts it; false when it cannot be set up (see Status()).
    bool Start();

    // Drive the transfer on the calling thread until the final response's headers are known, until
    // body bytes are buffered, or until it ended.
    Wait WaitForHeaders(std::chrono::milliseconds timeout);
    Wait WaitForData(std::chrono::milliseconds timeout);
    Wait WaitForEnd(std::chrono::milliseconds timeout);

    // Like WaitForData, for a reader with nothing buffered: body bytes that arrive meanwhile are
    // copied straight into buffer (up to capacity; delivered tells how many) instead of being
    // buffered; what arrives beyond capacity is buffered behind them. Ready once some arrived.
    Wait WaitForDataInto(char* buffer, size_t capacity, size_t& delivered, std::chrono::milliseconds timeout);

    // Moves up to capacity buffered body bytes into buffer; never waits.
    size_t Read(char* buffer, size_t capacity);
    size_t Buffered() const { return buffer_.size() - readPos_; }
    // Body bytes of the final response received so far, read or not.
    uint64_t BodyBytesReceived() const { return bodyBytes_; }

    bool HeadersFinal() const { return headersFinal_; }
    bool Ended() const { return ended_; }
    const Response& GetResponse() const { return response_; }
    // The outcome; meaningful once Ended() (or after a failed Start()).
    const TransferStatus& Status() const { return status_; }
    // Schemes offered by the proxy's last challenge (status 407, also in answer to CONNECT).
    uint32_t ProxyChallenge() const;
    // The proxy URL used, empty for a direct connection.
    const std::string& ProxyUrl() const { return proxyUrl_; }
    const Request& GetRequest() const { return request_; }
    // Whether the final response came from another URL than the request's (a redirect was followed
    // elsewhere); both are compared as libcurl writes them out.
    bool AnsweredElsewhere() const;
    // The URL that gave the final response, as libcurl writes it out; empty when unknown.
    std::string AnsweredUrl() const;

private:
    template <typename Done>
    Wait Drive(Done done, std::chrono::milliseconds timeout);
    void CollectEnd();
    void Fail(int curlCode, FailureKind kind, const std::string& text);
    bool Configure();
    // The process's store for the trusted certificates of the profile (made once per content).
    bool LoadTrustStore();
    // False ends the transfer (a Content-Length that is not a valid length).
    bool OnHeaderLine(std::string line);
    void EndHeaderBlock();
    // The header block just read is a redirect that would leave the request's origin, and the
    // request forbids that.
    bool LeavesOrigin() const;
    // The header block just read is a 301, 302 or 303 to a POST: following it would send a GET
    // without the body, whose answer is no answer to the POST.
    bool DropsBody() const;
    size_t OnBody(const char* data, size_t size);
    static size_t HeaderCallback(char* data, size_t size, size_t count, void* self);
    static size_t WriteCallback(char* data, size_t size, size_t count, void* self);
    static CURLcode SslContextCallback(CURL* easy, void* sslContext, void* self);

    Session& session_;
    Request request_;
    CURL* easy_ = nullptr;
    bool added_ = false;
    struct curl_slist* headerList_ = nullptr;
    struct curl_slist* connectTo_ = nullptr;
    void* trustStore_ = nullptr;  // X509_STORE*, shared by the process
    std::string trustRefusal_;    // why the trusted certificates could not be had during the transfer
    char errorText_[CURL_ERROR_SIZE] = {};
    std::string proxyUrl_;

    std::string buffer_;
    size_t readPos_ = 0;
    // The reader's buffer while WaitForDataInto runs.
    char* sink_ = nullptr;
    size_t sinkRoom_ = 0;
    size_t sunk_ = 0;
    bool paused_ = false;
    uint64_t bodyBytes_ = 0;

    bool inBlock_ = false;
    long blockStatus_ = 0;
    std::string blockReason_;
    HeaderList blockHeaders_;
    Response response_;

    bool lengthRefused_ = false;
    bool redirectRefused_ = false;  // a redirect not to be followed ended the transfer
    bool headersFinal_ = false;
    bool ended_ = false;
    TransferStatus status_;
};

}  // namespace lumaris::platform::http
