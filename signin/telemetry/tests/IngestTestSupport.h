#pragma once
// The ingest manager against the in-process fake ingest service over verified HTTPS: a configured
// library whose ingest URL names the server, short waits, and events that carry a tag.
#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/value.h>

#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "signin/base/LibraryVersion.h"
#include "signin/base/OrvexEndpointConfig.h"
#include "signin/base/ZolLibConfigInternal.h"
#include "signin/base/ZolLibFactory.h"
#include "signin/http/TAVConnector.h"
#include "signin/platform/ThreadWrapper.h"
#include "signin/platform/ZolTelemetryPort.h"
#include "signin/platform/tests/LogScope.h"
#include "signin/storage/StorageManager.h"
#include "signin/telemetry/SigninProviders.h"
#include "signin/telemetry/ZolIngestContext.h"
#include "signin/telemetry/ZolIngestEvent.h"
#include "signin/telemetry/ZolIngestEventFilter.h"
#include "signin/telemetry/ZolIngestManager.h"
#include "signin/telemetry/ZolIngestTypes.h"
#include "testing/fixtures/HttpProfile.h"
#include "testing/fixtures/TestPki.h"
#include "testing/fixtures/ingest/FakeIngestServer.h"

namespace orvex::zol::internal::ingest_tests {

using lumaris::testing::FakeIngestServer;
using lumaris::testing::IngestAnswer;
using lumaris::testing::IngestRequest;

class TestEndpoints : public OrvexEndpointConfig {
public:
    TestEndpoints(std::string ingestUrl, std::string tavHost)
        : OrvexEndpointConfig(5), ingestUrl_(std::move(ingestUrl)), tavHost_(std::move(tavHost)) {}
    std::string GetIngestUrl() const override { return ingestUrl_; }
    std::string GetTavHost() const override { return tavHost_; }

private:
    std::string ingestUrl_;
    std::string tavHost_;
};

// An event carrying "test.tag" in its data; it can be special, or throw while being written.
class TaggedEvent : public ZolIngestEvent {
public:
    TaggedEvent(int32_t subType, std::string tag, bool special = false, bool throws = false)
        : ZolIngestEvent(IngestEventSubType(subType)), tag_(std::move(tag)), throws_(throws) {
        SetSpecial(special);
    }
    void GetEventInfoJson(Json::Value& data) override {
        if (throws_) throw std::runtime_error("unwritable");
        data["test.tag"] = tag_;
    }

private:
    std::string tag_;
    bool throws_;
};

inline std::shared_ptr<ZolIngestEvent> Event(const std::string& tag, int32_t subType = 400) {
    return std::make_shared<TaggedEvent>(subType, tag);
}
inline std::shared_ptr<ZolIngestEvent> Special(const std::string& tag, int32_t subType = 400) {
    return std::make_shared<TaggedEvent>(subType, tag, true);
}

inline Json::Value ParseJson(const std::string& text) {
    Json::Value root;
    std::istringstream in(text);
    Json::parseFromStream(Json::CharReaderBuilder(), in, &root, nullptr);
    return root;
}

// The tags of a posted body's events, in order ("" for an event without one).
inline std::vector<std::string> Tags(const IngestRequest& request) {
    std::vector<std::string> tags;
    const Json::Value root = ParseJson(request.body);
    for (const Json::Value& event : root["events"])
        tags.push_back(event["data"].isMember("test.tag") ? event["data"]["test.tag"].asString()
                                                         : "<" + event["data"]["event.subcategory"].asString() + " " +
                                                               event["data"]["zol.os_error_code"].asString() + ">");
    return tags;
}

inline std::vector<std::string> Range(const std::string& prefix, int from, int to) {
    std::vector<std::string> tags;
    for (int i = from; i < to; ++i) tags.push_back(prefix + std::to_string(i));
    return tags;
}

class IngestTest : public ::testing::Test {
protected:
    void SetUp() override {
        InstallSigninProviders();
        // The storage reads of each post report through this sink; kept out of these batches.
        SetZolTelemetrySink(nullptr);
        TAVConnector::ClearAllCaches();
        StorageManager::ClearProxyCache();
        testhooks::ResetIngestManager();
        testhooks::ResetSuccessCounter();
        ZolIngestTiming timing;
        timing.partialBatchWait = std::chrono::hours(1);
        timing.idleWait = std::chrono::hours(1);
        timing.monitorPeriod = std::chrono::hours(1);
        timing.cancelDelay = std::chrono::milliseconds(50);
        timing.postTimeoutSeconds = 30;
        timing.closingPostTimeoutSeconds = 10;
        timing.firstRetryWait = std::chrono::milliseconds(20);
        testhooks::SetIngestTiming(timing);
        // Events are identified by the user id alone, so a test can take it away.
        testhooks::SetIngestDeviceIdSource([] { return std::string(); });
        ZolIngestContext::GetInstance()->SetAuthIdFromUserProfileJson(R"({"authId":"U1"})");
        Configure(IngestUrl());
    }
    void TearDown() override {
        ZolIngestManager::Shutdown();
        testhooks::ResetIngestManager();
        testhooks::SetIngestTiming(ZolIngestTiming{});
        testhooks::ResetSuccessCounter();
        ZolLibFactory::GetInstance()->SetLibConfig(nullptr);
        TAVConnector::ClearAllCaches();
        StorageManager::ClearProxyCache();
        testhooks::SetIngestDeviceIdSource({});
        ZolIngestContext::GetInstance()->SetAuthIdFromUserProfileJson("{}");
        // Work a test started on detached threads (a status-file update after a token) ends with it.
        EXPECT_TRUE(threading::ThreadWrapper::WaitForDetached(std::chrono::seconds(60)));
    }
    std::string IngestUrl() const { return "https://127.0.0.1:" + std::to_string(server_.Port()) + "/ingest"; }
    void Configure(const std::string& ingestUrl, const std::string& tavHost = "https://127.0.0.1:1") {
        auto config = std::make_shared<ZolLibConfigInternal>("app-7", "sec-9", "openid,profile", "app", "1.0",
                                                             kZolLibVersion, "MAC", "13.4.0", 5,
                                                             std::make_unique<TestEndpoints>(ingestUrl, tavHost),
                                                             "stamp");
        ZolLibFactory::GetInstance()->SetLibConfig(config);
    }
    void SetTiming(void (*change)(ZolIngestTiming&)) {
        ZolIngestTiming timing = testhooks::GetIngestTiming();
        change(timing);
        testhooks::SetIngestTiming(timing);
    }
    // The requests once count have arrived; fails the test when they do not come.
    std::vector<IngestRequest> AwaitRequests(size_t count) {
        EXPECT_TRUE(server_.WaitForRequests(count, std::chrono::seconds(60))) << "waiting for " << count;
        return server_.Requests();
    }
    // Waits (bounded) until a log line holds the text; false when none came.
    bool AwaitLogLine(const std::string& text) const {
        for (int i = 0; i < 6000; ++i) {
            if (!LogLinesWith(text).empty()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    std::vector<std::string> LogLinesWith(const std::string& text) const {
        return signin_tests::LinesWith(log_.DefaultLog(), text);
    }

    signin_tests::LogScope log_{lumaris::testing::HttpProfileKeys()};
    FakeIngestServer server_{[] {
        FakeIngestServer::Options options;
        options.certificatePem = lumaris::testing::TestPki::Shared().Server().certificatePem;
        options.privateKeyPem = lumaris::testing::TestPki::Shared().Server().privateKeyPem;
        return options;
    }()};
};

}  // namespace orvex::zol::internal::ingest_tests
