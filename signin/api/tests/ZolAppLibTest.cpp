// Configuration, the gate, shutdown and the holder.
#include <stdlib.h>

#include <thread>

#include "signin/api/tests/LibTestSupport.h"
#include "signin/base/ZolLibConfigInternal.h"
#include "signin/base/ZolLibFactory.h"
#include "signin/http/IdentityHooks.h"
#include "signin/http/IdentityMgtSystemConnector.h"

#include <atomic>

namespace lib_tests {
namespace {

// Adds nothing to LibRun, and in particular does not configure the library. Each test starts with
// the gate closed and calls Configure() or SetConfig() itself where it needs to.
class AppLib : public LibRun {};

TEST_F(AppLib, GatedOperationsAnswerNotConfigured) {
    // This extra call is why GetPrincipal is expected to have two log lines below, while the other
    // operations have one.
    ASSERT_TRUE(api_.GetPrincipal().GetStatus() == make_error_code(static_cast<ZolStatusCode>(2)));
    struct Gated {
        const char* name;  // status line name; null: none
        // Reduces answers of different types to one pair. For the cached token, which has no
        // result object, a non-empty text counts as the payload.
        std::function<std::pair<int, bool>()> run;  // status, payload present
    };
    const Gated gated[] = {
        {"TavAccessToken", [&] { auto r = api_.TavAccessToken(false); return std::make_pair(r.GetStatus().value(), r.GetResult() != nullptr); }},
        {"TavContinueToken", [&] { auto r = api_.TavContinueToken("AT", "other", "", "", ""); return std::make_pair(r.GetStatus().value(), r.GetResult() != nullptr); }},
        {"GetPrincipal", [&] { auto r = api_.GetPrincipal(); return std::make_pair(r.GetStatus().value(), r.GetResult() != nullptr); }},
        {"ProcessAuthorizationResult", [&] {
             auto r = api_.ProcessAuthorizationResult(WorkflowResult("signin", "", "", "", "https://r/?code=c1"));
             return std::make_pair(r.GetStatus().value(), r.GetResult() != nullptr);
         }},
        {nullptr, [&] { auto r = api_.TavCachedAccessToken(); return std::make_pair(r.status.value(), !r.accessToken.empty()); }},
    };
    for (const Gated& op : gated) {
        auto [status, payload] = op.run();
        EXPECT_EQ(status, 2) << (op.name ? op.name : "TavCachedAccessToken");
        EXPECT_FALSE(payload);
    }
    EXPECT_TRUE(service_.Requests().empty());
    // Before configuration there is no application name, so the lines go to the default log and
    // not to the file that Log() names.
    const std::string log = scope_->LogFolder() + "/ZOLClient_default.log";
    for (const Gated& op : gated) {
        if (!op.name) continue;
        auto lines = signin_tests::LinesWith(log, std::string(op.name) + " Status: Not Configured");
        // Turning one side into std::string makes this compare the text; two char pointers would
        // compare addresses.
        ASSERT_EQ(lines.size(), op.name == std::string("GetPrincipal") ? 2u : 1u) << op.name;
        EXPECT_NE(lines[0].find("ErrorID=2"), std::string::npos) << lines[0];
        EXPECT_NE(lines[0].find("Component=zol-lib_ZolAppLib"), std::string::npos) << lines[0];
    }
    // The cached-token operation is refused like the others but writes no line, which is why its
    // name in the table is null.
    EXPECT_TRUE(signin_tests::LinesWith(log, "TavCachedAccessToken").empty());
}

TEST_F(AppLib, SecondSetConfigAnswersAlreadyConfigured) {
    auto first = api_.SetConfig(Config());
    EXPECT_EQ(first.GetStatus().value(), 0);
    ASSERT_NE(first.GetResult(), nullptr);
    EXPECT_EQ(first.GetResult()->GetValue(), 0);
    ZolAppLibConfig other = Config();
    other.AppID = "Other";
    // The second call answers 3 and leaves the first configuration in force, as the AppId check
    // shows. It still has a result with value 0, and it still logs the "succeeded" line, with the
    // rejected AppID.
    auto second = api_.SetConfig(other);
    EXPECT_EQ(second.GetStatus().value(), 3);
    ASSERT_NE(second.GetResult(), nullptr);
    EXPECT_EQ(second.GetResult()->GetValue(), 0);
    EXPECT_EQ(ZolLibFactory::GetInstance()->GetLibConfig()->GetAppId(), "RefApp");
    auto lines = signin_tests::LinesOf(Log());
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines[0].find("-------- Initializing session logs --------"), std::string::npos) << lines[0];
    EXPECT_EQ(LinesWith("SetConfig succeeded - SetConfig: ClientID=app-7, AppID=RefApp").size(), 1u);
    EXPECT_EQ(LinesWith("SetConfig succeeded - SetConfig: ClientID=app-7, AppID=Other").size(), 1u);
    EXPECT_TRUE(LinesWith("sec-9").empty());  // the secret is never logged
}

TEST_F(AppLib, EnvironmentResolution) {
    ::unsetenv("ZOL_ENVIRONMENT");
    struct Row {
        uint32_t given;
        uint32_t resolved;
    };
    // With no environment variable set, 1, 2 and 5 are kept, 3 becomes 1, 4 becomes 2, and 0, 6
    // and 7 end up as 5.
    const Row rows[] = {{1, 1}, {2, 2}, {3, 1}, {4, 2}, {5, 5}, {0, 5}, {7, 5}, {6, 5}};
    for (const Row& row : rows) {
        // Without this the next SetConfig would answer 3 and keep the environment of the row
        // before.
        ZolAppLib::Shutdown();
        ZolAppLibConfig config = Config();
        config.Environment = row.given;
        ASSERT_EQ(api_.SetConfig(config).GetStatus().value(), 0);
        EXPECT_EQ(ZolLibFactory::GetInstance()->GetLibConfig()->GetEnvironment(), row.resolved) << row.given;
    }
    ::setenv("ZOL_ENVIRONMENT", "STAGE", 1);
    ZolAppLib::Shutdown();
    ZolAppLibConfig config = Config();
    // Value 6 makes the library look at the environment variable. With STAGE set it resolves to 2,
    // where the table above got 5 for the same input. The variable is removed right after
    // SetConfig, so it has to be read during that call.
    config.Environment = 6;
    api_.SetConfig(config);
    ::unsetenv("ZOL_ENVIRONMENT");
    EXPECT_EQ(ZolLibFactory::GetInstance()->GetLibConfig()->GetEnvironment(), 2u);
    EXPECT_FALSE(LinesWith("SetConfig: Discovering environment").empty());
}

// Status 218 means that the call passed the gate and found nobody signed in, while 2 means that
// the gate stopped it. Following the two through Configure, ReInit and Configure shows the gate
// opening, closing and opening again.
TEST_F(AppLib, ShutdownClosesTheGateUntilTheNextSetConfig) {
    EXPECT_FALSE(api_.ReInit());  // nothing used since the last reset
    Configure();
    EXPECT_EQ(api_.GetPrincipal().GetStatus().value(), 218);
    EXPECT_TRUE(api_.ReInit());
    EXPECT_EQ(api_.GetPrincipal().GetStatus().value(), 2);
    EXPECT_EQ(ZolLibFactory::GetInstance()->GetLibConfig(), nullptr);
    Configure();
    EXPECT_EQ(api_.GetPrincipal().GetStatus().value(), 218);
}

TEST_F(AppLib, AHolderInUseOutlivesShutdown) {
    Configure();
    // This shared pointer keeps the old holder alive. Shutdown on the other thread only puts it
    // out of use for new callers: the join returns while the pointer is still held, so Shutdown
    // does not wait for it to be released.
    std::shared_ptr<ZolAppLib> held = ZolAppLib::GetInstance();
    std::thread other([] { ZolAppLib::Shutdown(); });
    other.join();
    EXPECT_TRUE(held->IsConfigured());
    EXPECT_FALSE(ZolAppLib::GetInstance()->IsConfigured());
    // Both holders exist at this point, so their addresses cannot be equal by reuse of memory.
    EXPECT_NE(held, ZolAppLib::GetInstance());
}

// These operations must work with the gate closed. Proxy credentials are stored and read back as
// usual, and the log lines land in the default log because no application name is known yet.
TEST_F(AppLib, UngatedOperationsRunBeforeConfiguration) {
    EXPECT_EQ(api_.SetAppRuntimeConfig(ZolAppRuntimeConfig("fr_FR", "", "")).value(), 0);
    EXPECT_EQ(api_.SetProxyCredentials("alice", "p", false).value(), 0);
    auto proxy = api_.GetProxyCredentials();
    ASSERT_EQ(proxy.GetStatus().value(), 0);
    EXPECT_EQ(proxy.GetResult()->GetUserName(), "alice");
    std::string internalUrl, externalUrl;
    // Without a configuration the connector has no settings: refused, but not by the gate.
    EXPECT_EQ(api_.GetTavSusiInternalExternalBrowserUrls(internalUrl, externalUrl), 5);
    api_.HandleTokenInvalidation();
    EXPECT_NE(api_.GetInMemoryStorage(), nullptr);
    const std::string log = scope_->LogFolder() + "/ZOLClient_default.log";
    EXPECT_EQ(signin_tests::LinesWith(log, "SetAppRuntimeConfig: AppLocale=fr_FR").size(), 1u);
    EXPECT_EQ(signin_tests::LinesWith(log, "HandleTokenInvalidation: invoked").size(), 1u);
}

// The factory creates objects through functions that the library installs during configuration.
// The test asks for each kind and checks that the shared ones are the same instances the library
// itself uses.
TEST_F(AppLib, TheLibraryInstallsTheFactorysCreators) {
    Configure();
    ZolLibFactory* factory = ZolLibFactory::GetInstance();
    EXPECT_NE(factory->CreateUserPrincipalManager(), nullptr);
    EXPECT_NE(factory->CreateUserPrincipalDao(), nullptr);
    EXPECT_NE(factory->CreateUserProfileDao(), nullptr);
    EXPECT_NE(factory->CreateStorageManager(1), nullptr);
    EXPECT_EQ(factory->GetCommonLib(), ZolCommonLib::GetInstance());
    EXPECT_EQ(factory->GetInMemoryStorage(), InMemoryStorage::GetInstance());
    auto helper = factory->GetZoluHelper();
    ASSERT_NE(helper, nullptr);
    // The configured name and version joined together, as in the log file name.
    EXPECT_EQ(helper->CallerName(), "RefApp9");
    // Only the client id is given here. The empty arguments fall back to the configuration, which
    // is why the secret is sec-9 and the scope is "openid,profile".
    auto connector = factory->CreateTAVConnector("", "other-client", "");
    ASSERT_NE(connector, nullptr);
    ASSERT_NE(connector->GetSettings(), nullptr);
    EXPECT_EQ(connector->GetSettings()->ClientId, "other-client");
    EXPECT_EQ(connector->GetSettings()->ClientSecret, "sec-9");
    EXPECT_EQ(connector->GetSettings()->Scope, "openid,profile");
    // The connector's hooks reach this library: a replaced device token is stored.
    EXPECT_EQ(CallHandleNewDeviceTokenStorage(DeviceToken("U7"), ""), 0);
    EXPECT_EQ(StoredDeviceToken(), DeviceToken("U7"));
    // The same hooks in the other direction: invalidation removes the token that the call above
    // stored.
    CallHandleTokenInvalidation();
    EXPECT_TRUE(StoredDeviceToken().empty());
}

// Operations on worker threads while the library is shut down and configured again: each sees a
// whole holder and factory (ASan) and answers either the gate or a real status.
TEST_F(AppLib, OperationsRaceShutdownAndConfiguration) {
    Configure();
    std::atomic<bool> stop{false};
    std::vector<std::thread> workers;
    for (int t = 0; t < 3; ++t) {
        // The thread number is copied because the loop variable changes and then goes away while
        // the workers still run. The stop flag is shared by reference and outlives them, since
        // they are joined below.
        workers.emplace_back([&, t] {
            while (!stop.load()) {
                ZolLibApi api;
                const int principal = api.GetPrincipal().GetStatus().value();
                // Nobody is signed in, so only two answers are possible: 2 while the gate is
                // closed and 218 while it is open. The cached token likewise gives 2 or 503.
                EXPECT_TRUE(principal == 2 || principal == 218) << principal;
                const int token = api.TavCachedAccessToken().status.value();
                EXPECT_TRUE(token == 2 || token == 503) << token;
                api.SetProxyCredentials("user" + std::to_string(t), "p", false);
                api.GetProxyCredentials();
            }
        });
    }
    // Each round closes the gate and opens it again under the running workers. The last step of
    // the last round is a SetConfig, so the library must be configured at the end.
    for (int i = 0; i < 40; ++i) {
        ZolLibApi api;
        api.ReInit();
        api.SetConfig(Config());
    }
    // Set before the joins, because the workers loop until they see it. They have to be finished
    // before TearDown dismantles the library and the profile.
    stop = true;
    for (auto& worker : workers) worker.join();
    EXPECT_TRUE(ZolAppLib::GetInstance()->IsConfigured());
}

}  // namespace
}  // namespace lib_tests
