// The driver against the same fixtures: profile with organisations, and the CDN check.
#include <gtest/gtest.h>

#include "installer/signin/tests/SigninTestSupport.h"
#include "testing/support/RunProcess.h"
#include "testing/support/TempDir.h"

namespace {

class InstallerSigninDriver : public ::testing::Test, public signin_test::SigninServices {
protected:
    lumaris::testing::ProcessResult Run(std::vector<std::string> args) {
        args.insert(args.begin(), LUMARIS_INSTALLER_SIGNIN);
        return lumaris::testing::RunProcess(args, {{"LUMARIS_PLATFORM_PROFILE", scope_.ProfilePath()}});
    }
};

TEST_F(InstallerSigninDriver, ProfileCommandFetchesTheOrganisations) {
    identity_.Script("GET", "/tav/organizations/v2", {signin_test::Json200(R"([{"orgRef":{"ident":"O1"}}])")});
    lumaris::testing::TempDir dir;
    const std::string file = dir / "profile.json";
    lumaris::testing::WriteFile(file, R"({"userId":"u@d","access_token":"t","account_type":"type1"})");
    auto result = Run({"--environment", "STAGE", "profile", file});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_NE(result.out.find("user guid: u\n"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("organisations: O1\n"), std::string::npos) << result.out;
    EXPECT_EQ(identity_.RequestsFor("GET", "/tav/organizations/v2").size(), 1u);
}

TEST_F(InstallerSigninDriver, CdnCheckTellsTheState) {
    cdn_.Enqueue("/OrvexESD/QWD/healthcheck", lumaris::testing::Answer::Status(503));
    auto result = Run({"cdn-check"});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.out, "cdn state 3\n");
}

}  // namespace
