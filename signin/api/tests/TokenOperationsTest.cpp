// Access, cached and continue tokens and token invalidation against the fake identity service.
#include "signin/api/tests/LibTestSupport.h"
#include "signin/base/ZolLibFactory.h"

namespace lib_tests {
namespace {

using lumaris::testing::kTavJumpTokenPath;
using lumaris::testing::kTavTokenPath;

// Configures the library for each test but signs nobody in. A fatal failure in SetUp keeps the
// test body from running.
class Tokens : public LibRun {
protected:
    void SetUp() override {
        LibRun::SetUp();
        Configure();
    }
};

// Without a principal the call ends before any request, yet it still returns a result object with
// an empty token. The cached variant reports 503 because connector status 44 lies just past the
// mapped range.
TEST_F(Tokens, NobodySignedInIsNotASuccess) {
    auto result = api_.TavAccessToken(false);
    EXPECT_EQ(result.GetStatus().value(), 218);
    ASSERT_NE(result.GetResult(), nullptr);
    EXPECT_TRUE(result.GetResult()->GetAccessToken().empty());
    EXPECT_EQ(Seen(kTavTokenPath), 0u);
    auto cached = api_.TavCachedAccessToken();
    EXPECT_EQ(cached.status.value(), 503);
    EXPECT_EQ(LinesWith("TavCachedAccessToken - Cached access token fetch status: TAVConnectorStatus:44").size(), 1u);
}

TEST_F(Tokens, SecondTokenComesFromTheCacheAndForceAsksAgain) {
    SignIn(DeviceToken("U1"));
    service_.Script("POST", kTavTokenPath, {Answer(200, TokenAnswer("AT1"))});
    auto first = api_.TavAccessToken(false);
    ASSERT_EQ(first.GetStatus().value(), 0);
    // A substring search, because this call returns text that contains the token; the cached call
    // below returns the bare token and is compared exactly.
    EXPECT_NE(first.GetResult()->GetAccessToken().find("AT1"), std::string::npos);
    EXPECT_EQ(api_.TavAccessToken(false).GetStatus().value(), 0);
    EXPECT_EQ(Seen(kTavTokenPath), 1u);
    auto cached = api_.TavCachedAccessToken();
    EXPECT_EQ(cached.status.value(), 0);
    EXPECT_EQ(cached.accessToken, "AT1");
    EXPECT_EQ(api_.TavAccessToken(true).GetStatus().value(), 0);
    // The unforced second call left the count at 1, so the cache answered it. Only the forced call
    // adds a request, although a valid token was still cached.
    EXPECT_EQ(Seen(kTavTokenPath), 2u);
    // One line for each of the three TavAccessToken calls, the one served from the cache included.
    // The next check makes sure that the token itself never reaches the log.
    EXPECT_EQ(LinesWith("TavAccessToken Status: Success").size(), 3u);
    EXPECT_TRUE(LinesWith("AT1").empty());
}

// The service refusing the device token clears the user's sign-in state.
TEST_F(Tokens, RefusedDeviceTokenClearsTheSignInState) {
    // Either error must have the full effect. Each pass signs in again and refills every place,
    // since the pass before has emptied them.
    for (const char* error : {"ride_OrvexID_acct_disabled", "access_denied"}) {
        SignIn(DeviceToken("U1"));
        // The first answer fills the access token cache, and the second refuses the forced call.
        service_.Script("POST", kTavTokenPath,
                        {Answer(200, TokenAnswer("AT1")), Answer(400, std::string("{\"error\":\"") + error + "\"}")});
        ASSERT_EQ(api_.TavAccessToken(false).GetStatus().value(), 0);
        StorageManager::Create(0, 1)->SaveOSUserGuid("os-user", {});
        ASSERT_TRUE(OsUserItemStored());
        InMemoryStorage::GetInstance()->SetPrincipal(DeviceToken("U1"));
        // Forced, because an unforced call would be answered from the cache and never meet the
        // refusal.
        auto forced = api_.TavAccessToken(true);
        EXPECT_EQ(forced.GetStatus().value(), 220) << error;
        EXPECT_TRUE(forced.GetResult()->GetAccessToken().empty());
        EXPECT_TRUE(StoredDeviceToken().empty()) << error;
        EXPECT_EQ(api_.TavCachedAccessToken().status.value(), 503);
        std::string token;
        // Asks a connector directly with the old device token. Through api_ the missing principal
        // alone would explain a failure, so that path cannot show that the cache itself was
        // emptied.
        auto connector = ZolLibFactory::GetInstance()->CreateTAVConnector("", "", "");
        EXPECT_EQ(connector->GetCachedAccessToken(DeviceToken("U1"), token), TAV_ERROR_GENERIC);  // caches emptied
        EXPECT_FALSE(OsUserItemStored());
        EXPECT_TRUE(InMemoryStorage::GetInstance()->GetPrincipal().empty());
        EXPECT_EQ(api_.GetPrincipal().GetStatus().value(), 218);
    }
}

// A jump is a request for more interaction, not a refusal: the answer keeps its token text, adds a
// workflow containing the jump address, and leaves the stored principal alone. Compare
// invalid_grant below, where the token text is emptied.
TEST_F(Tokens, JumpUrlHandlingKeepsTheTokenTextAndGivesTheWorkflow) {
    SignIn(DeviceToken("U1"));
    const std::string body =
        "{\"error\":\"interaction_required\",\"jump\":\"https://jump.example.test/j\",\"redirect_uri\":\"https://r.example.test/\"}";
    service_.Script("POST", kTavTokenPath, {Answer(400, body)});
    auto result = api_.TavAccessToken(true);
    EXPECT_EQ(result.GetStatus().value(), 317);
    ASSERT_NE(result.GetResult(), nullptr);
    EXPECT_FALSE(result.GetResult()->GetAccessToken().empty());
    EXPECT_NE(result.GetResult()->GetWorkflow().find("jump_url_handling_required"), std::string::npos);
    EXPECT_NE(result.GetResult()->GetWorkflow().find("https://jump.example.test/j"), std::string::npos);
    EXPECT_EQ(StoredDeviceToken(), DeviceToken("U1"));  // still signed in
}

TEST_F(Tokens, AnotherFailureEmptiesTheTokenText) {
    SignIn(DeviceToken("U1"));
    service_.Script("POST", kTavTokenPath, {Answer(400, "{\"error\":\"invalid_grant\"}")});
    auto result = api_.TavAccessToken(true);
    // Code 303 also appears as ErrorID in the single log line, so the caller's status and the log
    // agree.
    EXPECT_EQ(result.GetStatus().value(), 303);
    EXPECT_TRUE(result.GetResult()->GetAccessToken().empty());
    const auto lines = LinesWith("TavAccessTokenInternal Error in fetching Access Token");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("ErrorID=303"), std::string::npos);
}

// The token answer carries a device token for U2 while U1 is signed in. The new one has to replace
// the old in the store as part of the same successful call.
TEST_F(Tokens, ReplacedDeviceTokenIsStored) {
    SignIn(DeviceToken("U1"));
    service_.Script("POST", kTavTokenPath, {Answer(200, TokenAnswer("AT2", DeviceToken("U2")))});
    EXPECT_EQ(api_.TavAccessToken(true).GetStatus().value(), 0);
    EXPECT_EQ(StoredDeviceToken(), DeviceToken("U2"));
    EXPECT_EQ(LinesWith("HandleNewDeviceTokenStorage - save user principal status: 0, mapped status ZolStatusCode:0").size(),
              1u);
    EXPECT_TRUE(LinesWith("Error getting fresh device token").empty());
}

TEST_F(Tokens, ContinueToken) {
    // The first call lacks the second argument and the next one lacks the access token. Each is
    // refused with 5 before any request is sent, and each leaves one log line. Unlike
    // TavAccessToken, a failure here has no result object.
    auto missing = api_.TavContinueToken("AT", "", "", "", "");
    EXPECT_EQ(missing.GetStatus().value(), 5);
    EXPECT_EQ(missing.GetResult(), nullptr);
    EXPECT_EQ(api_.TavContinueToken("", "other", "", "", "").GetStatus().value(), 5);
    EXPECT_EQ(Seen(kTavJumpTokenPath), 0u);
    EXPECT_EQ(LinesWith("TavContinueToken - returned with ZolStatusCode:5").size(), 2u);

    service_.Script("POST", kTavJumpTokenPath, {Answer(200, "{\"jump\":\"https://jump.example.test/c\"}")});
    auto result = api_.TavContinueToken("AT", "other", "https://r.example.test/", "openid", "code");
    ASSERT_EQ(result.GetStatus().value(), 0);
    ASSERT_NE(result.GetResult(), nullptr);
    EXPECT_NE(result.GetResult()->GetContinueToken().find("https://jump.example.test/c"), std::string::npos);
    EXPECT_TRUE(result.GetResult()->GetExtra().empty());
    EXPECT_EQ(Seen(kTavJumpTokenPath), 1u);

    // Scripts a refusal for the same path, after the successful answer above. The exact status is
    // left open; what matters is that it is not 0 and that no result comes with it.
    service_.Script("POST", kTavJumpTokenPath, {Answer(400, "{\"error\":\"invalid_client\"}")});
    auto refused = api_.TavContinueToken("AT", "other", "", "", "");
    EXPECT_NE(refused.GetStatus().value(), 0);
    EXPECT_EQ(refused.GetResult(), nullptr);
}

// With false as the last argument the credentials live only in the process-wide cache. They can be
// read back at once, but are gone when the cache is cleared.
TEST_F(Tokens, ProxyCredentialsWithoutStoring) {
    EXPECT_EQ(api_.SetProxyCredentials("alice", "p", false).value(), 0);
    auto got = api_.GetProxyCredentials();
    ASSERT_EQ(got.GetStatus().value(), 0);
    EXPECT_EQ(got.GetResult()->GetUserName(), "alice");
    EXPECT_EQ(got.GetResult()->GetPassword(), "p");
    // Nothing was written: with the cache emptied there is nothing to read.
    StorageManager::ClearProxyCache();
    EXPECT_NE(api_.GetProxyCredentials().GetStatus().value(), 0);
    EXPECT_EQ(api_.GetProxyCredentials().GetResult(), nullptr);
    EXPECT_EQ(LinesWith("SetProxyCredentials - returned with : ").size(), 1u);
    // The operation is logged, but the user name must not be.
    EXPECT_TRUE(LinesWith("alice").empty());
}

TEST_F(Tokens, ProxyCredentialsStored) {
    EXPECT_EQ(api_.SetProxyCredentials("bob", "pw", true).value(), 0);
    // Emptying the cache forces the next read to go to the store, which proves that the
    // credentials were really written.
    StorageManager::ClearProxyCache();
    auto got = api_.GetProxyCredentials();
    ASSERT_EQ(got.GetStatus().value(), 0);
    EXPECT_EQ(got.GetResult()->GetUserName(), "bob");
    EXPECT_EQ(got.GetResult()->GetPassword(), "pw");
}

}  // namespace
}  // namespace lib_tests
