#pragma once
// The user-content service for engagement tests: an HTTPS fixture server that plays the production
// and stage hosts (through the profile's serviceHosts), a profile with a known system version, and
// the telemetry events sent since the fixture began.
#include <json/value.h>

#include <string>
#include <vector>

#include "analytics/IngestWrapper.h"
#include "testing/fixtures/FixtureServer.h"
#include "testing/fixtures/HttpProfile.h"
#include "testing/fixtures/TestPki.h"
#include "testing/support/ProfileScope.h"
#include "ui/engagement/EngagementSettings.h"
#include "ui/engagement/tests/FakeEngagementHost.h"

class UserContentFixture {
public:
    static constexpr const char* kHost = "ucs.services.orvex.io";
    static constexpr const char* kStageHost = "stage-ucs.services.orvex.io";

    UserContentFixture() : pki_({kHost, kStageHost}), server_(lumaris::testing::FixtureServer::Scheme::Https, &pki_) {
        Json::Value keys = lumaris::testing::HttpProfileKeys(pki_);
        lumaris::testing::AddServiceHost(keys, kHost, server_);
        lumaris::testing::AddServiceHost(keys, kStageHost, server_);
        keys["osVersion"] = "13.4.0";
        keys["architecture"] = "x86_64";
        profile_.Update(keys);
        IngestWrapper::destroyInstance();
    }
    ~UserContentFixture() { IngestWrapper::destroyInstance(); }

    lumaris::testing::FixtureServer& Server() { return server_; }
    lumaris::testing::ProfileScope& Profile() { return profile_; }
    static std::vector<IngestWrapper::Attributes> Events() { return IngestWrapper::getInstance()->sentEvents(); }
    // The events of one subcategory.
    static std::vector<IngestWrapper::Attributes> Events(const std::string& subcategory) {
        std::vector<IngestWrapper::Attributes> out;
        for (auto& e : Events())
            if (e["event.subcategory"] == subcategory) out.push_back(e);
        return out;
    }

private:
    lumaris::testing::ProfileScope profile_;
    lumaris::testing::TestPki pki_;
    lumaris::testing::FixtureServer server_;
};
