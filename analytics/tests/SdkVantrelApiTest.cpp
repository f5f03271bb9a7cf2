// The installer's SDK road end to end: VantrelIngestWrapper over SdkVantrelApi, the real session
// and ingest instance, the installer's HTTP transport, and the fake ingest service over HTTPS.
#include <gtest/gtest.h>

#include <thread>

#include "analytics/SdkVantrelApi.h"
#include "analytics/VantrelIngestHttpHandler.h"
#include "analytics/VantrelIngestWrapper.h"
#include "testing/fixtures/HttpProfile.h"
#include "testing/fixtures/TestPki.h"
#include "testing/fixtures/ingest/FakeIngestServer.h"
#include "testing/support/ProfileScope.h"
#include "testing/support/TempDir.h"
#include "testing/support/Wait.h"
#include "vantrel/core/network/NetworkMonitor.h"
#include "vantrel/core/network/NetworkPoller.h"
#include "vantrel/ingest/main/IngestInstanceImpl.h"
#include "vantrel/ingest/session/SessionImpl.h"
#include "vantrel/service/ServiceRequests.h"

namespace {

using lumaris::testing::FakeIngestServer;
using lumaris::testing::IngestAnswer;
using namespace std::chrono_literals;

// Sends events through the wrapper, the SDK and the installer's HTTP transport to a local ingest
// server, then checks the requests that arrived. The fixture installs a session whose monitor
// reports online at every query, and a profile that points both ingest hosts at that server. The
// first test gives the wrapper a block of its own, because its end flushes the events and must
// come before the requests are read. The second calls the SDK adapter directly to check its result
// codes and its status callback.
class OnlineMonitor : public vantrel::NetworkMonitor {
public:
    // Lets go of the poller while this object is still an OnlineMonitor; after this destructor a
    // call to queryState() would no longer reach the override.
    ~OnlineMonitor() override { releasePoller(); }
    vantrel::NetworkState queryState() override { return vantrel::NetworkState::online; }

protected:
    bool startImpl() override { return true; }
    void stopImpl() override {}
};

class SdkRoad : public ::testing::Test {
protected:
    SdkRoad() : profile_(Keys()) {
        session_ = std::make_shared<vantrel::SessionImpl>(std::make_unique<OnlineMonitor>());
        vantrel::Session::install(session_);
    }
    ~SdkRoad() override {
        // The session is shut down first, while the HTTP handler, the server and the profile are
        // all still there.
        session_->shutdown();
        vantrel::Session::install(nullptr);
        VantrelIngestHttpHandler::destroyInstance();
    }
    Json::Value Keys() {
        Json::Value keys = lumaris::testing::HttpProfileKeys(pki_);
        // Stage and production go to the same port, so the requests arrive whichever environment
        // is configured.
        for (const char* host : {vantrel::service::ingest::kStageHost, vantrel::service::ingest::kProductionHost})
            keys["serviceHosts"][host] = "127.0.0.1:" + std::to_string(server_.Port());
        keys["processHome"] = home_.Path();
        return keys;
    }
    static VantrelConfigData Config() {
        VantrelConfigData config;
        config.configGuid = "5c1f0e2a-7b3d-4e6a-9f10-2d8c4b7a6e31";
        config.project = "brondelvix-marquest";
        config.apiKey = "brondelvix-marquest";
        return config;
    }
    // The instance the wrapper will get (a second start answers the same one), started first.
    vantrel::IngestInstanceImpl* StartFirst() {
        const VantrelConfigData config = Config();
        // Uses the same Config() as the wrapper will, so that the wrapper's own start finds this
        // instance.
        EXPECT_EQ(vantrel_setIngestConfig(config.configGuid.c_str(), 0, config.project.c_str(), config.apiKey.c_str(),
                                          0, 0, 0),
                  0);
        void* handle = nullptr;
        EXPECT_EQ(vantrel_ingest_start(Config().configGuid.c_str(), "{}", nullptr, &handle), 0);
        // The handle is the instance's own address, which lets the test look at its pipelines.
        return static_cast<vantrel::IngestInstanceImpl*>(handle);
    }
    static void WaitUntilOn(vantrel::IngestInstanceImpl* instance) {
        for (auto kind : {vantrel::ingest::PipelineKind::anon, vantrel::ingest::PipelineKind::meta})
            lumaris::testing::WaitUntil([&] { return instance->pipeline(kind).getState() == vantrel::State::On; },
                                        "the instance's pipelines to be on");
    }

    lumaris::testing::TestPki pki_{{vantrel::service::ingest::kStageHost, vantrel::service::ingest::kProductionHost}};
    // The lambda runs at once and reads pki_, so pki_ must be declared above. profile_ in turn
    // comes after server_ and home_, because Keys() reads the port and the path.
    FakeIngestServer server_{[this] {
        FakeIngestServer::Options options;
        options.certificatePem = pki_.Server().certificatePem;
        options.privateKeyPem = pki_.Server().privateKeyPem;
        return options;
    }()};
    lumaris::testing::TempDir home_;
    lumaris::testing::ProfileScope profile_;
    std::shared_ptr<vantrel::SessionImpl> session_;
};

TEST_F(SdkRoad, EventsReachTheIngestServiceGzippedWithTheKeyAndTheCommonAttributes) {
    vantrel::IngestInstanceImpl* instance = StartFirst();
    ASSERT_NE(instance, nullptr);
    {
        VantrelIngestWrapper wrapper(std::make_shared<analytics::SdkVantrelApi>());
        ASSERT_TRUE(wrapper.setVantrelConfigData(Config(), true));
        wrapper.addCommonAttributes({{"ui.view_type", "cli"}});
        EXPECT_TRUE(wrapper.sendIngestEvent({{"event.workflow", "Install"}, {"event.type", "start"}}, true));
        // An event without fields is turned down with false.
        EXPECT_FALSE(wrapper.sendIngestEvent({}, true));
        // Waits inside the block, so both pipelines are on before the wrapper's end flushes them.
        WaitUntilOn(instance);
    }  // flushed, then the SDK ended
    const auto requests = server_.Requests();
    ASSERT_FALSE(requests.empty());
    // Events may be spread over several requests, so the bodies are joined before searching and no
    // test rests on which request carries what.
    std::string bodies;
    for (const auto& request : requests) {
        EXPECT_EQ(request.method, "POST");
        EXPECT_EQ(request.path, "/ingest");
        EXPECT_EQ(request.Header("x-api-key"), "brondelvix-marquest");
        EXPECT_EQ(request.Header("content-type"), "application/json");
        EXPECT_TRUE(request.gzip) << "gzip bodies only";
        EXPECT_EQ(request.body.rfind("{\"events\":[", 0), 0u) << request.body;
        bodies += request.body;
    }
    EXPECT_NE(bodies.find("\"event.workflow\":\"Install\""), std::string::npos) << bodies;
    EXPECT_NE(bodies.find("\"ui.view_type\":\"cli\""), std::string::npos) << bodies;
    EXPECT_NE(bodies.find("\"init\""), std::string::npos) << "the Lifecycle init meta event: " << bodies;
    EXPECT_EQ(vantrel_ingest_flush(instance, nullptr, nullptr), 14) << "the SDK was ended";
}

TEST_F(SdkRoad, ARefusedStartComesBackAsItsCodeAndAStatusReachesTheCallback) {
    analytics::SdkVantrelApi api;
    // 7 is only a marker: a refused start must leave it as it is.
    analytics::VantrelApi::Handle handle = 7;
    EXPECT_EQ(api.ingestStart("a/b", "{}", nullptr, handle), 4);
    EXPECT_EQ(handle, 7u) << "unchanged";
    // The text 5 is valid JSON but not an object, and it is refused with another code than the id
    // with a slash above.
    EXPECT_EQ(api.ingestStart("sdk-road", "5", nullptr, handle), 2);

    // The callback holds these three by reference, so they must outlive the started instance;
    // exit() at the end runs while they still exist.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<vantrel_error> statuses;
    ASSERT_EQ(api.ingestStart("sdk-road", "{}",
                              [&](vantrel_error status) {
                                  std::lock_guard lock(mutex);
                                  statuses.push_back(status);
                                  changed.notify_all();
                              },
                              handle),
              0);
    EXPECT_NE(handle, 0u);
    {
        std::unique_lock lock(mutex);
        // The condition is tested under the lock before any waiting, so a status that came in
        // before this point is not missed.
        lumaris::testing::WaitOn(changed, lock, [&] { return !statuses.empty(); },
                                 "the first status callback of the started ingest instance");
        // Any of 25, 26 and 27 will do, so the test does not depend on which status comes first.
        EXPECT_GE(statuses[0], 25);
        EXPECT_LE(statuses[0], 27);
    }
    api.ingestRelease(handle);
    EXPECT_EQ(api.exit(), 0);
    // The handle still has its old value here, but once the SDK has ended a submit answers 14, as
    // the flush does in the test above.
    EXPECT_EQ(api.submitEvent(handle, "{}", true, false, false), 14);
}

}  // namespace
