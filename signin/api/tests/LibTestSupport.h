/*
 * Runs the library in-process against a scripted identity service, with its settings and stores in
 * a private profile. A test derives from LibRun, whose SetUp points the profile at the service and
 * clears state left in the process; it then calls Configure(), optionally SignIn(), scripts
 * answers and calls api_. The free functions build the tokens and JSON bodies that the scripts and
 * checks share. Library state is shared by the whole process, so TearDown has to undo it while the
 * profile still exists.
 */
#pragma once
// The library's public operations against the fake identity service (HTTPS, named by the profile's
// signinServices) over the real stores of a private profile.
#include <gtest/gtest.h>
#include <json/value.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/json/ReadJson.h"
#include "signin/api/ZolLibApi.h"
#include "signin/http/HttpRequest.h"
#include "signin/http/TAVConnector.h"
#include "signin/platform/Encoding.h"
#include "signin/platform/ZolTelemetryRecorder.h"
#include "signin/platform/tests/LogScope.h"
#include "signin/storage/DataStorage.h"
#include "signin/storage/InMemoryStorage.h"
#include "signin/storage/StorageItemNames.h"
#include "signin/storage/StorageManager.h"
#include "signin/storage/UserPrincipalManager.h"
#include "signin/storage/ZoluHelper.h"
#include "testing/fixtures/HttpProfile.h"
#include "testing/fixtures/IdentityServiceFixture.h"

namespace lib_tests {

using namespace orvex::zol;
using namespace orvex::zol::internal;
using lumaris::testing::IdentityServiceFixture;
using lumaris::testing::LoggedRequest;
using lumaris::testing::ScriptedAnswer;

// A device token whose payload names the user.
inline std::string DeviceToken(const std::string& userId) {
    // Only the middle of the three dot-separated parts carries data; "h" and "s" just fill the
    // header and signature places. The same user id gives the same text each time, so tests can
    // compare whole tokens.
    const std::string payload = "{\"device_id\":\"dev\",\"user_id\":\"" + userId + "\",\"id\":\"i\",\"client_id\":\"c\"}";
    return "h." + Base64UrlEncode(reinterpret_cast<const unsigned char*>(payload.data()), payload.size(), false) +
           ".s";
}

inline ScriptedAnswer Answer(int status, const std::string& body) {
    ScriptedAnswer answer;
    answer.status = status;
    answer.body = body;
    return answer;
}

// Without a device token the body has just the access token and its lifetime. With one it also
// names a user, which is how a test makes the service replace the stored device token. The texts
// are inserted unescaped, so they must not contain quotes or backslashes.
inline std::string TokenAnswer(const std::string& accessToken, const std::string& deviceToken = "") {
    std::string body = "{\"access_token\":\"" + accessToken + "\",\"expires_in\":3600000";
    if (!deviceToken.empty())
        body += ",\"device_token\":\"" + deviceToken + "\",\"userId\":\"U1\",\"email\":\"u@example.test\"";
    return body + "}";
}

}  // namespace lib_tests
namespace signin_tests {
// The outcome of ReadJson is dropped, so unreadable text does not fail the test by itself.
inline Json::Value ParseJsonText(const std::string& text) {
    Json::Value root;
    lumaris::platform::ReadJson(text, root);
    return root;
}
}  // namespace signin_tests
namespace lib_tests {

// Both service entries name the one fixture, so its request log sees traffic for either. Tests may
// change the returned keys before building a scope from them.
inline Json::Value ServiceKeys(const IdentityServiceFixture& service) {
    Json::Value keys = lumaris::testing::HttpProfileKeys();
    Json::Value services(Json::objectValue);
    services["identity"] = service.Origin();
    services["delegation"] = service.Origin();
    keys["signinServices"] = services;
    return keys;
}

class LibRun : public ::testing::Test {
protected:
    void SetUp() override {
        // The scope comes first so that the resets below already run under the private profile.
        // They clear what an earlier test in the same process may have left: the shutdown flag,
        // the holder and the connector caches.
        scope_ = std::make_unique<signin_tests::LogScope>(ServiceKeys(service_));
        HttpRequest::ResetShutdown();
        ZolAppLib::Shutdown();
        TAVConnector::ClearAllCaches();
        InstallTelemetryRecorder();
        ClearRecordedStorageEvents();
    }
    void TearDown() override {
        // Status-file writes started by the test end inside its scope.
        ZoluHelper::ReleaseInstanceAndWait(30000);
        ZolAppLib::Shutdown();
        TAVConnector::ClearAllCaches();
        ZolCommonLib::GetInstance()->SetExternalBrowserClient({});
        // Last, because the steps above may still use the profile that this scope provides.
        scope_.reset();
    }
    // Other checks rely on these values: "RefApp" and "9" form the log file name, app-7 appears as
    // client id in URLs and log lines, and sec-9 is searched for in the log.
    ZolAppLibConfig Config(const std::string& extClientId = "", const std::string& extSecret = "") const {
        ZolAppLibConfig config("RefApp", "9", "app-7", "sec-9", "openid,profile", false, 5, 0, false);
        config.ExternalBrowserClient.ClientID = extClientId;
        config.ExternalBrowserClient.ClientSecret = extSecret;
        return config;
    }
    void Configure(const std::string& extClientId = "", const std::string& extSecret = "") {
        // A failed ASSERT leaves this helper but not the test that called it; the same holds for
        // SignIn().
        ASSERT_EQ(api_.SetConfig(Config(extClientId, extSecret)).GetStatus().value(), 0);
    }
    // A principal stored as a sign-in leaves it.
    void SignIn(const std::string& deviceToken) {
        ASSERT_EQ(UserPrincipalManager::Create()->SavePrincipal(deviceToken, "", false, "{}"), 0);
    }
    std::string StoredDeviceToken() {
        PrincipalMgrOperationStatus status = 0;
        // Reads through a newly created manager. No principal and an empty device token both come
        // back as an empty string.
        auto principal = UserPrincipalManager::Create()->GetUserPrincipal(status);
        return principal ? principal->GetDeviceToken() : std::string();
    }
    bool OsUserItemStored() {
        std::string data;
        auto storage = DataStorage::Create(0, 0, 0);
        // A failed read, a missing store and an empty item all count as not stored.
        return storage && storage->Get(kOsUserGuidService, kOsUserGuidAccount, data, nullptr, {}) == 0 && !data.empty();
    }
    // Counts POST and GET requests over the whole life of service_. A test that makes several
    // rounds has to compare differences.
    size_t Seen(const std::string& path) const { return service_.RequestsFor("POST", path).size() + service_.RequestsFor("GET", path).size(); }
    std::string Log() const { return scope_->LogFolder() + "/ZOLClient_RefApp9.log"; }
    std::vector<std::string> LinesWith(const std::string& text) const { return signin_tests::LinesWith(Log(), text); }

    // Declared before scope_, so it is destroyed after it. SetUp needs it already running, because
    // the profile keys contain its address.
    IdentityServiceFixture service_;
    std::unique_ptr<signin_tests::LogScope> scope_;
    ZolLibApi api_;
};

}  // namespace lib_tests
