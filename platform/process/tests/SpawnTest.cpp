#include "platform/process/Spawn.h"

#include <gtest/gtest.h>
#include <json/value.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "testing/support/ProfileScope.h"

using lumaris::platform::RunTool;
using lumaris::platform::StartTool;
using lumaris::platform::ToolPath;

TEST(RunTool, CapturesOutputAndErrorOnOnePipeAndTheExitCode) {
    auto run = RunTool({"/bin/sh", "-c", "printf out; printf err >&2; exit 3"});
    EXPECT_TRUE(run.started);
    EXPECT_EQ(run.exitStatus, 3);
    EXPECT_EQ(run.output, "outerr");
    EXPECT_FALSE(run.truncated);
}

TEST(RunTool, PassesArgumentsWithoutAShell) {
    auto run = RunTool({"/bin/echo", "a b", "$HOME", ";", "`id`"});
    EXPECT_TRUE(run.started);
    EXPECT_EQ(run.output, "a b $HOME ; `id`\n");
}

TEST(RunTool, ReportsAProgramThatCannotStart) {
    EXPECT_FALSE(RunTool({"/nonexistent/tool"}).started);
    EXPECT_FALSE(RunTool({}).started);
    EXPECT_FALSE(RunTool({""}).started);
}

TEST(RunTool, KeepsAtMostTheLimitAndStillWaits) {
    auto run = RunTool({"/bin/sh", "-c", "head -c 100000 /dev/zero; exit 0"}, 1000);
    EXPECT_EQ(run.output.size(), 1000u);
    EXPECT_TRUE(run.truncated);
    EXPECT_EQ(run.exitStatus, 0);
}

TEST(RunTool, StandardInputIsEmpty) {
    auto run = RunTool({"/bin/cat"});
    EXPECT_EQ(run.output, "");
    EXPECT_EQ(run.exitStatus, 0);
}

TEST(StartTool, StartsWithoutWaiting) {
    lumaris::testing::TempDir dir;
    const std::string marker = dir / "marker";
    auto begin = std::chrono::steady_clock::now();
    ASSERT_TRUE(StartTool({"/bin/sh", "-c", "sleep 0.3; touch \"$0\"", marker}));
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(2));
    for (int i = 0; i < 200 && !std::filesystem::exists(marker); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(std::filesystem::exists(marker));
    EXPECT_FALSE(StartTool({"/nonexistent/tool"}));
}

TEST(ToolPath, ComesFromTheProfileElseTheFallback) {
    Json::Value extra(Json::objectValue);
    extra["tools"]["hdiutil"] = "/opt/x/hdiutil";
    extra["tools"]["codesign"] = "";
    lumaris::testing::ProfileScope scope(extra);
    EXPECT_EQ(ToolPath("hdiutil", "/usr/bin/hdiutil"), "/opt/x/hdiutil");
    EXPECT_EQ(ToolPath("codesign", "/usr/bin/codesign"), "/usr/bin/codesign");
    EXPECT_EQ(ToolPath("system_profiler", "/usr/sbin/system_profiler"), "/usr/sbin/system_profiler");
}
