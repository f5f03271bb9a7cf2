#include "platform/process/Spawn.h"

#include <gtest/gtest.h>
#include <json/value.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>

#include "testing/support/ProfileScope.h"
#include "testing/support/Wait.h"

using lumaris::platform::RunTool;
using lumaris::platform::StartTool;
using lumaris::platform::ToolPath;

namespace {

// Everything a child writes to the pipe until it closes its end, with a bound.
std::string ReadToEnd(int fd, std::string_view what) {
    const auto deadline = std::chrono::steady_clock::now() + lumaris::testing::kWaitBound;
    std::string out;
    char buf[4096];
    for (;;) {
        if (std::chrono::steady_clock::now() >= deadline) throw lumaris::testing::WaitTimeout(what, lumaris::testing::kWaitBound);
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return out;
        out.append(buf, static_cast<size_t>(n));
    }
}

}  // namespace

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

TEST(SpawnProgram, ReportsWhyAProgramDidNotRun) {
    lumaris::testing::TempDir dir;
    auto folder = lumaris::platform::SpawnProgram({dir.Path()});
    EXPECT_EQ(folder.failure, lumaris::platform::SpawnFailure::CannotExecute);
    EXPECT_EQ(folder.error, EACCES);
    auto missing = lumaris::platform::SpawnProgram({dir / "missing"});
    EXPECT_EQ(missing.failure, lumaris::platform::SpawnFailure::CannotExecute);
    EXPECT_EQ(missing.error, ENOENT);
    auto empty = lumaris::platform::SpawnProgram({});
    EXPECT_FALSE(empty.ok());
}

TEST(SpawnProgram, AChildThatCannotTakeTheIdsRunsNothing) {
    lumaris::testing::TempDir dir;
    const std::string marker = dir / "marker";
    lumaris::platform::ChildIdentity identity;
    // Root cannot take the id -1 (the kernel reads it as "unchanged"); others cannot change users.
    identity.uid = ::geteuid() == 0 ? static_cast<uid_t>(-1) : ::getuid() + 1;
    identity.gid = ::getgid();
    lumaris::platform::SpawnOptions options;
    options.identity = &identity;
    auto child = lumaris::platform::SpawnProgram({"/usr/bin/touch", marker}, options);
    EXPECT_EQ(child.failure, lumaris::platform::SpawnFailure::CannotTakeIds);
    EXPECT_EQ(child.pid, -1);
    EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(SpawnProgram, AChildTakesTheIdsBeforeItRuns) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the child's ids can only be changed by root";
    lumaris::platform::ChildIdentity identity;
    identity.uid = 1234;
    identity.gid = 2345;
    identity.groups = {3456, 4567};
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    lumaris::platform::SpawnOptions options;
    options.identity = &identity;
    options.outputFd = fds[1];
    options.stdinFromNull = true;
    auto child =
        lumaris::platform::SpawnProgram({"/bin/sh", "-c", "id -u; id -g; id -G; id -ru; id -rg"}, options);
    ::close(fds[1]);
    ASSERT_TRUE(child.ok());
    const std::string out = ReadToEnd(fds[0], "the output of the child's id commands");
    ::close(fds[0]);
    int status = 0;
    ASSERT_TRUE(lumaris::platform::WaitForProgram(child.pid, status));
    EXPECT_EQ(out, "1234\n2345\n2345 3456 4567\n1234\n2345\n");
}

TEST(RunForStreams, KeepsTheStreamsApartAndDrainsBoth) {
    // Four megabytes on standard error before standard output: a reader of one pipe at a time would
    // stall with the program.
    auto run = lumaris::platform::RunForStreams(
        {"/bin/sh", "-c", "head -c 4194304 /dev/zero >&2; printf out; printf more >&2; exit 5"});
    EXPECT_TRUE(run.started);
    EXPECT_EQ(run.exitStatus, 5);
    EXPECT_EQ(run.output, "out");
    EXPECT_EQ(run.errors.size(), 4194304u + 4);
    EXPECT_EQ(run.errors.substr(run.errors.size() - 4), "more");
    EXPECT_FALSE(lumaris::platform::RunForStreams({"/nonexistent/tool"}).started);
}

TEST(RunForStreams, InheritsNoDescriptorAndReadsNothing) {
    // An inheritable descriptor of this process stays out of the child.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    auto run = lumaris::platform::RunForStreams(
        {"/bin/sh", "-c", "ls /proc/self/fd | sort -n | tr '\\n' ' '; readlink /proc/self/fd/0; cat"});
    ::close(fds[0]);
    ::close(fds[1]);
    // sh's own descriptors: 0, 1, 2 and the one ls reads the folder through.
    EXPECT_EQ(run.output, "0 1 2 3 /dev/null\n");
}

TEST(SpawnProgram, StartsInTheWorkingFolder) {
    lumaris::testing::TempDir dir;
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    lumaris::platform::SpawnOptions options;
    options.outputFd = fds[1];
    options.workingFolder = dir.Path();
    auto child = lumaris::platform::SpawnProgram({"/bin/pwd"}, options);
    ::close(fds[1]);
    ASSERT_TRUE(child.ok());
    const std::string out = ReadToEnd(fds[0], "the output of pwd in the working folder");
    ::close(fds[0]);
    int status = 0;
    lumaris::platform::WaitForProgram(child.pid, status);
    EXPECT_EQ(out, dir.Path() + "\n");
}
