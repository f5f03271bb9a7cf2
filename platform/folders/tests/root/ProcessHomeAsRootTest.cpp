// Root's own home: root never takes another user's home as its own, and says so once.
#include <gtest/gtest.h>
#include <json/value.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "platform/folders/SystemFolders.h"
#include "testing/support/ProfileScope.h"

using lumaris::platform::ProcessUserHome;
using lumaris::testing::MakeDirs;
using lumaris::testing::ProfileScope;

namespace {

// Neither uid is 0 and the two differ, so a folder given to kOtherUid belongs to neither root nor
// the console user.
constexpr uid_t kAliceUid = 2001;
constexpr uid_t kOtherUid = 2002;
// The words common to the notices ProcessUserHome can print, so counting them counts notices.
constexpr const char* kNotice = "does not take";

// A macro because GTEST_SKIP returns from the function it stands in; from a helper function the
// test would go on.
#define REQUIRE_ROOT() \
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the rule is root's"

// The search resumes after each match, so overlapping ones are not counted. The text looked for
// must not be empty, or the search would never advance.
size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
        ++n;
    return n;
}

}  // namespace

TEST(ProcessHomeAsRoot, RootNeverTakesAnotherUsersHomeAsItsOwn) {
    REQUIRE_ROOT();
    struct passwd* pw = ::getpwuid(0);
    ASSERT_NE(pw, nullptr);
    enum class Home { Configured, RootsOwn, Nothing };
    struct Row {
        const char* name;
        std::string processHome;  // relative to the profile's root; empty: none
        uid_t consoleUid;
        std::string owned;  // a folder (relative to the root) given to kOtherUid first
        Home expected;
    };
    // Copied, since later password lookups may overwrite the storage getpwuid returns.
    const std::string rootsOwn = pw->pw_dir;
    // Two separate refusals are exercised. The path comparison catches alice's home whoever owns
    // it, with final slashes stripped first. The walk from "/" catches the rest: for
    // /Users/bob/inner it stops at bob, owned by 2002, though inner is root's, and O_NOFOLLOW
    // refuses /Users/rootlink although its target is root's. With console uid 0 the comparison is
    // skipped and ownership decides. In the last row root's password-entry home is given away too,
    // so nothing is left.
    const Row rows[] = {
        {"the console user's home", "/Users/alice", kAliceUid, "", Home::RootsOwn},
        {"the console user's home with a final slash", "/Users/alice/", kAliceUid, "", Home::RootsOwn},
        {"the console user's home, the user's", "/Users/alice", kAliceUid, "/Users/alice", Home::RootsOwn},
        {"another user's folder", "/Users/bob", kAliceUid, "/Users/bob", Home::RootsOwn},
        {"a link to another user's folder", "/Users/link", kAliceUid, "/Users/bob", Home::RootsOwn},
        {"root's folder in another user's folder", "/Users/bob/inner", kAliceUid, "/Users/bob",
         Home::RootsOwn},
        {"a link to a folder of root's own", "/Users/rootlink", kAliceUid, "", Home::RootsOwn},
        {"a folder of root's own", "/var/root-home", kAliceUid, "", Home::Configured},
        {"root at the console", "/Users/alice", 0, "", Home::Configured},
        {"the console user's home when root's own is another's", "/Users/alice", kAliceUid, rootsOwn,
         Home::Nothing},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Built anew for each row: owners are changed below, and create_symlink throws when the
        // name already exists.
        ProfileScope profile;
        Json::Value extra(Json::objectValue);
        extra["consoleUser"]["name"] = "alice";
        extra["consoleUser"]["uid"] = static_cast<Json::UInt>(row.consoleUid);
        extra["consoleUser"]["gid"] = static_cast<Json::UInt>(row.consoleUid);
        extra["consoleUser"]["home"] = profile.Root() + "/Users/alice";
        extra["processHome"] = profile.Root() + row.processHome;
        MakeDirs(profile.Root() + "/Users/bob/inner");
        MakeDirs(profile.Root() + "/var/root-home");
        std::filesystem::create_symlink(profile.Root() + "/Users/bob", profile.Root() + "/Users/link");
        std::filesystem::create_symlink(profile.Root() + "/var/root-home",
                                        profile.Root() + "/Users/rootlink");
        // The scope made alice's home as its console user's; root at the console owns it.
        if (row.consoleUid == 0 && std::filesystem::exists(profile.Root() + "/Users/alice"))
            ASSERT_EQ(::lchown((profile.Root() + "/Users/alice").c_str(), 0, 0), 0);
        if (!row.owned.empty()) {
            MakeDirs(profile.Root() + row.owned);
            // Done after the folders are made, so /Users/bob/inner stays root's while its parent
            // changes hands.
            ASSERT_EQ(::lchown((profile.Root() + row.owned).c_str(), kOtherUid, kOtherUid), 0);
        }
        profile.Update(extra);

        // The flag lasts for the process, so without this only the first refused row would print.
        lumaris::platform::testhooks::ResetFolderNotices();
        ::testing::internal::CaptureStderr();
        const std::optional<std::string> first = ProcessUserHome();
        // The second call must give the same answer without a second notice.
        const std::optional<std::string> second = ProcessUserHome();
        const std::string said = ::testing::internal::GetCapturedStderr();

        EXPECT_EQ(first, second);
        switch (row.expected) {
            case Home::Configured:
                EXPECT_EQ(first, profile.Root() + row.processHome);
                EXPECT_EQ(Count(said, kNotice), 0u) << said;
                break;
            case Home::RootsOwn:
                EXPECT_EQ(first, profile.Root() + rootsOwn);
                EXPECT_EQ(Count(said, kNotice), 1u) << said;
                EXPECT_NE(said.find(profile.Root() + row.processHome), std::string::npos) << said;
                break;
            case Home::Nothing:
                EXPECT_EQ(first, std::nullopt);
                // Here the notice names root's own home, as the function returns before reaching
                // the one about processHome.
                EXPECT_EQ(Count(said, kNotice), 1u) << said;
                break;
        }
    }
}
