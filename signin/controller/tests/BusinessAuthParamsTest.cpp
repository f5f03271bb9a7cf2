// The business sign-in parameters forwarded from a sign-in address.
#include "signin/controller/tests/ControllerTestSupport.h"

namespace controller_tests {
namespace {

// Writes the device's AuthInfo dictionary into the scope's own profile. The entries go in as raw
// plist XML, and an empty string gives an empty dictionary. A second call replaces the file.
void PutAuthInfo(signin_tests::LogScope& scope, const std::string& entries) {
    const std::string folder = scope.Profile().Root() + "/Library/Preferences";
    lumaris::testing::MakeDirs(folder);
    lumaris::testing::WriteFile(folder + "/com.orvex.ZOL.AuthInfo.plist",
                                "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict><key>AuthInfo"
                                "</key><dict>" +
                                    entries + "</dict></dict></plist>\n");
}

// The result lists puser, hints, idp_flow and dc in that fixed order, whatever their order in the
// address. Other parameters such as x are dropped, and values stay percent-encoded, as in u%40x.
// Status 2 with empty text means nothing to forward.
TEST(BusinessAuthParams, ForwardedOnlyWithDeviceParameters) {
    struct Row {
        const char* url;
        const char* text;
        int32_t status;
    } rows[] = {
        {"https://127.0.0.1/tav/authorize/v3?hints=a&x=1&puser=b", "puser=b&hints=a", 0},
        {"https://127.0.0.1/a?dc=eu&idp_flow=f&puser=u%40x&hints=h", "puser=u%40x&hints=h&idp_flow=f&dc=eu", 0},
        {"https://127.0.0.1/a?x=1&y=2", "", 2},
        {"https://127.0.0.1/a", "", 2},
        {"", "", 2},
    };
    signin_tests::LogScope scope;
    LogDebugLines(scope);
    // A leftover value shows that the output is cleared on failure as well.
    std::string params = "stale";
    EXPECT_EQ(ZolController::FetchBusinessAuthPram(rows[0].url, params), 2);
    EXPECT_EQ(params, "");
    EXPECT_EQ(signin_tests::LinesWith(scope.DefaultLog(), "FetchBusinessAuthPram : Tav Auth Info Params not configured on device")
                  .size(),
              1u);
    PutAuthInfo(scope, "");
    EXPECT_EQ(ZolController::FetchBusinessAuthPram(rows[0].url, params), 2);  // an empty dictionary
    // One entry of whatever name is enough to turn forwarding on; its own key and value do not
    // appear in the result.
    PutAuthInfo(scope, "<key>org</key><string>acme</string>");
    for (auto& row : rows) {
        params = "stale";
        EXPECT_EQ(ZolController::FetchBusinessAuthPram(row.url, params), row.status) << row.url;
        EXPECT_EQ(params, row.text) << row.url;
    }
    // Values never reach the log.
    EXPECT_EQ(signin_tests::LinesWith(scope.DefaultLog(), "Param string : puser=***&hints=***\"").size(), 1u);
    EXPECT_TRUE(signin_tests::LinesWith(scope.DefaultLog(), "u%40x").empty());
}

}  // namespace
}  // namespace controller_tests
