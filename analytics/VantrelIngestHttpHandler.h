#pragma once
// The telemetry SDK's HTTP transport: the four host hooks of the SDK, each request performed
// synchronously with HTTPConnector (30 s time-out, the stored proxy credentials) inside the send
// hook, its answer pushed back into the SDK before the hook returns.
//
// Guarantees:
// - Every HTTP answer reaches the SDK with its real status (200 for a success) and completion 0;
//   only a request that got no answer from the service (connection, TLS, time-out, proxy refusal)
//   completes with 1, so the SDK retries it. Its message says what happened: an answer too large,
//   a proxy that wants credentials, or "no answer" with the connector's error; else the body.
// - Each request has its own header and body buffers; the back-off counters are shared under a lock.
// - After consecutive failures the calling thread waits until failCount seconds have passed since
//   the previous failure (1 s, then 2 s, ... at most 10 s); a success resets the count.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "vantrel/vantrel.h"

struct VantrelHttpRequest {
    uint32_t verb = 1;  // 0 PUT, 1 POST, 2 GET, 4 HEAD
    std::string url;
    vantrel_http_session_handle session = nullptr;
    vantrel_http_request_context context = nullptr;
    std::string method;
    std::map<std::string, std::string> headers;
    std::string body;
};

class VantrelIngestHttpHandler {
public:
    // Seconds since the epoch, and a wait on the calling thread.
    using Clock = std::function<int64_t()>;
    using Sleeper = std::function<void(std::chrono::milliseconds)>;

    static std::shared_ptr<VantrelIngestHttpHandler> getInstance();
    static void destroyInstance();

    static vantrel_http_session_handle onNewSession();
    static void onDeleteSession(vantrel_http_session_handle session);
    static vantrel_http_error onSendRequest(vantrel_http_session_handle session, uint32_t verb,
                                            const char* url, int32_t unused,
                                            vantrel_http_request_context context, uint64_t* requestId);
    static vantrel_http_error onCancelRequest(vantrel_http_session_handle session, uint64_t requestId);

    void setProxyCredentials(const std::string& user, const std::string& password);
    // 0 when the request was performed (whatever its HTTP outcome), 2 when it could not be prepared.
    // An own request arrives prepared and its answer is dropped.
    int32_t send(VantrelHttpRequest& request, bool ownRequest);

    void setClock(Clock clock, Sleeper sleeper);
    uint32_t failCount() const;

    static constexpr int32_t kTimeoutSeconds = 30;
    // Ingest answers are small JSON documents: a longer body fails the request.
    static constexpr size_t kMaxAnswerBytes = 16u << 20;
    static constexpr uint32_t kHeaderSlots = 64;
    static constexpr uint64_t kBodyChunk = 20480;

private:
    struct Outcome {
        int32_t result = 0;
        int32_t httpStatus = 0;
        std::map<std::string, std::string> headers;
        std::string body;
        std::string failure;  // what a failed transfer reports to the SDK
    };
    bool prepare(VantrelHttpRequest& request);
    bool sendHttpRequest(const VantrelHttpRequest& request, bool ownRequest);
    void backOff();
    static void pushResponse(const VantrelHttpRequest& request, const Outcome& outcome);

    mutable std::mutex mutex_;  // the fields below
    uint32_t failCount_ = 0;
    int64_t lastFailTime_ = 0;
    std::string proxyUser_;
    std::string proxyPassword_;
    Clock clock_;
    Sleeper sleeper_;
};
