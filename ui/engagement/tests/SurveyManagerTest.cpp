// The survey against a local user-content service.
#include <gtest/gtest.h>

#include <thread>

#include "testing/support/JsonText.h"
#include "ui/ViewJson.h"
#include "ui/engagement/OnboardingCarouselManager.h"
#include "ui/engagement/SurveyManager.h"
#include "ui/engagement/tests/UserContentFixture.h"

namespace {

using lumaris::testing::Answer;
using lumaris::testing::LoggedRequest;

// Runs SurveyManager against an HTTPS fixture server and compares three records: the requests the
// server logged, the messages and log lines the fake host kept, and the telemetry events sent. A
// GET of the questionnaire ends in a loadSurvey message to the page; the page's reports come back
// as JSON text through surveyRendered and surveyAction, and the answers leave in a POST. After
// starting a fetch the tests wait on the state number, while posts are checked straight after the
// call that makes them. Requests and events add up during a test unless it clears them, so later
// counts include earlier ones.
constexpr const char* kQuestionnaire = "/ucs/v3/users/me/surfaces/qwdi/contents/questionnaire/context/KQWQ";
constexpr const char* kAnswers = "/int/v1/users/me/surfaces/qwdi/context/KQWQ/answers";
constexpr const char* kOnboarding = "/ucs/v3/users/me/surfaces/qwdi/contents/onboarding/context/KQWQ";
constexpr const char* kQuestions = R"({"questions":[{"id":"q1"}]})";
constexpr const char* kAnswersText = R"({"q1":"build things"})";

// The page's summary report carrying the answers text.
std::string Summary(const std::string& answers) {
    Json::Value v(Json::objectValue);
    v["type"] = "summary";
    v["intentCategory"] = "Intent";
    // The answers go in as a JSON string, not as a nested object, so the posted body can be
    // compared character for character with the text given here.
    v["data"] = answers;
    return view_json::Compact(v);
}

// gtest builds a new Survey for each test, so server log, host and events start empty. ucs_ is
// declared first: the profile is in place before the host is built, and is torn down after it.
class Survey : public ::testing::Test {
protected:
    // Returns on either outcome, since a failed fetch ends in state 2 and a good one in state 3.
    // The caller has to check which one it got.
    void Fetch(SurveyManager& s) {
        s.startSurveyWorkflow();
        host_.WaitFor([&] { return s.state() >= 2; });
    }
    // The list covers the whole test, across several SurveyManager objects; the tests that build
    // one per round or per case count on that.
    std::vector<LoggedRequest> Posts() { return ucs_.Server().RequestsFor(kAnswers); }

    UserContentFixture ucs_;
    FakeEngagementHost host_;
};

TEST_F(Survey, QuestionnaireIsFetchedAndHandedToThePage) {
    ucs_.Server().Enqueue(kQuestionnaire, Answer::Status(200, kQuestions));
    SurveyManager s(host_, nullptr);
    EXPECT_TRUE(s.isSurveyAvailable());
    Fetch(s);
    // The state is 3 by now, so this second start must do nothing; the single request and single
    // message checked below show it.
    s.startSurveyWorkflow();  // only from state 0

    const auto requests = ucs_.Server().Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].path, kQuestionnaire);
    // Compared as one string, so the order of the parameters counts too. The 13.4.0 is the system
    // version the fixture writes into the profile.
    EXPECT_EQ(requests[0].query, "locale=en_US&productVersion=2.12.0.23&osVersion=13.4.0:64&platform=mac");
    EXPECT_EQ(requests[0].Header("x-api-key"), "MorvanGlassPickerBundy_k7_3");
    EXPECT_EQ(requests[0].Header("Authorization"), "Bearer tok.secret.value");
    EXPECT_EQ(requests[0].Header("x-context-guid"), "ctx-guid-1");
    EXPECT_EQ(s.state(), 3u);
    // Being available is not the same as having a questionnaire: it is true before the start and
    // in states 2 and 4, but false in state 3.
    EXPECT_FALSE(s.isSurveyAvailable());
    ASSERT_EQ(host_.sent().size(), 1u);
    EXPECT_EQ(host_.sent()[0].name, "loadSurvey");
    const Json::Value payload = lumaris::testing::ParseJson(host_.sent()[0].data);
    // The error flag is the text "false", not a JSON boolean, while data holds the questionnaire
    // as a parsed object.
    EXPECT_EQ(payload["error"].asString(), "false");
    EXPECT_EQ(payload["data"]["questions"][0]["id"].asString(), "q1");
    EXPECT_TRUE(host_.hasLine(30, "Start Survey Workflow"));
    EXPECT_TRUE(host_.hasLine(30, "Set Survey State 3 : "));
    EXPECT_FALSE(host_.hasLine(30, "Set Survey State 1 : "));
    const auto events = UserContentFixture::Events("UserSignals");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].at("event.type"), "api");
    EXPECT_EQ(events[0].at("event.subtype"), "request");
    // Success is shown by the attribute being absent, so it is counted; at() would throw on a
    // missing key.
    EXPECT_EQ(events[0].count("event.error_code"), 0u);
    // The bearer token contains the word "secret", so this loop fails if a log line quotes the
    // token.
    for (const auto& l : host_.lines()) EXPECT_EQ(l.message.find("secret"), std::string::npos) << l.message;
}

// Each row is one way for the fetch to fail. The error code is 709 throughout; the sub code
// carries the HTTP status, unless the body is empty: then it is 709 with get-request-empty, for
// status 200 and 500 alike.
TEST_F(Survey, FailedFetchGivesTheErrorPayloadOrTheCarousel) {
    struct Row {
        Answer answer;
        bool inApp;
        const char* subCode;
        const char* desc;
    };
    const Row rows[] = {
        {Answer::Status(200, ""), false, "709", "get-request-empty"},
        {Answer::Status(404, "no questionnaire"), false, "404", "no questionnaire"},
        {Answer::Status(500, ""), true, "709", "get-request-empty"},
        // A redirect is not followed: its body is no questionnaire.
        {Answer::Status(302, R"({"questions":[]})").With("Location", "https://127.0.0.2:9/elsewhere"), false, "302",
         R"({"questions":[]})"},
    };
    for (const Row& row : rows) {
        FakeEngagementHost host;
        host.inApp = row.inApp;
        // The rows share one test, so the previous row's events are dropped here. Otherwise the
        // check for exactly one event would fail from the second row on.
        IngestWrapper::destroyInstance();
        ucs_.Server().Enqueue(kQuestionnaire, row.answer);
        // Queued for each row although only the in-app row expects the carousel. The answers are
        // identical, so a leftover one changes nothing.
        ucs_.Server().Enqueue(kOnboarding, Answer::Status(200, R"({"cards":[]})"));
        // Declared before the survey manager that receives its address, so it is destroyed after
        // it.
        OnboardingCarouselManager carousel(host);
        SurveyManager s(host, &carousel);
        s.startSurveyWorkflow();
        // The in-app row makes two fetches, one after the other. Waiting for survey state 2 alone
        // could let the checks run before the carousel has sent loadOnboarding.
        host.WaitFor([&] { return s.state() >= 2 && (!row.inApp || carousel.state() == 4); });
        EXPECT_EQ(s.state(), 2u);
        EXPECT_TRUE(s.isSurveyAvailable());
        const auto events = UserContentFixture::Events("UserSignals");
        // This holds for the in-app row as well: the carousel's own fetch adds no event under
        // UserSignals.
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].at("event.error_code"), "709");
        EXPECT_EQ(events[0].at("qwi.sub_error_code"), row.subCode);
        EXPECT_EQ(events[0].at("event.error_type"), "yvm");
        EXPECT_EQ(events[0].at("event.error_desc"), row.desc);
        const auto sent = host.sent();
        if (row.inApp) {
            // The carousel takes the survey's place.
            ASSERT_EQ(sent.size(), 2u);
            EXPECT_EQ(sent[0].name, "showOnboardingSpinner");
            EXPECT_EQ(sent[1].name, "loadOnboarding");
        } else {
            ASSERT_EQ(sent.size(), 1u);
            EXPECT_EQ(sent[0].name, "loadSurvey");
            // The text is compared whole, with its closing newline. In the 302 row the body is
            // valid JSON, yet the page still gets an empty data object.
            EXPECT_EQ(sent[0].data, "{\"data\":{},\"error\":\"true\"}\n");
        }
    }
}

// The summary report posts on its own; the two sendSurveyData calls after it must notice that the
// answers are already out.
TEST_F(Survey, SummaryPostsTheAnswersExactlyOnce) {
    ucs_.Server().Enqueue(kQuestionnaire, Answer::Status(200, kQuestions));
    // A route answers repeated requests, unlike a single queued answer, so a second POST would
    // also succeed and show up in the count.
    ucs_.Server().Route(kAnswers, [](const LoggedRequest&) { return Answer::Status(200, "{}"); });
    SurveyManager s(host_, nullptr);
    Fetch(s);
    s.surveyRendered(Summary(kAnswersText));
    s.sendSurveyData();  // opening the desktop application, the terminate sequence
    s.sendSurveyData();

    const auto posts = Posts();
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].method, "POST");
    EXPECT_EQ(posts[0].query, "");
    EXPECT_EQ(posts[0].Header("Content-Type"), "application/json");
    EXPECT_EQ(posts[0].Header("x-api-key"), "MorvanGlassPickerBundy_k7_3");
    EXPECT_EQ(posts[0].Header("Authorization"), "Bearer tok.secret.value");
    EXPECT_EQ(posts[0].body, kAnswersText);
    EXPECT_EQ(s.state(), 4u);
    EXPECT_TRUE(s.isSurveyAvailable());
    EXPECT_TRUE(s.answersPosted());
    const auto summary = UserContentFixture::Events("UserSignals:Summary");
    ASSERT_EQ(summary.size(), 1u);
    EXPECT_EQ(summary[0].at("event.value"), kAnswersText);
    const auto events = UserContentFixture::Events("UserSignals");
    ASSERT_EQ(events.size(), 2u);  // the fetch and the post
    EXPECT_EQ(events[1].at("event.subtype"), "response");
    EXPECT_EQ(events[1].count("event.error_code"), 0u);
}

// State 4 does not prove that anything was posted. Set from outside before there are answers, it
// must neither cause a post nor block the one the summary brings, so the guard against repeats
// cannot rest on the state number.
TEST_F(Survey, AllQuestionsAnsweredBeforeTheSummaryStillPostsOnce) {
    ucs_.Server().Route(kAnswers, [](const LoggedRequest&) { return Answer::Status(200, "{}"); });
    SurveyManager s(host_, nullptr);
    s.setSurveyState(4);  // surveyAllQuestionsAnswered
    EXPECT_TRUE(Posts().empty());
    s.surveyRendered(Summary(kAnswersText));
    s.sendSurveyData();
    ASSERT_EQ(Posts().size(), 1u);
    EXPECT_EQ(Posts()[0].body, kAnswersText);
}

TEST_F(Survey, TwoThreadsSendingPostOnce) {
    ucs_.Server().Route(kAnswers, [](const LoggedRequest&) { return Answer::Status(200, "{}"); });
    // Repeating gives the race more chances to show. Each round has a new manager with unsent
    // answers, while the server log is shared, so one post per round adds up to 10.
    for (int i = 0; i < 10; ++i) {
        FakeEngagementHost host;
        SurveyManager s(host, nullptr);
        // A report of type "question" stores its data without posting, so both threads start with
        // answers still to send.
        s.surveyRendered(R"({"type":"question","intentCategory":"I","data":"{\"a\":1}"})");
        std::thread other([&] { s.sendSurveyData(); });
        s.sendSurveyData();
        other.join();
    }
    EXPECT_EQ(Posts().size(), 10u);
}

TEST_F(Survey, AnswersThatAreNotJsonOrEmptyAreNotPosted) {
    {
        SurveyManager s(host_, nullptr);
        // The report itself is valid JSON; only its data, a lone opening brace, is not. That way
        // the check on the answers fails, not the one on the report.
        s.surveyRendered(R"({"type":"question","intentCategory":"I","data":"{"})");
        s.sendSurveyData();
        EXPECT_TRUE(host_.hasLine(50, "Inside sendSurveyData : surveydata is not valid"));
        const auto events = UserContentFixture::Events("UserSignals");
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].at("event.error_code"), "712");
        EXPECT_EQ(events[0].at("event.error_type"), "yvm");
        EXPECT_EQ(events[0].at("qwi.params"), "{");
        EXPECT_FALSE(events[0].at("event.error_desc").empty());
        // The state reaches 4 although nothing was posted, here and with empty answers below.
        EXPECT_EQ(s.state(), 4u);
    }
    {
        // A new host, so the log line looked for can only come from this manager.
        FakeEngagementHost host;
        SurveyManager s(host, nullptr);
        s.sendSurveyData();
        EXPECT_TRUE(host.hasLine(30, "Inside sendSurveyData : surveydata is empty"));
        EXPECT_EQ(s.state(), 4u);
    }
    EXPECT_TRUE(Posts().empty());
}

TEST_F(Survey, FailedPostIsReportedWith709) {
    // A redirect is not followed: the answers were not taken either.
    const struct {
        Answer answer;
        const char* status;
    } cases[] = {
        {Answer::Status(500, "busy"), "500"},
        {Answer::Status(307, "busy").With("Location", "https://127.0.0.2:9/elsewhere"), "307"},
    };
    size_t count = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        ucs_.Server().Enqueue(kAnswers, c.answer);
        SurveyManager s(host_, nullptr);
        s.surveyRendered(Summary(kAnswersText));
        // Exactly one more post per case, 1 and then 2, shows that a failed post is not tried
        // again within the call.
        ASSERT_EQ(Posts().size(), ++count);
        const auto events = UserContentFixture::Events("UserSignals");
        ASSERT_EQ(events.size(), count);
        EXPECT_EQ(events.back().at("event.error_code"), "709");
        EXPECT_EQ(events.back().at("qwi.sub_error_code"), c.status);
        EXPECT_EQ(events.back().at("event.error_desc"), "busy");
        EXPECT_EQ(events.back().at("qwi.params"), kAnswersText);
        // host_ keeps the lines of both cases; the status at the end of the message tells them
        // apart.
        EXPECT_TRUE(host_.hasLine(50, std::string("UIS Post response Failed with error code ") + c.status));
    }
}

// Of the three rendered reports only the one of type "question" gives an event; the other type and
// the unparsable text give none.
TEST_F(Survey, PageReportsBecomeTelemetry) {
    SurveyManager s(host_, nullptr);
    s.surveyRendered(R"({"type":"question","intentCategory":"Intent:Q","data":"{}"})");
    s.surveyRendered(R"({"type":"other","intentCategory":"Intent:Q","data":"{}"})");
    s.surveyRendered("nope");
    struct Row {
        const char* type;
        const char* subtype;  // null: no event
        const char* value;
    };
    // Skipped and Answered are renamed to skip and continue, an unlisted type passes through as it
    // is, and "unknown" is dropped. That makes four clicks, which with the one render event gives
    // the five expected below.
    const Row rows[] = {{"Skipped", "skip", ""},
                        {"Answered", "continue", "a1"},
                        {"back", "back", ""},
                        {"something-else", "something-else", "a1"},
                        {"unknown", nullptr, ""}};
    for (const Row& row : rows) {
        Json::Value v(Json::objectValue);
        v["type"] = row.type;
        v["intentCategory"] = "Intent:Q";
        // Each row sends "a1", so the empty values expected for skip and back show that the data
        // is left out there.
        v["data"] = "a1";
        s.surveyAction(view_json::Compact(v));
    }
    const auto events = UserContentFixture::Events("Intent:Q");
    ASSERT_EQ(events.size(), 5u);
    EXPECT_EQ(events[0].at("event.type"), "render");
    EXPECT_EQ(events[0].at("event.subtype"), "preferences");
    for (size_t i = 0; i < 4; ++i) {
        // events[0] is the render event, so row i is found at i + 1.
        const auto& e = events[i + 1];
        EXPECT_EQ(e.at("event.type"), "click");
        EXPECT_EQ(e.at("event.subtype"), rows[i].subtype);
        // A missing value counts as an empty one here; at() alone would throw for skip and back.
        EXPECT_EQ(e.count("event.value") ? e.at("event.value") : "", rows[i].value);
    }
    EXPECT_EQ(ucs_.Server().RequestCount(), 0u);
}

}  // namespace
