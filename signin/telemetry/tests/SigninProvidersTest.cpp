// The factory's creators once the sign-in providers are installed.
#include <gtest/gtest.h>

#include "signin/base/LibraryVersion.h"
#include "signin/base/ZolLibConfigInternal.h"
#include "signin/base/ZolLibFactory.h"
#include "signin/http/IdentityHooks.h"
#include "signin/http/TAVConnector.h"
#include "signin/http/tests/IdentityRunSupport.h"
#include "signin/storage/StorageManager.h"
#include "signin/telemetry/SigninProviders.h"

namespace {

using namespace orvex::zol::internal;

// The host is all the test has to recognise in the connector's settings; everything else comes
// from the base class.
class HostEndpoints : public OrvexEndpointConfig {
public:
    std::string GetTavHost() const override { return "https://127.0.0.1:9"; }
};

TEST(SigninProviders, ConnectorSettingsTakeTheConfigurationForEmptyArguments) {
    InstallSigninProviders();
    ZolLibFactory* factory = ZolLibFactory::GetInstance();
    // With neither arguments nor a configuration the factory still returns a connector, but one
    // without settings.
    factory->SetLibConfig(nullptr);
    auto bare = factory->CreateTAVConnector("", "", "");
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->GetSettings(), nullptr);

    factory->SetLibConfig(std::make_shared<ZolLibConfigInternal>("cfg-client", "cfg-secret", "cfg-scope", "app", "1",
                                                                 kZolLibVersion, "MAC", "13.4.0", 5,
                                                                 std::make_unique<HostEndpoints>(), "stamp"));
    struct Case {
        std::string scope, clientId, secret;
        std::string wantScope, wantClient, wantSecret;
    };
    // Each argument falls back on its own: in the second row the given client id stays, while the
    // empty scope and secret come from the configuration.
    const Case cases[] = {
        {"", "", "", "cfg-scope", "cfg-client", "cfg-secret"},
        {"", "mine", "", "cfg-scope", "mine", "cfg-secret"},
        {"s", "c", "x", "s", "c", "x"},
    };
    for (const auto& c : cases) {
        auto connector = factory->CreateTAVConnector(c.scope, c.clientId, c.secret);
        ASSERT_TRUE(connector && connector->GetSettings());
        EXPECT_EQ(connector->GetSettings()->Scope, c.wantScope);
        EXPECT_EQ(connector->GetSettings()->ClientId, c.wantClient);
        EXPECT_EQ(connector->GetSettings()->ClientSecret, c.wantSecret);
        EXPECT_EQ(connector->GetSettings()->IdentityHost, "https://127.0.0.1:9");
    }
    EXPECT_TRUE(factory->CreateStorageManager(1));
    EXPECT_EQ(factory->CreateEndpointConfig()->GetTavTokenPath(), "/tav/token/v4");
    // The factory is a shared instance, so the configuration is removed before other tests use it.
    factory->SetLibConfig(nullptr);
}

}  // namespace

namespace {

TEST(SigninProviders, TheStatusTriggerWritesTheStatusFile) {
    signin_tests::LogScope log;
    // The order matters: the reset and clear come first, and the install then replaces the status
    // hook. Resetting afterwards would undo the install.
    ResetIdentityHooks();
    ClearRecordedIdentityHooks();
    InstallSigninProviders();
    // An empty file at the start shows that the text read later comes from the trigger.
    ASSERT_EQ(identity_tests::StatusFileText(), "");
    EXPECT_EQ(CallTriggerUpdateTAVStatus(), 0);
    EXPECT_EQ(identity_tests::StatusWrites(log.DefaultLog()), 1u);
    EXPECT_EQ(identity_tests::StatusFileText(), "TAV_ACTIVE");
    // No recorded trigger means that the installed provider took the call in place of the
    // recorder.
    EXPECT_EQ(RecordedIdentityHooks().statusTriggers, 0u);
    // The other hooks stay with their recorders.
    CallHandleTokenInvalidation();
    EXPECT_EQ(RecordedIdentityHooks().tokenInvalidations, 1u);
    ClearRecordedIdentityHooks();
}

}  // namespace
