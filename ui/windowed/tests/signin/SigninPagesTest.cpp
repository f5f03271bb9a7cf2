// The sign-in pages in the GTK window layer: fake identity pages on 127.0.0.1 redirect to the
// sign-in redirect origin by 302 and by script; the workflow state, screen, telemetry and the
// windows are checked, and PNGs saved.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <mutex>
#include <sstream>

#include "foundation/StringUtils.h"
#include "installer/signin/WebSSOBrowser.h"
#include "platform/ui/WindowSnapshot.h"
#include "testing/fixtures/IdentityPages.h"
#include "testing/support/LoopbackPort.h"
#include "testing/support/ProfileScope.h"
#include "testing/support/TesterAtConsole.h"
#include "testing/support/TempDir.h"
#include "testing/support/Xvfb.h"
#include "ui/SigninPageServices.h"
#include "ui/tests/FakeWorkflowLink.h"
#include "ui/windowed/GtkWindowLayer.h"
#include "ui/windowed/WebViewDelegate.h"
#include "ui/windowed/tests/GuiTest.h"
#include "ui/windowed/tests/QuietHost.h"

namespace {

using lumaris::testing::EscapeQueryValue;
using lumaris::testing::IdentityPages;
using lumaris::testing::ProfileScope;
using lumaris::testing::ReadFile;
using lumaris::testing::WriteFile;

// The workflow states the tests look for. After a token arrives the state is kSigninComplete,
// after an error that restarts the attempt it is kStartSignin, and kCompatibilityAuth means that
// no page was needed. kParked is the neutral value written before an attempt, so that a change
// stands out.
constexpr uint32_t kStartSignin = 0x0901;
constexpr uint32_t kType3Signin = 0x0c05;
constexpr uint32_t kSigninComplete = 0x0d01;
constexpr uint32_t kCompatibilityAuth = 0x0e01;
constexpr uint32_t kParked = 0x0801;

// A status of 0 means success. The text travels with a failure and ends up in the error call, as
// in "getSUSIUrl-failed : no service".
struct PageStatus {
    int32_t status = 0;
    std::string text;
};

// The sign-in pages' answers, scripted per test (the pages' side of the services only).
class ScriptedProfile {
public:
    void setEnvironment(const std::string& environment) { environment_ = environment; }
    const std::string& environment() const { return environment_; }

    void initializeZolWrapper() { ++zolWrapperStarts; }
    void waitForZolReady() {}

    bool checkIfUserLoggedIn() { return signedIn; }
    std::string getBearerAuthHeader() const {
        return accessToken.empty() ? std::string() : "Bearer " + accessToken;
    }
    // Counts the query, then gives the scripted number. In StartingThePage, 2 turns a missing page
    // URL into error 212, while 1 leads to the network error path.
    int getNetworkState() {
        ++networkStateQueries;
        return networkState.load();
    }
    int getCDNNetworkState(bool refresh) {
        if (refresh) ++cdnRefreshes;
        return cdnNetworkState.load();
    }
    bool isType1Signin() const { return type1Signin; }

    // Hands the context's proxy credentials to the sign-in library.
    void setProxyCredentials() { ++proxyCredentialHandOvers; }

    // The sign-in page URL; empty with status -1 on failure, status 1 when already signed in.
    std::string getSUSIUrl(PageStatus& status) {
        std::lock_guard<std::mutex> lock(scriptMutex_);
        ++susiUrlRequests;
        // The scripted status is copied first and then replaced when the user is signed in, so
        // signedIn wins over a scripted failure. The URL goes out with status 0 alone; status 1
        // therefore comes with an empty string.
        status = susiStatus;
        if (signedIn) status = {1, {}};
        return status.status == 0 ? susiUrl : std::string();
    }
    // The embedded and browser sign-in URLs of the browser-delegation service.
    bool getWebSSOUrls(std::string& internalUrl, std::string& externalUrl) {
        std::lock_guard<std::mutex> lock(scriptMutex_);
        ++webSSOUrlRequests;
        // A refusal leaves both output strings and browserDelegationDebugId untouched. The debug
        // id of an earlier success thus survives, and BrowserPath finds "dbg-1" in the telemetry
        // of a later failure.
        if (!webSSOUrlsAvailable) return false;
        internalUrl = webSSOInternalUrl;
        externalUrl = webSSOExternalUrl;
        browserDelegationDebugId = webSSODebugId;
        return true;
    }
    // Exchanges an authorisation code for a device token and stores it.
    bool getDeviceTokenFromAuthCode(const std::string& code) {
        std::lock_guard<std::mutex> lock(scriptMutex_);
        // The code is recorded before the outcome is decided, so refused exchanges are listed too.
        // On refusal deviceToken keeps its former value.
        exchangedAuthCodes.push_back(code);
        if (!authCodeExchangeSucceeds) return false;
        deviceToken = exchangedDeviceToken;
        return true;
    }
    // Stores the device token of a finished web sign-in and fetches the user's profile.
    PageStatus storeDeviceTokenAndGetUserProfile() {
        std::lock_guard<std::mutex> lock(scriptMutex_);
        ++profileFetches;
        // A successful fetch flips signedIn, after which getSUSIUrl answers status 1 and no URL.
        if (profileFetchStatus.status == 0) signedIn = true;
        return profileFetchStatus;
    }
    // One poll of the browser-delegation request: 0 done (code filled), 1 or 2 not yet, 3 timed
    // out, other values failed. Scripted answers are used in order; the last one repeats.
    int pollBrowserDelegation(std::string& authCode) {
        // With answers {1, 2, 0} the calls return 1, 2, 0, 0 and so on, because the last entry
        // stays in the queue. An empty queue gives 1, meaning not yet. The code is written with
        // answer 0 and otherwise left alone.
        std::lock_guard<std::mutex> lock(scriptMutex_);
        ++delegationPolls;
        if (pollAnswers.empty()) return 1;
        const int answer = pollAnswers.front();
        if (pollAnswers.size() > 1) pollAnswers.pop_front();
        if (answer == 0) authCode = delegationAuthCode;
        return answer;
    }
    void markSigninStartTime() { signinStart_ = std::chrono::steady_clock::now(); }
    // Whole seconds since markSigninStartTime, as decimal text.
    std::string getSigninElapsedSeconds() const {
        // The cast truncates, so 1999 ms gives "1". The clock is steady, so changes to the system
        // time do not disturb the result.
        return std::to_string(
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - signinStart_)
                .count());
    }
    // A new request id also restarts its clock and clears the polling errors counted for the
    // previous one.
    void setDelegatedRequestId(const std::string& id) {
        delegatedRequestId = id;
        delegatedRequestStart_ = std::chrono::steady_clock::now();
        pollingErrorCount = 0;
    }

    // Answers; scripted by tests.
    bool signedIn = false;
    bool type1Signin = false;
    // Handed out when susiStatus is 0 and signedIn is false. With the defaults the answer is
    // status 0 and an empty URL.
    std::string susiUrl;
    PageStatus susiStatus;
    bool webSSOUrlsAvailable = false;
    std::string webSSOInternalUrl;
    std::string webSSOExternalUrl;
    std::string webSSODebugId;
    bool authCodeExchangeSucceeds = true;
    std::string exchangedDeviceToken;
    PageStatus profileFetchStatus;
    // Must hold at least one entry for a scripted answer; see pollBrowserDelegation for how the
    // last one is kept.
    std::deque<int> pollAnswers;
    std::string delegationAuthCode;
    std::string accessToken;
    // These two are atomics because they are read without scriptMutex_, unlike the scripted
    // answers above.
    std::atomic<int> networkState{1};
    std::atomic<int> cdnNetworkState{1};
    std::string storedProxyUser;
    std::string storedProxyPassword;

    // What was asked.
    std::atomic<int> zolWrapperStarts{0};
    std::atomic<int> networkStateQueries{0};
    std::atomic<int> cdnRefreshes{0};
    std::atomic<int> proxyCredentialHandOvers{0};
    // The plain counters from here on are incremented under scriptMutex_, next to the answers they
    // count.
    int susiUrlRequests = 0;
    int webSSOUrlRequests = 0;
    int profileFetches = 0;
    int delegationPolls = 0;
    std::vector<std::string> exchangedAuthCodes;

    // Fields read by the installer core; empty until a profile is fetched.
    std::string accountId;
    std::string email;
    std::string userGuid;
    std::string serviceLevel;
    std::string serviceCode;
    std::string countryCode;
    // The device token of a finished web sign-in (the sign-in pages or SIGNIN_COMPLETE store it).
    std::string deviceToken;
    std::string browserDelegationDebugId;
    // Filled from the query of the internal sign-in URL; BrowserPath expects "req-7" from
    // "?delegated_request_id=req-7".
    std::string delegatedRequestId;
    int pollingErrorCount = 0;

private:
    std::string environment_;
    std::mutex scriptMutex_;
    // Starts at construction, so the elapsed time is defined even before the first
    // markSigninStartTime.
    std::chrono::steady_clock::time_point signinStart_ = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point delegatedRequestStart_;
};

// The scripted user profile and the web sign-in browser behind the sign-in pages' services; the
// workflow's error paths are recorded, and dialogs shown on the main page.
class ScriptedSignin : public SigninPageServices {
public:
    // Keeps a reference, so the mediator has to outlive this object. The fixture ensures it by
    // declaring mediator_ before services_.
    explicit ScriptedSignin(ViewMediatorUI& mediator) : mediator_(mediator) {}

    // Unpacks the profile's PageStatus into the two output parameters of the interface. Both are
    // written on success as well as on failure.
    std::string getSUSIUrl(int32_t& status, std::string& text) override {
        PageStatus result;
        std::string url = profile.getSUSIUrl(result);
        status = result.status;
        text = result.text;
        return url;
    }
    bool getWebSSOUrls(std::string& i, std::string& e) override { return profile.getWebSSOUrls(i, e); }
    bool getDeviceTokenFromAuthCode(const std::string& code) override {
        return profile.getDeviceTokenFromAuthCode(code);
    }
    int getNetworkState() override { return profile.getNetworkState(); }
    // Both halves of the comma expression run: the clock is restarted and the call counted, which
    // lets BrowserPath check that one attempt marks the start once.
    void markSigninStartTime() override { profile.markSigninStartTime(), ++startMarks; }
    std::string getSigninElapsedSeconds() override { return profile.getSigninElapsedSeconds(); }
    void setDelegatedRequestId(const std::string& id) override { profile.setDelegatedRequestId(id); }
    std::string browserDelegationDebugId() override { return profile.browserDelegationDebugId; }
    // Writes the token directly and leaves exchangedAuthCodes alone. Tests use that difference to
    // tell a code stored as it came from one that went through the exchange.
    void setDeviceToken(const std::string& token) override { profile.deviceToken = token; }
    // Uses the real browser singleton, not a recording. The URL ends up at the opener script that
    // SetUp registers, and the script's exit code decides the result.
    bool openUrlInExternalBrowser(const std::string& url) override {
        return WebSSOBrowser::getInstance()->openUrlInExternalBrowser(url);
    }
    bool isWebSSOEnabled() override { return webSSOEnabled; }
    bool isSSOPollingDisabled() override { return pollingDisabled; }
    std::string proxyUser() override { return {}; }
    std::string proxyPassword() override { return {}; }
    // The second argument is not part of the record, so tests compare "handleError 212" whatever
    // it was.
    void handleError(int code, bool) override { calls.push_back("handleError " + std::to_string(code)); }
    // An empty text leaves a trailing space, which is why some tests expect "handleNetworkError "
    // with one.
    void handleNetworkError(const std::string& text) override {
        calls.push_back("handleNetworkError " + text);
    }
    void showErrorAlert(const std::string& type, uint32_t buttons, const std::string& code,
                        const std::string& param) override {
        // Fields are joined by single spaces, and empty ones still add theirs. With no code and no
        // parameter the entry ends in two spaces, as in "showErrorAlert qwi.error.tav.socialSignIn
        // 1  ".
        calls.push_back("showErrorAlert " + type + " " + std::to_string(buttons) + " " + code + " " + param);
        // The qualified name picks the base class's version and passes over any override in
        // ViewMediatorUI. The dialog is thus really shown, and tests can look for it in the main
        // page.
        mediator_.ViewMediatorBase::showErrorAlert(type, buttons, code, param, "", "", false, {}, "");
    }
    void setErrorDetail(const std::string& text) override { calls.push_back("setErrorDetail " + text); }
    void setErrorUrl(const std::string& text) override { calls.push_back("setErrorUrl " + text); }

    ScriptedProfile profile;
    // Decides whether the mediator keeps its showSSOInfo flag after the browser path fails:
    // cleared when false, kept when true, as BrowserPath checks.
    bool webSSOEnabled = false;
    bool pollingDisabled = false;
    int startMarks = 0;
    // One entry per call, in order. Several tests compare the whole list, so they clear it between
    // steps.
    std::vector<std::string> calls;

private:
    ViewMediatorUI& mediator_;
};

// Fixture that joins a real mediator and GTK window layer to a fake workflow link, scripted
// services and local identity pages. Each test starts with the main window visible on its spinner
// screen and the state parked.
class SigninPages : public ::testing::Test {
protected:
    void SetUp() override {
        // An empty reason means that a display is available. Under CI a missing one is a failure,
        // so the tests cannot drop out unnoticed; elsewhere they are skipped. Either way the test
        // body does not run, but TearDown does.
        if (!guitest::GuiUnavailable().empty()) {
            if (lumaris::testing::Xvfb::UnderCi())
                FAIL() << "window tests cannot run under CI: " << guitest::GuiUnavailable();
            GTEST_SKIP() << guitest::GuiUnavailable();
        }
        // The view log is shared by the tests in this process, and Logs() prints it in failure
        // messages.
        guitest::ClearLog();
        // The browser is a URL opener that records its argument and answers with the exit code in
        // a file beside it.
        opened_ = profile_.Dir() + "/opened";
        exitCode_ = profile_.Dir() + "/exit-code";
        WriteFile(exitCode_, "0");
        const std::string opener = profile_.Dir() + "/opener.sh";
        // The script reads the exit-code file on each run, so a test changes the browser's answer
        // by rewriting that file. The URL is an argument of printf and not its format, so percent
        // signs in it are kept as they are.
        WriteFile(opener,
                  "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + opened_ + "'\nexit $(cat '" + exitCode_ + "')\n");
        // The opener is run as a program, so it needs the execute bit that a plainly written file
        // may lack.
        chmod(opener.c_str(), 0755);
        Json::Value extra(Json::objectValue);
        extra["tools"]["xdg-open"] = opener;
        extra["consoleUser"] = lumaris::testing::ConsoleUserIsTester();
        // Lets the pages of the fixture's own CA load over https. Those of foreignCa() are still
        // refused, which Type3LoadErrors depends on.
        extra["trustedCaFile"] = pages_.caFile();
        profile_.Update(extra);

        std::string locale = "en_US";
        mediator_.loadLocalizedStrings(locale);
        // The link, host and services are attached before the layer opens, since loading the first
        // page already reports to the link.
        link_.state = kParked;
        mediator_.setWorkflowLink(&link_);
        mediator_.setHost(&host_);
        mediator_.setSigninServices(&services_);
        layer_ = std::make_unique<GtkWindowLayer>(mediator_);
        std::string why;
        ASSERT_TRUE(layer_->open(why)) << why;
        mediator_.setWindowLayer(layer_.get());
        ASSERT_TRUE(layer_->createHTMLViews(GtkWindowLayer::kPageUrl));
        // The page loads asynchronously. Waiting for the spinner makes sure that the main page's
        // script has run before a test evaluates anything in it.
        ASSERT_TRUE(guitest::Wait([this] {
            return layer_->isVisible(false) &&
                   Eval(ViewId::Main, "document.body.dataset.screen || ''") == "spinner";
        }));
        // Start-up has already set a screen and written logs; both are dropped so that assertions
        // see the test's own effects.
        link_.screen = 0;
        link_.logs.clear();
        // Telemetry of this test only.
        IngestWrapper::destroyInstance();
        ETSWrapper::destroyInstance();
        // The source reads telemetry_ through this fixture object, so it has to be set anew for
        // each test.
        IngestWrapper::getInstance()->setWorkflowSource([this] { return telemetry_.view; });
    }

    void TearDown() override {
        // The mediator lets go of the layer before it is destroyed, so it is not left with a
        // dangling pointer. This also runs after a skipped SetUp, when layer_ is still null.
        mediator_.setWindowLayer(nullptr);
        layer_.reset();
        // Runs the main loop until nothing is pending, so that events queued by the closed windows
        // do not spill into the next test.
        guitest::Wait([] { return g_main_context_pending(nullptr) == FALSE; });
    }

    // Builds a URL on the mediator's sign-in redirect origin; the argument begins with a slash.
    std::string R(const std::string& pathAndQuery) const {
        return mediator_.signinRedirect().origin() + pathAndQuery;
    }

    // Evaluates one expression in a view and returns it as text, so a boolean arrives as "true" or
    // "false". The map carries the input in and the result back under "retVal". A view without a
    // delegate gives an empty string. Statements do not fit inside String(...), so an assignment
    // is written as "(a = b, 1)".
    std::string Eval(ViewId view, const std::string& script) {
        auto* delegate = layer_->htmlView(view).delegate();
        if (!delegate) return {};
        std::map<std::string, std::string> values{{"script", "String(" + script + ")"}, {"index", "0"}};
        delegate->executeScript(values);
        return values["retVal"];
    }

    // Starts a fresh attempt on the page url.
    void StartOn(const std::string& url) {
        services_.profile.susiUrl = url;
        // Parking first keeps a later StateIs from being satisfied by the state that the previous
        // attempt left. Screen, logs and recorded calls are not reset here.
        link_.state = kParked;
        mediator_.startSignInPage();
    }

    // Keeps the main loop running while it waits, which the page loads and redirects need in order
    // to progress. False means the state was not seen in time.
    bool StateIs(uint32_t state) {
        return guitest::Wait([&] { return link_.state == state; });
    }

    // The URLs given to the opener, oldest first, one per line of its file. They accumulate over a
    // test, including those whose opening was answered with a failure.
    std::vector<std::string> Opened() {
        std::vector<std::string> out;
        std::istringstream text(ReadFile(opened_));
        for (std::string line; std::getline(text, line);)
            out.push_back(line);
        return out;
    }

    // Compares the whole entry, trailing spaces included.
    bool HasCall(const std::string& call) const {
        return std::find(services_.calls.begin(), services_.calls.end(), call) != services_.calls.end();
    }

    // Finds the first event with this context and, if given, this subtype. A missing key reads as
    // empty, so Event("", "sso-urls") finds an event that has no context. The result points at one
    // static copy which the next successful call overwrites, so read it before asking again.
    const IngestWrapper::Attributes* Event(const std::string& context,
                                           const std::string& subtype = "") const {
        static IngestWrapper::Attributes found;
        for (const auto& e : telemetry_.events()) {
            auto get = [&](const char* key) {
                auto it = e.find(key);
                return it == e.end() ? std::string() : it->second;
            };
            if (get("event.context_guid") == context &&
                (subtype.empty() || get("event.subtype") == subtype)) {
                found = e;
                return &found;
            }
        }
        return nullptr;
    }
    // Without a key the type alone decides. With one, the search goes on past events of the same
    // type whose value differs, so any matching event is enough.
    bool Analytics(const std::string& type, const std::string& key = "",
                   const std::string& value = "") const {
        for (const auto& e : telemetry_.analytics()) {
            auto it = e.find("eventType");
            if (it == e.end() || it->second != type) continue;
            if (key.empty()) return true;
            auto v = e.find(key);
            if (v != e.end() && v->second == value) return true;
        }
        return false;
    }
    // The mediator's and the views' log, for failure messages.
    std::string Logs() const {
        std::string text;
        for (const auto& line : link_.logs)
            text += std::to_string(line.level) + " " + line.message + "\n";
        for (const auto& line : guitest::LogLines())
            text += std::to_string(line.level) + " [view] " + line.text + "\n";
        return text;
    }
    // Searches the mediator's log lines in link_, not the view lines that Logs() also prints.
    bool Logged(const std::string& part) const {
        for (const auto& line : link_.logs)
            if (line.message.find(part) != std::string::npos) return true;
        return false;
    }

    // A PNG of one of the two windows once drawn.
    void SavePng(bool type3, const std::string& name) {
        GtkWidget* window = type3 ? TopLevel(layer_->htmlView(ViewId::TavType3)) : layer_->mainWindow();
        ASSERT_NE(window, nullptr);
        // A window that is not drawn yet would give an empty picture.
        EXPECT_TRUE(guitest::WaitDrawn(window));
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::filesystem::create_directories(LUMARIS_TEST_ARTIFACTS);
        const std::string path =
            std::string(LUMARIS_TEST_ARTIFACTS) + "/SigninPages." + info->name() + "." + name + ".png";
        EXPECT_TRUE(lumaris::platform::ui::SaveWindowPng(window, path));
    }

    // The window around a view's web widget, or null when the view has no delegate or no widget.
    // This is how the type-3 window is reached.
    static GtkWidget* TopLevel(HTMLView& view) {
        auto* widget = view.delegate() ? static_cast<GtkWidget*>(view.delegate()->getWebView()) : nullptr;
        return widget ? gtk_widget_get_toplevel(widget) : nullptr;
    }

    // Members are destroyed in reverse order: the layer goes first, then the services, the
    // mediator and what the mediator points to. The identity pages and the profile directory
    // outlast them all, so keep this order when adding members.
    IdentityPages pages_;
    ProfileScope profile_;
    std::string opened_, exitCode_;
    TelemetryScope telemetry_;
    FakeWorkflowLink link_;
    QuietHost host_;
    ViewMediatorUI mediator_{0, nullptr};
    ScriptedSignin services_{mediator_};
    std::unique_ptr<GtkWindowLayer> layer_;
};

// Goes through the ways an attempt can begin: no page needed, no page URL, a page held back, and a
// page shown. Each part puts back the answers it changed, because the next one runs on the same
// mediator.
TEST_F(SigninPages, StartingThePage) {
    // Already signed in: no page.
    services_.profile.signedIn = true;
    StartOn(pages_.signinUrl());
    EXPECT_EQ(link_.state, kCompatibilityAuth);
    EXPECT_EQ(link_.screen, 0);
    // No request at all reached the page server, so the page was not even fetched in the
    // background.
    EXPECT_EQ(pages_.trusted().RequestCount(), 0u);
    services_.profile.signedIn = false;

    // No page URL: proxy authentication wanted, or another cause.
    services_.profile.susiStatus = {-1, "no service"};
    // The same failure status is tried with two network states; that value alone decides which of
    // the two error calls follows.
    services_.profile.networkState = 2;
    StartOn("");
    services_.profile.networkState = 1;
    StartOn("");
    EXPECT_EQ(services_.calls, (std::vector<std::string>{
                                   "handleError 212", "handleNetworkError getSUSIUrl-failed : no service"}));
    services_.profile.susiStatus = {};

    // With the quit confirmation showing, the loaded page stays behind the main view.
    link_.quitConfirmationShowing = true;
    StartOn(pages_.signinUrl());
    ASSERT_TRUE(guitest::Wait([&] { return link_.screen == 4; }));
    // Screen 4 says that the page has loaded, yet view 0, the main one, is still in front.
    EXPECT_EQ(mediator_.currentView(), 0u);
    link_.quitConfirmationShowing = false;

    // The page loads behind the spinner, then comes forward under the main view's strip.
    StartOn(pages_.signinUrl());
    // Checked without waiting, because the end of the load moves the screen on to 4.
    EXPECT_EQ(link_.screen, 3);
    ASSERT_TRUE(guitest::Wait([&] { return mediator_.currentView() == 1u; }));
    EXPECT_EQ(link_.screen, 4);
    EXPECT_TRUE(Analytics("pxb-susi-load-start"));
    EXPECT_TRUE(Analytics("pxb-susi-load-end"));
    const auto* start = Event("pxb-susi-load-start");
    ASSERT_NE(start, nullptr);
    // These fields are read before the next Event call, which would overwrite the copy that start
    // points to.
    EXPECT_EQ(start->at("event.subcategory"), "SUSI");
    EXPECT_EQ(start->at("event.value"), "susi");
    EXPECT_NE(Event("pxb-susi-load-end", "susi-page"), nullptr);
    EXPECT_EQ(Eval(ViewId::Tav, "document.getElementById('served').textContent"), "trusted");
    // Showing the page does not move the workflow; that takes a result from the page.
    EXPECT_EQ(link_.state, kParked);
    SavePng(false, "signin");
}

TEST_F(SigninPages, RedirectsToTheOriginCarryTheResult) {
    // One redirect and what it should lead to. A screen of -1 means that the screen is not checked
    // for that row.
    struct Row {
        const char* name;
        std::string target;
        bool byScript;
        uint32_t state;
        int screen;
        const char* token;
    };
    // A code is stored as the token itself while single sign-on is off, hence "c1". When both keys
    // are present device_token wins wherever it stands, so "code=c3&device_token=d3" gives "d3".
    const Row rows[] = {
        {"device token by 302", R("/?device_token=abc&x=1"), false, kSigninComplete, 7, "abc"},
        {"device token by script", R("/?device_token=abc&x=1"), true, kSigninComplete, 7, "abc"},
        {"code without single sign-on", R("/?code=c1&y=2"), false, kSigninComplete, 7, "c1"},
        {"device token before code", R("/?x=1&code=c3&device_token=d3"), true, kSigninComplete, 7, "d3"},
        {"error", R("/?error=access_denied&x=1"), false, kStartSignin, -1, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Cleared for each row, otherwise the token of the row before could make this one pass.
        services_.profile.deviceToken.clear();
        link_.screen = -1;
        link_.logs.clear();
        StartOn(row.byScript ? pages_.scriptUrl(row.target) : pages_.redirectUrl(row.target));
        ASSERT_TRUE(StateIs(row.state));
        if (row.screen >= 0) EXPECT_EQ(link_.screen, row.screen);
        // The value ends at the next ampersand: "device_token=abc&x=1" gives "abc".
        EXPECT_EQ(services_.profile.deviceToken, row.token);
        EXPECT_TRUE(services_.profile.exchangedAuthCodes.empty());
        // Stopping the navigation makes the view report code 102, which must not count as a load
        // error.
        EXPECT_FALSE(mediator_.tavViewInError());
        // The origin was never asked: the view stopped the navigation and handed the URL on.
        EXPECT_TRUE(Logged("url: " + R("/?<query withheld> code:102")));
        for (const auto& line : link_.logs) {
            // The leading equals sign ties each search to a query value, so the same letters
            // elsewhere in a line do not match.
            for (const char* secret : {"=abc", "=c1", "=d3", "=c3"})
                EXPECT_EQ(line.message.find(secret), std::string::npos) << line.message;
        }
    }
    // Unlike the token, the error value runs to the end of the query, so "error=access_denied&x=1"
    // is reported with its "&x=1".
    EXPECT_TRUE(Analytics("pxb-SUSI-error", "errorParamValue", "access_denied&x=1"));
    const auto* error = Event("pxb-SUSI-error");
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->at("event.error_desc"), "access_denied&x=1");
    EXPECT_EQ(error->at("event.value"), "susi");
    EXPECT_EQ(error->at("event.error_code"), "704");
    // An error sent by redirect restarts the attempt without a dialog or an error call.
    EXPECT_TRUE(services_.calls.empty());
    SavePng(false, "after");
}

TEST_F(SigninPages, CodesWithSingleSignOnAreExchanged) {
    // This flag switches codes from being stored directly to being exchanged. The URLs are handed
    // straight to the mediator here, so no page is loaded.
    mediator_.setShowSSOInfo(true);
    services_.profile.exchangedDeviceToken = "token-from-code";
    EXPECT_TRUE(mediator_.handleLoadComplete(R("/?code=xyz&state=1"), false));
    EXPECT_EQ(services_.profile.exchangedAuthCodes, std::vector<std::string>{"xyz"});
    EXPECT_EQ(services_.profile.deviceToken, "token-from-code");
    EXPECT_EQ(link_.state, kSigninComplete);
    // Screen 9 marks the single sign-on route; a result without it gives 7 in the main window.
    EXPECT_EQ(link_.screen, 9);
    EXPECT_NE(Event("", "device-token-from-auth-code"), nullptr);

    // Not exchangeable: the network error path, and the browser is given up without web SSO.
    services_.profile.authCodeExchangeSucceeds = false;
    // The successful exchange above left the state at complete, so it is parked again to show that
    // a failed one does not move it.
    link_.state = kParked;
    EXPECT_TRUE(mediator_.handleLoadComplete(R("/?code=bad"), false));
    EXPECT_EQ(link_.state, kParked);
    EXPECT_TRUE(HasCall("handleNetworkError "));
    EXPECT_TRUE(Analytics("pxb-webSSO-fetchTokenFromCode-failed"));
    const auto* failed = Event("pxb-webSSO-fetchTokenFromCode-failed");
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(failed->at("event.error_desc"), "device-token-from-code-failed");
    EXPECT_EQ(failed->count("trn.quantity"), 1u);
    // Cleared because webSSOEnabled is false in this test, so the next attempt uses the embedded
    // page.
    EXPECT_FALSE(mediator_.showSSOInfo());
    EXPECT_FALSE(Logged("=xyz"));
    EXPECT_FALSE(Logged("=bad"));
}

TEST_F(SigninPages, OtherRedirectsAndLookAlikes) {
    // Look-alike origins and keys outside the query are not results.
    const std::string host = mediator_.signinRedirect().host();
    // In turn: the host as the start of a longer name, another port, plain http, the host inside a
    // path, and the host as the user part before an @. A comparison by prefix or by substring
    // would accept some of them.
    for (const std::string& url :
         {"https://" + host + ".other.example/?device_token=X", "https://" + host + ":8443/?device_token=X",
          "http://" + host + "/?device_token=X", "https://other.example/" + host + "/?device_token=X",
          "https://" + host + "@other.example/?device_token=X"}) {
        SCOPED_TRACE(url);
        // False means that the mediator did not take the URL as its own.
        EXPECT_FALSE(mediator_.handleLoadComplete(url, true));
    }
    EXPECT_EQ(services_.profile.deviceToken, "");
    EXPECT_TRUE(telemetry_.events().empty());

    // The favicon is neither reported nor acted on.
    EXPECT_FALSE(mediator_.handleLoadComplete(R("/favicon.ico"), true));
    EXPECT_TRUE(telemetry_.events().empty());
    EXPECT_TRUE(telemetry_.analytics().empty());

    // Unrecognised: telemetry only. A type-3 step without its target is one too.
    for (const std::string& url : {R("/device_token=X"), R("/?a=1#device_token=X"), R("/type3?target=x")}) {
        SCOPED_TRACE(url);
        EXPECT_FALSE(mediator_.handleLoadComplete(url, true));
        // URLEncode changes its argument in place, so it works on a copy.
        std::string encoded = url;
        OOBEUtils::URLEncode(encoded);
        const auto* event = Event("pxb-unidentified-oobe-redirect");
        ASSERT_NE(event, nullptr);
        // The newest event is read here because Event returns the first match, which from the
        // second URL on would belong to an earlier one.
        EXPECT_EQ(telemetry_.events().back().at("event.error_desc"), "unidentified-oobe-redirect:" + encoded);
        EXPECT_TRUE(Analytics("pxb-unidentified-oobe-redirect", "loadedUrl", encoded));
    }
    EXPECT_EQ(services_.profile.deviceToken, "");
    EXPECT_EQ(link_.state, kParked);
    EXPECT_FALSE(layer_->isVisible(true));
}

TEST_F(SigninPages, SocialSignInSteps) {
    // Start: the internal page loads here, the external one opens in the browser when https.
    const std::string external = "https://127.0.0.1:9/provider?x=1";
    // Both URLs are escaped as query values, so the characters in them cannot end the parameter
    // early.
    StartOn(pages_.redirectUrl(R("/delegation_start?internal_url=" + EscapeQueryValue(pages_.signinUrl()) +
                                 "&external_url=" + EscapeQueryValue(external))));
    ASSERT_TRUE(guitest::Wait([&] { return link_.screen == 4 && mediator_.currentView() == 1u; }));
    EXPECT_TRUE(mediator_.socialSignIn());
    EXPECT_EQ(Opened(), std::vector<std::string>{external});
    EXPECT_TRUE(Analytics("pxb-susi-social-start"));
    ASSERT_NE(Event("pxb-susi-social-start"), nullptr);
    EXPECT_EQ(Event("pxb-susi-social-start")->at("event.value"), "social-susi");
    EXPECT_TRUE(mediator_.handleLoadComplete(
        R("/delegation_start?external_url=" + EscapeQueryValue("http://127.0.0.1:9/provider")), true));
    // The plain http address was handled but not opened, so the count stays at one.
    EXPECT_EQ(Opened().size(), 1u);

    // End without an internal page: the attempt starts over.
    services_.profile.susiUrl = pages_.signinUrl();
    const int requests = services_.profile.susiUrlRequests;
    EXPECT_TRUE(mediator_.handleLoadComplete(R("/delegation_end"), true));
    // One more request for the page URL, seen without waiting, shows that the restart happens
    // within the call.
    EXPECT_EQ(services_.profile.susiUrlRequests, requests + 1);
    EXPECT_FALSE(mediator_.socialSignIn());
    EXPECT_TRUE(Analytics("pxb-susi-social-end"));

    // Error: the dialog with a retry button, and the attempt starts over.
    StartOn(pages_.scriptUrl(R("/delegation_error")));
    ASSERT_TRUE(StateIs(kStartSignin));
    EXPECT_TRUE(HasCall("showErrorAlert qwi.error.tav.socialSignIn 1  "));
    EXPECT_TRUE(Analytics("pxb-susi-social-error"));
    ASSERT_NE(Event("pxb-susi-social-error"), nullptr);
    EXPECT_EQ(Event("pxb-susi-social-error")->at("event.error_desc"), "susi-social-error");
    // The main page draws the dialog asynchronously, so its button is waited for.
    ASSERT_TRUE(guitest::Wait(
        [&] { return Eval(ViewId::Main, "document.getElementById('dialog-primary') !== null") == "true"; }));
    SavePng(false, "social-error");
}

TEST_F(SigninPages, Type3WindowOpensAndCloses) {
    // Two steps are nested here: the sign-in page redirects to /type3, whose redirect_uri names
    // the page to load in the second window.
    StartOn(pages_.redirectUrl(R("/type3?redirect_uri=" + EscapeQueryValue(pages_.signinUrl()))));
    ASSERT_TRUE(StateIs(kType3Signin));
    EXPECT_EQ(link_.screen, 5);
    // Shown on its first page load.
    ASSERT_TRUE(guitest::Wait([&] { return layer_->isVisible(true) && mediator_.currentView() == 2u; }));
    // The windows take turns: the main one is hidden while the type-3 window shows.
    EXPECT_FALSE(layer_->isVisible(false));
    EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(TopLevel(layer_->htmlView(ViewId::TavType3)))),
                 "Sign in to Orvex");
    EXPECT_EQ(Eval(ViewId::TavType3, "document.getElementById('served').textContent"), "trusted");
    // It fills its window.
    EXPECT_TRUE(guitest::Wait([&] {
        return Eval(ViewId::TavType3, "window.innerWidth + 'x' + window.innerHeight") == "1040x640";
    })) << Eval(ViewId::TavType3, "window.innerWidth + 'x' + window.innerHeight");
    SavePng(true, "open");

    // The page answers with a code: the window closes and sign-in is complete.
    const std::string done = pages_.redirectUrl(R("/?code=xyz&session=2"));
    // The comma expression makes the script return 1 while the navigation starts.
    Eval(ViewId::TavType3, "(location.href = '" + done + "', 1)");
    ASSERT_TRUE(StateIs(kSigninComplete));
    EXPECT_EQ(services_.profile.deviceToken, "xyz");
    // Screen 6 follows a result from the type-3 window, where the same result in the main window
    // gives 7.
    EXPECT_EQ(link_.screen, 6);
    EXPECT_EQ(mediator_.currentView(), 0u);
    ASSERT_TRUE(guitest::Wait([&] { return !layer_->isVisible(true) && layer_->isVisible(false); }));
    EXPECT_FALSE(Logged("=xyz"));
    SavePng(false, "closed");

    // A page that asks for authentication keeps the window working.
    StartOn(pages_.scriptUrl(R("/type3?redirect_uri=" + EscapeQueryValue(pages_.trusted().Url("/auth")))));
    ASSERT_TRUE(StateIs(kType3Signin));
    ASSERT_TRUE(guitest::Wait([&] { return layer_->isVisible(true); })) << Logs();
    // The request for authentication reaches the mediator as an error of type 2. It is logged and
    // dropped, so the window stays open and the state does not move.
    EXPECT_TRUE(Logged("Ignoring error in tavtype3 html type: 2"));
    EXPECT_FALSE(mediator_.tavType3ViewInError());
    EXPECT_EQ(link_.state, kType3Signin);
}

TEST_F(SigninPages, Type3LoadErrors) {
    // A page that the type-3 window must refuse, the origin shown to the user, the load error
    // code, and the server that must not see a request.
    struct Row {
        const char* name;
        std::string page;
        std::string origin;
        int code;
        lumaris::testing::FixtureServer* server;
    };
    const Row rows[] = {
        {"certificate of another CA", pages_.foreignCa().Url("/signin"), "https://127.0.0.1", -1203,
         &pages_.foreignCa()},
        {"plain http", pages_.plainHttp().Url("/signin"), "http://127.0.0.1", -1022, &pages_.plainHttp()},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        services_.calls.clear();
        // Each refusal sets this flag, which would send the next row to the browser path and not
        // to its redirect.
        mediator_.setShowSSOInfo(false);
        StartOn(pages_.redirectUrl(R("/type3?redirect_uri=" + EscapeQueryValue(row.page))));
        ASSERT_TRUE(StateIs(kStartSignin));
        // The order matters: the detail and URL are set before the alert is shown. The origin
        // appears without its port.
        EXPECT_EQ(services_.calls,
                  (std::vector<std::string>{"setErrorDetail " + std::to_string(row.code),
                                            "setErrorUrl qwi.error.tav.insecureUrl : " + row.origin,
                                            "showErrorAlert qwi.error.tav.insecureUrl 1 704 " + row.origin}));
        EXPECT_TRUE(mediator_.showSSOInfo());
        EXPECT_TRUE(mediator_.tavType3ViewInError());
        EXPECT_FALSE(layer_->isVisible(true));
        // Both pages are refused before a request reaches the server, so no part of the sign-in
        // URL is sent to it.
        EXPECT_EQ(row.server->RequestCount(), 0u);
        ASSERT_TRUE(guitest::Wait([&] {
            // While there is no dialog the expression falls back to an empty string, so the wait
            // simply goes on.
            return Eval(ViewId::Main,
                        "document.getElementById('dialog') && document.getElementById('dialog').textContent "
                        "|| ''")
                       .find(row.origin + " is not secure") != std::string::npos;
        }));
        SavePng(false, row.code == -1022 ? "plain-http" : "foreign-ca");
    }

    // The next attempt goes through the browser.
    services_.profile.webSSOUrlsAvailable = true;
    services_.profile.webSSOInternalUrl = pages_.signinUrl();
    services_.profile.webSSOExternalUrl = "https://127.0.0.1:9/browser";
    StartOn(pages_.signinUrl());
    EXPECT_EQ(Opened(), std::vector<std::string>{"https://127.0.0.1:9/browser"});

    // Other failures: no connection, and any other code.
    const std::string unreachable =
        "https://127.0.0.1:" + std::to_string(lumaris::testing::UnusedLoopbackPort()) + "/signin";
    services_.calls.clear();
    // The window is opened directly and not through StartOn, so the state has to be parked by
    // hand.
    link_.state = kParked;
    mediator_.openTavType3Window(unreachable, "title");
    ASSERT_TRUE(StateIs(kStartSignin));
    EXPECT_EQ(services_.calls, std::vector<std::string>{"handleError 212"});
    // Calls the error handler itself, because a failure such as -1001 is hard to bring about with
    // a local page.
    EXPECT_TRUE(mediator_.onTavType3LoadError(2, pages_.signinUrl(), -1001));
    EXPECT_EQ(services_.calls.back(), "handleNetworkError tavType3HtmlLoadError");
    ASSERT_FALSE(telemetry_.events().empty());
    EXPECT_EQ(telemetry_.events().back().at("event.error_desc"), "tavType3HtmlLoadError");
    // The code is reported as an unsigned 32-bit number, so -1001 becomes "4294966295".
    EXPECT_EQ(telemetry_.events().back().at("qwi.sub_error_code"),
              std::to_string(static_cast<uint32_t>(-1001)));
}

TEST_F(SigninPages, SigninViewLoadErrors) {
    // No connection: error 212 and the attempt starts over; later loads are ignored.
    StartOn("https://127.0.0.1:" + std::to_string(lumaris::testing::UnusedLoopbackPort()) + "/signin");
    ASSERT_TRUE(StateIs(kStartSignin));
    EXPECT_EQ(services_.calls, std::vector<std::string>{"handleError 212"});
    EXPECT_TRUE(mediator_.tavViewInError());
    link_.screen = 0;
    // Loads past the mediator, as a new attempt would clear the error state that this step needs.
    layer_->loadUrl(ViewId::Tav, pages_.signinUrl());
    ASSERT_TRUE(guitest::Wait(
        [&] { return Logged("Ignoring handleLoadComplete as tav html view is in error state"); }));
    EXPECT_EQ(link_.screen, 0);
    EXPECT_EQ(mediator_.currentView(), 0u);

    // Any other failure: telemetry with the code and the network error path.
    services_.calls.clear();
    // The wait below looks for a message that the first part already logged; old lines would
    // satisfy it at once.
    link_.logs.clear();
    StartOn(pages_.trusted().Url("/unavailable"));
    ASSERT_TRUE(guitest::Wait([&] { return !services_.calls.empty(); }));
    // Its page loads, and is ignored.
    ASSERT_TRUE(guitest::Wait([&] { return Logged("Ignoring handleLoadComplete"); })) << Logs();
    EXPECT_EQ(services_.calls, std::vector<std::string>{"handleNetworkError tavHtmlLoadError"});
    const auto event = telemetry_.events().back();
    EXPECT_EQ(event.at("event.error_desc"), "tavHtmlLoadError");
    EXPECT_EQ(event.at("qwi.sub_error_code"), "503");
    EXPECT_EQ(event.at("event.value"), pages_.trusted().Url("/unavailable"));
    EXPECT_EQ(event.at("event.subcategory"), "SUSI");
    EXPECT_TRUE(mediator_.tavViewInError());

    // A new attempt clears the error.
    link_.logs.clear();
    guitest::ClearLog();
    StartOn(pages_.signinUrl());
    // Checked before waiting for the load: the start of the attempt clears the error, not the
    // page's arrival.
    EXPECT_FALSE(mediator_.tavViewInError());
    ASSERT_TRUE(guitest::Wait([&] { return link_.screen == 4 && mediator_.currentView() == 1u; })) << Logs();
}

TEST_F(SigninPages, BrowserPath) {
    services_.profile.webSSOUrlsAvailable = true;
    services_.profile.webSSODebugId = "dbg-1";
    services_.profile.webSSOInternalUrl = pages_.signinUrl() + "?delegated_request_id=req-7";
    services_.profile.webSSOExternalUrl = "https://127.0.0.1:9/browser?r=1";

    // The browser opens; the internal page loads here.
    mediator_.setShowSSOInfo(true);
    // This page URL should stay unused on the browser path; the request count below confirms that
    // it is not fetched.
    StartOn(pages_.trusted().Url("/not-used"));
    EXPECT_EQ(Opened(), std::vector<std::string>{"https://127.0.0.1:9/browser?r=1"});
    EXPECT_EQ(link_.screen, 8);
    EXPECT_EQ(services_.startMarks, 1);
    ASSERT_NE(Event("", "sso-urls"), nullptr);
    EXPECT_EQ(Event("", "sso-urls")->at("event.subcategory"), "SSO");
    ASSERT_TRUE(guitest::Wait([&] { return mediator_.currentView() == 1u; }));
    EXPECT_EQ(pages_.trusted().RequestsFor("/not-used").size(), 0u);
    // The internal page is the view in front, yet the main page behind its strip shows the polling
    // screen.
    EXPECT_TRUE(guitest::Wait(
        [&] { return Eval(ViewId::Main, "document.body.dataset.screen || ''") == "web-sso-polling"; }));
    SavePng(false, "browser-open");

    // Polling switched off: the polling screen and the delegated request id.
    services_.pollingDisabled = true;
    StartOn(pages_.trusted().Url("/not-used"));
    // The id is taken from the query of the internal URL as part of starting the attempt.
    EXPECT_EQ(services_.profile.delegatedRequestId, "req-7");
    ASSERT_TRUE(guitest::Wait(
        [&] { return Eval(ViewId::Main, "document.body.dataset.screen || ''") == "sso-polling"; }));
    services_.pollingDisabled = false;

    // The browser does not open: the embedded page, and without web SSO the flag is cleared.
    WriteFile(exitCode_, "3");
    StartOn(pages_.signinUrl());
    EXPECT_FALSE(mediator_.showSSOInfo());
    EXPECT_EQ(Opened().size(), 3u);
    ASSERT_TRUE(guitest::Wait([&] { return link_.screen == 4; }));
    EXPECT_TRUE(Analytics("pxb-susi-load-start"));

    // No delegation URLs: the network error path and telemetry with the debug id.
    mediator_.setShowSSOInfo(true);
    services_.webSSOEnabled = true;
    services_.profile.webSSOUrlsAvailable = false;
    StartOn(pages_.signinUrl());
    EXPECT_EQ(services_.calls.back(), "handleNetworkError ");
    // With web SSO enabled the flag survives the failure, in contrast to the attempt above.
    EXPECT_TRUE(mediator_.showSSOInfo());
    EXPECT_TRUE(Analytics("pxb-webSSO-getUrls-failed"));
    const auto* failed = Event("pxb-webSSO-getUrls-failed");
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(failed->at("event.error_desc"), "get-urls-failed");
    // No URLs came this time, so the id is the one kept from the last successful answer.
    EXPECT_EQ(failed->at("trn.number"), "dbg-1");

    // An error from the browser path falls back to the embedded page next time.
    EXPECT_TRUE(mediator_.handleLoadComplete(R("/?error=denied"), true));
    // An error redirect clears the flag even though web SSO is still enabled.
    EXPECT_FALSE(mediator_.showSSOInfo());
    EXPECT_TRUE(Analytics("pxb-webSSO-switchToSUSI", "errorParamValue", "denied"));
    EXPECT_EQ(link_.state, kStartSignin);
}

}  // namespace
