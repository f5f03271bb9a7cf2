/*
 * Stores events in a folder queue and posts them in batches, or one by one when a caller asks for
 * no batching while the state is On. A batch is peeked, decrypted, filtered, wrapped and sent, and
 * leaves the store only once it was accepted or given to error handling. Batch work runs as tasks
 * on taskEngine_, and requestInFlight_ lets one batch, retry or flush own the batch members at a
 * time. Whoever claims that flag must see it released on each way out. Completions arrive on the
 * transfer's thread and only post tasks back.
 */
#include "vantrel/ingest/main/Pipeline.h"

#include <sstream>
#include <utility>

#include "vantrel/core/filesystem/StoragePaths.h"
#include "vantrel/core/json/Json.h"
#include "vantrel/core/transfer/Requests.h"
#include "vantrel/core/types/ErrorCategories.h"
#include "vantrel/core/types/Log.h"
#include "vantrel/core/utils/Crypto.h"
#include "vantrel/core/utils/Exceptions.h"
#include "vantrel/core/utils/HostCall.h"
#include "vantrel/core/utils/Time.h"
#include "vantrel/core/utils/Wait.h"
#include "vantrel/service/config/SessionConfig.h"
#include "vantrel/ingest/event/Attributes.h"
#include "vantrel/ingest/event/EventStore.h"
#include "vantrel/ingest/main/Gzip.h"
#include "vantrel/service/ServiceRequests.h"

namespace vantrel {

using ingest::PipelineKind;
using IngestRecord = service::config::ingest::Config;

// Lets a late completion on the transfer's thread find out whether the pipeline still exists.
struct Pipeline::Lifeline {
    // Held by a completion for as long as it uses the pointer, so the destructor cannot get past
    // clearing it in the meantime.
    std::mutex mutex;
    // Null once destruction has begun.
    Pipeline* pipeline = nullptr;
};

namespace {

constexpr const char* kModule = "pipeline";

// Asked by both encryptEvent and doDecrypt, so the two must go on sharing it: a kind treated
// differently on one side could not be read back.
bool isEncryptedKind(PipelineKind kind) {
    return kind == PipelineKind::meta || kind == PipelineKind::auth || kind == PipelineKind::anon;
}

bool isInvalidKind(PipelineKind kind) {
    return kind == PipelineKind::auth_invalid || kind == PipelineKind::anon_invalid;
}

// Needs both no error and a status from 200 to 299: 204 passes, 304 does not, and neither does 200
// with a transfer error.
bool isSuccess(const http::Response& response) {
    return response.error.value() == 0 && response.status >= 200 && response.status < 300;
}

// The answer's error; an answer that is not 2xx but came without one carries its status.
std::error_code errorOf(const http::Response& response) {
    // A 503 without an error becomes http error 503. Status 0 becomes 1, because an error_code of
    // value 0 would read as success.
    if (response.error.value() == 0 && !isSuccess(response))
        return std::error_code(response.status != 0 ? response.status : 1, http::httpCategory());
    return response.error;
}

// Waiting times in milliseconds, read afresh on each call. The result has at least one element,
// which scheduleRetry needs for its size() - 1.
std::vector<uint64_t> retryIntervals() {
    auto intervals = Session::instance().getConfigProvider().read(
        [](const service::config::session::Config& c) { return c.retryInterval; });
    // An empty list would retry at once for ever: the built-in list stands in.
    if (intervals.empty()) intervals = service::config::session::defaultConfig().retryInterval;
    // Last resort for the case that the built-in list is empty as well.
    if (intervals.empty()) intervals = {30000, 60000, 300000, 900000};
    return intervals;
}

debug::Reason discardReason(const std::error_code& code) {
    // The category is compared first, since the same number in another category means something
    // else.
    if (code.category() != vantrelCategory()) return debug::Reason::error;
    switch (code.value()) {
        case errc::opt_out: return debug::Reason::opt_out;
        case errc::invalid_json:
        case errc::invalid_event_format: return debug::Reason::validation;
        case errc::event_too_big: return debug::Reason::payloadsize;
        default: return debug::Reason::error;
    }
}

// The error with which flushIteration leaves its loop when it may not post. Its code becomes the
// flush result.
std::system_error refusal(const char* text) {
    return std::system_error(std::error_code(errc::precondition_failed, vantrelCategory()), text);
}

}  // namespace

// "<name>.<queue folder>.<parent>…" up to the storage root.
std::string qualifiedStoreName(std::string name, const Path& queueFolder) {
    const std::string root = StoragePaths::root(false).string();
    Path folder = queueFolder;
    // With "main" over "<root>/g/v1/7/auth" the components are added from the inside out, giving
    // "main.auth.7.v1.g". The root itself is not added.
    while (!folder.empty() && folder.string() != root) {
        const std::string component = folder.filename();
        // Ends the walk for a folder that does not lie under the root, where the comparison with
        // root would not stop it.
        if (component.empty() || component == "/" || component == ".") break;
        name += "." + component;
        const Path parent = folder.parentPath();
        // A path that is its own parent would keep the loop going for ever.
        if (parent == folder) break;
        folder = parent;
    }
    return name;
}

// Tells three outcomes apart: the transfer failed, the service answered with an error, or it
// succeeded. Message and body are cut to kLoggedBodyLimit to keep log lines bounded.
void logHTTPResponse(const http::Response& response, const std::string& name) {
    const std::string id = response.getHeader("x-request-id");
    std::ostringstream status;
    http::statusName(status, response.status);
    if (response.error.value() != 0 && response.error.category() != http::httpCategory()) {
        // No answer came: a status the host reported on the way is not the service's.
        const std::string failure = response.failure.substr(0, Pipeline::kLoggedBodyLimit);
        VANTREL_LOG(error, kModule,
                    "Http response: name=" << name << " x-request-id=" << id << " no answer, the transfer failed: error="
                                           << response.error.category().name() << ":" << response.error.value()
                                           << " message=" << failure);
    } else if (response.error.value() != 0 || !isSuccess(response)) {
        const std::string body = response.body.substr(0, Pipeline::kLoggedBodyLimit);
        VANTREL_LOG(error, kModule,
                    "Http response: name=" << name << " x-request-id=" << id << " status=" << status.str()
                                           << " error=" << response.error.category().name() << ":"
                                           << response.error.value() << " body=" << body);
    } else {
        VANTREL_LOG(info, kModule,
                    "Http response: name=" << name << " x-request-id=" << id << " status=" << status.str());
    }
}

Pipeline::Pipeline(IngestConfigProvider& configProvider, const Path& queueFolder, PurgeCallback storeCallback,
                   std::string name, PipelineKind kind, const lumaris::platform::homefiles::HeldFolder* work)
    : configProvider_(configProvider),
      name_(qualifiedStoreName(std::move(name), queueFolder)),
      workFolderName_(queueFolder.parentPath().filename()),
      kind_(kind),
      lifeline_(std::make_shared<Lifeline>()) {
    // Passphrase and limits come from one read, so they belong to the same configuration. The
    // invalid kinds have size and retention limits of their own.
    const auto [passphrase, settings] = configProvider_.read([&](const IngestRecord& c) {
        const bool invalid = isInvalidKind(kind);
        return std::make_pair(
            c.encryptionPassphrase,
            QueueSettings{name_, invalid ? c.invalidEventFileRotationSize : c.eventFileRotationSize,
                          invalid ? c.invalidEventFolderSize : c.eventFolderSize,
                          invalid ? c.invalidEventFileRetentionPeriod : c.eventFileRetentionPeriod});
    });
    // Derived once, so a passphrase changed later does not affect this pipeline.
    encryptionKey_ = crypto::sha256(passphrase);
    // With a held work folder the store is opened by name inside it, otherwise by its path.
    store_ = work ? EventStore::create(*work, queueFolder.filename(), std::move(storeCallback), settings)
                  : EventStore::create(queueFolder, std::move(storeCallback), settings);
    lifeline_->pipeline = this;
    VANTREL_LOG(info, kModule, "Open pipeline: num_events=" << store_->size() << " name=" << name_);
}

Pipeline::~Pipeline() {
    // The order matters. Leaving On stops new batch work, clearing the lifeline shuts out
    // completions, and then the timer and task queue stop. Only after that are the request handles
    // dropped, because tasks use them.
    changeState(State::SaveOnly);
    {
        std::lock_guard lock(lifeline_->mutex);
        lifeline_->pipeline = nullptr;
    }
    timerEngine_.stop();
    taskEngine_.stop();
    requestHandle_.reset();
    outstandingDirectPosts_.clear();
    VANTREL_LOG(info, kModule, "Close pipeline: num_events=" << store_->size() << " name=" << name_);
}

uint64_t Pipeline::getNumEvents() { return store_->size(); }

void Pipeline::changeState(State state) {
    // Serializes state changes. It is still held while kickStart runs emptyCallback, so that
    // callback must not change this pipeline's state or destroy it.
    std::lock_guard lock(stateMutex_);
    const State old = state_.exchange(state);
    if (old == state) return;
    VANTREL_LOG(info, kModule, "Change state: name=" << name_ << " state=" << toString(state));
    if (state == State::On) {
        // A backlog that already fills a batch goes out at once. A smaller one waits for the batch
        // timer.
        kickStart(true);
        timerEngine_.start();
        startBatchTimer();
        return;
    }
    timerEngine_.stop();
    // Only a dropped retry timer leaves the batch without a task to release the flag: a queued or
    // running batch, response or flush task releases it itself. Releasing it under them would let
    // the next On start a second batch of the same events.
    if (retryArmed_.exchange(false)) requestInFlight_ = false;
    // Of the kinds, only these two lose their stored events on Off. The others keep theirs for a
    // later On.
    if (state == State::Off && (kind_ == PipelineKind::auth_invalid || kind_ == PipelineKind::auth)) {
        VANTREL_LOG(warn, kModule, "Discard all events: reason=optout name=" << name_);
        discardAllEvents();
    }
}

void Pipeline::submitEvent(const std::string& event, bool batch) {
    VANTREL_LOG(debug, kModule, "Submit event: name=" << name_ << " batch=" << batch << " size=" << event.size());
    VANTREL_LOG(trace, kModule, "Submit event: name=" << name_ << " payload=" << event);
    if (event.empty()) {
        VANTREL_LOG(warn, kModule, "Skip empty event: name=" << name_);
        return;
    }
    // storeInstead depends on this exception: it turns the opt_out code into a counted discard.
    if (state_.load() == State::Off)
        throw std::system_error(std::error_code(errc::opt_out, vantrelCategory()), "pipeline is in off state");
    // Direct posting needs both no batching and state On. In SaveOnly an unbatched event is stored
    // like any other.
    if (!batch && state_.load() == State::On) {
        directPostAsync(event);
        return;
    }
    saveEvent(event);
}

void Pipeline::saveEvent(const std::string& event) {
    const std::string text = encryptEvent(event);
    VANTREL_LOG(debug, kModule, "Push: name=" << name_);
    store_->push(text);
    // Called after the push so that the new event counts: with a batch size of 10, the tenth push
    // starts the batch.
    kickStart(true);
}

std::string Pipeline::encryptEvent(const std::string& event) {
    if (!isEncryptedKind(kind_) || !configProvider_.read([](const IngestRecord& c) { return c.encryptionEnabled; }))
        return event;
    std::string encrypted = crypto::encrypt(encryptionKey_, event);
    // Never store an empty text in place of the event.
    if (encrypted.empty()) throw std::system_error(std::error_code(errc::unknown, vantrelCategory()), "encryption failed");
    return encrypted;
}

// Starts a batch if enough events are stored and none is in flight. With a batch size of 20 and 5
// events stored, kickStart(true) does nothing, while kickStart(false), used by the batch timer,
// sends the 5.
void Pipeline::kickStart(bool useBatchSize) {
    const uint64_t threshold =
        useBatchSize ? configProvider_.read([](const IngestRecord& c) { return c.batchSize; }) : 1;
    const uint64_t n = store_->size();
    bool expected = false;
    // The plain load only spares needless work. The compare-exchange decides, so of several
    // threads arriving together one queues the batch and thereby owns the flag.
    if (!requestInFlight_.load() && state_.load() == State::On && n >= threshold &&
        requestInFlight_.compare_exchange_strong(expected, true))
        enqueueTask([this] { doInitiateRequest(); });
    // Runs on the calling thread and in whatever state, and may repeat while the store stays
    // empty, so the callback must tolerate repeats.
    if (n == 0 && emptyCallback) emptyCallback();
}

void Pipeline::startBatchTimer() {
    // Read at each arming, so a changed interval takes effect after the current one has run out.
    const uint64_t interval = configProvider_.read([](const IngestRecord& c) { return c.batchInterval; });
    timerEngine_.schedule(static_cast<int64_t>(interval), [this] { onBatchTimeout(); });
}

void Pipeline::onBatchTimeout() {
    VANTREL_LOG(trace, kModule, "onBatchTimeout");
    // Sends what has gathered even if it is less than a full batch.
    kickStart(false);
    startBatchTimer();
}

void Pipeline::discardAllEvents() {
    // Scheduled directly, because enqueueTask would bail out now that the state is no longer On.
    // On the task queue the removal cannot fall into the middle of another task.
    taskEngine_.schedule([this] {
        // Taken before the removal, which would leave nothing to count.
        const uint64_t n = store_->size();
        store_->remove();
        count(debug::Item::event, debug::Action::discarded, debug::Reason::opt_out, n);
    });
}

// Wraps the steps of a batch. The caller must own requestInFlight_. If the pipeline is paused or
// not On, or if the body throws, the flag is released here; a body that returns normally has to
// settle it itself.
void Pipeline::enqueueTask(std::function<void()> body) {
    taskEngine_.schedule([this, body = std::move(body)] {
        if (paused.load() || state_.load() != State::On) {
            // Forgets the batch without popping it, so its events stay in the store and are read
            // again later.
            doResetState();
            requestInFlight_ = false;
            VANTREL_LOG(info, kModule, "Bailing out");
            return;
        }
        try {
            body();
        } catch (...) {
            // Must stay inside the catch block, where the current exception can still be examined.
            lastError_ = utils::describeException(kModule, ErrorRecord{"", VANTREL_FILE, __func__, __LINE__});
            doHandleError();
            requestInFlight_ = false;
        }
    });
}

// Clears what belongs to one batch. It touches neither the store nor requestInFlight_, so callers
// decide about those. Dropping retryHandler_ makes the next batch count its attempts from the
// start.
void Pipeline::doResetState() {
    lastError_ = std::error_code(0, std::system_category());
    validEvents_.clear();
    invalidEvents_.clear();
    batchSize_ = configProvider_.read([](const IngestRecord& c) { return c.batchSize; });
    peeked_ = 0;
    expired_ = 0;
    request_ = http::Request{};
    requestHandle_.reset();
    retryHandler_.reset();
    retryInProgress_ = false;
    VANTREL_LOG(trace, kModule, "Reset state: name=" << name_ << " batchsize=" << batchSize_);
}

void Pipeline::doInitiateRequest() {
    VANTREL_LOG(debug, kModule, "Start batch-task: name=" << name_);
    doResetState();
    // The store may have been emptied between kickStart's look at it and this task, for example by
    // a discard.
    if (store_->size() == 0) {
        requestInFlight_ = false;
        return;
    }
    // Peek leaves the events in the store, so a process that ends during the request does not lose
    // them.
    const std::vector<std::string> events = store_->peek(batchSize_);
    // From here on the number really read: with a batch size of 50 and 7 events stored, both
    // become 7.
    batchSize_ = peeked_ = events.size();
    doFilterInvalidEvents(events, doDecrypt(events));
    const std::string envelope = makeBatchPayload(buildPayloads());
    VANTREL_LOG(trace, kModule, "Batch: name=" << name_ << " payload=\n" << envelope);
    request_ = buildRequest(envelope);
    doPostBatch();
}

// Returns one text per stored event in the same order, because doFilterInvalidEvents pairs the two
// lists by index.
std::vector<std::string> Pipeline::doDecrypt(const std::vector<std::string>& events) {
    if (!isEncryptedKind(kind_) || !configProvider_.read([](const IngestRecord& c) { return c.encryptionEnabled; }))
        return events;
    std::vector<std::string> decrypted;
    decrypted.reserve(events.size());
    for (const std::string& text : events) {
        decrypted.push_back(crypto::decrypt(encryptionKey_, text));
        VANTREL_LOG(trace, kModule, "Decrypted payload=" << decrypted.back());
    }
    return decrypted;
}

// Sorts the batch three ways: readable and recent events are valid, unreadable ones invalid, and
// overaged ones are merely counted. The sum is the number peeked, which the later pop and the sent
// count rely on.
void Pipeline::doFilterInvalidEvents(const std::vector<std::string>& stored, const std::vector<std::string>& decrypted) {
    const uint64_t retention = configProvider_.read([](const IngestRecord& c) { return c.eventFileRetentionPeriod; });
    // Milliseconds to microseconds: 86400000 becomes 86400000000. The cap before multiplying keeps
    // a huge retention period within int64_t.
    const auto maxAge = std::chrono::microseconds(static_cast<int64_t>(std::min<uint64_t>(retention, INT64_MAX / 1000) * 1000));
    const auto now = utils::now();
    for (size_t i = 0; i < decrypted.size(); ++i) {
        json::Document document;
        if (!json::parseObject(document, decrypted[i])) {
            // The stored form is kept, since the decrypted text is not usable JSON.
            invalidEvents_.push_back(stored[i]);
            continue;
        }
        const auto time = document.FindMember("time");
        // The end check comes first because the iterator may not be dereferenced there. An event
        // whose time is missing or not a string is treated as expired.
        if (time == document.MemberEnd() || !time->value.IsString() ||
            now - utils::parseTimestamp(time->value.GetString()) > maxAge) {
            ++expired_;
            continue;
        }
        validEvents_.push_back(decrypted[i]);
    }
    // If 10 are read, 1 is unreadable and 2 are expired, 7 remain valid. The 3 are counted as
    // discarded here, and the later sent count is 10 - 1 - 2 = 7.
    if (validEvents_.size() < decrypted.size()) {
        count(debug::Item::event, debug::Action::discarded, debug::Reason::filesize, expired_);
        count(debug::Item::event, debug::Action::discarded, debug::Reason::decryption, invalidEvents_.size());
        VANTREL_LOG(warn, kModule,
                    "Filter out events: invalid=" << invalidEvents_.size() << " expired=" << expired_ << " name=" << name_);
    }
}

std::vector<std::string> Pipeline::buildPayloads() {
    const bool withIdentity = kind_ == PipelineKind::meta || kind_ == PipelineKind::auth;
    // Checked up front so that it throws even when no valid event is left and the loop would not
    // call the builder. In a batch task the exception leads to doHandleError.
    if (!payloadBuilder) throw std::bad_function_call();
    std::vector<std::string> payloads;
    payloads.reserve(validEvents_.size());
    for (const std::string& event : validEvents_) payloads.push_back(payloadBuilder(event, withIdentity));
    return payloads;
}

http::Request Pipeline::buildRequest(const std::string& body) {
    const auto [apiKey, environment] = configProvider_.read([](const IngestRecord& c) { return std::make_pair(c.apiKey, c.environment); });
    std::string sent = body;
    // Replaces the plain copy with the compressed body. The same compressRequests_ is passed to
    // makeBatchRequest below, so that body and request description agree.
    if (compressRequests_) gzipCompress(GzipOptions{2000000000, -1}, sent, body.data(), body.size());
    const std::string url = service::ingest::url(service::ingest::hostFor(environment));
    // A blank record in which only the API key is filled in for makeRequest.
    IngestRecord credentials;
    credentials.apiKey = apiKey;
    return service::ingest::makeRequest(service::ingest::makeBatchRequest(url, std::move(sent), compressRequests_),
                                        credentials);
}

void Pipeline::doPostBatch() {
    // Checked again because the state can change on another thread while the batch is being built.
    if (paused.load() || state_.load() != State::On) {
        doResetState();
        requestInFlight_ = false;
        VANTREL_LOG(info, kModule, "Bailing out");
        return;
    }
    VANTREL_LOG(info, kModule, "Http request: name=" << name_);
    if (!executor_) executor_ = std::make_unique<transfer::ExecutorImpl>(Session::instance().getExecutor());
    // The completion may outlive the pipeline. A weak pointer keeps it from holding the lifeline
    // alive, and the pointer inside tells whether the pipeline is still there.
    std::weak_ptr<Lifeline> weak = lifeline_;
    // The completion ignores its argument. handleNetworkResponse reads the response from
    // requestHandle_ on the task queue, after this assignment is done.
    requestHandle_ = transfer::performRequestWithBasicResponder(*executor_, request_, [weak](const http::Response&) {
        auto lifeline = weak.lock();
        if (!lifeline) return;
        std::lock_guard lock(lifeline->mutex);
        if (lifeline->pipeline) lifeline->pipeline->onNetworkResponse();
    });
}

void Pipeline::onNetworkResponse() {
    VANTREL_LOG(trace, kModule, "Network response: name=" << name_);
    // If the state has left On by the time this task runs, enqueueTask drops the answer and the
    // events remain stored.
    enqueueTask([this] { handleNetworkResponse(); });
}

void Pipeline::handleNetworkResponse() {
    // The batch was reset in the meantime, so there is no answer to handle.
    if (!requestHandle_) return;
    // A copy, because doResetState destroys the handle that owns the response.
    const http::Response response = requestHandle_->response;
    lastError_ = errorOf(response);
    logHTTPResponse(response, name_);
    if (!isSuccess(response)) {
        count(debug::Item::http, debug::Action::request, debug::Reason::error, 1);
        // True means a retry is pending: the batch, its request and the in-flight flag are kept,
        // so this method must return without releasing them.
        if (doRetry(response)) {
            // Left On meanwhile: the timer may not be armed, and the flag is released here instead.
            if (state_.load() != State::On && retryArmed_.exchange(false)) requestInFlight_ = false;
            return;
        }
        doHandleError();
    } else {
        count(debug::Item::http, debug::Action::request, debug::Reason::success, 1);
        // Unreadable events are handed over with error value 0 and an empty valid list, which
        // tells the handler that the batch itself went through.
        if (errorHandler && !invalidEvents_.empty())
            utils::exceptionSafeWrapper([&] { errorHandler(std::error_code(0, std::system_category()), {}, invalidEvents_); });
        // Pops the number peeked rather than the number sent, so that invalid and expired events
        // leave the store too.
        store_->pop(peeked_);
        // Expired events were dropped, not sent.
        count(debug::Item::event, debug::Action::sent, debug::Reason::success,
              batchSize_ - invalidEvents_.size() - expired_);
        doResetState();
    }
    requestInFlight_ = false;
    // Events may have gathered during the request. If they fill a batch, the next one starts now.
    kickStart(true);
}

bool Pipeline::doRetry(const http::Response& response) {
    http::Response answer = response;
    // The copy carries the status as its error, so a plain 503 is judged as a failure by the retry
    // handler.
    answer.error = errorOf(response);
    // Made once per batch and kept until doResetState, so attempts add up over repeated posts.
    // Their number is limited by the length of the interval list.
    if (!retryHandler_) {
        retryHandler_ = std::make_unique<http::RetryHandler>(
            static_cast<uint32_t>(retryIntervals().size()), 0,
            [this](uint64_t waitMs, uint32_t attempt) { return scheduleRetry(waitMs, attempt); });
        retryInProgress_ = true;
    }
    // What is neither a client nor a server error, such as a failed transfer, has to be registered
    // as retriable. Client and server errors are left to the handler's own judgement.
    if (!http::isClientOrServerError(answer.error)) {
        VANTREL_LOG(info, kModule,
                    "add retriable error=" << answer.error.category().name() << ":" << answer.error.value());
        retryHandler_->addRetriableError(answer.error);
    }
    // The batch stays in process with its request and the in-flight flag until the retry settles.
    return retryHandler_->shouldRetry(answer);
}

// Waits for the longer of the requested time and the configured interval. With 30000, 60000,
// 300000 and 900000, attempt 1 gives 60000, or 120000 if waitMs asks for that. Attempts past the
// end of the list use 900000.
bool Pipeline::scheduleRetry(uint64_t waitMs, uint32_t attempt) {
    const std::vector<uint64_t> intervals = retryIntervals();
    const uint64_t interval = intervals[std::min<size_t>(attempt, intervals.size() - 1)];
    const uint64_t delay = std::max(waitMs, interval);
    VANTREL_LOG(info, kModule, "Will retry request after " << delay << " milliseconds");
    // Set before scheduling: set afterwards, it could overwrite the false written by a timer that
    // had already fired.
    retryArmed_ = true;
    timerEngine_.schedule(static_cast<int64_t>(std::min<uint64_t>(delay, INT64_MAX)), [this] { onRetryTimeout(); });
    return true;
}

void Pipeline::onRetryTimeout() {
    VANTREL_LOG(trace, kModule, "Time to retry");
    // From here the queued task is responsible for the in-flight flag, so changeState must no
    // longer release it on account of the timer.
    retryArmed_ = false;
    // The same prepared request again: no new peek, no new body.
    enqueueTask([this] { doPostBatch(); });
}

void Pipeline::directPostAsync(const std::string& event) {
    // Not through enqueueTask, whose bail-out would reset the batch members and release a flag
    // that a direct post does not own.
    taskEngine_.schedule([this, event] {
        try {
            doDirectPost(event);
        } catch (...) {
            utils::describeException(kModule, ErrorRecord{"", VANTREL_FILE, __func__, __LINE__});
        }
    });
}

void Pipeline::doDirectPost(const std::string& event) {
    // Bounds the number of open requests. Events beyond the limit are stored and go out with a
    // batch.
    if (outstandingDirectPosts_.size() >= kMaxOutstandingDirectPosts) {
        VANTREL_LOG(warn, kModule,
                    "too many non-batch outstanding http requests, storing event: name=" << name_ << " outstanding="
                                                                                       << outstandingDirectPosts_.size());
        storeInstead(event);
        return;
    }
    http::Request request;
    try {
        const bool withIdentity = kind_ == PipelineKind::meta || kind_ == PipelineKind::auth;
        if (!payloadBuilder) throw std::bad_function_call();
        // The same envelope as a batch, holding a single event.
        const std::string envelope = makeBatchPayload({payloadBuilder(event, withIdentity)});
        VANTREL_LOG(trace, kModule, "Direct post: name=" << name_ << " payload=\n" << envelope);
        request = buildRequest(envelope);
    } catch (...) {
        // Not lost: the event goes with a later batch.
        utils::describeException(kModule, ErrorRecord{"direct post not prepared, storing event", VANTREL_FILE, __func__, __LINE__});
        storeInstead(event);
        return;
    }
    // Key under which the completion finds its own request again among several open ones.
    const uint64_t number = ++directPostCounter_;
    VANTREL_LOG(info, kModule, "Http request: name=" << name_);
    if (!executor_) executor_ = std::make_unique<transfer::ExecutorImpl>(Session::instance().getExecutor());
    std::weak_ptr<Lifeline> weak = lifeline_;
    // The completion runs after this task, so it always finds the entry made below.
    outstandingDirectPosts_[number] = transfer::performRequestWithBasicResponder(
        *executor_, request, [weak, number, event](const http::Response&) {
            auto lifeline = weak.lock();
            if (!lifeline) return;
            std::lock_guard lock(lifeline->mutex);
            // The raw pointer may go into a task because the mutex held here delays the
            // destructor, which stops the task queue before the members are destroyed.
            Pipeline* pipeline = lifeline->pipeline;
            if (pipeline)
                pipeline->taskEngine_.schedule([pipeline, number, event] { pipeline->onDirectPostResponse(number, event); });
        });
}

void Pipeline::onDirectPostResponse(uint64_t number, const std::string& event) {
    const auto found = outstandingDirectPosts_.find(number);
    if (found == outstandingDirectPosts_.end()) return;
    // Copied because erasing the entry below destroys the handle that owns it.
    const http::Response response = found->second->response;
    logHTTPResponse(response, name_);
    outstandingDirectPosts_.erase(found);
    if (isSuccess(response)) {
        count(debug::Item::http, debug::Action::request, debug::Reason::success, 1);
        count(debug::Item::event, debug::Action::sent, debug::Reason::success, 1);
        return;
    }
    count(debug::Item::http, debug::Action::request, debug::Reason::error, 1);
    // Reported separately from storing: the event is kept for a later batch even when the service
    // refuses access.
    reportForbidden(errorOf(response));
    storeInstead(event);
}

void Pipeline::storeInstead(const std::string& event) {
    try {
        // Passing batch as true is essential. With false and state On, the event would be posted
        // directly again, and a failing service would keep it going round.
        submitEvent(event, true);
        count(debug::Item::event, debug::Action::saved, debug::Reason::success, 1);
    } catch (const std::system_error& e) {
        VANTREL_LOG(warn, kModule, "Event not stored: name=" << name_ << " error=" << e.code().category().name() << ":"
                                                             << e.code().value());
        count(debug::Item::event, debug::Action::discarded, discardReason(e.code()), 1);
    }
}

// Blocks the caller until it owns the in-flight flag or has a reason not to wait: a pause, a
// pending retry, or the process ending inside a host call. The posting itself happens in a task,
// and the future delivers its result.
std::future<std::error_code> Pipeline::flush() {
    bool owned = false;
    utils::waitFor("in-process batch (name=" + name_ + ")", [&] {
        bool expected = false;
        owned = requestInFlight_.compare_exchange_strong(expected, true);
        return owned || paused.load() || retryInProgress_.load() || utils::endingInsideHostCall();
    });
    // A pending retry can hold the flag for many minutes, so the flush is refused instead of
    // waiting for it.
    const bool retrying = retryInProgress_.load();
    auto promise = std::make_shared<std::promise<std::error_code>>();
    std::future<std::error_code> future = promise->get_future();
    if (utils::endingInsideHostCall()) {
        // The batch in flight may be this very thread's: nothing is posted.
        if (owned) requestInFlight_ = false;
        promise->set_value(std::error_code(errc::precondition_failed, vantrelCategory()));
        return future;
    }
    // A dropped task (stopped engine) breaks the promise: the waiter sees an exception, never hangs.
    taskEngine_.schedule([this, retrying, owned, promise] { promise->set_value(flushIteration(retrying, owned)); });
    return future;
}

// Posts batch after batch until the store is empty or something fails: 120 events with a batch
// size of 50 go as 50, 50 and 20. There is no retry here. A failed batch is not popped and stays
// in the store for later.
std::error_code Pipeline::flushIteration(bool retrying, bool owned) {
    std::error_code result;
    try {
        if (retrying) throw refusal("retry is in progress");
        for (;;) {
            VANTREL_LOG(info, kModule, "flush iteration: name=" << name_);
            if (paused.load()) throw refusal("flush is paused");
            // Checked before the state, so flushing an empty store succeeds even when the state is
            // not On.
            if (store_->size() == 0) {
                lastError_ = std::error_code(0, std::system_category());
                break;
            }
            if (state_.load() != State::On) throw refusal("state is not on");
            // Also restores batchSize_ from the configuration, which the previous round had
            // reduced to the number it read.
            doResetState();
            const std::vector<std::string> events = store_->peek(batchSize_);
            batchSize_ = peeked_ = events.size();
            doFilterInvalidEvents(events, doDecrypt(events));
            request_ = buildRequest(makeBatchPayload(buildPayloads()));
            const http::Response response = doPost(request_);
            lastError_ = errorOf(response);
            logHTTPResponse(response, name_);
            if (!isSuccess(response)) {
                // Unlike doHandleError, a failure here does not give the events to errorHandler,
                // because they remain stored.
                reportForbidden(lastError_);
                break;
            }
            if (errorHandler && !invalidEvents_.empty())
                utils::exceptionSafeWrapper([&] { errorHandler(std::error_code(0, std::system_category()), {}, invalidEvents_); });
            store_->pop(peeked_);
            // Expired events were dropped, not sent.
            count(debug::Item::event, debug::Action::sent, debug::Reason::success, peeked_ - invalidEvents_.size() - expired_);
        }
        // Either the cleared error of an emptied store or the error of the post that ended the
        // loop.
        result = lastError_;
    } catch (const std::system_error& e) {
        VANTREL_LOG(error, kModule, "exception " << e.what() << " " << e.code().category().name() << ":" << e.code().value());
        result = e.code();
    } catch (const std::exception& e) {
        VANTREL_LOG(error, kModule, "exception " << e.what());
        result = std::error_code(errc::unknown, vantrelCategory());
    } catch (...) {
        VANTREL_LOG(error, kModule, "unknown exception");
        result = std::error_code(errc::unknown, vantrelCategory());
    }
    // A refused flush leaves the flag to the batch or retry that holds it.
    if (owned) requestInFlight_ = false;
    if (result.value() != 0)
        VANTREL_LOG(error, kModule,
                    "flush failed for name=" + name_ + " with code=" + std::to_string(result.value()) + " error=" + result.message());
    else
        VANTREL_LOG(info, kModule, "flush succeeded for name=" << name_);
    return result;
}

http::Response Pipeline::doPost(const http::Request& request) {
    VANTREL_LOG(trace, kModule, "Http request (sync): name=" << name_);
    if (!executor_) executor_ = std::make_unique<transfer::ExecutorImpl>(Session::instance().getExecutor());
    auto handle = transfer::performRequestWithBasicResponder(*executor_, request, nullptr);
    // Holds up the task queue until the answer is there, so other tasks of this pipeline wait
    // behind the flush.
    handle->waitForResponse();
    return handle->response;
}

// Final step for a batch that will not be retried. The handler receives the valid events decrypted
// and the invalid ones as stored. They are popped afterwards even if no handler is set, so this
// call is the last chance to keep them.
void Pipeline::doHandleError() {
    VANTREL_LOG(error, kModule, "name=" << name_ << " err=" << lastError_.message());
    if (lastError_.value() != 0 && errorHandler)
        utils::exceptionSafeWrapper([&] { errorHandler(lastError_, validEvents_, invalidEvents_); });
    else if (!errorHandler)
        reportForbidden(lastError_);
    // Only what was read from the store leaves it.
    if (peeked_ != 0) store_->pop(peeked_);
    doResetState();
}

void Pipeline::reportForbidden(const std::error_code& error) {
    // The wrapper keeps an exception of the handler from disturbing the cleanup that follows in
    // the callers.
    if (http::isForbidden(error) && forbiddenHandler) utils::exceptionSafeWrapper([&] { forbiddenHandler(error); });
}

void Pipeline::count(debug::Item item, debug::Action action, debug::Reason reason, uint64_t n) {
    // workFolderName_ is the name of the folder above the queue folder, so counts from a
    // taken-over folder are attributed to that folder. An n of 0 is passed on as it is.
    if (counterCallback) counterCallback(workFolderName_, kind_, item, action, reason, n);
}

}  // namespace vantrel
