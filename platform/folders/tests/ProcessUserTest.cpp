/*
 * Drives ProcessUserHome through a profile whose console user varies in uid and home, checking
 * that a matching effective uid selects that user's home, a different one selects the password
 * entry under the system root, and a matching user without an absolute home yields nothing.
 */
#include <gtest/gtest.h>
#include <json/value.h>
#include <json/writer.h>
#include <pwd.h>
#include <unistd.h>

#include "platform/folders/SystemFolders.h"
#include "platform/folders/Profile.h"
#include "testing/support/ProfileScope.h"
#include "testing/support/TempDir.h"

using lumaris::platform::ProcessUserHome;

namespace {

Json::Value ConsoleUser(uid_t uid, const std::string& home) {
    Json::Value user(Json::objectValue);
    user["name"] = "carol";
    user["uid"] = static_cast<Json::UInt>(uid);
    // Left out when empty, so the reader fills in its default instead of an empty home.
    if (!home.empty()) user["home"] = home;
    Json::Value extra(Json::objectValue);
    extra["consoleUser"] = user;
    return extra;
}

}  // namespace

TEST(ProcessUserHome, IsTheConsoleUsersHomeWhenTheUidIsTheProcesss) {
    lumaris::testing::ProfileScope profile;
    profile.Update(ConsoleUser(geteuid(), profile.Root() + "/Users/carol"));
    EXPECT_EQ(ProcessUserHome(), profile.Root() + "/Users/carol");
}

TEST(ProcessUserHome, IsTheProcessUsersOwnHomeUnderTheSystemRootOtherwise) {
    lumaris::testing::ProfileScope profile;
    // One more than the effective uid cannot match it, so the console branch is skipped.
    profile.Update(ConsoleUser(geteuid() + 1, ""));
    struct passwd* own = getpwuid(geteuid());
    ASSERT_NE(own, nullptr);
    EXPECT_EQ(ProcessUserHome(), profile.Root() + own->pw_dir);
}

TEST(ProcessUserHome, IsNothingWhenTheProcesssUserHasNoAbsoluteHome) {
    lumaris::testing::ProfileScope profile;
    for (const char* home : {"", "Users/carol"}) {
        // Written directly: the scope would make the folder.
        Json::Value doc(Json::objectValue);
        doc["systemRoot"] = profile.Root();
        doc["consoleUser"] = ConsoleUser(geteuid(), "")["consoleUser"];
        doc["consoleUser"]["home"] = home;
        lumaris::testing::WriteFile(profile.ProfilePath(), Json::writeString(Json::StreamWriterBuilder(), doc));
        lumaris::platform::Profile::Reload();
        // The uid matches, so both values end in the console branch, which returns without trying
        // the password entry.
        EXPECT_EQ(ProcessUserHome(), std::nullopt) << "home \"" << home << "\"";
    }
}
