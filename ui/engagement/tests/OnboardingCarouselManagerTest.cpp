// The onboarding carousel against a local user-content service.
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <thread>

#include "testing/support/JsonText.h"
#include "testing/support/LogCapture.h"
#include "testing/support/Wait.h"
#include "ui/engagement/OnboardingCarouselManager.h"
#include "ui/engagement/tests/UserContentFixture.h"

namespace {

using lumaris::testing::Answer;
using lumaris::testing::LoggedRequest;

// The last path segment is the fake host's product code, so changing that field's default breaks
// these requests.
constexpr const char* kPath = "/ucs/v3/users/me/surfaces/qwdi/contents/onboarding/context/KQWQ";
constexpr const char* kCards = R"({"cards":[{"id":"c1"}]})";

// Gives each test a local service and a scripted host. A test's manager is a local variable, so it
// is destroyed before both, and its destructor waits for a running answer while they still exist.
class Onboarding : public ::testing::Test {
protected:
    // Waits until the fetch has ended (state 2, 3 or 4).
    void WaitForAnswer(OnboardingCarouselManager& m) {
        // State 1 is the only one between the start and an answer, so any value from 2 up means
        // the fetch has ended.
        host_.WaitFor([&] { return m.state() >= 2; });
    }
    static Json::Value Payload(const std::string& text) { return lumaris::testing::ParseJson(text); }

    UserContentFixture ucs_;
    FakeEngagementHost host_;
};

TEST_F(Onboarding, OneGetWithTheQueryAndHeaders) {
    ucs_.Server().Enqueue(kPath, Answer::Status(200, kCards));
    // Installed before the manager makes its request, so that the connector's own log lines for it
    // are captured too.
    lumaris::testing::LogCapture connectorLog;
    OnboardingCarouselManager m(host_);
    m.startOnboardingWorkflow();
    WaitForAnswer(m);
    // The state is already 3, so this second start must do nothing; the count of one request below
    // proves it.
    m.startOnboardingWorkflow();  // fetched at most once

    const auto requests = ucs_.Server().Requests();
    ASSERT_EQ(requests.size(), 1u);
    const LoggedRequest& r = requests[0];
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.path, kPath);
    EXPECT_EQ(r.query, "locale=en_US&productVersion=2.12.0.23&osVersion=13.4.0:64&platform=mac");
    EXPECT_EQ(r.Header("Host"), UserContentFixture::kHost);
    EXPECT_EQ(r.Header("x-api-key"), "MorvanGlassPickerBundy_k7_3");
    EXPECT_EQ(r.Header("Authorization"), "Bearer tok.secret.value");
    EXPECT_EQ(r.Header("x-context-guid"), "ctx-guid-1");
    EXPECT_EQ(m.state(), 3u);
    EXPECT_TRUE(host_.hasLine(30, "Onboarding state set 1"));
    EXPECT_TRUE(host_.hasLine(30, "Onboarding state set 3"));
    EXPECT_TRUE(host_.hasLine(30, "Successfuly fetched onboarding data"));
    // The content is held back until the page asks for it, so a finished fetch alone sends no
    // message.
    EXPECT_TRUE(host_.sent().empty());  // nobody asked yet
    const auto events = UserContentFixture::Events("Onboarding");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].at("event.type"), "api");
    EXPECT_EQ(events[0].at("event.subtype"), "response");
    EXPECT_EQ(events[0].count("event.error_code"), 0u);
    // The token reaches the service in the Authorization header but must not show up in a log
    // line; "secret" is a piece of the fake token that would give it away.
    for (const auto& l : host_.lines()) EXPECT_EQ(l.message.find("secret"), std::string::npos) << l.message;
    // Without this check the loop below would also pass if nothing had been captured.
    EXPECT_FALSE(connectorLog.Lines().empty());
    for (const auto& l : connectorLog.Lines()) EXPECT_EQ(l.message.find("secret"), std::string::npos) << l.message;

    m.showOnboarding();
    // The first call moved the state to 4, which is final, so one message is all the page gets.
    m.showOnboarding();  // delivered: nothing more
    ASSERT_EQ(host_.sent().size(), 1u);
    EXPECT_EQ(host_.sent()[0].name, "loadOnboarding");
    const Json::Value payload = Payload(host_.sent()[0].data);
    EXPECT_EQ(payload["error"].asString(), "false");
    EXPECT_EQ(payload["data"]["cards"][0]["id"].asString(), "c1");
    EXPECT_EQ(m.state(), 4u);
}

TEST_F(Onboarding, SettingsChooseTheHostAndClientIdAndValuesAreEscaped) {
    host_.stage = true;
    host_.settings["clientId"] = "configured-id";
    // The "&x=1" would become a query parameter of its own if copied as it stands. Escaped, it
    // arrives as "%26x%3D1" and stays inside the locale value.
    host_.localeText = "en_US&x=1";
    host_.platform = "macarm64";
    // With no token the header must be left out altogether, rather than sent with nothing after
    // "Bearer".
    host_.token.clear();
    ucs_.Server().Enqueue(kPath, Answer::Status(200, kCards));
    OnboardingCarouselManager m(host_);
    m.startOnboardingWorkflow();
    WaitForAnswer(m);
    const auto requests = ucs_.Server().Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].Header("Host"), UserContentFixture::kStageHost);
    EXPECT_EQ(requests[0].Header("x-api-key"), "configured-id");
    EXPECT_FALSE(requests[0].HasHeader("Authorization"));
    EXPECT_EQ(requests[0].query,
              "locale=en_US%26x%3D1&productVersion=2.12.0.23&osVersion=13.4.0:64&platform=macarm64");
}

TEST_F(Onboarding, EarlyShowGetsTheSpinnerAtOnceAndOneLoadWithTheAnswer) {
    // Holds the server's answer back until the test releases it, which makes the early request for
    // the carousel certain instead of a matter of timing. The wait in the route is bounded,
    // because an ASSERT that returns early would leave the manager's destructor waiting for this
    // very answer.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    ucs_.Server().Route(kPath, [released](const LoggedRequest&) {
        // On the fixture server's thread: a hang is recorded and the answer goes out.
        if (released.wait_for(lumaris::testing::kWaitBound) != std::future_status::ready)
            ADD_FAILURE() << "gave up waiting for the test to release the held onboarding answer";
        return Answer::Status(200, kCards);
    });
    OnboardingCarouselManager m(host_);
    m.startOnboardingWorkflow();
    // Once the server has the request the fetch is surely under way, so the calls below meet state
    // 1.
    ucs_.Server().WaitForRequests(1, std::chrono::seconds(60));
    m.showOnboarding();
    // A second request while waiting must add no second spinner, and later no second
    // "loadOnboarding".
    m.showOnboarding();
    ASSERT_EQ(host_.sent().size(), 1u);
    EXPECT_EQ(host_.sent()[0].name, "showOnboardingSpinner");
    release.set_value();
    // State 4 is reached from the connector's thread: the earlier request is remembered, and the
    // answer itself triggers the delivery.
    host_.WaitFor([&] { return m.state() == 4; });
    const auto sent = host_.sent();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].name, "loadOnboarding");
    EXPECT_EQ(Payload(sent[1].data)["error"].asString(), "false");
    EXPECT_TRUE(host_.hasLine(30, "Onboarding state set 4"));
}

// Asking first is enough: the call shows the spinner, starts the single fetch, and the answer
// delivers the content without another call.
TEST_F(Onboarding, ShowInStateZeroStartsTheFetch) {
    ucs_.Server().Enqueue(kPath, Answer::Status(200, kCards));
    OnboardingCarouselManager m(host_);
    m.showOnboarding();
    host_.WaitFor([&] { return m.state() == 4; });
    ASSERT_EQ(host_.sent().size(), 2u);
    EXPECT_EQ(host_.sent()[0].name, "showOnboardingSpinner");
    EXPECT_EQ(host_.sent()[1].name, "loadOnboarding");
    EXPECT_EQ(ucs_.Server().RequestCount(), 1u);
}

TEST_F(Onboarding, FailedAnswersGiveTheErrorPayloadAndTelemetry710) {
    struct Row {
        Answer answer;
        uint32_t state;
        const char* subCode;  // null: a successful response in telemetry
        const char* desc;
    };
    // The sub code is the HTTP status when there is one, and "0" for a 200 with no body, where the
    // transfer worked but brought nothing. The description is the body, or "response-empty"
    // without one.
    const Row rows[] = {
        {Answer::Status(500, "server trouble"), 2, "500", "server trouble"},
        {Answer::Status(200, ""), 2, "0", "response-empty"},
        {Answer::Status(404, ""), 2, "404", "response-empty"},
        // A redirect is not followed: its body is no content.
        {Answer::Status(307, R"({"cards":[]})").With("Location", "https://127.0.0.2:9/elsewhere"), 2, "307",
         R"({"cards":[]})"},
        // Not JSON: an error for the page, a success for telemetry.
        {Answer::Status(200, "<html>"), 3, nullptr, nullptr},
    };
    for (const Row& row : rows) {
        FakeEngagementHost host;
        // Each row expects exactly one event, so it begins with a new telemetry instance, just as
        // it begins with a new host.
        IngestWrapper::destroyInstance();
        ucs_.Server().Enqueue(kPath, row.answer);
        OnboardingCarouselManager m(host);
        m.startOnboardingWorkflow();
        host.WaitFor([&] { return m.state() >= 2; });
        EXPECT_EQ(m.state(), row.state) << row.answer.body;
        const auto events = UserContentFixture::Events("Onboarding");
        ASSERT_EQ(events.size(), 1u);
        if (row.subCode) {
            EXPECT_EQ(events[0].at("event.error_code"), "710");
            EXPECT_EQ(events[0].at("qwi.sub_error_code"), row.subCode);
            EXPECT_EQ(events[0].at("event.error_type"), "yvm");
            EXPECT_EQ(events[0].at("event.error_desc"), row.desc);
            EXPECT_TRUE(host.hasLine(50, std::string("Onboarding Carousel get response Failed ") + row.subCode));
        } else {
            EXPECT_EQ(events[0].count("event.error_code"), 0u);
        }
        // The fetch has already ended, so even a failed one is answered at once, with the error
        // payload and no spinner.
        m.showOnboarding();
        ASSERT_EQ(host.sent().size(), 1u);
        EXPECT_EQ(host.sent()[0].name, "loadOnboarding");
        EXPECT_EQ(host.sent()[0].data, "{\"data\":{},\"error\":\"true\"}\n");
    }
}

// Repeats the race between the page's request and the connector's answer, since a single run would
// usually see just one order. Whichever comes first, the content must be sent exactly once.
TEST_F(Onboarding, ShowRacingTheAnswerGetsExactlyOneLoad) {
    // A route serves every round; one queued answer would cover just the first of the 25 requests.
    ucs_.Server().Route(kPath, [](const LoggedRequest&) { return Answer::Status(200, kCards); });
    for (int i = 0; i < 25; ++i) {
        FakeEngagementHost host;
        {
            OnboardingCarouselManager m(host);
            m.startOnboardingWorkflow();
            std::thread asker([&] { m.showOnboarding(); });
            asker.join();
            host.WaitFor([&] { return m.state() == 4; });
        }
        EXPECT_EQ(host.count("loadOnboarding"), 1u) << i;
        // No spinner is right when the answer arrived first, and one is right when the page asked
        // first.
        EXPECT_LE(host.count("showOnboardingSpinner"), 1u) << i;
    }
}

// Six reports give three events: the unknown type "other", the text that is not JSON and the array
// "[1]" are dropped. Reporting needs no fetch, so the server must see no request at all.
TEST_F(Onboarding, PageReportsBecomeTelemetry) {
    OnboardingCarouselManager m(host_);
    m.onboardingRendered(R"({"type":"screen","view_type":"carousel"})");
    // The sequence is a number here and a string in the click report below, and both end up as
    // text. The empty errorType must leave no attribute behind.
    m.onboardingRendered(R"({"type":"card","sequence":2,"value":"card-2","errorCode":"E1","errorType":"","errorDesc":"d"})");
    m.onboardingRendered(R"({"type":"other"})");
    m.onboardingRendered("not json");
    m.onboardingAction(R"({"type":"click","subType":"next","value":"v","sequence":"3","count":4,"context_guid":"g-9"})");
    m.onboardingAction("[1]");
    const auto events = UserContentFixture::Events("Onboarding");
    ASSERT_EQ(events.size(), 3u);
    // Compares the whole map, so an unexpected extra attribute fails the test as surely as a
    // missing one.
    EXPECT_EQ(events[0], (IngestWrapper::Attributes{{"event.subcategory", "Onboarding"},
                                                     {"event.type", "render"},
                                                     {"event.subtype", "screen"},
                                                     {"ui.view_type", "carousel"}}));
    EXPECT_EQ(events[1], (IngestWrapper::Attributes{{"event.subcategory", "Onboarding"},
                                                     {"event.type", "render"},
                                                     {"event.subtype", "card"},
                                                     {"event.value", "card-2"},
                                                     {"ui.sequence", "2"},
                                                     {"event.error_code", "E1"},
                                                     {"event.error_desc", "d"}}));
    // The event's context guid comes from the report itself; the two events above carry none
    // because their reports had none.
    EXPECT_EQ(events[2], (IngestWrapper::Attributes{{"event.context_guid", "g-9"},
                                                     {"event.subcategory", "Onboarding"},
                                                     {"event.type", "click"},
                                                     {"event.subtype", "next"},
                                                     {"event.value", "v"},
                                                     {"ui.sequence", "3"},
                                                     {"event.count", "4"}}));
    EXPECT_EQ(ucs_.Server().RequestCount(), 0u);
}

}  // namespace

namespace {

// An answer with comments reaches the page as its value; the payload stays one line of JSON.
TEST(OnboardingPayload, CommentsInTheAnswerAreNotWritten) {
    const std::string payload =
        OnboardingCarouselManager::SuccessPayload("// cards\n{\"cards\": [1] /* one */, \"n\": 2 // two\n}");
    // The first line break must be the final character, so those of the answer are gone. On a
    // single line a surviving "//" comment would hide everything after it, including the closing
    // braces.
    ASSERT_EQ(payload.find('\n'), payload.size() - 1) << payload;
    const Json::Value sent = lumaris::testing::ParseJson(payload);
    EXPECT_EQ(sent["error"], "false");
    // Parsing the payload shows that the values next to the removed comments survived: the list
    // keeps its 1 and "n" keeps its 2.
    EXPECT_EQ(sent["data"]["cards"][0], 1);
    EXPECT_EQ(sent["data"]["n"], 2);
}

}  // namespace
