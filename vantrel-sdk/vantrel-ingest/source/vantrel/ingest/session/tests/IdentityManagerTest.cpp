// The identity manager against fixture identity and tracking-preference services: requests and
// their headers, the allow decision, error reports, retries on the test clock, and the mends (no
// request without a token or to a non-https endpoint, undecided statuses fail, bounded meta text).
#include "vantrel/ingest/session/IdentityManager.h"

#include "vantrel/core/json/Json.h"
#include "testing/vantrel/session/SessionDouble.h"
#include "vantrel/ingest/session/tests/IdentityTesting.h"

namespace identity_test {
namespace {

using lumaris::testing::Answer;
using vantrel::IdentityManager;
using vantrel::MetaEvent;
using vantrel::State;
using namespace std::chrono_literals;

// Wires one manager to an online session double in the stage environment and records what its
// callbacks deliver. The token is left unset, so a test decides by WithToken when requests become
// possible.
class IdentityManagerTest : public IdentityServices, public ::testing::Test {
public:
    IdentityManagerTest() {
        session_->setOnlineState(State::On);
        identity_ = std::make_unique<IdentityManager>(*session_);
        identity_->updateStateCallback = [this] { ++stateUpdates_; };
        // Profiles are collected under mutex_ and state updates in an atomic, since the test
        // thread reads both while the manager may still be delivering.
        identity_->updateTavDataCallback = [this](std::shared_ptr<vantrel::service::tav::Profile> p) {
            std::lock_guard lock(mutex_);
            profiles_.push_back(std::move(p));
        };
        identity_->logMetaEventCallback = [this](MetaEvent e) { session_->logMetaEvent(std::move(e)); };
        identity_->setEnvironment(vantrel::Environment::stage);
    }
    // The callbacks write to stateUpdates_, mutex_ and profiles_, which are declared after
    // identity_ and would otherwise be destroyed before it. After a test that has already reset
    // the manager this does nothing.
    ~IdentityManagerTest() override { identity_.reset(); }

    void WithToken() { identity_->setAccessTokenForTesting("token-4711"); }
    // Asks until fetchInfo answers success.
    void FetchUntilHeld(bool skipVorn) {
        // An empty error code means success, hence the negation. The polling call is also the one
        // that starts a fetch, so no separate first call is needed.
        WaitUntil([&] { return !identity_->fetchInfo(skipVorn); }, "fetchInfo to answer that the records are held");
    }
    // Parsing undoes the JSON escaping, so the result compares with plain text. The dotted name is
    // one flat key, and at() throws when there is no such event.
    std::string ErrorDesc(size_t meta) {
        const auto events = session_->metaEvents();
        vantrel::json::Document document;
        EXPECT_TRUE(vantrel::json::parseObject(document, events.at(meta).json));
        return document["event.error_desc"].GetString();
    }

    // Declared before identity_, which is built on *session_, so that the session is destroyed
    // after the manager.
    std::shared_ptr<vantrel::SessionDouble> session_ = std::make_shared<vantrel::SessionDouble>();
    std::unique_ptr<IdentityManager> identity_;
    std::atomic<int> stateUpdates_{0};
    std::mutex mutex_;
    std::vector<std::shared_ptr<vantrel::service::tav::Profile>> profiles_;
};

TEST_F(IdentityManagerTest, WithoutATokenNothingIsEverRequested) {
    // With a working route in place, a count of zero means that the manager sent nothing.
    server_.Route(kProfilePath, [](const auto&) { return Json(Profile("type1", "a@b")); });
    EXPECT_FALSE(identity_->hasAccessToken());
    EXPECT_EQ(identity_->fetchInfo(false), std::make_error_code(std::errc::operation_not_supported));
    EXPECT_EQ(identity_->fetchInfo(true), std::make_error_code(std::errc::operation_not_supported));
    identity_.reset();  // drains nothing: no task was scheduled
    EXPECT_EQ(server_.RequestCount(), 0u);
    EXPECT_TRUE(log_->messagesStartingWith("Request:").empty());
}

TEST_F(IdentityManagerTest, FirstAnswerIsInProgressThenBothRecordsAreHeld) {
    server_.Route(kProfilePath, [](const auto&) { return Json(Profile("type2", "someone@example.net")); });
    server_.Route(kFlagPath, [](const auto&) { return Json(Flag("opt-in")); });
    WithToken();
    EXPECT_TRUE(identity_->hasAccessToken());
    EXPECT_EQ(identity_->fetchInfo(false), std::make_error_code(std::errc::operation_in_progress));
    WaitUntil([&] { return stateUpdates_ == 2 && session_->metaEvents().size() == 2; },  // the meta event follows
              "two state updates and two meta events from the identity fetch");
    EXPECT_FALSE(identity_->fetchInfo(false));

    const auto profile = server_.RequestsFor(kProfilePath);
    const auto flag = server_.RequestsFor(kFlagPath);
    ASSERT_EQ(profile.size(), 1u);
    ASSERT_EQ(flag.size(), 1u);
    EXPECT_EQ(profile[0].method, "GET");
    EXPECT_TRUE(profile[0].tls);
    EXPECT_EQ(profile[0].Header("Authorization"), "Bearer token-4711");
    EXPECT_EQ(flag[0].method, "GET");
    // The two services take the same token differently: the profile request as a Bearer value in
    // Authorization, the flag request bare in Access-Token.
    EXPECT_EQ(flag[0].Header("Access-Token"), "token-4711");
    EXPECT_TRUE(identity_->isTrackingAllowed());
    {
        std::lock_guard lock(mutex_);
        ASSERT_EQ(profiles_.size(), 1u);
        EXPECT_EQ(profiles_[0]->accountType, "type2");
    }
    // The profile's meta text is its account type alone.
    const auto metas = session_->metaEvents();
    ASSERT_EQ(metas.size(), 2u);
    // The two meta events may come in either order, so the profile's is picked by its subcategory.
    // The flag keeps the loop from passing when none matches.
    bool sawProfile = false;
    for (size_t i = 0; i < metas.size(); ++i) {
        if (metas[i].json.find(R"("event.subcategory":"TAV")") == std::string::npos) continue;
        sawProfile = true;
        EXPECT_EQ(ErrorDesc(i), R"({"account_type":"type2"})");
        EXPECT_NE(metas[i].json.find(R"("event.type":"success","event.subtype":"api")"), std::string::npos);
    }
    EXPECT_TRUE(sawProfile);
    // Held records are not asked for again.
    EXPECT_FALSE(identity_->fetchInfo(false));
    identity_.reset();
    // Three fetchInfo calls led to two requests, one per record. Counting after the reset also
    // covers work that was still under way.
    EXPECT_EQ(server_.RequestCount(), 2u);
    EXPECT_TRUE(session_->errors().empty());
}

TEST_F(IdentityManagerTest, WithConsentTrueTheFlagIsNeverFetched) {
    // The flag path gets no route, since the profile alone is enough for fetchInfo(true) to answer
    // success.
    server_.Route(kProfilePath, [](const auto&) { return Json(Profile("type1", "x")); });
    WithToken();
    FetchUntilHeld(true);
    identity_.reset();
    EXPECT_EQ(server_.RequestsFor(kFlagPath).size(), 0u);
}

TEST_F(IdentityManagerTest, AllowDecisionTable) {
    struct Case {
        const char* accountType;
        const char* userId;
        const char* flag;
        bool allowed;
    };
    // The account type and the opt-out flag are compared without regard to case, so "TYPE1" passes
    // and "opt-OUT" refuses. The flag must match as a whole: "Opt-out " with its trailing blank
    // and "opt-outs" refuse nothing. An unlisted type such as type9 is refused even with a domain
    // that type3 accepts.
    const Case cases[] = {
        {"TYPE1", "someone@elsewhere.example", "opt-in", true},
        {"type2", "someone@anything.example", "", true},
        {"type2", "no-at-sign", "", true},
        {"type3", "staff@orvex.com", "", true},
        {"type3", "staff@Orvex.com", "", false},  // the domain keeps its case
        {"type3", "staff@evil.example", "", false},
        {"type3", "orvex.com", "", true},          // without '@' the id is the domain
        {"type3", "a@orvex.com.evil", "", false},  // whole match only
        {"type9", "a@orvex.com", "", false},
        {"", "", "", false},
        {"type2", "a@b", "opt-OUT", false},
        {"type2", "a@b", "Opt-out ", true},
        {"type2", "a@b", "opt-outs", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.accountType) + " " + c.userId + " flag=" + c.flag);
        // The route stays with the fixture's server after the cases array is gone, so the case is
        // captured by value; its pointers lead to string literals, which last.
        server_.Route(kProfilePath, [c](const auto&) { return Json(Profile(c.accountType, c.userId)); });
        server_.Route(kFlagPath, [c](const auto&) { return Json(Flag(c.flag)); });
        // A new manager for each case, because one that holds its records does not ask for them
        // again and would keep the first case's decision.
        IdentityManager identity(*session_);
        // Callbacks that do nothing instead of unset ones, since calling an empty std::function
        // throws.
        identity.updateStateCallback = [] {};
        identity.updateTavDataCallback = [](auto) {};
        identity.logMetaEventCallback = [](MetaEvent) {};
        identity.setEnvironment(vantrel::Environment::stage);
        identity.setAccessTokenForTesting("t");
        WaitUntil([&] { return !identity.fetchInfo(false); }, "fetchInfo to answer that the records are held");
        EXPECT_EQ(identity.isTrackingAllowed(), c.allowed);
    }
}

TEST_F(IdentityManagerTest, ADomainEntryWithNoPatternsRefusesItsType) {
    auto config = session_->getConfigProvider().getConfig();
    // The table above allows type2 with the user id a@b under the built-in configuration, so the
    // refusal below comes from this empty list.
    config.accountTypeDomainAllowList["type2"] = {};
    // getConfig returned a copy, so the change counts only once it is stored here, before the
    // first fetch.
    session_->getConfigProvider().updateConfig(config);
    server_.Route(kProfilePath, [](const auto&) { return Json(Profile("type2", "a@b")); });
    WithToken();
    FetchUntilHeld(true);
    EXPECT_FALSE(identity_->isTrackingAllowed());
}

TEST_F(IdentityManagerTest, FailuresThatAreNotRetriedReportTheirCodeOnce) {
    struct Case {
        const char* path;
        int status;
        vantrel_error code;
    };
    // Both services have a status with a code of its own and one that falls to the general code:
    // 401 against 403 for the profile, 400 against 404 for the flag. The other record succeeds in
    // each case.
    const Case cases[] = {
        {kProfilePath, 401, vantrel::errc::tav_unauthorized},
        {kProfilePath, 403, vantrel::errc::tav_error},
        {kFlagPath, 400, vantrel::errc::vorn_bad_request},
        {kFlagPath, 404, vantrel::errc::vorn_error},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " " + std::to_string(c.status));
        // A session of its own lets each case count errors and meta events from zero; ClearLog
        // below does the same for the requests.
        auto session = std::make_shared<vantrel::SessionDouble>();
        session->setOnlineState(State::On);
        server_.Route(kProfilePath, [](const auto&) { return Json(Profile("type1", "a@b")); });
        server_.Route(kFlagPath, [](const auto&) { return Json(Flag("opt-in")); });
        // A queued answer is served ahead of the route. A retry would therefore succeed and show
        // up as a second request for this path.
        server_.Enqueue(c.path, Json(R"({"error":"no"})", c.status));
        server_.ClearLog();
        {
            // The inner scope ends the manager before the checks, so nothing can be added to the
            // session or the request log while they run.
            IdentityManager identity(*session);
            identity.updateStateCallback = [] {};
            identity.updateTavDataCallback = [](auto) {};
            identity.logMetaEventCallback = [&](MetaEvent e) { session->logMetaEvent(std::move(e)); };
            identity.setEnvironment(vantrel::Environment::stage);
            identity.setAccessTokenForTesting("t");
            identity.fetchInfo(false);
            // One meta event comes from the failed request and one from the request that
            // succeeded.
            WaitUntil([&] { return session->metaEvents().size() == 2; }, "the identity fetch's two meta events");
        }
        EXPECT_EQ(session->errors(), std::vector<vantrel_error>{c.code});
        EXPECT_EQ(server_.RequestsFor(c.path).size(), 1u) << "not retried";
        bool sawError = false;
        for (const auto& e : session->metaEvents())
            if (e.json.find(R"("event.type":"error")") != std::string::npos) {
                sawError = true;
                EXPECT_NE(e.json.find(R"("event.error_code":")" + std::to_string(c.status) + "\""), std::string::npos);
                // The body is a JSON text inside a JSON string, so in the raw event its quotes
                // appear with backslashes.
                EXPECT_NE(e.json.find(R"({\"error\":\"no\"})"), std::string::npos) << e.json;
            }
        EXPECT_TRUE(sawError);
    }
    // The SDK log is not cleared between cases, so the message of the 401 case is still there
    // after the loop.
    EXPECT_FALSE(log_->messagesStartingWith("will not retry request error=http_error:401").empty());
}

TEST_F(IdentityManagerTest, ServiceUnavailableIsRetriedOnTheIntervalList) {
    // Three queued failures use up the three intervals, and the request after the last one reaches
    // the route and succeeds.
    server_.Enqueue(kProfilePath, {Json("{}", 503), Json("{}", 503), Json("{}", 503)});
    server_.Route(kProfilePath, [](const auto&) { return Json(Profile("type1", "a@b")); });
    WithToken();
    identity_->fetchInfo(true);
    size_t retries = 0;
    for (const uint64_t interval : {30000u, 60000u, 300000u}) {
        SCOPED_TRACE(interval);
        // The expected count grows by one each round because the messages of earlier rounds stay
        // in the log. Moving the clock before the retry is armed would leave it waiting for a
        // later advance.
        WaitForMessage("will retry request error=", ++retries);  // logged once the retry is armed
        EXPECT_FALSE(log_->messagesStartingWith("will retry request after " + std::to_string(interval) + " milliseconds").empty());
        const size_t before = server_.RequestCount();
        // While a retry is pending, asking again answers in progress and sends nothing, which the
        // unchanged count below confirms.
        EXPECT_EQ(identity_->fetchInfo(true), std::make_error_code(std::errc::operation_in_progress));
        EXPECT_FALSE(log_->messagesStartingWith("retry request has been scheduled").empty());
        // Tests both sides of the due time: in the first round 29999 ms must send nothing, and the
        // 30000th sends the retry.
        clock_.advance(std::chrono::milliseconds(interval - 1));
        EXPECT_EQ(server_.RequestCount(), before);
        clock_.advance(1ms);
        ASSERT_TRUE(server_.WaitForRequests(before + 1, 60s));
    }
    FetchUntilHeld(true);
    // The first request and three retries make four.
    EXPECT_EQ(server_.RequestCount(), 4u);
    EXPECT_TRUE(session_->errors().empty()) << "a retried failure reports nothing";
}

TEST_F(IdentityManagerTest, ALongerRetryAfterWins) {
    // Retry-After counts in seconds, so 1200 becomes 1200000 ms, which beats the 30000 ms of the
    // first list entry.
    server_.Enqueue(kProfilePath, Json("{}", 503).With("Retry-After", "1200"));
    server_.Route(kProfilePath, [](const auto&) { return Json(Profile("type1", "a@b")); });
    WithToken();
    identity_->fetchInfo(true);
    WaitForMessage("will retry request after 1200000 milliseconds");
}

TEST_F(IdentityManagerTest, AnUndecidedStatusFailsAndIsRetried) {
    // The redirect is not followed: the 302 itself is judged, as the error http_error:302 below
    // shows.
    server_.Enqueue(kProfilePath, Answer::Status(302).With("Location", "https://elsewhere.example/"));
    server_.Route(kProfilePath, [](const auto&) { return Json(Profile("type1", "a@b")); });
    WithToken();
    identity_->fetchInfo(true);
    WaitForMessage("will retry request error=");  // logged once the retry is armed
    EXPECT_FALSE(log_->messagesStartingWith("will retry request after 30000 milliseconds").empty());
    EXPECT_FALSE(log_->messagesStartingWith("HTTP status 302 was neither success nor failure; treated as a failure").empty());
    EXPECT_FALSE(log_->messagesStartingWith("add retriable error=http_error:302").empty());
    // The retry waits on the test clock, so without this step FetchUntilHeld would go on getting
    // the in-progress answer.
    clock_.advance(30000ms);
    FetchUntilHeld(true);
}

// A proxy on the way that wants credentials is no answer of the identity service: retried like a
// failed transfer, and no failure is reported for it.
TEST_F(IdentityManagerTest, AProxyWantingCredentialsIsRetried) {
    server_.Enqueue(kProfilePath, Answer::Status(407).With("Proxy-Authenticate", "Basic realm=\"proxy\""));
    server_.Route(kProfilePath, [](const auto&) { return Json(Profile("type1", "a@b")); });
    WithToken();
    identity_->fetchInfo(true);
    WaitForMessage("will retry request error=http_error:407");  // logged once the retry is armed
    EXPECT_FALSE(log_->messagesStartingWith("will retry request after 30000 milliseconds").empty());
    clock_.advance(30000ms);
    FetchUntilHeld(true);
    // One request met the 407, and the retry reached the route.
    EXPECT_EQ(server_.RequestCount(), 2u);
    EXPECT_TRUE(session_->errors().empty());
}

TEST_F(IdentityManagerTest, AJsonErrorIsRetried) {
    // The request itself succeeds here and only the parsing fails, yet the retry starts with the
    // same first interval as after a failed status.
    server_.Enqueue(kProfilePath, Json("not json"));
    server_.Route(kProfilePath, [](const auto&) { return Json(Profile("type1", "a@b")); });
    WithToken();
    identity_->fetchInfo(true);
    WaitForMessage("will retry request after 30000 milliseconds");
    EXPECT_FALSE(log_->messagesStartingWith("add retriable error=json_error:").empty());
}

TEST_F(IdentityManagerTest, TheMetaTextKeepsAtMostOneKibOfAFailedBody) {
    // The body is longer than kMetaBodyLimit, and the event must hold exactly that many characters
    // of it, with no mark added where it was cut.
    server_.Enqueue(kProfilePath, Answer::Status(401, std::string(5000, 'b')));
    WithToken();
    identity_->fetchInfo(true);
    WaitUntil([&] { return session_->errors().size() == 1; }, "the failed profile request's error");
    // Checked without a further wait, so this relies on the meta event being logged before the
    // error is reported. Skipping the flag fetch keeps the count at one.
    ASSERT_EQ(session_->metaEvents().size(), 1u);
    EXPECT_EQ(ErrorDesc(0), std::string(IdentityManager::kMetaBodyLimit, 'b'));
}

TEST_F(IdentityManagerTest, TheTokenIsNeverSentToAnEndpointThatIsNotHttps) {
    auto config = session_->getConfigProvider().getConfig();
    // Changes the entry of stage, the environment the fixture has selected; an edit to another
    // entry would leave the request on its https endpoint.
    config.identityEndpoint[vantrel::Environment::stage].urn = "http://127.0.0.1:" + std::to_string(server_.Port());
    session_->getConfigProvider().updateConfig(config);
    WithToken();
    identity_->fetchInfo(true);
    WaitForMessage("refusing to send the access token to a non-https endpoint");
    // Ending the manager first means that no request can still follow the count.
    identity_.reset();
    EXPECT_EQ(server_.RequestCount(), 0u);
}

TEST_F(IdentityManagerTest, OnlyTheFirstEnvironmentCounts) {
    // The fixture's manager already has its environment, so the state before the first call needs
    // a new one.
    IdentityManager identity(*session_);
    EXPECT_FALSE(identity.hasEnvironment());
    identity.setEnvironment(vantrel::Environment::stage);
    // This second call is ignored, as the logged environment=stage below shows.
    identity.setEnvironment(vantrel::Environment::prod);
    EXPECT_TRUE(identity.hasEnvironment());
    identity.setAccessTokenForTesting("t");
    identity.updateStateCallback = [] {};
    identity.updateTavDataCallback = [](auto) {};
    identity.logMetaEventCallback = [](MetaEvent) {};
    // No route is set because the answer does not matter. The log is read straight after this
    // call, so the message has to be written before fetchInfo returns.
    identity.fetchInfo(true);
    EXPECT_FALSE(log_->messagesStartingWith("fetch info for environment=stage skip_vorn=1").empty());
}

TEST_F(IdentityManagerTest, DestroyingWithARequestInFlightStopsIt) {
    Answer slow = Json(Profile("type1", "a@b"));
    // The delay keeps the answer outstanding while the manager is destroyed; the wait below makes
    // sure that the request has reached the server by then.
    slow.delay = 2000ms;
    server_.Enqueue(kProfilePath, slow);
    WithToken();
    identity_->fetchInfo(true);
    ASSERT_TRUE(server_.WaitForRequests(1, 60s));
    identity_.reset();
    // A completed fetch would have counted a state update, so zero shows that the request was
    // dropped without calling back. The counter belongs to the fixture and outlives the manager.
    EXPECT_EQ(stateUpdates_.load(), 0);
}

}  // namespace
}  // namespace identity_test
