/*
 * Checks the recording of launchctl requests by calling RunAsUser under a temporary profile and
 * looking at what reached the disk. Each test points the profile's launchRecordFile key at a path
 * inside its own temporary folder, then compares the recorded lines or confirms that a refused
 * request wrote nothing. The key has to be set through Update before a request can succeed.
 */
#include "platform/launch/Launchctl.h"

#include <gtest/gtest.h>
#include <json/json.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "platform/folders/Profile.h"
#include "testing/support/JsonText.h"
#include "testing/support/ProfileScope.h"

namespace {

using lumaris::platform::launch::LoadAgentCommand;
using lumaris::platform::launch::RunAsUser;

std::vector<Json::Value> Lines(const std::string& path) { return lumaris::testing::ParseJsonLines(path); }

TEST(LaunchctlTest, RecordsAccountAndArgumentsAsOneVector) {
    lumaris::testing::ProfileScope profile;
    const std::string record = profile.Dir() + "/launch.jsonl";
    Json::Value keys;
    keys["launchRecordFile"] = record;
    profile.Update(keys);

    // The blanks and double quotes test both halves of the format: the path must stay one
    // argument, and its quotes must survive being written and parsed as JSON.
    const std::string plist = profile.Root() + "/Library/Launch Agents/a \"b\" c.plist";
    ASSERT_TRUE(RunAsUser("alice", LoadAgentCommand(plist)));
    ASSERT_TRUE(RunAsUser("bob", LoadAgentCommand("/x.plist")));
    const auto lines = Lines(record);
    // The second request is appended and does not replace the first, so the lines stand in call
    // order.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0]["account"].asString(), "alice");
    ASSERT_EQ(lines[0]["argv"].size(), 4u);
    EXPECT_EQ(lines[0]["argv"][0].asString(), "/bin/launchctl");
    EXPECT_EQ(lines[0]["argv"][1].asString(), "load");
    EXPECT_EQ(lines[0]["argv"][2].asString(), "-wF");
    EXPECT_EQ(lines[0]["argv"][3].asString(), plist);
    EXPECT_EQ(lines[1]["account"].asString(), "bob");
}

TEST(LaunchctlTest, RefusesWhatItCannotRecord) {
    lumaris::testing::ProfileScope profile;
    // No record file configured.
    EXPECT_FALSE(RunAsUser("alice", LoadAgentCommand("/x.plist")));

    const std::string record = profile.Dir() + "/launch.jsonl";
    Json::Value keys;
    keys["launchRecordFile"] = record;
    profile.Update(keys);
    // With the record file configured, each of these three requests has a single reason to be
    // refused: no account, no arguments, or a program other than launchctl.
    EXPECT_FALSE(RunAsUser("", LoadAgentCommand("/x.plist")));
    EXPECT_FALSE(RunAsUser("alice", {}));
    EXPECT_FALSE(RunAsUser("alice", {"/bin/sh", "-c", "true"}));
    EXPECT_TRUE(Lines(record).empty());

    // A record file that is a link is not followed.
    const std::string target = profile.Dir() + "/target";
    std::ofstream(target) << "";
    // This also shows that the refused requests created no file, since symlink fails when its name
    // is taken.
    ASSERT_EQ(::symlink(target.c_str(), record.c_str()), 0);
    EXPECT_FALSE(RunAsUser("alice", LoadAgentCommand("/x.plist")));
    EXPECT_TRUE(Lines(target).empty());
}

// The record file's folder is reached by the walk: another user's link on the way (into a folder of
// root's) is not followed, and nothing is written there.
TEST(LaunchctlTest, RecordFolderBehindAnotherUsersLinkIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "giving a link to another user needs root";
    lumaris::testing::ProfileScope profile;
    // The test runs as root, which may write into this folder, so its 0700 mode would not stop the
    // record: only the refusal of the link can.
    const std::string rootOnly = profile.Dir() + "/root-only";
    ASSERT_EQ(::mkdir(rootOnly.c_str(), 0700), 0);
    const std::string link = profile.Dir() + "/theirs";
    ASSERT_EQ(::symlink(rootOnly.c_str(), link.c_str()), 0);
    // Gives away the link alone; the folder it points to stays root's.
    ASSERT_EQ(::lchown(link.c_str(), 2002, 2002), 0);
    Json::Value keys;
    keys["launchRecordFile"] = link + "/launch.jsonl";
    profile.Update(keys);

    EXPECT_FALSE(RunAsUser("alice", LoadAgentCommand("/x.plist")));
    // Asked by the folder's own path and not through the link; a result other than 0 means that no
    // file was made there.
    EXPECT_NE(::access((rootOnly + "/launch.jsonl").c_str(), F_OK), 0);
}

}  // namespace
