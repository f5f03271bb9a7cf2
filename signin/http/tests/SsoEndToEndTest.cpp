// The single-sign-on handler hearing the helper bridge of another process: the identity-status
// trigger, and a new device token's "NEWDT" after the identity update.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "signin/http/tests/SsoTestSupport.h"
#include "testing/fixtures/IdentityServiceFixture.h"
#include "testing/support/RunProcess.h"
#include "testing/support/ToolPaths.h"

namespace sso_tests {
namespace {

using lumaris::testing::FixtureServer;
using lumaris::testing::IdentityServiceFixture;

// Puts a second process next to the handler under test. The driver gets env_, which names the same
// profile as this process uses, so what the driver writes lands where the handler is watching.
class SsoEndToEnd : public SsoTest {
protected:
    void SetUp() override {
        // Comes first so that the observers and the long debounce period are in place; the base
        // class's TearDown undoes them.
        SsoTest::SetUp();
        ::chmod(tmp_.Path().c_str(), 0700);
        env_["LUMARIS_PLATFORM_PROFILE"] = scope_.Profile().ProfilePath();
        env_["TMPDIR"] = tmp_.Path();
    }
    // The helper application double where the library looks for it, reporting to report_.
    void InstallHelper() {
        const std::filesystem::path helper =
            scope_.Profile().Root() +
            "/Library/Application Support/Orvex/SharedComponents/ZOLU/ZOLUHelper.app/Contents/MacOS/ZOLUHelper";
        std::filesystem::create_directories(helper.parent_path());
        std::filesystem::copy_file(lumaris::testing::ZoluHelperDouble(), helper,
                                   std::filesystem::copy_options::overwrite_existing);
        ::chmod(helper.c_str(), 0755);
        ::chmod(helper.parent_path().c_str(), 0755);
        const std::string script = work_.Path() + "/script.json";
        // The stream is a temporary that closes at the end of this statement, so the script is
        // complete on disk before a helper can read it.
        std::ofstream(script) << "{\"report\": \"" << work_.Path() << "/report.json\"}";
        env_["ZOLUHELPER_SCRIPT"] = script;
    }
    // Puts the driver's own path in front, so callers pass only its arguments.
    lumaris::testing::ProcessResult Driver(std::vector<std::string> args) {
        args.insert(args.begin(), LUMARIS_ZOL_IDENTITY);
        return lumaris::testing::RunProcess(args, env_);
    }
    bool WaitStatusCalls(int n) {
        // 6000 rounds of 10 ms give about 60 s, and the loop ends as soon as the count is reached.
        for (int i = 0; i < 6000 && rec_.StatusCalls() < n; ++i) std::this_thread::sleep_for(10ms);
        return rec_.StatusCalls() >= n;
    }

    lumaris::testing::TempDir tmp_;
    lumaris::testing::TempDir work_;
    std::map<std::string, std::string> env_;
};

TEST_F(SsoEndToEnd, AnotherProcessesStatusTriggerBringsTheIdentityStatusCallback) {
    Start();
    auto result = Driver({"tav-status"});
    ASSERT_EQ(result.exitCode, 0) << result.out << result.err;
    ASSERT_TRUE(WaitStatusCalls(1));
    // Awaited before looking at the triggers, as one still under way would otherwise be missed.
    ASSERT_TRUE(hooks::WaitUntilIdle(kHang));
    EXPECT_TRUE(rec_.Triggers().empty());
}

TEST_F(SsoEndToEnd, AnIdentityUpdateWithANewDeviceTokenBringsTrigger4AfterFiveSeconds) {
    // Must be in place before the driver runs, since the report read at the end comes from this
    // helper.
    InstallHelper();
    IdentityServiceFixture service(FixtureServer::Scheme::Http);
    lumaris::testing::ScriptedAnswer answer;
    answer.body = R"({"access_token":"a1","expires_in":60000,"email":"e@x","userId":"u1"})";
    service.Script("POST", "/tav/token/v4", {answer});
    Start();
    // Taken before the driver starts, so the check below is a lower bound: no trigger may come
    // within five seconds of this point. The debounce period is an hour here and cannot be what
    // causes the delay.
    const auto issued = std::chrono::steady_clock::now();
    // The driver ends once the bridge's writes have ended.
    auto result = Driver({"--identity-host", service.Origin(), "--device-id", "D1", "update-identity", "DT", "--new-dt"});
    ASSERT_EQ(result.exitCode, 0) << result.out << result.err;
    EXPECT_EQ(service.RequestsFor("POST", "/tav/token/v4").size(), 1u);
    ASSERT_TRUE(rec_.WaitTriggers(1));
    EXPECT_GE(std::chrono::steady_clock::now() - issued, 5s);
    ASSERT_TRUE(hooks::WaitUntilIdle(kHang));
    EXPECT_EQ(rec_.Triggers(), std::vector<int>{4});
    // "TAV_ACTIVE" after the token request, then "NEWDT": each brings the identity-status callback.
    EXPECT_TRUE(WaitStatusCalls(2));
    EXPECT_TRUE(rec_.WaitChange("NEWDT"));
    std::string text;
    // The helper writes its report in its own time, so the file is read afresh for about 30 s. One
    // that is missing or half written just leads to another round.
    for (int i = 0; i < 3000 && text.find("--newdevicetoken") == std::string::npos; ++i) {
        std::ifstream report(work_.Path() + "/report.json");
        text.assign(std::istreambuf_iterator<char>(report), std::istreambuf_iterator<char>());
        if (text.find("--newdevicetoken") == std::string::npos) std::this_thread::sleep_for(10ms);
    }
    EXPECT_NE(text.find("--newdevicetoken"), std::string::npos) << text;
}

}  // namespace
}  // namespace sso_tests
