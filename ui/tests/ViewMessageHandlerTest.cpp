// What each page message does to the workflow, the context, the managers and telemetry.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <sstream>

#include "testing/support/ProfileScope.h"
#include "testing/support/TesterAtConsole.h"
#include "ui/RecordingViewMediator.h"
#include "ui/tests/FakeWorkflowLink.h"

namespace {

using Attributes = IngestWrapper::Attributes;

// The fixture wires a fake workflow link into a recording view and opens a telemetry scope around
// both. A test passes a message name and its raw data text to onMessageFromView, then reads the
// fake's fields and the sent events to see what the message did. The table tests attach a new fake
// for each row, so counters and lists never carry over from the row before.
class PageMessages : public ::testing::Test {
protected:
    // The view gets the address of a member, not a copy, so a test can change link after
    // construction and the next message sees the change.
    PageMessages() { view.setWorkflowLink(&link); }

    // The one telemetry event sent since the start; fails when there is not exactly one.
    Attributes OnlyEvent() {
        const auto events = telemetry.events();
        EXPECT_EQ(events.size(), 1u);
        return events.empty() ? Attributes() : events.back();
    }
    // Builds the complete attribute map that an event is compared with. The extra map is taken by
    // value, so a map shared between rows, such as error in the Telemetry test, is not changed by
    // the entries added here.
    static Attributes Event(const std::string& subcategory, const std::string& type, const std::string& subtype,
                            const std::string& value = "", Attributes extra = {}) {
        extra["event.subcategory"] = subcategory;
        extra["event.type"] = type;
        extra["event.subtype"] = subtype;
        // An empty value means that no event.value is added, not that an empty one is expected. An
        // event.value already in extra then survives, which the retryClicked row relies on for its
        // 120000.
        if (!value.empty()) extra["event.value"] = value;
        return extra;
    }

    // Members are built in this order and destroyed in reverse, so the telemetry scope is open
    // before the view exists and closes after it is gone.
    TelemetryScope telemetry;
    FakeWorkflowLink link;
    RecordingViewMediator view;
};

// Covers the messages that are answered with a numbered action on the workflow. An empty actions
// list means the message must be dropped without any action.
TEST_F(PageMessages, UIActions) {
    struct Row {
        const char* name;
        std::string data;
        std::vector<int> actions;
        // May be left empty when the action list says enough. The loop tests it before the call,
        // because calling an empty std::function throws.
        std::function<void(FakeWorkflowLink&)> check;
    };
    // Names are matched with their case: cancelButtonClicked gives action 4, CancelButtonClicked
    // gives none. Login data has to parse to a JSON object, so the unclosed text and the array
    // [1,2] cause no action, and the user name from the unclosed text must not reach the workflow
    // either.
    const Row rows[] = {
        {"cancelButtonClicked", "", {4}, {}},
        {"quitConfirmationNoClicked", "", {7}, {}},
        {"retryClicked", "", {3}, {}},
        {"postLCTWorkflowQuit", "", {0}, [](FakeWorkflowLink& l) { EXPECT_FALSE(l.logCollectionActive); }},
        {"proxyAlertLoginButtonClicked", R"({"userName":"bob","password":"pw","rememberMe":"TRUE"})", {1},
         [](FakeWorkflowLink& l) {
             // The text "TRUE" does not count as remember me. The next two rows show that the
             // lower-case text "true" and the JSON boolean true both do.
             EXPECT_EQ(l.proxyUser, "bob");
             EXPECT_EQ(l.proxyPassword, "pw");
             EXPECT_FALSE(l.remember);
         }},
        {"proxyAlertLoginButtonClicked", R"({"userName":"bob","password":"pw","rememberMe":"true"})", {1},
         [](FakeWorkflowLink& l) { EXPECT_TRUE(l.remember); }},
        {"proxyAlertLoginButtonClicked", R"({"userName":"bob","password":"pw","rememberMe":true})", {1},
         [](FakeWorkflowLink& l) { EXPECT_TRUE(l.remember); }},
        {"proxyAlertLoginButtonClicked", "/* typed */ {\"userName\":\"u\",\"password\":12}", {1},
         [](FakeWorkflowLink& l) {
             // A number is accepted as a password and arrives as its text, so 12 becomes "12". The
             // same row shows that a comment before the object is tolerated and that a missing
             // rememberMe means false.
             EXPECT_EQ(l.proxyPassword, "12");
             EXPECT_FALSE(l.remember);
         }},
        {"proxyAlertLoginButtonClicked", "{\"userName\":\"u\"", {},
         [](FakeWorkflowLink& l) { EXPECT_EQ(l.proxyUser, ""); }},
        {"proxyAlertLoginButtonClicked", "[1,2]", {}, {}},
        {"unknownMessage", "{}", {}, {}},
        {"CancelButtonClicked", "", {}, {}},
    };
    for (const Row& row : rows) {
        // Several rows share one message name, so the trace needs the data as well to tell which
        // row failed.
        SCOPED_TRACE(std::string(row.name) + " " + row.data);
        // The action list is compared as a whole, so each row needs a fake that has recorded
        // nothing yet.
        FakeWorkflowLink fresh;
        view.setWorkflowLink(&fresh);
        view.onMessageFromView(row.name, row.data);
        EXPECT_EQ(fresh.actions, row.actions);
        if (row.check) row.check(fresh);
    }
}

// Every message leaves a trace line, and a proxy password must not appear in it. Readable data has
// just the password replaced. The second message lacks its closing brace, so the password can't be
// located and the whole data is replaced by ****. The third is logged as it came.
TEST_F(PageMessages, TraceLineMasksTheProxyPassword) {
    view.onMessageFromView("proxyAlertLoginButtonClicked", R"({"userName":"bob","password":"s3cr<et","rememberMe":"x"})");
    view.onMessageFromView("proxyAlertLoginButtonClicked", R"({"userName":"bob","password":"s3cr<et")");
    view.onMessageFromView("retryClicked", "r");
    // Stops the test when a line is missing, since the checks below index into the list.
    ASSERT_EQ(link.logs.size(), 3u);
    EXPECT_EQ(link.logs[0].level, 10);
    EXPECT_EQ(link.logs[0].tag, "ViewMediatorBase");
    EXPECT_NE(link.logs[0].message.find("\"password\":\"****\""), std::string::npos) << link.logs[0].message;
    EXPECT_NE(link.logs[0].message.find("Processing message from view: proxyAlertLoginButtonClicked data:{"),
              std::string::npos);
    EXPECT_EQ(link.logs[1].message, "Processing message from view: proxyAlertLoginButtonClicked data:****");
    EXPECT_EQ(link.logs[2].message, "Processing message from view: retryClicked data:r");
    // Searching for the part before the < finds a leaked password even when the writer escapes
    // that character.
    for (const auto& line : link.logs)
        EXPECT_EQ(line.message.find("s3cr"), std::string::npos) << line.message;
}

// Confirming the quit leads to action 5 when log collection is enabled and consent is given, and
// to action 6 otherwise. The error code to store comes from the feedback option, for example 716
// for TakingTooLong and 715 for InstallerStuck. Consent given as the number 1 counts as yes, and
// null counts as a decline that is still reported.
TEST_F(PageMessages, QuitConfirmed) {
    struct Row {
        const char* what;
        bool lctEnabled;
        bool showing;
        std::string data;
        int action;
        // An empty text differs from "unchanged": feedback that is not JSON does store a code, but
        // an empty one.
        std::string storedCode;  // "unchanged" when not stored
        const char* consentType;  // nullptr: no consent event
    };
    // The feedback is JSON text inside a JSON string, hence the escaped quotes, and has to be
    // parsed a second time. Two rows share this data and differ just in lctEnabled, which alone
    // turns action 5 into action 6 and removes the consent event.
    const std::string stuck = R"({"feedback":"{\"feedbackOption\":\"InstallerStuck\"}","lctConsentValue":true})";
    const Row rows[] = {
        {"taking too long", true, true,
         R"({"feedback":"{\"feedbackOption\":\"TakingTooLong\"}","lctConsentValue":true})", 5, "716", "accept"},
        {"stuck", true, false, stuck, 5, "715", "accept"},
        {"empty feedback takes the current error", true, false, R"({"feedback":"","lctConsentValue":1})", 5, "206",
         "accept"},
        {"feedback that is not JSON", true, false, R"({"feedback":"oops","lctConsentValue":true})", 5, "", "accept"},
        {"declined", true, true, R"({"feedback":"{\"feedbackOption\":\"TakingTooLong\"}","lctConsentValue":false})", 6,
         "unchanged", "decline"},
        {"null consent", true, false, R"({"lctConsentValue":null})", 6, "unchanged", "decline"},
        {"log collection switched off", false, false, stuck, 6, "unchanged", nullptr},
        {"data that is not JSON still quits", true, false, "{", 6, "unchanged", nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // A scope of its own for each row makes the event count below cover this row's message
        // alone.
        TelemetryScope scope;
        // The leading letter is split off in telemetry: K206 is reported as error_code 206 with
        // error_type yvm. The Telemetry test shows the same split for P1234, which gives 1234 and
        // voz.
        scope.view.errorCodeText = "K206";
        FakeWorkflowLink fresh;
        fresh.lctEnabled = row.lctEnabled;
        fresh.quitConfirmationShowing = row.showing;
        fresh.events = 42;
        view.setWorkflowLink(&fresh);
        view.onMessageFromView("quitConfirmationYesClicked", row.data);
        // Holds for every row, including the one whose data can't be parsed: bad data may cost the
        // consent and the feedback, but never the quit itself.
        EXPECT_TRUE(fresh.quitConfirmed);
        EXPECT_EQ(fresh.actions, std::vector<int>{row.action});
        EXPECT_EQ(fresh.lctErrorCode, row.storedCode);

        const auto events = scope.events();
        // One event for a consent answer and one for feedback while the confirmation is showing.
        // The row "taking too long" expects 2, "stuck" expects 1, and "log collection switched
        // off" expects 0.
        size_t expected = (row.consentType ? 1 : 0) + (row.showing ? 1 : 0);
        ASSERT_EQ(events.size(), expected);
        if (row.consentType) {
            // Consent is sent before feedback, so it is the first event whenever there are two.
            const Attributes& consent = events[0];
            EXPECT_EQ(consent.at("event.subcategory"), "Log Collection");
            EXPECT_EQ(consent.at("event.type"), row.consentType);
            EXPECT_EQ(consent.at("event.subtype"), "consent");
            EXPECT_EQ(consent.at("event.count"), "42");
            EXPECT_EQ(consent.at("event.error_type"), "yvm");
            // The consent event carries the stored code when there is one, so 716 stays 716. With
            // nothing stored, or an empty code stored, it falls back to the number of the current
            // error, 206.
            const std::string code = row.storedCode == "unchanged" || row.storedCode.empty() ? "206" : row.storedCode;
            EXPECT_EQ(consent.at("event.error_code"), code);
        }
        if (row.showing) {
            const Attributes& feedback = events.back();
            EXPECT_EQ(feedback.at("event.subcategory"), "Boot Strap");
            EXPECT_EQ(feedback.at("event.type"), "click");
            EXPECT_EQ(feedback.at("event.subtype"), "feedback");
            // The inner JSON text is passed on unparsed. Both rows that show the confirmation use
            // the same option, and one of them declines consent, so feedback is reported whatever
            // the consent answer was.
            EXPECT_EQ(feedback.at("event.value"), "{\"feedbackOption\":\"TakingTooLong\"}");
            EXPECT_EQ(feedback.at("event.count"), "42");
        }
    }
}

// Covers the messages that change the workflow state or call a manager instead of running a
// numbered action.
TEST_F(PageMessages, WorkflowStatesAndManagers) {
    struct Row {
        const char* what;
        const char* name;
        // Runs before the message is delivered. When empty, the row uses the fake's default
        // values.
        std::function<void(FakeWorkflowLink&)> setUp;
        // Called without a test for emptiness, so a new row must supply one.
        std::function<void(FakeWorkflowLink&)> check;
    };
    const Row rows[] = {
        {"continue after the elevated child started", "welcomeContinue", {},
         [](FakeWorkflowLink& l) {
             EXPECT_EQ(l.gatewayStarts, 1);
             EXPECT_EQ(l.state, 0x0901u);
         }},
        {"continue declined", "welcomeContinue", [](FakeWorkflowLink& l) { l.gatewayStartResult = false; },
         [](FakeWorkflowLink& l) {
             // A refused elevation is not an error: the workflow ends on 0x0501 instead of 0x0901
             // and the refusal is logged.
             EXPECT_EQ(l.state, 0x0501u);
             EXPECT_TRUE(l.logged(50, "User cancelled on elevation permission."));
         }},
        {"sign in here", "signinHere", {}, [](FakeWorkflowLink& l) { EXPECT_EQ(l.state, 0x0901u); }},
        {"privacy notice", "gdprConfirmed", {}, [](FakeWorkflowLink& l) { EXPECT_EQ(l.state, 0x1201u); }},
        {"open after the install", "openQWD", {},
         [](FakeWorkflowLink& l) {
             // The state decides between two exclusive outcomes. By default openQWD moves to
             // 0x2201 and sends the survey without launching anything. In state 0x2305 it keeps
             // the state, launches once and sends no survey.
             EXPECT_EQ(l.state, 0x2201u);
             EXPECT_EQ(l.surveySends, 1);
             EXPECT_EQ(l.qwdLaunches, 0);
         }},
        {"open after a product error", "openQWD", [](FakeWorkflowLink& l) { l.state = 0x2305; },
         [](FakeWorkflowLink& l) {
             EXPECT_EQ(l.state, 0x2305u);
             EXPECT_EQ(l.surveySends, 0);
             EXPECT_EQ(l.qwdLaunches, 1);
         }},
        {"edit location", "editLocationClicked", {},
         [](FakeWorkflowLink& l) {
             EXPECT_EQ(l.qwdLaunches, 1);
             EXPECT_TRUE(l.logged(30, "editLocationClicked"));
         }},
        {"ignore product install", "ignoreProductInstall", {},
         [](FakeWorkflowLink& l) { EXPECT_TRUE(l.ignoreProductInstall); }},
        {"survey answered outside an in-app install", "surveyAllQuestionsAnswered",
         [](FakeWorkflowLink& l) { l.onboarding = true; },
         [](FakeWorkflowLink& l) {
             // The survey state is set in either kind of install, but onboarding is shown just
             // when both inApp and onboarding are set. The flag onboarding alone leaves calls
             // empty. The summaryContinueClicked rows show that inApp alone is not enough either.
             EXPECT_EQ(l.surveyState, 4);
             EXPECT_TRUE(l.calls.empty());
         }},
        {"survey answered in an in-app install", "surveyAllQuestionsAnswered",
         [](FakeWorkflowLink& l) { l.inApp = l.onboarding = true; },
         [](FakeWorkflowLink& l) {
             EXPECT_EQ(l.surveyState, 4);
             EXPECT_EQ(l.calls, std::vector<std::string>{"showOnboarding"});
         }},
        {"summary in an in-app install without carousel", "summaryContinueClicked",
         [](FakeWorkflowLink& l) { l.inApp = true; }, [](FakeWorkflowLink& l) { EXPECT_TRUE(l.calls.empty()); }},
        {"summary in an in-app install", "summaryContinueClicked",
         [](FakeWorkflowLink& l) { l.inApp = l.onboarding = true; },
         [](FakeWorkflowLink& l) { EXPECT_EQ(l.calls, std::vector<std::string>{"showOnboarding"}); }},
        {"task manager", "openTaskManager", {}, [](FakeWorkflowLink& l) { EXPECT_EQ(l.monitorOpens, 1); }},
        {"task manager in the elevated child", "openTaskManager",
         [](FakeWorkflowLink& l) { l.elevatedChild = true; },
         [](FakeWorkflowLink& l) { EXPECT_EQ(l.monitorOpens, 0); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        FakeWorkflowLink fresh;
        if (row.setUp) row.setUp(fresh);
        view.setWorkflowLink(&fresh);
        view.onMessageFromView(row.name, "");
        row.check(fresh);
        // Guards the split between the two tables: a message that works through states or managers
        // must not also trigger an action.
        EXPECT_TRUE(fresh.actions.empty());
    }
}

TEST_F(PageMessages, EngagementReportsNeedAnObject) {
    // Switched on first, so that the data is the one possible reason for a report to be dropped in
    // the first part.
    link.onboarding = true;
    // The first four carry objects and are forwarded. The last four are plain text, a JSON string,
    // nothing and an unclosed brace. The JSON string matters because it is valid JSON and must be
    // dropped all the same.
    const std::pair<const char*, const char*> rows[] = {
        {"surveyRendered", R"({"type":"summary"})"},   {"surveyAction", R"({"type":"q1"})"},
        {"onboardingRendered", R"({"type":"x"})"},     {"onboardingAction", R"({"count":2})"},
        {"surveyRendered", "not json"},                {"surveyAction", "\"text\""},
        {"onboardingRendered", ""},                    {"onboardingAction", "{"},
    };
    for (const auto& [name, data] : rows)
        view.onMessageFromView(name, data);
    EXPECT_EQ(link.calls, (std::vector<std::string>{"surveyRendered {\"type\":\"summary\"}",
                                                    "surveyAction {\"type\":\"q1\"}",
                                                    "onboardingRendered {\"type\":\"x\"}",
                                                    "onboardingAction {\"count\":2}"}));
    // The second part reverses the conditions: the data is a valid, empty object, but with
    // onboarding switched off the report is dropped.
    link.calls.clear();
    link.onboarding = false;
    view.onMessageFromView("onboardingAction", "{}");
    EXPECT_TRUE(link.calls.empty());
}

// Whole attribute maps are compared, so an attribute that is added by mistake fails a row just as
// a missing one does.
TEST_F(PageMessages, Telemetry) {
    struct Row {
        const char* name;
        std::string data;
        Attributes event;  // the whole event
    };
    // The numbers all differ, so a value sent under the wrong attribute shows up as a mismatch.
    telemetry.view.screen = 4;
    telemetry.view.screenName = "SUSI_SCREEN";
    telemetry.view.stateName = "SHOWING_SIGNIN_SCREEN";
    telemetry.view.errorCodeText = "P1234";
    telemetry.view.subErrorCode = "detail";
    telemetry.view.minutesLeftMin = 2;
    telemetry.view.minutesLeftMax = 5;
    telemetry.view.progress = 40;
    telemetry.view.screenElapsedSeconds = 7;
    const Attributes error{{"event.error_code", "1234"}, {"event.error_type", "voz"}, {"qwi.sub_error_code", "detail"}};
    Attributes retry = error;
    // The retry event extends the error attributes with the progress state. Its event.value
    // matches minutesLeftMin in milliseconds, 2 * 60 * 1000 = 120000, while the maximum is sent in
    // minutes as 5.
    retry.insert({{"event.value", "120000"},
                  {"qwi.minutes_left_max", "5"},
                  {"event.count", "40"},
                  {"event.pagename", "SUSI_SCREEN"},
                  {"qwi.screen_time_elapsed", "7"},
                  {"ui.sequence", "SHOWING_SIGNIN_SCREEN"}});
    // In help items the id becomes text, so 7 is sent as "7", and content.action appears for a
    // link with a non-empty action but not for a button. The toast takes its type and subtype from
    // the message data. An error link carries the error attributes, while signinHere has the same
    // subtype without them.
    const Row rows[] = {
        {"piiLearnMoreClicked", "", Event("PII", "click", "learn-more")},
        {"piiAccountPreferencesClicked", "x", Event("PII", "click", "account-preferences")},
        {"quitConfirmationNoClicked", "later", Event("SUSI", "click", "continue-installation", "later")},
        {"retryClicked", "", Event("SUSI", "click", "retry", "", retry)},
        {"openQWD", "", Event("UserSignals:QWD-Installed", "click", "open")},
        {"helpMenuOpened", "", Event("Help", "render", "menu")},
        {"helpMenuItemClicked", R"({"type":"link","id":"faq","action":"https://help"})",
         Event("Help", "click", "link", "faq", {{"content.action", "https://help"}})},
        {"helpMenuItemClicked", R"({"type":"button","id":7,"action":"x"})", Event("Help", "click", "button", "7")},
        {"helpMenuItemClicked", R"({"type":"link","id":"faq","action":""})", Event("Help", "click", "link", "faq")},
        {"chatClientInitialized", "ok", Event("Help", "init", "chat", "ok")},
        {"chatClientClicked", "", Event("Help", "click", "chat")},
        {"delayToastAction", R"({"event.type":"render","event.subtype":"toast"})",
         Event("SUSI", "render", "toast", "slow-stall-toast",
               {{"event.value", "slow-stall-toast"}, {"qwi.minutes_left_max", "5"}, {"event.count", "40"}})},
        {"errorLinkClicked", "https://err", Event("SUSI", "click", "errorLink", "https://err", error)},
        {"editLocationClicked", "", Event("SUSI", "click", "editInstallLocation", "", error)},
        {"signinHere", "", Event("SUSI", "click", "errorLink", "signInHere")},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.name) + " " + row.data);
        TelemetryScope scope;
        // Each scope has its own view values, so the ones set above are copied in before the
        // message is sent.
        scope.view = telemetry.view;
        view.onMessageFromView(row.name, row.data);
        const auto events = scope.events();
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0], row.event);
    }
}

TEST_F(PageMessages, FlowEventsAndIgnoredData) {
    view.onMessageFromView("welcomeContinue", "");
    view.onMessageFromView("gdprConfirmed", "");
    // Comparing the full list also proves that gdprConfirmed sends no event of this kind. It shows
    // up in the analytics list alone.
    EXPECT_EQ(telemetry.events(),
              std::vector<Attributes>({Event("Elevation+SSO", "click", "continue", "",
                                             {{"event.context_guid", "pxb-welcome-continue-clicked"}})}));
    const auto analytics = telemetry.analytics();
    ASSERT_EQ(analytics.size(), 2u);
    EXPECT_EQ(analytics[0].at("eventType"), "pxb-welcome-continue-clicked");
    EXPECT_EQ(analytics[1].at("eventType"), "pxb-pii-notice-continue");
    EXPECT_EQ(analytics[1].at("locale"), "en_US");
    // Presence is all that is checked here, so the test does not depend on the values of these two
    // attributes.
    EXPECT_EQ(analytics[1].count("orvexID"), 1u);
    EXPECT_EQ(analytics[1].count("consentButtonLabel"), 1u);

    // A new scope and an empty log separate this part from the events above. Each of the three
    // messages has data that can't be used, and none may produce an event.
    TelemetryScope quiet;
    link.logs.clear();
    view.onMessageFromView("errorLinkClicked", "");
    view.onMessageFromView("helpMenuItemClicked", "{");
    view.onMessageFromView("delayToastAction", "nope");
    EXPECT_TRUE(quiet.events().empty());
    EXPECT_TRUE(link.logged(50, "Errorlink data is empty"));
}

// Signing in elsewhere makes the sign-in reasons for quitting pointless, so signinHere has to
// clear the flag that showWelcomeScreen stored.
TEST_F(PageMessages, SignInHereDropsTheSignInReasons) {
    link.screen = 2;
    view.showWelcomeScreen(false, true, false);
    view.showQuitConfirmation();
    EXPECT_EQ(ParseJson(view.messages().back().data)["feedbackOptions"][0].asString(), "NoOrvexID");
    // Both confirmations are taken on screen 2, so the changed first option comes from the cleared
    // flag and not from another screen.
    link.screen = 2;
    view.onMessageFromView("signinHere", "");
    EXPECT_FALSE(view.showSSOInfo());
    view.showQuitConfirmation();
    EXPECT_EQ(ParseJson(view.messages().back().data)["feedbackOptions"][0].asString(), "InstallDifferentApp");
}

// With a workflow attached, retryClicked sends an event, so the empty list shows that handling
// stops before telemetry when the link is null.
TEST_F(PageMessages, WithoutWorkflowNothingHappens) {
    view.setWorkflowLink(nullptr);
    view.onMessageFromView("cancelButtonClicked", "");
    view.onMessageFromView("retryClicked", "");
    EXPECT_TRUE(telemetry.events().empty());
}

// The profile's URL opener is a script that records its arguments.
class PageOpening : public PageMessages {
protected:
    // Runs after the base class has built the view, so the opener's path must be read when a page
    // is opened, not when the view is created.
    PageOpening() {
        const std::string script = profile.Dir() + "/opener.sh";
        // Each argument goes on its own line, and the quoted "$@" keeps an argument with spaces in
        // one piece. The temporary stream is closed at the end of this statement, so the script is
        // complete before it is made executable.
        std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" << profile.Dir() << "/opened'\n";
        ::chmod(script.c_str(), 0755);
        Json::Value extra(Json::objectValue);
        extra["tools"]["xdg-open"] = script;
        extra["consoleUser"] = lumaris::testing::ConsoleUserIsTester();
        profile.Update(extra);
    }
    // Reads the record and deletes it, so each call returns what was opened since the last one.
    // When the opener did not run there is no file, the failed stream adds nothing and the result
    // is empty. There is no wait, so the opener must be done when the handler returns.
    std::string Opened() {
        std::ifstream in(profile.Dir() + "/opened");
        std::stringstream text;
        text << in.rdbuf();
        std::remove((profile.Dir() + "/opened").c_str());
        return text.str();
    }
    lumaris::testing::ProfileScope profile;
};

TEST_F(PageOpening, OnlyWebPagesAndAbsoluteFiles) {
    struct Row {
        const char* name;
        std::string data;
        std::string opened;  // empty: nothing is opened
    };
    // Appended to every address that is opened. The line feed comes from the script, which ends
    // each argument with one.
    const std::string keys = "?mv=product&mv2=oqwx\n";
    const Row rows[] = {
        {"openurl", "https://help.example.test/a", "https://help.example.test/a" + keys},
        {"openurl", "HTTP://help.example.test/", "HTTP://help.example.test/" + keys},
        {"openurl", "javascript:alert(1)", ""},
        {"openurl", "file:///etc/passwd", ""},
        {"openurl", "--help", ""},
        {"openurl", "https://", ""},
        {"openurl", "", ""},
        {"openFileURL", "C:\\a\\b", "file:///C:/a/b" + keys},
        {"openFileURL", "/a/b", "file:///a/b" + keys},
        {"openFileURL", "/Users/x/My File#1.pdf", "file:///Users/x/My%20File%231.pdf" + keys},
        {"openFileURL", "a/b", ""},
        {"openFileURL", "", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.name) + " " + row.data);
        view.onMessageFromView(row.name, row.data);
        EXPECT_EQ(Opened(), row.opened);
    }
}

// The elevated instance must not start programs for the page, so all three messages are ignored,
// each with its own log line.
TEST_F(PageOpening, TheElevatedChildOpensNothing) {
    link.elevatedChild = true;
    view.onMessageFromView("openurl", "https://help.example.test/a");
    view.onMessageFromView("openFileURL", "/a/b");
    view.onMessageFromView("openTaskManager", "");
    // One read after all three messages is enough, because the script appends and any single
    // launch would leave text behind.
    EXPECT_EQ(Opened(), "");
    EXPECT_EQ(link.monitorOpens, 0);
    EXPECT_TRUE(link.logged(40, "Ignoring openurl in the elevated instance."));
    EXPECT_TRUE(link.logged(40, "Ignoring openFileURL in the elevated instance."));
    EXPECT_TRUE(link.logged(40, "Ignoring openTaskManager in the elevated instance."));
}

}  // namespace
