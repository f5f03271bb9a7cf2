// The helper bridge over the identity connector once the providers are installed: the identity
// update's token fetch and the identity-status trigger.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "signin/http/tests/IdentityRunSupport.h"
#include "signin/storage/InMemoryStorage.h"
#include "testing/support/TempDir.h"
#include "testing/support/ToolPaths.h"

namespace identity_tests {
namespace {

constexpr const char* kTokenPath = "/tav/token/v4";

// Polls (bounded) until the condition holds.
template <typename Condition>
bool Eventually(Condition&& condition) {
    // 3000 tries with 10 ms between them give at least 30 seconds; the check after the loop covers
    // the last sleep.
    for (int i = 0; i < 3000; ++i) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return condition();
}

class ZoluBridge : public IdentityRun {
protected:
    void SetUp() override {
        IdentityRun::SetUp();
        // An instance left from an earlier test is released first, before the program, TMPDIR and
        // the script are replaced.
        ZoluHelper::ReleaseInstanceAndWait(30000);
        const std::filesystem::path helper =
            log_.Profile().Root() +
            "/Library/Application Support/Orvex/SharedComponents/ZOLU/ZOLUHelper.app/Contents/MacOS/ZOLUHelper";
        std::filesystem::create_directories(helper.parent_path());
        std::filesystem::copy_file(lumaris::testing::ZoluHelperDouble(), helper,
                                   std::filesystem::copy_options::overwrite_existing);
        ::chmod(helper.c_str(), 0755);
        ::chmod(helper.parent_path().c_str(), 0755);
        ::chmod(tmp_.Path().c_str(), 0700);
        ::setenv("TMPDIR", tmp_.Path().c_str(), 1);
        report_ = work_.Path() + "/report.json";
        const std::string script = work_.Path() + "/script.json";
        std::ofstream(script) << "{\"report\": \"" << report_ << "\"}";
        ::setenv("ZOLUHELPER_SCRIPT", script.c_str(), 1);
        // The storage is a process-wide singleton, so the principal is emptied before and after
        // each test; otherwise one test's token would show up in the next.
        InMemoryStorage::GetInstance()->SetPrincipal("");
    }
    void TearDown() override {
        // Released while the script, TMPDIR and the temporary folders still exist; the base class
        // is torn down last.
        ZoluHelper::ReleaseInstanceAndWait(30000);
        ::unsetenv("ZOLUHELPER_SCRIPT");
        ::unsetenv("TMPDIR");
        InMemoryStorage::GetInstance()->SetPrincipal("");
        IdentityRun::TearDown();
    }
    // Reads the file afresh on each call. While there is no report the text is empty, and the
    // tests use isObject() to tell the two states apart.
    Json::Value Report() const {
        std::ifstream in(report_);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return ParseJson(text);
    }

    lumaris::testing::TempDir tmp_;
    lumaris::testing::TempDir work_;
    std::string report_;
};

TEST_F(ZoluBridge, IdentityUpdateFetchesTheTokenAnswerOnceAndHandsItToTheHelper) {
    const std::string answer = R"({"access_token":"AT","expires_in":60000})";
    Script("POST", kTokenPath, {Answer(200, answer)});
    // A cached answer is not used: the service is always asked.
    TAVConnector::AddAccessTokenToMap(TAVConnector::BuildTokenCacheKey("app-7", "openid,profile", "DT"), "old",
                                      UINT64_MAX, R"({"access_token":"old"})");
    std::string profile;
    ASSERT_EQ(GetZoluHelper()->UpdateIdentity("DT", "D1", false, profile), 0);
    // The caller gets the service's text unchanged, not the "old" answer placed in the cache
    // above.
    EXPECT_EQ(profile, answer);
    auto seen = Seen("POST", kTokenPath);
    ASSERT_EQ(seen.size(), 1u);
    // The closing "&" pins the end of the value: a longer token such as "DTX" would not match.
    EXPECT_NE(seen[0].body.find("device_token=DT&"), std::string::npos);
    EXPECT_NE(seen[0].body.find("device_id=D1&"), std::string::npos);
    EXPECT_EQ(InMemoryStorage::GetInstance()->GetPrincipal(), "DT");
    // The report comes from another process, so it is polled for; a file that is not yet a whole
    // JSON object counts as not there.
    ASSERT_TRUE(Eventually([&] { return Report().isObject(); }));
    EXPECT_EQ(Report()["argv"][2].asString(), "--updateidentity");
    // The helper's copy of the answer has the device token added as refresh_token, while the
    // caller's copy checked above does not.
    EXPECT_NE(Report()["command"].asString().find(
                  R"(<userprofile>{"access_token":"AT","expires_in":60000,"refresh_token":"DT"}</userprofile>)"),
              std::string::npos);
    // The successful token request refreshed the identity-status file.
    EXPECT_EQ(StatusTriggers(), 1u);
    EXPECT_EQ(StatusFileText(), "TAV_ACTIVE");
}

TEST_F(ZoluBridge, ARefusedDeviceTokenIsReportedAndInvalidatesOnlyForItsErrors) {
    struct Case {
        std::string error;
        uint32_t invalidations;
    };
    // All four errors give the same result, 214; they differ only in whether the token is
    // invalidated, and invalid_grant leaves it alone.
    const Case cases[] = {{"access_denied", 1},
                          {"ride_OrvexID_acct_disabled", 1},
                          {"ride_OrvexID_acct_password_update", 1},
                          {"invalid_grant", 0}};
    for (const Case& c : cases) {
        // Cleared for each row, so that the expected number is that row's own and not a running
        // sum.
        ClearRecordedIdentityHooks();
        Script("POST", kTokenPath, {Answer(400, R"({"error":")" + c.error + "\"}")});
        // Seen keeps the requests of earlier rows, so the count is compared with the one before
        // the call: the second row goes from 1 to 2. Exactly one more also means that a refusal is
        // not retried.
        const size_t before = Seen("POST", kTokenPath).size();
        std::string profile;
        EXPECT_EQ(GetZoluHelper()->UpdateIdentity("DT-" + c.error, "D1", false, profile), 214) << c.error;
        EXPECT_EQ(profile, "") << c.error;
        EXPECT_EQ(Seen("POST", kTokenPath).size(), before + 1);
        EXPECT_EQ(RecordedIdentityHooks().tokenInvalidations, c.invalidations) << c.error;
    }
    // Checked once after all the rows: no refusal may have stored a principal, produced a helper
    // report or touched the status file.
    EXPECT_EQ(InMemoryStorage::GetInstance()->GetPrincipal(), "");
    EXPECT_FALSE(Report().isObject());
    EXPECT_EQ(StatusTriggers(), 0u);
    EXPECT_EQ(StatusFileText(), "");
}

}  // namespace
}  // namespace identity_tests
