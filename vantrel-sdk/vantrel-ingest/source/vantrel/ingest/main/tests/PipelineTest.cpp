#include "vantrel/ingest/main/Pipeline.h"

#include <gtest/gtest.h>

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
#include "testing/support/ProfileScope.h"
#include "testing/vantrel/CaptureLogger.h"
#include "testing/vantrel/host/ReferenceHost.h"
#include "vantrel/core/json/Json.h"
#include "vantrel/core/utils/Time.h"
#include "vantrel/ingest/session/SessionDouble.h"
#include "vantrel/service/ServiceRequests.h"

namespace {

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

constexpr const char* kApiKey = "key-under-test-4711";

FakeIngestServer::Options TlsFor(const lumaris::testing::TlsIdentity& identity) {
    FakeIngestServer::Options options;
    options.certificatePem = identity.certificatePem;
    options.privateKeyPem = identity.privateKeyPem;
    return options;
}

// An event the pipeline accepts as fresh, marked so that its text can be searched for.
std::string Event(int n, const std::string& time = vantrel::utils::nowTimestampMicros()) {
    return R"({"marker":"clear-text-marker-)" + std::to_string(n) + R"(","time":")" + time + R"("})";
}

// Counts reported by the pipeline, and the batches handed to its error handler.
struct Reports {
    std::mutex mutex;
    std::condition_variable changed;
    std::map<std::tuple<Item, Action, Reason>, uint64_t> counts;
    std::vector<std::tuple<std::error_code, std::vector<std::string>, std::vector<std::string>>> errors;

    uint64_t get(Item i, Action a, Reason r) {
        std::lock_guard lock(mutex);
        return counts[{i, a, r}];
    }
    void waitFor(Item i, Action a, Reason r, uint64_t n) {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return counts[{i, a, r}] >= n; });
    }
    void waitForErrors(size_t n) {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return errors.size() >= n; });
    }
};

class PipelineTest : public ::testing::TestWithParam<ReferenceHost::Mode> {
protected:
    PipelineTest() {
        Json::Value keys = lumaris::testing::HttpProfileKeys(pki_);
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
        pipeline_.reset();
        vantrel::Session::install(nullptr);
    }

    Pipeline& Make(PipelineKind kind, uint64_t batchSize = 50) {
        auto config = provider_->getConfig();
        config.batchSize = batchSize;
        provider_->updateConfig(config);
        const vantrel::Path folder = kind == PipelineKind::auth
                                         ? vantrel::ingest::StoragePaths::authEventsPath(*work_, true)
                                         : vantrel::ingest::StoragePaths::anonEventsPath(*work_, true);
        pipeline_ = std::make_unique<Pipeline>(*provider_, folder, nullptr, "main", kind);
        pipeline_->payloadBuilder = [](const std::string& event, bool) { return R"({"data":)" + event + "}"; };
        pipeline_->counterCallback = [this](const std::string& key, PipelineKind, Item i, Action a, Reason r, uint64_t n) {
            std::lock_guard lock(reports_.mutex);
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
        if (!document.IsObject() || !document.HasMember("events")) return markers;
        for (const auto& event : document["events"].GetArray())
            markers.emplace_back(event["data"]["marker"].GetString());
        return markers;
    }

    // True when any file under the work folder holds the text.
    bool StoredInTheClear(const std::string& text) const {
        for (const auto& entry : std::filesystem::recursive_directory_iterator(work_->string())) {
            if (!entry.is_regular_file()) continue;
            std::ifstream in(entry.path(), std::ios::binary);
            std::stringstream content;
            content << in.rdbuf();
            if (content.str().find(text) != std::string::npos) return true;
        }
        return false;
    }

    TestClock clock_;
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
};

TEST_P(PipelineTest, StoredWhileSaveOnlyThenAFullBatchAtOnceAndTheRestAtTheNextTick) {
    Pipeline& pipeline = Make(PipelineKind::anon);
    EXPECT_EQ(pipeline.name(), "main.anon_events." + work_->filename() + ".v1.guid");
    for (int i = 0; i < 75; ++i) pipeline.submitEvent(Event(i), true);
    EXPECT_EQ(pipeline.getNumEvents(), 75u);
    EXPECT_EQ(server_.Requests().size(), 0u);
    EXPECT_FALSE(StoredInTheClear("clear-text-marker-"));

    pipeline.changeState(State::On);
    reports_.waitFor(Item::event, Action::sent, Reason::success, 50);
    EXPECT_EQ(pipeline.getNumEvents(), 25u);
    ASSERT_EQ(server_.Requests().size(), 1u);
    const IngestRequest first = server_.Requests()[0];
    EXPECT_EQ(first.method, "POST");
    EXPECT_EQ(first.path, "/ingest");
    EXPECT_EQ(first.Header("Host"), vantrel::service::ingest::kStageHost);
    EXPECT_EQ(first.Header("content-type"), "application/json");
    EXPECT_EQ(first.Header("content-encoding"), "gzip");
    EXPECT_EQ(first.Header("x-api-key"), kApiKey);
    EXPECT_TRUE(first.gzip);
    const auto markers = Markers(first);
    ASSERT_EQ(markers.size(), 50u);
    EXPECT_EQ(markers.front(), "clear-text-marker-0");
    EXPECT_EQ(markers.back(), "clear-text-marker-49");

    while (clock_.pending() == 0) std::this_thread::yield();
    clock_.advance(30000ms);
    reports_.waitFor(Item::event, Action::sent, Reason::success, 75);
    ASSERT_EQ(server_.Requests().size(), 2u);
    const auto rest = Markers(server_.Requests()[1]);
    ASSERT_EQ(rest.size(), 25u);
    EXPECT_EQ(rest.front(), "clear-text-marker-50");
    EXPECT_EQ(pipeline.getNumEvents(), 0u);
    EXPECT_EQ(reports_.get(Item::http, Action::request, Reason::success), 2u);

    // Event texts, payloads and the API key stay out of a debug log.
    for (const auto& line : log_->lines()) {
        EXPECT_EQ(line.line.find("clear-text-marker"), std::string::npos) << line.line;
        EXPECT_EQ(line.line.find(kApiKey), std::string::npos) << line.line;
    }
}

TEST_P(PipelineTest, AnswersDecideWhatLeavesTheStore) {
    struct Row {
        int status;
        bool popped;
        bool handedOn;
    };
    const Row rows[] = {{200, true, false}, {204, true, false}, {400, true, true},
                        {404, true, true},  {503, false, false}, {301, false, false}};
    log_->setLevel(vantrel::LogLevel::trace);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.status);
        reports_.counts.clear();
        reports_.errors.clear();
        Pipeline& pipeline = Make(PipelineKind::anon, 2);
        server_.Enqueue(IngestAnswer::Status(row.status, "answer body" + std::string(1000, 'x')).With("x-request-id", "r-" + std::to_string(row.status)));
        const size_t before = server_.Requests().size();
        pipeline.changeState(State::On);
        pipeline.submitEvent(Event(1), true);
        pipeline.submitEvent(Event(2), true);
        pipeline.submitEvent(Event(3), true);  // saved meanwhile: never popped with the batch
        ASSERT_TRUE(server_.WaitForRequests(before + 1, 60s));
        const std::string prefix = "Http response: name=" + pipeline.name() + " x-request-id=r-" +
                                   std::to_string(row.status) + " status=" + std::to_string(row.status);
        if (row.popped) {
            if (row.handedOn) reports_.waitForErrors(1);
            else reports_.waitFor(Item::event, Action::sent, Reason::success, 2);
            // The batch leaves right after the handler; the third event makes no full batch: it stays.
            while (pipeline.getNumEvents() != 1) std::this_thread::yield();
            EXPECT_EQ(server_.Requests().size(), before + 1);
        } else {
            reports_.waitFor(Item::http, Action::request, Reason::error, 1);
            while (log_->messagesStartingWith("Keep batch for retry: name=" + pipeline.name()).empty())
                log_->waitForLines(log_->lines().size() + 1);
            EXPECT_EQ(pipeline.getNumEvents(), 3u);
            EXPECT_EQ(server_.Requests().size(), before + 1);
        }
        EXPECT_EQ(log_->messagesStartingWith(prefix).size(), 1u);
        if (row.handedOn) {
            std::lock_guard lock(reports_.mutex);
            ASSERT_EQ(reports_.errors.size(), 1u);
            EXPECT_EQ(std::get<0>(reports_.errors[0]).value(), row.status);
            EXPECT_EQ(std::get<1>(reports_.errors[0]).size(), 2u);
            EXPECT_FALSE(log_->messagesStartingWith(prefix + " ").empty());
            // At most 256 bytes of the answer's body are logged.
            const std::string line = log_->messagesStartingWith(prefix)[0];
            const size_t body = line.find("body=answer body");
            ASSERT_NE(body, std::string::npos);
            EXPECT_EQ(line.size() - body - 5, Pipeline::kLoggedBodyLimit);
        }
        pipeline_.reset();
        std::filesystem::remove_all(vantrel::ingest::StoragePaths::anonEventsPath(*work_, false).string());
    }
    // Not even a trace log shows the API key.
    for (const auto& line : log_->lines()) EXPECT_EQ(line.line.find(kApiKey), std::string::npos) << line.line;
}

TEST_P(PipelineTest, InvalidTextsAreHandedOnAsStoredAndExpiredEventsDropped) {
    Pipeline& pipeline = Make(PipelineKind::anon, 5);
    pipeline.submitEvent("not json at all", true);
    pipeline.submitEvent(R"({"marker":"clear-text-marker-x"})", true);  // no time
    pipeline.submitEvent(Event(2, "2001-01-01T00:00:00.000000Z"), true);
    pipeline.submitEvent(Event(3, "short"), true);
    pipeline.submitEvent(Event(4), true);
    pipeline.changeState(State::On);
    reports_.waitForErrors(1);
    reports_.waitFor(Item::event, Action::sent, Reason::success, 1);
    ASSERT_EQ(server_.Requests().size(), 1u);
    EXPECT_EQ(Markers(server_.Requests()[0]), (std::vector<std::string>{"clear-text-marker-4"}));
    EXPECT_EQ(reports_.get(Item::event, Action::discarded, Reason::filesize), 3u);
    EXPECT_EQ(reports_.get(Item::event, Action::discarded, Reason::decryption), 1u);
    EXPECT_EQ(reports_.get(Item::event, Action::sent, Reason::success), 1u);
    std::lock_guard lock(reports_.mutex);
    const auto& [error, valid, invalid] = reports_.errors[0];
    EXPECT_EQ(error.value(), 0);
    EXPECT_TRUE(valid.empty());
    ASSERT_EQ(invalid.size(), 1u);
    EXPECT_NE(invalid[0], "not json at all");  // the stored, encrypted text
    EXPECT_EQ(pipeline.getNumEvents(), 0u);
    EXPECT_FALSE(log_->messagesStartingWith("Filter out events: invalid=1 expired=3 name=" + pipeline.name()).empty());
}

TEST_P(PipelineTest, OffDiscardsAuthAndRefusesSubmissions) {
    Pipeline& auth = Make(PipelineKind::auth);
    for (int i = 0; i < 3; ++i) auth.submitEvent(Event(i), true);
    auth.changeState(State::Off);
    reports_.waitFor(Item::event, Action::discarded, Reason::opt_out, 3);
    EXPECT_EQ(auth.getNumEvents(), 0u);
    EXPECT_EQ(log_->messagesStartingWith("Discard all events: reason=optout name=" + auth.name()).size(), 1u);
    try {
        auth.submitEvent(Event(9), true);
        FAIL() << "no exception";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code().value(), vantrel::errc::opt_out);
    }

    Pipeline& anon = Make(PipelineKind::anon);
    anon.submitEvent(Event(1), true);
    anon.changeState(State::Off);
    EXPECT_EQ(anon.getNumEvents(), 1u);
    EXPECT_THROW(anon.submitEvent(Event(2), true), std::system_error);
    anon.submitEvent("", true);  // skipped with a warning, not refused
    EXPECT_EQ(server_.Requests().size(), 0u);
}

// Inside the send hook a request holds the pipeline's queue until it ends: only a host that
// answers later can leave a batch unanswered while the pipeline goes.
class LaterHostPipelineTest : public PipelineTest {};

TEST_P(LaterHostPipelineTest, DestroyedWhileItsBatchIsUnansweredPopsNothing) {
    server_.Enqueue(IngestAnswer::Hang());
    Pipeline& pipeline = Make(PipelineKind::anon, 1);
    pipeline.changeState(State::On);
    pipeline.submitEvent(Event(1), true);
    ASSERT_TRUE(server_.WaitForRequests(1, 60s));
    pipeline_.reset();  // cancels the request; a late completion finds no pipeline
    server_.Stop();
    Pipeline& reopened = Make(PipelineKind::anon, 1);
    EXPECT_EQ(reopened.getNumEvents(), 1u);
    EXPECT_EQ(reports_.get(Item::event, Action::sent, Reason::success), 0u);
}

INSTANTIATE_TEST_SUITE_P(Modes, PipelineTest,
                         ::testing::Values(ReferenceHost::Mode::InsideHook, ReferenceHost::Mode::Later),
                         [](const auto& info) {
                             return info.param == ReferenceHost::Mode::InsideHook ? std::string("InsideHook")
                                                                                  : std::string("Later");
                         });
INSTANTIATE_TEST_SUITE_P(Later, LaterHostPipelineTest, ::testing::Values(ReferenceHost::Mode::Later));

}  // namespace
