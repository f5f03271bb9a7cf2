/*
 * Checks how the library configuration settles its client identity, environment, endpoints and
 * user agent, and how it is built from an application's configuration. Make builds one directly
 * with fixed version and time values, so results can be compared exactly, while FromAppConfig
 * resolves the environment first. A further test pins the ownership of an endpoint configuration
 * that is passed in, and the last one the argument order of the application-side types.
 */
#include <gtest/gtest.h>

#include <regex>

#include "signin/base/OrvexServiceHosts.h"
#include "signin/base/ZolAppLibConfig.h"
#include "signin/base/ZolLibConfigInternal.h"
#include "signin/base/tests/EnvironmentTestSupport.h"
#include "testing/support/ProfileScope.h"
#include "ui/SigninRedirect.h"

namespace hosts = orvex::zol::internal::hosts;
using orvex::zol::ZolAppLibConfig;
using orvex::zol::internal::IOrvexEndpointConfig;
using orvex::zol::internal::kReferenceClientSecret;
using orvex::zol::internal::OrvexEndpointConfig;
using orvex::zol::internal::ZolLibConfigInternal;

namespace {

// Only the identity and the environment vary between tests. The null endpoint configuration makes
// the object create its own, and the fixed time keeps the user agent the same on each run.
std::unique_ptr<ZolLibConfigInternal> Make(const std::string& id, const std::string& secret, const std::string& scope,
                                           uint32_t environment) {
    return std::make_unique<ZolLibConfigInternal>(id, secret, scope, "OOBE", "2.1", "1.35.0.19", "MAC", "13.4.0",
                                                  environment, nullptr, "2024-05-01T10:20:30.123+0200");
}

// An endpoint configuration that counts its destruction.
class CountingEndpoints : public OrvexEndpointConfig {
public:
    // The base is built for environment 2 and only the identity host is overridden, so the other
    // hosts remain those of stage.
    explicit CountingEndpoints(int* destroyed) : OrvexEndpointConfig(2), destroyed_(destroyed) {}
    // Counts through the caller's pointer, so the counter has to outlive this object.
    ~CountingEndpoints() override { ++*destroyed_; }
    std::string GetTavHost() const override { return "https://given.example"; }

private:
    int* destroyed_;
};

}  // namespace

TEST(ZolLibConfigInternal, ClientIdentityAllOrDefaults) {
    lumaris::testing::ProfileScope profile;
    struct Case {
        std::string id, secret, scope;
        uint32_t environment;
        bool given;
    };
    // The three identity texts stand or fall together: with "app" and "sec" but no scope, the id
    // and secret are replaced by the defaults as well. The environment is kept either way.
    const Case cases[] = {
        {"", "", "", 2, false},          {"app", "sec", "", 2, false},     {"app", "", "openid", 5, false},
        {"", "sec", "openid", 1, false}, {"app", "sec", "openid", 1, true}, {"app", "sec", "openid", 2, true},
        {"app", "sec", "openid", 5, true},
    };
    for (const auto& c : cases) {
        auto config = Make(c.id, c.secret, c.scope, c.environment);
        EXPECT_EQ(config->GetClientId(), c.given ? c.id : "zol_refapp1");
        EXPECT_EQ(config->GetClientSecret(), c.given ? c.secret : kReferenceClientSecret);
        EXPECT_EQ(config->GetScope(), c.given ? c.scope : "openid,OrvexID");
        EXPECT_EQ(config->GetEnvironment(), c.environment);
    }
    // Checks only the shape, five groups of lower-case hexadecimal digits, so the value is not
    // repeated here.
    EXPECT_TRUE(std::regex_match(std::string(kReferenceClientSecret),
                                 std::regex("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}")));
    EXPECT_EQ(Make("", "", "", 2)->GetDefaultClientIds().size(), 5u);
}

TEST(ZolLibConfigInternal, EndpointsUserAgentAndRedirectOrigin) {
    lumaris::testing::ProfileScope profile;
    auto stage = Make("", "", "", 2);
    EXPECT_EQ(stage->GetTavHost(), hosts::kStageIdentity);
    EXPECT_EQ(stage->GetIngestUrl(), std::string(hosts::kStageIngest) + "/ingest");
    EXPECT_EQ(stage->GetDelegationServiceHost(), hosts::kStageDelegation);
    ASSERT_NE(stage->GetEndpointConfig(), nullptr);
    EXPECT_EQ(stage->GetEndpointConfig()->GetLogCollectionHost(), hosts::kStageLogCollection);
    // Development has no hosts of its own in these getters; it answers with those of stage.
    auto development = Make("", "", "", 1);
    EXPECT_EQ(development->GetTavHost(), stage->GetTavHost());
    EXPECT_EQ(development->GetIngestUrl(), stage->GetIngestUrl());
    EXPECT_EQ(development->GetDelegationServiceHost(), stage->GetDelegationServiceHost());
    EXPECT_EQ(Make("", "", "", 5)->GetTavHost(), hosts::kProductionIdentity);

    EXPECT_EQ(stage->GetUserAgent(), "ZOL Client/1.35.0.19 (MAC/13.4.0) [2024-05-01T10:20:30.123+0200]");
    EXPECT_EQ(stage->GetRedirectOrigin(), std::string("https://") + SigninRedirectOrigin::kDefaultHost);
}

TEST(ZolLibConfigInternal, GivenEndpointConfigIsUsedAndDeleted) {
    lumaris::testing::ProfileScope profile;
    int destroyed = 0;
    {
        // The configuration takes ownership through the unique_ptr. The inner block ends its life
        // while the counter still exists.
        ZolLibConfigInternal config("", "", "", "a", "1", "1.35.0.19", "MAC", "13.4.0", 5,
                                    std::make_unique<CountingEndpoints>(&destroyed));
        EXPECT_EQ(config.GetTavHost(), "https://given.example");
        // The configuration is for environment 5, yet the host is that of stage, because it is
        // asked of the given object, which was built for 2.
        EXPECT_EQ(config.GetDelegationServiceHost(), hosts::kStageDelegation);
        EXPECT_EQ(destroyed, 0);
    }
    // Exactly 1 shows that the object was deleted with its owner, and not twice.
    EXPECT_EQ(destroyed, 1);
}

TEST(ZolLibConfigInternal, FromAppConfigResolvesLikeConfiguring) {
    Json::Value extra(Json::objectValue);
    // The profile supplies the system version that the user agent has to show further down.
    extra["osVersion"] = "13.4.0";
    lumaris::testing::ProfileScope profile(extra);
    signin_base_tests::EnvVarScope variable("ZOL_ENVIRONMENT", "stg");
    struct Case {
        uint32_t given, resolved;
    };
    // The variable says "stg", but only 6 lets it decide and becomes 2. The others are normalised
    // without it: 3 gives 1, 4 gives 2, and 0 gives 5.
    for (const auto& c : {Case{6, 2}, Case{3, 1}, Case{4, 2}, Case{0, 5}, Case{5, 5}}) {
        ZolAppLibConfig app("OOBE", "2.1", "cid", "csecret", "openid", false, c.given, 0, false);
        auto config = ZolLibConfigInternal::FromAppConfig(app);
        EXPECT_EQ(config->GetEnvironment(), c.resolved) << c.given;
        EXPECT_EQ(config->GetClientId(), "cid");
        EXPECT_EQ(config->GetAppId(), "OOBE");
        EXPECT_EQ(config->GetAppVersion(), "2.1");
        // The cast is needed because the getter returns the interface, while the environment is
        // asked of the concrete class. It must hold the resolved number and not the given one, or
        // the hosts would not match the configuration.
        EXPECT_EQ(dynamic_cast<OrvexEndpointConfig*>(config->GetEndpointConfig())->GetEnvironment(), c.resolved);
        // The time is not fixed here, so only its form is checked: three digits of milliseconds
        // and an offset without a colon. regex_match has to cover the whole text, so anything
        // extra at either end fails.
        EXPECT_TRUE(std::regex_match(config->GetUserAgent(),
                                     std::regex(R"(ZOL Client/1\.35\.0\.19 \(MAC/13\.4\.0\) )"
                                                R"(\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d{4}\])")))
            << config->GetUserAgent();
    }
}

TEST(ZolLibConfigInternal, CreateEndpointConfigFollowsTheConfiguration) {
    lumaris::testing::ProfileScope profile;
    // Without a configuration to follow, production is chosen.
    EXPECT_EQ(orvex::zol::internal::CreateEndpointConfig(nullptr)->GetTavHost(), hosts::kProductionIdentity);
    auto stage = Make("", "", "", 2);
    EXPECT_EQ(orvex::zol::internal::CreateEndpointConfig(stage.get())->GetTavHost(), hosts::kStageIdentity);
    EXPECT_EQ(orvex::zol::internal::CreateEndpointConfig(stage.get())->GetLogCollectionHost(),
              hosts::kStageLogCollection);
}

TEST(ZolAppLibConfig, ConstructorOrder) {
    // The constructor stores what it is given. The environment stays 6 here, and is turned into a
    // real one only when FromAppConfig is called.
    ZolAppLibConfig app("id", "ver", "cid", "sec", "scope", true, 6, 1, true);
    EXPECT_EQ(app.AppID, "id");
    EXPECT_EQ(app.AppVersion, "ver");
    EXPECT_EQ(app.ClientID, "cid");
    EXPECT_EQ(app.ClientSecret, "sec");
    EXPECT_EQ(app.Scope, "scope");
    EXPECT_TRUE(app.ExternalBrowserClient.Enabled);
    // Enabling the external browser client does not copy the application's own client id "cid"
    // into it.
    EXPECT_EQ(app.ExternalBrowserClient.ClientID, "");
    EXPECT_EQ(app.Environment, 6u);
    EXPECT_EQ(app.ZolRunMode, 1);
    EXPECT_TRUE(app.Sandboxed);
    orvex::zol::ZolAppRuntimeConfig runtime("en_US", "Lumaris Installer", "2.1");
    EXPECT_EQ(runtime.AppLocale, "en_US");
    EXPECT_EQ(runtime.AppVersionForLocale, "2.1");
}
