/*
 * Builds a real session for each test, points its traffic at a loopback server, and takes it down
 * again in a fixed order. The constructor writes a profile that maps the service hosts to the
 * server's port, then installs the session and publishes the status collector. A test may adjust
 * config_ and must then call Start, because the helpers that read pipelines or counters go through
 * instance_. Status codes travel from the instance through a static function and a shared pointer
 * into the collector, where tests wait on them by count.
 */
#pragma once
// The instance tests' fixture: the real session over the reference host with a network monitor
// the test sets, the fake ingest service mapped by the profile, a test clock, and the status
// codes the instance reports.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/dispatch/Timers.h"
#include "testing/fixtures/HttpProfile.h"
#include "testing/fixtures/TestPki.h"
#include "testing/fixtures/ingest/FakeIngestServer.h"
#include "testing/support/ProfileScope.h"
#include "testing/support/Wait.h"
#include "testing/vantrel/CaptureLogger.h"
#include "testing/vantrel/host/ReferenceHost.h"
#include "vantrel/core/network/NetworkPoller.h"
#include "vantrel/ingest/main/IngestInstanceImpl.h"
#include "vantrel/ingest/session/SessionImpl.h"
#include "vantrel/service/ServiceRequests.h"

namespace instance_test {

using lumaris::platform::dispatch::TestClock;
using lumaris::testing::FakeIngestServer;
using lumaris::testing::IngestAnswer;
using lumaris::testing::IngestRequest;
using vantrel::IngestInstanceImpl;
using vantrel::SessionImpl;
using vantrel::State;
using vantrel::ingest::PipelineKind;
using namespace std::chrono_literals;

// Online or offline as the test says.
class SetMonitor : public vantrel::NetworkMonitor {
public:
    // Called here while state and the overrides still exist; from a base destructor, virtual calls
    // would no longer reach this class.
    ~SetMonitor() override { releasePoller(); }
    vantrel::NetworkState queryState() override { return state; }
    // Atomic, so a test can change it through monitor_ while another thread is in queryState.
    std::atomic<vantrel::NetworkState> state{vantrel::NetworkState::online};

protected:
    // Nothing is watched, so storing a new state notifies nobody; it shows at the next queryState.
    bool startImpl() override { return true; }
    void stopImpl() override {}
};

// Status codes by arrival, for the callback (a plain function pointer).
struct Statuses {
    // Returns a reference to the pointer, so the fixture can assign to it. No lock guards the
    // pointer: it is set before an instance is created and cleared after the session has shut
    // down.
    static Statuses*& current() {
        static Statuses* s = nullptr;
        return s;
    }
    static void callback(vantrel_error code) {
        Statuses* s = current();
        if (!s) return;
        std::lock_guard lock(s->mutex);
        s->codes.push_back(code);
        s->changed.notify_all();
    }
    // Counts codes since the collector was built, not since the last wait: after two codes have
    // been seen, the next one needs waitFor(3).
    void waitFor(size_t n) {
        std::unique_lock lock(mutex);
        lumaris::testing::WaitOn(changed, lock, [&] { return codes.size() >= n; },
                                 std::to_string(n) + " status report(s) from the instance");
    }
    std::vector<vantrel_error> get() {
        std::lock_guard lock(mutex);
        return codes;
    }
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<vantrel_error> codes;
};

inline constexpr const char* kGuid = "instance-test-guid";

class InstanceTest : public ::testing::Test {
public:
    InstanceTest() {
        Json::Value keys = lumaris::testing::HttpProfileKeys(pki_);
        for (const char* host : {vantrel::service::ingest::kStageHost, vantrel::service::ingest::kProductionHost})
            keys["serviceHosts"][host] = "127.0.0.1:" + std::to_string(server_.Port());
        profile_ = std::make_unique<lumaris::testing::ProfileScope>(keys);
        auto monitor = std::make_unique<SetMonitor>();
        // Ownership moves into the session on the next line; monitor_ is a borrowed pointer and
        // must not be used once the session is gone.
        monitor_ = monitor.get();
        session_ = std::make_shared<SessionImpl>(std::move(monitor));
        vantrel::Session::install(session_);
        Statuses::current() = &statuses_;
        config_ = vantrel::service::config::ingest::defaultConfig();
        config_.apiKey = "instance-test-key";
        config_.sourceType = vantrel::SourceType::host;
    }
    // Shutdown comes first, while the collector is still published, so codes reported during it
    // are kept. The session is released here by hand because statuses_ is declared after session_
    // and would otherwise be destroyed before it.
    ~InstanceTest() override {
        session_->shutdown();
        instance_ = nullptr;
        Statuses::current() = nullptr;
        vantrel::Session::install(nullptr);
        session_.reset();
    }

    // The configuration is stored under the guid before the instance is created with that guid, so
    // changes to config_ must come before this call. A second call makes the helpers follow the
    // newer instance.
    IngestInstanceImpl& Start(const std::string& commonData = "{}", const std::string& guid = kGuid) {
        session_->setIngestConfigRecord(guid, config_);
        void* handle = session_->createIngestInstance(guid, commonData, &Statuses::callback, &IngestInstanceImpl::create);
        instance_ = static_cast<IngestInstanceImpl*>(handle);
        return *instance_;
    }
    uint64_t Stored(PipelineKind kind) { return instance_->pipeline(kind).getNumEvents(); }
    uint64_t Count(PipelineKind kind, vantrel::debug::Item item, vantrel::debug::Action action,
                   vantrel::debug::Reason reason) {
        auto counts = instance_->counters().copy();
        return counts[instance_->workFolder().filename()][kind][item][action][reason];
    }
    // Each wait gives up after the shared bound and names what it waited for (by default the
    // test's line).
    void WaitForMessage(const std::string& prefix, size_t n = 1) { log_->waitForMessage(prefix, n); }
    // The built-in defaults are evaluated at the call site, which is how the message gets the
    // test's line. WaitForState takes them too and passes them on; otherwise the message would
    // name this header.
    static void WaitUntil(const std::function<bool()>& condition, const std::string& what = "",
                          const char* file = __builtin_FILE(), unsigned line = __builtin_LINE()) {
        lumaris::testing::WaitUntil(condition, what.empty() ? At(file, line) : what + " (" + At(file, line) + ")");
    }
    void WaitForState(PipelineKind kind, State state, const char* file = __builtin_FILE(),
                      unsigned line = __builtin_LINE()) {
        WaitUntil([&] { return instance_->pipeline(kind).getState() == state; },
                  "the " + std::string(vantrel::debug::toString(kind)) + " line in state " + vantrel::toString(state),
                  file, line);
    }
    // Keeps what follows the last slash: "/a/b/SomeTest.cpp" and 42 give "the condition at
    // SomeTest.cpp:42".
    static std::string At(const char* where, unsigned line) {
        std::string file = where;
        if (auto slash = file.rfind('/'); slash != std::string::npos) file.erase(0, slash + 1);
        return "the condition at " + file + ":" + std::to_string(line);
    }

    TestClock clock_;
    lumaris::testing::TestPki pki_{{vantrel::service::ingest::kStageHost, vantrel::service::ingest::kProductionHost}};
    // Options are built by a lambda run during member initialization, so pki_ must stay declared
    // above server_.
    FakeIngestServer server_{[this] {
        FakeIngestServer::Options options;
        options.certificatePem = pki_.Server().certificatePem;
        options.privateKeyPem = pki_.Server().privateKeyPem;
        return options;
    }()};
    // Held by pointer because its keys need the server's port, so it is created in the
    // constructor's body.
    std::unique_ptr<lumaris::testing::ProfileScope> profile_;
    lumaris::testing::ScopedCaptureLogger log_{vantrel::LogLevel::trace};
    lumaris::testing::ReferenceHost host_{lumaris::testing::ReferenceHost::Mode::InsideHook};
    SetMonitor* monitor_ = nullptr;
    std::shared_ptr<SessionImpl> session_;
    Statuses statuses_;
    vantrel::service::config::ingest::Config config_;
    IngestInstanceImpl* instance_ = nullptr;
};

}  // namespace instance_test
