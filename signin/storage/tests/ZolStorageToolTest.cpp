// The zol_storage driver under a profile of its own.
#include <gtest/gtest.h>
#include <json/reader.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>

#include "testing/support/ChildWait.h"
#include "testing/support/ProfileScope.h"
#include "testing/support/RunProcess.h"
#include "testing/support/TempDir.h"

namespace {

using lumaris::testing::ProfileScope;
using lumaris::testing::RunProcess;

// A parse failure is only recorded, with the text shown, and the value is still returned. That
// record matters to the callers: a null value reads as 0 through asInt, so a status check against
// 0 alone would not notice missing output.
Json::Value Parsed(const std::string& text) {
    Json::Value value;
    Json::CharReaderBuilder builder;
    std::istringstream in(text);
    EXPECT_TRUE(Json::parseFromStream(builder, in, &value, nullptr)) << text;
    return value;
}

// Takes the arguments by value, so putting the tool's path in front leaves the caller's list
// alone. The profile reaches the tool through its environment, and only standard output is parsed;
// standard error appears just in the message of a wrong exit code.
Json::Value RunTool(const ProfileScope& profile, std::vector<std::string> args, int expectedExit) {
    args.insert(args.begin(), LUMARIS_ZOL_STORAGE_TOOL);
    auto result = RunProcess(args, {{"LUMARIS_PLATFORM_PROFILE", profile.ProfilePath()}});
    EXPECT_EQ(result.exitCode, expectedExit) << result.out << result.err;
    return Parsed(result.out);
}

TEST(ZolStorageTool, SavesReadsAndReportsThroughTheFileStore) {
    ProfileScope profile;
    lumaris::testing::MakeDirs(profile.Root() + "/var/process-home");
    Json::Value keys(Json::objectValue);
    keys["processHome"] = profile.Root() + "/var/process-home";
    profile.Update(keys);

    // Each RunTool call is a process of its own, so what a later call reads must have outlived the
    // one that saved it.
    auto saved = RunTool(profile, {"fs-save", "com.orvex.demo", "User DT", "s3cret", "--attr", "k=v"}, 0);
    EXPECT_EQ(saved["status"].asInt(), 0);
    EXPECT_NE(saved["folder"].asString().find("/Library/Group Containers/"), std::string::npos);
    auto read = RunTool(profile, {"fs-get", "com.orvex.demo", "User DT", "--attributes"}, 0);
    EXPECT_EQ(read["data"].asString(), "s3cret");
    // One attribute was given with --attr, yet two come back: k first, then an OrvexTime entry the
    // test never passed. Element 0 of each entry is its name.
    ASSERT_EQ(read["attributes"].size(), 2u);
    EXPECT_EQ(read["attributes"][0][0].asString(), "k");
    EXPECT_EQ(read["attributes"][1][0].asString(), "OrvexTime");

    auto flags = RunTool(profile, {"fs-process-flags", R"({"MAC_FS_OVERRIDE": "1x35x0x19"})"}, 0);
    EXPECT_TRUE(flags["featureSupported"].asBool());
    // The override was given to the previous process alone, and this new one reports the feature
    // as unsupported again.
    auto reloaded = RunTool(profile, {"fs-switches", "--reload"}, 0);
    EXPECT_FALSE(reloaded["featureSupported"].asBool());

    // The exit code tells only success from failure. The status in the JSON tells the failures
    // apart: 8 for an absent item, 5 for the folder name "..", both with exit code 1.
    auto missing = RunTool(profile, {"fs-get", "absent", "User DT"}, 1);
    EXPECT_EQ(missing["status"].asInt(), 8);
    EXPECT_TRUE(missing["events"].empty());
    auto refused = RunTool(profile, {"fs-delete", "..", "User DT"}, 1);
    EXPECT_EQ(refused["status"].asInt(), 5);
    // The argument is the beginning of a name: "com." matches "com.orvex.demo", so the read that
    // follows finds nothing and gives 8.
    auto cleared = RunTool(profile, {"fs-clear", "com.", "User DT"}, 0);
    EXPECT_EQ(cleared["status"].asInt(), 0);
    EXPECT_EQ(RunTool(profile, {"fs-get", "com.orvex.demo", "User DT"}, 1)["status"].asInt(), 8);
}

// A store folder its user may pass through but not list (0311): the clear fails and says so in its
// event's text; one she may list (0711) is cleared.
// The tool run as the console user (as root runs the tests, the profile's uid 1000; else the tests'
// own user), its standard output parsed.
Json::Value RunToolAsHer(const ProfileScope& profile, std::vector<std::string> args, int expectedExit) {
    args.insert(args.begin(), LUMARIS_ZOL_STORAGE_TOOL);
    lumaris::testing::TempDir dir;
    const std::string outPath = dir.Path() + "/out";
    // Opened before the fork, while the process still has its own user, so the child needs no
    // access to this folder. The dup2 copy loses the close-on-exec flag and stays open as the
    // tool's standard output.
    const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_GE(out, 0);
    std::vector<char*> argv;
    // The pointers refer to the strings inside args, which must not change from here until execv.
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    const std::string profilePath = profile.ProfilePath();
    const pid_t pid = ::fork();
    if (pid == 0) {
        constexpr uid_t kHer = 1000;
        // The child leaves through _exit so that it does not run the test process's exit handlers.
        // Code 126 means its setup failed, 127 that execv did.
        if (::dup2(out, STDOUT_FILENO) < 0) ::_exit(126);
        // The groups go first and the user last, because a process that has given up root may no
        // longer change its groups.
        if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setresgid(kHer, kHer, kHer) != 0 ||
                                 ::setresuid(kHer, kHer, kHer) != 0))
            ::_exit(126);
        ::setenv("LUMARIS_PLATFORM_PROFILE", profilePath.c_str(), 1);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(out);
    int status = 0;
    lumaris::testing::WaitForExit(pid, &status, "zol_storage");
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), expectedExit);
    // Read only after the wait, when the tool has written everything.
    return Parsed(lumaris::testing::ReadFile(outPath));
}

TEST(ZolStorageTool, AClearOfAStoreThatCannotBeListedSaysWhy) {
    // With 0311 the owner may write and pass through but not read the folder, hence status 3; 0711
    // adds the read bit and the clear succeeds.
    const struct {
        mode_t mode;
        int status;
        const char* said;  // in the event's description
    } rows[] = {
        {0311, 3, "who may only pass through it"},
        {0711, 0, nullptr},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.mode);
        ProfileScope profile;
        const auto saved = RunToolAsHer(profile, {"fs-save", "com.orvex.demo", "User DT", "s3cret"}, 0);
        const std::string folder = saved["folder"].asString();
        ASSERT_FALSE(folder.empty()) << saved;
        ASSERT_EQ(::chmod(folder.c_str(), row.mode), 0) << folder;
        // Any status but 0 goes with exit code 1. The mode returns to 0700 right after this call,
        // ahead of an assertion that could leave the test early with the folder still unlistable.
        const auto cleared = RunToolAsHer(profile, {"fs-clear", "com.", "User DT"}, row.status == 0 ? 0 : 1);
        (void)::chmod(folder.c_str(), 0700);
        EXPECT_EQ(cleared["status"].asInt(), row.status) << cleared;
        if (row.said == nullptr) {
            EXPECT_TRUE(cleared["events"].empty()) << cleared;
            continue;
        }
        ASSERT_EQ(cleared["events"].size(), 1u) << cleared;
        const std::string description = cleared["events"][0]["description"].asString();
        EXPECT_NE(description.find("Failed in ClearUserStorageHavingInputKey"), std::string::npos) << description;
        EXPECT_NE(description.find(row.said), std::string::npos) << description;
    }
}

}  // namespace
