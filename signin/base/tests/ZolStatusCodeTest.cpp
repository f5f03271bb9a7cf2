/*
 * Pins the texts, identity and conversions of the sign-in status codes as standard error codes.
 * Integers are cast to the enumeration and turned into messages, both for values that have a text
 * and for gaps that must fall back to one common text. The last test checks comparison, the
 * category object and the printed form.
 */
#include <gtest/gtest.h>

#include <system_error>

#include "signin/base/ZolStatusCode.h"

using orvex::zol::make_error_code;
using orvex::zol::ZolStatusCode;

namespace {

// Takes a plain integer so that values without an enumerator can be tried as well.
std::string MessageOf(int value) {
    return make_error_code(static_cast<ZolStatusCode>(value)).message();
}

}  // namespace

TEST(ZolStatusCode, MessagesOfTheTable) {
    // Texts are compared character for character, including uneven spacing such as "TAV Error :"
    // for 320 and "TAV Error:" for 328.
    const std::pair<int, const char*> cases[] = {
        {0, "Success"},
        {1, "Profile Result Pending"},
        {3, "Already Configured"},
        {6, "Invalid ZOL Config"},
        {12, "This feature is not available"},
        {101, "Invalid URL"},
        {109, "HTTP BAD Request"},
        {214, "Error Fetching Access Token"},
        {219, "Principal Storage Failure"},
        {246, "Storage Error : Data not found"},
        {256, "TAV Error : Failed to fetch OTAC External & Internal URL for Authentication"},
        {301, "TAV Error : Access Denied"},
        {318, "TAV Error : Password has recently been changed for the user. Need to sign in again."},
        {320, "TAV Error : Age confirmation is pending for the account. Need to Visit manage account to fix this"},
        {328, "TAV Error: The user has multiple Entitlement Only accounts that cannot be resolved automatically"},
        {401, "Workflow Required"},
        {406, "Profile Locale Reconfigure"},
        {408, "Profile Signout"},
        {501, "Internal Error"},
        {504, "User Aborted"},
    };
    for (const auto& [value, text] : cases) EXPECT_EQ(MessageOf(value), text) << value;
}

TEST(ZolStatusCode, ValuesWithoutTextAreUnhandled) {
    // Many of these sit right beside values that have a text: 110 follows 109, 247 follows 246 and
    // 329 follows 328.
    for (int value : {-1, -4, 13, 14, 100, 110, 200, 201, 247, 250, 324, 325, 329, 405, 409, 500, 505, 1 << 30})
        EXPECT_EQ(MessageOf(value), "Unhandled Error") << value;
}

TEST(ZolStatusCode, ErrorCodesCompareByValueAndCategory) {
    auto success = make_error_code(orvex::zol::ZolSuccess);
    EXPECT_EQ(success, std::error_code(0, orvex::zol::ZolStatusCategory()));
    // Value 0 alone does not make two codes equal; the category has to match too.
    EXPECT_NE(success, std::error_code(0, std::system_category()));
    EXPECT_NE(success, make_error_code(orvex::zol::ZolNotConfigured));
    EXPECT_STREQ(success.category().name(), "ZolStatusCode");
    // Standard error categories compare by address, so every code must refer to the same category
    // object.
    EXPECT_EQ(&make_error_code(orvex::zol::ZolUserAborted).category(), &orvex::zol::ZolStatusCategory());
    // The enumeration converts implicitly, as an error-code enum.
    std::error_code implicit = orvex::zol::ZolProfileDenied;
    EXPECT_EQ(implicit.value(), 404);
    EXPECT_EQ(implicit.message(), "Profile Denied");
    EXPECT_EQ(orvex::zol::ZolStatusToString(orvex::zol::ZolGenericFailure), "ZolStatusCode:503");
}
