// The installer's own pages in the GTK window layer: each screen is sent by its sender, drawn,
// saved as a PNG and answered by a scripted click, whose page message is checked.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "platform/ui/WindowSnapshot.h"
#include "testing/support/RunProcess.h"
#include "testing/support/Xvfb.h"
#include "ui/ViewJson.h"
#include "ui/tests/FakeWorkflowLink.h"
#include "ui/windowed/GtkWindowLayer.h"
#include "ui/windowed/WebViewDelegate.h"
#include "ui/windowed/tests/GuiTest.h"
#include "ui/windowed/tests/QuietHost.h"

namespace {

// Keeps every page message; only the page start goes on to the mediator's own handling, so that
// no click opens a browser or changes a workflow.
class PageRecordingMediator : public ViewMediatorUI {
public:
    PageRecordingMediator() : ViewMediatorUI(0, nullptr) {}
    // Records first, then forwards. The page start has to reach the mediator, because its answer
    // brings the strings and start state that SetUp waits for.
    void onMessageFromView(const std::string& name, const std::string& data) override {
        received.push_back({name, data, true});
        if (name == "documentReady") ViewMediatorUI::onMessageFromView(name, data);
    }
    bool Received(const std::string& name) const {
        for (const auto& m : received)
            if (m.name == name) return true;
        return false;
    }
    std::string DataOf(const std::string& name) const {
        for (auto it = received.rbegin(); it != received.rend(); ++it)
            if (it->name == name) return it->data;
        return "<none>";
    }
    std::vector<RecordingViewMediator::Message> received;
};

// Fixture with the real window layer and page behind the recording mediator. A test sends a screen
// through the mediator, waits for its elements with Shows, presses them with Click, and waits with
// Got for the message that comes back. Nothing passes between page and test at once, so each step
// waits on the main loop before the next.
class PageSet : public ::testing::Test {
protected:
    void SetUp() override {
        if (!guitest::GuiUnavailable().empty()) {
            if (lumaris::testing::Xvfb::UnderCi()) FAIL() << "window tests cannot run under CI: " << guitest::GuiUnavailable();
            GTEST_SKIP() << guitest::GuiUnavailable();
        }
        link_.lctEnabled = true;
        link_.lctCode = "715";
        // The compatibility row expects this address back from the page, although its own call
        // does not pass it.
        link_.systemRequirements = "https://www.orvex.example/requirements";
        std::string locale = "en_US";
        // The strings are loaded before the page is created, since the page asks for its start
        // data as soon as it is ready.
        mediator_.loadLocalizedStrings(locale);
        mediator_.setWorkflowLink(&link_);
        mediator_.setHost(&host_);
        // A fixed clock keeps real time out of what the mediator does.
        mediator_.setClock([] { return int64_t{1000}; });
        layer_ = std::make_unique<GtkWindowLayer>(mediator_);
        std::string why;
        ASSERT_TRUE(layer_->open(why)) << why;
        // The layer already refers to the mediator; this gives the mediator its way back to the
        // layer. TearDown undoes it in the reverse order.
        mediator_.setWindowLayer(layer_.get());
        ASSERT_TRUE(layer_->createHTMLViews(GtkWindowLayer::kPageUrl));
        // The page asks for its start data; the window is then shown with its title.
        ASSERT_TRUE(guitest::Wait([this] { return layer_->isVisible(false) && Eval("typeof state") == "object" &&
                                                  Eval("state.strings['qwi.window.title'] || ''") == "Orvex Lumaris"; }));
        // The spinner is the page's first screen, so the tests begin from a known state.
        ASSERT_TRUE(guitest::Wait([this] { return Eval("document.body.dataset.screen || ''") == "spinner"; }));
        EXPECT_EQ(host_.starts, 1);
        EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(layer_->mainWindow())), "Orvex Lumaris");
    }

    void TearDown() override {
        // The mediator must let go of the layer before the layer is destroyed, or it would keep a
        // dangling pointer.
        mediator_.setWindowLayer(nullptr);
        layer_.reset();
        guitest::Wait([] { return g_main_context_pending(nullptr) == FALSE; });
    }

    // Runs one JavaScript expression in the main view and returns its value as text: "1 + 2"
    // becomes String(1 + 2) and gives "3". Statements do not fit inside String(), so callers that
    // act write "(action, 1)". The result is empty when there is no view or the script gave no
    // value.
    std::string Eval(const std::string& script) {
        auto* delegate = layer_->htmlView(ViewId::Main).delegate();
        if (!delegate) return {};
        std::map<std::string, std::string> values{{"script", "String(" + script + ")"}, {"index", "0"}};
        delegate->executeScript(values);
        return values["retVal"];
    }

    // Waits until the element exists in the document; it may still be hidden or have no size.
    bool Shows(const std::string& id) {
        return guitest::Wait([&] { return Eval("document.getElementById('" + id + "') !== null") == "true"; });
    }

    // Presses through script, not with a pointer, so the element need not be in view. A failed
    // assertion here leaves only this helper, and the test itself goes on.
    void Click(const std::string& id) {
        ASSERT_TRUE(Shows(id)) << id;
        Eval("(document.getElementById('" + id + "').click(), 1)");
    }

    // A page message reaches the mediator in a later turn of the main loop, so it has to be waited
    // for.
    bool Got(const std::string& name) {
        return guitest::Wait([&] { return mediator_.Received(name); });
    }

    // A PNG of the window once drawn; not blank.
    void SavePng(const std::string& name) {
        GtkWidget* window = layer_->mainWindow();
        // Without this wait the picture could still show the previous screen.
        ASSERT_TRUE(guitest::WaitDrawn(window));
        std::filesystem::create_directories(LUMARIS_TEST_ARTIFACTS);
        const std::string path = std::string(LUMARIS_TEST_ARTIFACTS) + "/PageSet." + name + ".png";
        ASSERT_TRUE(lumaris::platform::ui::SaveWindowPng(window, path));
        GError* error = nullptr;
        // Reads the file back instead of checking the window, so that the saved PNG itself is
        // proven.
        GdkPixbuf* saved = gdk_pixbuf_new_from_file(path.c_str(), &error);
        ASSERT_NE(saved, nullptr);
        // An unpainted window has hardly more than one colour, while a drawn screen has many from
        // text edges alone.
        EXPECT_GT(lumaris::platform::ui::SampledColours(saved), 8u) << path << " is blank";
        g_object_unref(saved);
    }

    // Members are destroyed from the last to the first: the layer goes before the mediator it
    // refers to, and the mediator before the host and link it was given.
    FakeWorkflowLink link_;
    QuietHost host_;
    PageRecordingMediator mediator_;
    std::unique_ptr<GtkWindowLayer> layer_;
};

// Sends every screen in turn to one page. For each row it waits for the first element to click,
// saves a picture, clicks through the ids and checks the message of the last click, with its data
// where a check is given.
TEST_F(PageSet, EachScreenAnswersWithItsMessage) {
    struct Row {
        const char* name;
        std::function<void(ViewMediatorUI&)> send;
        std::vector<const char*> clicks;  // element ids, in order
        const char* expected;             // the page message of the last click
        std::function<void(const std::string&)> checkData;
    };
    // Wraps a check on a parsed object into one on the raw text. The inner function is held by
    // copy, because the wrapper is called long after this returns.
    auto json = [](std::function<void(const Json::Value&)> check) {
        return [check](const std::string& data) {
            Json::Value object;
            ASSERT_TRUE(view_json::ParseObject(data, object)) << data;
            check(object);
        };
    };
    // The rows capture this list by reference, so it has to live as long as they do.
    const std::vector<std::string> fixes = {"checkFirewall", "disableAntivirus"};
    const Row rows[] = {
        {"welcome", [](ViewMediatorUI& m) { m.showWelcomeScreen(true, true, false); }, {"welcome-continue"},
         "welcomeContinue", nullptr},
        {"sso-polling", [](ViewMediatorUI& m) { m.showSSOPollingScreen(); }, {"signin-here"}, "signinHere", nullptr},
        {"web-sso-polling", [](ViewMediatorUI& m) { m.showWebSSOPollingScreen(); }, {"logo"}, "qwLogoClick", nullptr},
        {"gdpr", [](ViewMediatorUI& m) { m.showGDPRScreen(true); }, {"gdpr-learn-more"}, "piiLearnMoreClicked",
         nullptr},
        {"gdpr-continue", [](ViewMediatorUI& m) { m.showGDPRScreen(false); }, {"gdpr-continue"}, "gdprConfirmed",
         nullptr},
        {"progress",
         [](ViewMediatorUI& m) {
             m.showMainScreen();
             m.updateOQWProgress(60);
             m.updateAsyncProgress(90);  // 95 %: the install-complete toast
         },
         {"toast-open"}, "openQWD", nullptr},
        {"install-complete", [](ViewMediatorUI& m) { m.showInstallCompleteWidget(""); }, {"complete-open"}, "openQWD",
         nullptr},
        {"launching", [](ViewMediatorUI& m) { m.showLaunchingScreen(); }, {"logo"}, "qwLogoClick", nullptr},
        {"error-retry",
         [&fixes](ViewMediatorUI& m) {
             // With 1 as second argument the primary button answers retryClicked; the
             // error-quit-consent row passes 0 and gets quitConfirmationYesClicked from the same
             // button.
             m.showErrorAlert("qwi.error.install.fileCopy", 1, "715", "", "qwi.error.install.title",
                              "https://www.orvex.example/help", false, fixes, "");
         },
         {"dialog-primary"}, "retryClicked", nullptr},
        {"error-more-info",
         [&fixes](ViewMediatorUI& m) {
             // The link's message carries the address as plain text, not as JSON. The recording
             // mediator does not pass it on, so no browser opens.
             m.showErrorAlert("qwi.error.install.fileCopy", 0, "715", "", "qwi.error.install.title",
                              "https://www.orvex.example/help", false, fixes, "");
         },
         {"error-more-info"}, "errorLinkClicked",
         [](const std::string& data) { EXPECT_EQ(data, "https://www.orvex.example/help"); }},
        {"error-quit-consent",
         [](ViewMediatorUI& m) {
             // The consent box is clicked before the button, so the answer must report consent as
             // true. No reason can be picked in this row, which leaves the feedback empty.
             m.showErrorAlert("qwi.error.install.fileCopy", 0, "715", "", "qwi.error.install.title", "", false, {}, "");
         },
         {"lct-consent", "dialog-primary"}, "quitConfirmationYesClicked",
         json([](const Json::Value& o) {
             EXPECT_EQ(o["feedback"].asString(), "");
             EXPECT_TRUE(o["lctConsentValue"].asBool());
         })},
        {"confirmation", [](ViewMediatorUI& m) { m.showConfirmationAlert("qwi.confirm", "qwi.confirm.title", "", 2); },
         {"dialog-primary"}, "retryClicked", nullptr},
        {"information",
         [](ViewMediatorUI& m) { m.showInformationAlert("qwi.error.init.generic", "qwi.info.title", 1); },
         {"dialog-secondary"}, "cancelButtonClicked", nullptr},
        {"compatibility",
         [&fixes](ViewMediatorUI& m) {
             // The "openurl" data must be the requirements address set on the link in SetUp.
             m.showCompatibilityErrorAlert("qwi.error.init.compatibility.generic", "qwi.error.install.title", "192",
                                           3, fixes);
         },
         {"dialog-primary"}, "openurl",
         [](const std::string& data) { EXPECT_EQ(data, "https://www.orvex.example/requirements"); }},
        {"proxy",
         [](ViewMediatorUI& m) { m.showProxyAlert(); },
         {"proxy-remember", "proxy-login"}, "proxyAlertLoginButtonClicked",
         json([](const Json::Value& o) {
             // Quotes and angle brackets must come through the page and its JSON unchanged. The
             // remembered choice travels as the text "true", unlike the consent value, which is a
             // real boolean.
             EXPECT_EQ(o["userName"].asString(), "pat \"the\" user");
             EXPECT_EQ(o["password"].asString(), "p<a>ss");
             EXPECT_EQ(o["rememberMe"].asString(), "true");
         })},
        {"quit",
         [](ViewMediatorUI& m) { m.showQuitConfirmation(); },
         {"quit-reason-1", "lct-consent", "quit-yes"}, "quitConfirmationYesClicked",
         json([](const Json::Value& o) {
             // The feedback is JSON text inside a JSON string, so its quotes are escaped once more
             // on the way and are plain again after parsing.
             EXPECT_EQ(o["feedback"].asString(), "{\"feedbackOption\":\"TakingTooLong\"}");
             EXPECT_TRUE(o["lctConsentValue"].asBool());
         })},
        {"quit-no", [](ViewMediatorUI& m) { m.showQuitConfirmation(); }, {"quit-no"}, "quitConfirmationNoClicked",
         nullptr},
        {"lct-quit", [](ViewMediatorUI& m) { m.showLCTQuitConfirm(); }, {"lct-continue"}, "quitConfirmationNoClicked",
         nullptr},
        {"lct-progress", [](ViewMediatorUI& m) { m.showLCTProgress(); }, {"logo"}, "qwLogoClick", nullptr},
        {"lct-complete", [](ViewMediatorUI& m) { m.showLCTComplete(); }, {"lct-done"}, "postLCTWorkflowQuit", nullptr},
        {"survey",
         [](ViewMediatorUI& m) {
             // Two questions, so the closing message may come only after both are answered; the
             // clicks choose b for q1 and c for q2.
             m.loadSurvey(R"({"surveyId":"s1","title":"Two questions","questions":[)"
                          R"({"id":"q1","text":"Why Lumaris?","options":[{"id":"a","text":"Work"},{"id":"b","text":"Fun"}]},)"
                          R"({"id":"q2","text":"How often?","options":[{"id":"c","text":"Daily"}]}]})");
         },
         {"survey-q1-b", "survey-q2-c"}, "surveyAllQuestionsAnswered", nullptr},
        {"onboarding",
         [](ViewMediatorUI& m) {
             // Two cards, so pressing next on the first must report c1 and not the card it leads
             // to.
             m.loadOnboarding(R"({"cards":[{"id":"c1","title":"Welcome","text":"Your apps in one place."},)"
                              R"({"id":"c2","title":"Stay current","text":"Updates arrive by themselves."}]})");
         },
         {"onboarding-next"}, "onboardingAction",
         json([](const Json::Value& o) { EXPECT_EQ(o["cardId"].asString(), "c1"); })},
        {"spinner-reconnect", [](ViewMediatorUI& m) { m.showSpinnerScreen(1); }, {"logo"}, "qwLogoClick", nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Several rows expect the same message, such as qwLogoClick, and an old one would satisfy
        // the wait at once.
        mediator_.received.clear();
        row.send(mediator_);
        // The first element to click also serves as the sign that the screen has arrived; on
        // failure the page's text shows what was there instead.
        ASSERT_TRUE(Shows(row.clicks.front())) << Eval("document.body.innerText");
        if (std::string(row.name) == "proxy") {
            // The escaped quotes are plain ones by the time the script runs, and they sit within
            // single quotes there: the field receives pat "the" user.
            Eval("(document.getElementById('proxy-user').value = 'pat \"the\" user', 1)");
            Eval("(document.getElementById('proxy-password').value = 'p<a>ss', 1)");
        }
        // Taken before the clicks, since the last click may close the dialog or change the screen.
        SavePng(row.name);
        for (const char* id : row.clicks) Click(id);
        ASSERT_TRUE(Got(row.expected)) << row.expected;
        // Rows with nullptr hold an empty function, and calling that would throw.
        if (row.checkData) row.checkData(mediator_.DataOf(row.expected));
        // The engagement pages report what they showed and each answer.
        if (std::string(row.name) == "survey") {
            EXPECT_TRUE(mediator_.Received("surveyRendered"));
            // Both answers send surveyAction; DataOf returns the later one, for q2.
            EXPECT_EQ(mediator_.DataOf("surveyAction"), R"({"surveyId":"s1","questionId":"q2","optionId":"c"})");
        }
        if (std::string(row.name) == "onboarding") EXPECT_TRUE(mediator_.Received("onboardingRendered"));
        // Closes what the row left open, so a dialog or toast does not cover the next screen.
        Eval("(closeDialog(), document.getElementById('toast').hidden = true, 1)");
    }
}

TEST_F(PageSet, MissingStringsShowTheirKeysAndTextIsNeverMarkup) {
    // The message key has no translation, and both the code and the title contain markup. If the
    // page inserted them as HTML, the broken image would run its handler and send "x".
    mediator_.showErrorAlert("qwi.no.such.key", 0, "<b>bold</b>", "", "<img src=x onerror=JSObject.messageFromHtml('x')>",
                             "", false, {}, "");
    ASSERT_TRUE(Shows("error-text"));
    EXPECT_EQ(Eval("document.getElementById('error-text').textContent"), "qwi.no.such.key");
    // No element may come from the texts; the title check that follows proves that the markup is
    // shown letter for letter.
    EXPECT_EQ(Eval("document.querySelectorAll('#dialog img, #dialog b').length"), "0");
    EXPECT_EQ(Eval("document.querySelector('#dialog h2').textContent"),
              "<img src=x onerror=JSObject.messageFromHtml('x')>");
    SavePng("missing-strings");
    // Asked after the drawing wait, which gives a broken image time to report its error.
    EXPECT_FALSE(mediator_.Received("x"));
}

// The server-unreachable dialog as the workflow sends it: its fixes read as the English sentences.
TEST_F(PageSet, ErrorDialogListsItsFixesAsSentences) {
    const std::vector<std::string> fixes = {"checkVPN", "checkFirewall", "disableAntivirus"};
    mediator_.showErrorAlert("qwi.error.generic.serverUnreachable", 1, "206", "",
                             "qwi.error.generic.serverUnreachable.title", "", false, fixes, "");
    ASSERT_TRUE(Shows("error-fixes"));
    EXPECT_EQ(Eval("document.querySelector('#dialog h2').textContent"), "Server unreachable");
    // Asserted, because the loop below reads the items by index.
    ASSERT_EQ(Eval("document.querySelectorAll('#error-fixes li').length"), std::to_string(fixes.size()));
    for (size_t i = 0; i < fixes.size(); ++i) {
        const std::string shown = Eval("document.querySelectorAll('#error-fixes li')[" + std::to_string(i) + "].textContent");
        EXPECT_EQ(shown, mediator_.getLocalizedString(fixes[i])) << fixes[i];
        // A text without a translation is shown as its key, so a sentence that differs from the
        // key proves that one was found.
        EXPECT_NE(shown, fixes[i]);
        EXPECT_EQ(shown.back(), '.') << shown;
    }
    EXPECT_EQ(Eval("document.getElementById('dialog-primary').textContent"), "Retry");
    EXPECT_EQ(Eval("document.getElementById('dialog-secondary').textContent"), "Quit");
    SavePng("error-fixes");
}

TEST_F(PageSet, ViewSwitchesAndWindowOperations) {
    // The sign-in view below the main view's 40-pixel strip of a 1040 x 640 window.
    mediator_.switchToTavView();
    // The strip class shows that the page itself has taken in the switch, not only the native
    // widgets.
    ASSERT_TRUE(guitest::Wait([this] { return Eval("document.body.classList.contains('strip')") == "true"; }));
    // Reads the rectangle GTK gave the view's widget, as position and size within the window.
    auto allocation = [this](ViewId id) {
        GtkAllocation a{};
        gtk_widget_get_allocation(static_cast<GtkWidget*>(layer_->htmlView(id).delegate()->getWebView()), &a);
        return a;
    };
    // 640 minus the strip of 40 leaves 600. GTK lays out in a later turn of the main loop, so the
    // height is waited for and the other values are read afterwards.
    ASSERT_TRUE(guitest::Wait([&] { return allocation(ViewId::Tav).height == 600; }));
    EXPECT_EQ(allocation(ViewId::Tav).y, 40);
    EXPECT_EQ(allocation(ViewId::Tav).width, 1040);
    EXPECT_EQ(allocation(ViewId::Main).height, 40);
    // 1 stands for the sign-in view and 0 for the main view.
    EXPECT_EQ(mediator_.currentView(), 1u);
    SavePng("susi-strip");

    mediator_.switchToMainView();
    ASSERT_TRUE(guitest::Wait([&] { return allocation(ViewId::Main).height == 640; }));
    // The sign-in view is hidden and not deleted: its widget can still be asked.
    EXPECT_FALSE(gtk_widget_get_visible(static_cast<GtkWidget*>(layer_->htmlView(ViewId::Tav).delegate()->getWebView())));

    // Geometry: the window's own frame.
    gtk_window_move(GTK_WINDOW(layer_->mainWindow()), 100, 200);
    // The X server moves the window asynchronously, so the new position is not there right after
    // the call.
    ASSERT_TRUE(guitest::Wait([this] { return mediator_.getWindowX() == 100 && mediator_.getWindowY() == 200; }));
    // Position 100:200, then size 1040:640.
    EXPECT_EQ(mediator_.getWindowDimsArgument(), "--dims=100:200:1040:640:0");

    // Hide, front, close button, task bar.
    mediator_.hideWindow();
    EXPECT_FALSE(layer_->isVisible(false));
    mediator_.bringWindowToFront();
    EXPECT_TRUE(layer_->isVisible(false));
    int closes = 0;
    // With a handler set, closing the window calls it and leaves the decision to it.
    layer_->setCloseHandlers([&closes] { ++closes; }, nullptr);
    gtk_window_close(GTK_WINDOW(layer_->mainWindow()));
    // GTK delivers the close request from the main loop, not within gtk_window_close.
    ASSERT_TRUE(guitest::Wait([&] { return closes == 1; }));
    EXPECT_TRUE(layer_->isVisible(false));  // refused: the delegate decides
    layer_->enableCloseButton(false);
    EXPECT_FALSE(gtk_window_get_deletable(GTK_WINDOW(layer_->mainWindow())));
    mediator_.setActivationPolicyProhibited();
    EXPECT_TRUE(gtk_window_get_skip_taskbar_hint(GTK_WINDOW(layer_->mainWindow())));
    // The list was not cleared in this test, so this covers everything since the page started, the
    // close request included.
    EXPECT_FALSE(mediator_.Received("cancelButtonClicked"));
    EXPECT_EQ(layer_->screenScaleFactor(), 1.0f);
}

// Continue on the welcome page shows at once that it was taken (the native side may hold the window
// while it asks for administrator rights), sends its message once, and is ready again when the
// welcome page stays.
TEST_F(PageSet, WelcomeContinueShowsThePress) {
    // Received cannot tell one message from two, so this test counts them.
    auto count = [this] {
        return std::count_if(mediator_.received.begin(), mediator_.received.end(),
                             [](const auto& m) { return m.name == "welcomeContinue"; });
    };
    mediator_.showWelcomeScreen(false, false, false);
    ASSERT_TRUE(Shows("welcome-continue"));
    // Click and query run in one script, so the state is read right after the press, before any
    // native answer could change it.
    EXPECT_EQ(Eval("(document.getElementById('welcome-continue').click(),"
                   " document.getElementById('welcome-continue').disabled + ' ' +"
                   " document.getElementById('welcome-continue').getAttribute('aria-busy'))"),
              "true true");
    SavePng("welcome-busy");
    ASSERT_TRUE(Got("welcomeContinue"));
    // A click on a disabled button does nothing in HTML, so this second press must send no
    // message.
    Eval("(document.getElementById('welcome-continue').click(), 1)");
    EXPECT_EQ(Eval("document.getElementById('welcome-continue').classList.contains('busy')"), "true");
    EXPECT_EQ(count(), 1);

    // The welcome page stays (the rights were refused): the button takes a press again.
    Eval("(state.busyLimitMs = 1, 1)");
    // The limit in the page's state was just cut to 1, so the button comes back without a long
    // wait. Clearing the list restarts the count: the two presses below make 2.
    mediator_.received.clear();
    mediator_.showWelcomeScreen(false, false, false);
    ASSERT_TRUE(Shows("welcome-continue"));
    Click("welcome-continue");
    ASSERT_TRUE(Got("welcomeContinue"));
    // The button is enabled again by the page itself; no native message asks for it.
    ASSERT_TRUE(guitest::Wait([this] {
        return Eval("document.getElementById('welcome-continue').disabled") == "false";
    }));
    EXPECT_EQ(Eval("document.getElementById('welcome-continue').hasAttribute('aria-busy')"), "false");
    Click("welcome-continue");
    ASSERT_TRUE(guitest::Wait([&] { return count() == 2; }));
}

// A dialog sent while the sign-in view is in front (the page shrunk to its 40-pixel strip) takes
// the whole window and can be answered; after "Continue installation" the sign-in view comes back.
TEST_F(PageSet, DialogOverTheSigninStripIsShownAndAnswered) {
    // Each row puts the sign-in view in front, sends a dialog, and names the button to press and
    // the message it must bring.
    struct Row {
        const char* name;
        std::function<void(ViewMediatorUI&)> send;
        const char* button;
        const char* expected;
    };
    const Row rows[] = {
        {"quit-over-signin", [](ViewMediatorUI& m) { m.showQuitConfirmation(); }, "quit-no",
         "quitConfirmationNoClicked"},
        {"error-over-signin",
         [](ViewMediatorUI& m) {
             m.showErrorAlert("qwi.error.generic", 1, "206", "", "qwi.error.install.title", "", false, {}, "");
         },
         "dialog-primary", "retryClicked"},
    };
    // Shown: laid out with a size, and nothing up the tree hides it.
    auto visible = [this](const std::string& id) {
        // Shows would not be enough, since an element squeezed out of the strip still exists.
        // display: none on a parent gives an empty rectangle, and visibility is inherited, so the
        // computed value covers the parents too.
        return Eval("(function () { var e = document.getElementById('" + id +
                    "'); if (!e) return false; var r = e.getBoundingClientRect();"
                    " return r.width > 0 && r.height > 0 && getComputedStyle(e).visibility === 'visible'; })()") ==
               "true";
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        mediator_.received.clear();
        mediator_.switchToTavView();
        // The strip must really be in place first, or the dialog would open over a page that still
        // has its full size.
        ASSERT_TRUE(guitest::Wait([this] { return Eval("document.body.classList.contains('strip')") == "true"; }));
        ASSERT_EQ(mediator_.currentView(), 1u);
        row.send(mediator_);
        // The main view is current as soon as the send returns, so nothing is waited for here; the
        // page's layout follows later and is waited for below.
        EXPECT_EQ(mediator_.currentView(), 0u);
        ASSERT_TRUE(guitest::Wait([&] { return visible(row.button); }))
            << "the dialog is not on screen; body class: " << Eval("document.body.className");
        SavePng(row.name);
        Click(row.button);
        ASSERT_TRUE(Got(row.expected));
        // The workflow starts the sign-in page again: its view is in front once more.
        mediator_.switchToTavView();
        ASSERT_TRUE(guitest::Wait([this] { return Eval("document.body.classList.contains('strip')") == "true"; }));
        // The answered dialog must not linger under the strip and reappear with the main view.
        EXPECT_EQ(Eval("document.getElementById('dialog-backdrop').hidden"), "true");
        // Leaves the main view in front, so the next row begins with a real switch to the sign-in
        // view.
        mediator_.switchToMainView();
    }
}

// X11 reports 96 dpi for ordinary screens: high DPI follows the toolkit's scale factor. The
// GDK_SCALE=2 half runs in a copy of this program, since the scale is read when GTK starts.
TEST_F(PageSet, HighDpiFollowsTheToolkitScale) {
    // Set to 2 only in the copy started below, which tells the two halves apart.
    const char* scale = std::getenv("GDK_SCALE");
    const bool doubled = scale && std::string(scale) == "2";
    EXPECT_EQ(Eval("state.init.isHighDpi"), doubled ? "true" : "false");
    EXPECT_EQ(layer_->screenScaleFactor(), doubled ? 2.0f : 1.0f);
    // The copy ends here; otherwise it would start a copy of itself in turn.
    if (doubled) return;
    // The link leads to the running program, wherever it was built or started from.
    const std::string self = std::filesystem::read_symlink("/proc/self/exe");
    // The copy passes through main as well, so it has its own X server and session folders; the
    // filter limits it to this one test.
    const auto result = lumaris::testing::RunProcess(
        {self, "--gtest_filter=PageSet.HighDpiFollowsTheToolkitScale"}, {{"GDK_SCALE", "2"}});
    EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
    // The exit code is 0 after a skip too, and only this line proves that the test ran: a skipped
    // one is reported as 0 tests passed.
    EXPECT_NE(result.out.find("[  PASSED  ] 1 test"), std::string::npos) << result.out;
}

TEST_F(PageSet, WithoutAWindowTheGeometryIsZero) {
    // This layer is never opened, so it has no window to measure. It is declared before the second
    // mediator and therefore outlives the mediator that points to it.
    GtkWindowLayer closed(mediator_);
    ViewMediatorUI other(0, nullptr);
    other.setWindowLayer(&closed);
    EXPECT_EQ(other.getWindowDimsArgument(), "--dims=0:0:0:0:0");
    EXPECT_EQ(other.getWindowWidth(), 0);
}

}  // namespace
