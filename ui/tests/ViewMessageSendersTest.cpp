// The messages the native side sends to the page: names, data, and what happens before the send.
#include <gtest/gtest.h>

#include <functional>

#include "ui/RecordingViewMediator.h"
#include "ui/tests/FakeWorkflowLink.h"

namespace {

// Notes, at each send, the screen the workflow was on and how many telemetry events were sent.
class ObservingMediator : public RecordingViewMediator {
public:
    // The base class records the message first, then the surrounding state is noted while the
    // caller is still inside the send. A screen change or event that came after the send would be
    // missing from these values, which is how the tests prove the order of steps.
    void sendMessageToView(const std::string& name, const std::string& data) override {
        RecordingViewMediator::sendMessageToView(name, data);
        // Without a workflow there is no screen to ask for, so -1 is noted, the same value as
        // before the first send.
        screenAtSend = workflowLink() ? workflowLink()->currentScreen() : -1;
        // Both counts come from the shared instances, not from this object, so they grow from one
        // send to the next within a test.
        eventsAtSend = IngestWrapper::getInstance()->sentEvents().size();
        analyticsAtSend = ETSWrapper::getInstance()->submittedEvents().size();
    }
    std::string productUrl;
    std::string getProductUrl(const std::string& key) override { return productUrl.empty() ? "" : productUrl + key; }
    int screenAtSend = -1;
    size_t eventsAtSend = 0;
    size_t analyticsAtSend = 0;
};

// Drives the view's show, update and load methods directly and checks the last message recorded.
// The fake link supplies what the view asks the workflow for, and the telemetry scope collects
// what is reported on the way.
class ViewSenders : public ::testing::Test {
protected:
    ViewSenders() { view.setWorkflowLink(&link); }
    // Returns a copy, with empty name and data when nothing was sent, so a missing message fails a
    // comparison instead of reading past an empty list.
    RecordingViewMediator::Message Last() {
        const auto messages = view.messages();
        return messages.empty() ? RecordingViewMediator::Message{} : messages.back();
    }
    // The last message's data: compact JSON on one line, ending in a line feed.
    Json::Value LastJson() {
        // Checks the framing before parsing, so every test that uses this method also checks that
        // the first line feed in the data is its last character.
        const std::string data = Last().data;
        EXPECT_FALSE(data.empty());
        // An EXPECT does not leave the function, and calling back() on an empty string is
        // undefined, so the method returns a null value here.
        if (data.empty()) return {};
        EXPECT_EQ(data.back(), '\n');
        EXPECT_EQ(data.find('\n'), data.size() - 1) << data;
        return ParseJson(data);
    }
    // Expected data is parsed too, so line breaks, spaces and member order in the raw strings of
    // the tables don't matter.
    static Json::Value Object(const std::string& json) { return ParseJson(json); }

    TelemetryScope telemetry;
    FakeWorkflowLink link;
    ObservingMediator view;
};

// Covers messages whose data is empty, a plain number or a text passed through unchanged.
TEST_F(ViewSenders, PlainMessages) {
    struct Row {
        // Takes the base class, so the rows call the public interface and the override above is
        // reached through virtual dispatch.
        std::function<void(ViewMediatorBase&)> send;
        const char* name;
        std::string data;
    };
    // The spinner kind picks the message name, and an unknown kind such as 9 falls back to the one
    // for 0. Numbers are sent as decimal text without clamping, so -3 stays "-3". Texts are not
    // reformatted: the line feed at the end of the weightage data is kept.
    const Row rows[] = {
        {[](ViewMediatorBase& v) { v.showSpinnerScreen(0); }, "showSpinnerScreen", ""},
        {[](ViewMediatorBase& v) { v.showSpinnerScreen(1); }, "showReconnectScreen", ""},
        {[](ViewMediatorBase& v) { v.showSpinnerScreen(2); }, "showResumeScreen", ""},
        {[](ViewMediatorBase& v) { v.showSpinnerScreen(3); }, "showQuittingScreen", ""},
        {[](ViewMediatorBase& v) { v.showSpinnerScreen(9); }, "showSpinnerScreen", ""},
        {[](ViewMediatorBase& v) { v.showSUSIScreen(); }, "showSUSIScreen", ""},
        {[](ViewMediatorBase& v) { v.showWebSSOPollingScreen(); }, "showWebSSOPollingScreen", ""},
        {[](ViewMediatorBase& v) { v.showProgressScreen(); }, "showProgressScreen", ""},
        {[](ViewMediatorBase& v) { v.showLCTQuitConfirm(); }, "showLCTQuitConfirm", ""},
        {[](ViewMediatorBase& v) { v.showLCTProgress(); }, "showLCTProgress", ""},
        {[](ViewMediatorBase& v) { v.showLCTComplete(); }, "showLCTComplete", ""},
        {[](ViewMediatorBase& v) { v.updateOQWInstallWeightage(70); }, "updateOQWInstallWeightage", "70"},
        {[](ViewMediatorBase& v) { v.updateOQWProgress(-3); }, "updateOQWProgress", "-3"},
        {[](ViewMediatorBase& v) { v.updateProductProgress(100); }, "updateProductProgress", "100"},
        {[](ViewMediatorBase& v) { v.updateAsyncProgress(42); }, "updateAsyncProgress", "42"},
        {[](ViewMediatorBase& v) { v.updateInstallWeightage("{\"oqwWeightage\":\"18\"}\n"); },
         "updateInstallWeightage", "{\"oqwWeightage\":\"18\"}\n"},
        {[](ViewMediatorBase& v) { v.updateVCRedistInitProgress(); }, "updateVCRedistInitProgress", ""},
        {[](ViewMediatorBase& v) { v.updateOdsInitProgress(); }, "updateOdsInitProgress", ""},
        {[](ViewMediatorBase& v) { v.updateProductExtractProgress(); }, "updateProductExtractProgress", ""},
        {[](ViewMediatorBase& v) { v.loadSurvey("{\"s\":1}"); }, "loadSurvey", "{\"s\":1}"},
        {[](ViewMediatorBase& v) { v.loadOnboarding("payload"); }, "loadOnboarding", "payload"},
        {[](ViewMediatorBase& v) { v.showOnboardingSpinner(); }, "showOnboardingSpinner", ""},
        {[](ViewMediatorBase& v) { v.loadMessagingClient(); }, "loadMessagingClient", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        row.send(view);
        EXPECT_EQ(Last().name, row.name);
        EXPECT_EQ(Last().data, row.data);
    }
    // Checked once after the loop, since a single event from any row would be enough to fail it.
    EXPECT_TRUE(telemetry.events().empty());
}

// Whole objects are compared, so a member that should be absent, such as errorCode in a
// confirmation alert, is checked as well.
TEST_F(ViewSenders, JsonMessages) {
    link.email = "a@b.test";
    struct Row {
        std::function<void(ViewMediatorBase&)> send;
        const char* name;
        std::string json;
    };
    // Some flags are JSON booleans and others the texts "true" and "false". The comparison tells
    // them apart, so a changed type fails a row. The last number passed to the first two alerts
    // selects the button set, and an empty list of fixes leaves errorFixes out.
    const Row rows[] = {
        {[](ViewMediatorBase& v) { v.showWelcomeScreen(true, false, true); }, "showWelcomeScreen",
         R"({"showElevationInfo":true,"showSSOInfo":false,"showLoginItemInfo":true})"},
        {[](ViewMediatorBase& v) { v.showGDPRScreen(true); }, "showGDPRScreen", R"({"showPIINotice":true})"},
        {[](ViewMediatorBase& v) { v.updateUserProfile(); }, "updateUserProfile", R"({"email":"a@b.test"})"},
        {[](ViewMediatorBase& v) { v.showSSOPollingScreen(); }, "showSSOPollingScreen",
         R"({"showSigninHereOption":true})"},
        {[](ViewMediatorBase& v) { v.reinitMessagingClient(); }, "reinitMessagingClient",
         R"({"userConsentFromSurface":"true"})"},
        {[](ViewMediatorBase& v) { v.showConfirmationAlert("qwi.t", "qwi.title", "p", 2); }, "showErrorAlert",
         R"({"errorType":"qwi.t","errorTitle":"qwi.title","errorParam":"p","dialogType":"confirmation",
             "buttonsData":{"primaryButtonStr":"continue","primaryButtonActionStr":"onConfirm",
                            "secondaryButtonStr":"quitInstallation","secondaryButtonActionStr":"onQuit",
                            "showQuitConfirm":"true"},
             "lctData":{"enableLct":false,"lctConsentPrechecked":true}})"},
        {[](ViewMediatorBase& v) { v.showInformationAlert("qwi.i", "qwi.it", 0); }, "showErrorAlert",
         R"({"errorType":"qwi.i","errorTitle":"qwi.it","dialogType":"information",
             "buttonsData":{"primaryButtonStr":"quitInstallation","primaryButtonActionStr":"onQuit",
                            "secondaryButtonActionStr":"onQuit","showQuitConfirm":"false"},
             "lctData":{"enableLct":false,"lctConsentPrechecked":false}})"},
        {[](ViewMediatorBase& v) { v.showCompatibilityErrorAlert("qwi.c", "qwi.ct", "206", 1, {"f1"}); },
         "showErrorAlert",
         R"({"errorType":"qwi.c","errorTitle":"qwi.ct","errorCode":"206","showIncompatibilityDetails":"true",
             "buttonsData":{"primaryButtonStr":"retry","primaryButtonActionStr":"onConfirm",
                            "secondaryButtonStr":"quitInstallation","secondaryButtonActionStr":"onQuit",
                            "showQuitConfirm":"true"},
             "lctData":{"enableLct":true,"lctConsentPrechecked":true},"errorFixes":["f1"]})"},
        {[](ViewMediatorBase& v) { v.showCompatibilityErrorAlert("qwi.c", "", "1", 6, {}); }, "showErrorAlert",
         R"({"errorType":"qwi.c","errorTitle":"","errorCode":"1","showIncompatibilityDetails":"true",
             "buttonsData":{"primaryButtonStr":"continue","primaryButtonActionStr":"onConfirm",
                            "secondaryButtonActionStr":"onQuit","showQuitConfirm":"true"},
             "lctData":{"enableLct":false,"lctConsentPrechecked":true}})"},
    };
    // Both switches are on for all rows, so a false in lctData comes from the alert itself. Of the
    // button values used here, just 1 offers log collection, and 0 also clears the prechecked
    // consent.
    link.lctEnabled = true;
    link.lctPrechecked = true;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        row.send(view);
        EXPECT_EQ(Last().name, row.name);
        EXPECT_EQ(LastJson(), Object(row.json));
    }
}

TEST_F(ViewSenders, ErrorAlert) {
    // Switched on so that the two button values below can differ: 1 gives enableLct true and 0
    // gives false.
    link.lctEnabled = true;
    // The parameter contains <, &, > and a quote, which must come back unchanged after the JSON
    // has been written and parsed.
    view.showErrorAlert("qwi.error.x", 1, "206", "p<&>\"", "qwi.error.x.title", "https://more", false, {"a", "b"}, "");
    EXPECT_EQ(Last().name, "showErrorAlert");
    EXPECT_EQ(LastJson(), Object(R"({"errorType":"qwi.error.x","errorTitle":"qwi.error.x.title","errorCode":"206",
        "errorParam":"p<&>\"","moreInfoLink":"https://more","appendParamsAtEnd":"false",
        "appendChatClientLink":"true",
        "buttonsData":{"primaryButtonStr":"retry","primaryButtonActionStr":"onConfirm",
                       "secondaryButtonStr":"quitInstallation","secondaryButtonActionStr":"onQuit",
                       "showQuitConfirm":"true"},
        "errorFixes":["a","b"],"lctData":{"enableLct":true,"lctConsentPrechecked":false}})"));

    // Reverses the optional parts: the fixes are now empty and the description is set, so
    // errorFixes must be absent and additionalErrorDescription present.
    view.showErrorAlert("k", 0, "1", "", "", "", true, {}, "more");
    const Json::Value data = LastJson();
    EXPECT_FALSE(data.isMember("errorFixes"));
    EXPECT_EQ(data["additionalErrorDescription"], "more");
    EXPECT_EQ(data["appendParamsAtEnd"], "true");
    EXPECT_EQ(data["lctData"]["enableLct"], false);
    // The same call with an empty description, which must leave the member out instead of sending
    // an empty text.
    view.showErrorAlert("k", 0, "1", "", "", "", true, {}, "");
    EXPECT_FALSE(LastJson().isMember("additionalErrorDescription"));
}

TEST_F(ViewSenders, ButtonSets) {
    // Builds an expected button object from seven values in a fixed order. A nullptr leaves the
    // member out, which the comparison treats differently from an empty text.
    auto buttons = [](const char* p, const char* pa, const char* s, const char* sa, const char* desc, const char* url,
                      const char* quit) {
        Json::Value v(Json::objectValue);
        const std::pair<const char*, const char*> members[] = {
            {"primaryButtonStr", p},           {"primaryButtonActionStr", pa}, {"secondaryButtonStr", s},
            {"secondaryButtonActionStr", sa}, {"confirmActionAnalyticsDesc", desc}, {"confirmActionUrl", url},
            {"showQuitConfirm", quit}};
        for (const auto& [key, value] : members)
            if (value) v[key] = value;
        return v;
    };
    // A single quit button has no secondary label but still carries the secondary action onQuit.
    const Json::Value quitOnly = buttons("quitInstallation", "onQuit", nullptr, "onQuit", nullptr, nullptr, "false");
    struct Row {
        uint32_t value;
        std::string systemRequirements;
        std::string productUrl;
        Json::Value expected;
    };
    // Value 9 is unknown and gets the same buttons as 0. For 3 the workflow's own requirements
    // address wins, then the product address with the key appended, and with neither there is no
    // confirmActionUrl. Value 4 turns the roles round: quitting is the primary button and
    // confirming the secondary one. For 5 the address key is download.installer, while the
    // analytics text is download-installer.
    const Row rows[] = {
        {0, "", "", quitOnly},
        {9, "", "", quitOnly},
        {1, "", "", buttons("retry", "onConfirm", "quitInstallation", "onQuit", nullptr, nullptr, "true")},
        {2, "", "", buttons("continue", "onConfirm", "quitInstallation", "onQuit", nullptr, nullptr, "true")},
        {3, "https://req", "https://p/",
         buttons("systemReq", "onConfirm", "quitInstallation", "onQuit", "systemRequirements", "https://req",
                 "false")},
        {3, "", "https://p/",
         buttons("systemReq", "onConfirm", "quitInstallation", "onQuit", "systemRequirements",
                 "https://p/systemRequirements", "false")},
        {3, "", "",
         buttons("systemReq", "onConfirm", "quitInstallation", "onQuit", "systemRequirements", nullptr, "false")},
        {4, "", "",
         buttons("quitInstallation", "onQuit", "installLumaris", "onConfirm", "installLumaris", nullptr, "false")},
        {5, "", "https://p/",
         buttons("download", "onConfirm", "quitInstallation", "onQuit", "download-installer",
                 "https://p/download.installer", "false")},
        {5, "", "",
         buttons("download", "onConfirm", "quitInstallation", "onQuit", "download-installer", nullptr, "false")},
        {6, "", "", buttons("continue", "onConfirm", nullptr, "onQuit", nullptr, nullptr, "true")},
        {7, "", "", buttons("continueInstall", "onConfirm", "quit", "onQuit", nullptr, nullptr, "false")},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.value);
        // Both sources are set for every row, also when empty, so an address from an earlier row
        // can't be picked up.
        link.systemRequirements = row.systemRequirements;
        view.productUrl = row.productUrl;
        // Asks for the button set directly, so this table tests the choice of buttons apart from
        // the alerts that embed it.
        EXPECT_EQ(view.getButtonsData(row.value), row.expected);
    }
}

// The reasons offered for quitting depend on the workflow's screen and, on some screens, on the
// two flags given to showWelcomeScreen. Their order is part of the check, because JSON arrays are
// compared element by element.
TEST_F(ViewSenders, QuitReasonsFollowTheScreen) {
    using Options = std::vector<std::string>;
    // The early list differs from the later one by a single entry, InstallDifferentApp, which is
    // no longer offered on screens 6, 11 and 12.
    const Options early{"InstallerStuck", "TakingTooLong", "InstallDifferentApp", "ChangedMind", "SomethingElse"};
    const Options later{"InstallerStuck", "TakingTooLong", "ChangedMind", "SomethingElse"};
    struct Row {
        int screen;
        bool elevation, sso;
        Options options;
    };
    // Screen 2 combines the flags: elevation adds DontKnowAdmin, sso adds the two Orvex ID
    // reasons, and with both set ChangedMind is left out, which keeps the list at five. Screen 4
    // is given both flags but offers what screen 2 offers for sso alone.
    const Row rows[] = {
        {0, false, false, early},
        {1, false, false, early},
        {3, false, false, early},
        {5, false, false, early},
        {8, false, false, early},
        {2, true, true, {"NoOrvexID", "CantRememberOrvexID", "DontKnowAdmin", "InstallDifferentApp", "SomethingElse"}},
        {2, true, false, {"DontKnowAdmin", "NoPermissions", "InstallDifferentApp", "ChangedMind", "SomethingElse"}},
        {2, false, true, {"NoOrvexID", "CantRememberOrvexID", "InstallDifferentApp", "ChangedMind", "SomethingElse"}},
        {2, false, false, {"InstallDifferentApp", "ChangedMind", "SomethingElse"}},
        {4, true, true, {"NoOrvexID", "CantRememberOrvexID", "InstallDifferentApp", "ChangedMind", "SomethingElse"}},
        {10, false, false, {"NoDataCollected", "ChangedMind", "SomethingElse"}},
        {11, false, false, later},
        {6, false, false, later},
        {12, false, false, later},
    };
    link.lctEnabled = true;
    link.lctCode = "715";
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.screen) + " " + std::to_string(row.elevation) + std::to_string(row.sso));
        // Called to store the flags. It also moves the workflow to screen 2, so the row's screen
        // has to be set after it and not before.
        view.showWelcomeScreen(row.elevation, row.sso, false);
        link.screen = row.screen;
        view.showQuitConfirmation();
        EXPECT_EQ(Last().name, "showQuitConfirmation");
        Json::Value expected(Json::objectValue);
        // This flag is a text, while the next one is a JSON boolean. The comparison depends on the
        // difference.
        expected["isMessageFromNative"] = "true";
        expected["showQuitConfirmationFeedback"] = true;
        // Starts as an empty array, and the options are then appended in the order of the row.
        expected["feedbackOptions"] = Json::arrayValue;
        for (const auto& option : row.options)
            expected["feedbackOptions"].append(option);
        expected["lctData"]["enableLct"] = true;
        expected["lctData"]["lctConsentPrechecked"] = false;
        EXPECT_EQ(LastJson(), expected);
    }
}

// Walks through several screens with one view and compares the values noted at each send with
// those the step should have produced before it. The event counts add up over the test, so the
// order of the calls matters.
TEST_F(ViewSenders, ScreenAndTelemetryComeBeforeTheSend) {
    // Starts away from screen 2, so that the value noted at the send proves the change was made
    // first.
    link.screen = 0;
    view.showWelcomeScreen(false, true, false);
    EXPECT_EQ(view.screenAtSend, 2);
    EXPECT_TRUE(view.showSSOInfo());
    EXPECT_FALSE(view.showElevationInfo());

    view.showMainScreen();
    EXPECT_EQ(view.screenAtSend, 11);
    // The welcome screen sent no event, so the first one belongs to the main screen and was
    // already counted when its message went out.
    EXPECT_EQ(view.eventsAtSend, 1u);
    EXPECT_EQ(view.analyticsAtSend, 1u);
    EXPECT_EQ(Last().data, "");

    view.showLaunchingScreen();
    EXPECT_EQ(Last().name, "showLaunchingScreen");
    EXPECT_EQ(view.screenAtSend, 12);

    // Telemetry reads its own screen value, which does not follow the link, so it is brought to
    // the launching screen by hand before the feedback event.
    telemetry.view.screen = 12;
    view.showQuitConfirmation();
    EXPECT_EQ(view.eventsAtSend, 2u);
    view.showInstallCompleteWidget("");
    EXPECT_EQ(Last().name, "showInstallComplete");
    EXPECT_EQ(view.eventsAtSend, 3u);

    // The proxy alert reports through analytics alone: that count rises to 2 while the other list
    // still ends with three events. It also runs action 8 and returns true.
    EXPECT_TRUE(view.showProxyAlert());
    EXPECT_EQ(Last().name, "showProxyAlert");
    EXPECT_EQ(view.analyticsAtSend, 2u);
    EXPECT_EQ(link.actions, std::vector<int>{8});
    EXPECT_TRUE(link.logged(30, "Inside showProxyAlert"));

    using Attributes = IngestWrapper::Attributes;
    // The list is compared in full and in order, so the launching screen and the proxy alert are
    // shown to add nothing to it.
    EXPECT_EQ(telemetry.events(),
              (std::vector<Attributes>{{{"event.context_guid", "pxb-window-load"},
                                        {"event.subcategory", "QWI Install"},
                                        {"event.type", "render"},
                                        {"event.subtype", "screen"}},
                                       {{"event.subcategory", "QWI Install"},
                                        {"event.type", "render"},
                                        {"event.subtype", "feedback"}},
                                       {{"event.subcategory", "UserSignals:QWD-Installed"},
                                        {"event.type", "render"},
                                        {"event.subtype", "modal"}}}));
    const auto analytics = telemetry.analytics();
    ASSERT_EQ(analytics.size(), 2u);
    EXPECT_EQ(analytics[0].at("eventType"), "pxb-window-load");
    EXPECT_EQ(analytics[1].at("eventType"), "pxb-proxy-mode");
}

// For zh_CN and zh_TW the widget is skipped and the workflow goes straight on. The whole locale
// decides, not the language: zh_HK still gets the widget.
TEST_F(ViewSenders, RestrictedLocalesSkipTheInstallCompleteWidget) {
    const std::pair<const char*, bool> rows[] = {{"zh_CN", true}, {"zh_TW", true}, {"zh_HK", false}, {"en_US", false}};
    for (const auto& [locale, skipped] : rows) {
        SCOPED_TRACE(locale);
        TelemetryScope scope;
        FakeWorkflowLink fresh;
        fresh.localeText = locale;
        view.setWorkflowLink(&fresh);
        // The view is shared by all rows and keeps its messages, so the check is on the growth of
        // the list and not on its size.
        const size_t before = view.messages().size();
        view.showInstallCompleteWidget("x");
        EXPECT_EQ(view.messages().size(), before + (skipped ? 0 : 1));
        // Skipping has the same effect as opening from the widget: state 0x2201 and one survey.
        // When the widget is shown, both wait for the user and the state is 0x0501.
        EXPECT_EQ(fresh.state, skipped ? 0x2201u : 0x0501u);
        EXPECT_EQ(fresh.surveySends, skipped ? 1 : 0);
        // No render event may be sent for a widget that was never shown.
        EXPECT_EQ(scope.events().size(), skipped ? 0u : 1u);
        EXPECT_EQ(fresh.logged(30, std::string("Inside showInstallCompleteWidget. Skip showing installCompleteWidget "
                                               "for restrictedLocales: ") +
                                       locale),
                  skipped);
        // Checked only when a message was sent. In a skipped row the last message would be one
        // from an earlier row, or none.
        if (!skipped) EXPECT_EQ(Last().data, "x");
    }
}

// With the option switched off the message carries no data at all, instead of an object with the
// flag set to false.
TEST_F(ViewSenders, SigninHereCanBeSwitchedOff) {
    link.signinHere = false;
    view.showSSOPollingScreen();
    EXPECT_EQ(Last().name, "showSSOPollingScreen");
    EXPECT_EQ(Last().data, "");
}

// The consent is written into the workflow's stored configuration as well as into the message, and
// the other members must survive.
TEST_F(ViewSenders, MessagingClientKeepsTheConsent) {
    link.messagingConfig = R"({"appId":"oqw","userConsentFromSurface":"true"})";
    // The stored consent starts as "true", so passing false proves that the argument replaces it.
    // It is sent as the text "false", not as a boolean.
    view.initMessagingClient(false);
    EXPECT_EQ(Last().name, "initMessagingClient");
    EXPECT_EQ(LastJson(), Object(R"({"appId":"oqw","userConsentFromSurface":"false"})"));
    // The stored text is parsed before the comparison, so its spacing and line ending are left
    // open.
    EXPECT_EQ(ParseJson(link.messagingConfig), Object(R"({"appId":"oqw","userConsentFromSurface":"false"})"));
    // This call works on the configuration that the first call wrote back, so finding appId again
    // shows that rewriting it loses nothing.
    view.initMessagingClient(true);
    EXPECT_EQ(LastJson()["userConsentFromSurface"], "true");
    EXPECT_EQ(LastJson()["appId"], "oqw");
}

}  // namespace
