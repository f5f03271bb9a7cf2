// The ingest instance over the real session, the reference host and the fake ingest service:
// construction, routing, states, error reactions, flush and destruction.
#include "vantrel/ingest/main/tests/InstanceFixture.h"

#include <algorithm>
#include <future>
#include <latch>

#include "vantrel/core/json/Json.h"
#include "vantrel/service/config/SessionConfig.h"

namespace vantrel {
// Reaches the store notification, which only stores call.
class IngestInstanceTestPeer {
public:
    static void purge(IngestInstanceImpl& instance, const std::string& path) {
        instance.onQueuePurge(path, "Overflow", 3, 4096);
    }
    // The batch size the lines read from now on (no line is kicked by the change).
    static void setBatchSize(IngestInstanceImpl& instance, uint64_t size) {
        auto config = instance.configProvider_->getConfig();
        config.batchSize = size;
        instance.configProvider_->updateConfig(config);
    }
};
}  // namespace vantrel

namespace instance_test {
namespace {

using vantrel::debug::Action;
using vantrel::debug::Item;
using vantrel::debug::Reason;

constexpr const char* kEvent = R"({"event.workflow":"Test","event.subcategory":"Unit","event.type":"click","event.subtype":"one"})";

bool HasMember(const std::string& body, const std::string& text) { return body.find(text) != std::string::npos; }

size_t EventsIn(const IngestRequest& request) {
    vantrel::json::Document document;
    if (!vantrel::json::parseObject(document, request.body) || !document.HasMember("events")) return 0;
    return document["events"].GetArray().Size();
}

// The event.guid of every event the request carried, sorted.
std::vector<std::string> EventGuidsIn(const IngestRequest& request) {
    std::vector<std::string> guids;
    vantrel::json::Document document;
    if (!vantrel::json::parseObject(document, request.body) || !document.HasMember("events")) return guids;
    for (const auto& event : document["events"].GetArray()) {
        if (!event.IsObject() || !event.HasMember("data") || !event["data"].IsObject()) continue;
        const auto guid = event["data"].FindMember("event.guid");
        if (guid != event["data"].MemberEnd() && guid->value.IsString()) guids.push_back(guid->value.GetString());
    }
    std::sort(guids.begin(), guids.end());
    return guids;
}

TEST_F(InstanceTest, ConstructionLocksItsFolderAndStoresTheInitEvent) {
    IngestInstanceImpl& instance = Start();
    EXPECT_TRUE(log_->has("Initializing IngestInstanceImpl"));
    const std::string folder = instance.workFolder().string();
    EXPECT_NE(folder.find(std::string("/") + kGuid + "/v1/"), std::string::npos) << folder;
    EXPECT_EQ(Stored(PipelineKind::meta), 1u) << "Lifecycle init";
    EXPECT_EQ(vantrel::ingest::StoragePaths::workPath<1>(kGuid, false), nullptr) << "the folder is held";
    statuses_.waitFor(1);
    EXPECT_EQ(statuses_.get()[0], vantrel::errc::auth_unknown);
    // A second start gives the same instance.
    EXPECT_EQ(session_->createIngestInstance(kGuid, R"({"x":"y"})", nullptr, &IngestInstanceImpl::create), &instance);
}

TEST_F(InstanceTest, BeforeOnlineEventsAreStoredAndAfterItPosted) {
    IngestInstanceImpl& instance = Start();
    instance.submitEvent(kEvent, true, false, -1, "{}");
    statuses_.waitFor(1);
    EXPECT_EQ(Stored(PipelineKind::anon), 1u);
    EXPECT_EQ(instance.pipeline(PipelineKind::anon).getState(), State::SaveOnly);
    EXPECT_EQ(Count(PipelineKind::anon, Item::event, Action::saved, Reason::success), 1u);
    EXPECT_TRUE(server_.Requests().empty());

    session_->setOnline();
    WaitForState(PipelineKind::anon, State::On);
    WaitForState(PipelineKind::meta, State::On);
    EXPECT_EQ(instance.pipeline(PipelineKind::auth).getState(), State::SaveOnly) << "no access token";
    // Batch timers are set as each line turns On; a tick that comes before a timer is set leaves
    // that line waiting for the next tick, so the clock moves on until both batches are out.
    for (int tick = 0; tick < 600 && server_.Requests().size() < 2; ++tick) {
        clock_.advance(std::chrono::milliseconds(config_.batchInterval));
        server_.WaitForRequests(2, 100ms);
    }
    ASSERT_GE(server_.Requests().size(), 2u);
    bool sawInit = false, sawEvent = false;
    for (const auto& request : server_.Requests()) {
        EXPECT_EQ(request.Header("x-api-key"), "instance-test-key");
        sawInit = sawInit || HasMember(request.body, R"("event.workflow":"Lifecycle")");
        sawEvent = sawEvent || HasMember(request.body, R"("event.subtype":"one")");
    }
    EXPECT_TRUE(sawInit);
    EXPECT_TRUE(sawEvent);
    WaitUntil([&] { return Stored(PipelineKind::anon) == 0 && Stored(PipelineKind::meta) == 0; });
}

TEST_F(InstanceTest, ConsentFalseTurnsTheAuthLineOff) {
    config_.consent = vantrel::Consent::False;
    IngestInstanceImpl& instance = Start();
    statuses_.waitFor(1);
    EXPECT_EQ(statuses_.get()[0], vantrel::errc::auth_optout);
    WaitForState(PipelineKind::auth, State::Off);
    try {
        instance.submitEvent(kEvent, true, true, -1, "{}");
        FAIL() << "an auth event is refused";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code().value(), vantrel::errc::opt_out);
    }
    EXPECT_EQ(Count(PipelineKind::auth, Item::event, Action::rejected, Reason::opt_out), 1u);
    instance.submitEvent(kEvent, true, false, -1, "{}");
    EXPECT_EQ(Stored(PipelineKind::anon), 1u);
    // Every state task reports, also when nothing changed.
    instance.updateState();
    statuses_.waitFor(2);
    EXPECT_EQ(statuses_.get()[1], vantrel::errc::auth_optout);
}

TEST_F(InstanceTest, EventsGoToTheirLinesAndRejectionsAreCounted) {
    IngestInstanceImpl& instance = Start();
    instance.submitEvent(kEvent, true, true, -1, "{}");
    EXPECT_EQ(Stored(PipelineKind::auth), 1u);
    EXPECT_EQ(Stored(PipelineKind::anon), 0u);
    try {
        instance.submitEvent("{not json", true, false, -1, "{}");
        FAIL() << "invalid JSON is refused";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code().value(), vantrel::errc::invalid_json);
    }
    EXPECT_EQ(Count(PipelineKind::anon, Item::event, Action::rejected, Reason::validation), 1u);
    // Event texts and attribute values reach the log at trace only.
    instance.addCommonAttribute("secretish", "value-marker-77");
    for (const auto& line : log_->lines())
        if (line.level != vantrel::LogLevel::trace) EXPECT_EQ(line.message.find("value-marker-77"), std::string::npos);
    EXPECT_FALSE(log_->messagesStartingWith("In addCommonAttribute key=secretish value.length=15").empty());
    EXPECT_FALSE(log_->messagesStartingWith("submit batch=1 kind=auth validate=-1 json.length=").empty());
}

TEST_F(InstanceTest, WithMetaEventsDisabledNoneIsStored) {
    config_.metaEventEnabled = false;
    IngestInstanceImpl& instance = Start();
    instance.logMetaEvent(vantrel::MetaEvent::lifecycle(vantrel::SourceType::host, "warn", "decrypt", 1));
    EXPECT_EQ(Stored(PipelineKind::meta), 0u);
}

TEST_F(InstanceTest, APurgeReportIsCountedUnderItsQueueAndStoredAsAWarning) {
    IngestInstanceImpl& instance = Start();
    const struct {
        const char* path;
        PipelineKind kind;
    } cases[] = {{"/w/1/anon_invalid_events", PipelineKind::anon_invalid},
                 {"/w/1/anon_events", PipelineKind::anon},
                 {"/w/1/auth_invalid_events", PipelineKind::auth_invalid},
                 {"/w/1/somewhere_else", PipelineKind::meta}};
    uint64_t warnings = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        vantrel::IngestInstanceTestPeer::purge(instance, c.path);
        EXPECT_EQ(Count(c.kind, Item::event, Action::discarded, Reason::filesize), 3u);
        ++warnings;
        WaitUntil([&] { return Stored(PipelineKind::meta) == 1 + warnings; });
    }
}

TEST_F(InstanceTest, AServerErrorPausesEveryLineUntilThePauseIntervalHasPassed) {
    config_.metaEventEnabled = false;
    config_.batchSize = 1;
    IngestInstanceImpl& instance = Start();
    server_.Enqueue(IngestAnswer::Status(501));
    session_->setOnline();
    WaitForState(PipelineKind::anon, State::On);
    instance.submitEvent(kEvent, true, false, -1, "{}");  // a full batch: posted at once
    ASSERT_TRUE(server_.WaitForRequests(1, 60s));
    WaitForMessage("Server error 501: every queue saves only for 300000 ms");  // the pause timer is armed
    EXPECT_EQ(instance.pipeline(PipelineKind::anon).getState(), State::SaveOnly);
    EXPECT_EQ(instance.pipeline(PipelineKind::meta).getState(), State::SaveOnly);
    WaitUntil([&] { return Stored(PipelineKind::anon) == 1; });  // resubmitted at the back
    const size_t reports = statuses_.get().size();
    clock_.advance(std::chrono::milliseconds(config_.pauseInterval - 1));
    EXPECT_EQ(instance.pipeline(PipelineKind::anon).getState(), State::SaveOnly);
    clock_.advance(1ms);
    statuses_.waitFor(reports + 1);
    WaitForState(PipelineKind::anon, State::On);
}

TEST_F(InstanceTest, AForbiddenAnswerStopsPostingUntilTheNextStateTask) {
    config_.metaEventEnabled = false;
    config_.batchSize = 1;
    IngestInstanceImpl& instance = Start();
    server_.Enqueue(IngestAnswer::Status(403));
    session_->setOnline();
    WaitForState(PipelineKind::anon, State::On);
    instance.submitEvent(kEvent, true, false, -1, "{}");
    WaitForMessage("Invalid API key will stop the workers");
    WaitForState(PipelineKind::anon, State::SaveOnly);
    WaitUntil([&] { return Stored(PipelineKind::anon) == 1; });
    EXPECT_EQ(server_.Requests().size(), 1u);
    session_->updateState();
    WaitForState(PipelineKind::anon, State::On);
}

// A 403 stops the workers whichever request it answers: the host's flush or an unbatched event's
// post, as a batch's does.
TEST_F(InstanceTest, AForbiddenAnswerToAFlushOrADirectPostStopsEveryLine) {
    config_.metaEventEnabled = false;
    config_.batchSize = 10;  // one stored event starts no batch of its own
    const char* const roads[] = {"flush", "direct"};
    size_t stops = 0;
    for (const char* road : roads) {
        SCOPED_TRACE(road);
        const bool flush = std::string(road) == "flush";
        if (stops != 0) {
            session_->shutdown();
            session_ = std::make_shared<SessionImpl>(std::make_unique<SetMonitor>());
            vantrel::Session::install(session_);
        }
        IngestInstanceImpl& instance = Start("{}", std::string(kGuid) + "-" + road);
        const size_t before = server_.Requests().size();
        server_.Enqueue(IngestAnswer::Status(403));
        if (flush) instance.submitEvent(kEvent, true, false, -1, "{}");
        session_->setOnline();
        WaitForState(PipelineKind::anon, State::On);
        WaitForState(PipelineKind::meta, State::On);
        if (flush) {
            EXPECT_THROW(instance.flush(nullptr, nullptr), std::system_error);
        } else {
            instance.submitEvent(kEvent, false, false, -1, "{}");
        }
        ASSERT_TRUE(server_.WaitForRequests(before + 1, 60s));
        WaitForMessage("Invalid API key will stop the workers", ++stops);
        WaitForState(PipelineKind::anon, State::SaveOnly);
        WaitForState(PipelineKind::meta, State::SaveOnly);
        WaitUntil([&] { return Stored(PipelineKind::anon) == 1; }, "the event kept");
        EXPECT_EQ(server_.Requests().size(), before + 1) << "nothing more is posted";
    }
}

TEST_F(InstanceTest, AnEventTheServiceRefusesTwiceIsDropped) {
    config_.metaEventEnabled = false;
    config_.batchSize = 2;
    IngestInstanceImpl& instance = Start();
    server_.Enqueue(IngestAnswer::Status(400));
    server_.Enqueue(IngestAnswer::Status(400));
    instance.submitEvent(kEvent, true, false, -1, "{}");
    instance.submitEvent(kEvent, true, false, -1, "{}");
    session_->setOnline();  // On with a full batch stored: posted at once
    ASSERT_TRUE(server_.WaitForRequests(2, 60s));
    WaitUntil([&] { return Count(PipelineKind::anon, Item::event, Action::discarded, Reason::error) == 2; });
    EXPECT_EQ(EventsIn(server_.Requests()[0]), 2u);
    EXPECT_EQ(server_.Requests()[0].body, server_.Requests()[1].body) << "the same events went round once more";
    WaitForMessage("Dropping 2 events of the anon queue that the service refused twice");
    // The line takes the batch out of its store after the error handler has run.
    WaitUntil([&] { return Stored(PipelineKind::anon) == 0; }, "the refused batch to leave the anon store");
    session_->updateState();
    WaitForState(PipelineKind::anon, State::On);
    EXPECT_EQ(server_.Requests().size(), 2u);
}

// The same two events refused twice with one status: a 4xx refuses the events and drops them the
// second time; a server error says nothing about them, so they are kept and delivered later.
TEST_F(InstanceTest, OnlyATwiceRepeatedClientErrorDropsEventsAServerErrorKeepsThem) {
    config_.metaEventEnabled = false;
    config_.batchSize = 2;
    const struct {
        int status;
        bool dropped;
    } cases[] = {{400, true}, {413, true}, {501, false}, {505, false}, {507, false}, {511, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        log_->clear();
        const size_t before = server_.Requests().size();
        IngestInstanceImpl& instance = Start("{}", "refusal-" + std::to_string(c.status));
        server_.Enqueue(IngestAnswer::Status(c.status));
        server_.Enqueue(IngestAnswer::Status(c.status));
        instance.submitEvent(kEvent, true, false, -1, "{}");
        instance.submitEvent(kEvent, true, false, -1, "{}");
        session_->setOnline();  // On with a full batch stored: posted at once
        for (size_t answered = 1; answered <= 2; ++answered) {
            ASSERT_TRUE(server_.WaitForRequests(before + answered, 60s));
            WaitForMessage("Resubmitting ", answered);
            if (c.status >= 500) WaitForMessage("Server error " + std::to_string(c.status), answered);
            // A server error pauses the line, so the batch waits in the store; after a client error
            // the line goes on and may have taken the batch again and had it refused before a look
            // at the store: what came back is seen in the second request instead.
            if (answered == 1 && !c.dropped) {
                WaitUntil([&] { return Stored(PipelineKind::anon) == 2; }, "the refused batch back in the store");
                session_->updateState();  // ends the pause at once
            }
        }
        if (c.dropped) {
            WaitUntil([&] { return Count(PipelineKind::anon, Item::event, Action::discarded, Reason::error) == 2; });
            EXPECT_EQ(log_->messagesStartingWith("Resubmitting 2 valid events").size(), 1u)
                << "the first refusal puts the batch back";
            const auto requests = server_.Requests();
            ASSERT_GE(requests.size(), before + 2);
            EXPECT_EQ(EventGuidsIn(requests[before + 1]).size(), 2u);
            EXPECT_EQ(EventGuidsIn(requests[before + 1]), EventGuidsIn(requests[before]))
                << "the refused batch is what was posted again";
            EXPECT_EQ(log_->messagesStartingWith("Resubmitting 0 valid events").size(), 1u)
                << "the second refusal resubmits nothing";
            WaitUntil([&] { return Stored(PipelineKind::anon) == 0; }, "the dropped batch to leave the store");
        } else {
            EXPECT_EQ(log_->messagesStartingWith("Resubmitting 2 valid events").size(), 2u);
            EXPECT_TRUE(log_->messagesStartingWith("Dropping ").empty());
            WaitUntil([&] { return Stored(PipelineKind::anon) == 2; }, "the kept batch in the store");
            session_->updateState();
            ASSERT_TRUE(server_.WaitForRequests(before + 3, 60s)) << "posted again after the pause";
            WaitUntil([&] { return Stored(PipelineKind::anon) == 0; }, "the kept batch to be delivered");
            EXPECT_EQ(EventsIn(server_.Requests()[before + 2]), 2u);
            EXPECT_EQ(Count(PipelineKind::anon, Item::event, Action::discarded, Reason::error), 0u);
        }
        session_->shutdown();
        instance_ = nullptr;
        EXPECT_EQ(server_.Requests().size(), before + (c.dropped ? 2u : 3u));
        auto session = std::make_shared<SessionImpl>(std::make_unique<SetMonitor>());
        vantrel::Session::install(session);
        session_ = session;
    }
}

// A proxy on the way that wants credentials answers 407 through every retry of the batch, twice
// over: that is the network's answer, not the service's, so the batch is kept and goes out once the
// way is clear.
TEST_F(InstanceTest, AProxyWantingCredentialsKeepsTheEvents) {
    config_.metaEventEnabled = false;
    config_.batchSize = 2;
    // Each round is the first post and its retries, one for each retry interval.
    const size_t answers = 2 * (1 + vantrel::service::config::session::defaultConfig().retryInterval.size());
    IngestInstanceImpl& instance = Start();
    for (size_t i = 0; i < answers; ++i)
        server_.Enqueue(IngestAnswer::Status(407).With("Proxy-Authenticate", "Basic realm=\"proxy\""));
    instance.submitEvent(kEvent, true, false, -1, "{}");
    instance.submitEvent(kEvent, true, false, -1, "{}");
    session_->setOnline();
    // Retries wait on the test clock: it moves on until the post after the last 407 has come.
    const size_t wanted = answers + 1;
    for (int tick = 0; tick < 600 && server_.Requests().size() < wanted; ++tick) {
        clock_.advance(std::chrono::milliseconds(900000));
        server_.WaitForRequests(wanted, 100ms);
    }
    ASSERT_GE(server_.Requests().size(), wanted);
    EXPECT_EQ(EventsIn(server_.Requests()[wanted - 1]), 2u) << "the batch went out again whole";
    WaitUntil([&] { return Stored(PipelineKind::anon) == 0; }, "the kept batch to be delivered");
    EXPECT_EQ(Count(PipelineKind::anon, Item::event, Action::discarded, Reason::error), 0u);
    EXPECT_TRUE(log_->messagesStartingWith("Dropping ").empty());
}

// An API key too long for the host's header slot: the SDK fails the request itself, the host never
// sends it, and the events stay stored for a later attempt.
TEST_F(InstanceTest, ARequestWhoseHeaderDoesNotFitItsSlotIsNeverSentAndItsEventsStay) {
    config_.metaEventEnabled = false;
    config_.batchSize = 1;
    config_.apiKey = std::string(sizeof(vantrel_http_request_header::value), 'k');
    IngestInstanceImpl& instance = Start();
    session_->setOnline();
    WaitForState(PipelineKind::anon, State::On);
    instance.submitEvent(kEvent, true, false, -1, "{}");
    WaitForMessage("Request not sent: header too long for its slot: x-api-key");
    WaitForMessage("Will retry request after ");
    EXPECT_EQ(Stored(PipelineKind::anon), 1u);
    EXPECT_TRUE(server_.Requests().empty());
    EXPECT_EQ(Count(PipelineKind::anon, Item::event, Action::discarded, Reason::error), 0u);
}

void FlushDone(void* instance, vantrel_error code, void* context) {
    auto* result = static_cast<std::pair<std::promise<std::pair<void*, vantrel_error>>, int>*>(context);
    result->first.set_value({instance, code});
}

TEST_F(InstanceTest, FlushCombinesTheLinesResultsSynchronouslyOrThroughTheCallback) {
    config_.metaEventEnabled = false;
    IngestInstanceImpl& instance = Start();
    instance.submitEvent(kEvent, true, false, -1, "{}");
    statuses_.waitFor(1);
    // SaveOnly with stored events: refused.
    try {
        instance.flush(nullptr, nullptr);
        FAIL() << "a flush before online is refused";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code().value(), vantrel::errc::precondition_failed);
    }
    {
        std::pair<std::promise<std::pair<void*, vantrel_error>>, int> result;
        auto future = result.first.get_future();
        instance.flush(&FlushDone, &result);
        EXPECT_EQ(future.get(), std::make_pair(static_cast<void*>(&instance), vantrel_error{vantrel::errc::precondition_failed}));
    }
    session_->setOnline();
    WaitForState(PipelineKind::anon, State::On);
    server_.Enqueue(IngestAnswer::Status(500));
    {
        std::pair<std::promise<std::pair<void*, vantrel_error>>, int> result;
        auto future = result.first.get_future();
        instance.flush(&FlushDone, &result);
        EXPECT_EQ(future.get().second, vantrel::errc::unknown) << "an HTTP failure reaches the callback as 1";
    }
    EXPECT_EQ(Stored(PipelineKind::anon), 1u);
    {
        std::pair<std::promise<std::pair<void*, vantrel_error>>, int> result;
        auto future = result.first.get_future();
        instance.flush(&FlushDone, &result);
        EXPECT_EQ(future.get().second, 0);
    }
    EXPECT_EQ(Stored(PipelineKind::anon), 0u);
    EXPECT_TRUE(log_->has("Begin invoke flush completion callback"));
    instance.flush(nullptr, nullptr);  // empty stores: success
}

TEST_F(InstanceTest, DestructionStoresTheExitEventAndReleasesTheFolder) {
    IngestInstanceImpl& instance = Start();
    const std::string folder = instance.workFolder().string();
    session_->shutdown();
    instance_ = nullptr;
    auto taken = vantrel::ingest::StoragePaths::workPath<1>(kGuid, false);
    ASSERT_NE(taken, nullptr) << "released";
    EXPECT_EQ(taken->string(), folder);
    taken.reset();
    // The next instance takes the same folder and finds init and exit stored.
    auto session = std::make_shared<SessionImpl>(std::make_unique<SetMonitor>());
    vantrel::Session::install(session);
    session->setIngestConfigRecord(kGuid, config_);
    auto* next = static_cast<IngestInstanceImpl*>(
        session->createIngestInstance(kGuid, "{}", nullptr, &IngestInstanceImpl::create));
    EXPECT_EQ(next->workFolder().string(), folder);
    ASSERT_TRUE(config_.heartbeat.enabled);
    EXPECT_EQ(next->pipeline(PipelineKind::meta).getNumEvents(), 4u) << "init, the last heartbeat, exit, the new init";
    session->shutdown();
    vantrel::Session::install(session_);
}

// Once the end has begun no batch starts: the last heartbeat and the exit event, stored while the
// instance ends, stay in the store for the next run instead of being posted.
TEST_F(InstanceTest, AnEndingInstanceStartsNoBatch) {
    config_.batchSize = 1;
    ASSERT_TRUE(config_.heartbeat.enabled);
    IngestInstanceImpl& instance = Start();
    session_->setOnline();
    WaitForState(PipelineKind::meta, State::On);
    ASSERT_TRUE(server_.WaitForRequests(1, 60s)) << "the init event";
    WaitUntil([&] { return Stored(PipelineKind::meta) == 0; }, "the init event to be delivered");
    const size_t before = server_.Requests().size();
    const std::string folder = instance.workFolder().string();
    session_->shutdown();
    instance_ = nullptr;
    EXPECT_EQ(server_.Requests().size(), before) << "no post once the end has begun";

    auto session = std::make_shared<SessionImpl>(std::make_unique<SetMonitor>());
    vantrel::Session::install(session);
    session->setIngestConfigRecord(kGuid, config_);
    auto* next = static_cast<IngestInstanceImpl*>(
        session->createIngestInstance(kGuid, "{}", nullptr, &IngestInstanceImpl::create));
    EXPECT_EQ(next->workFolder().string(), folder);
    EXPECT_EQ(next->pipeline(PipelineKind::meta).getNumEvents(), 3u) << "the last heartbeat, exit, the new init";
    session->shutdown();
    vantrel::Session::install(session_);
}

TEST_F(InstanceTest, AShutdownLetsARunningFlushEndWithItsCurrentRequest) {
    config_.metaEventEnabled = false;
    // Five events stay below the batch size as the line turns On, so it posts no batch of its own;
    // the flush then goes by batches of two.
    config_.batchSize = 10;
    IngestInstanceImpl& instance = Start();
    for (int i = 0; i < 5; ++i) instance.submitEvent(kEvent, true, false, -1, "{}");
    server_.Enqueue(IngestAnswer::Held());
    session_->setOnline();
    WaitForState(PipelineKind::anon, State::On);
    vantrel::IngestInstanceTestPeer::setBatchSize(instance, 2);

    std::promise<void> locked;
    std::thread flusher([&] {
        auto lock = session_->lockInstances();  // as the public flush holds it: the instance stays
        locked.set_value();
        try {
            instance.flush(nullptr, nullptr);
        } catch (const std::system_error&) {
        }
    });
    ASSERT_EQ(locked.get_future().wait_for(60s), std::future_status::ready);
    ASSERT_TRUE(server_.WaitForRequests(1, 60s));
    EXPECT_EQ(EventsIn(server_.Requests()[0]), 2u) << "the flush's first batch";
    std::thread ender([&] { session_->shutdown(); });
    WaitUntil([&] { return instance.pipeline(PipelineKind::anon).paused.load(); });
    server_.Release();
    flusher.join();
    ender.join();
    instance_ = nullptr;
    EXPECT_EQ(server_.Requests().size(), 1u) << "no post after the one in progress";
    EXPECT_FALSE(log_->messagesStartingWith("exception flush is paused").empty()) << "ended on the paused line";
}

}  // namespace
}  // namespace instance_test

namespace instance_test {
namespace {

struct FlushResult {
    std::promise<vantrel_error> code;
};

void FlushResultDone(void*, vantrel_error code, void* context) { static_cast<FlushResult*>(context)->code.set_value(code); }

TEST_F(InstanceTest, AnAuthErrorWinsOverAnAnonError) {
    config_.metaEventEnabled = false;
    IngestInstanceImpl& instance = Start();
    instance.submitEvent(kEvent, true, true, -1, "{}");   // auth stays SaveOnly without a token: refused
    instance.submitEvent(kEvent, true, false, -1, "{}");  // anon fails with 500
    session_->setOnline();
    WaitForState(PipelineKind::anon, State::On);
    server_.Enqueue(IngestAnswer::Status(500));
    FlushResult result;
    auto code = result.code.get_future();
    instance.flush(&FlushResultDone, &result);
    EXPECT_EQ(code.get(), vantrel::errc::precondition_failed);
    ASSERT_TRUE(server_.WaitForRequests(1, 60s)) << "anon was flushed side by side";
    EXPECT_EQ(Stored(PipelineKind::anon), 1u);
}

TEST_F(InstanceTest, AFlushRacingShutdownEndsCleanly) {
    config_.metaEventEnabled = false;
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        IngestInstanceImpl& instance = Start("{}", "race-" + std::to_string(round));
        for (int i = 0; i < 3; ++i) instance.submitEvent(kEvent, true, false, -1, "{}");
        session_->setOnline();
        WaitForState(PipelineKind::anon, State::On);
        std::latch go(2);
        std::atomic<int> callbacks{0};
        std::thread flusher([&] {
            go.arrive_and_wait();
            instance.flush([](void*, vantrel_error, void* c) { ++*static_cast<std::atomic<int>*>(c); }, &callbacks);
        });
        go.arrive_and_wait();
        flusher.join();
        session_->shutdown();  // the instance ends, its flush task done or dropped
        instance_ = nullptr;
        EXPECT_LE(callbacks.load(), 1);
        auto session = std::make_shared<SessionImpl>(std::make_unique<SetMonitor>());
        vantrel::Session::install(session);
        session_ = session;
    }
}

}  // namespace
}  // namespace instance_test
