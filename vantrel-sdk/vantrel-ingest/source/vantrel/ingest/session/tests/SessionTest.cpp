// The session over instances that record what reaches them: the announcement and the file logger,
// one instance per configuration, configurations, common attributes, states, fan-outs, the
// transfer engine, shutdown, and the auth state against fixture identity services.
#include "vantrel/ingest/session/SessionImpl.h"

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "testing/support/ChangingTree.h"
#include "testing/support/Countdown.h"
#include "testing/vantrel/ExecutorCall.h"
#include "vantrel/core/logging/DefaultLogger.h"
#include "vantrel/core/network/NetworkPoller.h"
#include "vantrel/core/utils/NetworkStatus.h"
#include "vantrel/ingest/session/tests/IdentityTesting.h"

namespace identity_test {
namespace {

using vantrel::Consent;
using vantrel::IngestInstance;
using vantrel::SessionImpl;
using vantrel::State;
using namespace std::chrono_literals;

// A network monitor without a platform source behind it: starting succeeds at once, and a test
// moves the state by calling updateNetworkState itself.
class SetMonitor : public vantrel::NetworkMonitor {
public:
    // Done here and not left to the base destructor, since by then virtual calls such as
    // queryState no longer reach this class.
    ~SetMonitor() override { releasePoller(); }
    vantrel::NetworkState queryState() override { return state; }
    std::atomic<vantrel::NetworkState> state{vantrel::NetworkState::online};

protected:
    bool startImpl() override { return true; }
    void stopImpl() override {}
};

// Records the calls the session makes.
class RecordingInstance : public IngestInstance {
public:
    explicit RecordingInstance(std::string guid) : guid_(std::move(guid)) {}
    void addCommonAttribute(const char*, const char*) override {}
    void removeCommonAttribute(const char*) override {}
    void submitEvent(const char*, bool, bool, int, const char*) override {}
    void flush(FlushCallback, void*) override {}
    std::string getConfigGuid() override { return guid_; }
    void updateTavData(std::shared_ptr<vantrel::service::tav::Profile>) override { ++tavUpdates; }
    void updateState() override { ++stateUpdates; }
    void changeState(State, State) override {}
    void setSessionGuid(std::string) override {}
    void setZolData(StringMap) override {}
    void logMetaEvent(vantrel::MetaEvent) override { ++metaEvents; }
    void reportError(vantrel_error) override {
        // The hook runs before the count goes up, so a test that sees errors reach 1 knows the
        // hook has returned.
        if (onReportError) onReportError();
        ++errors;
    }
    Consent getConsent() override { return Consent::Default; }
    vantrel::Environment getEnvironment() override { return vantrel::Environment::stage; }
    void beginMultipartEvent(uint8_t*) override {}
    void endMultipartEvent(const uint8_t*) override {}
    void submitMultipartEvent(const uint8_t*, bool, bool, vantrel::TriBool) override {}
    void addMultipartEventPart(const uint8_t*, const char*, const char*) override {}

    // Atomic because the session's fan-outs may raise them on another thread while the test polls.
    std::atomic<int> stateUpdates{0}, tavUpdates{0}, metaEvents{0}, errors{0};
    // Runs inside reportError, where the real instance calls the host's status callback.
    std::function<void()> onReportError;

private:
    std::string guid_;
};

// The host is one of the two the profile maps to the fixture server, so the request ends at the
// route a test adds for /ping.
vantrel::http::Request Ping() {
    vantrel::http::Request request;
    request.url = "https://tav-stage.orvex.com/ping";
    return request;
}

// The services base comes first so that the logger, profile and host are in place when the session
// is built. The session is the last member and so the first to be destroyed, while they still
// exist.
class SessionTest : public IdentityServices, public ::testing::Test {
public:
    SessionTest() {
        auto monitor = std::make_unique<SetMonitor>();
        // Taken before the move, since the session owns the monitor from then on; the pointer is
        // good only as long as the session holds it.
        monitor_ = monitor.get();
        session_ = std::make_unique<SessionImpl>(std::move(monitor));
    }

    // Returns what the factory made, which the session hands over before createIngestInstance
    // returns. For a guid that already has an instance the factory does not run and the result is
    // null, so use a new guid per call. When given, made counts the factory runs.
    std::shared_ptr<RecordingInstance> Create(const std::string& guid, int* made = nullptr) {
        std::shared_ptr<RecordingInstance> result;
        void* handle = session_->createIngestInstance(guid, "{}", nullptr, [&](const std::string& g, const std::string&, auto) {
            if (made) ++*made;
            result = std::make_shared<RecordingInstance>(g);
            return result;
        });
        EXPECT_TRUE(session_->hasIngestInstance(handle));
        return result;
    }
    // Every fan-out scheduled before has run once this one reaches the instance.
    void Drain(RecordingInstance& instance) {
        // Read before the update is scheduled; read afterwards, it could already include that
        // update and the wait would never end.
        const int before = instance.stateUpdates;
        session_->updateState();
        WaitUntil([&] { return instance.stateUpdates > before; }, "the session's state fan-out to reach the instance");
    }

    SetMonitor* monitor_ = nullptr;
    std::unique_ptr<SessionImpl> session_;
};

TEST_F(SessionTest, AnnouncesItselfWithARandomGuid) {
    // The capture logger was installed before the fixture built its session, which is why the line
    // written during construction is found here.
    const auto lines = log_->messagesStartingWith("initialize session: sdk-version=1.41.0+20240103 session-guid=");
    ASSERT_EQ(lines.size(), 1u);
    const std::string guid = session_->getSessionGuid();
    // regex_match needs the whole string to fit, so the guid is exactly 36 characters in
    // lower-case hex with its dashes.
    EXPECT_TRUE(std::regex_match(guid, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}"))) << guid;
    EXPECT_EQ(lines[0], "initialize session: sdk-version=1.41.0+20240103 session-guid=" + guid);
    // Built while the first session is still alive, so two sessions in one process must not share
    // a guid.
    SessionImpl other(std::make_unique<SetMonitor>());
    EXPECT_NE(other.getSessionGuid(), guid);
    EXPECT_TRUE(session_->getSessionData().empty());
}

// Uses no fixture, because the capture logger there would already be the current one; this test
// starts from a process with none and asserts so first.
TEST(SessionLogger, TheFileLoggerIsInstalledAtTheConfiguredLevelAndRemovedWithTheSession) {
    lumaris::testing::ProfileScope profile;
    ASSERT_FALSE(vantrel::Logger::current());
    {
        SessionImpl session(std::make_unique<SetMonitor>());
        // Declared after the session, so this reference is released before the session ends and
        // cannot keep the logger alive for the last check.
        auto logger = vantrel::Logger::current();
        ASSERT_TRUE(logger);
        EXPECT_NE(dynamic_cast<vantrel::DefaultLogger*>(logger.get()), nullptr);
        EXPECT_EQ(logger->getLevel(), vantrel::loadSessionConfig().level) << "the configured level";
        bool found = false;
        // The live session may be adding and removing files meanwhile.
        lumaris::testing::WalkChangingTree(profile.Dir(), [&](const std::filesystem::directory_entry& entry) {
            std::error_code ec;
            // A file that vanished since it was listed yields an error code and is skipped instead
            // of throwing. symlink_status does not follow links, so a link is skipped too.
            if (!std::filesystem::is_regular_file(entry.symlink_status(ec))) return;
            std::ifstream in(entry.path());
            std::stringstream text;
            text << in.rdbuf();
            // Keeps an earlier hit; otherwise a later file without the line would reset the
            // result.
            found = found || text.str().find("initialize session: sdk-version=1.41.0+20240103 session-guid=" +
                                             session.getSessionGuid()) != std::string::npos;
        });
        EXPECT_TRUE(found) << "the announcement is in a log file under the profile";
    }
    EXPECT_FALSE(vantrel::Logger::current());
}

TEST_F(SessionTest, OneInstancePerConfigurationGuid) {
    int made = 0;
    auto first = Create("guid-a", &made);
    // This factory would raise the count and return null, so getting the first handle back with
    // the count still at 1 shows that it was not run. Different configuration data under the same
    // guid makes no second instance.
    void* again = session_->createIngestInstance("guid-a", R"({"other":"data"})", nullptr, [&](auto&&...) {
        ++made;
        return std::shared_ptr<IngestInstance>();
    });
    EXPECT_EQ(again, first.get());
    EXPECT_EQ(made, 1);
    auto second = Create("guid-b", &made);
    EXPECT_NE(second.get(), first.get());
    EXPECT_EQ(made, 2);
    // Held across the lookup, so the set of instances cannot change during it. The address asked
    // for was never handed out and must be answered as unknown.
    auto lock = session_->lockInstances();
    EXPECT_FALSE(session_->hasIngestInstance(reinterpret_cast<void*>(0x1234)));
}

TEST_F(SessionTest, AFailingFactoryInsertsNothing) {
    EXPECT_THROW(session_->createIngestInstance("guid-x", "{}", nullptr,
                                                [](auto&&...) -> std::shared_ptr<IngestInstance> { throw std::runtime_error("no"); }),
                 std::runtime_error);
    // The same guid again: had the failed attempt left an entry, the factory would not run and the
    // count would stay 0.
    int made = 0;
    Create("guid-x", &made);
    EXPECT_EQ(made, 1);
}

TEST_F(SessionTest, SetIngestConfigReplacesTheSixSetupFieldsOnly) {
    auto builtIn = vantrel::service::config::ingest::defaultConfig();
    // A guid without a record is answered with the built-in defaults and not with an error.
    auto unknown = session_->getIngestConfig("never-registered");
    EXPECT_EQ(unknown.apiKey, builtIn.apiKey);
    EXPECT_EQ(unknown.batchSize, builtIn.batchSize);

    auto record = builtIn;
    record.batchSize = 7;  // a reserved setting of the entry
    session_->setIngestConfigRecord("g", record);
    vantrel::service::config::ingest::Setup setup{"proj", "key", vantrel::Environment::stage, vantrel::SourceType::component,
                                                  vantrel::SourceCategory::WEB, Consent::False};
    // Goes over the record stored just before: the six values come from the setup, while batchSize
    // stays 7 because the setup has no such field.
    session_->setIngestConfig("g", setup);
    auto config = session_->getIngestConfig("g");
    EXPECT_EQ(config.project, "proj");
    EXPECT_EQ(config.apiKey, "key");
    EXPECT_EQ(config.environment, vantrel::Environment::stage);
    EXPECT_EQ(config.sourceType, vantrel::SourceType::component);
    EXPECT_EQ(config.sourceCategory, vantrel::SourceCategory::WEB);
    EXPECT_EQ(config.consent, Consent::False);
    EXPECT_EQ(config.batchSize, 7u) << "kept";
    // No record exists for this guid, so the fields outside the setup start from the defaults and
    // not from the 7 stored under "g".
    session_->setIngestConfig("new", setup);
    EXPECT_EQ(session_->getIngestConfig("new").batchSize, builtIn.batchSize);
}

TEST_F(SessionTest, CommonAttributesOfTheHostFillWhatAComponentLacks) {
    EXPECT_EQ(session_->buildCommonAttributes(R"({"own":"1"})"), (SessionImpl::StringMap{{"own", "1"}}));
    session_->setCommonData({{"shared", "host"}, {"own", "host"}});
    // On a clash the component wins: "own" is in both and stays "component", while "shared" is
    // only in the host's data and is added.
    EXPECT_EQ(session_->buildCommonAttributes(R"({"own":"component"})"),
              (SessionImpl::StringMap{{"own", "component"}, {"shared", "host"}}));
    EXPECT_EQ(session_->buildCommonAttributes("{}"), session_->getCommonData());
}

TEST_F(SessionTest, StatesBeforeAndAfterOnline) {
    auto instance = Create("g");
    EXPECT_EQ(session_->getOnlineState(), State::SaveOnly);
    EXPECT_EQ(session_->getNetworkState(), State::SaveOnly);
    for (Consent c : {Consent::Default, Consent::True}) EXPECT_EQ(session_->getAuthState(c), State::SaveOnly);
    // Refused consent gives Off even before the session is online; the other two wait in SaveOnly.
    EXPECT_EQ(session_->getAuthState(Consent::False), State::Off);
    // Taken before going online because the update arrives asynchronously and could otherwise be
    // counted already.
    const int before = instance->stateUpdates;
    session_->setOnline();
    EXPECT_EQ(session_->getOnlineState(), State::On);
    EXPECT_EQ(session_->getNetworkState(), State::On);
    WaitUntil([&] { return instance->stateUpdates > before; }, "the state update after going online");
    EXPECT_TRUE(log_->has("network is online"));
    // Starts as false, so a call that failed to write its result would fail the check.
    bool online = false;
    vantrel::NetworkStatus::isOnline(online);
    EXPECT_TRUE(online);
    // The network alone moves the state now.
    monitor_->updateNetworkState(vantrel::NetworkState::offline);
    // Losing the network does not undo setOnline: the network state falls back to SaveOnly while
    // the online state stays On.
    EXPECT_EQ(session_->getNetworkState(), State::SaveOnly);
    EXPECT_EQ(session_->getOnlineState(), State::On);
    EXPECT_TRUE(log_->has("network is offline"));
    for (Consent c : {Consent::Default, Consent::True}) EXPECT_EQ(session_->getAuthState(c), State::SaveOnly) << "no token";
}

TEST_F(SessionTest, MetaEventsAndErrorsReachExactlyOneInstanceAndUpdatesReachAll) {
    auto a = Create("a");
    auto b = Create("b");
    session_->logMetaEvent(vantrel::MetaEvent{"{}"});
    session_->reportError(vantrel::errc::tav_error);
    session_->updateTavData(nullptr);
    // Waits on the first instance only, which is enough for the three calls scheduled before it.
    Drain(*a);
    EXPECT_EQ(a->metaEvents + b->metaEvents, 1);
    EXPECT_EQ(a->errors + b->errors, 1);
    // Equal counts on a, with sums of 1, mean the same instance got both: either 1 and 1, or 0 and
    // 0.
    EXPECT_EQ(a->metaEvents, a->errors) << "both the first of the map";
    EXPECT_EQ(a->tavUpdates, 1);
    EXPECT_EQ(b->tavUpdates, 1);
    // Drain returns once a is updated, and b may get the same update a moment later, so it needs
    // its own wait.
    WaitUntil([&] { return b->stateUpdates == 1; }, "the state update to reach the second instance");
}

TEST_F(SessionTest, OneTransferEngineEnabledOnceOnline) {
    server_.Route("/ping", [](const auto&) { return lumaris::testing::Answer::Status(200, "pong"); });
    auto engine = session_->getExecutor();
    EXPECT_EQ(session_->getExecutor(), engine);
    {
        lumaris::testing::ExecutorCall call;
        // Not online yet: the request ends with a single offline error instead of waiting for the
        // network.
        call.start(engine, Ping());
        call.handle->waitForResponse();
        ASSERT_EQ(call.errors.size(), 1u);
        EXPECT_EQ(call.errors[0].value(), vantrel::http_errc::offline);
    }
    session_->setOnline();
    {
        lumaris::testing::ExecutorCall call;
        call.start(engine, Ping());
        call.handle->waitForResponse();
        EXPECT_TRUE(call.errors.empty());
        EXPECT_EQ(call.collected().status, 200);
    }
    // One request for two calls: the offline one was turned down before it reached the server.
    EXPECT_EQ(server_.RequestCount(), 1u);
}

// The fan-outs reach the instances without the session's instance lock: what the instance calls
// there (the host's status callback) may make a call that needs the lock exclusively (a start on
// another thread it waits for, the shutdown of an exit()).
TEST_F(SessionTest, FanOutsReachTheInstancesWithoutTheInstanceLock) {
    auto a = Create("a");
    std::atomic<bool> started{false};
    std::atomic<bool> startedMeanwhile{false};
    // Declared outside the hook so that the thread can outlive the report and be joined by the
    // test; a thread destroyed unjoined would end the process.
    std::thread other;
    a->onReportError = [&] {
        other = std::thread([&] {
            // The guid is new, so this start has to insert an instance and cannot just return an
            // existing one.
            session_->createIngestInstance("b", "{}", nullptr, [](const std::string& g, const std::string&, auto) {
                return std::make_shared<RecordingInstance>(g);
            });
            started = true;
        });
        // Half the test's bound: a start held up by the lock ends this report before the test gives up.
        startedMeanwhile = lumaris::testing::WaitUntilQuietly([&] { return started.load(); },
                                                              lumaris::testing::kWaitBound / 2);
    };
    session_->reportError(vantrel::errc::tav_error);
    // The count rises after the hook, so from here on the thread object and startedMeanwhile are
    // no longer written by the reporting thread.
    WaitUntil([&] { return a->errors == 1; }, "the report to reach the instance");
    other.join();  // the start goes through once the report has returned, in any case
    EXPECT_TRUE(startedMeanwhile.load()) << "the start waited for the report";
}

TEST_F(SessionTest, AfterShutdownHandlesAreUnknownAndFanOutsSkipped) {
    auto a = Create("a");
    // Kept only as a value to look up: the object is gone after the shutdown, so it must not be
    // dereferenced.
    void* handle = a.get();
    std::weak_ptr<RecordingInstance> weak = a;
    // Drops the test's own reference; otherwise the weak pointer could not expire whatever the
    // session does.
    a.reset();
    session_->shutdown();
    EXPECT_TRUE(weak.expired()) << "the session held the last reference";
    auto lock = session_->lockInstances();
    EXPECT_FALSE(session_->hasIngestInstance(handle));
    session_->updateState();  // skipped, no crash
}

TEST_F(SessionTest, AuthStateFollowsConsentAndTheIdentityRecords) {
    // Both routes are in place before the session goes online, since the identity requests may
    // start at that moment.
    server_.Route(kProfilePath, [](const auto&) { return Json(Profile("type2", "a@b")); });
    server_.Route(kFlagPath, [](const auto&) { return Json(Flag("opt-OUT")); });
    auto instance = Create("g");
    // The token, the environment and being online are added one at a time, and the state must stay
    // SaveOnly until the last is there.
    session_->identityManager().setAccessTokenForTesting("token");
    EXPECT_EQ(session_->getAuthState(Consent::True), State::SaveOnly) << "no environment yet";
    session_->setIdentityEnvironment(vantrel::Environment::stage);
    EXPECT_EQ(session_->getAuthState(Consent::True), State::SaveOnly) << "not online";
    session_->setOnline();
    EXPECT_EQ(session_->getAuthState(Consent::True), State::SaveOnly) << "in progress";
    // Explicit consent gives On although the flag says opted out; the flag decides only for the
    // default consent below.
    WaitUntil([&] { return session_->getAuthState(Consent::True) == State::On; },
              "the auth state with consent to be on once the identity records are held");
    // Waits for any settled state and not for Off, so a wrong On fails at the next check at once
    // instead of running into the time limit.
    WaitUntil([&] { return session_->getAuthState(Consent::Default) != State::SaveOnly; },
              "the default-consent auth state to leave SaveOnly");
    EXPECT_EQ(session_->getAuthState(Consent::Default), State::Off) << "opted out";
    EXPECT_EQ(session_->getAuthState(Consent::False), State::Off);
    // The identity results reached the instance through the session.
    WaitUntil([&] { return instance->tavUpdates == 1 && instance->metaEvents == 2; },
              "the identity results to reach the instance");
}

// Either side may win. If creation comes first, shutdown has to release the instance; if shutdown
// comes first, a late creation must not leave one behind that a further shutdown misses.
TEST_F(SessionTest, CreationRacingShutdownNeverLeavesALiveInstance) {
    // The interleaving differs from run to run, so the race is repeated with a fresh session each
    // round.
    for (int round = 0; round < 20; ++round) {
        SessionImpl session(std::make_unique<SetMonitor>());
        // Counts both threads in, so neither starts its part until the other has arrived.
        lumaris::testing::Countdown go(2);
        std::weak_ptr<RecordingInstance> made;
        std::thread creator([&] {
            if (!go.ArriveAndWaitQuietly()) ADD_FAILURE() << "gave up waiting for the test thread to start the race";
            session.createIngestInstance("g", "{}", nullptr, [&](auto&&...) {
                auto instance = std::make_shared<RecordingInstance>("g");
                made = instance;
                return instance;
            });
        });
        // Reports the failure and carries on, because returning here would destroy a thread that
        // has not been joined.
        if (!go.ArriveAndWaitQuietly()) ADD_FAILURE() << "gave up waiting for the creating thread to start the race";
        session.shutdown();
        creator.join();
        // Runs after the join, so it also covers an instance inserted after the first shutdown had
        // finished.
        session.shutdown();
        // Also true if the factory never ran, since an empty weak pointer counts as expired. The
        // join makes reading it here free of a race with the creator.
        EXPECT_TRUE(made.expired());
    }
}

}  // namespace
}  // namespace identity_test
