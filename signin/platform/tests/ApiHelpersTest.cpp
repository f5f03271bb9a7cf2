/*
 * Checks three small helpers against fixed expectations: URL encoding, unique identifiers and
 * feature flag names. The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "signin/platform/FeatureFlags.h"
#include "signin/platform/StringUtils.h"
#include "signin/platform/UrlEncode.h"

using orvex::zol::internal::StringUtils;
using orvex::zol::internal::UrlEncode;

TEST(UrlEncode, BytesAndAppending) {
    struct Case {
        std::string before, input, after;
    };
    // A blank becomes "+" and escapes use lowercase hex. The explicit length 5 keeps the bytes
    // after the zero in the input; without it the literal itself would end at "ab".
    const Case cases[] = {
        {"", "a b", "a+b"},
        {"", "x/y", "x%2fy"},
        {"", "&~-._AZaz09", "%26~-._AZaz09"},
        {"", "\xc3", "%c3"},
        {"q=", "1 2", "q=1+2"},                // appended after what was there
        {"kept", "", "kept"},                  // an empty input changes nothing
        {"", std::string("ab\0cd", 5), "ab"},  // stops at a zero byte
        {"", "\x7f\x01", "%7f%01"},
    };
    for (const auto& c : cases) {
        // Starts from the earlier text, so an encoder that overwrote its output would fail the
        // "q=" case.
        std::string out = c.before;
        EXPECT_TRUE(UrlEncode(c.input, out));
        EXPECT_EQ(out, c.after) << c.input;
    }
}

TEST(GenerateUniqueId, PlatformUuidElseShuffledAlphabet) {
    const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");
    std::string a = StringUtils::GenerateUniqueId(), b = StringUtils::GenerateUniqueId();
    EXPECT_TRUE(std::regex_match(a, uuid)) << a;
    EXPECT_TRUE(std::regex_match(b, uuid)) << b;
    EXPECT_NE(a, b);

    EXPECT_EQ(StringUtils::UniqueIdFrom(0, "given"), "given");
    // A non-zero status or an empty text is enough to reject the platform's answer, even when the
    // other half looks good.
    for (const auto& [status, text] : std::vector<std::pair<int32_t, std::string>>{{1, "ignored"}, {0, ""}}) {
        std::string fallback = StringUtils::UniqueIdFrom(status, text);
        ASSERT_EQ(fallback.size(), 36u);
        EXPECT_TRUE(std::regex_match(fallback, std::regex("[0-9A-Za-z]{36}"))) << fallback;
        // 36 different characters out of an alphabet of 62 point to a shuffle; independent draws
        // would almost surely repeat one.
        EXPECT_EQ(std::set<char>(fallback.begin(), fallback.end()).size(), 36u) << fallback;
    }
}

TEST(FeatureFlags, NamesOfOneToSevenElseEmpty) {
    // The empty first entry lets the id index the table directly.
    const char* names[] = {"",
                           "EnableExternalBrowserAuth",
                           "LoggingBoostFileLimits",
                           "DisableWebview2",
                           "EnableWebview2",
                           "DisableCef",
                           "ServerDisableWebview2",
                           "ServerDiscontinueCef"};
    for (int32_t id = 1; id <= 7; ++id)
        EXPECT_EQ(orvex::zol::internal::GetFeatureFlagName(id), names[id]) << id;
    // 0 and 8 sit just outside the valid range.
    for (int32_t id : {0, 8, -1, INT32_MAX})
        EXPECT_EQ(orvex::zol::internal::GetFeatureFlagName(id), "") << id;
}
