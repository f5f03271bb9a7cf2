// Browser-delegation sign-in against a local delegation and identity fixture: the URLs, polling on
// the test's clock (window, interval, error count) and the code exchange.
#include <gtest/gtest.h>

#include "foundation/StringUtils.h"
#include "installer/config/tests/ModuleLogCapture.h"
#include "installer/signin/tests/SigninTestSupport.h"

namespace {

using signin_test::Json200;
using signin_test::Status;

constexpr const char* kPollPath = "/vlun/delegation/browser/v1/requests";
constexpr const char* kUrlsPath = "/vlun/delegation/browser/v1/urls";
// Must equal the value ProfileBench starts clock_ with, as expected poll times are counted from
// it.
constexpr int64_t kStart = 1'800'000'000;

class DelegationTest : public ::testing::Test, public signin_test::ProfileBench {
protected:
    // Counts the requests that reached the server. kDelegationWait is returned both for a poll
    // that came too early and for one that failed, and this count tells the two apart.
    size_t Polls() const { return identity_.RequestsFor("GET", kPollPath).size(); }
    void ScriptPolls(std::vector<lumaris::testing::ScriptedAnswer> answers) {
        identity_.Script("GET", kPollPath, std::move(answers));
    }
    // For tests that look at the result alone; the code, if one comes, is dropped.
    DelegationPollResult Poll() {
        std::string code;
        return profile_.pollBrowserDelegation(code);
    }
};

// A redirect the connector does not follow, with a body that would read as a good answer.
lumaris::testing::ScriptedAnswer Redirect(int status, const std::string& body) {
    lumaris::testing::ScriptedAnswer answer = Status(status, body);
    answer.headers.emplace_back("Location", "https://127.0.0.2:9/elsewhere");
    return answer;
}

// Both bodies would complete the delegation if they were read. The result is Wait and the code
// stays empty, so a redirect is treated like a failed poll.
TEST_F(DelegationTest, APollAnsweredWithARedirectIsAnError) {
    ScriptPolls({Redirect(307, R"({"status":"complete","authorization_code":"c7"})"),
                 Redirect(302, R"({"status":"complete","authorization_code":"c8"})")});
    profile_.setDelegatedRequestId("r");
    std::string code;
    EXPECT_EQ(profile_.pollBrowserDelegation(code), kDelegationWait);
    // A failed poll may be repeated after one second. Without this step the second call would be
    // too early, return Wait without a request and leave the 302 untested.
    clock_ += 1;
    EXPECT_EQ(profile_.pollBrowserDelegation(code), kDelegationWait);
    EXPECT_EQ(code, "");
    EXPECT_EQ(Polls(), 2u);
}

// With no request id there is nothing to ask for, so polling fails at once and sends no request.
TEST_F(DelegationTest, WithoutARequestIdPollingFails) {
    std::string code;
    EXPECT_EQ(profile_.pollBrowserDelegation(code), kDelegationFailed);
    EXPECT_EQ(Polls(), 0u);
}

TEST_F(DelegationTest, CompleteAnswerDeliversTheCodeAndQueryValuesAreEncoded) {
    ScriptPolls({Json200(R"({"status":"pending"})"), Json200(R"({"status":"complete","authorization_code":"c7"})")});
    profile_.setDelegatedRequestId("req 1&x");
    std::string code;
    EXPECT_EQ(profile_.pollBrowserDelegation(code), kDelegationPending);
    // The pending answer names no interval, so the default of 5 seconds applies, counted from the
    // time of the poll.
    EXPECT_EQ(profile_.nextPollTime(), kStart + 5);
    // Too early: no request.
    clock_ += 4;
    EXPECT_EQ(profile_.pollBrowserDelegation(code), kDelegationWait);
    EXPECT_EQ(Polls(), 1u);
    // Now exactly 5 seconds have passed: a poll is due at nextPollTime() itself, not one second
    // later.
    clock_ += 1;
    EXPECT_EQ(profile_.pollBrowserDelegation(code), kDelegationComplete);
    EXPECT_EQ(code, "c7");
    auto polls = identity_.RequestsFor("GET", kPollPath);
    ASSERT_EQ(polls.size(), 2u);
    // The "&" inside the id arrives as %26. Unencoded it would end the value and begin a new
    // parameter.
    EXPECT_EQ(polls[0].query, "delegated_request_id=req%201%26x&client_id=LumarisInstallerWeb_v1_0");
}

// A complete status without a code cannot lead to a sign-in, so the result is Failed and the
// caller does not go on polling.
TEST_F(DelegationTest, CompleteAnswerWithoutACodeFails) {
    ScriptPolls({Json200(R"({"status":"COMPLETE"})")});
    profile_.setDelegatedRequestId("r");
    std::string code;
    EXPECT_EQ(profile_.pollBrowserDelegation(code), kDelegationFailed);
    EXPECT_EQ(code, "");
}

struct IntervalCase {
    const char* answer;
    int64_t seconds;
};

// A positive whole number is taken as the interval. Zero, a negative number, a fraction and a
// number in quotes fall back to 5 seconds, the same as no value.
TEST_F(DelegationTest, RetryIntervalOfTheAnswerSetsTheNextPoll) {
    const IntervalCase cases[] = {
        {R"({"status":"pending","retry_interval":10})", 10}, {R"({"status":"pending","retry_interval":0})", 5},
        {R"({"status":"pending","retry_interval":-3})", 5},  {R"({"status":"pending","retry_interval":2.5})", 5},
        {R"({"status":"pending","retry_interval":"10"})", 5}, {R"({"status":"pending"})", 5},
    };
    profile_.setDelegatedRequestId("r");
    for (const IntervalCase& c : cases) {
        ScriptPolls({Json200(c.answer)});
        // Moves the clock to the due time, as an earlier poll would return Wait. max keeps it from
        // going back before the first poll has set a time. The six polls fall at 0, 10, 15, 20, 25
        // and 30 seconds, well inside the 600 second window.
        clock_ = std::max<int64_t>(clock_.load(), profile_.nextPollTime());
        EXPECT_EQ(Poll(), kDelegationPending) << c.answer;
        EXPECT_EQ(profile_.nextPollTime(), clock_.load() + c.seconds) << c.answer;
    }
    EXPECT_EQ(Polls(), std::size(cases));
}

// The window includes its last second: a poll at 600 is still sent, one at 601 is not. The pending
// answer at 600 put the next poll at 605, so the result at 601 also shows that the window is
// checked before the interval; otherwise it would be Wait.
TEST_F(DelegationTest, WindowEndsAfterSixHundredSeconds) {
    ScriptPolls({Json200(R"({"status":"pending"})")});
    profile_.setDelegatedRequestId("r");
    clock_ += 600;
    EXPECT_EQ(Poll(), kDelegationPending);
    clock_ += 1;
    EXPECT_EQ(Poll(), kDelegationTimedOut);
    EXPECT_EQ(Polls(), 1u);
    // A new request id opens a new window.
    profile_.setDelegatedRequestId("r2");
    clock_ += 10;
    // This is 611 seconds after the first id but 10 after the second, so the window is counted
    // from the latest setDelegatedRequestId().
    EXPECT_EQ(Poll(), kDelegationPending);
}

TEST_F(DelegationTest, AnsweredPollResetsTheErrorCountAndSixFailuresEndPolling) {
    profile_.setDelegatedRequestId("r");
    // Four server errors and one 200 whose body is not JSON make five failures in a row, one short
    // of the limit. The pending answer then resets the count, and 503 answers the polls after it.
    ScriptPolls({Status(500), Status(500), Status(500), Status(500), Json200("not json"),
                 Json200(R"({"status":"pending"})"), Status(503)});
    for (int i = 1; i <= 5; ++i) {
        EXPECT_EQ(Poll(), kDelegationWait) << i;
        EXPECT_EQ(profile_.pollErrorCount(), i);
        // After an error the next try is due in 1 second instead of the 5 after a pending answer.
        EXPECT_EQ(profile_.nextPollTime(), clock_.load() + 1);
        clock_ += 1;
    }
    EXPECT_EQ(Poll(), kDelegationPending);
    EXPECT_EQ(profile_.pollErrorCount(), 0);
    for (int i = 1; i <= 6; ++i) {
        // The first round has to wait out the 5 seconds set by the pending answer, the later ones
        // 1 second each, so the time is read from the profile.
        clock_ = profile_.nextPollTime();
        EXPECT_EQ(Poll(), i < 6 ? kDelegationWait : kDelegationFailed) << i;
    }
    // 5 failures, 1 pending answer and 6 more failures: each call sent a request, and the limit of
    // six counts failures since the last good answer.
    EXPECT_EQ(Polls(), 12u);
}

TEST_F(DelegationTest, WebSsoUrlsAreFetchedWithEncodedValuesAndGetTheContextId) {
    lumaris::testing::ScriptedAnswer urls = Json200(
        R"({"internal_url":"https://in/?delegated_request_id=d1","external_url":"https://ext/?s=secretvalue"})");
    urls.headers.emplace_back("X-DEBUG-ID", "dbg-4");
    identity_.Script("GET", kUrlsPath, {urls});
    config_.setValue("contextID", "ctx9");
    // Has to exist before the call to catch its log lines.
    ModuleLogCapture capture;
    std::string internal, external;
    ASSERT_TRUE(profile_.getWebSSOUrls(internal, external));
    EXPECT_EQ(internal, "https://in/?delegated_request_id=d1");
    // The context id goes on the external URL alone; the internal one comes back as received.
    EXPECT_EQ(external, "https://ext/?s=secretvalue&ctx_id=ctx9");
    EXPECT_EQ(profile_.debugId(), "dbg-4");
    auto requests = identity_.RequestsFor("GET", kUrlsPath);
    ASSERT_EQ(requests.size(), 1u);
    std::string redirect = profile_.redirectUri(), scope = profile_.settings().webScope;
    // URLEncode changes its argument in place, hence the copies above.
    OOBEUtils::URLEncode(redirect);
    OOBEUtils::URLEncode(scope);
    EXPECT_EQ(requests[0].query,
              "client_id=LumarisInstallerWeb_v1_0&redirect_uri=" + redirect + "&scope=" + scope + "&locale=en_US");
    // The external URL carries a value that must not reach the log, so each captured line is
    // searched for it.
    for (const auto& line : capture.All())
        EXPECT_EQ(line.message.find("secretvalue"), std::string::npos) << line.message;
    EXPECT_TRUE(capture.Has(30, "internal_url is https://in/?delegated_request_id=**** and external_url is "
                                "https://ext/?s=****"));
}

struct UrlsFailure {
    lumaris::testing::ScriptedAnswer answer;
    const char* log;
};

// The four answers fail at different steps: the status, the JSON, the presence of both URLs, and
// again the status for a redirect whose body has both. Each step has its own log text, so a
// failure at the wrong step is noticed.
TEST_F(DelegationTest, WebSsoUrlsFailWithoutBothUrls) {
    const UrlsFailure cases[] = {
        {Status(500), "Failed to get webSSO urls"},
        {Json200("<html>"), "Unable to parse webSSO url response"},
        {Json200(R"({"internal_url":"https://in/"})"), "webSSO urls empty"},
        {Redirect(307, R"({"internal_url":"https://in/","external_url":"https://ex/"})"), "Failed to get webSSO urls"},
    };
    for (const UrlsFailure& c : cases) {
        identity_.Script("GET", kUrlsPath, {c.answer});
        ModuleLogCapture capture;
        // Preset so that a write by the failed call would show. The third answer does contain an
        // internal URL, yet the caller's string stays "i".
        std::string internal = "i", external = "e";
        EXPECT_FALSE(profile_.getWebSSOUrls(internal, external)) << c.log;
        EXPECT_TRUE(capture.Has(50, c.log)) << c.log;
        EXPECT_EQ(internal, "i");
    }
}

TEST_F(DelegationTest, CodeExchangePostsEncodedFormAndKeepsTheDeviceToken) {
    identity_.Script("POST", "/tav/token/v4", {Json200(R"({"device_token":"dt-1"})")});
    ModuleLogCapture capture;
    ASSERT_TRUE(profile_.getDeviceTokenFromAuthCode("c+7", "dev 1"));
    EXPECT_EQ(profile_.deviceTokenOrCode(), "dt-1");
    auto posts = identity_.RequestsFor("POST", "/tav/token/v4");
    ASSERT_EQ(posts.size(), 1u);
    const std::string secret = profile_.settings().webClientSecret;
    // The "+" in the code has to become %2B, since a plain "+" in a form body is read as a space.
    // The client id and secret are those of the web client, not the installer's own.
    EXPECT_EQ(posts[0].body, "grant_type=bearer_authorization_code_device&device_id=dev%201&code=c%2B7"
                             "&client_id=LumarisInstallerWeb_v1_0&client_secret=" + secret);
    EXPECT_EQ(posts[0].Header("X-TAV-ClientId"), "LumarisInstallerWeb_v1_0");
    EXPECT_EQ(posts[0].Header("Content-Type"), "application/x-www-form-urlencoded");
    // The secret is part of the request body, so the log is searched for it in the same way as for
    // URL values.
    for (const auto& line : capture.All())
        EXPECT_EQ(line.message.find(secret), std::string::npos) << line.message;
}

TEST_F(DelegationTest, CodeExchangeFailsWithoutADeviceToken) {
    // One answer for each of the six calls below. The last three contain a device token and must
    // still fail: a redirect, a 200 that also carries an error, and a 400. So a token counts only
    // in a successful answer without an error.
    identity_.Script(
        "POST", "/tav/token/v4",
        {Json200(R"({"access_token":"a"})"), Json200("nope"), Status(400, R"({"error":"invalid_grant"})"),
         Redirect(307, R"({"device_token":"dt-redirected"})"),
         Json200(R"({"error":"interaction_required","jump":"https://j/","device_token":"dt-x"})"),
         Status(400, R"({"error":"invalid_grant","device_token":"dt-x"})")});
    profile_.setDeviceTokenOrCode("before");
    for (int i = 0; i < 6; ++i)
        EXPECT_FALSE(profile_.getDeviceTokenFromAuthCode("c", "d")) << i;
    // A failed exchange leaves the earlier token in place.
    EXPECT_EQ(profile_.deviceTokenOrCode(), "before");
}

// An answer of `size` bytes: the JSON text padded with a long array of numbers.
std::string Padded(const std::string& head, size_t size) {
    std::string body = head + ",\"pad\":[0";
    // Each round adds 2 bytes and keeps 2 free for the closing "]}".
    while (body.size() + 2 + 2 <= size)
        body += ",0";
    body += "]}";
    // Steps of 2 bytes can end one short, so a space, which JSON ignores between tokens, fills the
    // gap. With a head of 22 bytes and size 36 the text grows from 31 to 33, is closed at 35 and
    // gets one space.
    body.insert(head.size(), size - body.size(), ' ');
    return body;
}

TEST_F(DelegationTest, IdentityAnswersPastOneMebibyteFail) {
    const size_t cap = 1u << 20;
    EXPECT_EQ(UserProfileCore::kMaxIdentityAnswerBytes, cap);
    // The limit itself still fits and one byte more does not. The padded text is valid JSON at
    // each size, so a failure comes from the length and not from the content.
    for (size_t size : {cap, cap + 1, 4 * cap}) {
        const bool fits = size <= cap;
        identity_.Script("POST", "/tav/token/v4", {Json200(Padded(R"({"device_token":"dt-1")", size))});
        // Reset in each round, or the token from the round that fits would hide what the larger
        // answers do.
        profile_.setDeviceTokenOrCode("before");
        EXPECT_EQ(profile_.getDeviceTokenFromAuthCode("c", "d"), fits) << size;
        EXPECT_EQ(profile_.deviceTokenOrCode(), fits ? "dt-1" : "before") << size;

        identity_.Script(
            "GET", kUrlsPath,
            {Json200(Padded(R"({"internal_url":"https://in/","external_url":"https://ex/")", size))});
        std::string internal, external;
        EXPECT_EQ(profile_.getWebSSOUrls(internal, external), fits) << size;
    }
}

TEST(UrlWithoutQueryValues, KeepsNamesAndDropsValues) {
    // A value runs to the next "&", so "x=y" is masked as a whole and the fragment behind it goes
    // too. "b" has no "=" and stays as it is, without a mask.
    EXPECT_EQ(UrlWithoutQueryValues("https://h/p?a=1&b&c=x=y#f"), "https://h/p?a=****&b&c=****");
    EXPECT_EQ(UrlWithoutQueryValues("https://h/p"), "https://h/p");
}

}  // namespace
