#pragma once
// The sign-in library's telemetry service. Submit functions hand events over on any thread; a
// processing task posts them to the ingest service in JSON batches of at most 10 and a monitor task
// turns counted successes into summary events. Nothing is written to disk; the queue keeps at most
// kMaxIngestQueue events (oldest dropped first).
//
// Hand-overs never wait on the network: they take one short queue lock and never make a manager.
// A post that fails in transport (result 3) is kept and posted again after a doubling back-off
// (kRetryAttempts attempts in all); Shutdown sends the pending special events (at most 10) in one
// closing post and discards the rest.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "signin/http/HttpRestData.h"

namespace orvex::zol::internal {

class ZolIngestEvent;
class HttpRequest;

inline constexpr size_t kMaxIngestQueue = 1001;
inline constexpr size_t kIngestBatchSize = 10;
inline constexpr int32_t kRetryAttempts = 5;

enum ZolIngestState : int32_t {
    ZolIngestInitialization = 0,
    ZolIngestRunning = 1,
    ZolIngestPause = 2,
    ZolIngestShutdown = 3,
    ZolIngestNotStarted = 4,
};

// Results of PostZolIngestEventToVantrel; 5 is the processing loop's own (empty body).
enum ZolIngestPostResult : int32_t {
    IngestPostSuccess = 0,
    IngestPostNoRequest = 2,
    IngestPostRequestFailed = 3,
    IngestPostServerError = 4,
    IngestPostEmptyBody = 5,
    IngestPostNoConfiguration = 6,
};

// How the manager makes and sends its POST. signin/http sits above this library, so its
// InstallSigninProviders() installs these; without them no request can be made (result 2).
struct ZolIngestHttpTransport {
    // The request (POST, headers in sending order, proxy credentials when the user name is not
    // empty), or none when the URL is empty.
    std::function<std::shared_ptr<HttpRequest>(const std::string& url, const KeyValueList& headers,
                                               const std::string& body, const std::string& proxyUser,
                                               const std::string& proxyPassword)>
        makePost;
    // One send without retries; the request's status.
    std::function<HttpRequestStatus(HttpRequest& request, HttpRestResponseData& response, uint32_t timeoutSeconds)>
        send;
};
void SetZolIngestHttpTransport(ZolIngestHttpTransport transport);

// The service's waits; tests shorten them.
struct ZolIngestTiming {
    std::chrono::milliseconds partialBatchWait{std::chrono::seconds(300)};
    std::chrono::milliseconds idleWait{std::chrono::hours(1)};
    std::chrono::milliseconds monitorPeriod{std::chrono::seconds(900)};
    std::chrono::milliseconds cancelDelay{std::chrono::seconds(2)};
    uint32_t postTimeoutSeconds = 60;
    uint32_t closingPostTimeoutSeconds = 3;
    std::chrono::milliseconds firstRetryWait{std::chrono::seconds(30)};  // doubled after each failure
};

class ZolIngestManager {
public:
    ~ZolIngestManager();
    ZolIngestManager(const ZolIngestManager&) = delete;
    ZolIngestManager& operator=(const ZolIngestManager&) = delete;

    // Modes 1 and 5 start the service unless the settings file disables it; any other mode leaves
    // the state at 4. The mode is stored in the telemetry context last. Returns once the tasks have
    // begun. Does nothing while the service's tasks run.
    static void StartIngest(int32_t runtimeMode);
    // Refuses further hand-overs, makes the closing post, waits for both tasks, empties the queue.
    static void Shutdown();
    // Queues the event while the service runs; otherwise drops it silently.
    static void SubmitEvent(std::shared_ptr<ZolIngestEvent> event);
    static bool IsIngestServiceRunning();
    static ZolIngestManager* GetInstance();
    // "Initialization", "Running", "Pause", "Shutdown", else the value in decimal.
    static std::string GetStateName();
    static void LoadIngestSettings();
    static std::shared_ptr<ZolIngestEvent> PopEvent();
    static void CleanEventQ();
    static size_t QueueSize();
    // Takes every queued event, oldest first (drivers and tests that hold the queue).
    static std::vector<std::shared_ptr<ZolIngestEvent>> TakeEvents();

    void StartIngestService();

    // The request body {"events":[...]} of the events that could be written; empty when none.
    static std::string GetEventRequestBody(const std::list<std::shared_ptr<ZolIngestEvent>>& events);
    // One post without retries; a ZolIngestPostResult.
    int32_t PostZolIngestEventToVantrel(const std::string& body, int32_t timeoutSeconds);
    // 0 with the cached access token of the stored principal's device token, else a status code.
    static int32_t GetAccessToken(std::string& token);
    // "error-response" → "message" as text, cut to 256 bytes; empty when there is none.
    static std::string ParseIngestErrorResponse(const std::string& body);
    void TrackActiveHttpRequest(const std::shared_ptr<HttpRequest>& request, bool remove);
    // Cancels the requests in flight after the cancel delay, on a thread of its own.
    void CancelActiveHttpRequest();

    bool FilterRepeatedCredentialEvents(std::list<std::shared_ptr<ZolIngestEvent>>& batch);

private:
    ZolIngestManager();
    static void EnqueueEvent(std::shared_ptr<ZolIngestEvent> event);
    void ProcessZolIngestEvents();
    // One fill-filter-post pass; false when the batch must wait.
    void ProcessPass(std::list<std::shared_ptr<ZolIngestEvent>>& batch, bool& urgent, bool& flushDue);
    void ProcessSpecialEventBeforeClose(std::list<std::shared_ptr<ZolIngestEvent>> batch);
    void MonitorSuccessEventsThread();
    void SubmitSummaries();

    // Requests in flight, shared with the delayed cancellation so that it never outlives them.
    struct ActiveRequests {
        std::mutex mutex;
        std::condition_variable ended;  // the manager is gone: a waiting cancellation gives up
        bool managerGone = false;
        std::unordered_set<std::shared_ptr<HttpRequest>> requests;
    };

    std::atomic<bool> principalReadReported_{false};
    std::atomic<bool> proxyReadReported_{false};
    std::mutex processingMutex_;
    std::future<void> processingTask_;
    std::mutex monitorMutex_;
    std::condition_variable monitorCondition_;
    std::future<void> monitorTask_;
    std::shared_ptr<ActiveRequests> active_ = std::make_shared<ActiveRequests>();

    // A batch that failed in transport: its attempts so far and when it may go again.
    int32_t failedAttempts_ = 0;
    std::chrono::steady_clock::time_point retryDue_{};
};

namespace testhooks {
void SetIngestTiming(const ZolIngestTiming& timing);
ZolIngestTiming GetIngestTiming();
// True once the processing task waits on an empty queue with no hand-over pending.
bool AwaitIngestIdle(std::chrono::milliseconds timeout);
// While held, the processing task leaves the queue alone: hand-overs stay queued for TakeEvents and
// nothing is posted (drivers and tests that only look at the events).
void HoldIngestQueue(bool hold);
// Back to a process that never started the service: states 0, flags clear, queue empty.
void ResetIngestManager();
}  // namespace testhooks

}  // namespace orvex::zol::internal
