/*
 * Checks the value types that carry the outcome of sign-in calls: what a default or partly filled
 * object returns, and whether a copy shares or duplicates its contents. APIStatusResult shares its
 * payload through a shared_ptr, whereas the profile and workflow results hold copies of their own.
 * The tests are independent of each other and need no set-up.
 */
#include <gtest/gtest.h>

#include "signin/base/APIStatusResult.h"
#include "signin/base/GetZolProfileResult.h"
#include "signin/base/WorkflowResult.h"
#include "signin/base/ZolApiResults.h"

using orvex::zol::APIStatusResult;
using orvex::zol::GetTavAccessTokenApiResult;
using orvex::zol::GetZolProfileResult;
using orvex::zol::WorkflowResult;
using orvex::zol::ZolWorkflowEventRecord;

TEST(APIStatusResult, ErrorWithoutPayload) {
    APIStatusResult<GetTavAccessTokenApiResult> failed(orvex::zol::ZolNotConfigured);
    EXPECT_EQ(failed.GetStatus(), make_error_code(orvex::zol::ZolNotConfigured));
    EXPECT_EQ(failed.GetResult(), nullptr);

    APIStatusResult<GetTavAccessTokenApiResult> fresh;  // before an operation sets a status
    EXPECT_EQ(fresh.GetStatus().category(), std::system_category());
    // ZolSuccess also has the value 0, but a default error_code belongs to the system category, so
    // the two differ. A result that was never filled in therefore can't pass for a success when
    // compared this way.
    EXPECT_NE(fresh.GetStatus(), make_error_code(orvex::zol::ZolSuccess));

    auto payload = std::make_shared<GetTavAccessTokenApiResult>("{\"access_token\":\"t\"}", "");
    APIStatusResult<GetTavAccessTokenApiResult> ok(make_error_code(orvex::zol::ZolSuccess), payload);
    auto copy = ok;
    EXPECT_EQ(copy.GetResult(), payload);  // shared, not duplicated
    // The three owners are payload, ok and copy.
    EXPECT_EQ(payload.use_count(), 3);
    EXPECT_EQ(copy.GetResult()->GetAccessToken(), "{\"access_token\":\"t\"}");
}

TEST(GetZolProfileResult, FromAnErrorCodeAlone) {
    GetZolProfileResult result(make_error_code(orvex::zol::ZolProfileDenied));
    EXPECT_EQ(result.GetMessage(), "");
    EXPECT_EQ(result.GetProfile().GetUserProfileJson(), "");
    EXPECT_EQ(result.GetProfile().GetRefreshInterval(), 0);
    // 404 is the number of ZolProfileDenied, carried through the error_code unchanged.
    EXPECT_EQ(result.GetErrorCode().value(), 404);

    orvex::zol::ZolProfileData profile("{\"authId\":\"a\"}", 3600);
    GetZolProfileResult full("{\"id\":\"susi_auth_workflow\"}", profile,
                             make_error_code(orvex::zol::ZolWorkflowRequired));
    // Changes the caller's object after the result was built; a result holding a reference would
    // now return "{}".
    profile.SetUserProfileJson("{}");
    EXPECT_EQ(full.GetProfile().GetUserProfileJson(), "{\"authId\":\"a\"}");  // copied in
    EXPECT_EQ(full.GetProfile().GetRefreshInterval(), 3600);

    orvex::zol::internal::GetZolProfileResultInternal internal(0, nullptr);
    EXPECT_EQ(internal.GetStatus(), 0);
    EXPECT_EQ(internal.GetResult(), nullptr);
}

TEST(WorkflowResult, FiveTextsAndIndependentCopies) {
    WorkflowResult result("susi_auth_workflow", "inst-1", "1", "EMBEDDED_BROWSER_WORKFLOW",
                          "https://return.example/done?code=abc");
    EXPECT_EQ(result.GetExtra(), "");
    EXPECT_FALSE(result.GetFlag());
    EXPECT_TRUE(result.GetWorkflowEvents().empty());
    // GetWorkflowEvents hands out the stored list for modification. The third argument is the loop
    // index, which GetValue returns, so the event at position 2 later reports 2.
    for (int i = 0; i < 3; ++i) result.GetWorkflowEvents().emplace_back(-1, 8, i, "a", "b", "c");

    WorkflowResult copy = result;
    copy.SetResponse("changed");
    copy.GetWorkflowEvents()[0].text1 = "x";
    EXPECT_EQ(result.GetResponse(), "https://return.example/done?code=abc");
    ASSERT_EQ(copy.GetWorkflowEvents().size(), 3u);
    EXPECT_EQ(result.GetWorkflowEvents()[0].GetText1(), "a");
    // Compares position 1 because position 0 was edited in the copy just above and no longer
    // matches.
    EXPECT_EQ(copy.GetWorkflowEvents()[1], result.GetWorkflowEvents()[1]);
    EXPECT_EQ(copy.GetWorkflowEvents()[2].GetValue(), 2);
    EXPECT_EQ(copy.GetInstanceId(), "inst-1");
}

TEST(ApiPayloads, DefaultsAreEmpty) {
    orvex::zol::GetPrincipalApiResult principal;
    EXPECT_EQ(principal.GetDeviceToken(), "");
    EXPECT_EQ(principal.GetExtra(), "");
    orvex::zol::GetPrincipalApiResult filled("id", "dt", "guid");
    EXPECT_EQ(filled.GetUserGuid(), "guid");
    EXPECT_EQ(filled.GetExtra(), "");
    EXPECT_EQ(orvex::zol::GetTavContinueTokenApiResult("{\"jump\":\"u\"}", "").GetExtra(), "");
    EXPECT_EQ(orvex::zol::GetProxyCredentialsApiResult("u", "p").GetPassword(), "p");
    EXPECT_EQ(orvex::zol::ProcessAuthResultApiResult().GetText(), "");
    EXPECT_EQ(orvex::zol::internal::SetConfigResultInternal().GetValue(), 0);
}
