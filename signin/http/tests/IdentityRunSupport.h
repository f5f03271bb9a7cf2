/*
 * Lets tests drive a configured connector against a fake HTTP service and then inspect what it
 * sent, logged and recorded. SetUp clears state that outlives a single test (hooks, caches,
 * recorded events) and then publishes a config through the ZolLibFactory singleton. Connectors
 * come from that factory, so Configure has to run before Connector. Answers are scripted before a
 * call, and the requests and events it caused are read back afterwards. TearDown waits for
 * background status writes before it removes the clocks, config and caches they share a process
 * with.
 */
#pragma once
// The identity connector against the fake identity service: configuration on the service's origin,
// scripted answers, recorded requests and events.
#include <gtest/gtest.h>
#include <json/reader.h>

#include <algorithm>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "signin/base/LibraryVersion.h"
#include "signin/base/OrvexEndpointConfig.h"
#include "signin/base/ZolLibConfigInternal.h"
#include "signin/base/ZolLibFactory.h"
#include "signin/base/ZolOSUtils.h"
#include "signin/base/ZolPlatformErrorRegistry.h"
#include "signin/http/HttpRequest.h"
#include "signin/http/IdentityHooks.h"
#include "signin/http/TAVConnector.h"
#include "signin/platform/ZolTelemetryRecorder.h"
#include "signin/platform/tests/LogScope.h"
#include "signin/storage/StorageManager.h"
#include "signin/storage/ZoluHelper.h"
#include "signin/telemetry/SigninProviders.h"
#include "testing/fixtures/HttpProfile.h"
#include "testing/fixtures/IdentityServiceFixture.h"

namespace identity_tests {

using namespace orvex::zol::internal;
using lumaris::testing::FixtureServer;
using lumaris::testing::IdentityServiceFixture;
using lumaris::testing::LoggedRequest;
using lumaris::testing::ScriptedAnswer;

// The production endpoints with the identity and delegation hosts of the tests.
class HostEndpoints : public OrvexEndpointConfig {
public:
    explicit HostEndpoints(std::string host, std::string delegation = "")
        : host_(std::move(host)), delegation_(std::move(delegation)) {}
    std::string GetTavHost() const override { return host_; }
    std::string GetDelegationServiceHost() const override {
        // An empty delegation host falls through to the production one, so a test that must stay
        // local has to pass both hosts, as Configure does.
        return delegation_.empty() ? OrvexEndpointConfig::GetDelegationServiceHost() : delegation_;
    }

private:
    std::string host_;
    std::string delegation_;
};

inline ScriptedAnswer Answer(int status, const std::string& body, lumaris::testing::HeaderFields headers = {}) {
    ScriptedAnswer answer;
    answer.status = status;
    answer.body = body;
    answer.headers = std::move(headers);
    return answer;
}

// The service drops the connection in place of an answer, which the connector reports as status 7
// when it has no cached text to use.
inline ScriptedAnswer Dropped() {
    ScriptedAnswer answer;
    answer.drop = true;
    return answer;
}

// Header names (lower case) and values of a request, as a set.
inline std::set<std::pair<std::string, std::string>> HeaderSet(const LoggedRequest& request) {
    // Being a set, it ignores header order and merges identical pairs, while one name with two
    // different values stays as two entries.
    std::set<std::pair<std::string, std::string>> set;
    for (const auto& [name, value] : request.headers) {
        std::string lower = name;
        // The unsigned char parameter matters: std::tolower is undefined for negative values,
        // which a plain char above 127 can be.
        std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
        set.emplace(lower, value);
    }
    return set;
}

inline Json::Value ParseJson(const std::string& text) {
    Json::Value root;
    std::istringstream in(text);
    // The null last argument discards parser messages. Empty text leaves root null, and a field
    // read from it converts to 0, so a check for a value above 0 fails as it should.
    Json::parseFromStream(Json::CharReaderBuilder(), in, &root, nullptr);
    return root;
}

// The identity-status file of the test's console user, "" when there is none.
inline std::string StatusFileText() {
    std::vector<std::string> paths;
    // A failed lookup and an empty path list both give "". A path whose file does not exist does
    // too, since the stream then yields no characters.
    if (ZolOSUtils::GetTAVStatusFilePaths(paths) != 0 || paths.empty()) return {};
    std::ifstream in(paths.front(), std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The identity-status writes ("TAV_ACTIVE") done so far, once those started have ended.
inline size_t StatusWrites(const std::string& log) {
    // Status writes run in the background, so the count is taken after waiting for them; reading
    // the log sooner could miss a write already started.
    EXPECT_TRUE(ZoluHelper::ReleaseInstanceAndWait(30000));
    return signin_tests::LinesWith(log, "Update TAV status to file succeeded").size();
}

// A configured library against a fake identity service over plain HTTP.
class IdentityRun : public ::testing::Test {
protected:
    void SetUp() override {
        ResetIdentityHooks();
        InstallSigninProviders();
        TAVConnector::ClearAllCaches();
        ClearRecordedNetworkEvents();
        ClearRecordedIdentityHooks();
        ZolPlatformErrorRegistry::GetInstance()->GetFirstErrors(GetCurrentThreadId(), false);
        // Retries back off in units of one millisecond here, against the one second TearDown puts
        // back, so tests with dropped connections stay quick.
        testhooks::SetBackoffUnit(std::chrono::milliseconds(1));
        Configure();
    }
    void TearDown() override {
        ZoluHelper::ReleaseInstanceAndWait(30000);
        testhooks::SetBackoffUnit(std::chrono::seconds(1));
        // Empty functions take out the clocks a test may have installed, so a frozen time does not
        // carry over into the next test.
        testhooks::SetCacheClock({});
        testhooks::SetThrottleClock({});
        ZolLibFactory::GetInstance()->SetLibConfig(nullptr);
        ZolLibFactory::GetInstance()->SetAppRuntimeConfig(nullptr);
        TAVConnector::ClearAllCaches();
        StorageManager::ClearProxyCache();
    }
    void Configure(const std::string& clientId = "app-7", const std::string& secret = "sec-9",
                   const std::string& scope = "openid,profile", std::string host = "") {
        // An empty host means the fake service, so this method cannot produce a config without an
        // identity host; a test for that builds its own connector.
        if (host.empty()) host = service_.Origin();
        auto config = std::make_shared<ZolLibConfigInternal>(
            clientId, secret, scope, "app", "1.0", kZolLibVersion, "MAC", "13.4.0", 5,
            std::make_unique<HostEndpoints>(host, service_.Origin()), "stamp");
        ZolLibFactory::GetInstance()->SetLibConfig(config);
    }
    std::shared_ptr<IdentityMgtSystemConnector> Connector() {
        return ZolLibFactory::GetInstance()->CreateTAVConnector("", "", "");
    }
    void Script(const std::string& method, const std::string& path, std::vector<ScriptedAnswer> answers) {
        service_.Script(method, path, std::move(answers));
    }
    std::vector<LoggedRequest> Seen(const std::string& method, const std::string& path) const {
        return service_.RequestsFor(method, path);
    }
    std::vector<RecordedNetworkEvent> EventsOf(int32_t subType) {
        std::vector<RecordedNetworkEvent> found;
        // Matches are copied in recorded order, so the result stays valid after the recorded
        // events are cleared.
        for (auto& event : RecordedNetworkEvents())
            if (event.subType == subType) found.push_back(event);
        return found;
    }
    size_t StatusTriggers() const { return StatusWrites(log_.DefaultLog()); }
    std::string UserAgent() const { return ZolLibFactory::GetInstance()->GetLibConfig()->GetUserAgent(); }
    std::string LogText() const {
        std::ifstream in(log_.DefaultLog());
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }

    // Declared before the service, so it is built first and destroyed last, and the log scope
    // covers the service's whole life.
    signin_tests::LogScope log_{lumaris::testing::HttpProfileKeys()};
    IdentityServiceFixture service_{FixtureServer::Scheme::Http};
};

}  // namespace identity_tests
