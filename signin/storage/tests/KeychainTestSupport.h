#pragma once
// A keychain of its own for each test: a profile whose process home lies in a temporary folder, and a
// FakeKeychain over the file-backed store put in force for the test's life.
#include <json/value.h>

#include <memory>
#include <string>

#include "platform/keychain/FakeKeychain.h"
#include "platform/keychain/FileKeychain.h"
#include "signin/base/ZolLibFactory.h"
#include "signin/base/ZolPlatformErrorRegistry.h"
#include "signin/platform/ZolTelemetryRecorder.h"
#include "testing/support/ProfileScope.h"
#include "testing/support/TempDir.h"

namespace orvex::zol::internal::testsupport {

namespace kc = lumaris::platform::keychain;

class KeychainScope {
public:
    KeychainScope() {
        Json::Value extra(Json::objectValue);
        extra["processHome"] = profile.Root() + "/Users/me";
        profile.Update(extra);
        lumaris::testing::MakeDirs(Home());
        fake = std::make_shared<kc::FakeKeychain>(std::make_shared<kc::FileKeychain>());
        kc::SetCurrent(fake);
        testhooks::ResetKcOpsSyncro();
        ClearRecordedStorageEvents();
        ClearCountedStorageCallSuccesses();
        ZolPlatformErrorRegistry::GetInstance()->GetFirstErrors(GetCurrentThreadId(), false);
    }
    ~KeychainScope() {
        kc::SetCurrent(nullptr);
        testhooks::ResetKcOpsSyncro();
    }
    KeychainScope(const KeychainScope&) = delete;
    KeychainScope& operator=(const KeychainScope&) = delete;

    std::string Home() const { return profile.Root() + "/Users/me"; }
    std::string OperatingConfigs() const {
        return profile.Root() + "/Library/Application Support/Orvex/OperatingConfigs";
    }
    // The stored item as the keychain holds it (no fake scripts involved).
    bool Raw(const std::string& service, const std::string& account, kc::Match& match) {
        kc::Query query;
        query.service = service;
        query.account = account;
        query.returnData = query.returnAttributes = query.returnRef = true;
        std::vector<kc::Match> found;
        if (fake->Inner().ItemCopyMatching(query, found) != kc::errSecSuccess) return false;
        match = found.at(0);
        return true;
    }

    lumaris::testing::ProfileScope profile;
    std::shared_ptr<kc::FakeKeychain> fake;
};

}  // namespace orvex::zol::internal::testsupport
