// The windowed mediator's logic with a recording window layer, a scripted installer and a test
// clock: no display is needed.
#include "ui/ViewMediatorUI.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "FakeWorkflowLink.h"
#include "testing/support/ProfileScope.h"
#include "testing/support/TempDir.h"
#include "ui/ViewJson.h"

namespace {

// Stands in for the real windows. Calls without a lasting result go into calls as short strings,
// messages to the page into sent, and the state of each view into arrays indexed by ViewId, so a
// test can check order, number and final state separately.
class RecordingLayer : public WindowLayer {
public:
    // Runs the work at once on the calling thread, so its effects are there when the mediator's
    // call returns. The entry is added before fn runs and therefore comes ahead of anything fn
    // records.
    void performOnMainThread(std::function<void()> fn, bool wait) override {
        calls.push_back(wait ? "perform-wait" : "perform");
        fn();
    }
    bool sendToView(ViewId view, const std::string& name, const std::string& data) override {
        // A false return models a page that does not exist yet; the message is then not recorded
        // for any view.
        if (!hasMainView) return false;
        sent.push_back({name, data, view == ViewId::Main});
        return true;
    }
    void resizeView(ViewId view, int32_t w, int32_t h, int32_t x, int32_t y) override {
        // The size comes before the position in the parameters but after it in Rect, so expected
        // values are written as x, y, width, height.
        geometry[static_cast<int>(view)] = {x, y, w, h};
    }
    void showView(ViewId view) override { visible[static_cast<int>(view)] = true; }
    void hideView(ViewId view) override { visible[static_cast<int>(view)] = false; }
    // Records the view index and the user, as in "proxy 0 user". The password is left out and
    // cannot be checked here.
    void setAuthProxy(ViewId view, const std::string& user, const std::string&) override {
        calls.push_back("proxy " + std::to_string(static_cast<int>(view)) + " " + user);
    }
    bool hasWindow() const override { return window; }
    Frame frame() const override { return windowFrame; }
    void setTitle(const std::string& t) override { title = t; }
    void makeKeyAndOrderFront() override { calls.push_back("front"); }
    void orderOut() override { calls.push_back("out"); }
    void zoom() override { calls.push_back("zoom"); }
    void beginDrag() override { calls.push_back("drag"); }
    void enableCloseButton(bool enabled) override { calls.push_back(enabled ? "close-on" : "close-off"); }
    void hideTavType3Window() override { calls.push_back("hide-type3"); }
    void setDockProgress(uint32_t value) override { dock = value; }
    float screenScaleFactor() const override { return scale; }
    void setActivationPolicyProhibited() override { calls.push_back("prohibited"); }
    void terminate() override { calls.push_back("terminate"); }
    int run() override { return 0; }

    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& m : sent) out.push_back(m.name);
        return out;
    }
    // Matches the whole string, so "perform" does not count "perform-wait".
    int count(const std::string& call) const { return static_cast<int>(std::count(calls.begin(), calls.end(), call)); }

    struct Rect {
        int32_t x = 0, y = 0, w = 0, h = 0;
        // Lets EXPECT_EQ compare a whole rectangle at once.
        bool operator==(const Rect&) const = default;
    };
    bool hasMainView = true;
    bool window = true;
    // These numbers reappear in the geometry test: the width of 1040, the height of 640 and the
    // text "--dims=100:200:1040:640:0".
    Frame windowFrame{100, 200, 1040, 640, false};
    float scale = 1.0f;
    std::vector<RecordingViewMediator::Message> sent;
    std::vector<std::string> calls;
    Rect geometry[3];
    bool visible[3] = {false, false, false};
    std::string title;
    uint32_t dock = 0;
};

// The installer's answers are plain fields that a test can change between two calls; what the
// mediator reports back is kept in workflowStarts, errors and last.
class ScriptedHost : public ViewMediatorUIHost {
public:
    std::string productName() const override { return product; }
    std::string sapCode() const override { return "LMRS"; }
    std::string environment() const override { return "prod"; }
    bool isStageEnvironment() const override { return stage; }
    bool shouldSkipProductInstall() const override { return false; }
    bool isSurveyTestEnabled() const override { return false; }
    bool isTestWorkflow() const override { return false; }
    uint32_t installKind() const override { return 0; }
    bool isRunningAsAdmin() const override { return admin; }
    bool isSurveyAvailable() const override { return survey; }
    bool startWorkflow() override {
        ++workflowStarts;
        return true;
    }
    void handleError(int code, bool) override { errors.push_back(code); }
    int32_t lastProgress() const override { return last; }
    // Only the third value is kept, and lastProgress returns it. Each report therefore becomes the
    // previous one for the next, even across mediators that share this host.
    void storeProgress(int32_t, int32_t, int32_t progress) override { last = progress; }

    std::string product = "Lumaris Studio";
    bool stage = false, admin = false, survey = false;
    int workflowStarts = 0;
    std::vector<int> errors;
    int32_t last = 0;
};

class WindowedMediator : public ::testing::Test {
protected:
    // mediator is the last member, so the link, layer, host and clock that Wire hands over are
    // already built, and they outlive it on destruction.
    WindowedMediator() : mediator(0, nullptr) { Wire(mediator); }

    // A system root of the test's own: the mediator's logs and settings go there, before it is made.
    lumaris::testing::ProfileScope profile_;

    // Points a mediator at this fixture's workflow, window layer, installer and clock.
    void Wire(ViewMediatorUI& m) {
        // Every mediator wired here shares the same fakes. Loops that make a fresh one per row
        // must therefore reset the recorded messages and host values themselves.
        m.setWorkflowLink(&link);
        m.setWindowLayer(&layer);
        m.setHost(&host);
        // The lambda reads the field on each call, so adding to clock moves the time, in seconds,
        // for every wired mediator.
        m.setClock([this] { return clock; });
    }

    // The last "updateProgress" sent, parsed.
    Json::Value LastProgress() {
        // Searches from the newest message back, since other messages may have been sent after the
        // progress.
        for (auto it = layer.sent.rbegin(); it != layer.sent.rend(); ++it) {
            if (it->name != "updateProgress") continue;
            Json::Value object;
            EXPECT_TRUE(view_json::ParseObject(it->data, object));
            return object;
        }
        // Not fatal: the caller gets a null value, and its own checks then fail as well.
        ADD_FAILURE() << "no updateProgress sent";
        return {};
    }

    FakeWorkflowLink link;
    RecordingLayer layer;
    ScriptedHost host;
    int64_t clock = 5000;
    ViewMediatorUI mediator;
};

TEST_F(WindowedMediator, ProgressFollowsTheWeights) {
    struct Row {
        const char* weights;  // updateInstallWeightage data, or "" for the defaults
        int32_t last;         // the previous report
        const char* message;
        const char* data;
        const char* progress;
        const char* description;
        bool slowDown;
    };
    // By default the first two parts weigh 50 each and the product 0: OQW at 50 gives 25, async at
    // 50 gives 50 + 25 = 75. With weights 20, 30 and 50, product at 50 gives 20 + 30 + 25 = 75.
    // Weights may be strings or numbers, and text that does not parse keeps the defaults. A value
    // that is not a number counts as 0. The extract step depends on the previous report: 90 leads
    // to 99, 35 to 50. A result below the previous one, 25 after 30, asks the page to slow down.
    const Row rows[] = {
        {"", 0, "updateOQWProgress", "50", "25.000000", "qwi.installation.desc.init", false},
        {"", 0, "updateVCRedistInitProgress", "", "50.000000", "qwi.installation.desc.init", true},
        {"", 0, "updateOdsInitProgress", "", "60.000000", "qwi.installation.desc.init", true},
        {"", 0, "updateAsyncProgress", "50", "75.000000", "qwi.installation.desc.init", false},
        {"", 0, "updateProductProgress", "100", "100.000000", "qwi.installation.desc.init", false},
        {"", 90, "updateProductExtractProgress", "", "99.000000", "qwi.installation.desc.init", true},
        {"", 35, "updateProductExtractProgress", "", "50.000000", "qwi.installation.desc.init", true},
        {"", 30, "updateOQWProgress", "50", "25.000000", "qwi.installation.desc.init", true},
        {"", 0, "updateOQWProgress", "abc", "0.000000", "qwi.installation.desc.init", false},
        {R"({"oqwWeightage":"20","asyncWeightage":"30","productWeightage":"50"})", 0, "updateProductProgress",
         "50", "75.000000", "qwi.installation.desc.init", false},
        {R"({"oqwWeightage":20,"asyncWeightage":30})", 0, "updateAsyncProgress", "100", "50.000000",
         "qwi.installation.desc.init", false},
        {"not json", 0, "updateOQWProgress", "50", "25.000000", "qwi.installation.desc.init", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.message) + " " + row.weights);
        // A new mediator for each row, so that neither the weights nor the estimate of one row
        // reach the next.
        ViewMediatorUI fresh(0, nullptr);
        Wire(fresh);
        layer.sent.clear();
        // The host is shared and still holds the progress stored by the row before, so it is set
        // again each time.
        host.last = row.last;
        // Rows with empty weights send no weight message at all, which is what exercises the
        // defaults.
        if (*row.weights) fresh.sendMessageToView("updateInstallWeightage", row.weights);
        fresh.sendMessageToView(row.message, row.data);
        const Json::Value object = LastProgress();
        EXPECT_EQ(object["progress"].asString(), row.progress);
        EXPECT_EQ(object["progressDescription"].asString(), row.description);
        // The clock stands still within a row, so there is no elapsed time to estimate from and
        // both limits stay 0.
        EXPECT_EQ(object["minutesLeftMin"].asString(), "0");
        EXPECT_EQ(object["minutesLeftMax"].asString(), "0");
        EXPECT_EQ(object["slowDownProgress"].asBool(), row.slowDown);
        // Weights and progress messages themselves never reach the page.
        for (const auto& m : layer.sent) {
            EXPECT_NE(m.name, row.message);
            EXPECT_NE(m.name, "updateInstallWeightage");
        }
    }
    EXPECT_EQ(link.screen, 11);
}

TEST_F(WindowedMediator, VcRedistStartAndMembersOfEachKind) {
    mediator.sendMessageToView("updateVCRedistInitProgress", "");
    // The start message goes out ahead of the progress, and only the progress is an
    // updateProgress.
    EXPECT_EQ(layer.names(), (std::vector<std::string>{"vcRedistInstallationStart", "updateProgress"}));
    Json::Value object = LastProgress();
    EXPECT_TRUE(object["isToastTimerNeeded"].asBool());
    EXPECT_EQ(object["progressTitle"].asString(), "qwi.installation.title");

    // Time has to pass for the description to change: in the rows of the test above the clock
    // stands still, and even 100 percent still shows the init text.
    clock += 31;
    mediator.sendMessageToView("updateProductProgress", "10");
    object = LastProgress();
    EXPECT_EQ(object["progressTitle"].asString(), "qwi.installation.title.product");
    EXPECT_EQ(object["progressDescription"].asString(), "qwi.installation.desc.complete");  // 100 + 0
    EXPECT_EQ(layer.dock, 100u);

    // Type 9 is not a known kind. It still sends a report, with progress 0, and logs the problem.
    mediator.updateProgress(9, 40);
    EXPECT_EQ(LastProgress()["progress"].asString(), "0.000000");
    // The message is third from the end because two more log entries follow it within the same
    // call.
    EXPECT_EQ(link.logs[link.logs.size() - 3].message, "Progress Type undefined");
}

TEST_F(WindowedMediator, EstimateNeverRises) {
    mediator.sendMessageToView("updateOQWProgress", "2");  // starts the clock: 1 %
    clock += 40;
    mediator.sendMessageToView("updateOQWProgress", "10");  // 5 % < 0.2 x 50: too early
    EXPECT_EQ(LastProgress()["minutesLeftMin"].asString(), "0");
    EXPECT_EQ(LastProgress()["progressDescription"].asString(), "qwi.installation.desc.qwd");
    clock += 80;  // 120 s at 25 %: r = 75 x 120 / 25 + 60 = 420 s
    mediator.sendMessageToView("updateOQWProgress", "50");
    // 420 s are 7 minutes, sent as a range of one minute either side, 6 to 8.
    EXPECT_EQ(LastProgress()["minutesLeftMin"].asString(), "6");
    EXPECT_EQ(LastProgress()["minutesLeftMax"].asString(), "8");
    // Worked out again, 75 x 520 / 25 + 60 = 1620 s, or 27 minutes. Since that is more than the
    // range already shown, 6 to 8 stays.
    clock += 400;  // 520 s at 25 % would be 26 to 28 minutes
    mediator.sendMessageToView("updateOQWProgress", "50");
    EXPECT_EQ(LastProgress()["minutesLeftMin"].asString(), "6");
    EXPECT_EQ(LastProgress()["minutesLeftMax"].asString(), "8");
    // 50 percent of the default weight of 50 is 25, handed to the host through storeProgress.
    EXPECT_EQ(host.last, 25);
}

TEST_F(WindowedMediator, AlertsPauseTheEstimateUntilAnswered) {
    struct Row {
        const char* alert;
        uint32_t state;
        const char* answer;
        int64_t paused;
    };
    // Four kinds of answer close an alert and count its 40 s as paused. In state 0x1D05 the answer
    // closes the alert but no time is counted, and welcomeContinue is not an answer, so that alert
    // stays open.
    const Row rows[] = {
        {"showQuitConfirmation", 0x0501, "quitConfirmationNoClicked", 40},
        {"showErrorAlert", 0x0501, "retryClicked", 40},
        {"showProxyAlert", 0x0501, "proxyAlertLoginButtonClicked", 40},
        {"showCompatibilityErrorAlert", 0x0501, "quitConfirmationYesClicked", 40},
        {"showQuitConfirmation", 0x1D05, "quitConfirmationNoClicked", 0},
        {"showErrorAlert", 0x0501, "welcomeContinue", 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.alert) + " " + row.answer);
        ViewMediatorUI fresh(0, nullptr);
        Wire(fresh);
        // The link is shared, so every row has to set the state anew before its alert is sent.
        link.state = row.state;
        layer.calls.clear();
        layer.sent.clear();
        fresh.sendMessageToView(row.alert, "{}\n");
        EXPECT_EQ(layer.names(), std::vector<std::string>{row.alert});
        // An alert also brings the window to the front, once, and makes the main view visible.
        EXPECT_EQ(layer.count("front"), 1);
        EXPECT_TRUE(layer.visible[0]);
        // The time the alert stays open, and so the pause expected in the rows that count it.
        clock += 40;
        fresh.onMessageFromView(row.answer, "");
        EXPECT_EQ(fresh.estimate().pausedSeconds, row.paused);
        const bool stillOpen = std::string(row.answer) == "welcomeContinue";
        EXPECT_EQ(fresh.estimate().alertOpen, stillOpen);
        // The alert is still open here, so the retryClicked below would be its first answer and
        // would add the pause, not leave it unchanged.
        if (stillOpen) continue;
        // A second answer adds nothing.
        clock += 10;
        // The alert is already closed, so the 10 s since then are not added: 40 stays 40 and does
        // not become 50.
        fresh.onMessageFromView("retryClicked", "");
        EXPECT_EQ(fresh.estimate().pausedSeconds, row.paused);
    }
}

TEST_F(WindowedMediator, PausedTimeShortensTheElapsedTime) {
    mediator.sendMessageToView("updateOQWProgress", "2");
    clock += 10;
    mediator.sendMessageToView("showQuitConfirmation", "");
    clock += 40;
    mediator.onMessageFromView("quitConfirmationNoClicked", "");
    clock += 110;  // 160 s since the start, 40 of them paused
    mediator.sendMessageToView("updateOQWProgress", "50");
    // 160 - 40 = 120 s at 25 percent give 420 s, the same 6 to 8 minutes as in EstimateNeverRises.
    // With the pause left in, 75 x 160 / 25 + 60 = 540 s would give 8 to 10.
    EXPECT_EQ(LastProgress()["minutesLeftMin"].asString(), "6");
    EXPECT_EQ(LastProgress()["minutesLeftMax"].asString(), "8");
}

TEST_F(WindowedMediator, InstallCompleteToastAtMostOnce) {
    struct Row {
        std::vector<const char*> products;
        bool survey;
        int toasts;
    };
    // Three reports from 80 to 95 give one toast, not three. A jump straight to 100 gives none,
    // and neither does any progress while a survey is available.
    const Row rows[] = {
        {{"80", "90", "95"}, false, 1},
        {{"100"}, false, 0},
        {{"80", "90"}, true, 0},
    };
    for (const auto& row : rows) {
        ViewMediatorUI fresh(0, nullptr);
        Wire(fresh);
        host.survey = row.survey;
        layer.sent.clear();
        // With all the weight on the product, its value is the overall progress: 80 is reported as
        // 80.
        fresh.sendMessageToView("updateInstallWeightage", R"({"oqwWeightage":"0","asyncWeightage":"0","productWeightage":"100"})");
        for (const char* value : row.products) fresh.sendMessageToView("updateProductProgress", value);
        const auto names = layer.names();
        EXPECT_EQ(std::count(names.begin(), names.end(), "showInstallCompleteToast"), row.toasts);
        // The clock never moves in this test, so the description stays at the init text however
        // far the progress gets.
        EXPECT_EQ(LastProgress()["progressDescription"].asString(), "qwi.installation.desc.init");
    }
}

TEST_F(WindowedMediator, PageMessagesStayOrGoToTheElevatedChild) {
    link.state = 0x1602;  // an administrator-only state
    // These four are dealt with in the window's own process even in an administrator-only state.
    for (const char* local : {"openurl", "openFileURL", "openTaskManager", "surveyRendered"})
        mediator.onMessageFromView(local, "{}");
    EXPECT_TRUE(link.relayed.empty());
    mediator.onMessageFromView("retryClicked", "");
    mediator.onMessageFromView("quitConfirmationYesClicked", "{}");
    ASSERT_EQ(link.relayed.size(), 2u);
    EXPECT_EQ(link.relayed[0].name, "retryClicked");
    // Marks the direction: the message comes from the page, unlike those the silent mediator
    // relays with fromView false.
    EXPECT_TRUE(link.relayed[0].fromView);
    // Relaying does not replace the work on the local window: the close button is still switched
    // off, once.
    EXPECT_EQ(layer.count("close-off"), 1);

    host.admin = true;  // the administrator's own window handles them here
    mediator.onMessageFromView("retryClicked", "");
    // Still two: the state is the same administrator-only one, so running as administrator is what
    // stops the relay.
    EXPECT_EQ(link.relayed.size(), 2u);

    // The percent signs must come through unchanged, so page text has to be logged as data and
    // never used as a format string.
    mediator.onMessageFromView("logMessage", "100% done %s %n");
    EXPECT_EQ(link.logs.back().tag, "MainJs");
    EXPECT_EQ(link.logs.back().message, "100% done %s %n");
    mediator.onMessageFromView("topNavDragStart", "");
    mediator.onMessageFromView("topNavDoubleClick", "");
    EXPECT_EQ(layer.count("drag"), 1);
    EXPECT_EQ(layer.count("zoom"), 1);
}

TEST_F(WindowedMediator, DocumentReadyStartsThePageOnce) {
    // No translations are loaded before the page reports ready, and a lookup then gives an empty
    // string, not the key.
    EXPECT_EQ(mediator.getLocalizedString("qwi.window.title"), "");
    mediator.onMessageFromView("documentReady", "");
    // The order matters: the page gets its texts and settings from initialize before it is told to
    // show a screen.
    EXPECT_EQ(layer.names(), (std::vector<std::string>{"initialize", "showSpinnerScreen"}));
    const std::string& data = layer.sent[0].data;
    // An ASSERT, because size() - 1 below would wrap around on an empty string.
    ASSERT_FALSE(data.empty());
    // The first newline is also the last character, so the data is one line of JSON ended by a
    // newline.
    EXPECT_EQ(data.find('\n'), data.size() - 1);
    Json::Value object;
    ASSERT_TRUE(view_json::ParseObject(data, object));
    EXPECT_EQ(object["platform"].asString(), "mac");
    // A scale of 1.0 is not high density. This flag is sent as a string, while inAppInstaller
    // below is a real boolean.
    EXPECT_EQ(object["isHighDpi"].asString(), "false");
    EXPECT_EQ(object["locale"].asString(), "en_US");
    EXPECT_EQ(object["autoDeleteAfterInstall"].asString(), "true");
    EXPECT_EQ(object["isWebview2"].asString(), "false");
    EXPECT_TRUE(object["localizationStringMap"].isObject());
    EXPECT_FALSE(object["inAppInstaller"].asBool());
    EXPECT_EQ(host.workflowStarts, 1);
    EXPECT_EQ(layer.title, "Orvex Lumaris");
    EXPECT_TRUE(layer.visible[0]);

    layer.sent.clear();
    layer.scale = 2.0f;
    // A page that expired is set up again with fresh values, here the new scale of 2.0, but under
    // the name reinitialize and without starting the workflow a second time.
    mediator.onMessageFromView("documentExpired", "");
    EXPECT_EQ(layer.names(), (std::vector<std::string>{"reinitialize", "showSpinnerScreen"}));
    ASSERT_TRUE(view_json::ParseObject(layer.sent[0].data, object));
    EXPECT_EQ(object["isHighDpi"].asString(), "true");
    EXPECT_EQ(host.workflowStarts, 1);

    // In-app, the title is made from the host's product name, "Lumaris Studio", instead of the
    // fixed "Orvex Lumaris" seen above.
    link.inApp = true;
    std::string title;
    mediator.buildInitialPageData(title);
    EXPECT_EQ(title, "Orvex Lumaris Studio");
}

TEST_F(WindowedMediator, TranslationsFallBackToEnglish) {
    // Passed by reference: on return it names the locale that was really loaded, so the caller can
    // tell that a fallback took place.
    std::string locale = "fr_CA";
    mediator.loadLocalizedStrings(locale);
    EXPECT_EQ(locale, "en_US");
    ASSERT_FALSE(mediator.localizedText().empty());
    link.inApp = true;
    std::string title;
    mediator.buildInitialPageData(title);
    EXPECT_EQ(title, "Orvex Lumaris Studio");  // "Orvex {appName}"
    EXPECT_EQ(mediator.getLocalizedString("qwi.installation.desc.init"), "Getting ready...");
    // The last part of the address is the host's sapCode, LMRS.
    EXPECT_EQ(mediator.getProductUrl("download.installer"), "https://www.orvex.example/lumaris/LMRS");
    // Changed after the strings were loaded, yet the next lookup already gives the stage host, so
    // the environment is asked for on each call.
    host.stage = true;
    EXPECT_EQ(mediator.getProductUrl("download.installer"), "https://stage.orvex.example/lumaris/LMRS");
}

TEST_F(WindowedMediator, ViewSwitchesAndGeometry) {
    mediator.switchToTavView();
    // The main view shrinks to a strip of 40 at the top, and the second view gets the rest: it
    // starts at 40 and is 640 - 40 = 600 high.
    EXPECT_EQ(layer.geometry[0], (RecordingLayer::Rect{0, 0, 1040, 40}));
    EXPECT_EQ(layer.geometry[1], (RecordingLayer::Rect{0, 40, 1040, 600}));
    EXPECT_TRUE(layer.visible[0] && layer.visible[1]);
    EXPECT_EQ(mediator.currentView(), 1u);
    EXPECT_EQ(layer.names(), std::vector<std::string>{"showSUSIScreen"});
    // The same switch now shows the polling screen: the flag selects the page message and is read
    // at the time of the switch.
    mediator.setShowSSOInfo(true);
    mediator.switchToTavView();
    EXPECT_EQ(layer.names().back(), "showWebSSOPollingScreen");

    // Starts from view 2 so that the way back also has to hide the type 3 window.
    mediator.setCurrentView(2);
    mediator.switchToMainView();
    EXPECT_EQ(layer.geometry[0], (RecordingLayer::Rect{0, 0, 1040, 640}));
    EXPECT_FALSE(layer.visible[1]);
    EXPECT_EQ(mediator.currentView(), 0u);
    EXPECT_EQ(layer.count("hide-type3"), 1);
    // Two switches to the second view and one back, each running its window work once and waiting
    // for it.
    EXPECT_EQ(layer.count("perform-wait"), 3);

    EXPECT_EQ(mediator.getWindowDimsArgument(), "--dims=100:200:1040:640:0");
    // The fake still holds its old frame, so the zeros show that hasWindow is checked before the
    // frame is used.
    layer.window = false;
    EXPECT_EQ(mediator.getWindowDimsArgument(), "--dims=0:0:0:0:0");
    EXPECT_EQ(mediator.getWindowHeight(), 0);
}

TEST_F(WindowedMediator, OnlyConnectionFailuresOfOtherPagesAreErrors) {
    // Addresses that begin with this are the mediator's own pages, and their load failures are not
    // reported as errors.
    mediator.setPageUrl("lumaris://app/");
    mediator.onMainViewLoadError(1, "lumaris://app/index.html", -1004);
    mediator.onMainViewLoadError(1, "file:///x/index.html", -1004);
    // Another site's page, but the code is not a connection failure, so it is ignored like the own
    // page and the local file above.
    mediator.onMainViewLoadError(2, "https://www.orvex.example/", 404);
    EXPECT_TRUE(host.errors.empty());
    // The only call that meets both conditions, a foreign address and a connection failure; it
    // reaches the host as error 212.
    mediator.onMainViewLoadError(1, "https://www.orvex.example/", -1004);
    EXPECT_EQ(host.errors, std::vector<int>{212});
    EXPECT_EQ(link.logs.back().message, "Error in main html type: 1 url: https://www.orvex.example/ code:-1004");
}

TEST_F(WindowedMediator, MessagesBeforeTheMainViewAreDropped) {
    layer.hasMainView = false;
    mediator.sendMessageToView("showWelcomeScreen", "{}");
    EXPECT_TRUE(layer.sent.empty());
    // Unlike page messages, credentials do not depend on the main view: the calls for view indexes
    // 0 to 2 add up to three.
    mediator.setProxyCredentials("user", "secret");
    EXPECT_EQ(layer.count("proxy 0 user") + layer.count("proxy 1 user") + layer.count("proxy 2 user"), 3);
}

}  // namespace

// The translations are read only as a regular file with one link reached without a link: a locale
// whose file is a link or a hard link to another file falls back to English.
TEST_F(WindowedMediator, TranslationsAreNotReadThroughALink) {
    lumaris::testing::TempDir folder;
    lumaris::testing::WriteFile(folder.Path() + "/en_US.json", "{\"k\": \"english\"}");
    // Valid JSON with a different value, so if the link were followed the text would show it.
    lumaris::testing::WriteFile(folder.Path() + "/elsewhere.json", "{\"k\": \"elsewhere\"}");
    const struct {
        const char* what;
        // symlink and link both take the existing path first and the new name second, so one
        // pointer type fits both rows.
        int (*plant)(const char*, const char*);
    } rows[] = {
        {"a link", ::symlink},
        {"a hard link", ::link},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // Both calls fail when the new name already exists, so the name left by the previous row
        // is removed first. In the first row there is nothing to remove, and the result of unlink
        // is ignored.
        const std::string french = folder.Path() + "/fr_CA.json";
        ::unlink(french.c_str());
        ASSERT_EQ(row.plant((folder.Path() + "/elsewhere.json").c_str(), french.c_str()), 0);
        mediator.setTranslationsFolder(folder.Path());
        std::string locale = "fr_CA";
        mediator.loadLocalizedStrings(locale);
        EXPECT_EQ(locale, "en_US");
        // The whole text is compared, which shows that the content came from en_US.json and not
        // only that the locale name was changed.
        EXPECT_EQ(mediator.localizedText(), "{\"k\": \"english\"}");
    }
    // The mediator belongs to the fixture and outlives the local folder object, so it must not
    // keep that path.
    mediator.setTranslationsFolder("");
}
