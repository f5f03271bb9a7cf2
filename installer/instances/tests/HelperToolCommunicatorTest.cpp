/*
 * Checks what the communicator does when no helper tool can be used, either because the system is
 * too old or because nothing answers. Each case sets the system version through a profile that
 * lasts for its scope, then asks the one shared communicator.
 */
#include "installer/instances/HelperToolCommunicator.h"

#include <gtest/gtest.h>

#include "installer/config/tests/ModuleLogCapture.h"
#include "testing/support/ProfileScope.h"

namespace {

Json::Value Keys(const std::string& osVersion) {
    Json::Value keys;
    keys["osVersion"] = osVersion;
    keys["elevation"] = "direct";
    return keys;
}

TEST(HelperToolCommunicatorTest, SystemVersionDecidesWhetherTheToolCanBeUsed) {
    const struct {
        const char* version;
        // Versions have to be compared as numbers: as text, "9.9" would sort after "10.8" and
        // count as supported.
        bool supported;
    } rows[] = {{"10.7.5", false}, {"10.8", true}, {"10.15.7", true}, {"13.4.0", true}, {"9.9", false}};
    for (const auto& row : rows) {
        lumaris::testing::ProfileScope profile(Keys(row.version));
        EXPECT_EQ(HelperToolCommunicator::getInstance()->isXPCSupported(), row.supported) << row.version;
    }
    lumaris::testing::ProfileScope old(Keys("10.7.5"));
    HelperAuthorization granted;
    // Rights are marked as given, which leaves the old system version as the reason for the
    // refusal.
    granted.status = 0;
    EXPECT_FALSE(HelperToolCommunicator::getInstance()->blessHelper(granted));
    EXPECT_EQ(HelperToolCommunicator::getInstance()->reBlessHelperToolUsingPXB(), kHelperNotSuccess);
}

TEST(HelperToolCommunicatorTest, WithoutAToolNothingIsSentAndTheReplyIsFail) {
    lumaris::testing::ProfileScope profile(Keys("13.4.0"));
    ModuleLogCapture log;
    std::string reply;
    EXPECT_EQ(HelperToolCommunicator::getInstance()->launchProcessViaHelperTool("/bin/x", {"--a"}, false, reply),
              kHelperNoConnection);
    // The caller gets a well-formed reply even without a connection.
    EXPECT_EQ(reply, "<output><result>Fail</result></output>");
    EXPECT_TRUE(log.Has(50, "sendMessageToHelperTool failed!"));
    // The re-bless is done whatever the tool answered.
    EXPECT_EQ(HelperToolCommunicator::getInstance()->reBlessHelperToolUsingPXB(), kHelperSuccess);
}

}  // namespace
