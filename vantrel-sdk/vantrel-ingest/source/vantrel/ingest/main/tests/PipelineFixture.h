/*
 * Runs a Pipeline against a local TLS server and makes its asynchronous work observable. Make
 * builds the pipeline over a queue folder inside work_ and connects callbacks that write to
 * reports_ under its mutex and signal its condition variable. Tests submit events, change the
 * state and move clock_ on, then wait on reports_, the captured log or the armed timers before
 * checking what the server received. The pipeline has to go before the session and the members its
 * callbacks use.
 */
#pragma once
// The pipeline tests' fixture: a fake ingest service mapped by the profile, the session double,
// a TestClock for the pipeline's timers, and the counts and batches the pipeline reports.
#include <gtest/gtest.h>

#include "vantrel/ingest/main/Pipeline.h"

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <tuple>

#include "platform/dispatch/Timers.h"
#include "testing/fixtures/HttpProfile.h"
#include "testing/fixtures/TestPki.h"
#include "testing/fixtures/ingest/FakeIngestServer.h"
#include "testing/support/ChangingTree.h"
#include "testing/support/ProfileScope.h"
#include "testing/support/Wait.h"
#include "testing/vantrel/CaptureLogger.h"
#include "testing/vantrel/host/ReferenceHost.h"
#include "vantrel/core/json/Json.h"
#include "vantrel/core/utils/Time.h"
#include "testing/vantrel/session/SessionDouble.h"
#include "vantrel/service/ServiceRequests.h"

namespace pipeline_test {

using lumaris::platform::dispatch::TestClock;
using lumaris::testing::FakeIngestServer;
using lumaris::testing::IngestAnswer;
using lumaris::testing::IngestRequest;
using lumaris::testing::ReferenceHost;
using lumaris::testing::ScopedCaptureLogger;
using vantrel::Pipeline;
using vantrel::State;
using vantrel::debug::Action;
using vantrel::debug::Item;
using vantrel::debug::Reason;
using vantrel::ingest::PipelineKind;
using namespace std::chrono_literals;

// Expected in the x-api-key header and searched for in captured log lines, so it needs a text that
// nothing else would log.
inline constexpr const char* kApiKey = "key-under-test-4711";

// Lets server_ be built in its member initializer, where the options cannot be set field by field.
inline FakeIngestServer::Options TlsFor(const lumaris::testing::TlsIdentity& identity) {
    FakeIngestServer::Options options;
    options.certificatePem = identity.certificatePem;
    options.privateKeyPem = identity.privateKeyPem;
    return options;
}

// An event the pipeline accepts as fresh, marked so that its text can be searched for.
inline std::string Event(int n, const std::string& time = vantrel::utils::nowTimestampMicros()) {
    // Event(4) gives {"marker":"clear-text-marker-4","time":"..."}. The default time is evaluated
    // at each call, so it is the moment of submission; tests pass another time to make an event
    // expire.
    return R"({"marker":"clear-text-marker-)" + std::to_string(n) + R"(","time":")" + time + R"("})";
}

// Counts reported by the pipeline, and the batches handed to its error handler.
struct Reports {
    std::mutex mutex;
    std::condition_variable changed;
    // Running totals: each report adds its n, so a wait for 75 after a wait for 50 needs just 25
    // more.
    std::map<std::tuple<Item, Action, Reason>, uint64_t> counts;
    std::vector<std::tuple<std::error_code, std::vector<std::string>, std::vector<std::string>>> errors;

    uint64_t get(Item i, Action a, Reason r) {
        std::lock_guard lock(mutex);
        // The subscript inserts a zero for a combination not yet reported, so even this read
        // changes the map and needs the lock.
        return counts[{i, a, r}];
    }
    void waitFor(Item i, Action a, Reason r, uint64_t n) {
        std::unique_lock lock(mutex);
        lumaris::testing::WaitOn(changed, lock, [&] { return counts[{i, a, r}] >= n; },
                                 std::to_string(n) + " report(s) of " + vantrel::debug::toString(i) + " " +
                                     vantrel::debug::toString(a) + " (" + vantrel::debug::toString(r) +
                                     ") from the pipeline");
    }
    // False when the count was not reached within the timeout (a guard, not a measure).
    bool waitFor(Item i, Action a, Reason r, uint64_t n, std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex);
        // Gives the predicate's last value, so a count reached just as the timeout ends still
        // returns true.
        return changed.wait_for(lock, timeout, [&] { return counts[{i, a, r}] >= n; });
    }
    // Counts calls of the handler, not events: a refused batch of two events is one entry.
    void waitForErrors(size_t n) {
        std::unique_lock lock(mutex);
        lumaris::testing::WaitOn(changed, lock, [&] { return errors.size() >= n; },
                                 std::to_string(n) + " batch(es) handed to the pipeline's error handler");
    }
};

class PipelineTest : public ::testing::TestWithParam<ReferenceHost::Mode> {
public:
    // The profile and the host are set up before the session and the configuration, so that any
    // pipeline made later finds its requests already routed to server_.
    PipelineTest() {
        Json::Value keys = lumaris::testing::HttpProfileKeys(pki_);
        // Both names lead to the same port, so requests reach the fake server whichever of the two
        // the configuration selects; pki_ is built with the same two names.
        for (const char* host : {vantrel::service::ingest::kStageHost, vantrel::service::ingest::kProductionHost})
            keys["serviceHosts"][host] = "127.0.0.1:" + std::to_string(server_.Port());
        profile_ = std::make_unique<lumaris::testing::ProfileScope>(keys);
        host_ = std::make_unique<ReferenceHost>(GetParam());
        session_->setOnlineState(State::On);
        vantrel::Session::install(session_);
        auto config = vantrel::service::config::ingest::defaultConfig();
        config.apiKey = kApiKey;
        provider_ = std::make_unique<vantrel::IngestConfigProvider>("guid", config);
        work_ = vantrel::ingest::StoragePaths::workPath<1>("guid", true);
    }
    ~PipelineTest() override {
        // The callbacks capture this and use work_ and reports_, so the pipeline is destroyed
        // while these and the installed session still exist.
        pipeline_.reset();
        vantrel::Session::install(nullptr);
    }

    // The returned reference is valid until the next Make or pipeline_.reset(). The new pipeline
    // is built before the assignment destroys the old one, so a test that reopens the same folder
    // resets pipeline_ first. The callbacks are in place on return, before the test can set the
    // state to On.
    Pipeline& Make(PipelineKind kind, uint64_t batchSize = 50) {
        auto config = provider_->getConfig();
        // The pipeline gets its settings through the provider, so the batch size is changed there
        // before the pipeline is built.
        config.batchSize = batchSize;
        provider_->updateConfig(config);
        const vantrel::Path folder = kind == PipelineKind::auth
                                         ? vantrel::ingest::StoragePaths::authEventsPath(*work_, true)
                                         : vantrel::ingest::StoragePaths::anonEventsPath(*work_, true);
        pipeline_ = std::make_unique<Pipeline>(*provider_, folder, nullptr, "main", kind);
        // Wraps the event as {"data":{"marker":...}}, the shape from which Markers reads the
        // marker back.
        pipeline_->payloadBuilder = [](const std::string& event, bool) { return R"({"data":)" + event + "}"; };
        pipeline_->counterCallback = [this](const std::string& key, PipelineKind, Item i, Action a, Reason r, uint64_t n) {
            std::lock_guard lock(reports_.mutex);
            // Reports are keyed by the work folder's name, not by the pipeline's full name.
            EXPECT_EQ(key, work_->filename());
            reports_.counts[{i, a, r}] += n;
            reports_.changed.notify_all();
        };
        pipeline_->errorHandler = [this](const std::error_code& e, const std::vector<std::string>& valid,
                                         const std::vector<std::string>& invalid) {
            std::lock_guard lock(reports_.mutex);
            reports_.errors.emplace_back(e, valid, invalid);
            reports_.changed.notify_all();
        };
        return *pipeline_;
    }

    // The "data" members of a request's batch envelope.
    static std::vector<std::string> Markers(const IngestRequest& request) {
        std::vector<std::string> markers;
        vantrel::json::Document document;
        EXPECT_TRUE(vantrel::json::parseObject(document, request.body)) << request.body.substr(0, 200);
        // A body without an "events" member gives an empty list, so the caller's size check fails
        // instead of the array access below.
        if (!document.IsObject() || !document.HasMember("events")) return markers;
        for (const auto& event : document["events"].GetArray())
            markers.emplace_back(event["data"]["marker"].GetString());
        return markers;
    }

    // True when any file under the work folder holds the text (the line's threads may be adding and
    // removing files meanwhile).
    bool StoredInTheClear(const std::string& text) const {
        bool found = false;
        lumaris::testing::WalkChangingTree(work_->string(), [&](const std::filesystem::directory_entry& entry) {
            // The error_code overload keeps a file that vanished during the walk from throwing; it
            // is then no regular file and is skipped. Links are not followed.
            std::error_code ec;
            if (found || !std::filesystem::is_regular_file(entry.symlink_status(ec))) return;
            std::ifstream in(entry.path(), std::ios::binary);
            std::stringstream content;
            content << in.rdbuf();
            found = content.str().find(text) != std::string::npos;
        });
        return found;
    }

    TestClock clock_;
    // Declared before server_, whose initializer takes its certificate and key from here.
    lumaris::testing::TestPki pki_{{vantrel::service::ingest::kStageHost, vantrel::service::ingest::kProductionHost}};
    FakeIngestServer server_{TlsFor(pki_.Server())};
    std::unique_ptr<lumaris::testing::ProfileScope> profile_;
    ScopedCaptureLogger log_{vantrel::LogLevel::debug};
    std::unique_ptr<ReferenceHost> host_;
    std::shared_ptr<vantrel::SessionDouble> session_ = std::make_shared<vantrel::SessionDouble>();
    std::unique_ptr<vantrel::IngestConfigProvider> provider_;
    std::unique_ptr<vantrel::Path> work_;
    Reports reports_;
    std::unique_ptr<Pipeline> pipeline_;

    // Waits until a logged message starts with the prefix n times.
    void WaitForMessage(const std::string& prefix, size_t n = 1) {
        // Counts every matching line still captured, so waiting for a further occurrence needs a
        // higher n, not a second call with the same one.
        lumaris::testing::WaitUntil([&] { return log_->messagesStartingWith(prefix).size() >= n; },
                                    std::to_string(n) + " log line(s) starting with \"" + prefix + "\"");
    }
    // Waits until n timers are armed on the test clock (the batch timer is one while On).
    void WaitForTimers(size_t n = 1) {
        // Call this before advancing the clock: a timer armed after the advance would count its
        // interval from the new time and not fire.
        lumaris::testing::WaitUntil([&] { return clock_.pending() >= n; },
                                    std::to_string(n) + " timer(s) armed on the test clock");
    }
};

}  // namespace pipeline_test
