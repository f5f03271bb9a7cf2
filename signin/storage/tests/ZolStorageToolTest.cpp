// The zol_storage driver under a profile of its own.
#include <gtest/gtest.h>
#include <json/reader.h>

#include <sstream>

#include "testing/support/ProfileScope.h"
#include "testing/support/RunProcess.h"

namespace {

using lumaris::testing::ProfileScope;
using lumaris::testing::RunProcess;

Json::Value RunTool(const ProfileScope& profile, std::vector<std::string> args, int expectedExit) {
    args.insert(args.begin(), LUMARIS_ZOL_STORAGE_TOOL);
    auto result = RunProcess(args, {{"LUMARIS_PLATFORM_PROFILE", profile.ProfilePath()}});
    EXPECT_EQ(result.exitCode, expectedExit) << result.out << result.err;
    Json::Value value;
    Json::CharReaderBuilder builder;
    std::istringstream in(result.out);
    EXPECT_TRUE(Json::parseFromStream(builder, in, &value, nullptr)) << result.out;
    return value;
}

TEST(ZolStorageTool, SavesReadsAndReportsThroughTheFileStore) {
    ProfileScope profile;
    lumaris::testing::MakeDirs(profile.Root() + "/var/process-home");
    Json::Value keys(Json::objectValue);
    keys["processHome"] = profile.Root() + "/var/process-home";
    profile.Update(keys);

    auto saved = RunTool(profile, {"fs-save", "com.orvex.demo", "User DT", "s3cret", "--attr", "k=v"}, 0);
    EXPECT_EQ(saved["status"].asInt(), 0);
    EXPECT_NE(saved["folder"].asString().find("/Library/Group Containers/"), std::string::npos);
    auto read = RunTool(profile, {"fs-get", "com.orvex.demo", "User DT", "--attributes"}, 0);
    EXPECT_EQ(read["data"].asString(), "s3cret");
    ASSERT_EQ(read["attributes"].size(), 2u);
    EXPECT_EQ(read["attributes"][0][0].asString(), "k");
    EXPECT_EQ(read["attributes"][1][0].asString(), "OrvexTime");

    auto flags = RunTool(profile, {"fs-process-flags", R"({"MAC_FS_OVERRIDE": "1x35x0x19"})"}, 0);
    EXPECT_TRUE(flags["featureSupported"].asBool());
    auto reloaded = RunTool(profile, {"fs-switches", "--reload"}, 0);
    EXPECT_FALSE(reloaded["featureSupported"].asBool());

    auto missing = RunTool(profile, {"fs-get", "absent", "User DT"}, 1);
    EXPECT_EQ(missing["status"].asInt(), 8);
    EXPECT_TRUE(missing["events"].empty());
    auto refused = RunTool(profile, {"fs-delete", "..", "User DT"}, 1);
    EXPECT_EQ(refused["status"].asInt(), 5);
    auto cleared = RunTool(profile, {"fs-clear", "com.", "User DT"}, 0);
    EXPECT_EQ(cleared["status"].asInt(), 0);
    EXPECT_EQ(RunTool(profile, {"fs-get", "com.orvex.demo", "User DT"}, 1)["status"].asInt(), 8);
}

}  // namespace
