/*
 * Starts local HTTPS servers for identity, delegation and CDN, writes a profile that sends the
 * sign-in code to them, and offers short helpers for scripted answers and sent events.
 * SigninServices holds the servers and the profile scope, which is enough for tests that run a
 * separate process. ProfileBench adds a configuration and a UserProfileCore that reads its proxy
 * credentials and time from members the test can change. Both depend on member order, because
 * later members use earlier ones while they are being built.
 */
#pragma once
// What the sign-in class tests share: a profile whose identity, delegation and CDN services are
// local fixtures, a configuration, and a profile object on a clock the test moves.
#include <json/value.h>

#include <atomic>
#include <memory>
#include <string>

#include "analytics/IngestWrapper.h"
#include "installer/config/ConfigXml.h"
#include "installer/signin/UserProfileCore.h"
#include "testing/fixtures/FixtureServer.h"
#include "testing/fixtures/HttpProfile.h"
#include "testing/fixtures/IdentityServiceFixture.h"
#include "testing/fixtures/TestPki.h"
#include "testing/support/ProfileScope.h"

namespace signin_test {

constexpr const char* kCdnHost = "cdn.services.orvex.io";

inline lumaris::testing::ScriptedAnswer Json200(const std::string& body) {
    lumaris::testing::ScriptedAnswer answer;
    answer.body = body;
    answer.headers.emplace_back("Content-Type", "application/json");
    return answer;
}

// Unlike Json200 this sets no Content-Type, even when a JSON body is given.
inline lumaris::testing::ScriptedAnswer Status(int status, const std::string& body = {}) {
    lumaris::testing::ScriptedAnswer answer;
    answer.status = status;
    answer.body = body;
    return answer;
}

// The ingest events carrying the field with that value, in order.
inline std::vector<IngestWrapper::Attributes> EventsWith(const std::string& field, const std::string& value) {
    // The events are copied, so callers may index them freely. The event list belongs to a
    // process-wide instance, and callers look at the last match.
    std::vector<IngestWrapper::Attributes> out;
    for (const auto& event : IngestWrapper::getInstance()->sentEvents()) {
        auto it = event.find(field);
        if (it != event.end() && it->second == value) out.push_back(event);
    }
    return out;
}

// Members are built in the order they are declared: the certificates first, as both servers take
// their address, and scope_ last, as Keys() asks the running servers for their origins.
class SigninServices {
public:
    SigninServices()
        : pki_({kCdnHost}),
          identity_(lumaris::testing::FixtureServer::Scheme::Https, &pki_),
          cdn_(lumaris::testing::FixtureServer::Scheme::Https, &pki_),
          scope_(Keys()) {}

    // Also called from the constructor before scope_ exists, so it must not touch scope_. Each
    // call builds a new value that a test can extend and pass to scope_.Update().
    Json::Value Keys() {
        Json::Value keys = lumaris::testing::HttpProfileKeys(pki_);
        lumaris::testing::AddServiceHost(keys, kCdnHost, cdn_);
        keys["signinServices"]["identity"] = identity_.Origin();
        keys["signinServices"]["delegation"] = identity_.Origin();
        return keys;
    }

    lumaris::testing::TestPki pki_;
    lumaris::testing::IdentityServiceFixture identity_;
    lumaris::testing::FixtureServer cdn_;
    lumaris::testing::ProfileScope scope_;
};

// Services, configuration and a profile on the test's clock.
class ProfileBench : public SigninServices {
public:
    // The callbacks read the members at each call, so a test can move clock_ after construction.
    // profile_ is declared last and is therefore destroyed before the members it refers to.
    ProfileBench()
        : profile_(UserProfileCore::Context{&config_, [this] { return std::make_pair(proxyUser_, proxyPassword_); },
                                            [] { return std::string("en_US"); }, [this] { return clock_.load(); }}) {
        config_.setEnvironment("PROD");
        IngestWrapper::getInstance();
    }

    ConfigXml config_;
    std::string proxyUser_, proxyPassword_;
    std::atomic<int64_t> clock_{1'800'000'000};
    UserProfileCore profile_;
};

}  // namespace signin_test
