// The silent mediator of the elevated child and the message gateway: screens travel to the user
// instance as packet 3, page answers come back as packet 2 and act on the child's workflow.
#include <gtest/gtest.h>

#include "analytics/IngestWrapper.h"
#include "installer/app/ContextServices.h"
#include "installer/instances/MessageGateway.h"
#include "installer/config/tests/ModuleLogCapture.h"
#include "installer/workflow/tests/WorkflowHarness.h"
#include "testing/support/JsonText.h"
#include "ui/ViewMediatorSilent.h"

namespace {

// Links a ViewMediatorSilent in the context to the harness workflow, so a test can call a screen
// method and then look at the packets it caused. The context owns the mediator and silent_ only
// points into it, so calls through silent_ have to come before the first Unwrap or any other
// replacement of ctx_->viewMediator.
class ViewRelay : public WorkflowTest {
protected:
    ViewRelay() {
        auto silent = std::make_unique<ViewMediatorSilent>();
        // The raw pointer has to be taken before the move, which leaves the local unique_ptr
        // empty.
        silent_ = silent.get();
        ctx_->viewMediator = std::move(silent);
        silent_->setWorkflowLink(&wf());
    }
    // The name and data of a view-message packet body, as the user instance's gateway reads it:
    // its mediator gets the message.
    std::pair<std::string, std::string> Unwrap(const SentPacket& sent) {
        // Decodes through the real gateway rather than by parsing the body here, so the tests
        // depend on what arrives and not on the wire format. The recorder stays installed
        // afterwards.
        auto recorder = std::make_unique<RecordingViewMediator>();
        RecordingViewMediator* view = recorder.get();
        ctx_->viewMediator = std::move(recorder);
        const bool child = ctx_->isElevatedChild;
        // The packet must be handled as the user instance would handle it. The role is put back
        // right after, because a test may go on acting as the child.
        ctx_->isElevatedChild = false;
        CommBridgeMessage packet;
        packet.type = sent.id;
        packet.data = sent.body;
        EXPECT_TRUE(ctx_->messageGateway->handlePacket(packet));
        ctx_->isElevatedChild = child;
        const auto messages = view->messages();
        // Exactly one message must come out of one packet. Returning an empty pair on any other
        // count keeps messages[0] from being read when there is none.
        if (messages.size() != 1) {
            ADD_FAILURE() << sent.body;
            return {};
        }
        EXPECT_FALSE(messages[0].fromView);
        return {messages[0].name, messages[0].data};
    }
    // Keeps both directions in sending order and drops the harness's other packets, so an empty
    // result means no view message went either way.
    std::vector<SentPacket> viewPackets() {
        std::vector<SentPacket> out;
        for (const auto& p : packets())
            if (p.id == CB_PktID_ViewMsgFromView || p.id == CB_PktID_ViewMsgToView) out.push_back(p);
        return out;
    }
    ViewMediatorSilent* silent_ = nullptr;
};

TEST_F(ViewRelay, ChildSendsScreensAsPacket3WithAwkwardDataUnchanged) {
    ctx_->isElevatedChild = true;
    // Text that a markup-based body could damage: a CDATA end and a closing tag, JSON with its own
    // escapes, outer spaces, tabs and line feeds, multi-byte UTF-8, nothing at all, only blanks,
    // and a CRLF pair, which XML parsing normally folds into one line feed.
    const std::string awkward[] = {
        "<b>&amp; \"quoted\" 'single' ]]> </msg>",
        "{\"k\":\"<&>\"}\n",
        "  leading and trailing  ",
        "line one\nline two\ttab",
        "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
        "",
        "   ",
        "a\r\nb",
    };
    ModuleLogCapture log;
    for (const std::string& text : awkward)
        silent_->loadSurvey(text);
    silent_->showErrorAlert("qwi.error.<x>", 1, "206", "a&b", "t\"t", "", false, {"<fix>"}, "");

    // A copy taken before the first Unwrap, so the decoding below cannot change the list being
    // checked.
    const auto sent = viewPackets();
    // One packet per call and none merged or dropped: eight strings plus the alert make nine.
    ASSERT_EQ(sent.size(), std::size(awkward) + 1);
    for (size_t i = 0; i < std::size(awkward); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(sent[i].id, static_cast<uint32_t>(CB_PktID_ViewMsgToView));
        EXPECT_EQ(Unwrap(sent[i]), std::make_pair(std::string("loadSurvey"), awkward[i]));
    }
    const auto [name, data] = Unwrap(sent.back());
    EXPECT_EQ(name, "showErrorAlert");
    // The alert's arguments travel as one JSON object ending in a line feed. Markup characters and
    // the quote must come back as they were passed in.
    const Json::Value alert = lumaris::testing::ParseJson(data);
    EXPECT_EQ(data.back(), '\n');
    EXPECT_EQ(alert["errorType"].asString(), "qwi.error.<x>");
    EXPECT_EQ(alert["errorParam"].asString(), "a&b");
    EXPECT_EQ(alert["errorTitle"].asString(), "t\"t");
    EXPECT_EQ(alert["errorFixes"][0].asString(), "<fix>");
    EXPECT_TRUE(log.Has(30, "Sending message to other viewMediator: 'loadSurvey' fromView:0"));
}

TEST_F(ViewRelay, SilentUserInstanceSendsNothingButRecordsTheScreen) {
    ctx_->isElevatedChild = false;
    silent_->showMainScreen();
    // The true flag goes in first, and showElevationInfo must report it afterwards. The telemetry
    // test sets the second flag instead and looks for ssoInfoShown.
    silent_->showWelcomeScreen(true, false, false);
    EXPECT_TRUE(viewPackets().empty());
    EXPECT_EQ(wf().currentScreen(), 2);
    EXPECT_TRUE(silent_->showElevationInfo());
}

TEST_F(ViewRelay, PageAnswersRelayedToTheChildActOnItsWorkflow) {
    ctx_->isElevatedChild = true;
    ctx_->isAdmin = true;
    MessageGateway& gateway = *ctx_->messageGateway;
    gateway.setConnectionState(kGatewayConnected);
    // The user instance's side: what it sends for a page answer.
    MessageGateway user;
    std::vector<SentPacket> fromUser;
    // Collects packets in place of a real connection; returning 0 is the sink's result for each
    // one.
    user.setPacketSink([&](uint32_t id, const std::string& body) {
        fromUser.push_back({id, body});
        return 0;
    });
    // The value expected after decoding. In the JSON below its double quote is written with a
    // backslash, which must be gone once the child has stored the password.
    const std::string password = "p<w>&\"'";
    user.sendMessageToOtherViewMediator(
        "proxyAlertLoginButtonClicked",
        "{\"userName\":\"bob\",\"password\":\"" + std::string("p<w>&\\\"'") + "\",\"rememberMe\":\"true\"}", true);
    user.sendMessageToOtherViewMediator("cancelButtonClicked", "", true);
    ASSERT_EQ(fromUser.size(), 2u);

    // Capture starts after the user side has sent, so the lines examined below come from the
    // child's handling alone.
    ModuleLogCapture log;
    CommBridgeMessage packet;
    packet.type = fromUser[0].id;
    packet.data = fromUser[0].body;
    EXPECT_TRUE(gateway.handlePacket(packet));
    EXPECT_EQ(ctx_->getProxyUser(), "bob");
    EXPECT_EQ(ctx_->getProxyPassword(), password);
    EXPECT_TRUE(ctx_->rememberProxyCredentials.load());
    EXPECT_EQ(wf().getCurrentUIAction(), UI_ACTION_PROXY_CREDENTIALS);
    packet.type = fromUser[1].id;
    packet.data = fromUser[1].body;
    EXPECT_TRUE(gateway.handlePacket(packet));
    EXPECT_EQ(wf().getCurrentUIAction(), UI_ACTION_CANCEL);
    // The password's start must appear in no captured line, yet the level 10 trace of the message
    // must still be there. Checking both keeps the test from passing merely because nothing was
    // logged.
    bool traced = false;
    for (const auto& line : log.All()) {
        EXPECT_EQ(line.message.find("p<w>"), std::string::npos) << line.message;
        if (line.level == 10 && line.className == "ViewMediatorBase" &&
            line.message.rfind("Processing message from view: proxyAlertLoginButtonClicked data:{", 0) == 0)
            traced = true;
    }
    EXPECT_TRUE(traced);
    EXPECT_TRUE(viewPackets().empty());  // nothing echoed back
}

}  // namespace

namespace {

// What the child's workflow answers its mediator: configuration, feature data, managers, and the
// workflow as telemetry sees it.
TEST_F(ViewRelay, WorkflowAnswersTheMediatorFromTheContext) {
    ctx_->isElevatedChild = true;
    // The option is sent only when the setting is "false": the first call carries empty data, the
    // second carries showSigninHereOption.
    ctx_->config.setValue("disableSigninHereView1", "true");
    silent_->showSSOPollingScreen();
    ctx_->config.setValue("disableSigninHereView1", "false");
    silent_->showSSOPollingScreen();
    const auto sent = viewPackets();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(Unwrap(sent[0]).second, "");
    EXPECT_EQ(Unwrap(sent[1]).second, "{\"showSigninHereOption\":true}\n");

    FeaturesData& features = *ctx_->featuresData;
    // The list is split at the bars and codes match whole entries, so "71" does not match "715"
    // and "206|715" is not a code. Both the flag and a tool location are needed before any code
    // counts as listed.
    features.setLctErrorCodeList("206|715|P12");
    features.lctEnabled = false;
    EXPECT_FALSE(wf().isLctErrorCode("715"));
    features.lctEnabled = true;
    EXPECT_FALSE(wf().isLctEnabled());  // no tool location yet
    EXPECT_FALSE(wf().isLctErrorCode("715"));
    features.setLctLocation("https://lct.example.test/m");
    EXPECT_TRUE(wf().isLctEnabled());
    const std::pair<const char*, bool> codes[] = {{"715", true}, {"206", true}, {"P12", true},
                                                  {"71", false}, {"", false},   {"206|715", false}};
    for (const auto& [code, listed] : codes)
        EXPECT_EQ(wf().isLctErrorCode(code), listed) << code;

    signInLocally();  // pat@example.test
    ctx_->locale = "de_DE";
    EXPECT_EQ(wf().userEmail(), "pat@example.test");
    EXPECT_EQ(wf().locale(), "de_DE");
    wf().setRememberProxyCredentials(true);
    EXPECT_TRUE(ctx_->rememberProxyCredentials.load());

    wf().setSurveyState(4);
    EXPECT_EQ(ctx_->surveyManager->state(), 4u);
    // The wrapper is shared by the whole process and may already hold events, so the test compares
    // with an earlier count instead of expecting one event.
    const size_t eventsBefore = IngestWrapper::getInstance()->sentEvents().size();
    wf().surveyRendered(R"({"type":"question","intentCategory":"Intent:First","data":"{}"})");
    const auto events = IngestWrapper::getInstance()->sentEvents();
    ASSERT_EQ(events.size(), eventsBefore + 1);
    EXPECT_EQ(events.back().at("event.subcategory"), "Intent:First");
    EXPECT_FALSE(wf().hasOnboarding());
    auto recorder = std::make_unique<RecordingViewMediator>();
    RecordingViewMediator* view = recorder.get();
    ctx_->viewMediator = std::move(recorder);
    wf().showOnboarding();  // no manager: nothing happens
    EXPECT_TRUE(view->messages().empty());
    // A refused local port stands in for the user-content service.
    ctx_->config.setValue("userContentServiceUrl", "https://127.0.0.1:1");
    ctx_->onboardingCarouselManager = std::make_unique<OnboardingCarouselManager>(*ctx_->engagementHost);
    wf().showOnboarding();
    ctx_->onboardingCarouselManager.reset();  // waits for the answer
    // Read only after the manager is gone, so its request has ended. Just the first message is
    // checked, since the failed request may add others after the spinner.
    const auto messages = view->messages();
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages[0].name, "showOnboardingSpinner");
}

TEST_F(ViewRelay, TelemetrySeesTheWorkflowAndTheMediatorsSignInFlag) {
    wf().setState(SHOWING_SIGNIN_SCREEN);
    wf().setCurrentScreen(4);
    wf().showCompatibilityErrorAlert("12", {});  // error code text "P12"
    // The three numbers come back below as the least minutes, the most minutes and the progress.
    wf().setProgressRecord(2, 6, 30);
    silent_->showWelcomeScreen(false, true, false);  // sets the screen to WELCOME_SCREEN
    wf().setCurrentScreen(4);
    const IngestWrapper::WorkflowView view = wf().telemetryView();
    EXPECT_EQ(view.screen, 4u);
    EXPECT_EQ(view.screenName, "SUSI_SCREEN");
    EXPECT_EQ(view.stateName, wf().stateName(SHOWING_SIGNIN_SCREEN));
    EXPECT_TRUE(view.ssoInfoShown);
    EXPECT_EQ(view.minutesLeftMin, 2);
    EXPECT_EQ(view.minutesLeftMax, 6);
    EXPECT_EQ(view.progress, 30);
    EXPECT_EQ(view.errorCodeText, "P12");
    EXPECT_EQ(IngestWrapper::getInstance()->getWorkflowStage(), "SSO");
    // The test sets no screen between the two stage checks; the page's message alone turns "SSO"
    // into "SUSI" and also moves the workflow on to sign-in.
    silent_->onMessageFromView("signinHere", "");
    EXPECT_EQ(IngestWrapper::getInstance()->getWorkflowStage(), "SUSI");
    EXPECT_EQ(wf().getState(), START_SIGNIN_WORKFLOW);
}

}  // namespace
