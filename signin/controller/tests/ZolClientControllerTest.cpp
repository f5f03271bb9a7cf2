// zol_client controller against the in-process fake identity service.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "signin/controller/tests/DriverOutput.h"
#include "signin/platform/tests/LogScope.h"
#include "signin/storage/UserPrincipalManager.h"
#include "testing/fixtures/HttpProfile.h"
#include "testing/fixtures/IdentityServiceFixture.h"
#include "testing/support/RunProcess.h"

namespace {

using lumaris::testing::IdentityServiceFixture;
using lumaris::testing::ScriptedAnswer;

ScriptedAnswer Answer(int status, const std::string& body) {
    ScriptedAnswer answer;
    answer.status = status;
    answer.body = body;
    return answer;
}

// Splits at line feeds: "a\n\nb" gives "a", an empty line and "b", while a closing line feed adds
// no empty line. A last line without one is kept.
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

// The driver's own lines (a descriptor's JSON lines are left out).
std::vector<std::string> DriverLines(const std::string& out) {
    // The opening brace of a descriptor stays, because it is on the driver's own line, as in
    // "workflow 2 {".
    std::vector<std::string> kept;
    for (auto& line : Lines(out))
        if (!line.empty() && line[0] != '\t' && line != "}") kept.push_back(line);
    return kept;
}

// Runs the controller in a child process and judges it by its output, its log file and the
// requests that reached the fake service.
class ControllerDriver : public ::testing::Test {
protected:
    void SetUp() override {
        // Both services lead to the one fake, and the keys must be complete before the LogScope is
        // made from them.
        Json::Value keys = lumaris::testing::HttpProfileKeys();
        keys["signinServices"]["identity"] = service_.Origin();
        keys["signinServices"]["delegation"] = service_.Origin();
        scope_ = std::make_unique<signin_tests::LogScope>(keys);
        service_.Script("POST", lumaris::testing::kTavTokenPath,
                        {Answer(200, R"({"access_token":"at-1","expires_in":3600000})")});
        service_.Script("POST", lumaris::testing::kTavProfilePath, {Answer(200, kProfile)});
    }
    lumaris::testing::ProcessResult Run(const std::string& commands, std::vector<std::string> options = {}) {
        // The shell takes the program after the script as $0 and the rest as "$@". The commands
        // travel in an environment variable and printf writes them as they are, so they need no
        // quoting. The exit code is the driver's, as the last command of the pipe.
        std::vector<std::string> argv{"/bin/sh", "-c", "printf '%s' \"$ZOL_INPUT\" | \"$0\" \"$@\"", LUMARIS_ZOL_CLIENT,
                                      "controller", "--environment", "5"};
        argv.insert(argv.end(), options.begin(), options.end());
        return lumaris::testing::RunProcess(argv, {{"ZOL_INPUT", commands}});
    }
    std::string Log() const { return scope_->LogFolder() + "/ZOLClient_zol_client1.0.log"; }

    const std::string kProfile = R"({"userId":"U1@OrvexID"})";
    IdentityServiceFixture service_;
    std::unique_ptr<signin_tests::LogScope> scope_;
};

TEST_F(ControllerDriver, SignedOut) {
    // Request 1 ends with 403 as nobody is signed in, request 2 ends in a workflow, and 99 is an
    // id that was not handed out, hence 7.
    auto run = Run("start\nwait data-ready 30\nprofile 1\nsignin\nwait workflow-ready 30\nworkflow 2\nprofile 2\n"
                   "profile 99\nstop\n");
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(controller_tests::RequestLinesFirst(DriverLines(run.out)),
              (std::vector<std::string>{"start 1", "data-ready 1", "profile 1 403", "request 2", "workflow-ready 2",
                                        "workflow 2 {", "profile 2 0", "profile 99 7", "stopped"}))
        << run.out;
    EXPECT_NE(run.out.find("\"id\" : \"susi_auth_workflow\""), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("\"entryUrl\" : \"" + service_.Origin() + "/tav/authorize/v3?client_id="), std::string::npos)
        << run.out;
    // The authorize URL carries the service's origin, yet nothing was sent there: showing the
    // workflow takes no request.
    EXPECT_TRUE(service_.Requests().empty());
    auto lines = signin_tests::LinesOf(Log());
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.back().find("-------- Terminating session logs --------"), std::string::npos) << lines.back();
}

TEST_F(ControllerDriver, SignedIn) {
    // Saved by the test process before the driver starts; the child process finds it in the shared
    // storage.
    ASSERT_EQ(orvex::zol::internal::UserPrincipalManager::Create()->SavePrincipal("h.e30.s", "", false, "{}"), 0);
    auto run = Run("start\nwait data-ready 30\nprofile 1\nsignin\nwait data-ready 30\nprofile 2\nstop\n");
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(controller_tests::RequestLinesFirst(DriverLines(run.out)),
              (std::vector<std::string>{"start 1", "data-ready 1", "profile 1 0 " + kProfile, "request 2",
                                        "data-ready 2", "profile 2 0 " + kProfile, "stopped"}))
        << run.out;
    // Two requests ran, from start and from signin, but the service saw one token call and one
    // profile call, so the second was answered without it.
    EXPECT_EQ(service_.RequestsFor("POST", lumaris::testing::kTavTokenPath).size(), 1u);
    EXPECT_EQ(service_.RequestsFor("POST", lumaris::testing::kTavProfilePath).size(), 1u);
}

TEST_F(ControllerDriver, LocalesAndRestarts) {
    auto german = Run("start\nwait data-ready 30\nstop\n", {"--locale", "de-DE"});
    // The hyphen form is refused and en_US is used instead; ja_JP in the next run is taken as
    // given.
    EXPECT_EQ(signin_tests::LinesWith(Log(), "GetApplicableLocale: Locale invalid de-DE, switching back to fallback locale")
                  .size(),
              1u);
    EXPECT_EQ(signin_tests::LinesWith(Log(), "SetAppRuntimeConfig: AppLocale=en_US").size(), 1u);
    Run("start\nwait data-ready 30\nstop\n", {"--locale", "ja_JP"});
    EXPECT_EQ(signin_tests::LinesWith(Log(), "SetAppRuntimeConfig: AppLocale=ja_JP").size(), 1u);

    // In one process a second start is refused with 401 and no callback follows, so the wait is
    // kept to 2 and has to time out.
    auto again = Run("start\nwait data-ready 30\nstop\nstart\nwait data-ready 2\nstop\n");
    EXPECT_EQ(DriverLines(again.out),
              (std::vector<std::string>{"start 1", "data-ready 1", "stopped", "start 401", "timeout", "stopped"}))
        << again.out;
    // With run mode 1 the same sequence starts again after stop, and the request ids begin at 1
    // once more.
    auto runMode = Run("start\nwait data-ready 30\nstop\nstart\nwait data-ready 30\nstop\n", {"--run-mode", "1"});
    EXPECT_EQ(DriverLines(runMode.out), (std::vector<std::string>{"start 1", "data-ready 1", "stopped", "start 1",
                                                                  "data-ready 1", "stopped"}))
        << runMode.out;
    EXPECT_EQ(Run("", {"--bogus"}).exitCode, 1);
}

}  // namespace
