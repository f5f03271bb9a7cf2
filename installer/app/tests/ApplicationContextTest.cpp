/*
 * Checks that the shared ApplicationContext governs logging and the temporary folder: messages are
 * written while the instance exists, and destroying it removes the folder. Each test builds a
 * ProfileScope first and destroys the instance itself, so the context sees that profile and does
 * not reach the next test.
 */
#include "installer/app/ApplicationContext.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "foundation/FileUtils.h"
#include "installer/config/ModuleLog.h"
#include "testing/support/ProfileScope.h"

using lumaris::testing::ProfileScope;
using lumaris::testing::ReadFile;

TEST(ApplicationContext, LogsOnlyWhileItExistsAndCleansItsTempFolder) {
    ProfileScope profile;
    const std::string log = profile.Home() + "/Library/Logs/Lumaris/OQW/YVM.log";
    // With no context the call writes nothing and still returns 0.
    EXPECT_EQ(logMessage(30, "YVMB", "Test", "", "", "before the context"), 0);

    ApplicationContext* ctx = ApplicationContext::getInstance();
    EXPECT_EQ(ctx, ApplicationContext::getInstance());
    YVM_LOG(30, "Test", "while the context lives");
    const std::string first = ctx->getTempLocation();
    ASSERT_FALSE(first.empty());
    // A search from position 0 that returns 0 means the path starts with this prefix.
    EXPECT_EQ(first.rfind(profile.Root() + "/tmp/", 0), 0u);
    EXPECT_EQ(ctx->getTempLocation(), first);
    EXPECT_TRUE(OOBEUtils::FileExists(first));
    EXPECT_EQ(ctx->platformName, "mac");
    ApplicationContext::destroyInstance();
    EXPECT_FALSE(ApplicationContext::exists());
    EXPECT_FALSE(OOBEUtils::FileExists(first));

    YVM_LOG(30, "Test", "after the context");
    const std::string text = ReadFile(log);
    EXPECT_EQ(text.find("before the context"), std::string::npos);
    EXPECT_EQ(text.find("after the context"), std::string::npos);
    // The log's mode column depends on the effective user, so the expected text follows whoever
    // runs the test.
    const std::string mode = ::geteuid() == 0 ? "Admin" : "Setup";
    EXPECT_NE(text.find(" | " + mode + " | YVMB | Test |  | YVMB | "), std::string::npos) << text;
    EXPECT_NE(text.find("while the context lives"), std::string::npos);
    // The user's support folders exist after set-up.
    EXPECT_TRUE(OOBEUtils::FileExists(profile.Home() + "/Library/Application Support/Orvex/OOBE"));
}

TEST(ApplicationContext, TranslatedProcessReportsArmPlatform) {
    Json::Value extra;
    // Set before the context is created, which then picks its platform name from it.
    extra["translated"] = true;
    ProfileScope profile(extra);
    ApplicationContext* ctx = ApplicationContext::getInstance();
    EXPECT_TRUE(ctx->isTranslatedProcess());
    EXPECT_EQ(ctx->platformName, "macarm64");
    ApplicationContext::destroyInstance();
}
