/*
 * Runs one ingest instance: it completes incoming events, stores them in separate queues for meta,
 * authenticated and anonymous events, and controls when those queues may post. Submitted events
 * pass through the preset into a pipeline and are counted as saved or rejected; posting errors
 * come back through handlers that put events back, set them aside or drop them. State changes and
 * error reactions run as tasks on the task engine, and the pipelines' callbacks point back into
 * this object. Construction therefore builds the shared parts first, and destruction stops the
 * tasks before it releases the parts they use.
 */
#include "vantrel/ingest/main/IngestInstanceImpl.h"

#include <algorithm>
#include <chrono>
#include <future>

#include "vantrel/core/http/Http.h"
#include "vantrel/core/json/Json.h"
#include "vantrel/core/types/Log.h"
#include "vantrel/core/types/LogStream.h"
#include "vantrel/core/utils/Exceptions.h"
#include "vantrel/core/utils/Guid.h"
#include "vantrel/ingest/main/Inspect.h"
#include "vantrel/core/utils/HostCall.h"
#include "vantrel/core/utils/Time.h"
#include "vantrel/ingest/session/Session.h"

namespace vantrel {

namespace {

constexpr const char* kModule = "ingestinstance";
using ingest::PipelineKind;
using Paths = ingest::StoragePaths;

// Relies on the numeric order of State, which changeState() uses to let the lower of several
// states win. Renumbering the enum changes which queues may post.
State smaller(State a, State b) { return static_cast<int32_t>(a) < static_cast<int32_t>(b) ? a : b; }

// Turns a submit failure into the reason under which the rejected event is counted. Codes are
// compared only after the category check, because the same number in another category means
// something else.
debug::Reason reasonFor(const std::error_code& code) {
    if (code.category() != vantrelCategory()) return debug::Reason::error;
    switch (code.value()) {
        case errc::invalid_json:
        case errc::invalid_event_format: return debug::Reason::validation;
        case errc::opt_out: return debug::Reason::opt_out;
        case errc::event_too_big: return debug::Reason::payloadsize;
        default: return debug::Reason::error;
    }
}

// The waiting rule of the flush: polls every 50 ms without limit, unless the SDK is being ended
// inside a hook (the flush may be waiting for that hook's thread).
std::error_code waitFor(std::future<std::error_code>& future, const std::string& name) {
    LogStream trace(std::move(LogStream("utils", LogLevel::info, "waitFor", VANTREL_FILE, __LINE__)
                              << "wait for " << name << " to be complete" << LogStream::safeLogBegin));
    constexpr auto kPoll = std::chrono::milliseconds(50);
    for (uint64_t poll = 0;; ++poll) {
        // 60000 / 50 + 1 is 1201, so the line is logged at poll 0, 1201, 2402 and so on, about
        // once a minute.
        if (poll % (60000 / kPoll.count() + 1) == 0)
            VANTREL_LOG_FN(info, "utils", "waitFor", "waiting for " << name << " to be complete");
        // The result is looked at before the ending check, so a flush that has finished still
        // reports its own outcome. get() also rethrows an exception stored in the future.
        if (future.wait_for(kPoll) == std::future_status::ready) return future.get();
        if (utils::endingInsideHostCall()) return std::error_code(errc::precondition_failed, vantrelCategory());
    }
}

// The event.guid of a stored event text ("data" member or top level); the text itself without one.
std::string refusalKey(const std::string& event) {
    // Gives one event the same key whether or not it is wrapped: {"data":{"event.guid":"a1"}} and
    // {"event.guid":"a1"} both give a1. When data is an object, only that object is searched. Text
    // that does not parse, or has no string guid, is its own key.
    json::Document document;
    if (json::parseObject(document, event)) {
        const json::Value* object = &document;
        const auto data = document.FindMember("data");
        if (data != document.MemberEnd() && data->value.IsObject()) object = &data->value;
        const auto guid = object->FindMember("event.guid");
        if (guid != object->MemberEnd() && guid->value.IsString()) return guid->value.GetString();
    }
    return event;
}

}  // namespace

// The order of the body matters: the configuration provider comes first because the preset,
// pipelines, orphan instance and health check are built on it, and the callbacks are installed
// before the parts that use them are started. The lambdas capture this, so the object must stay at
// its address.
IngestInstanceImpl::IngestInstanceImpl(std::string configGuid, const std::string& commonData,
                                       StatusCallback statusCallback)
    : configGuid_(std::move(configGuid)),
      workFolder_(Paths::workPath<1>(configGuid_, true)),
      statusCallback_(statusCallback) {
    // Without the work folder the instance has no place for its queues, so construction ends
    // before anything else is built.
    if (!workFolder_) throw std::system_error(std::error_code(errc::cache_lock_error, vantrelCategory()));
    Session& session = Session::instance();
    configProvider_ = std::make_unique<IngestConfigProvider>(
        configGuid_, [this](const std::string& guid) { return onFetchConfig(guid); }, [this] { onConfigUpdated(); });
    sourceType_ = configProvider_->read([](const auto& c) { return c.sourceType; });
    commonAttributes_ = session.buildCommonAttributes(commonData);
    workFolderName_ = workFolder_->filename();
    // Counts are kept under the work folder's name, the same key that this class passes to
    // addCount() for its own events.
    counters_ = std::make_unique<debug::Counters>(workFolderName_);
    eventPreset_ = std::make_unique<EventPreset>(*configProvider_);

    // Shared by the five pipelines, the multipart processor and the orphan instance, so purges
    // from them all end in onQueuePurge().
    PurgeCallback purge = [this](std::string path, std::string reason, uint64_t count, uint64_t size) {
        onQueuePurge(path, reason, count, size);
    };
    // The queue folders are reached from the work folder held through its lock, never by path.
    const auto work = Paths::heldWorkFolder(*workFolder_);
    auto make = [&](const Path& folder, PipelineKind kind) {
        return std::make_unique<Pipeline>(*configProvider_, folder, purge, "main", kind, &work);
    };
    metaPipeline_ = make(Paths::metaEventsPath(*workFolder_, false), PipelineKind::meta);
    authInvalidPipeline_ = make(Paths::authInvalidEventsPath(*workFolder_, false), PipelineKind::auth_invalid);
    authPipeline_ = make(Paths::authEventsPath(*workFolder_, false), PipelineKind::auth);
    anonInvalidPipeline_ = make(Paths::anonInvalidEventsPath(*workFolder_, false), PipelineKind::anon_invalid);
    anonPipeline_ = make(Paths::anonEventsPath(*workFolder_, false), PipelineKind::anon);
    multipartProcessor_ = std::make_unique<MPEventProcessor>(
        *configProvider_, Paths::multiPartEventsPath(*workFolder_, false), purge, "main", &work);

    // These closures serve both this instance's own pipelines and the orphan instance, so events
    // from either get the same payload, counting and error treatment. The counter passes its key
    // through unchanged, which lets a caller count under a key other than this work folder.
    auto payload = [this](const std::string& event, bool withIdentity) { return buildPayload(event, withIdentity); };
    auto counter = [this](const std::string& key, PipelineKind kind, debug::Item item, debug::Action action,
                          debug::Reason reason, uint64_t count) { addCount(key, kind, item, action, reason, count); };
    Pipeline::ErrorHandler authErrors = [this](const std::error_code& e, const std::vector<std::string>& valid,
                                               const std::vector<std::string>& invalid) {
        onErrorFromLine(true, e, valid, invalid);
    };
    Pipeline::ErrorHandler anonErrors = [this](const std::error_code& e, const std::vector<std::string>& valid,
                                               const std::vector<std::string>& invalid) {
        onErrorFromLine(false, e, valid, invalid);
    };
    // Leads multipart events into submitEvent(), the same path as events submitted whole.
    MPEventProcessor::SubmitCallback submit = [this](const char* json, bool batch, bool auth, int validate,
                                                     const char* payloadText) {
        submitEvent(json, batch, auth, validate, payloadText);
    };
    orphanInstance_ = std::make_unique<OrphanInstance>(*configProvider_, purge, payload, authErrors, anonErrors,
                                                       counter, submit);
    healthCheck_ = std::make_unique<HealthCheck>(*configProvider_, *counters_);
    pauseEngine_ = std::make_unique<Timer>();

    VANTREL_LOG_FN(always, kModule, "IngestInstanceImpl", "Initializing IngestInstanceImpl");
    // Only an instance with the host source type gives its common attributes to the session; the
    // preset of this instance gets them in either case.
    if (sourceType_ == SourceType::host) session.setCommonData(commonAttributes_);
    eventPreset_->setCommonAttributes(commonAttributes_);
    setSessionGuid(session.getSessionGuid());
    setZolData(session.getSessionData());

    // The two invalid stores get a counter but no payload builder, error handler or forbidden
    // handler, as they only set events aside.
    for (Pipeline* p : {metaPipeline_.get(), authPipeline_.get(), anonPipeline_.get()}) p->payloadBuilder = payload;
    for (Pipeline* p : {metaPipeline_.get(), authInvalidPipeline_.get(), authPipeline_.get(), anonInvalidPipeline_.get(),
                        anonPipeline_.get()})
        p->counterCallback = counter;
    // The meta pipeline gets no error handler here, so the resubmitting in onErrorFromLine()
    // concerns authenticated and anonymous events only.
    authPipeline_->errorHandler = authErrors;
    anonPipeline_->errorHandler = anonErrors;
    // A 403 to a flush, a direct post or a meta batch stops the workers as a batch's does.
    for (Pipeline* p : {metaPipeline_.get(), authPipeline_.get(), anonPipeline_.get()})
        p->forbiddenHandler = [this, p](const std::error_code& e) {
            // Stops this line at once; handleError() only queues the task that stops the others,
            // and another batch could start before it runs.
            p->changeState(State::SaveOnly);
            handleError(e);
        };

    multipartProcessor_->setSubmitCallback(submit);
    multipartProcessor_->start();
    healthCheck_->setCallback([this](MetaEvent event) { logMetaEvent(std::move(event)); });
    healthCheck_->start();
    configProvider_->scheduleNextUpdate();
    // Only queues the state task, so the init event below may be stored before the pipelines have
    // received their states. That event comes last because its snapshot reads all five pipelines.
    updateState();
    logMetaEvent(MetaEvent::lifecycleInit(sourceType_, configGuid_, *snapshot()));
}

// Ends in stages: pause posting, stop the tasks, flush if configured, store the last meta events,
// then release the parts. The late steps are wrapped because an exception leaving a destructor
// would end the process.
IngestInstanceImpl::~IngestInstanceImpl() {
    for (Pipeline* p : {metaPipeline_.get(), authPipeline_.get(), anonPipeline_.get()}) p->paused = true;
    // Queued tasks capture this and use the pipelines, so the engine is stopped before any member
    // is released.
    taskEngine_.stop();
    // The lines stay paused: no batch starts once the end has begun (an answer that arrives now
    // would otherwise start the next one). Only the flush on stop, when asked for, posts.
    if (configProvider_->read([](const auto& c) { return c.flushOnStopEnabled; })) {
        for (Pipeline* p : {metaPipeline_.get(), authPipeline_.get(), anonPipeline_.get()}) p->paused = false;
        // The form without a callback runs on this thread, which is needed because the task engine
        // has already been stopped.
        utils::exceptionSafeWrapper([this] { flush(nullptr, nullptr); });
        for (Pipeline* p : {metaPipeline_.get(), authPipeline_.get(), anonPipeline_.get()}) p->paused = true;
    }
    // Stopping hands over a last heartbeat, which passes through the preset into the meta
    // pipeline. Both must still exist, so this comes before the resets; the exit event below has
    // the same need.
    utils::exceptionSafeWrapper([this] { healthCheck_->stop(); });
    utils::exceptionSafeWrapper([this] { logMetaEvent(MetaEvent::lifecycleExit(sourceType_, configGuid_, *snapshot())); });
    // What the stores hold in the folders they hold, for a driver's count after the end.
    inspect::noteKeptAtEnd(configGuid_, anonPipeline_->getNumEvents() + authPipeline_->getNumEvents(),
                           metaPipeline_->getNumEvents());

    // Users go before what they use: the timer and health check first, then the pipelines, then
    // the preset, counters and configuration they refer to. The work folder goes last, so its lock
    // covers the stores until they are closed.
    pauseEngine_.reset();
    healthCheck_.reset();
    orphanInstance_.reset();
    multipartProcessor_.reset();
    anonPipeline_.reset();
    anonInvalidPipeline_.reset();
    authPipeline_.reset();
    authInvalidPipeline_.reset();
    metaPipeline_.reset();
    eventPreset_.reset();
    counters_.reset();
    configProvider_.reset();
    workFolder_.reset();  // releases the folder's lock
}

// Only sets flags and does not wait, so a post already under way may still finish. Events can
// still be stored afterwards.
void IngestInstanceImpl::stopPosting() {
    for (Pipeline* p : {metaPipeline_.get(), authPipeline_.get(), anonPipeline_.get()}) p->paused = true;
}

std::shared_ptr<IngestInstance> IngestInstanceImpl::create(const std::string& configGuid, const std::string& commonData,
                                                           StatusCallback statusCallback) {
    return std::make_shared<IngestInstanceImpl>(configGuid, commonData, statusCallback);
}

Pipeline& IngestInstanceImpl::pipeline(PipelineKind kind) {
    switch (kind) {
        case PipelineKind::meta: return *metaPipeline_;
        case PipelineKind::auth_invalid: return *authInvalidPipeline_;
        case PipelineKind::auth: return *authPipeline_;
        case PipelineKind::anon_invalid: return *anonInvalidPipeline_;
        case PipelineKind::anon: break;
    }
    // Reached for anon and for a value outside the enum, so each path returns a pipeline.
    return *anonPipeline_;
}

void IngestInstanceImpl::addCommonAttribute(const char* key, const char* value) {
    // A std::string must not be built from a null pointer, so null becomes empty text.
    const std::string k = key ? key : "";
    const std::string v = value ? value : "";
    // The info line carries only the length; the value itself appears at trace level alone.
    VANTREL_LOG(info, kModule, "In addCommonAttribute key=" << k << " value.length=" << v.size());
    VANTREL_LOG(trace, kModule, "In addCommonAttribute key=" << k << " value=" << v);
    eventPreset_->addCommonAttribute(k, v);
}

void IngestInstanceImpl::removeCommonAttribute(const char* key) {
    const std::string k = key ? key : "";
    VANTREL_LOG(info, kModule, "In removeCommonAttribute key=" << k);
    eventPreset_->removeCommonAttribute(k);
}

// Pipeline and kind are chosen from the same flag, so an event is counted under the queue that
// stores it.
void IngestInstanceImpl::submitEvent(const char* json, bool batch, bool auth, int validate, const char* payload) {
    submitEventInPipeline(auth ? *authPipeline_ : *anonPipeline_, auth ? PipelineKind::auth : PipelineKind::anon,
                          json ? json : "", batch, validate, payload ? payload : "");
}

// Common path of host, multipart and meta events. A std::system_error from either step is counted
// as one rejection and passed on to the caller.
void IngestInstanceImpl::submitEventInPipeline(Pipeline& pipeline, PipelineKind kind, const std::string& json,
                                               bool batch, int validate, const std::string& payload) {
    VANTREL_LOG(info, kModule, "submit batch=" << (batch ? 1 : 0) << " kind=" << debug::toString(kind)
                                               << " validate=" << validate << " json.length=" << json.size());
    VANTREL_LOG(trace, kModule, "submit batch=" << (batch ? 1 : 0) << " kind=" << debug::toString(kind)
                                                << " validate=" << validate << " json=" << json);
    try {
        // The event is completed and checked before it reaches the store, so one that fails here
        // leaves nothing in the queue.
        const std::string event = eventPreset_->getEventPayload(json, static_cast<TriBool>(validate), payload);
        pipeline.submitEvent(event, batch);
        // Counted only after the store has accepted the event; a throw above skips this line and
        // leads to the rejected count.
        addCount(workFolderName_, kind, debug::Item::event, debug::Action::saved, debug::Reason::success, 1);
    } catch (const std::system_error& e) {
        addCount(workFolderName_, kind, debug::Item::event, debug::Action::rejected, reasonFor(e.code()), 1);
        throw;
    }
}

// A null profile means there is none now, and clears what the preset holds.
void IngestInstanceImpl::updateTavData(std::shared_ptr<service::tav::Profile> profile) {
    if (profile) eventPreset_->setTavProfile(*profile);
    else eventPreset_->clearTavProfile();
}

// Works out the states anew on the task engine, so the call returns before they apply. It is also
// what ends the pause after a server error, when the pause timer calls it.
void IngestInstanceImpl::updateState() {
    taskEngine_.schedule([this] {
        const Consent consent = getConsent();
        const Environment environment = getEnvironment();
        Session& session = Session::instance();
        // Set before the authentication state is asked for, so that the session has this
        // instance's environment by then.
        session.setIdentityEnvironment(environment);
        const State authState = session.getAuthState(consent);
        const State state = session.getOnlineState();
        changeState(state, authState);
        // The host is told on each run, even when the state is the same as before.
        reportError(authState == State::On    ? errc::auth_optin
                    : authState == State::Off ? errc::auth_optout
                                              : errc::auth_unknown);
    });
}

// Caps the wanted states by the network state. With state 3, network 2 and authState 1, the
// anonymous and meta queues get 2 and the authenticated queue gets 1. Consent thus holds back only
// authenticated events.
void IngestInstanceImpl::changeState(State state, State authState) {
    const State network = Session::instance().getNetworkState();
    const State s = smaller(state, network);
    const State a = smaller(s, authState);
    authPipeline_->changeState(a);
    anonPipeline_->changeState(s);
    metaPipeline_->changeState(s);
    orphanInstance_->updateState(a, s);
}

void IngestInstanceImpl::setSessionGuid(std::string guid) { eventPreset_->setSessionGuid(guid); }

void IngestInstanceImpl::setZolData(StringMap data) { eventPreset_->setZolEntity(data); }

// With meta events turned off the event is dropped without a count. Otherwise it takes the normal
// submit path, so a storage error is thrown to the caller, and the destructor wraps its call for
// that reason.
void IngestInstanceImpl::logMetaEvent(MetaEvent event) {
    if (!configProvider_->read([](const auto& c) { return c.metaEventEnabled; })) return;
    submitEventInPipeline(*metaPipeline_, PipelineKind::meta, event.json, true, -1, "{}");
}

void IngestInstanceImpl::reportError(vantrel_error error) {
    LogStream trace(std::move(LogStream(kModule, LogLevel::info, "reportError", VANTREL_FILE, __LINE__)
                              << "reportError: e=" << error << LogStream::safeLogBegin));
    if (!statusCallback_) return;
    // Marks the time spent in host code. It is opened just before the callback, so the SDK's own
    // work above is not counted as a host call.
    utils::HostCallScope inHost;
    statusCallback_(error);
}

Consent IngestInstanceImpl::getConsent() {
    return configProvider_->read([](const auto& c) { return c.consent; });
}

Environment IngestInstanceImpl::getEnvironment() {
    return configProvider_->read([](const auto& c) { return c.environment; });
}

// Opens a multipart event and writes its guid to out, which the other multipart calls take to find
// it again. The attributes are built first and out is written last, so a failure on the way leaves
// out unchanged.
void IngestInstanceImpl::beginMultipartEvent(uint8_t* out) {
    const utils::Guid guid = utils::Guid::generate();
    const std::string attributes = eventPreset_->buildEventAttributes("{}", guid, utils::formatTimestampMillis());
    multipartProcessor_->begin(guid);
    // The event's attributes become its first part, under the same guid. The last argument is 1
    // here, while parts added by the host pass 0.
    multipartProcessor_->addPart(guid, "", attributes, 1);
    guid.copyOut(out);
}

void IngestInstanceImpl::endMultipartEvent(const uint8_t* bytes) {
    utils::Guid guid;
    guid.copy(bytes);
    multipartProcessor_->end(guid);
}

void IngestInstanceImpl::submitMultipartEvent(const uint8_t* bytes, bool batch, bool auth, TriBool validate) {
    utils::Guid guid;
    guid.copy(bytes);
    // The processor hands the event back through the submit callback set in the constructor, where
    // it is stored and counted like any other.
    multipartProcessor_->submit(guid, batch, auth, static_cast<int>(validate));
}

void IngestInstanceImpl::addMultipartEventPart(const uint8_t* bytes, const char* key, const char* value) {
    utils::Guid guid;
    guid.copy(bytes);
    multipartProcessor_->addPart(guid, key ? key : "", value ? value : "", 0);
}

service::config::ingest::Config IngestInstanceImpl::onFetchConfig(const std::string& configGuid) {
    VANTREL_LOG(debug, kModule, "Fetch config for configGuid=" << configGuid);
    return Session::instance().getIngestConfig(configGuid_);
}

std::string IngestInstanceImpl::buildPayload(const std::string& event, bool withIdentity) {
    return eventPreset_->getPayload(event, withIdentity);
}

void IngestInstanceImpl::addCount(const std::string& key, PipelineKind kind, debug::Item item, debug::Action action,
                                  debug::Reason reason, uint64_t count) {
    counters_->add(key, kind, item, action, reason, count);
}

// Reacts to a posting error for the whole instance, on the task engine. A server error is taken as
// passing and gets a timer; a forbidden answer gets none, so posting resumes only when something
// else updates the states. Other errors change nothing here.
void IngestInstanceImpl::handleError(const std::error_code& error) {
    taskEngine_.schedule([this, error] {
        if (http::isServerError(error)) {
            changeState(State::SaveOnly, State::SaveOnly);
            const uint64_t pause = configProvider_->read([](const auto& c) { return c.pauseInterval; });
            // When the pause ends the states are worked out afresh rather than restored, so a
            // change of consent or network during the pause is respected.
            pauseEngine_->schedule(static_cast<int64_t>(pause), [this] { updateState(); });
            VANTREL_LOG(info, kModule, "Server error " << error.value() << ": every queue saves only for " << pause << " ms");
        } else if (http::isForbidden(error)) {
            VANTREL_LOG(error, kModule, "Invalid API key will stop the workers");
            changeState(State::SaveOnly, State::SaveOnly);
        }
    });
}

// True the first time an event is refused and false afterwards: a1 is inserted on its first
// refusal, and a second insert finds it there. The set is locked because the handlers of both
// lines, and of the orphan instance, share it.
bool IngestInstanceImpl::firstRefusal(const std::string& event) {
    std::lock_guard lock(refusedMutex_);
    return refused_.insert(refusalKey(event)).second;
}

// Takes the events of a failed post back. Valid ones return to the queue or are dropped after a
// second refusal; invalid ones move to the separate store. Orphan events come here too, and so
// enter this instance's queues.
void IngestInstanceImpl::onErrorFromLine(bool auth, const std::error_code& error, const std::vector<std::string>& valid,
                                         const std::vector<std::string>& invalid) {
    Pipeline& posting = auth ? *authPipeline_ : *anonPipeline_;
    // The error task stops every line; the one these events go back to stops now, so that they are
    // not posted again before that task has run.
    if (http::isServerError(error) || http::isForbidden(error)) posting.changeState(State::SaveOnly);
    handleError(error);
    const char* line = auth ? "auth" : "anon";
    const PipelineKind kind = auth ? PipelineKind::auth : PipelineKind::anon;
    // Only a refusal of the events themselves (a 4xx) twice drops them. A server error, a transfer
    // that got no answer and the answers that say nothing of the events (a proxy's 407, 408, 429)
    // keep them, whatever they are.
    const bool refusedByService = http::isRefusalOfContent(error);
    // Pointers into valid avoid copying the event texts; they hold because valid outlives this
    // call.
    std::vector<const std::string*> kept;
    kept.reserve(valid.size());
    uint64_t dropped = 0;
    for (const std::string& event : valid) {
        // The order of the test matters: firstRefusal() records the event, so it must not run for
        // a server error. If three events are refused and one was refused before, two are kept and
        // one is dropped.
        if (refusedByService && !firstRefusal(event)) ++dropped;
        else kept.push_back(&event);
    }
    VANTREL_LOG(error, kModule, "Resubmitting " << kept.size() << " valid events and " << invalid.size()
                                                << " invalid events at the back of " << line << "(_invalid) queues: error="
                                                << error.message());
    // Goes straight to the pipeline, because the stored text is already complete and was counted
    // as saved when it first came in.
    for (const std::string* event : kept) posting.submitEvent(*event, true);
    if (dropped) {
        addCount(workFolderName_, kind, debug::Item::event, debug::Action::discarded, debug::Reason::error, dropped);
        VANTREL_LOG(error, kModule, "Dropping " << dropped << " events of the " << line
                                                << " queue that the service refused twice: error=" << error.message());
    }
    if (!invalid.empty()) {
        logMetaEvent(MetaEvent::lifecycle(sourceType_, "warn", "decrypt", invalid.size()));
        // Kept apart so that they are not posted again with the valid events, and counted under
        // the invalid kind.
        Pipeline& store = auth ? *authInvalidPipeline_ : *anonInvalidPipeline_;
        for (const std::string& event : invalid) store.submitEvent(event, true);
        addCount(workFolderName_, auth ? PipelineKind::auth_invalid : PipelineKind::anon_invalid, debug::Item::event,
                 debug::Action::saved, debug::Reason::success, invalid.size());
    }
}

// Called when a queue has discarded events to save space. It counts them for the queue named in
// the path and reports the loss as a meta event.
void IngestInstanceImpl::onQueuePurge(const std::string& path, const std::string& reason, uint64_t count,
                                      uint64_t size) {
    MetaEvent warning = MetaEvent::diskSizeWarning(path, reason, count, size);
    // Queued, because the warning is itself stored in the meta queue, and a purge of that queue
    // may be what called this method. The event is captured by value, since the task runs later.
    taskEngine_.schedule([this, warning] { logMetaEvent(warning); });
    PipelineKind kind = PipelineKind::meta;
    // None of these names is contained in another (anon_invalid_events does not contain
    // anon_events), so the order of the search does not matter. A path with none of them is
    // counted as meta.
    const std::pair<const char*, PipelineKind> folders[] = {{"meta_events", PipelineKind::meta},
                                                            {"auth_invalid_events", PipelineKind::auth_invalid},
                                                            {"auth_events", PipelineKind::auth},
                                                            {"anon_invalid_events", PipelineKind::anon_invalid},
                                                            {"anon_events", PipelineKind::anon}};
    for (const auto& [folder, k] : folders)
        if (path.find(folder) != std::string::npos) {
            kind = k;
            break;
        }
    addCount(workFolderName_, kind, debug::Item::event, debug::Action::discarded, debug::Reason::filesize, count);
}

// Without a callback the flush runs on the calling thread and a failure is thrown; with one it
// runs as a task and the failure is passed as a code. The host's context is handed through
// untouched.
void IngestInstanceImpl::flush(FlushCallback callback, void* context) {
    if (!callback) {
        const std::error_code error = flushBody();
        if (error) throw std::system_error(error);
        return;
    }
    taskEngine_.schedule([this, callback, context] {
        const std::error_code error = flushBody();
        // Numbers from another category, such as an HTTP status, would be misread as SDK codes, so
        // they become unknown. Success gives 0.
        const vantrel_error code = !error ? 0 : error.category() == vantrelCategory() ? error.value() : errc::unknown;
        LogStream trace(std::move(LogStream(kModule, LogLevel::info, "operator()", VANTREL_FILE, __LINE__)
                                  << "invoke flush completion callback" << LogStream::safeLogBegin));
        utils::HostCallScope inHost;
        callback(this, code, context);
    });
}

// Starts the three flushes before waiting for the first, so a slow queue does not hold up the
// start of the others. The invalid stores are not flushed.
std::error_code IngestInstanceImpl::flushBody() {
    LogStream trace(std::move(LogStream(kModule, LogLevel::info, "flushBody", VANTREL_FILE, __LINE__)
                              << "flush task" << LogStream::safeLogBegin));
    auto meta = metaPipeline_->flush();
    auto anon = anonPipeline_->flush();
    auto auth = authPipeline_->flush();
    const std::error_code metaResult = waitFor(meta, "meta-flush");
    const std::error_code anonResult = waitFor(anon, "anon-flush");
    const std::error_code authResult = waitFor(auth, "auth-flush");
    // One result stands for three: authenticated first, then anonymous, then meta. If the
    // anonymous and meta flushes both fail, the anonymous error is returned and the other is left
    // out.
    if (authResult) return authResult;
    if (anonResult) return anonResult;
    return metaResult;
}

// The counts stand in the order in which the constructor builds the pipelines. They are read one
// after another, so events arriving meanwhile may show in some and not in others.
std::unique_ptr<debug::Counters> IngestInstanceImpl::snapshot() {
    return std::make_unique<debug::Counters>(
        workFolderName_, std::array<uint64_t, 5>{metaPipeline_->getNumEvents(), authInvalidPipeline_->getNumEvents(),
                                                 authPipeline_->getNumEvents(), anonInvalidPipeline_->getNumEvents(),
                                                 anonPipeline_->getNumEvents()});
}

}  // namespace vantrel
