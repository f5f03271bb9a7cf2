/*
 * Checks the size limits of the storage validators together with the log line each one writes. The
 * length validators share one parameterised test: each table row names a validator and a length,
 * RunValidator makes the call, and the log is then searched for the expected message. Attributes
 * have limits on count and on size, so they get a test of their own. A log scope has to exist
 * before the validator is called, as the lines are read back from it.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "signin/platform/tests/LogScope.h"
#include "signin/storage/DataStorageDataValidator.h"

namespace v = orvex::zol::internal::DataStorageDataValidator;
using orvex::zol::internal::KeyValueList;

namespace {

// Result and message are independent: a row can be valid and still expect a line, as the soft
// limit rows do.
struct LengthCase {
    const char* validator;
    size_t length;
    bool valid;
    const char* message;  // the logged line, "" when none
};

// Picks the validator by its exact name. Whatever matches none of the three names goes to
// ValidateFsDataLength, so a new validator needs a line of its own here.
bool RunValidator(const std::string& validator, const std::string& text) {
    if (validator == "ValidateDataResourceName") return v::ValidateDataResourceName(text);
    if (validator == "ValidateDataKey") return v::ValidateDataKey(text);
    if (validator == "ValidateKeychainDataLength") return v::ValidateKeychainDataLength(text);
    return v::ValidateFsDataLength(text);
}

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// LengthCase. Failures then show "ValidateDataKey 514" and not raw bytes.
void PrintTo(const LengthCase& c, std::ostream* os) {
    *os << c.validator << " " << c.length;
}

class LengthValidators : public ::testing::TestWithParam<LengthCase> {};

TEST_P(LengthValidators, BoundsAndMessages) {
    const LengthCase& c = GetParam();
    signin_tests::LogScope scope;
    EXPECT_EQ(RunValidator(c.validator, std::string(c.length, 'a')), c.valid) << c.validator << " " << c.length;
    auto lines = signin_tests::LinesWith(scope.DefaultLog(), "DataStorageDataValidator");
    if (*c.message == '\0') {
        // The streamed part is evaluated only when the check fails, and then lines has at least
        // one element, so front() is valid.
        EXPECT_TRUE(lines.empty()) << lines.front();
    } else {
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find(c.message), std::string::npos) << lines[0];
    }
}

// The rows sit on both sides of each limit: 255 passes and 256 fails for names, 513 and 514 do the
// same for keys. File system data has two steps: 51200 is silent, 51201 to 512000 passes with a
// warning, and 512001 is refused.
INSTANTIATE_TEST_SUITE_P(
    Table, LengthValidators,
    ::testing::Values(
        LengthCase{"ValidateDataResourceName", 1, true, ""},
        LengthCase{"ValidateDataResourceName", 255, true, ""},
        LengthCase{"ValidateDataResourceName", 256, false, "ValidateDataResourceName failed: resource name size not valid."},
        LengthCase{"ValidateDataResourceName", 0, false, "ValidateDataResourceName failed: resource name size not valid."},
        LengthCase{"ValidateDataKey", 513, true, ""},
        LengthCase{"ValidateDataKey", 514, false, "ValidateDataKey failed: key size not valid."},
        LengthCase{"ValidateDataKey", 0, false, "ValidateDataKey failed: key size not valid."},
        LengthCase{"ValidateKeychainDataLength", 1, true, ""},
        LengthCase{"ValidateKeychainDataLength", 0, false, "ValidateKeychainDataLength failed: keychain data size not valid."},
        LengthCase{"ValidateFsDataLength", 0, false, "ValidateFsDataLength failed: Filesystem data empty"},
        LengthCase{"ValidateFsDataLength", 51200, true, ""},
        LengthCase{"ValidateFsDataLength", 51201, true, "ValidateFsDataLength warning: Filesystem data size exceeds soft limit 51200"},
        LengthCase{"ValidateFsDataLength", 512000, true, "ValidateFsDataLength warning: Filesystem data size exceeds soft limit 51200"},
        LengthCase{"ValidateFsDataLength", 512001, false, "ValidateFsDataLength failed: Filesystem data size exceeds hard limit 512000"}));

TEST(ValidateAttributes, CountAndSizeLimits) {
    signin_tests::LogScope scope;
    EXPECT_TRUE(v::ValidateAttributes(nullptr));
    // Every limit is reached at once and none is passed: 64 attributes, each with a name and a
    // value of 256 characters. A null list, above, is accepted as well.
    KeyValueList full(64, {std::string(256, 'n'), std::string(256, 'v')});
    EXPECT_TRUE(v::ValidateAttributes(&full));

    KeyValueList tooMany(65, {"n", "v"});
    EXPECT_FALSE(v::ValidateAttributes(&tooMany));
    // One character over the limit in the value, and below in the name, since each is measured
    // separately.
    KeyValueList longValue{{"n", std::string(257, 'v')}};
    EXPECT_FALSE(v::ValidateAttributes(&longValue));
    KeyValueList longName{{std::string(257, 'n'), "v"}};
    EXPECT_FALSE(v::ValidateAttributes(&longName));
    // Both faults: the count is reported.
    KeyValueList both(65, {"n", std::string(300, 'v')});
    EXPECT_FALSE(v::ValidateAttributes(&both));

    auto lines = signin_tests::LinesWith(scope.DefaultLog(), "ValidateAttributes failed");
    // One line for each refused list, in the order of the calls; the two accepted lists add none.
    // So lines[3] belongs to the list with both faults.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_NE(lines[0].find("attributes count limit exceeded."), std::string::npos);
    EXPECT_NE(lines[1].find("attributes size limit exceeded."), std::string::npos);
    EXPECT_NE(lines[2].find("attributes size limit exceeded."), std::string::npos);
    EXPECT_NE(lines[3].find("attributes count limit exceeded."), std::string::npos);
}

}  // namespace
