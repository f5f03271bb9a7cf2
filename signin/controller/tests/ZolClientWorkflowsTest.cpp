// zol_client controller's workflow, token and query commands, and zol_client sso-paths, against the
// in-process fake identity service.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "signin/api/tests/LibTestSupport.h"
#include "signin/controller/tests/DriverOutput.h"
#include "signin/base/ZolOSUtils.h"
#include "testing/support/RunProcess.h"

namespace {

using namespace lib_tests;

// Cuts the text at each '\n' and leaves the newline out. A newline at the very end adds no empty
// last element, because the loop stops once start reaches the size, while blank lines inside are
// kept: "a\n\nb\n" gives "a", "" and "b". An unended last line is still returned, and empty text
// gives an empty vector.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// Each test gets its own fake service and its own scope, with the token and profile answers
// already scripted. scope_ is declared after service_ and so is destroyed first, while the service
// it was set up for still exists.
class WorkflowDriver : public ::testing::Test {
protected:
    void SetUp() override {
        scope_ = std::make_unique<signin_tests::LogScope>(ServiceKeys(service_));
        service_.Script("POST", lumaris::testing::kTavTokenPath, {Answer(200, TokenAnswer("at-1", DeviceToken("U1")))});
        service_.Script("POST", lumaris::testing::kTavProfilePath, {Answer(200, kProfile)});
    }
    // The commands travel in the environment variable ZOL_INPUT and are written by printf '%s', so
    // the shell never interprets a '&', '?' or quote in them. The client's path follows the script
    // and becomes $0, and the remaining arguments become "$@". The exit code is the client's, as
    // it is the last command of the pipe.
    lumaris::testing::ProcessResult Run(const std::string& commands) {
        std::vector<std::string> argv{"/bin/sh", "-c", "printf '%s' \"$ZOL_INPUT\" | \"$0\" \"$@\"", LUMARIS_ZOL_CLIENT,
                                      "controller", "--environment", "5"};
        return lumaris::testing::RunProcess(argv, {{"ZOL_INPUT", commands}});
    }
    // The driver's lines that start with one of the words.
    static std::vector<std::string> Kept(const std::string& out, const std::vector<std::string>& words) {
        // Matches by prefix and keeps the output order, so a short word also keeps longer words
        // that begin with it. The break stops a line that matches two of the words from being
        // added twice.
        std::vector<std::string> kept;
        for (auto& line : Lines(out))
            for (auto& word : words)
                if (line.rfind(word, 0) == 0) {
                    kept.push_back(line);
                    break;
                }
        return kept;
    }

    const std::string kProfile = R"({"userId":"U1@OrvexID"})";
    IdentityServiceFixture service_;
    std::unique_ptr<signin_tests::LogScope> scope_;
};

// Needs two runs of the client. The first only prints the workflow descriptor, from which the
// intercept URL is taken; the authorize answer is then scripted to redirect there, and the second
// run goes through the whole sign-in.
TEST_F(WorkflowDriver, SignInThroughThePageThenTokenAndQueries) {
    // The page sends the browser on to the intercept URL with a code.
    auto run = Run("start\nwait data-ready 30\nsignin\nwait workflow-ready 30\nworkflow 2\nstop\n");
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const auto at = run.out.find("\"interceptUrl\" : \"");
    ASSERT_NE(at, std::string::npos) << run.out;
    // 18 is the length of the searched text, from the quote before interceptUrl to the quote that
    // opens the value, so start is the first character of the URL and the next quote ends it.
    const auto start = at + 18;
    const std::string intercept = run.out.substr(start, run.out.find('"', start) - start);
    ScriptedAnswer redirect;
    redirect.status = 302;
    redirect.headers = {{"Location", intercept + "?code=c-1"}};
    service_.Script("GET", lumaris::testing::kTavAuthorizePath, {redirect});

    // Request ids count up within one client process: start completes as 1, the sign-in is 2 and
    // the token query is 3. The ids written into these commands depend on that order, so a query
    // added before them would shift the numbers.
    run = Run("start\nwait data-ready 30\nsignin\nwait workflow-ready 30\nfollow 2\nauthorize 2\ncontinue 2\n"
              "wait data-ready 30\nprofile 2\nguid\nhas-token\ntoken\nwait data-ready 30\ntoken-result 3\n"
              "device-id\nproxy-get\nstop\n");
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(controller_tests::RequestLinesFirst(Kept(run.out, {"follow", "authorize", "continued", "data-ready",
                                                                 "profile", "guid", "has-token", "request",
                                                                 "token-result", "proxy-get"})),
              (std::vector<std::string>{"data-ready 1", "request 2", "follow 2 302 " + intercept + "?code=c-1",
                                        "authorize 2 0", "continued 2", "data-ready 2", "profile 2 0 " + kProfile,
                                        "guid U1", "has-token true", "request 3", "data-ready 3",
                                        "token-result 3 0 " + TokenAnswer("at-1", DeviceToken("U1")),
                                        "proxy-get 242"}))
        << run.out;
    // Checked apart from the other lines because the identifier itself is not a fixed text. Only
    // the leading "device-id 0 " and the single occurrence are asserted.
    auto ids = Kept(run.out, {"device-id"});
    ASSERT_EQ(ids.size(), 1u);
    EXPECT_EQ(ids[0].rfind("device-id 0 ", 0), 0u) << ids[0];
}

TEST_F(WorkflowDriver, SsoPaths) {
    auto run = lumaris::testing::RunProcess({LUMARIS_ZOL_CLIENT, "sso-paths"}, {});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    auto lines = Lines(run.out);
    ASSERT_FALSE(lines.empty());
    std::vector<std::string> expected;
    // The expected list is computed by calling the library in the test process, so no path is
    // written down here. The comparison covers the order of the paths as well as their text.
    ASSERT_EQ(orvex::zol::internal::ZolOSUtils::GetSSOFilePaths(expected), 0);
    EXPECT_EQ(lines, expected);
    for (auto& line : lines) EXPECT_EQ(line.front(), '/') << line;
}

}  // namespace

namespace {

// After a page sign-in: "retry_request=false" only notifies; a "signout" parameter signs out (the
// device token revoked at the service, then 408 with the empty profile).
TEST_F(WorkflowDriver, ContinuationMarkersAfterSignIn) {
    // As in the page test, a first run is needed only to learn the intercept URL for the scripted
    // redirect.
    auto first = Run("start\nwait data-ready 30\nsignin\nwait workflow-ready 30\nworkflow 2\nstop\n");
    const auto at = first.out.find("\"interceptUrl\" : \"");
    ASSERT_NE(at, std::string::npos) << first.out;
    const std::string intercept = first.out.substr(at + 18, first.out.find('"', at + 18) - at - 18);
    ScriptedAnswer redirect;
    redirect.status = 302;
    redirect.headers = {{"Location", intercept + "?code=c-1"}};
    service_.Script("GET", lumaris::testing::kTavAuthorizePath, {redirect});
    // Request 2 is continued twice, which is why "data-ready 2" is expected twice. After the first
    // response the profile line holds just the status 0 and no profile text; after the second it
    // holds 408 and "{}".
    auto run = Run("start\nwait data-ready 30\nsignin\nwait workflow-ready 30\nfollow 2\nauthorize 2\n"
                   "continue 2 --response " + intercept + "?code=c-1&retry_request=false\nwait data-ready 30\n"
                   "profile 2\ncontinue 2 --response " + intercept + "?signout\nwait data-ready 30\nprofile 2\nstop\n");
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(Kept(run.out, {"data-ready", "profile"}),
              (std::vector<std::string>{"data-ready 1", "data-ready 2", "profile 2 0", "data-ready 2",
                                        "profile 2 408 {}"}))
        << run.out;
    // Revoked at the service.
    size_t revocations = 0;
    // Adds up POST and GET requests over three paths, so the test holds whichever of these
    // endpoints and methods the sign-out uses, as long as at least one request arrived.
    for (const char* path : {lumaris::testing::kTavInvalidateTokenPath, lumaris::testing::kTavInvalidateTokenV2Path,
                             lumaris::testing::kTavLogoutPath})
        revocations += service_.RequestsFor("POST", path).size() + service_.RequestsFor("GET", path).size();
    EXPECT_GE(revocations, 1u);
}

}  // namespace

namespace {

// The descriptor printed by "workflow <id>" (indented over several lines).
Json::Value PrintedWorkflow(const std::string& out, unsigned long id) {
    // The space after the id keeps "workflow 2 " from matching "workflow 21 ".
    const std::string mark = "workflow " + std::to_string(id) + " ";
    const auto at = out.find(mark);
    if (at == std::string::npos) return Json::Value();
    // The descriptor's last brace is the only one at the start of a line, since nested ones are
    // indented. Taking end + 2 includes the newline and that brace. If the mark or the brace is
    // not found, a null value is returned.
    const auto end = out.find("\n}", at);
    if (end == std::string::npos) return Json::Value();
    return signin_tests::ParseJsonText(out.substr(at + mark.size(), end + 2 - at - mark.size()));
}

// With the external-browser client enabled and the setting on, a signed-out sign-in shows the
// delegation service's addresses; when the service fails, the embedded workflow. Event 13 either way.
TEST_F(WorkflowDriver, ExternalBrowserSignIn) {
    // The setting has to be in the profile's preferences before the client starts, so the file is
    // written once here and serves both rounds.
    const std::string folder = scope_->Profile().Root() + "/Library/Preferences";
    lumaris::testing::MakeDirs(folder);
    lumaris::testing::WriteFile(folder + "/com.orvex.ZOL.Config.plist",
                                "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict><key>"
                                "EnableExternalBrowserAuth</key><true/></dict></plist>\n");
    const std::string internalUrl = service_.Url("/delegation/internal"), externalUrl = service_.Url("/delegation/external");
    // Both rounds script the same body and differ in the status alone, so the fallback at 503 is
    // caused by the status and not by absent addresses.
    for (int status : {200, 503}) {
        SCOPED_TRACE(status);
        service_.Script("GET", lumaris::testing::kDelegationUrlsPath,
                        {Answer(status, R"({"internal_url":")" + internalUrl + R"(","external_url":")" + externalUrl +
                                            R"("})")});
        // Spelled out instead of using Run, which has no way to add the external client's options.
        std::vector<std::string> argv{"/bin/sh", "-c", "printf '%s' \"$ZOL_INPUT\" | \"$0\" \"$@\"", LUMARIS_ZOL_CLIENT,
                                      "controller", "--environment", "5", "--ext-client-id", "ext-3", "--ext-secret",
                                      "ext-secret", "--ext-enabled"};
        auto run = lumaris::testing::RunProcess(
            argv, {{"ZOL_INPUT", "start\nwait data-ready 30\nsignin\nwait workflow-ready 30\nworkflow 2\nstop\nevents\n"}});
        ASSERT_EQ(run.exitCode, 0) << run.err;
        const auto descriptor = PrintedWorkflow(run.out, 2);
        ASSERT_TRUE(descriptor.isObject()) << run.out;
        // Authorize addresses are compared only up to the '?', because their query is not a fixed
        // text.
        const std::string authorize = service_.Url(lumaris::testing::kTavAuthorizePath) + "?";
        auto events = Kept(run.out, {"event SubmitZolWorkflowIngestEventForWorkflow 13"});
        if (status == 200) {
            EXPECT_EQ(descriptor["id"].asString(), "susi_auth_external_browser_workflow");
            EXPECT_EQ(descriptor["entryUrl"].asString(), internalUrl);
            // The space at the end of this key and of "originalEntryUrl " belongs to the name the
            // client prints. Without it the lookup finds no member and yields an empty string.
            EXPECT_EQ(descriptor["externalBrowserAuthWFUrl "].asString(), externalUrl);
            EXPECT_EQ(descriptor["originalEntryUrl "].asString().rfind(authorize, 0), 0u) << run.out;
            EXPECT_EQ(events, (std::vector<std::string>{
                                  "event SubmitZolWorkflowIngestEventForWorkflow 13 0 susi_auth_external_browser_workflow"}));
        } else {
            EXPECT_EQ(descriptor["id"].asString(), "susi_auth_workflow");
            EXPECT_EQ(descriptor["entryUrl"].asString().rfind(authorize, 0), 0u) << run.out;
            // The number after 13 tells the two outcomes apart: 0 when the delegation service
            // answered 200, 256 when it answered 503. The workflow named last is the one really
            // shown.
            EXPECT_EQ(events,
                      (std::vector<std::string>{"event SubmitZolWorkflowIngestEventForWorkflow 13 256 susi_auth_workflow"}));
        }
    }
}

TEST_F(WorkflowDriver, SsoStatusPaths) {
    auto run = lumaris::testing::RunProcess({LUMARIS_ZOL_CLIENT, "sso-paths", "--status"}, {});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    std::vector<std::string> expected;
    ASSERT_EQ(orvex::zol::internal::ZolOSUtils::GetTAVStatusFilePaths(expected), 0);
    EXPECT_EQ(Lines(run.out), expected);
    // An unknown option has to end with exit code 1 instead of falling back to the plain list.
    EXPECT_EQ(lumaris::testing::RunProcess({LUMARIS_ZOL_CLIENT, "sso-paths", "--other"}, {}).exitCode, 1);
}

}  // namespace
