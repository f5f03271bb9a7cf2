// The welcome, sign-in, privacy-notice and main-screen states in the state-machine harness.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>

#include "analytics/ETSWrapper.h"
#include "analytics/IngestWrapper.h"
#include "foundation/XmlDocument.h"
#include "installer/app/ContextServices.h"
#include "installer/config/tests/ModuleLogCapture.h"
#include "installer/workflow/tests/WorkflowHarness.h"
#include "platform/plist/Plist.h"
#include "testing/fixtures/FixtureServer.h"
#include "testing/fixtures/HttpProfile.h"
#include "testing/support/TempDir.h"

namespace {

namespace fs = std::filesystem;
using Attributes = std::map<std::string, std::string>;

constexpr const char* kPollPath = "/vlun/delegation/browser/v1/requests";

// Only the body is set, so the status keeps its default. The refused code exchange near the end of
// the tests sets its status to 400 explicitly.
lumaris::testing::ScriptedAnswer Poll(const std::string& body) {
    lumaris::testing::ScriptedAnswer answer;
    answer.body = body;
    return answer;
}

// Table tests call this for every row, because their checks expect exactly one event of a kind and
// the reporters would otherwise add up events over the rows.
void ResetReports() {
    IngestWrapper::destroyInstance();
    ETSWrapper::destroyInstance();
}

std::vector<Attributes> Events() {
    return IngestWrapper::getInstance()->sentEvents();
}

// The events with this subtype, in order.
std::vector<Attributes> EventsOf(const std::string& subtype) {
    // Events without a subtype are passed over and do not throw, so a test can count one kind of
    // event while unrelated ones are sent around it.
    std::vector<Attributes> found;
    for (const auto& e : Events()) {
        auto it = e.find("event.subtype");
        if (it != e.end() && it->second == subtype) found.push_back(e);
    }
    return found;
}

std::string Get(const Attributes& event, const std::string& key) {
    auto it = event.find(key);
    return it == event.end() ? "<none>" : it->second;
}

std::vector<std::string> EtsTypes() {
    std::vector<std::string> types;
    for (const auto& e : ETSWrapper::getInstance()->submittedEvents())
        types.push_back(e.at("eventType"));
    return types;
}

bool Contains(const std::vector<std::string>& list, const std::string& item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

// The tests force a state and step the workflow by hand, except for the last road test, which runs
// the real workflow thread. Sign-in answers are scripted per path, and signinClock_ stands in for
// time, so polling intervals and time-outs pass without waiting.
class SigninRoad : public WorkflowTest {
protected:
    void setOsVersion(const std::string& version) {
        Json::Value keys;
        keys["osVersion"] = version;
        // The version is changed in the profile between steps of one test, and the next step works
        // with the new value; nothing has to be rebuilt.
        profile_.Update(keys);
    }
    std::string piiPath() const { return WorkflowManager::piiNoticePath(); }
    void writePii(const std::string& text) {
        // The preference file lies in nested folders below the home directory, which have to exist
        // before the file can be written.
        profile_.MakeHomeDirs(fs::path(piiPath()).parent_path().string());
        lumaris::testing::WriteFile(piiPath(), text);
    }
    // Chrome, installed: a bundle with its identifier under the system root's Applications.
    void installChrome() {
        const std::string bundle = profile_.Root() + "/Applications/Google Chrome.app";
        fs::create_directories(bundle + "/Contents");
        // No executable is placed in the bundle. The identifier in Info.plist is enough for the
        // browser check to count Chrome as installed.
        Json::Value info(Json::objectValue);
        info["CFBundleIdentifier"] = "com.google.Chrome";
        lumaris::testing::WriteFile(bundle + "/Contents/Info.plist", lumaris::platform::plist::Write(info));
    }
    static std::string Prefs(const std::string& shown) {
        // The version comes before the shown flag here, while the workflow writes them the other
        // way round. Reading must therefore go by the key and not by position.
        return "<prefs><property key=\"piiNoticeVersion\">2.0</property><property key=\"piiNoticeShown\">" +
               shown + "</property></prefs>";
    }
};

// ---- Welcome -------------------------------------------------------------------------------------

TEST_F(SigninRoad, WelcomeBranchesDecideTheSignInExperience) {
    struct Case {
        const char* name;
        bool signedIn;
        const char* downloadGuid;
        bool webSsoEnabled;
        bool browserInstalled;
        const char* osVersion;
        const char* eventContext;  // the sso-experience event's context id, or "" when none is sent
        const char* experience;    // its value
        const char* product;       // its trn.product
        bool ssoInfo;
        bool loginItemInfo;
    };
    // For example, G-1 with Chrome gives "yes" and the web sign-in text, while G-1 with firefox,
    // which is not installed, gives "skipped" and no text. Without a guid, the enabled setting
    // alone gives "default-sso". The login-item text follows the system: absent on 12.6.1, present
    // on 13.4.0.
    const Case cases[] = {
        {"plain", false, "", false, true, "13.4.0", "pxb-welcome-skipped", "no", "<none>", false, true},
        {"user from the web", false, "G-1", false, true, "13.4.0", "pxb-webSSO-welcome", "yes",
         "signed-on-web", true, true},
        {"no browser", false, "G-1", false, false, "13.4.0", "pxb-webSSO-skipped", "skipped", "<none>", false,
         true},
        {"web sign-in on", false, "", true, true, "12.6.1", "pxb-webSSO-welcome", "yes", "default-sso", true,
         false},
        // Last: a signed-in profile stays signed in.
        {"signed in", true, "", true, true, "13.4.0", "", "", "", false, true},
    };
    installChrome();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ResetReports();
        setOsVersion(c.osVersion);
        if (c.signedIn) signInLocally();
        ctx_->config.setValue("userGuid", c.downloadGuid);
        ctx_->config.setValue("enableWebSSOView1", c.webSsoEnabled ? "true" : "false");
        // Chrome is installed, Firefox is not.
        ctx_->config.setValue("browser", c.browserInstalled ? "Chrome" : "firefox");
        // The view's counters run on through all rows, unlike the reports, so each row checks for
        // one more than the count it started with.
        const int shown = view_->count("showWelcomeScreen");
        wf().setState(SHOW_WELCOME_SCREEN);
        wf().processCurrentState();

        EXPECT_EQ(wf().getState(), SHOWING_WELCOME_SCREEN);
        EXPECT_EQ(wf().alreadySignedIn(), c.signedIn);
        ASSERT_EQ(view_->count("showWelcomeScreen"), shown + 1);
        const Json::Value page = ParseJson(view_->lastData("showWelcomeScreen"));
        // No row runs as administrator, so the elevation text is expected in all of them. The
        // administrator test below covers the opposite.
        EXPECT_TRUE(page["showElevationInfo"].asBool());
        EXPECT_EQ(page["showSSOInfo"].asBool(), c.ssoInfo);
        EXPECT_EQ(page["showLoginItemInfo"].asBool(), c.loginItemInfo);
        // Both messages are sent once per row and start from zero, so the welcome page's earlier
        // count serves for this one too.
        EXPECT_EQ(view_->count("loadMessagingClient"), shown + 1);

        const auto device = EventsOf("signed-on-device");
        ASSERT_EQ(device.size(), 1u);
        EXPECT_EQ(Get(device[0], "event.value"), c.signedIn ? "yes" : "no");
        const auto experience = EventsOf("sso-experience");
        // For a signed-in user the choice of a sign-in experience does not arise, so neither the
        // web event nor the experience event may be sent. The case's empty strings are not
        // compared with anything.
        if (c.signedIn) {
            EXPECT_EQ(Get(device[0], "event.context_guid"), "pxb-already-signed-in");
            EXPECT_TRUE(experience.empty());
            EXPECT_TRUE(EventsOf("signed-on-web").empty());
            EXPECT_TRUE(Contains(EtsTypes(), "pxb-already-signed-in"));
        } else {
            const auto web = EventsOf("signed-on-web");
            ASSERT_EQ(web.size(), 1u);
            // This value follows the guid alone. In the "no browser" case it is still "yes",
            // although the experience event says "skipped".
            EXPECT_EQ(Get(web[0], "event.value"), std::string(c.downloadGuid).empty() ? "no" : "yes");
            ASSERT_EQ(experience.size(), 1u);
            EXPECT_EQ(Get(experience[0], "event.context_guid"), c.eventContext);
            EXPECT_EQ(Get(experience[0], "event.value"), c.experience);
            EXPECT_EQ(Get(experience[0], "trn.product"), c.product);
        }
        const auto welcome = EventsOf("welcome-page");
        ASSERT_EQ(welcome.size(), 1u);
        EXPECT_EQ(Get(welcome[0], "event.context_guid"), "pxb-welcome");
        EXPECT_EQ(Get(welcome[0], "event.type"), "render");
        // The welcome report must be the last one, after those about the device and the sign-in
        // experience.
        EXPECT_EQ(EtsTypes().back(), "pxb-welcome");
    }
}

// An unsupported browser is told apart from one that is merely not installed: the experience event
// then carries an error type and description. The sign-in experience still counts as skipped.
TEST_F(SigninRoad, BrowserCheckFailureIsReported) {
    ctx_->config.setValue("browser", "edge");
    ctx_->config.setValue("userGuid", "G-1");
    wf().setState(SHOW_WELCOME_SCREEN);
    wf().processCurrentState();
    const auto experience = EventsOf("sso-experience");
    ASSERT_EQ(experience.size(), 1u);
    EXPECT_EQ(Get(experience[0], "event.error_type"), "yvm");
    EXPECT_EQ(Get(experience[0], "event.error_desc"), "browser-not-supported");
    EXPECT_TRUE(Contains(EtsTypes(), "pxb-webSSO-skipped"));
}

TEST_F(SigninRoad, AdministratorBelowThirteenSkipsTheWelcomePage) {
    // The helper-tool blessing of an administrator run is refused at its prompt.
    const std::string pkexec = profile_.Dir() + "/pkexec";
    // An exit status of 126 is what pkexec returns when the user dismisses its authentication
    // dialog, so the script plays a refusal without showing a prompt.
    lumaris::testing::WriteFile(pkexec, "#!/bin/sh\nexit 126\n");
    ::chmod(pkexec.c_str(), 0755);
    Json::Value keys;
    keys["osVersion"] = "12.6.1";
    keys["elevation"] = "pkexec";
    keys["tools"]["pkexec"] = pkexec;
    profile_.Update(keys);
    ctx_->isAdmin = true;
    wf().setState(SHOW_WELCOME_SCREEN);
    wf().processCurrentState();
    // The refused blessing does not hold up the workflow: the state goes on to the sign-in without
    // showing a page.
    EXPECT_EQ(wf().getState(), START_SIGNIN_WORKFLOW);
    EXPECT_EQ(view_->count("showWelcomeScreen"), 0);
    EXPECT_TRUE(EventsOf("welcome-page").empty());
    // The gateway was opened: an administrator needs no prompt.
    EXPECT_TRUE(Contains(EtsTypes(), "pxb-security-prompt-skipped"));

    // On 13 the administrator sees the page, without elevation information.
    setOsVersion("13.0.0");
    // The administrator flag stays set, so the system version is the only thing that changed
    // between the two runs.
    wf().setState(SHOW_WELCOME_SCREEN);
    wf().processCurrentState();
    EXPECT_EQ(wf().getState(), SHOWING_WELCOME_SCREEN);
    const Json::Value page = ParseJson(view_->lastData("showWelcomeScreen"));
    EXPECT_FALSE(page["showElevationInfo"].asBool());
    EXPECT_TRUE(page["showLoginItemInfo"].asBool());
}

// ---- Sign-in -------------------------------------------------------------------------------------

TEST_F(SigninRoad, SigninStartChoosesThePageOrThePolling) {
    struct Case {
        const char* enable;
        const char* disablePolling;
        uint32_t state;
    };
    // Polling needs both settings: web sign-in enabled and polling not disabled. With "true" and
    // "true" the workflow falls back to the ordinary sign-in page.
    const Case cases[] = {{"false", "false", SHOWING_SIGNIN_SCREEN},
                          {"true", "false", SSO_POLLING_STATE},
                          {"true", "true", SHOWING_SIGNIN_SCREEN}};
    int round = 0;
    for (const auto& c : cases) {
        ctx_->config.setValue("enableWebSSOView1", c.enable);
        ctx_->config.setValue("disableSSOPollingView1", c.disablePolling);
        wf().setState(START_SIGNIN_WORKFLOW);
        wf().processCurrentState();
        ++round;
        EXPECT_EQ(wf().getState(), c.state) << c.enable << c.disablePolling;
        EXPECT_EQ(view_->count("showSpinnerScreen"), round);
        // The page is started in every round, including the polling one, so polling goes on beside
        // the page and does not replace it.
        EXPECT_EQ(view_->count("startSignInPage"), round);
    }
    // Opening the page or starting to poll is not a sign-in, so no login may be reported yet.
    EXPECT_TRUE(EventsOf("user-login").empty());
}

TEST_F(SigninRoad, SignedInUserGoesStraightToTheCompatibilityCheck) {
    lumaris::testing::SignedInUser user;
    user.userId = "U-77@OrvexID";
    signInLocally(user);
    // The welcome step runs first, as in a real run; after it alreadySignedIn is true for a stored
    // user, as the welcome table checks. The start step can then pass over the sign-in page.
    wf().setState(SHOW_WELCOME_SCREEN);
    wf().processCurrentState();
    wf().setState(START_SIGNIN_WORKFLOW);
    wf().processCurrentState();
    EXPECT_EQ(wf().getState(), CHECK_FOR_PLATFORM_COMPATIBILITY_AUTH);
    EXPECT_EQ(view_->count("startSignInPage"), 0);
    const auto login = EventsOf("user-login");
    ASSERT_EQ(login.size(), 1u);
    EXPECT_EQ(Get(login[0], "event.subcategory"), "Internal");
    // Only the part before the @ is reported: "U-77@OrvexID" becomes "U-77".
    EXPECT_EQ(Get(login[0], "event.value"), "U-77");
    EXPECT_EQ(Get(login[0], "ui.view_type"), "none");
}

TEST_F(SigninRoad, PollingCompletesThroughTheSigninViewsRedirect) {
    // Pending, then complete with the code; the second step comes too early and asks nothing.
    signin_.Script("GET", kPollPath,
                   {Poll(R"({"status":"pending"})"), Poll(R"({"status":"COMPLETE","authorization_code":"c0de"})")});
    ctx_->config.setValue("signinRedirectHost", "return.test.example");
    profile().setDelegatedRequestId("req-1");
    wf().setState(SSO_POLLING_STATE);
    // The first step sends a request and gets "pending". The second runs at the same clock value
    // and sends none, so the "COMPLETE" answer stays unused until the clock moves.
    wf().processCurrentState();
    wf().processCurrentState();
    EXPECT_EQ(wf().getState(), SSO_POLLING_STATE);
    EXPECT_EQ(view_->count("handleLoadComplete"), 0);
    // A pending answer is no result, so nothing is reported until polling ends one way or the
    // other.
    EXPECT_TRUE(Events().empty());
    // Moving the clock by 5 passes the polling interval, so the third step asks again. Three steps
    // make two requests in total.
    signinClock_ += 5;
    wf().processCurrentState();
    EXPECT_EQ(signin_.RequestsFor("GET", kPollPath).size(), 2u);
    // The code is not used directly. It is passed to the view as if the page had been redirected,
    // so polling and the sign-in page share the same path to SIGNIN_COMPLETE.
    EXPECT_EQ(view_->lastData("handleLoadComplete"), "https://return.test.example/?code=c0de");
    EXPECT_EQ(wf().getState(), SIGNIN_COMPLETE);
    const auto urls = EventsOf("sso-urls");
    ASSERT_EQ(urls.size(), 1u);
    EXPECT_EQ(Get(urls[0], "event.subcategory"), "SSO");
    EXPECT_EQ(Get(urls[0], "event.type"), "success");
    EXPECT_EQ(Get(urls[0], "trn.product"), "sso-polling");
}

TEST_F(SigninRoad, PollingThatEndsBadlyGivesNetworkError) {
    struct Case {
        bool timedOut;  // else: no delegated request
        const char* reason;
        const char* detail;
    };
    // Both endings share the alert, the state and the error codes; only the reason differs. An
    // expired wait gives "polling-timedout", and an empty request id gives "polling-failed".
    const Case cases[] = {{true, "polling-timedout", "CDN_SERVER_SUCCESS"},
                          {false, "polling-failed", "CDN_SERVER_SUCCESS"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        ResetReports();
        // The first case leaves a dialog showing. Clearing the action lets the second case start
        // as if no alert were open.
        wf().setCurrentUIAction(UI_ACTION_NONE);
        profile().setDelegatedRequestId(c.timedOut ? "req-1" : "");
        if (c.timedOut) signinClock_ += 601;
        wf().setState(SSO_POLLING_STATE);
        wf().processCurrentState();
        // The state stays at polling during the error, so that a retry can go on from here without
        // a detour through the start of the sign-in.
        EXPECT_EQ(wf().getState(), SSO_POLLING_STATE);
        EXPECT_EQ(wf().failedUrl(), c.reason);
        EXPECT_EQ(wf().getErrorDetail(), c.detail);
        EXPECT_EQ(wf().getCurrentUIAction(), UI_ACTION_DIALOG_SHOWING);
        const Json::Value alert = ParseJson(view_->lastData("showErrorAlert"));
        EXPECT_EQ(alert["errorCode"].asString(), "206");
        EXPECT_EQ(alert["buttonsData"]["primaryButtonStr"].asString(), "retry");
        const auto errors = EventsOf("sso-urls");
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(Get(errors[0], "event.type"), "error");
        // The code in the report differs from the one shown to the user: the alert says 206 and
        // the event says 704.
        EXPECT_EQ(Get(errors[0], "event.error_code"), "704");
        EXPECT_EQ(Get(errors[0], "event.error_type"), "yvm");
        EXPECT_EQ(Get(errors[0], "event.error_desc"), c.reason);
        EXPECT_EQ(Get(errors[0], "trn.product"), "sso-polling");
    }
    // Retry reloads the sign-in page and polls again.
    const int pages = view_->count("startSignInPage");
    // The last case left the request id empty, which would make the retried poll fail at once. A
    // new id and a pending answer keep the workflow polling after the retry.
    profile().setDelegatedRequestId("req-2");
    signin_.Script("GET", kPollPath, {Poll(R"({"status":"pending"})")});
    view_->onMessageFromView("retryClicked", "");
    wf().processCurrentState();
    // The retry both reloads the page and clears the failed address, so a later error cannot show
    // the old reason.
    EXPECT_EQ(view_->count("startSignInPage"), pages + 1);
    EXPECT_EQ(wf().failedUrl(), "");
    EXPECT_EQ(wf().getState(), SSO_POLLING_STATE);
}

TEST_F(SigninRoad, SigninCompleteReportsHowTheUserSignedIn) {
    struct Case {
        const char* name;
        bool browser;
        bool social;
        const char* webSso;
        const char* disablePolling;
        const char* viewType;
        const char* subcategory;
        const char* value;
        const char* product;
    };
    // The view decides between "device" and "browser", and the social flag changes only the value.
    // The two settings matter for a browser sign-in alone: enabled with polling gives
    // "default-sso-polling", enabled without it "default-sso", and disabled leaves trn.product
    // out.
    const Case cases[] = {
        {"page", false, false, "false", "false", "device", "SUSI", "susi", "<none>"},
        {"social page", false, true, "false", "false", "device", "SUSI", "social-susi", "<none>"},
        {"browser, polling", true, false, "true", "false", "browser", "SSO", "sso", "default-sso-polling"},
        {"browser, no polling", true, false, "true", "true", "browser", "SSO", "sso", "default-sso"},
        {"browser, web sign-in off", true, false, "false", "false", "browser", "SSO", "sso", "<none>"},
    };
    lumaris::testing::SignedInUser user;
    user.userId = "U-9@OrvexID";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A real sign-in each time: a page code, or a browser sign-in's device token.
        freshSigninProfile();
        // A browser sign-in hands over a device token made for this user id, and a page sign-in
        // hands over a short code. Both go through the same SIGNIN_COMPLETE step.
        readyForSigninComplete(c.browser ? lumaris::testing::RoadDeviceToken(user.userId) : "c7", user);
        // The reset comes after the preparation, so only what the SIGNIN_COMPLETE step itself
        // reports is counted.
        ResetReports();
        view_->setShowSSOInfo(c.browser);
        view_->setSocialSignIn(c.social);
        ctx_->config.setValue("enableWebSSOView1", c.webSso);
        ctx_->config.setValue("disableSSOPollingView1", c.disablePolling);
        wf().setState(SIGNIN_COMPLETE);
        wf().processCurrentState();
        EXPECT_EQ(wf().getState(), CHECK_FOR_PLATFORM_COMPATIBILITY_AUTH);
        EXPECT_EQ(EtsTypes(), std::vector<std::string>{"pxb-login"});
        const auto login = EventsOf("user-login");
        ASSERT_EQ(login.size(), 1u);
        EXPECT_EQ(Get(login[0], "event.value"), "U-9");
        EXPECT_EQ(Get(login[0], "ui.view_type"), c.viewType);
        const auto signin = EventsOf("signin");
        ASSERT_EQ(signin.size(), 1u);
        EXPECT_EQ(Get(signin[0], "event.context_guid"), "pxb-login");
        EXPECT_EQ(Get(signin[0], "event.subcategory"), c.subcategory);
        EXPECT_EQ(Get(signin[0], "event.type"), "success");
        EXPECT_EQ(Get(signin[0], "event.value"), c.value);
        EXPECT_EQ(Get(signin[0], "trn.product"), c.product);
        // The profile is filled by the exchange in this step, with the short form of the user id,
        // so later states can read it without another request.
        EXPECT_EQ(profile().userGuid(), "U-9");
        EXPECT_EQ(profile().email(), user.email);
    }
}

TEST_F(SigninRoad, ProfileFailureReloadsTheSigninPageTwiceThenFails) {
    // A code without a sign-in page before it: the library has no workflow to finish.
    profile().setDeviceTokenOrCode("c7");
    wf().setCurrentScreen(SUSI_SCREEN);
    // The first two failures are absorbed: each reloads the page without an alert. The state has
    // to be forced again in every round because a failure leaves it at SHOWING_SIGNIN_SCREEN.
    for (int attempt = 1; attempt <= 2; ++attempt) {
        wf().setState(SIGNIN_COMPLETE);
        wf().processCurrentState();
        EXPECT_EQ(wf().getState(), SHOWING_SIGNIN_SCREEN);
        EXPECT_EQ(view_->count("startSignInPage"), attempt);
        EXPECT_EQ(view_->count("showErrorAlert"), 0);
    }
    // The third failure loads no further page, so the count stays at 2, and the reason from the
    // sign-in library is shown as a network error.
    wf().setState(SIGNIN_COMPLETE);
    wf().processCurrentState();
    EXPECT_EQ(view_->count("startSignInPage"), 2);
    // The reason is built from the failing call and the library's own result, here an empty
    // workflow result because no page was opened first.
    EXPECT_EQ(wf().failedUrl(), "storeDeviceToken-failed : workflowResult-empty");
    EXPECT_EQ(ParseJson(view_->lastData("showErrorAlert"))["errorCode"].asString(), "206");
    EXPECT_TRUE(EventsOf("user-login").empty());

    // With browser polling the state goes back to polling.
    ctx_->config.setValue("enableWebSSOView1", "true");
    // The alert from the third failure is still marked as showing, so it is cleared before the
    // polling variant is tried.
    wf().setCurrentUIAction(UI_ACTION_NONE);
    wf().setState(SIGNIN_COMPLETE);
    wf().processCurrentState();
    EXPECT_EQ(wf().getState(), SSO_POLLING_STATE);
}

// ---- Privacy notice ------------------------------------------------------------------------------

TEST_F(SigninRoad, NoticeShownReadsThePreferenceFile) {
    struct Case {
        const char* name;
        std::optional<std::string> content;  // none: no file
        bool shown;
    };
    // The value is compared without regard to case. It must stand under the right key: "YES" as
    // the version does not count. A broken file is treated as not shown, so the notice is
    // displayed again instead of being skipped.
    const Case cases[] = {
        {"missing", std::nullopt, false},
        {"upper case", Prefs("YES"), true},
        {"lower case", Prefs("yes"), true},
        {"no", Prefs("NO"), false},
        {"other key", "<prefs><property key=\"piiNoticeVersion\">YES</property></prefs>", false},
        {"not xml", "<prefs><property", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The file of the previous case is removed first, so "missing" really means that there is
        // no file.
        fs::remove_all(piiPath());
        if (c.content) writePii(*c.content);
        EXPECT_EQ(wf().isPiiNoticeShown(), c.shown);
    }
    // A folder in the file's place is removed and counts as not shown.
    fs::remove_all(piiPath());
    // The inner folder makes the directory non-empty, so a plain removal would fail and the whole
    // tree has to go.
    profile_.MakeHomeDirs(piiPath() + "/inner");
    EXPECT_FALSE(wf().isPiiNoticeShown());
    EXPECT_FALSE(fs::exists(piiPath()));
}

// Clearing a folder out of the file's place must not reach through a link. Otherwise a linked
// parent would let the clean-up delete a directory tree outside the home folder.
TEST_F(SigninRoad, FolderBelowALinkedParentIsLeftAlone) {
    lumaris::testing::TempDir elsewhere;
    const std::string target = elsewhere.Path() + "/com.orvex.pii.prefs/keep";
    fs::create_directories(target);
    const fs::path pii = fs::path(piiPath()).parent_path();
    // The folders above the link have to be created first, because making a symbolic link does not
    // create its parents.
    fs::create_directories(pii.parent_path());
    fs::create_directory_symlink(elsewhere.Path(), pii);
    EXPECT_FALSE(wf().isPiiNoticeShown());
    EXPECT_TRUE(fs::exists(target));
    // Saving also clears a folder in the file's place, as a later test shows, so it is checked
    // against the same link as reading.
    wf().savePiiNoticeShown();
    EXPECT_TRUE(fs::exists(target));
}

TEST_F(SigninRoad, PrivacyNoticeIsShownOnceAndRemembered) {
    lumaris::testing::SignedInUser user;
    // This account type is what brings up the notice. The road test further down uses "type1" and
    // also gets it, so the letter case does not matter.
    user.accountType = "Type1";
    user.userId = "U-1@OrvexID";
    user.email = "pat@example.invalid";
    signInLocally(user);
    ctx_->locale = "de_DE";
    // The two labels differ on purpose: the click event reports the welcome page's "Fortfahren",
    // while the saved file holds the common "Weiter". Equal texts would hide a mix-up.
    view_->setLocalizedString("qwi.common.continue", "Weiter");
    view_->setLocalizedString("qwi.welcome.gdpr.continue", "Fortfahren");
    view_->answer("showGDPRScreen", "gdprConfirmed");
    wf().setState(SHOW_GDPR_SCREEN);
    wf().processCurrentState();
    // The page confirmed at once.
    EXPECT_EQ(wf().getState(), GDPR_SCREEN_SHOWN);
    EXPECT_EQ(wf().currentScreen(), GDPR_SCREEN);
    EXPECT_EQ(ParseJson(view_->lastData("updateUserProfile"))["email"].asString(), "pat@example.invalid");
    EXPECT_TRUE(ParseJson(view_->lastData("showGDPRScreen"))["showPIINotice"].asBool());
    EXPECT_EQ(ParseJson(view_->lastData("initMessagingClient"))["userConsentFromSurface"].asString(),
              "false");
    // The report is made before the answer is stored, so a first visit says "no" even though the
    // page has already been confirmed.
    EXPECT_EQ(Get(EventsOf("pii-accepted-on-device").at(0), "event.value"), "no");

    // The confirmation is only acted on in this second step, which reports the click, starts the
    // messaging client again with the new consent and moves on.
    wf().processCurrentState();
    EXPECT_EQ(wf().getState(), SHOW_MAIN_SCREEN);
    EXPECT_EQ(view_->count("reinitMessagingClient"), 1);
    const auto click = EventsOf("continue");
    ASSERT_EQ(click.size(), 1u);
    EXPECT_EQ(Get(click[0], "event.subcategory"), "PII");
    EXPECT_EQ(Get(click[0], "event.type"), "click");
    EXPECT_EQ(Get(click[0], "event.value"), "Fortfahren");

    // The file holds the seven properties in order.
    XmlDocument document;
    document.Create();
    ASSERT_TRUE(document.LoadFile(piiPath()));
    uint32_t count = 0;
    const auto nodes = document.SelectNodeList("/prefs/property", &count);
    const std::vector<std::string> keys = {"piiNoticeShown",    "piiNoticeVersion", "timestamp",
                                           "orvexID",           "userGuid",         "locale",
                                           "consentButtonLabel"};
    // The count must match before the loop, which indexes both lists together and would otherwise
    // read past the shorter one.
    ASSERT_EQ(count, keys.size());
    std::map<std::string, std::string> values;
    for (size_t i = 0; i < keys.size(); ++i) {
        EXPECT_EQ(XmlDocument::GetAttributes(nodes[i]).at("key"), keys[i]);
        values[keys[i]] = nodes[i].text().get();
    }
    EXPECT_EQ(values["piiNoticeShown"], "YES");
    EXPECT_EQ(values["piiNoticeVersion"], "2.0");
    EXPECT_EQ(values["orvexID"], "U-1@OrvexID");
    EXPECT_EQ(values["userGuid"], "U-1");
    EXPECT_EQ(values["locale"], "de_DE");
    EXPECT_EQ(values["consentButtonLabel"], "Weiter");
    // Ten characters for the date, one space and eight for the time make 19, and the space is at
    // index 10.
    ASSERT_EQ(values["timestamp"].size(), 19u);  // "%Y-%m-%d %H:%M:%S"
    EXPECT_EQ(values["timestamp"][10], ' ');

    // The next visit skips the notice and reports the earlier consent.
    ResetReports();
    // The same user and profile are kept, so only the saved file can make this visit skip the
    // notice. The page count staying at 1 confirms it.
    wf().setState(SHOW_GDPR_SCREEN);
    wf().processCurrentState();
    EXPECT_EQ(wf().getState(), SHOW_MAIN_SCREEN);
    EXPECT_EQ(view_->count("showGDPRScreen"), 1);
    EXPECT_EQ(Get(EventsOf("pii-accepted-on-device").at(0), "event.value"), "yes");
    // The earlier consent reaches the messaging client at its first start, so no second start is
    // needed on this path.
    EXPECT_EQ(ParseJson(view_->lastData("initMessagingClient"))["userConsentFromSurface"].asString(),
              "true");
    const auto consent = ETSWrapper::getInstance()->submittedEvents();
    ASSERT_EQ(consent.size(), 1u);
    EXPECT_EQ(consent[0].at("eventType"), "pxb-pii-already-accepted");
    EXPECT_EQ(consent[0].at("locale"), "de_DE");
    EXPECT_EQ(consent[0].at("orvexID"), "U-1@OrvexID");
}

TEST_F(SigninRoad, PrivacyStateRefreshesTheFeaturesWithTheUsersToken) {
    using lumaris::testing::Answer;
    lumaris::testing::FixtureServer server;
    profile_.Update(lumaris::testing::HttpProfileKeys());
    // The features are fetched over real HTTP from the local server, so the header that is
    // actually sent can be inspected.
    ctx_->config.setValue("featureServiceUrl", server.Url("/features"));
    server.Route("/features", [](const lumaris::testing::LoggedRequest&) {
        return Answer::Status(200,
                              "<feature-response><feature-entry id=\"com.orvex.qwi.fg.feature.enableLct\" "
                              "state=\"ENABLED\"><data>{\"errorCodeList\":\"201|207\"}</data></feature-entry>"
                              "</feature-response>");
    });
    lumaris::testing::SignedInUser user;
    user.accessToken = "tok-1";
    signInLocally(user);
    wf().setState(SHOW_GDPR_SCREEN);
    wf().processCurrentState();
    const auto requests = server.RequestsFor("/features");
    // One step makes exactly one request, and it carries the user's token as a bearer header, so
    // the answer can depend on who signed in.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].Header("Authorization"), "Bearer tok-1");
    // The feature's state sets the flag, while the code list comes from the JSON text inside its
    // data element. Both parts have to be read for the feature to take effect.
    EXPECT_TRUE(ctx_->featuresData->lctEnabled.load());
    EXPECT_EQ(ctx_->featuresData->lctErrorCodeList(), "201|207");
}

// No user is signed in here, so there is no account type that asks for the notice. The report then
// says "skipped", a third value beside "yes" and "no", and consent counts as not given.
TEST_F(SigninRoad, NoticeIsSkippedForOtherSigninPages) {
    wf().setState(SHOW_GDPR_SCREEN);
    wf().processCurrentState();
    EXPECT_EQ(wf().getState(), SHOW_MAIN_SCREEN);
    EXPECT_EQ(view_->count("showGDPRScreen"), 0);
    EXPECT_EQ(Get(EventsOf("pii-accepted-on-device").at(0), "event.value"), "skipped");
    EXPECT_EQ(ParseJson(view_->lastData("initMessagingClient"))["userConsentFromSurface"].asString(),
              "false");
}

TEST_F(SigninRoad, SavingReplacesAFolderAndAFailureIsOnlyLogged) {
    // The folder is not empty, so saving has to remove its content before the file can take its
    // place.
    profile_.MakeHomeDirs(piiPath() + "/inner");
    wf().savePiiNoticeShown();
    EXPECT_TRUE(fs::is_regular_file(piiPath()));
    EXPECT_TRUE(wf().isPiiNoticeShown());

    // A file where the "Orvex" folder belongs makes the write fail.
    const fs::path maker = fs::path(piiPath()).parent_path().parent_path();
    // This also deletes the file saved a moment ago, so the last check reads "not shown" from the
    // failed write and not from old data.
    fs::remove_all(maker);
    lumaris::testing::WriteFile(maker.string(), "not a folder");
    ModuleLogCapture log;
    wf().savePiiNoticeShown();
    EXPECT_TRUE(log.Has(50, "Save PII failed - File: " + piiPath()));
    EXPECT_FALSE(wf().isPiiNoticeShown());
}

// ---- Main screen ---------------------------------------------------------------------------------

TEST_F(SigninRoad, MainScreenWaitsForTheConnectingChildThenHandsOver) {
    ModuleLogCapture log;
    // Stored credentials are what the ProxyData packet among the handed-over ones carries.
    ctx_->setProxyCredentials("pat", "s3cret");
    ctx_->messageGateway->setConnectionState(kGatewayConnecting);
    wf().setState(SHOW_MAIN_SCREEN);
    wf().sendStateToOtherProcess();
    // The packet list is emptied after sending the current state, so the later check for no
    // packets covers the waiting steps alone.
    clearPackets();
    for (int i = 0; i < 3; ++i)
        wf().processCurrentState();
    EXPECT_EQ(wf().getState(), SHOW_MAIN_SCREEN);
    EXPECT_TRUE(packets().empty());
    int pauses = 0;
    // Only pauses of 500 milliseconds are counted: three steps give three pauses, one per step,
    // and other sleeps do not disturb the number.
    for (auto d : sleeps())
        if (d == std::chrono::milliseconds(500)) ++pauses;
    EXPECT_EQ(pauses, 3);
    EXPECT_TRUE(log.Has(30, "In parent process and waiting for other Process"));
    // The screen was shown once, not on every step.
    EXPECT_EQ(view_->count("showMainScreen"), 1);
    EXPECT_EQ(view_->count("showProgressScreen"), 1);
    EXPECT_EQ(wf().currentScreen(), MAIN_SCREEN);
    EXPECT_EQ(wf().stateBlock().progress, 1.0f);
    EXPECT_EQ(EtsTypes().front(), "pxb-carousel-load-start");

    ctx_->messageGateway->setConnectionState(kGatewayConnected);
    wf().processCurrentState();
    EXPECT_EQ(wf().getState(), DOWNLOAD_OQW_APPLICATION_XML);
    std::vector<uint32_t> ids;
    for (const auto& p : packets())
        ids.push_back(p.id);
    // The order is fixed: Init first, then the proxy data, and the state block last, so the other
    // process has its settings before it is told which state to run.
    EXPECT_EQ(ids, (std::vector<uint32_t>{CB_PktID_Init, CB_PktID_ProxyData, CB_PktID_StateBlock}));
    ASSERT_EQ(sentBlocks().size(), 1u);
    EXPECT_EQ(sentBlocks()[0].state, DOWNLOAD_OQW_APPLICATION_XML);
    EXPECT_EQ(view_->count("showMainScreen"), 1);
}

TEST_F(SigninRoad, MainScreenWithoutChildEndsWithError1) {
    ModuleLogCapture log;
    // The second argument ends up in the error detail: "OtherProcessInactive" and
    // "-processLaunchFailed" are joined into one text.
    ctx_->messageGateway->setConnectionState(kGatewayInactive, "-processLaunchFailed");
    wf().setState(SHOW_MAIN_SCREEN);
    wf().processCurrentState();
    EXPECT_EQ(wf().getState(), SHOW_MAIN_SCREEN);
    EXPECT_EQ(wf().getErrorDetail(), "OtherProcessInactive-processLaunchFailed");
    EXPECT_EQ(wf().getErrorCodeText(), "P1");
    // Asking for confirmation is switched off, since the alert's only main choice is to quit the
    // installation.
    EXPECT_EQ(wf().stateBlock().confirmQuit, 0);
    EXPECT_TRUE(log.Has(50, "Error Case: In parent process and otherProcessNotActive"));
    const Json::Value alert = ParseJson(view_->lastData("showErrorAlert"));
    EXPECT_EQ(alert["errorCode"].asString(), "1");
    EXPECT_EQ(alert["buttonsData"]["primaryButtonStr"].asString(), "quitInstallation");
    // Nothing may be initialised on a connection that has no process at its other end.
    for (const auto& p : packets())
        EXPECT_NE(p.id, static_cast<uint32_t>(CB_PktID_Init));
}

TEST_F(SigninRoad, AdministratorHandsOverWithoutWaiting) {
    ctx_->isAdmin = true;
    // The same inactive gateway ended in error 1 in the test before this. An administrator run
    // does the work itself, so the connection is not waited for and no pause is made.
    ctx_->messageGateway->setConnectionState(kGatewayInactive);
    wf().setState(SHOW_MAIN_SCREEN);
    wf().processCurrentState();
    EXPECT_EQ(wf().getState(), DOWNLOAD_OQW_APPLICATION_XML);
    for (auto d : sleeps())
        EXPECT_NE(d, std::chrono::milliseconds(500));
    EXPECT_EQ(view_->count("showMainScreen"), 1);
}

// ---- The road on the workflow thread -------------------------------------------------------------

TEST_F(SigninRoad, WindowedRoadFromTheLocksToTheHandOver) {
    ctx_->config.setValue("sapCode", "KQWQ");  // no product
    ctx_->config.setValue("signinRedirectHost", "return.test.example");
    lumaris::testing::SignedInUser user;
    user.accountType = "type1";
    lumaris::testing::ScriptSignedInRoad(signin_, {"https://return.test.example/?code=road", false, false}, user);
    // A user left on the device would send the welcome step down the signed-in path, and the
    // sign-in page would never open.
    signin_test::ForgetStoredUser();
    // The sign-in page: its URL from the profile, then the redirect with the code.
    view_->onStartSignInPage = [this] {
        SignInResult page;
        // Asking for the URL is not optional: it opens the library's sign-in workflow, without
        // which the code from the redirect could not be completed, as the profile failure test
        // shows.
        if (!profile().getSUSIUrl(page).empty()) view_->handleLoadComplete("https://return.test.example/?code=road", false);
    };
    // With the connection already up, the main-screen state can hand over without its 500
    // millisecond waits.
    ctx_->messageGateway->setConnectionState(kGatewayConnected);
    view_->answer("showWelcomeScreen", "signinHere");
    view_->answer("showGDPRScreen", "gdprConfirmed");
    ASSERT_TRUE(wf().StartWorkflow());
    ASSERT_TRUE(waitFor([&] { return wf().getState() == DOWNLOAD_OQW_APPLICATION_XML; }));
    // The thread is joined before any result is read, so the lists checked below can no longer
    // change while the test looks at them.
    wf().stopAndJoin();

    // These are the states sent to the other process, not every state entered:
    // SHOWING_WELCOME_SCREEN and SIGNIN_COMPLETE are passed through but do not appear.
    const std::vector<uint32_t> expected = {CHECK_GENERAL_SYSTEM_REQUIREMENTS,
                                            CHECK_FOR_PROXY,
                                            CHECK_FOR_NETWORK,
                                            CHECK_ALREADY_INSTALLED_PRODUCT,
                                            SHOW_WELCOME_SCREEN,
                                            START_SIGNIN_WORKFLOW,
                                            SHOWING_SIGNIN_SCREEN,
                                            CHECK_FOR_PLATFORM_COMPATIBILITY_AUTH,
                                            SHOW_GDPR_SCREEN,
                                            GDPR_SCREEN_SHOWN,
                                            SHOW_MAIN_SCREEN,
                                            DOWNLOAD_OQW_APPLICATION_XML};
    EXPECT_EQ(sentStates(), expected);
    EXPECT_EQ(view_->lastData("handleLoadComplete"), "https://return.test.example/?code=road");
    // The code exchange and the access token, the profile, the organisations.
    const auto exchanges = signin_.RequestsFor("POST", lumaris::testing::kTavTokenPath);
    // Two posts go to the token address: the first exchanges the code from the redirect and the
    // second gets the access token.
    ASSERT_EQ(exchanges.size(), 2u);
    EXPECT_NE(exchanges[0].body.find("code=road"), std::string::npos);
    EXPECT_GE(signin_.RequestsFor("POST", lumaris::testing::kTavProfilePath).size(), 1u);
    EXPECT_EQ(signin_.RequestsFor("GET", lumaris::testing::kOrganizationsPath).size(), 1u);
    EXPECT_EQ(profile().orgIdList(), "ORG-1");
    EXPECT_TRUE(wf().isPiiNoticeShown());
    EXPECT_EQ(view_->count("showMainScreen"), 1);
    EXPECT_TRUE(states_->visited().empty());  // no later state was reached
}

}  // namespace

namespace {

// ---- The user profile over the sign-in library ---------------------------------------------------

TEST_F(SigninRoad, TelemetryCarriesTheSignedInUser) {
    // A real sign-in: the organisations come from the service.
    lumaris::testing::SignedInUser user;
    user.orgIds = {"X", "Y"};
    readyForSigninComplete("c7", user);
    // The fields checked below are filled by this exchange. The assertion stops the test if it
    // fails, since the event would then carry no user data.
    ASSERT_EQ(profile().storeDeviceTokenAndGetUserProfile().code, 0);
    IngestWrapper::getInstance()->sendEvent("", "Internal", "status", "probe", "");
    const auto submitted = IngestWrapper::getInstance()->submittedEvents();
    ASSERT_FALSE(submitted.empty());
    const Attributes& event = submitted.back();
    // Several organisations are joined with a comma into one attribute: "X" and "Y" become "X,Y".
    EXPECT_EQ(Get(event, "event.org_guid"), "X,Y");
    EXPECT_EQ(Get(event, "qwi.authGuid"), "auth-77");
    EXPECT_EQ(Get(event, "qwi.account_type"), "type2");
    EXPECT_EQ(Get(event, "qwi.countryCode"), "DE");
    EXPECT_EQ(profile().telemetryFields().signinClientId, "LumarisInstaller_v1_0");
    EXPECT_EQ(profile().telemetryFields().userGuid, "pat");
}

TEST_F(SigninRoad, SigninResultsOfTheProfile) {
    // Nothing to hand over: the library is not asked.
    ModuleLogCapture log;
    // With neither a token nor a code stored, the call returns its own error before reaching the
    // library, which the zero count of library calls confirms.
    SignInResult result = profile().storeDeviceTokenAndGetUserProfile();
    EXPECT_EQ(result.code, -1);
    EXPECT_EQ(result.text, "deviceToken-empty");
    EXPECT_EQ(signinCalls(log, "Inside storeDeviceToken"), 0);

    // A code the service refuses.
    readyForSigninComplete();
    // The refusal is scripted after the preparation, which has opened the sign-in workflow, so the
    // failure comes from the service's answer and not from a missing page.
    signin_.Script("POST", lumaris::testing::kTavTokenPath, {[] {
                       lumaris::testing::ScriptedAnswer refused;
                       refused.status = 400;
                       refused.body = R"({"error":"invalid_grant"})";
                       return refused;
                   }()});
    result = profile().storeDeviceTokenAndGetUserProfile();
    EXPECT_EQ(result.code, -1);
    // The text joins the failing call, the library's code and its message, so the HTTP status 400
    // itself does not appear in it.
    EXPECT_EQ(result.text, "storeDeviceToken-failed : 303 : TAV Error : Invalid Grant");
    // A refused code must leave no half-finished sign-in behind: neither the profile nor the
    // device may count as signed in.
    EXPECT_FALSE(profile().signedIn());
    EXPECT_FALSE(profile().checkIfUserLoggedIn());
}

TEST_F(SigninRoad, SignedInDeviceAnswersTheSigninPageWithTheProfile) {
    // A real sign-in, then a new profile (a later run) on the same device.
    readyForSigninComplete();
    ASSERT_EQ(profile().storeDeviceTokenAndGetUserProfile().code, 0);
    freshSigninProfile();
    profile().initializeZolWrapper();
    // The new profile's library starts up separately and has to be ready before it can be asked
    // for the page address.
    ASSERT_TRUE(profile().waitForZolReady());
    SignInResult page;
    EXPECT_EQ(profile().getSUSIUrl(page), "");
    // An empty address is not a failure here. Code 1 says that the device is already signed in and
    // that the profile has been filled, so a caller must look at the code and not only at the
    // address.
    EXPECT_EQ(page.code, 1);
    EXPECT_EQ(profile().userGuid(), "pat");
    EXPECT_EQ(profile().getBearerAuthHeader(), "Bearer at-road");
    EXPECT_TRUE(profile().checkIfUserLoggedIn());
}

}  // namespace
