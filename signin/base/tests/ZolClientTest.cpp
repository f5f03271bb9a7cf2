/*
 * Runs the command-line client as a separate process and checks its exit codes and what it prints.
 * Client starts it through a shell that feeds the input to it, and each test sets up a profile
 * scope before the first run.
 */
#include <gtest/gtest.h>

#include "signin/base/ZolLibConfigInternal.h"
#include "testing/support/ProfileScope.h"
#include "testing/support/RunProcess.h"

using lumaris::testing::RunProcess;

namespace {

lumaris::testing::ProcessResult Client(const std::vector<std::string>& args, const std::string& input = {},
                                       std::map<std::string, std::string> env = {}) {
    // With sh -c, the argument after the script becomes $0 and the rest become "$@", so the client
    // receives its arguments unsplit. printf '%s' passes the input on with no line feed added, and
    // the exit code of the pipeline is that of its last command, the client.
    std::vector<std::string> argv{"/bin/sh", "-c", "printf '%s' \"$ZOL_INPUT\" | \"$0\" \"$@\"", LUMARIS_ZOL_CLIENT};
    argv.insert(argv.end(), args.begin(), args.end());
    env["ZOL_INPUT"] = input;
    return RunProcess(argv, env);
}

}  // namespace

TEST(ZolClient, StatusEnvironmentEndpointsRedirect) {
    lumaris::testing::ProfileScope profile;
    auto status = Client({"status", "3", "219", "250", "329", "-4"});
    EXPECT_EQ(status.exitCode, 0);
    // Codes without a text of their own, here 250, 329 and the negative -4, print as an unhandled
    // error and do not change the exit code.
    EXPECT_EQ(status.out,
              "3\tAlready Configured\tZolStatusCode\n219\tPrincipal Storage Failure\tZolStatusCode\n"
              "250\tUnhandled Error\tZolStatusCode\n329\tUnhandled Error\tZolStatusCode\n"
              "-4\tUnhandled Error\tZolStatusCode\n");

    EXPECT_EQ(Client({"environment"}, "", {{"ZOL_ENVIRONMENT", " production "}}).out, "5\n");
    EXPECT_EQ(Client({"environment", "6"}, "", {{"ZOL_ENVIRONMENT", "Stage"}}).out, "2\n");
    EXPECT_EQ(Client({"environment", "4"}, "", {{"ZOL_ENVIRONMENT", "dev"}}).out, "2\n");

    auto direct = Client({"endpoints", "3"});
    EXPECT_NE(direct.out.find("identity: \n"), std::string::npos) << direct.out;
    EXPECT_NE(direct.out.find("token path: /tav/token/v4\n"), std::string::npos) << direct.out;

    auto redirect = Client({"redirect", "https://r/?code=k1&state=s"});
    EXPECT_NE(redirect.out.find("code: k1\ncode status: 0\n"), std::string::npos) << redirect.out;
    auto refused = Client({"redirect", "https://r/?error=invalid_scope"});
    EXPECT_NE(refused.out.find("code status: 6\n"), std::string::npos) << refused.out;

    auto config = Client({"config", "2"});
    EXPECT_EQ(config.exitCode, 0);
    EXPECT_NE(config.out.find("client id: zol_refapp1\n"), std::string::npos) << config.out;
    EXPECT_EQ(config.out.find(orvex::zol::internal::kReferenceClientSecret), std::string::npos);  // never printed

    EXPECT_EQ(Client({"bogus"}).exitCode, 1);
    EXPECT_EQ(Client({"--help"}).exitCode, 0);
}

TEST(ZolClient, DescriptorWrittenBackOrRefused) {
    lumaris::testing::ProfileScope profile;
    // The width 1.5e10 does not fit an int32_t, so minDimensions is missing from the output while
    // the command still succeeds.
    auto written = Client({"descriptor"}, R"({"onAbort": "Continue", "chainedWorkflow": 2, "version": true,
        "minDimensions": {"width": 1.5e10}, "maxDimensions": {"width": 3, "height": 4}})");
    EXPECT_EQ(written.exitCode, 0);
    for (const char* line : {"\"onAbort\" : \"CONTINUE\"", "\"chainedWorkflow\" : true", "\"version\" : \"true\"",
                             "\"maxDimensions\""})
        EXPECT_NE(written.out.find(line), std::string::npos) << line << "\n" << written.out;
    EXPECT_EQ(written.out.find("minDimensions"), std::string::npos);

    auto refused = Client({"descriptor"}, R"({"chainedWorkflow": "yes"})");
    // A refused descriptor exits with 2, which tells it apart from the 1 of an unknown command.
    EXPECT_EQ(refused.exitCode, 2);
    EXPECT_EQ(refused.out, "refused\n");
}
