// The communicator behind a real squid proxy on 127.0.0.1.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "download/engine/EngineLog.h"
#include "download/engine/HttpCommunicator.h"
#include "download/engine/tests/TestSupport.h"
#include "testing/fixtures/FixtureServer.h"
#include "testing/fixtures/HttpProfile.h"
#include "testing/fixtures/SquidProxy.h"
#include "testing/fixtures/TestPki.h"
#include "testing/support/ProfileScope.h"

namespace gde::DLEHTTPCommunicator {
namespace {

using lumaris::testing::FixtureServer;
using lumaris::testing::SquidProxy;
using lumaris::testing::TestPki;
using namespace std::chrono_literals;

// Repeatable digits for any size. The i / 97 term shifts the cycle of ten that i * 13 alone would
// give, so a range read from a wrong offset is more likely to show. Index 1 gives '3'; index 97
// gives (1261 + 1) % 10, so '2' where the plain cycle has '1'.
std::string Pattern(size_t size) {
    std::string text(size, '\0');
    for (size_t i = 0; i < size; ++i)
        text[i] = static_cast<char>('0' + (i * 13 + i / 97) % 10);
    return text;
}

// Runs an HttpCommunicator through squid. A test calls StartProxy first, which sets the profile
// and fills the holder's manager, then Bind, which hands that holder to a new communicator, and
// then reads.
class ProxyTest : public ::testing::Test {
protected:
    void SetUp() override {
        // An empty text means squid can run here; any other text becomes the reason for skipping
        // the test.
        std::string why = SquidProxy::Unavailable();
        if (!why.empty()) GTEST_SKIP() << why;
    }
    void TearDown() override { closeEngineLog(); }

    // Starts squid and points the profile's proxy settings at it.
    void StartProxy(SquidProxy::Options options) {
        squid_ = std::make_unique<SquidProxy>(options);
        ASSERT_TRUE(squid_->Running()) << squid_->Error();
        Json::Value keys = lumaris::testing::HttpProfileKeys();
        lumaris::testing::SetProxy(keys, squid_->Url());
        profile_ = std::make_unique<lumaris::testing::ProfileScope>(keys);
        // Made only after the proxy settings are in the profile.
        holder_.manager = std::make_shared<ProxyManager>();
    }

    // The user may carry a domain and a backslash in front. GreyfinDownload starts at 1 so that a
    // test can see the engine switch it off.
    HttpCommunicator& Bind(const std::string& url, const std::string& user, const std::string& password) {
        DownloadInput input;
        input.serverfullpath = url;
        input.preference.proxyUserName = user;
        input.preference.proxyPassword = password;
        input.preference.GreyfinDownload = 1;
        EXPECT_TRUE(preference_.interpretInput(input));
        holder_.preference = &preference_;
        comm_ = std::make_unique<HttpCommunicator>();
        CommunicatorTimings timings;
        timings.waitPass = 200ms;
        comm_->setTimings(timings);
        comm_->initialize(holder_, preference_);
        return *comm_;
    }

    // Adds what each call delivers, also the bytes that come with the last status, and returns at
    // the first status other than kReadMoreData. After 1000 passes it returns kReadMoreData, so a
    // read that never ends fails the test instead of hanging it.
    ReadStatus ReadAll(std::string& out) {
        std::string buffer(65536, '\0');
        for (int i = 0; i < 1000; ++i) {
            uint64_t n = 0;
            ReadStatus status = comm_->downloadRemainingData(buffer.data(), buffer.size(), n);
            out.append(buffer.data(), n);
            if (status != kReadMoreData) return status;
        }
        return kReadMoreData;
    }

    // Members are destroyed in reverse order: the communicator goes before the holder and the
    // preference it was given, and squid goes last.
    std::unique_ptr<SquidProxy> squid_;
    std::unique_ptr<lumaris::testing::ProfileScope> profile_;
    EnginePreference preference_;
    ProxyHolder holder_;
    std::unique_ptr<HttpCommunicator> comm_;
};

TEST_F(ProxyTest, BasicCredentialsOpenTheTunnel) {
    StartProxy({SquidProxy::Auth::Basic, "carol", "s3cret"});
    FixtureServer origin;
    const std::string content = Pattern(200000);
    origin.ServeFile("/pkg/file.bin", content);
    // A domain in front of the account is for NTLM only; Basic sends the bare user name.
    HttpCommunicator& comm = Bind(origin.Url("/pkg/file.bin"), "CORP\\carol", "s3cret");
    testing::EngineLogLines log;
    uint64_t size = 0;
    ASSERT_TRUE(comm.getRemoteFileSize(size)) << comm.getErrorInfo().message;
    EXPECT_EQ(size, content.size());
    // Both ends are included: 5000 to 104999 is 100000 bytes.
    ASSERT_TRUE(comm.initHttpDownload(5000, 104999));
    std::string got;
    EXPECT_EQ(ReadAll(got), kReadComplete)
        << comm.getErrorInfo().errorClass << " " << comm.getErrorInfo().errorCode << " "
        << comm.getErrorInfo().message;
    EXPECT_TRUE(got == content.substr(5000, 100000));
    // One request for the size and one for the range; the refused CONNECT does not reach the
    // origin.
    EXPECT_EQ(origin.RequestCount(), 2u);
    EXPECT_TRUE(squid_->WaitForAccessLog(
        {"TCP_TUNNEL/200", "CONNECT 127.0.0.1:" + std::to_string(origin.Port()), "carol"}, 10s));
    EXPECT_TRUE(squid_->WaitForAccessLog({"TCP_DENIED/407", "CONNECT"}, 10s));
    // Over HTTPS through an authenticating proxy the whole-read mode is switched off.
    EXPECT_EQ(preference_.preference.GreyfinDownload, 0);
    EXPECT_TRUE(
        log.has(kEngineInfo,
                "Switching GreyfinDownload to Off as we are downloading over HTTPS and proxy is available"));
}

TEST_F(ProxyTest, NtlmSendsDomainAndUser) {
    StartProxy({SquidProxy::Auth::Ntlm, "", ""});
    // With a plain HTTP origin squid forwards the request itself, so its log shows the 206 and not
    // a tunnel.
    FixtureServer origin(FixtureServer::Scheme::Http);
    const std::string content = Pattern(50000);
    origin.ServeFile("/f.bin", content);
    HttpCommunicator& comm = Bind(origin.Url("/f.bin"), "CORP\\alice", "pw");
    testing::EngineLogLines log;
    ASSERT_TRUE(comm.initHttpDownload(0, 49999));
    std::string got;
    EXPECT_EQ(ReadAll(got), kReadComplete)
        << comm.getErrorInfo().errorClass << " " << comm.getErrorInfo().errorCode << " "
        << comm.getErrorInfo().message;
    EXPECT_TRUE(got == content);
    // The fake NTLM helper reports the account as domain, backslash, user.
    EXPECT_TRUE(squid_->WaitForAccessLog({"TCP_MISS/206", "CORP", "\\", "alice"}, 10s));
    EXPECT_TRUE(
        log.has(kEngineTrace, "Inside checkAuthFailAndRetry: NTLM detected, acquired critical section"));
    EXPECT_TRUE(log.has(kEngineTrace, "Inside checkAuthFailAndRetry: Releasing NTLM critical section"));
    // The lock is free again.
    std::thread other([] { OOBEUtils::ScopedLock held(NtlmLock()); });
    other.join();
}

TEST_F(ProxyTest, WrongCredentialsEndInTheProxyClass) {
    StartProxy({SquidProxy::Auth::Basic, "carol", "s3cret"});
    FixtureServer origin;
    origin.ServeFile("/f.bin", Pattern(1000));
    HttpCommunicator& comm = Bind(origin.Url("/f.bin"), "carol", "wrong");
    // Setting up the download succeeds even with a wrong password; the refusal shows in the read.
    ASSERT_TRUE(comm.initHttpDownload(0, 99));
    std::string got;
    EXPECT_EQ(ReadAll(got), kReadError);
    EXPECT_TRUE(got.empty());
    EXPECT_EQ(comm.getErrorInfo().errorClass, ERROR_HTTP_PROXY_AUTHENTICATION_REQUIRED);
    EXPECT_EQ(comm.getErrorInfo().errorCode, 407);
    // The proxy refused the tunnel, so the origin saw no request.
    EXPECT_EQ(origin.RequestCount(), 0u);
    uint64_t size = 0;
    EXPECT_FALSE(comm.getRemoteFileSize(size));
    EXPECT_EQ(comm.getErrorInfo().errorClass, ERROR_HTTP_PROXY_AUTHENTICATION_REQUIRED);
}

}  // namespace
}  // namespace gde::DLEHTTPCommunicator
