// The driver: zol_client lib against the fake identity service, one process per run.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "signin/api/tests/LibTestSupport.h"
#include "testing/support/ProfileScope.h"
#include "testing/support/RunProcess.h"
#include "testing/support/TempDir.h"
#include "testing/support/ToolPaths.h"

namespace lib_tests {
namespace {

using lumaris::testing::kTavTokenPath;

// Fixture that gives each test its own fake identity service, a platform profile made from that
// service's keys, and a temporary directory. The client runs as a separate process, so anything
// one run leaves for the next has to pass through the profile, the temporary directory or the
// service.
class ZolClientLib : public ::testing::Test {
protected:
    // The body runs once all members exist, so the directory is already limited to its owner
    // before the first client process receives it as TMPDIR.
    ZolClientLib() : profile_(ServiceKeys(service_)) { ::chmod(tmp_.Path().c_str(), 0700); }

    // Puts the program and its "lib" argument in front of the caller's words, so a test lists only
    // options and operations. One call may name several operations, and they then share one
    // process and its in-memory state.
    lumaris::testing::ProcessResult Lib(std::vector<std::string> args) {
        args.insert(args.begin(), {LUMARIS_ZOL_CLIENT, "lib"});
        return lumaris::testing::RunProcess(args, {{"TMPDIR", tmp_.Path()}, {"ZOL_ENVIRONMENT", ""}});
    }
    // getline drops the line ends and adds no empty entry after a final one, so "a\nb\n" gives two
    // entries and the size can be compared with the number of operations.
    std::vector<std::string> Lines(const std::string& out) {
        std::vector<std::string> lines;
        std::istringstream in(out);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    std::string LogFile(const std::string& name) const { return profile_.Home() + "/Library/Logs/ZOL/" + name; }

    // Must stay ahead of profile_, whose initialiser reads it: members are built in declaration
    // order and destroyed in reverse, so the service also outlives the profile.
    IdentityServiceFixture service_;
    lumaris::testing::ProfileScope profile_;
    lumaris::testing::TempDir tmp_;
};

TEST_F(ZolClientLib, ConfigTwiceAndTheSessionLog) {
    auto run = Lib({"--app", "RefApp", "--version", "9", "--environment", "3", "config", "config"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const auto lines = Lines(run.out);
    ASSERT_EQ(lines.size(), 2u) << run.out;
    // The run asked for environment 3, yet the library reports 1: the value is mapped while it is
    // configured, not stored as given.
    EXPECT_EQ(lines[0], "config\t0\tSuccess\tvalue=0 environment=1");
    // rfind with position 0 can match only at the start, so this is a prefix test, and whatever
    // follows value=0 is left open.
    EXPECT_EQ(lines[1].rfind("config\t3\tAlready Configured\tvalue=0", 0), 0u) << lines[1];
    // The file name joins the app name and version from the command line, "RefApp" and "9".
    const auto log = signin_tests::LinesOf(LogFile("ZOLClient_RefApp9.log"));
    ASSERT_FALSE(log.empty());
    EXPECT_NE(log[0].find("-------- Initializing session logs --------"), std::string::npos) << log[0];
    // Two lines are expected although the second call answered 3, so a repeated configuration is
    // logged in the same way as the first.
    EXPECT_EQ(signin_tests::LinesWith(LogFile("ZOLClient_RefApp9.log"), "SetConfig succeeded - SetConfig: ").size(), 2u);
}

// Without a configuration, principal, authorize and cached-token answer 2, while the proxy
// operations and invalidate still do their work.
TEST_F(ZolClientLib, GateWithoutConfiguration) {
    auto run = Lib({"--no-config", "principal", "authorize", "--id", "susi_auth_workflow", "--url",
                    "https://r.example.test/?code=c1", "cached-token", "proxy-set", "alice", "p", "proxy-get",
                    "invalidate"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const auto lines = Lines(run.out);
    // Six operations give six lines; the option values and "alice" "p" are consumed by the
    // operation before them.
    ASSERT_EQ(lines.size(), 6u) << run.out;
    EXPECT_EQ(lines[0], "principal\t2\tNot Configured");
    EXPECT_EQ(lines[1], "authorize\t2\tNot Configured");
    EXPECT_EQ(lines[2], "cached-token\t2\tNot Configured\ttoken=-");
    EXPECT_EQ(lines[3], "proxy-set\t0\tSuccess");
    EXPECT_EQ(lines[4].rfind("proxy-get\t0\tSuccess\tuser=alice password=", 0), 0u) << lines[4];
    EXPECT_EQ(lines[4].find("\tp\t"), std::string::npos);
    EXPECT_EQ(lines[5], "invalidate\tdone");
    // The refusals happen before any network traffic, so the fake service must have seen nothing.
    EXPECT_TRUE(service_.Requests().empty());
    // No --app or --version was given in this run, so the log falls back to the default name.
    const std::string log = LogFile("ZOLClient_default.log");
    const auto status = signin_tests::LinesWith(log, "GetPrincipal Status: Not Configured");
    ASSERT_EQ(status.size(), 1u);
    EXPECT_NE(status[0].find("ErrorID=2"), std::string::npos);
    EXPECT_EQ(signin_tests::LinesWith(log, "ProcessAuthorizationResult Status: Not Configured").size(), 1u);
    // Unlike principal and authorize, the refused cached-token is expected to leave no line under
    // this name.
    EXPECT_TRUE(signin_tests::LinesWith(log, "TavCachedAccessToken").empty());

    // All five steps share one process: reinit drops the configuration, so principal falls back to
    // 2, and a second config opens the gate again. The last principal then gets past it and
    // reports 218, as nobody has signed in.
    auto cycle = Lib({"config", "reinit", "principal", "config", "principal"});
    ASSERT_EQ(cycle.exitCode, 0) << cycle.err;
    const auto cycleLines = Lines(cycle.out);
    ASSERT_EQ(cycleLines.size(), 5u) << cycle.out;
    EXPECT_EQ(cycleLines[1], "reinit\ttrue");
    EXPECT_EQ(cycleLines[2], "principal\t2\tNot Configured");
    EXPECT_EQ(cycleLines[4].rfind("principal\t218\t", 0), 0u) << cycleLines[4];
    // With no configuration to drop, reinit reports false.
    EXPECT_EQ(Lines(Lib({"--no-config", "reinit"}).out), std::vector<std::string>{"reinit\tfalse"});
}

// Follows one user over three processes: sign-in, token requests, then a refusal by the service.
// The later runs pass no sign-in arguments, so they depend on what the first one stored.
TEST_F(ZolClientLib, SignInThenTokens) {
    const std::string deviceToken = DeviceToken("U1");
    service_.Script("POST", kTavTokenPath, {Answer(200, TokenAnswer("AT1", deviceToken))});
    auto signIn =
        Lib({"authorize", "--id", "susi_auth_workflow", "--url",
             "https://signin-return.lumaris.orvex.example/?code=c1", "principal", "memory-principal"});
    ASSERT_EQ(signIn.exitCode, 0) << signIn.err;
    const auto lines = Lines(signIn.out);
    ASSERT_EQ(lines.size(), 3u) << signIn.out;
    EXPECT_EQ(lines[0], "authorize\t0\tSuccess");
    EXPECT_NE(lines[1].find("user_guid=U1"), std::string::npos) << lines[1];
    EXPECT_EQ(lines[1].find(deviceToken), std::string::npos);  // only its digest
    // "device_token=" is 13 characters long, so the 64 characters after it are the printed digest;
    // memory-principal must show the same one.
    const std::string digest = lines[1].substr(lines[1].find("device_token=") + 13, 64);
    EXPECT_EQ(lines[2], "memory-principal\t" + digest);

    // A later run: the token from the service, then from the connector's cache; forced once more.
    service_.Script("POST", kTavTokenPath, {Answer(200, TokenAnswer("AT2"))});
    // The sign-in already posted to this path, so its requests are counted first and subtracted
    // below.
    const size_t before = service_.RequestsFor("POST", kTavTokenPath).size();
    auto tokens = Lib({"token", "token", "token", "--force"});
    ASSERT_EQ(tokens.exitCode, 0) << tokens.err;
    const auto tokenLines = Lines(tokens.out);
    ASSERT_EQ(tokenLines.size(), 3u) << tokens.out;
    for (const auto& line : tokenLines) EXPECT_EQ(line.rfind("token\t0\tSuccess\ttoken=", 0), 0u) << line;
    // Three successful answers but only two requests: the first and the forced one reach the
    // service, the middle one does not.
    EXPECT_EQ(service_.RequestsFor("POST", kTavTokenPath).size() - before, 2u);

    // An account disabled at the service signs the user out.
    service_.Script("POST", kTavTokenPath, {Answer(400, "{\"error\":\"ride_OrvexID_acct_disabled\"}")});
    auto disabled = Lib({"token", "--force", "principal", "continue-token", "--bearer", "AT", "--target-client", ""});
    const auto disabledLines = Lines(disabled.out);
    ASSERT_EQ(disabledLines.size(), 3u) << disabled.out;
    // The HTTP 400 with this error text surfaces as status 220, and the missing token is printed
    // as "-".
    EXPECT_EQ(disabledLines[0], "token\t220\tError Fetching Access Token : Invalid Device Token\ttoken=-");
    // 218 is also what a configured client answers before any sign-in, so the failed token call
    // has removed the user within the same process.
    EXPECT_EQ(disabledLines[1].rfind("principal\t218\t", 0), 0u) << disabledLines[1];
    EXPECT_EQ(disabledLines[2].rfind("continue-token\t5\t", 0), 0u) << disabledLines[2];
}

TEST_F(ZolClientLib, StoredProxyCredentialsReachTheHelper) {
    const std::filesystem::path helper =
        profile_.Root() + "/Library/Application Support/Orvex/SharedComponents/ZOLU/ZOLUHelper.app/Contents/MacOS/ZOLUHelper";
    // copy_file does not create missing directories, so the bundle path has to exist first.
    std::filesystem::create_directories(helper.parent_path());
    std::filesystem::copy_file(lumaris::testing::ZoluHelperDouble(), helper);
    ::chmod(helper.c_str(), 0755);
    lumaris::testing::TempDir work;
    const std::string report = work.Path() + "/report.json";
    const std::string script = work.Path() + "/script.json";
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // script before any client starts.
    std::ofstream(script) << "{\"report\":\"" << report << "\"}";

    // Calls RunProcess directly because Lib has no way to pass ZOLUHELPER_SCRIPT.
    auto plain = lumaris::testing::RunProcess({LUMARIS_ZOL_CLIENT, "lib", "proxy-set", "alice", "p", "--no-store",
                                               "proxy-get"},
                                              {{"TMPDIR", tmp_.Path()}, {"ZOLUHELPER_SCRIPT", script}});
    ASSERT_EQ(plain.exitCode, 0) << plain.err;
    // Within this one process the credentials are usable; only the exit code and line count are
    // checked here.
    EXPECT_EQ(Lines(plain.out).size(), 2u);
    EXPECT_FALSE(std::filesystem::exists(report));  // no helper started
    // Not written: a new process finds nothing.
    auto nothing = Lib({"proxy-get"});
    EXPECT_EQ(Lines(nothing.out).at(0).rfind("proxy-get\t0", 0), std::string::npos) << nothing.out;

    auto stored = lumaris::testing::RunProcess({LUMARIS_ZOL_CLIENT, "lib", "proxy-set", "bob", "pw", "--store"},
                                               {{"TMPDIR", tmp_.Path()}, {"ZOLUHELPER_SCRIPT", script}});
    ASSERT_EQ(stored.exitCode, 0) << stored.err;
    bool reported = false;
    // The client can exit before the helper has written its report, so the file is polled up to
    // 1000 times with 10 ms pauses, about 10 seconds. A missing or half-written file simply lacks
    // the flag and is read again.
    for (int i = 0; i < 1000 && !reported; ++i) {
        std::ifstream in(report);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        reported = text.find("--proxycredentials") != std::string::npos;
        if (!reported) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(reported);
    // A fresh process has no memory of "bob", so finding him proves that the credentials were
    // written.
    auto later = Lib({"proxy-get"});
    EXPECT_EQ(Lines(later.out).at(0).rfind("proxy-get\t0\tSuccess\tuser=bob password=", 0), 0u) << later.out;
}

}  // namespace
}  // namespace lib_tests
