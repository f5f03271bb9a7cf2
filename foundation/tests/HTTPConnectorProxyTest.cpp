// HTTPConnector behind a real squid proxy on 127.0.0.1 (skipped when squid is missing).
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "foundation/HTTPConnector.h"
#include "testing/fixtures/FixtureServer.h"
#include "testing/fixtures/HttpProfile.h"
#include "testing/fixtures/SquidProxy.h"
#include "testing/support/LogCapture.h"
#include "testing/support/ProfileScope.h"

namespace {

using lumaris::testing::Answer;
using lumaris::testing::FixtureServer;
using lumaris::testing::SquidProxy;
using namespace std::chrono_literals;

HTTPRequestInfo Get(const std::string& url) {
    HTTPRequestInfo request;
    request.url = url;
    request.method = "GET";
    request.timeoutSeconds = 15;
    return request;
}

// Shared by the Basic and NTLM suites. Each suite starts one squid for all its tests, while each
// test gets a fresh profile that names that squid as its proxy, plus its own log capture and
// response buffers.
class ProxyTestBase : public ::testing::Test {
protected:
    // When squid is unavailable the pointer stays null and nothing fails here; UseSquid asks again
    // and turns that into a skip for each test.
    static void StartSquid(std::unique_ptr<SquidProxy>& squid, SquidProxy::Options options) {
        if (!SquidProxy::Unavailable().empty()) return;
        squid = std::make_unique<SquidProxy>(options);
    }
    // The skip and the assertion return from this function only. SetUp does nothing after calling
    // it, and gtest does not run a test body once SetUp has skipped or failed fatally.
    void UseSquid(const std::unique_ptr<SquidProxy>& squid) {
        std::string why = SquidProxy::Unavailable();
        if (!why.empty()) GTEST_SKIP() << why;
        ASSERT_TRUE(squid && squid->Running()) << (squid ? squid->Error() : "");
        Json::Value keys = lumaris::testing::HttpProfileKeys();
        lumaris::testing::SetProxy(keys, squid->Url());
        profile_ = std::make_unique<lumaris::testing::ProfileScope>(keys);
    }
    // Access log lines that hold every text, once squid has written what it will.
    static size_t CountLines(const SquidProxy& squid, const std::vector<std::string>& texts, size_t atLeast) {
        // Reads the log anew on each call, since squid may write a line some time after the client
        // has its answer.
        auto count = [&] {
            size_t n = 0;
            for (const std::string& line : squid.AccessLog()) {
                bool all = true;
                for (const std::string& text : texts)
                    all = all && line.find(text) != std::string::npos;
                if (all) ++n;
            }
            return n;
        };
        auto deadline = std::chrono::steady_clock::now() + 10s;
        // Polls until enough lines are there or ten seconds have passed. Running out of time is no
        // failure here: the lower count is returned and the caller's comparison reports it.
        while (count() < atLeast && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(50ms);
        std::this_thread::sleep_for(300ms);  // a late extra line would show up now
        return count();
    }
    bool LogHolds(const std::string& text) const {
        for (const auto& line : log_.Lines()) {
            if (line.message.find(text) != std::string::npos) return true;
        }
        return false;
    }

    // Held by pointer because it can be built only in UseSquid, once the squid's address is known.
    std::unique_ptr<lumaris::testing::ProfileScope> profile_;
    lumaris::testing::LogCapture log_;
    HTTPHeaderMap headers_;
    std::string body_;
};

class BasicProxyTest : public ProxyTestBase {
protected:
    static void SetUpTestSuite() { StartSquid(squid_, {SquidProxy::Auth::Basic, "carol", "s3cret"}); }
    static void TearDownTestSuite() { squid_.reset(); }
    void SetUp() override { UseSquid(squid_); }
    // Static, since the suite hooks that start and reset the proxy are static too. Each derived
    // class has its own, so the two authentication schemes never share a squid.
    static std::unique_ptr<SquidProxy> squid_;
};
std::unique_ptr<SquidProxy> BasicProxyTest::squid_;

TEST_F(BasicProxyTest, StoredCredentialsOpenTheTunnel) {
    FixtureServer origin;
    origin.Enqueue("/list", Answer::Status(200, "<list/>"));
    HTTPConnector connector;
    // The domain is for NTLM only: Basic sends the bare user name.
    ASSERT_TRUE(connector.SetProxyCredentials("CORP\\carol", "s3cret"));
    EXPECT_EQ(connector.SendHTTPRequest(Get(origin.Url("/list")), headers_, body_), kHTTPSuccess);
    EXPECT_EQ(body_, "<list/>");
    EXPECT_TRUE(connector.LastResponseIsData());
    const std::string target = "127.0.0.1:" + std::to_string(origin.Port());
    // The blanks around the name matter: they match carol as a whole field, so a logged name that
    // still carried the CORP prefix would not count.
    EXPECT_EQ(CountLines(*squid_, {"TCP_TUNNEL/200", "CONNECT " + target, " carol "}, 1), 1u);
    // One denial comes before the tunnel: the first CONNECT is refused with 407 and the next one
    // is let through.
    EXPECT_EQ(CountLines(*squid_, {"TCP_DENIED/407", "CONNECT " + target}, 1), 1u);
    EXPECT_TRUE(LogHolds("Proxy Detected - Direct (https)"));
    EXPECT_TRUE(LogHolds("Proxy URL: 127.0.0.1:" + std::to_string(squid_->Port())));
    EXPECT_FALSE(LogHolds("s3cret"));
}

TEST_F(BasicProxyTest, PlainRequestIsAnsweredWithCredentials) {
    FixtureServer origin(FixtureServer::Scheme::Http);
    origin.Enqueue("/plain", Answer::Status(200, "plain"));
    HTTPConnector connector;
    ASSERT_TRUE(connector.SetProxyCredentials("carol", "s3cret"));
    EXPECT_EQ(connector.SendHTTPRequest(Get(origin.Url("/plain")), headers_, body_), kHTTPSuccess);
    EXPECT_EQ(body_, "plain");
    // The proxy answers the refused attempt itself, so the origin sees a single request even
    // though the proxy was asked more than once.
    EXPECT_EQ(origin.RequestCount(), 1u);
    EXPECT_FALSE(LogHolds("s3cret"));
}

TEST_F(BasicProxyTest, WrongPasswordEndsIn191AfterThreeAttempts) {
    FixtureServer origin;
    origin.Route("/x", [](const lumaris::testing::LoggedRequest&) { return Answer::Status(200, "no"); });
    HTTPConnector connector;
    ASSERT_TRUE(connector.SetProxyCredentials("carol", "wrong-password"));
    EXPECT_EQ(connector.SendHTTPRequest(Get(origin.Url("/x")), headers_, body_), kHTTPProxyAuthFailed);
    EXPECT_EQ(connector.GetLastHTTPStatus(), 407);
    // Tests of a suite share one squid and its access log, so the origin's port is part of the
    // search text to leave out lines of other tests.
    const std::string target = "CONNECT 127.0.0.1:" + std::to_string(origin.Port());
    EXPECT_EQ(CountLines(*squid_, {"TCP_DENIED/407", target}, 3), 3u);
    EXPECT_FALSE(LogHolds("wrong-password"));

    // Without a user name the second refusal ends it.
    FixtureServer other;
    HTTPConnector anonymous;
    EXPECT_EQ(anonymous.SendHTTPRequest(Get(other.Url("/x")), headers_, body_), kHTTPProxyAuthFailed);
    const std::string otherTarget = "CONNECT 127.0.0.1:" + std::to_string(other.Port());
    EXPECT_EQ(CountLines(*squid_, {"TCP_DENIED/407", otherTarget}, 2), 2u);
    // Neither origin may be reached. The first would have answered 200, so a tunnel opened by
    // mistake would show in the result as well.
    EXPECT_EQ(origin.RequestCount() + other.RequestCount(), 0u);
}

TEST_F(BasicProxyTest, OriginThatWantsCredentialsGetsOneMoreAttempt) {
    FixtureServer origin;
    origin.Route("/locked", [](const lumaris::testing::LoggedRequest&) {
        return Answer::Status(401, "locked").With("WWW-Authenticate", "Basic realm=\"origin\"");
    });
    HTTPConnector connector;
    ASSERT_TRUE(connector.SetProxyCredentials("carol", "s3cret"));
    // An origin's 401 comes back as the plain HTTP status, with its body, and not as a connector
    // code such as the one for failed proxy authentication.
    EXPECT_EQ(connector.SendHTTPRequest(Get(origin.Url("/locked")), headers_, body_), 401);
    EXPECT_EQ(body_, "locked");
    // The first request and one retry, after which the second 401 is accepted as the answer.
    EXPECT_EQ(origin.RequestsFor("/locked").size(), 2u);
    EXPECT_FALSE(connector.LastResponseIsData());
}

class NtlmProxyTest : public ProxyTestBase {
protected:
    static void SetUpTestSuite() { StartSquid(squid_, {SquidProxy::Auth::Ntlm, "", ""}); }
    static void TearDownTestSuite() { squid_.reset(); }
    void SetUp() override { UseSquid(squid_); }
    static std::unique_ptr<SquidProxy> squid_;
};
std::unique_ptr<SquidProxy> NtlmProxyTest::squid_;

TEST_F(NtlmProxyTest, DomainAccountAuthenticates) {
    FixtureServer origin;
    origin.Enqueue("/list", Answer::Status(200, "<list/>"));
    HTTPConnector connector;
    ASSERT_TRUE(connector.SetProxyCredentials("CORP\\alice", "pw-ntlm"));
    EXPECT_EQ(connector.SendHTTPRequest(Get(origin.Url("/list")), headers_, body_), kHTTPSuccess);
    EXPECT_EQ(body_, "<list/>");
    // The fake NTLM helper reports the account as domain, backslash, user.
    EXPECT_EQ(CountLines(*squid_, {"TCP_TUNNEL/200", "CORP", "\\", "alice"}, 1), 1u);
    EXPECT_FALSE(LogHolds("pw-ntlm"));
}

TEST_F(NtlmProxyTest, PlainRequestKeepsTheConnectionForTheHandshake) {
    FixtureServer origin(FixtureServer::Scheme::Http);
    origin.Enqueue("/list", Answer::Status(200, "<list/>"));
    HTTPConnector connector;
    ASSERT_TRUE(connector.SetProxyCredentials("CORP\\alice", "pw-ntlm"));
    // NTLM authenticates a connection and not a single request, so the steps of the handshake must
    // travel over the same proxy connection. A connector that reconnected between them would never
    // get past the 407.
    EXPECT_EQ(connector.SendHTTPRequest(Get(origin.Url("/list")), headers_, body_), kHTTPSuccess);
    EXPECT_EQ(body_, "<list/>");
    // A plain HTTP request is forwarded instead of tunnelled, so its log line reads TCP_MISS and
    // not TCP_TUNNEL.
    EXPECT_EQ(CountLines(*squid_, {"TCP_MISS/200", "CORP", "\\", "alice"}, 1), 1u);
}

}  // namespace
