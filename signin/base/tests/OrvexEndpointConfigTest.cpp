/*
 * Checks how an environment number selects the service origins and URL paths, and how the
 * signinServices profile setting replaces origins. The first tests compare complete sets of hosts,
 * gathered by HostsOf. The middle ones cover which origins count as loopback and what happens to
 * accepted and refused settings. The last one sends real requests to local servers to show that a
 * replaced origin is used and its certificate verified. A profile or log scope is set up before
 * each config that is meant to see its settings.
 */
#include <gtest/gtest.h>

#include "platform/http/Fetch.h"
#include "signin/base/OrvexEndpointConfig.h"
#include "signin/base/OrvexServiceHosts.h"
#include "signin/platform/tests/LogScope.h"
#include "testing/fixtures/FixtureServer.h"
#include "testing/fixtures/HttpProfile.h"
#include "testing/support/ProfileScope.h"

namespace hosts = orvex::zol::internal::hosts;
using orvex::zol::internal::IsLoopbackHttpsOrigin;
using orvex::zol::internal::OrvexEndpointConfig;

namespace {

// A default object has four empty strings, which is what the tests expect for an environment
// number without services.
struct Hosts {
    std::string tav, delegation, ingest, logCollection;
    bool operator==(const Hosts&) const = default;
};

// Goes through the public getters, so the ingest entry is a full URL with its path while the other
// three are bare origins.
Hosts HostsOf(const OrvexEndpointConfig& config) {
    return {config.GetTavHost(), config.GetDelegationServiceHost(), config.GetIngestUrl(),
            config.GetLogCollectionHost()};
}

std::string Ingest(const char* origin) {
    return std::string(origin) + "/ingest";
}

}  // namespace

TEST(OrvexEndpointConfig, HostsOfEachEnvironment) {
    lumaris::testing::ProfileScope profile;
    const Hosts stage{hosts::kStageIdentity, hosts::kStageDelegation, Ingest(hosts::kStageIngest),
                      hosts::kStageLogCollection};
    const Hosts development{hosts::kStageIdentity, hosts::kStageDelegation, Ingest(hosts::kStageIngest),
                            hosts::kDevelopmentLogCollection};
    const Hosts production{hosts::kProductionIdentity, hosts::kProductionDelegation,
                           Ingest(hosts::kProductionIngest), hosts::kProductionLogCollection};
    // Numbers 1, 2 and 5 have services; the rest must give empty strings and not fall back to
    // another environment. Development differs from stage in its log collection host alone.
    const std::pair<uint32_t, Hosts> cases[] = {
        {1, development}, {2, stage}, {5, production}, {3, {}}, {4, {}}, {0, {}}, {6, {}},
    };
    for (const auto& [environment, expected] : cases)
        EXPECT_TRUE(HostsOf(OrvexEndpointConfig(environment)) == expected) << environment;
    // A config built without a number behaves like environment 5.
    EXPECT_TRUE(HostsOf(OrvexEndpointConfig()) == production);
    EXPECT_NE(development.logCollection, stage.logCollection);
    for (const auto& [environment, expected] : cases) {
        for (const auto& origin : {expected.tav, expected.delegation, expected.logCollection})
            if (!origin.empty()) {
                EXPECT_EQ(origin.rfind("https://", 0), 0u) << origin;
            }
    }
}

TEST(OrvexEndpointConfig, PathsAreFixed) {
    lumaris::testing::ProfileScope profile;
    // Includes 3 and 9 to show that the paths don't depend on the environment being known, unlike
    // the hosts.
    for (uint32_t environment : {1u, 2u, 3u, 5u, 9u}) {
        OrvexEndpointConfig config(environment);
        EXPECT_EQ(config.GetLogCollectionPath(), "/qelvo/v1");
        EXPECT_EQ(config.GetTavTokenPath(), "/tav/token/v4");
        EXPECT_EQ(config.GetTavProfilePath(), "/tav/profile/v1");
        EXPECT_EQ(config.GetTavInvalidateTokenPath(), "/tav/invalidate_token/v1");
        EXPECT_EQ(config.GetTavInvalidateTokenV2Path(), "/tav/invalidate_token/v2");
        EXPECT_EQ(config.GetTavJumpTokenPath(), "/tav/jumptoken/v1");
        EXPECT_EQ(config.GetTavAuthorizePath(), "/tav/authorize/v3");
        EXPECT_EQ(config.GetTavLogoutPath(), "/tav/logout/v1");
    }
}

TEST(OrvexEndpointConfig, LoopbackOrigins) {
    const std::pair<const char*, bool> cases[] = {
        {"https://127.0.0.1:8443", true},   {"https://127.0.0.1", true},      {"https://[::1]:443", true},
        {"https://localhost:1", true},      {"https://localhost:65535", true}, {"http://127.0.0.1:8443", false},
        {"https://127.0.0.2:8443", false},  {"https://localhost.evil:1", false}, {"https://127.0.0.1:0", false},
        {"https://127.0.0.1:65536", false}, {"https://127.0.0.1:84a3", false}, {"https://127.0.0.1:8443/", false},
        {"https://127.0.0.1@evil:1", false}, {"https://[::1", false},          {"https://:8443", false},
        {"https://127.0.0.1:", false},      {"", false},                       {"https://[::2]:1", false},
    };
    for (const auto& [origin, expected] : cases) EXPECT_EQ(IsLoopbackHttpsOrigin(origin), expected) << origin;
}

TEST(OrvexEndpointConfig, SigninServicesReplaceOriginsInEveryEnvironment) {
    Json::Value services(Json::objectValue);
    services["identity"] = "https://127.0.0.1:1001";
    services["delegation"] = "https://[::1]:1002";
    services["ingest"] = "https://localhost:1003";
    services["logCollection"] = "https://127.0.0.1:1004";
    Json::Value extra(Json::objectValue);
    // The four origins sit in one object under this key, and the scope must exist before the
    // configs are built. Each service gets its own port, so a mix-up between two of them would
    // show.
    extra["signinServices"] = services;
    signin_tests::LogScope scope(extra);
    const Hosts expected{"https://127.0.0.1:1001", "https://[::1]:1002", "https://localhost:1003/ingest",
                         "https://127.0.0.1:1004"};
    for (uint32_t environment : {1u, 2u, 5u}) EXPECT_TRUE(HostsOf(OrvexEndpointConfig(environment)) == expected);
    // Replacement applies to environments that have services; number 3 stays empty even with all
    // four origins set.
    EXPECT_TRUE(HostsOf(OrvexEndpointConfig(3)) == Hosts{});
    // Accepted values leave no trace in the log, whereas refused ones do.
    EXPECT_TRUE(signin_tests::LinesWith(scope.DefaultLog(), "signinServices").empty());
}

// Three kinds of refusal: a host that isn't loopback, a number in place of a string, and plain
// http. Each falls back to the stage origin on its own, so the valid logCollection value beside
// them still takes effect.
TEST(OrvexEndpointConfig, OtherServiceValuesAreIgnoredWithOneLineEach) {
    Json::Value services(Json::objectValue);
    services["identity"] = "https://identity.elsewhere.example";
    services["delegation"] = 8443;
    services["ingest"] = "http://127.0.0.1:1003";
    services["logCollection"] = "https://127.0.0.1:1004";
    Json::Value extra(Json::objectValue);
    extra["signinServices"] = services;
    signin_tests::LogScope scope(extra);
    OrvexEndpointConfig config(2);
    EXPECT_EQ(config.GetTavHost(), hosts::kStageIdentity);
    EXPECT_EQ(config.GetDelegationServiceHost(), hosts::kStageDelegation);
    EXPECT_EQ(config.GetIngestUrl(), Ingest(hosts::kStageIngest));
    EXPECT_EQ(config.GetLogCollectionHost(), "https://127.0.0.1:1004");
    auto lines = signin_tests::LinesWith(scope.DefaultLog(), "signinServices");
    // One config and its four getter calls produce three lines, one for each refused value.
    ASSERT_EQ(lines.size(), 3u);
    for (const char* service : {"identity", "delegation", "ingest"}) {
        size_t count = 0;
        // The service name may appear in the log with plain or backslash-escaped quotes, so both
        // spellings are accepted. The whole condition adds 0 or 1, which counts a line once even
        // if it holds both.
        for (const auto& line : lines) count += line.find(std::string("\\\"") + service + "\\\"") != std::string::npos ||
                                                  line.find(std::string("\"") + service + "\"") != std::string::npos;
        EXPECT_EQ(count, 1u) << service;
    }
}

// Each service named by signinServices is reached over verified TLS; a server whose certificate
// another CA issued is refused.
TEST(OrvexEndpointConfig, RequestsReachTheNamedFixtureOverVerifiedTls) {
    using lumaris::testing::FixtureServer;
    FixtureServer server;  // the shared test CA's identity
    // Declared before the server that takes its address, so it is destroyed after that server.
    lumaris::testing::TestPki otherPki({}, "Other CA");
    FixtureServer stranger(FixtureServer::Scheme::Https, &otherPki);
    // Both servers answer the same paths, so a failure at the second one can't be blamed on a
    // missing route.
    for (FixtureServer* fixture : {&server, &stranger})
        for (const char* path : {"/tav/token/v4", "/tav/authorize/v3", "/ingest", "/qelvo/v1"})
            fixture->Route(path, [](const lumaris::testing::LoggedRequest&) {
                return lumaris::testing::Answer::Status(200, "ok");
            });

    struct Case {
        const char* service;
        std::string (*url)(const OrvexEndpointConfig&);
        const char* path;
    };
    // Every service is given a different path, which lets the request count below be checked per
    // service although one server handles them all. Lambdas without captures convert to the plain
    // function pointer in Case.
    const Case cases[] = {
        {"identity", [](const OrvexEndpointConfig& c) { return c.GetTavHost() + c.GetTavTokenPath(); },
         "/tav/token/v4"},
        {"delegation",
         [](const OrvexEndpointConfig& c) { return c.GetDelegationServiceHost() + c.GetTavAuthorizePath(); },
         "/tav/authorize/v3"},
        {"ingest", [](const OrvexEndpointConfig& c) { return c.GetIngestUrl(); }, "/ingest"},
        {"logCollection",
         [](const OrvexEndpointConfig& c) { return c.GetLogCollectionHost() + c.GetLogCollectionPath(); },
         "/qelvo/v1"},
    };
    for (const auto& c : cases) {
        for (FixtureServer* fixture : {&server, &stranger}) {
            // Starts from fresh keys on each pass, so exactly one service is redirected at a time.
            Json::Value extra = lumaris::testing::HttpProfileKeys();
            extra["signinServices"][c.service] = fixture->Origin();
            lumaris::testing::ProfileScope profile(extra);
            lumaris::platform::http::Request request;
            // Environment 5 normally points to the production hosts; the profile scope above has
            // to be active for the URL to lead to the fixture.
            request.url = c.url(OrvexEndpointConfig(5));
            auto result = lumaris::platform::http::Fetch(request);
            if (fixture == &server) {
                EXPECT_TRUE(result.status.Ok()) << c.service << ": " << result.status.text;
                EXPECT_EQ(result.response.status, 200) << c.service;
                EXPECT_EQ(server.RequestsFor(c.path).size(), 1u) << c.service;
            } else {
                EXPECT_FALSE(result.status.Ok()) << c.service;
                // A nonzero verify result ties the failure to the certificate check, as opposed to
                // a refused connection, for instance.
                EXPECT_NE(result.status.tlsVerifyResult, 0) << c.service << ": " << result.status.text;
                // The connection must end before any request is sent. The log covers all earlier
                // passes as well, so one leaked request would fail every later case.
                EXPECT_TRUE(stranger.Requests().empty()) << c.service;
            }
        }
    }
}
