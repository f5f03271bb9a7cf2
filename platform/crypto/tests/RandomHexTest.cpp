/*
 * Checks that 16 bytes become 32 lower-case hex digits, that two calls differ and that 0 gives an
 * empty text.
 */
#include "platform/crypto/RandomHex.h"

#include <gtest/gtest.h>

TEST(RandomHex, LengthDigitsAndFreshness) {
    const std::string a = lumaris::platform::RandomHex(16);
    const std::string b = lumaris::platform::RandomHex(16);
    ASSERT_EQ(a.size(), 32u);
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(a, b);
    EXPECT_EQ(lumaris::platform::RandomHex(0), "");
}
