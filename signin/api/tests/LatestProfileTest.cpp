// The latest-profile operation against the fake identity service.
#include <json/value.h>

#include "platform/json/ReadJson.h"
#include "signin/api/tests/LibTestSupport.h"
#include "signin/platform/UrlEncode.h"
#include "testing/support/LoopbackPort.h"

namespace lib_tests {
namespace {

using lumaris::testing::kTavInvalidateTokenPath;
using lumaris::testing::kTavInvalidateTokenV2Path;
using lumaris::testing::kTavProfilePath;
using lumaris::testing::kTavTokenPath;

// Tests compare this text byte for byte with the profile JSON in the answer, so the library has to
// pass the service's body through unchanged.
const std::string kProfile = R"({"userId":"U1@OrvexID","email":"u@example.test"})";

// The id fills the first two arguments, so one value such as "signin_user" is enough to pick the
// operation. The trigger code in the URL is the same for every id and the tests do not depend on
// it.
std::unique_ptr<WorkflowResult> Mocked(const std::string& id) {
    return std::make_unique<WorkflowResult>(id, id, "1", "MOCKED_WORKFLOW", "zol_lib://workflow_result?trigger_code=x");
}
// A result as an embedded page leaves it, with an authorization code in the URL. It takes no
// arguments, so a table row can name the function itself where other rows need a lambda.
std::unique_ptr<WorkflowResult> PageResult() {
    return std::make_unique<WorkflowResult>("susi_auth_workflow", "i1", "1", "EMBEDDED_BROWSER_AUTH_WORKFLOW",
                                            "https://127.0.0.1/?code=c1");
}

// A flat copy of the two-level answer. The status is the outer error code; the other fields come
// from the inner result, whose own status becomes the type. The two are independent: a jump
// failure, for example, has status 317 and type 0.
struct Outcome {
    int status;
    int type;
    std::string message;
    std::string profile;
    int64_t refresh;
};

// ASSERT macros need a void function, so the null checks here use EXPECT and then carry on with
// fallback values. A missing inner result gives type -2, which no test expects, and so cannot be
// mistaken for the -1 that failures carry.
Outcome Read(const APIStatusResult<GetZolProfileResultInternal>& answer) {
    EXPECT_NE(answer.GetResult(), nullptr) << "an answer always has an inner result";
    if (!answer.GetResult()) return {answer.GetStatus().value(), -2, "", "", 0};
    auto profile = answer.GetResult()->GetResult();
    EXPECT_NE(profile, nullptr);
    // A null profile has already failed the test above. The fallbacks keep it from being
    // dereferenced, and the caller's own comparisons can still run.
    return {answer.GetStatus().value(), answer.GetResult()->GetStatus(), profile ? profile->GetMessage() : "",
            profile ? profile->GetProfile().GetUserProfileJson() : "", profile ? profile->GetProfile().GetRefreshInterval() : 0};
}

// Text that cannot be read marks the test as failed and prints the text, but the caller still gets
// a value and goes on.
Json::Value Parsed(const std::string& text) {
    Json::Value value;
    EXPECT_TRUE(lumaris::platform::ReadJson(text, value)) << text;
    return value;
}

class LatestProfile : public LibRun {
protected:
    // A profile fetch starts a detached status-file write: it ends before the world does.
    void TearDown() override {
        ZoluHelper::ReleaseInstanceAndWait(30000);
        LibRun::TearDown();
    }
    // A fresh world for the next row of a table (the first row has the test's own).
    void Restart(bool first) {
        // The test framework has already run SetUp for the first row and will run TearDown after
        // the last one, so only the rows between need this pair. The service_ member is not
        // rebuilt here, so its request log carries over from row to row.
        if (first) return;
        TearDown();
        SetUp();
    }
};

TEST_F(LatestProfile, WithAStoredDeviceTokenTable) {
    struct Row {
        const char* name;
        // A function, not a finished result, because the call takes ownership of a unique_ptr;
        // each row makes its own when it runs.
        std::function<std::unique_ptr<WorkflowResult>()> result;
        int32_t subsequent;
        // The expected inner status. With subsequent 0 it is 1 whatever the result is; with 1 it
        // is 2, except that a page's result gives 4.
        int type;
    } rows[] = {
        {"first answer", [] { return std::unique_ptr<WorkflowResult>(); }, 0, 1},
        {"first answer after a page", PageResult, 0, 1},
        {"later, no result", [] { return std::unique_ptr<WorkflowResult>(); }, 1, 2},
        {"later, signin_user", [] { return Mocked("signin_user"); }, 1, 2},
        {"later, a page's result", PageResult, 1, 4},
    };
    for (auto& row : rows) {
        // The row is recognised by its address, which works only because the loop takes rows by
        // reference.
        Restart(&row == &rows[0]);
        Configure();
        SignIn(DeviceToken("U1"));
        service_.Script("POST", kTavTokenPath, {Answer(200, TokenAnswer("at-1"))});
        service_.Script("POST", kTavProfilePath, {Answer(200, kProfile)});
        // Counts taken before the call, since service_ still remembers the requests of earlier
        // rows. The checks below compare differences: exactly one token request and one profile
        // request per row.
        const size_t tokens = Seen(kTavTokenPath), profiles = Seen(kTavProfilePath);
        auto outcome = Read(ZolAppLib::GetInstance()->GetLatestZolProfile(row.result(), row.subsequent, 1));
        EXPECT_EQ(outcome.status, 0) << row.name;
        EXPECT_EQ(outcome.type, row.type) << row.name;
        EXPECT_EQ(outcome.profile, kProfile) << row.name;
        EXPECT_EQ(outcome.refresh, 21600000) << row.name;
        EXPECT_EQ(outcome.message, "") << row.name;
        EXPECT_EQ(Seen(kTavTokenPath) - tokens, 1u) << row.name;
        EXPECT_EQ(Seen(kTavProfilePath) - profiles, 1u) << row.name;
        auto profileRequests = service_.RequestsFor("POST", kTavProfilePath);
        // The next line calls back(), which must not run on an empty list, so this check ends the
        // test.
        ASSERT_FALSE(profileRequests.empty());
        // Ties the two requests together: the access token that the token endpoint issued, at-1,
        // is the one sent on to the profile endpoint.
        EXPECT_NE(profileRequests.back().body.find("bearer_token=at-1"), std::string::npos) << row.name;
        EXPECT_EQ(InMemoryStorage::GetInstance()->GetPrincipal(), DeviceToken("U1")) << row.name;
    }
}

// With nobody signed in, the workflow result decides the answer. None, or a page's result, ends in
// 218; "signin_user" succeeds with type 0 and a message describing the sign-in page to open. No
// answers are scripted, and the last check proves that the service was never asked.
TEST_F(LatestProfile, WithoutADeviceToken) {
    Configure();
    auto none = Read(ZolAppLib::GetInstance()->GetLatestZolProfile(nullptr, 0, 1));
    EXPECT_EQ(none.status, 218);
    EXPECT_EQ(none.type, -1);
    auto other = Read(ZolAppLib::GetInstance()->GetLatestZolProfile(PageResult(), 0, 1));
    EXPECT_EQ(other.status, 218);

    auto signIn = Read(ZolAppLib::GetInstance()->GetLatestZolProfile(Mocked("signin_user"), 0, 1));
    EXPECT_EQ(signIn.status, 0);
    EXPECT_EQ(signIn.type, 0);
    EXPECT_EQ(signIn.refresh, 21600000);
    Json::Value descriptor = Parsed(signIn.message);
    EXPECT_EQ(descriptor["id"].asString(), "susi_auth_workflow");
    EXPECT_EQ(descriptor["type"].asString(), "EMBEDDED_BROWSER_AUTH_WORKFLOW");
    EXPECT_EQ(descriptor["version"].asString(), "1");
    EXPECT_EQ(descriptor["instanceId"].asString().size(), 36u);
    const std::string intercept = descriptor["interceptUrl"].asString();
    EXPECT_EQ(intercept.back(), '/');
    const std::string entry = descriptor["entryUrl"].asString();
    // Calling rfind with position 0 can match only at the start, so this is a prefix test. The
    // client id app-7 comes from Config().
    EXPECT_EQ(entry.rfind(service_.Origin() + "/tav/authorize/v3?client_id=app-7&redirect_uri=", 0), 0u) << entry;
    std::string encodedIntercept;
    // The redirect address in the entry URL has to be the descriptor's own intercept URL, encoded.
    // Using the library's encoder gives the same spelling on both sides, including lower-case hex
    // such as %2c for the comma in "openid,profile".
    ASSERT_TRUE(orvex::zol::internal::UrlEncode(intercept, encodedIntercept));
    EXPECT_NE(entry.find("&redirect_uri=" + encodedIntercept + "&scope=openid%2cprofile&response_type=code&locale=en_US"),
              std::string::npos)
        << entry << " / " << encodedIntercept;
    // A new instance each time.
    auto again = Read(ZolAppLib::GetInstance()->GetLatestZolProfile(Mocked("signin_user"), 0, 1));
    EXPECT_NE(Parsed(again.message)["instanceId"].asString(), descriptor["instanceId"].asString());
    EXPECT_TRUE(service_.Requests().empty());
}

// Seeds both the stored principal and the in-memory one, then signs out and checks that each is
// gone. The profile comes back as an empty JSON object, with type 5.
TEST_F(LatestProfile, SignOutRevokesAndInvalidates) {
    Configure();
    SignIn(DeviceToken("U1"));
    InMemoryStorage::GetInstance()->SetPrincipal(DeviceToken("U1"));
    service_.Script("POST", kTavInvalidateTokenV2Path, {Answer(200, "{}")});
    service_.Script("POST", kTavInvalidateTokenPath, {Answer(200, "{}")});
    auto outcome =
        Read(ZolAppLib::GetInstance()->GetLatestZolProfile(Mocked("signout_user_without_confirmation"), 1, 0));
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.type, 5);
    EXPECT_EQ(outcome.profile, "{}");
    // Both invalidation paths are scripted, and either may be used. The sum checks that the token
    // is revoked once, not once per path.
    EXPECT_EQ(Seen(kTavInvalidateTokenV2Path) + Seen(kTavInvalidateTokenPath), 1u);
    EXPECT_TRUE(StoredDeviceToken().empty());
    EXPECT_TRUE(InMemoryStorage::GetInstance()->GetPrincipal().empty());
    EXPECT_FALSE(OsUserItemStored());
}

TEST_F(LatestProfile, FailuresTable) {
    const std::string jump =
        "{\"error\":\"interaction_required\",\"jump\":\"https://jump.example.test/j\",\"redirect_uri\":\"https://r.example.test/\"}";
    struct Row {
        const char* name;
        ScriptedAnswer token;
        ScriptedAnswer profile;
        // A negative value stands for any status other than 0; the last row uses it.
        int status;
        int type;
        const char* descriptorId;  // "" for none
    } rows[] = {
        {"jump handling", Answer(400, jump), Answer(200, kProfile), 317, 0, "jump_url_handling_required"},
        {"token refused, account disabled", Answer(400, "{\"error\":\"ride_OrvexID_acct_disabled\"}"),
         Answer(200, kProfile), 220, -1, ""},
        {"profile unauthorised", Answer(200, TokenAnswer("at-2")), Answer(401, "{}"), -1, -1, ""},
    };
    for (auto& row : rows) {
        Restart(&row == &rows[0]);
        Configure();
        SignIn(DeviceToken("U1"));
        service_.Script("POST", kTavTokenPath, {row.token});
        // The first two rows script a good profile answer, so their failure can come only from the
        // token step. In the last row the token is good and the profile request is the one
        // refused.
        service_.Script("POST", kTavProfilePath, {row.profile});
        auto outcome = Read(ZolAppLib::GetInstance()->GetLatestZolProfile(nullptr, 0, 1));
        if (row.status >= 0)
            EXPECT_EQ(outcome.status, row.status) << row.name;
        else
            EXPECT_NE(outcome.status, 0) << row.name;
        EXPECT_EQ(outcome.type, row.type) << row.name;
        // Looks at the first character, which is the terminator for "". A row without a descriptor
        // must then have an empty message.
        if (*row.descriptorId)
            EXPECT_EQ(Parsed(outcome.message)["id"].asString(), row.descriptorId) << row.name << outcome.message;
        else
            EXPECT_EQ(outcome.message, "") << row.name;
    }
}

TEST_F(LatestProfile, OfflineCarriesTheMachineOfflineDescriptor) {
    Json::Value keys = ServiceKeys(service_);
    // Points the identity service at a loopback port where nothing listens, so the connection
    // fails instead of getting an HTTP error. The message must then carry a descriptor although
    // the type is -1, unlike the refusals in FailuresTable.
    keys["signinServices"]["identity"] =
        "https://127.0.0.1:" + std::to_string(lumaris::testing::UnusedLoopbackPort());
    // The old scope goes first: it restores the profile variable it found.
    scope_.reset();
    // Assigning over a live scope would build the new one before destroying the old, because the
    // right-hand side is evaluated first. The separate reset gives the needed order.
    scope_ = std::make_unique<signin_tests::LogScope>(keys);
    ZolAppLib::Shutdown();
    Configure();
    SignIn(DeviceToken("U1"));
    auto outcome = Read(ZolAppLib::GetInstance()->GetLatestZolProfile(nullptr, 0, 1));
    EXPECT_EQ(outcome.status, 102);
    EXPECT_EQ(outcome.type, -1);
    EXPECT_EQ(Parsed(outcome.message)["id"].asString(), "MACHINE_OFFLINE");
}

// Goes through api_ without calling Configure(). The same "signin_user" that gives a descriptor on
// a configured library is stopped here with status 2, and there is still an inner result, with
// type -1.
TEST_F(LatestProfile, NotConfigured) {
    auto outcome = Read(api_.GetLatestZolProfile(Mocked("signin_user"), 0, 1));
    EXPECT_EQ(outcome.status, 2);
    EXPECT_EQ(outcome.type, -1);
    EXPECT_TRUE(service_.Requests().empty());
}

}  // namespace
}  // namespace lib_tests
