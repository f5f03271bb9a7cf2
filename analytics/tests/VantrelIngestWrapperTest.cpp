// The SDK facade: configuration, the direct failure POST, and the end of the SDK.
#include <gtest/gtest.h>

#include <filesystem>

#include "FakeVantrelApi.h"
#include "analytics/VantrelIngestHttpHandler.h"
#include "analytics/VantrelIngestWrapper.h"
#include "analytics/WorkflowId.h"
#include "testing/fixtures/FixtureServer.h"
#include "testing/fixtures/HttpProfile.h"
#include "testing/support/LogCapture.h"
#include "testing/support/ProfileScope.h"
#include "testing/support/TempDir.h"
#include "testing/support/Wait.h"

namespace {

using analytics::testing::FakeVantrelApi;
using lumaris::testing::Answer;
using lumaris::testing::FixtureServer;
using lumaris::testing::TestPki;

constexpr const char* kDeviceId = "{0A1B2C3D-4E5F-6A7B-8C9D-0E1F2A3B4C5D}";
const std::string kIngestHost = IngestSettings().productionHost;

// Project and key carry the same text, so one search of the log finds either of them unmasked. The
// environment stays at its default, which failure events report as prod.
VantrelConfigData Config(int32_t consent = 0) {
    VantrelConfigData config;
    config.configGuid = "5c1f0e2a-7b3d-4e6a-9f10-2d8c4b7a6e31";
    config.project = "brondelvix-marquest";
    config.apiKey = "brondelvix-marquest";
    config.consent = consent;
    return config;
}

TEST(VantrelIngestWrapper, ConsentAndGoingOnlineOncePerProcess) {
    struct Row {
        int32_t consent, sdk;
    };
    // Consent 0 and 1 pass unchanged; 2 and 5 both reach the SDK as 2.
    const Row rows[] = {{0, 0}, {1, 1}, {5, 2}, {2, 2}};
    auto api = std::make_shared<FakeVantrelApi>();
    // Keeps all four wrappers alive together. Each asks to go online, and the SDK must hear it
    // once.
    std::vector<std::unique_ptr<VantrelIngestWrapper>> wrappers;
    for (const Row& row : rows) {
        wrappers.push_back(std::make_unique<VantrelIngestWrapper>(api));
        EXPECT_TRUE(wrappers.back()->setVantrelConfigData(Config(row.consent), true));
        EXPECT_EQ(api->configs.back().consent, row.sdk);
        EXPECT_EQ(api->configs.back().sourceType, 0);
        EXPECT_EQ(api->configs.back().sourceCategory, 0);
    }
    EXPECT_EQ(api->onlineCalls, 1);

    // A second configuration of the same wrapper is refused but answers true.
    lumaris::testing::LogCapture log;
    VantrelIngestWrapper wrapper(api);
    ASSERT_TRUE(wrapper.setVantrelConfigData(Config(), false));
    EXPECT_TRUE(wrapper.setVantrelConfigData(Config(), false));
    EXPECT_TRUE(
        log.Has("Inside setVantrelConfigData, IngestObj is already initilized. Shouldn't be called again"));
    // Four from the loop and one from the last wrapper: its refused second call hands the SDK
    // nothing.
    EXPECT_EQ(api->configs.size(), 5u);
    // The last wrapper still lives here, so ending the other four must not end the SDK.
    wrappers.clear();
    EXPECT_EQ(api->exitCalls, 0);
}

TEST(VantrelIngestWrapper, OnlyTheLastWrapperEndsTheSdkAndEachFlushesItsOwnInstance) {
    auto api = std::make_shared<FakeVantrelApi>();
    {
        // Held by pointer so that it can end before second. Its end flushes and releases its own
        // instance at once, but the SDK runs on until the live count falls to 0.
        auto first = std::make_unique<VantrelIngestWrapper>(api);
        VantrelIngestWrapper second(api);
        ASSERT_TRUE(first->setVantrelConfigData(Config(), false));
        ASSERT_TRUE(second.setVantrelConfigData(Config(), false));
        EXPECT_EQ(VantrelIngestWrapper::liveCount(), 2);
        first.reset();
        EXPECT_EQ(api->flushCalls, 1);
        EXPECT_EQ(api->releaseCalls, 1);
        EXPECT_EQ(api->exitCalls, 0);
    }
    EXPECT_EQ(api->flushCalls, 2);
    EXPECT_EQ(api->releaseCalls, 2);
    EXPECT_EQ(api->exitCalls, 1);
    EXPECT_EQ(VantrelIngestWrapper::liveCount(), 0);
}

TEST(VantrelIngestWrapper, AFlushThatDoesNotEndInTimeIsEndedWithTheSdk) {
    auto api = std::make_shared<FakeVantrelApi>();
    api->holdFlush = true;
    lumaris::testing::LogCapture log;
    std::chrono::milliseconds waited{0};
    {
        VantrelIngestWrapper wrapper(api);
        ASSERT_TRUE(wrapper.setVantrelConfigData(Config(), false));
        // The limit passes without the flush ending.
        wrapper.setFlushWaiter([&](std::future<void>&, std::chrono::milliseconds limit) {
            waited = limit;
            // Waits until the flush has really entered the SDK. Without this the destructor could
            // end the SDK before the flush has begun, and the checks on the order of flush and
            // exit would prove nothing. The false returned below tells the wrapper that its limit
            // has passed.
            std::unique_lock<std::mutex> lock(api->mutex);
            // Called from the wrapper's destructor, where a throw would end the process.
            if (!api->released.wait_for(lock, lumaris::testing::kWaitBound, [&] { return api->flushCalls == 1; }))
                ADD_FAILURE() << "gave up waiting for the wrapper's flush to reach the SDK";
            return false;
        });
    }
    // The SDK was ended while the flush still ran, and the teardown returned only after it ended.
    EXPECT_EQ(waited, std::chrono::milliseconds(10000));
    // One exit, no flush ended before it and one ended in all: the held flush finishes only once
    // the SDK is ended, and the instance is still released.
    EXPECT_EQ(api->exitCalls, 1);
    EXPECT_EQ(api->flushesEndedBeforeExit, 0);
    EXPECT_EQ(api->flushesEnded, 1);
    EXPECT_EQ(api->releaseCalls, 1);
    EXPECT_TRUE(
        log.Has("Inside ~VantrelIngestWrapper, flush did not end in 10000 ms; the SDK ends after its current "
                "request and keeps the rest for the next run"));
}

TEST(VantrelIngestWrapper, EventsNeedAStartedInstance) {
    struct Row {
        vantrel_error config, start;
        const char* line;
    };
    const Row rows[] = {{4, 0, "Inside setVantrelConfigData, setIngestConfig failed 4"},
                        {0, 16, "Inside setVantrelConfigData, vantrel::Ingest failed with error 16"}};
    for (const Row& row : rows) {
        auto api = std::make_shared<FakeVantrelApi>();
        api->configResult = row.config;
        api->startResult = row.start;
        lumaris::testing::ProfileScope scope(lumaris::testing::HttpProfileKeys());
        lumaris::testing::LogCapture log;
        // A failed setup also sends a failure event, as the FailurePost tests show; the loopback
        // address keeps that event on this machine.
        VantrelIngestWrapper wrapper(api, IngestSettings{.productionHost = "127.0.0.1:1"});
        EXPECT_FALSE(wrapper.setVantrelConfigData(Config(), true));
        EXPECT_TRUE(log.Has(row.line));
        // The map is not empty, so the refusal comes from the missing instance alone.
        EXPECT_FALSE(wrapper.sendIngestEvent({{"a", "b"}}, true));
        EXPECT_TRUE(log.Has("Inside sendIngestEvent, inArgumentMap/m_pIngestObj Empty"));
        // Going online was asked for, but a failed earlier step ends the setup before it gets
        // there.
        EXPECT_EQ(api->onlineCalls, 0);
    }
}

// Gives the failure event a server, a home and a machine description of its own. scope_ must stay
// below pki_, server_ and home_, since Keys() reads all three while scope_ is being built. The
// constructor's body then stores the device id with a newline, which the event must not carry, and
// queues one answer.
class FailurePost : public ::testing::Test {
protected:
    FailurePost() : scope_(Keys()) {
        const std::string folder = home_.Path() + "/Library/Application Support/Orvex/OOBE";
        std::filesystem::create_directories(folder);
        lumaris::testing::WriteFile(folder + "/temp_pxb_wid", std::string(kDeviceId) + "\n");
        server_.Enqueue("/ingest", Answer::Status(200, "{}"));
    }
    ~FailurePost() override { VantrelIngestHttpHandler::destroyInstance(); }
    // The fixed values make the event predictable: 13.4.0 is sent as 13.4.0:64, x86_64 without
    // translation as Mac-x86:64, and the CPU brand as it stands. A test can call this again, add a
    // host and pass the result to scope_.Update.
    Json::Value Keys() {
        Json::Value keys = lumaris::testing::HttpProfileKeys(pki_);
        lumaris::testing::AddServiceHost(keys, kIngestHost, server_);
        keys["processHome"] = home_.Path();
        keys["osVersion"] = "13.4.0";
        keys["architecture"] = "x86_64";
        keys["translated"] = false;
        keys["cpu"]["brand"] = "Test CPU 3000";
        return keys;
    }
    // Searches from the back for the event's own time field. The marker is 8 characters long, so
    // the value starts at at + 8 and runs to the next quote. A body without the field gives an
    // empty text, which then fails the caller's check for 29 characters.
    static std::string TimeOf(const std::string& body) {
        const std::string marker = "\"time\":\"";
        const size_t at = body.rfind(marker);
        if (at == std::string::npos) return {};
        return body.substr(at + marker.size(), body.find('"', at + marker.size()) - at - marker.size());
    }

    // One certificate for both names, so that the stage server of a later test can use it too.
    TestPki pki_{{kIngestHost, "ingest-stage.test"}};
    FixtureServer server_{FixtureServer::Scheme::Https, &pki_};
    lumaris::testing::TempDir home_;
    lumaris::testing::ProfileScope scope_;
};

TEST_F(FailurePost, AFailedStartIsReportedWithOnePlainPostToTheIngestService) {
    auto api = std::make_shared<FakeVantrelApi>();
    api->startResult = 16;
    lumaris::testing::LogCapture log;
    {
        VantrelIngestWrapper wrapper(api);
        EXPECT_FALSE(wrapper.setVantrelConfigData(Config(), true));
    }
    const auto requests = server_.RequestsFor("/ingest");
    ASSERT_EQ(requests.size(), 1u);
    const auto& post = requests[0];
    EXPECT_EQ(post.method, "POST");
    EXPECT_EQ(post.Header("x-api-key"), "brondelvix-marquest");
    EXPECT_EQ(post.Header("Content-Type"), "application/json");
    EXPECT_FALSE(post.HasHeader("Content-Encoding"));
    const std::string time = TimeOf(post.body);
    ASSERT_EQ(time.size(), 29u) << post.body;  // 2026-12-13T01:02:03.456+00:00
    EXPECT_EQ(time[26], ':');
    // The time changes from run to run, so it is read from the body and put back in three places;
    // start, end and event time must therefore be the same value. The comparison is exact: key
    // order, the empty subtype and the final newline all count.
    const std::string expected =
        "{\"events\":[{\"data\":{\"consumer.name\":\"Orvex Lumaris\",\"event.category\":\"DESKTOP\","
        "\"event.device_guid\":\"" +
        std::string(kDeviceId) + "\",\"event.dts_end\":\"" + time + "\",\"event.dts_start\":\"" + time +
        "\",\"event.error_code\":\"800\",\"event.offline\":\"false\",\"event.subtype\":\"\","
        "\"event.type\":\"error\",\"event.value\":\"vantrel_Ingest\",\"qwi.sub_error_code\":\"16\","
        "\"source.device\":\"Test CPU "
        "3000\",\"source.os_version\":\"13.4.0:64\",\"source.platform\":\"Mac-x86:64\"},"
        "\"environment\":\"prod\",\"ingesttype\":\"vantrel\",\"project\":\"brondelvix-marquest\",\"time\":"
        "\"" +
        time + "\"}]}\n";
    EXPECT_EQ(post.body, expected);
    EXPECT_EQ(api->onlineCalls, 0);
    EXPECT_EQ(api->exitCalls, 1);

    // The log shows the event with the key masked.
    bool logged = false;
    for (const auto& line : log.Lines()) {
        EXPECT_EQ(line.message.find("brondelvix-marquest"), std::string::npos) << line.message;
        if (line.message.rfind("Sending failure event: {\"events\"", 0) == 0) {
            logged = true;
            EXPECT_NE(line.message.find("\"project\":\"****\""), std::string::npos);
        }
    }
    EXPECT_TRUE(logged);
}

// A first run (no id stored yet) whose start fails: its failure event carries the run's id, the one
// the run's later lookups give, stored for them.
TEST_F(FailurePost, AFirstRunsFailureEventCarriesTheRunsId) {
    const std::string file = home_.Path() + "/Library/Application Support/Orvex/OOBE/temp_pxb_wid";
    // The fixture's constructor has stored an id; removing it turns this into a first run.
    std::filesystem::remove(file);
    auto api = std::make_shared<FakeVantrelApi>();
    api->startResult = 16;
    {
        VantrelIngestWrapper wrapper(api);
        EXPECT_FALSE(wrapper.setVantrelConfigData(Config(), true));
    }
    const auto requests = server_.RequestsFor("/ingest");
    ASSERT_EQ(requests.size(), 1u);
    // Looked up only after the event was sent, so the id must have been made for the event and not
    // by this call.
    const std::string id = AnalyticsFramework::GetWorkflowId(AnalyticsFramework::kWorkflowId, false);
    EXPECT_TRUE(AnalyticsFramework::IsBracedGuid(id)) << id;
    EXPECT_NE(requests[0].body.find("\"event.device_guid\":\"" + id + "\""), std::string::npos) << requests[0].body;
    EXPECT_EQ(lumaris::testing::ReadFile(file).substr(0, 38), id) << "stored for the next run";
}

TEST_F(FailurePost, EachFailingStepNamesItsCall) {
    struct Row {
        vantrel_error config, start, online;
        const char* api;
        const char* code;
    };
    const Row rows[] = {{6, 0, 0, "vantrel_setIngestConfig", "6"}, {0, 0, 9, "vantrel_online", "9"}};
    for (const Row& row : rows) {
        // Requests pile up in the server's log, so it is emptied for each row; otherwise the
        // second row would find two.
        server_.ClearLog();
        server_.Enqueue("/ingest", Answer::Status(200, "{}"));
        auto api = std::make_shared<FakeVantrelApi>();
        api->configResult = row.config;
        api->onlineResult = row.online;
        VantrelIngestWrapper wrapper(api);
        EXPECT_FALSE(wrapper.setVantrelConfigData(Config(), true));
        const auto requests = server_.RequestsFor("/ingest");
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_NE(requests[0].body.find(std::string("\"event.value\":\"") + row.api + "\""),
                  std::string::npos);
        EXPECT_NE(requests[0].body.find(std::string("\"qwi.sub_error_code\":\"") + row.code + "\""),
                  std::string::npos);
    }
}

TEST_F(FailurePost, AThrowingStartHasNoCodeAndTheStageEnvironmentGoesToTheStageHost) {
    struct ThrowingApi : FakeVantrelApi {
        // Throws in place of returning a code: the wrapper must turn this into a false answer, and
        // the event's sub error code is then an empty text.
        vantrel_error ingestStart(const std::string&, const std::string&, StatusCallback, Handle&) override {
            throw std::runtime_error("no storage");
        }
    };
    FixtureServer stage(FixtureServer::Scheme::Https, &pki_);
    stage.Enqueue("/ingest", Answer::Status(200, "{}"));
    // Production keeps its default host, which leads to server_, so an event sent to the wrong
    // host would be seen there.
    const IngestSettings settings{.stageHost = "ingest-stage.test"};
    // scope_ was built without the stage host, so the keys are made again, extended and given to
    // the scope before the wrapper runs.
    Json::Value keys = Keys();
    lumaris::testing::AddServiceHost(keys, "ingest-stage.test", stage);
    scope_.Update(keys);
    VantrelConfigData config = Config();
    config.environment = 1;
    VantrelIngestWrapper wrapper(std::make_shared<ThrowingApi>(), settings);
    EXPECT_FALSE(wrapper.setVantrelConfigData(config, false));
    EXPECT_TRUE(server_.RequestsFor("/ingest").empty());
    const auto requests = stage.RequestsFor("/ingest");
    ASSERT_EQ(requests.size(), 1u) << "stage host";
    EXPECT_NE(requests[0].body.find("\"qwi.sub_error_code\":\"\""), std::string::npos);
    EXPECT_NE(requests[0].body.find("\"environment\":\"stage\""), std::string::npos);
}

}  // namespace
