// The driver against the same fixtures: profile with organisations, and the CDN check.
#include <gtest/gtest.h>

#include "installer/signin/tests/SigninTestSupport.h"
#include "testing/fixtures/SignedInRoad.h"
#include "testing/support/RunProcess.h"
#include "testing/support/TempDir.h"

namespace {

// Each test gets a fresh object of this class, so the SigninServices base starts new local servers
// and a new profile file per test and no scripted answer or stored user carries over. The driver
// is run as a separate process and reaches those servers through the profile file alone.
class InstallerSigninDriver : public ::testing::Test, public signin_test::SigninServices {
protected:
    // The program path goes in front because RunProcess takes the whole argument vector, program
    // first. The variable points the child at this test's profile file, which is how it finds the
    // local services.
    lumaris::testing::ProcessResult Run(std::vector<std::string> args) {
        args.insert(args.begin(), LUMARIS_INSTALLER_SIGNIN);
        return lumaris::testing::RunProcess(args, {{"LUMARIS_PLATFORM_PROFILE", scope_.ProfilePath()}});
    }
};

TEST_F(InstallerSigninDriver, ProfileCommandFetchesTheOrganisations) {
    identity_.Script("GET", "/tav/organizations/v2", {signin_test::Json200(R"([{"orgRef":{"ident":"O1"}}])")});
    lumaris::testing::TempDir dir;
    const std::string file = dir / "profile.json";
    // The profile text carries no organisation list of its own, so the driver has to ask the
    // identity service; the last check counts that request.
    lumaris::testing::WriteFile(file, R"({"userId":"u@d","access_token":"t","account_type":"type1"})");
    auto result = Run({"--environment", "STAGE", "profile", file});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    // The guid is the user id cut at its last "@": "u@d" gives "u".
    EXPECT_NE(result.out.find("user guid: u\n"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("organisations: O1\n"), std::string::npos) << result.out;
    EXPECT_EQ(identity_.RequestsFor("GET", "/tav/organizations/v2").size(), 1u);
}

TEST_F(InstallerSigninDriver, CdnCheckTellsTheState) {
    cdn_.Enqueue("/OrvexESD/QWD/healthcheck", lumaris::testing::Answer::Status(503));
    auto result = Run({"cdn-check"});
    EXPECT_EQ(result.exitCode, 1);
    // The whole output is compared, so an extra line would fail here. The 503 becomes state 3, and
    // a state that is not reachable also makes the exit code 1.
    EXPECT_EQ(result.out, "cdn state 3\n");
}

}  // namespace

namespace {

// A whole sign-in through the sign-in library: the page URL, the page's redirect on stdin, the user.
TEST_F(InstallerSigninDriver, SigninCommandSignsInWithThePageCode) {
    lumaris::testing::ScriptSignedInRoad(identity_, {"https://127.0.0.1:1/?code=c7", false, false});
    Json::Value keys = Keys();
    // These two services are not set by Keys(), so they are pointed at the identity fixture as
    // well. The update has to come before the process starts, since the child reads the file by
    // itself.
    for (const char* service : {"ingest", "logCollection"}) keys["signinServices"][service] = identity_.Origin();
    scope_.Update(keys);
    // With "sh -c" the first word after the script becomes $0, here the driver, and the rest
    // become "$@". The redirect URL travels in ROAD_CODE and is expanded inside quotes, so the
    // shell does not interpret its "?". A pipeline ends with the status of its last command, so
    // exitCode is the driver's and not printf's.
    std::vector<std::string> argv{"/bin/sh", "-c", "printf '%s\\n' \"$ROAD_CODE\" | \"$0\" \"$@\"",
                                  LUMARIS_INSTALLER_SIGNIN, "--environment", "STAGE", "signin"};
    auto result = lumaris::testing::RunProcess(
        argv, {{"LUMARIS_PLATFORM_PROFILE", scope_.ProfilePath()}, {"ROAD_CODE", "https://127.0.0.1:1/?code=c7"}});
    EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
    // The page URL starts with the fixture's origin, which shows that the profile replaced the
    // STAGE identity host.
    EXPECT_NE(result.out.find("sign-in page " + identity_.Origin() + "/tav/authorize/v3?"), std::string::npos)
        << result.out;
    EXPECT_NE(result.out.find("signed in: yes\nuser guid: pat\nemail: pat@example.test\naccount type: type2\n"
                              "organisations: ORG-1\n"),
              std::string::npos)
        << result.out;
    const auto exchanges = identity_.RequestsFor("POST", lumaris::testing::kTavTokenPath);
    ASSERT_EQ(exchanges.size(), 2u);  // the code exchange, then the access token
    EXPECT_NE(exchanges[0].body.find("code=c7"), std::string::npos);
    EXPECT_EQ(identity_.RequestsFor("GET", lumaris::testing::kOrganizationsPath).size(), 1u);
}

}  // namespace

namespace {

// Signed in by a first run; a second run's "status" gets the token answers of the table. A profile
// read that fails proves no one signed in, and a jump answer ends the read at once.
TEST_F(InstallerSigninDriver, StatusCountsOnlyAReadProfile) {
    // Both runs share this test's scope_, so the user the first run stores is there for the status
    // runs.
    lumaris::testing::ScriptSignedInRoad(identity_, {"https://127.0.0.1:1/?code=c7", false, false});
    Json::Value keys = Keys();
    for (const char* service : {"ingest", "logCollection"}) keys["signinServices"][service] = identity_.Origin();
    scope_.Update(keys);
    std::vector<std::string> signin{"/bin/sh", "-c", "printf '%s\\n' \"$ROAD_CODE\" | \"$0\" \"$@\"",
                                    LUMARIS_INSTALLER_SIGNIN, "--environment", "STAGE", "signin"};
    auto first = lumaris::testing::RunProcess(
        signin, {{"LUMARIS_PLATFORM_PROFILE", scope_.ProfilePath()}, {"ROAD_CODE", "https://127.0.0.1:1/?code=c7"}});
    // Without a stored user the status runs would print "no" for the wrong reason, so the test
    // stops here if the sign-in failed.
    ASSERT_EQ(first.exitCode, 0) << first.out << first.err;

    struct Case {
        const char* name;
        lumaris::testing::ScriptedAnswer answer;
    };
    // The two answers differ in kind, a 400 that carries a jump URL and a plain 401, yet must lead
    // to the same output and exit code.
    const Case cases[] = {
        {"jump answer", signin_test::Status(400, R"({"error":"interaction_required","jump":"https://127.0.0.1:1/j"})")},
        {"refused token", signin_test::Status(401, R"({"error":"invalid_token"})")},
    };
    for (const Case& c : cases) {
        // Scripted after the sign-in has used its own token answers, so that the status run meets
        // this one.
        identity_.Script("POST", lumaris::testing::kTavTokenPath, {c.answer});
        // "timeout" only guards against a hang (the read used to wait its full 200 s).
        auto status = lumaris::testing::RunProcess({"/usr/bin/timeout", "60", LUMARIS_INSTALLER_SIGNIN, "--environment", "STAGE",
                                                    "status"},
                                                   {{"LUMARIS_PLATFORM_PROFILE", scope_.ProfilePath()}});
        // "timeout" exits with 124 when it has to stop its command. Checking that first tells a
        // hang apart from an ordinary wrong exit code.
        EXPECT_NE(status.exitCode, 124) << c.name << ": the status run hung";
        EXPECT_EQ(status.exitCode, 1) << c.name << ": " << status.out << status.err;
        EXPECT_NE(status.out.find("logged in: no\n"), std::string::npos) << c.name << ": " << status.out;
        EXPECT_NE(status.out.find("signed in: no\n"), std::string::npos) << c.name << ": " << status.out;
    }
}

}  // namespace
