// The factory's library state, device identifier, installed services and reset in place.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "signin/base/ZolLibConfigInternal.h"
#include "signin/base/ZolLibFactory.h"
#include "signin/platform/LibraryLog.h"
#include "signin/platform/SessionId.h"
#include "signin/platform/ZolTelemetryRecorder.h"
#include "signin/platform/tests/LogScope.h"

namespace orvex::zol::internal {
namespace {

using signin_tests::LinesWith;
using signin_tests::LogScope;

// Just the application id varies. The version "1.0" is what the threads in the last test compare
// against.
std::shared_ptr<const ZolLibConfigInternal> MakeConfig(const std::string& appId) {
    return std::make_shared<const ZolLibConfigInternal>("", "", "", appId, "1.0", "1.35.0.19", "MAC", "13.0.0", 5,
                                                        nullptr);
}

// Records the factory's calls into the libraries above it.
struct ServiceCalls {
    // Guards the list, so that notes and takes may come from different threads.
    std::mutex mutex;
    std::vector<std::string> calls;
    void Note(const std::string& call) {
        std::lock_guard<std::mutex> lock(mutex);
        calls.push_back(call);
    }
    // Hands over the calls noted so far and leaves an empty list, so a check sees just what
    // happened since the previous take.
    std::vector<std::string> Take() {
        std::lock_guard<std::mutex> lock(mutex);
        return std::exchange(calls, {});
    }
};

// Installs services that merely note their names, in place of the real libraries, and a reader
// that answers from a string in the fixture. The lambdas capture this, so they must be uninstalled
// before the fixture dies.
class FactoryLifecycle : public ::testing::Test {
protected:
    void SetUp() override {
        LibraryServices services;
        services.clearConnectorCaches = [this] { calls.Note("connector caches"); };
        services.releaseZoluHelper = [this] { calls.Note("helper released"); };
        services.clearInMemoryStorage = [this] { calls.Note("in-memory cleared"); };
        services.clearProxyCache = [this] { calls.Note("proxy cache"); };
        // The flag becomes part of the note, so StartIngest(5) is seen as "ingest started 5" and
        // the test can check that the argument arrived.
        services.startIngest = [this](int32_t flag) { calls.Note("ingest started " + std::to_string(flag)); };
        services.shutdownIngest = [this] { calls.Note("ingest stopped"); };
        services.startSync = [this] { calls.Note("sync started"); };
        services.stopSync = [this] { calls.Note("sync stopped"); };
        services.setIngestUserFromProfile = [this](const std::string& profile) { calls.Note("user " + profile); };
        ZolLibFactory::SetLibraryServices(std::move(services));
        // An empty string stands for a store without an identifier: the reader then returns false,
        // and the factory keeps the one it has.
        ZolLibFactory::SetStoredIdentifierReader([this](std::string& identifier) {
            std::lock_guard<std::mutex> lock(storedMutex);
            identifier = stored;
            return !stored.empty();
        });
        // This reset already calls the services installed above, which is why the notes are thrown
        // away right after it. Recorded storage events are cleared for the same reason: the tests
        // count from zero.
        ZolLibFactory::ResetInstance();
        calls.Take();
        InstallTelemetryRecorder();
        ClearRecordedStorageEvents();
    }
    void TearDown() override {
        // The reset comes first because it still calls the services. They and the reader are then
        // replaced by empty ones, so that no lambda with a pointer to this fixture stays behind in
        // the static factory.
        ZolLibFactory::ResetInstance();
        ZolLibFactory::SetLibraryServices({});
        ZolLibFactory::SetStoredIdentifierReader({});
    }
    void Store(const std::string& identifier) {
        std::lock_guard<std::mutex> lock(storedMutex);
        stored = identifier;
    }

    ServiceCalls calls;
    // Guards the stored identifier separately from the call list, since the reader runs on
    // whichever thread asks the factory for an identifier.
    std::mutex storedMutex;
    std::string stored;
};

// Walks through the states in order: setting a library configuration leads to INIT_STATE, setting
// the runtime configuration to WORKFLOW_STATE, and a shutdown to a state that ordinary changes do
// not leave.
TEST_F(FactoryLifecycle, StateTransitionsAndTheShutdownLatch) {
    LogScope scope;
    ZolLibFactory* factory = ZolLibFactory::GetInstance();
    EXPECT_EQ(ZolLibFactory::GetLibraryState(), "WORKFLOW_STATE");  // what a reset leaves
    factory->SetLibConfig(MakeConfig("a"));
    EXPECT_EQ(ZolLibFactory::GetLibraryState(), "INIT_STATE");
    factory->SetAppRuntimeConfig(std::make_shared<const ZolAppRuntimeConfig>("en_US", "", ""));
    EXPECT_EQ(ZolLibFactory::GetLibraryState(), "WORKFLOW_STATE");
    ZolLibFactory::SetShutdownState();
    EXPECT_EQ(ZolLibFactory::GetLibraryState(), "SHUTDOWN_STATE");
    // In the shutdown state the factory hands out no logger, so callers must expect null.
    EXPECT_EQ(factory->GetLogger("Test", "", ""), nullptr);
    // A configuration set after the shutdown is stored; the state stays.
    factory->SetLibConfig(MakeConfig("b"));
    EXPECT_EQ(factory->GetLibConfig()->GetAppId(), "b");
    EXPECT_EQ(ZolLibFactory::GetLibraryState(), "SHUTDOWN_STATE");
    // The second argument decides whether the shutdown state may be left: with false the request
    // is ignored, with true it takes effect.
    ZolLibFactory::SetLibraryState("INIT_STATE", false);
    EXPECT_EQ(ZolLibFactory::GetLibraryState(), "SHUTDOWN_STATE");
    ZolLibFactory::SetLibraryState("INIT_STATE", true);
    EXPECT_EQ(ZolLibFactory::GetLibraryState(), "INIT_STATE");
    // The latch: a second SetShutdownState does nothing until a reset.
    ZolLibFactory::SetShutdownState();
    EXPECT_EQ(ZolLibFactory::GetLibraryState(), "INIT_STATE");
    ZolLibFactory::ResetInstance();
    // The reset ends the shutdown, so loggers are available again, and it also releases the latch,
    // so the next SetShutdownState works.
    EXPECT_NE(factory->GetLogger("Test", "", ""), nullptr);
    ZolLibFactory::SetShutdownState();
    EXPECT_EQ(ZolLibFactory::GetLibraryState(), "SHUTDOWN_STATE");
}

// The argument true asks for the identifier in memory without looking at the store. With false the
// store is read first, and a differing stored value replaces the one in memory.
TEST_F(FactoryLifecycle, IdentifierIsGeneratedOnceAndReplacedByTheStoredOne) {
    LogScope scope;
    ZolLibFactory* factory = ZolLibFactory::GetInstance();
    const std::string generated = factory->GetIdentifierForTAVInteraction(false);
    ASSERT_EQ(generated.size(), 36u);
    EXPECT_EQ(factory->GetIdentifierForTAVInteraction(false), generated);
    EXPECT_EQ(factory->GetIdentifierForTAVInteraction(true), generated);
    // Repeated calls with an empty store are not a modification and must not be logged as one.
    EXPECT_TRUE(LinesWith(scope.DefaultLog(), "got modified").empty());

    Store("stored-identifier");
    EXPECT_EQ(factory->GetIdentifierForTAVInteraction(true), generated);  // the store is not read
    // The first of these two calls takes over the stored value. The second finds the same value
    // again, so it must not report another change.
    EXPECT_EQ(factory->GetIdentifierForTAVInteraction(false), "stored-identifier");
    EXPECT_EQ(factory->GetIdentifierForTAVInteraction(false), "stored-identifier");
    Store("");
    EXPECT_EQ(factory->GetIdentifierForTAVInteraction(false), "stored-identifier");  // kept

    const auto changed = LinesWith(scope.DefaultLog(), "GetIdentifierForTAVInteraction: device token identifier got modified");
    // One line for the whole test: the replacement of the generated identifier is reported, the
    // repeated read and the emptied store are not.
    ASSERT_EQ(changed.size(), 1u);
    std::vector<RecordedStorageEvent> events;
    // Picks the events by subtype, so that others recorded meanwhile do not disturb the count.
    for (const auto& event : RecordedStorageEvents())
        if (event.subType == 448) events.push_back(event);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].status, 508);
    EXPECT_EQ(events[0].osErrorText, "-1");
    EXPECT_EQ(events[0].errorDescription, "Device id modified from " + generated + " to stored-identifier");
    EXPECT_EQ(events[0].type, -1);

    // A reset forgets it.
    ZolLibFactory::ResetInstance();
    // The store is empty by now and is not read with true either, so this value has to be newly
    // generated.
    const std::string fresh = factory->GetIdentifierForTAVInteraction(true);
    EXPECT_NE(fresh, "stored-identifier");
    EXPECT_NE(fresh, generated);
}

// An absent file is an ordinary situation and leaves no trace in the log, while a file that is
// found is logged once with its wait time.
TEST_F(FactoryLifecycle, KcOpsAbsentFileWritesNoLine) {
    LogScope scope;
    ZolLibFactory* factory = ZolLibFactory::GetInstance();
    // The logger is set up before the lookup, so the missing line below cannot be explained by a
    // log that was not open yet.
    factory->GetLogger("Test", "", "");
    EXPECT_FALSE(factory->GetIsKcOpsSyncroEnabled());
    EXPECT_EQ(factory->GetKcOpsSyncroWaitTime(), 0u);
    EXPECT_TRUE(LinesWith(scope.DefaultLog(), "KC Ops").empty());
    const std::string folder = scope.Profile().Root() + "/Library/Application Support/Orvex/OperatingConfigs";
    std::filesystem::create_directories(folder);
    lumaris::testing::WriteFile(folder + "/ZolKcOpsSyncroEnable.config", "90");
    EXPECT_FALSE(factory->GetIsKcOpsSyncroEnabled());  // looked at once per factory
    ZolLibFactory::ResetInstance();
    EXPECT_TRUE(factory->GetIsKcOpsSyncroEnabled());
    EXPECT_EQ(factory->GetKcOpsSyncroWaitTime(), 90u);
    // Two getters were called after the reset but a single line is expected, because the second
    // one uses the remembered result.
    EXPECT_EQ(LinesWith(scope.DefaultLog(), "GetIsKcOpsSyncroEnabled: KC Ops sync enabled, wait time config 90").size(),
              1u);
}

TEST_F(FactoryLifecycle, ServicesStartAndStopAndResetTearsDownInOrder) {
    LogScope scope;
    // Drops whatever was noted since SetUp, so that the comparison below starts with an empty
    // list.
    calls.Take();
    ZolLibFactory* factory = ZolLibFactory::GetInstance();
    factory->StartIngest(5);
    factory->StartSyncManager();
    factory->SetIngestUserFromProfile("{}");
    EXPECT_TRUE(factory->IsIngestStarted());
    EXPECT_TRUE(factory->IsSyncStarted());
    EXPECT_EQ(calls.Take(), (std::vector<std::string>{"ingest started 5", "sync started", "user {}"}));

    factory->SetLibConfig(MakeConfig("app"));
    factory->SetAppSandboxed(true);
    // The session id and the identifier are kept to show after the reset that both were replaced.
    const std::string session = ZolLibFactory::GetSessionId();
    const std::string identifier = factory->GetIdentifierForTAVInteraction(true);
    ASSERT_NE(factory->GetLogger("Test", "", ""), nullptr);

    EXPECT_TRUE(ZolLibFactory::ResetInstance());
    // Nothing used since: the next reset finds no instance; services not started are not stopped.
    EXPECT_FALSE(ZolLibFactory::ResetInstance());
    // The first six notes come from the first reset, where sync stops before ingest, the reverse
    // of the order in which they were started. The last four come from the second reset: the
    // caches are cleared again although it returns false, but nothing is left to stop.
    EXPECT_EQ(calls.Take(), (std::vector<std::string>{"connector caches", "helper released", "in-memory cleared",
                                                      "sync stopped", "ingest stopped", "proxy cache",
                                                      "connector caches", "helper released", "in-memory cleared",
                                                      "proxy cache"}));
    // The pointer fetched before the reset is still used here: the reset clears the factory's
    // state in place, so callers may keep the pointer.
    EXPECT_FALSE(factory->IsIngestStarted());
    EXPECT_FALSE(factory->IsSyncStarted());
    EXPECT_EQ(factory->GetLibConfig(), nullptr);
    EXPECT_FALSE(factory->IsAppSandboxed());
    EXPECT_NE(ZolLibFactory::GetSessionId(), session);
    EXPECT_NE(factory->GetIdentifierForTAVInteraction(true), identifier);
    EXPECT_EQ(ZolLibFactory::GetLibraryState(), "WORKFLOW_STATE");
}

// The fixture's services have no creator functions set, and the factory answers null for these
// objects instead of failing. The endpoint configuration is the exception, as it is built without
// such a service.
TEST_F(FactoryLifecycle, CreatorsWithoutTheLibraryAnswerNull) {
    ZolLibFactory* factory = ZolLibFactory::GetInstance();
    EXPECT_EQ(factory->CreateUserPrincipalManager(), nullptr);
    EXPECT_EQ(factory->CreateUserPrincipalDao(), nullptr);
    EXPECT_EQ(factory->CreateUserProfileDao(), nullptr);
    EXPECT_EQ(factory->GetCommonLib(), nullptr);
    EXPECT_EQ(factory->GetZoluHelper(), nullptr);
    EXPECT_EQ(factory->GetInMemoryStorage(), nullptr);
    auto endpoints = factory->CreateEndpointConfig();  // production without a configuration
    ASSERT_NE(endpoints, nullptr);
}

// Threads that use the factory while it is reset never see a destroyed object (ASan) and each
// configuration they read is whole.
TEST_F(FactoryLifecycle, ResetWhileOtherThreadsUseTheFactory) {
    LogScope scope;
    std::atomic<bool> stop{false};
    std::vector<std::thread> users;
    for (int t = 0; t < 3; ++t) {
        users.emplace_back([&] {
            while (!stop.load()) {
                ZolLibFactory* factory = ZolLibFactory::GetInstance();
                // The shared pointer keeps this configuration alive while the main thread resets
                // the factory, so its version can be read without a lock.
                if (auto config = factory->GetLibConfig()) ASSERT_EQ(config->GetAppVersion(), "1.0");
                EXPECT_FALSE(factory->GetIdentifierForTAVInteraction(true).empty());
                // Logging goes through the helper rather than a logger pointer kept by the thread,
                // because a reset may replace the logger between two rounds.
                WithLibraryLogger("Test", [](Logger& log) { log.LogInfo("line"); });
                factory->IsVDIEnvironment();
            }
        });
    }
    // Each round installs a configuration and takes it away again, so the threads meet the factory
    // both with and without one.
    for (int i = 0; i < 200; ++i) {
        ZolLibFactory::GetInstance()->SetLibConfig(MakeConfig("app" + std::to_string(i)));
        ZolLibFactory::ResetInstance();
    }
    // The flag must be set before joining, since the threads loop until they see it.
    stop = true;
    for (auto& user : users) user.join();
    // The last round ended with a reset, so no configuration may be left, whatever the other
    // threads did meanwhile.
    EXPECT_EQ(ZolLibFactory::GetInstance()->GetLibConfig(), nullptr);
}

}  // namespace
}  // namespace orvex::zol::internal
