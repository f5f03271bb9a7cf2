#include "foundation/SystemInfo.h"

#include <gtest/gtest.h>

#include "testing/support/ProfileScope.h"

using lumaris::testing::ProfileScope;

TEST(SystemInfo, VersionAndNameFromTheProfile) {
    struct Row {
        const char* text;
        bool ok;
        OOBEUtils::OSVersion version;
        const char* name;
    };
    const Row rows[] = {
        {"13.4.0", true, {13, 4, 0}, "Mac OS 13.4.0"},
        {"12.6.1", true, {12, 6, 1}, "Mac OS 12.6.1"},
        {"10.15", true, {10, 15, 0}, "Mac OS 10.15.0"},
        {"14", true, {14, 0, 0}, "Mac OS 14.0.0"},
        {"", false, {}, ""},
        {"abc", false, {}, ""},
        {"13.4.", false, {}, ""},
        {"13.4.0.1", false, {}, ""},
        {"13-4", false, {}, ""},
    };
    ProfileScope profile;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        Json::Value update;
        update["osVersion"] = row.text;
        profile.Update(update);
        OOBEUtils::OSVersion version{7, 7, 7};
        EXPECT_EQ(OOBEUtils::GetCurrentOSVersion(version), row.ok);
        if (!row.ok) {
            EXPECT_EQ(version.major, 7);  // untouched
            continue;
        }
        EXPECT_EQ(version.major, row.version.major);
        EXPECT_EQ(version.minor, row.version.minor);
        EXPECT_EQ(version.patch, row.version.patch);
        std::string name;
        EXPECT_TRUE(OOBEUtils::GetCurrentOSName(version, name));
        EXPECT_EQ(name, row.name);
    }
}

TEST(SystemInfo, BitnessFromTheMachineName) {
    const std::pair<const char*, uint32_t> rows[] = {
        {"i386", 32}, {"x86_64", 64}, {"arm64", 64}, {"i686", 64}};
    ProfileScope profile;
    for (const auto& [machine, bits] : rows) {
        Json::Value update;
        update["architecture"] = machine;
        profile.Update(update);
        uint32_t out = 0;
        EXPECT_TRUE(OOBEUtils::GetCurrentOSBitness(out)) << machine;
        EXPECT_EQ(out, bits) << machine;
    }
}
