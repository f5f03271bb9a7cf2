#pragma once
// One pipeline carries the events of one queue kind from submission to the ingest service. It
// stores every submitted event (encrypted for meta, auth and anon when the configuration says so)
// and, while On, takes batches from the front of its store, posts them gzip-compressed through the
// session's transfer engine and pops a batch only once its answer has been handled
// (at-least-once).
//
// Guarantees:
// - At most one batch is in flight. A batch starts when a save leaves batchSize events stored, at
//   every batchInterval tick while On (one event suffices), when On begins with a full batch
//   stored, and right after a batch settles with a full batch left.
// - Only a 2xx answer pops the batch as sent; 408, 429, 500, 502, 503, 504, other statuses below
//   400 and transport failures keep the batch and the in-flight flag for the retry logic; any
//   other 4xx/5xx hands the batch's valid and invalid events to errorHandler and pops it.
// - Stored texts that do not decrypt to a JSON object are invalid (handed on as stored); events
//   whose "time" is missing or older than the retention period are dropped and counted as
//   discarded for filesize, never as sent.
// - A retriable failure posts the same request again after the session's retry interval for the
//   attempt (or a longer Retry-After), without limit, until it settles or the pipeline leaves On.
// - An unbatched event submitted while On is posted at once as a batch of one; when that post
//   fails, cannot be prepared, or too many are outstanding, the event is stored instead.
// - flush() posts the whole store batch after batch, synchronously, and stops at the first failure.
// - A 403, whichever request it answers (batch, flush, direct post), reaches the owner: through
//   errorHandler for a batch, else through forbiddenHandler.
// - Leaving On stops the timers and lets an outstanding batch bail out unpopped; switching auth or
//   auth_invalid Off discards their stores; an Off pipeline refuses submissions with opt_out (22).
// - Event texts, payloads and bodies are logged at trace only; an error answer's body at most
//   256 bytes; the API key never.
#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <unordered_map>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "vantrel/core/filesystem/Path.h"
#include "vantrel/core/http/Http.h"
#include "vantrel/core/queue/QueueSettings.h"
#include "vantrel/core/transfer/Executor.h"
#include "vantrel/core/utils/TaskEngine.h"
#include "vantrel/ingest/event/DebugCounters.h"
#include "vantrel/ingest/event/IngestConfig.h"
#include "vantrel/ingest/event/Queue.h"
#include "vantrel/ingest/event/WorkFolders.h"
#include "vantrel/ingest/session/Session.h"

namespace vantrel {

class Pipeline {
public:
    using PayloadBuilder = std::function<std::string(const std::string& event, bool withIdentity)>;
    using CounterCallback = std::function<void(const std::string& key, ingest::PipelineKind, debug::Item,
                                               debug::Action, debug::Reason, uint64_t count)>;
    using ErrorHandler = std::function<void(const std::error_code&, const std::vector<std::string>& valid,
                                            const std::vector<std::string>& invalid)>;
    using EmptyCallback = std::function<void()>;
    using ForbiddenHandler = std::function<void(const std::error_code&)>;

    // name "main" over "<root>/<a>/<b>/anon_events" becomes "main.anon_events.<b>.<a>".
    // With work (the held work folder), the store's folder is reached from it by its name, never by
    // the path; without, by the walk.
    Pipeline(IngestConfigProvider& configProvider, const Path& queueFolder, PurgeCallback storeCallback,
             std::string name, ingest::PipelineKind kind,
             const lumaris::platform::homefiles::HeldFolder* work = nullptr);
    ~Pipeline();
    Pipeline(const Pipeline&) = delete;
    Pipeline& operator=(const Pipeline&) = delete;

    uint64_t getNumEvents();
    void changeState(State state);
    State getState() const { return state_.load(); }
    // Throws std::system_error (opt_out) while Off.
    void submitEvent(const std::string& event, bool batch);
    // Waits for the batch in flight (not for a retry), then empties the store on the task engine.
    // The future holds success, the failed answer's error, or precondition_failed (18) for a
    // retry in progress, a paused pipeline, a stored pipeline that is not On, or a shutdown inside
    // a hook (utils::endingInsideHostCall: nothing is posted, the wait gives up).
    std::future<std::error_code> flush();

    const std::string& name() const { return name_; }
    const std::string& workFolderName() const { return workFolderName_; }

    // Installed by the owner before the first state change.
    PayloadBuilder payloadBuilder;
    CounterCallback counterCallback;
    ErrorHandler errorHandler;
    EmptyCallback emptyCallback;
    // Called with the answer's error when a 403 answers a request that errorHandler does not see:
    // a flush's, a direct post's, or a batch's on a line without errorHandler.
    ForbiddenHandler forbiddenHandler;
    std::atomic<bool> paused{false};

    static constexpr size_t kLoggedBodyLimit = 256;
    // Direct posts beyond this many outstanding ones are stored instead.
    static constexpr size_t kMaxOutstandingDirectPosts = 64;

private:
    struct Lifeline;

    void kickStart(bool useBatchSize);
    void startBatchTimer();
    void onBatchTimeout();
    void saveEvent(const std::string& event);
    std::string encryptEvent(const std::string& event);
    void discardAllEvents();
    void enqueueTask(std::function<void()> body);
    void doResetState();
    void doInitiateRequest();
    std::vector<std::string> doDecrypt(const std::vector<std::string>& events);
    void doFilterInvalidEvents(const std::vector<std::string>& stored, const std::vector<std::string>& decrypted);
    std::vector<std::string> buildPayloads();
    http::Request buildRequest(const std::string& body);
    void doPostBatch();
    void onNetworkResponse();
    void handleNetworkResponse();
    bool doRetry(const http::Response& response);
    bool scheduleRetry(uint64_t waitMs, uint32_t attempt);
    void onRetryTimeout();
    void directPostAsync(const std::string& event);
    void doDirectPost(const std::string& event);
    void onDirectPostResponse(uint64_t number, const std::string& event);
    void storeInstead(const std::string& event);
    std::error_code flushIteration(bool retrying, bool owned);
    http::Response doPost(const http::Request& request);
    void doHandleError();
    void reportForbidden(const std::error_code& error);
    void count(debug::Item item, debug::Action action, debug::Reason reason, uint64_t n);

    SerialQueue taskEngine_;
    IngestConfigProvider& configProvider_;
    // Serialises state changes, which come from the owner's task engine and from this pipeline's
    // own (an error that stops the line before its events are resubmitted).
    std::mutex stateMutex_;
    std::atomic<State> state_{State::SaveOnly};
    std::string name_;
    std::string workFolderName_;
    std::string encryptionKey_;
    std::unique_ptr<Queue> store_;
    const ingest::PipelineKind kind_;
    const bool compressRequests_ = true;
    std::atomic<bool> requestInFlight_{false};
    std::shared_ptr<Lifeline> lifeline_;

    // The batch in process; touched on taskEngine_ only.
    uint64_t batchSize_ = 0;
    uint64_t peeked_ = 0;  // events read from the store for this batch
    uint64_t expired_ = 0;
    std::error_code lastError_{0, std::system_category()};
    std::vector<std::string> validEvents_;
    std::vector<std::string> invalidEvents_;
    http::Request request_;
    std::shared_ptr<transfer::RequestHandle> requestHandle_;
    std::unique_ptr<transfer::ExecutorImpl> executor_;
    std::atomic<bool> retryInProgress_{false};
    // A retry timer is armed for the batch: nothing but a state change releases the in-flight flag
    // when the timer is dropped.
    std::atomic<bool> retryArmed_{false};
    std::unique_ptr<http::RetryHandler> retryHandler_;
    uint64_t directPostCounter_ = 0;
    std::unordered_map<uint64_t, std::shared_ptr<transfer::RequestHandle>> outstandingDirectPosts_;

    Timer timerEngine_;
};

// "<name>.<folder>.<parent>…" up to the storage root: the name a store logs and reports.
std::string qualifiedStoreName(std::string name, const Path& folder);

// Logs one answer: info for success, error with at most Pipeline::kLoggedBodyLimit body bytes otherwise.
void logHTTPResponse(const http::Response& response, const std::string& name);

}  // namespace vantrel
