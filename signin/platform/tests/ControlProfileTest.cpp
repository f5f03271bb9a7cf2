/*
 * Drives the single server-configured profile through its public calls and checks the flags, the
 * keychain routing and the log. Values set by one step stay for the next, so the order of calls is
 * part of what is tested. A log scope in each test catches what the profile writes.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "signin/platform/ServerConfiguredControlProfile.h"
#include "signin/platform/tests/LogScope.h"

using orvex::zol::internal::ServerConfiguredControlProfile;
using signin_tests::LinesWith;
using signin_tests::LogScope;

// Cases run in this order on the one process-wide profile.
TEST(ServerConfiguredControlProfile, FlagsFromTheServerText) {
    LogScope scope;
    auto& profile = ServerConfiguredControlProfile::GetInstance();
    // Holds only while nothing earlier in the process has set any flags.
    EXPECT_EQ(profile.GetServerControlFlagsJson(), "");
    profile.ConstructServerControlFlagsJson("only;bad=pieces=here");
    EXPECT_EQ(profile.GetServerControlFlagsJson(), "");  // never set: still null

    profile.ConstructServerControlFlagsJson("a=1; b = 2;c=3=4");
    EXPECT_EQ(profile.GetServerControlFlagsJson(), "{\n\t\"a\" : \"1\",\n\t\"b\" : \"2\"\n}");
    // An empty text leaves the flags as they were, unlike "nothing" further down, which has no
    // valid pair and empties them.
    profile.ConstructServerControlFlagsJson("");
    EXPECT_EQ(profile.GetServerControlFlagsJson(), "{\n\t\"a\" : \"1\",\n\t\"b\" : \"2\"\n}");
    // A new text replaces the old flags instead of merging with them: a and b are gone. Blanks
    // around a pair are trimmed, and the later of two equal names wins.
    profile.ConstructServerControlFlagsJson("x=1;\tx=2\n");
    EXPECT_EQ(profile.GetServerControlFlagsJson(), "{\n\t\"x\" : \"2\"\n}");
    profile.ConstructServerControlFlagsJson("nothing");
    EXPECT_EQ(profile.GetServerControlFlagsJson(), "{}");

    auto bad = LinesWith(scope.DefaultLog(), "bad key value pair");
    // The four are "only", "bad=pieces=here", "c=3=4" and "nothing", in that order, so index 2 is
    // the one from the mixed text.
    ASSERT_EQ(bad.size(), 4u);
    EXPECT_TRUE(
        bad[2].ends_with("Component=zol-lib_ServerConfiguredControlProfile Description=\""
                         "ConstructServerControlFlagsJson: Received a bad key value pair string: c=3=4\""))
        << bad[2];
}

TEST(ServerConfiguredControlProfile, KeychainRoutes) {
    // The setters log: into the scope's home, never the real one.
    LogScope scope;
    struct Case {
        uint32_t mask;
        bool save;
        bool get;
        bool del;
    };
    // In these masks 3 switches save and get on together, while 4 governs delete alone.
    const Case cases[] = {
        {0, false, false, false}, {3, true, true, false}, {4, false, false, true}, {7, true, true, true}};
    auto& profile = ServerConfiguredControlProfile::GetInstance();
    for (const auto& c : cases) {
        profile.SetKeychainRouteToZOLU(c.mask);
        EXPECT_EQ(profile.IsKeychainRouteToZoluForSave(), c.save) << c.mask;
        EXPECT_EQ(profile.IsKeychainRouteToZoluForGet(), c.get) << c.mask;
        EXPECT_EQ(profile.IsKeychainRouteToZoluForDelete(), c.del) << c.mask;
    }
    profile.SetExternalBrowserAuthDisabled(true);
    EXPECT_TRUE(profile.IsExternalBrowserAuthDisabled());
    profile.SetExternalBrowserAuthDisabled(false);
    EXPECT_FALSE(profile.IsExternalBrowserAuthDisabled());
    EXPECT_TRUE(std::filesystem::exists(scope.DefaultLog()));
}
