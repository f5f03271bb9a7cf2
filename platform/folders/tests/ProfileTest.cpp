/*
 * Pins down how profile text becomes a Profile and how the folder functions read the result. The
 * parsing tests hand text straight to Profile::FromJson, so they need no file. The other tests
 * build a ProfileScope first, because Reload, SystemFolderPath and ProcessUserHome work from the
 * profile in force. Within a test, Update changes that profile, and the lookups after it are
 * expected to show the change.
 */
#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include "platform/folders/Profile.h"
#include "platform/folders/SystemFolders.h"
#include "testing/support/ProfileScope.h"

using lumaris::platform::FolderDomain;
using lumaris::platform::FolderKind;
using lumaris::platform::Profile;
using lumaris::platform::SystemFolderPath;

TEST(Profile, ParsesKeysAndDefaults) {
    // The final slash of systemRoot must not be doubled: "/tmp/t1/root/" with "/Library/Logs"
    // gives one slash between them. The home is left out so that its default is built from the
    // root and the name.
    auto p = Profile::FromJson(R"({"systemRoot": "/tmp/t1/root/",
        "consoleUser": {"name": "alice", "uid": 1000, "gid": 1001},
        "osVersion": "13.4.0", "architecture": "arm64", "translated": true,
        "preferredLanguages": ["fr-CH", "de"], "currentLocale": "ar_SA"})");
    EXPECT_EQ(p->SystemPath("/Library/Logs"), "/tmp/t1/root/Library/Logs");
    ASSERT_TRUE(p->GetConsoleUser());
    EXPECT_EQ(p->GetConsoleUser()->home, "/tmp/t1/root/Users/alice");
    EXPECT_EQ(p->GetConsoleUser()->uid, 1000u);
    EXPECT_EQ(p->GetConsoleUser()->gid, 1001u);
    EXPECT_EQ(p->OsVersion(), "13.4.0");
    EXPECT_EQ(p->Architecture(), "arm64");
    EXPECT_TRUE(p->Translated());
    EXPECT_EQ(p->PreferredLanguages(), (std::vector<std::string>{"fr-CH", "de"}));
    EXPECT_EQ(p->CurrentLocale(), "ar_SA");

    // An explicit null means nobody is logged in, which keeps this case independent of the real
    // session user that an absent key would select.
    auto d = Profile::FromJson(R"({"consoleUser": null})");
    EXPECT_EQ(d->SystemRoot(), "/");
    EXPECT_EQ(d->SystemPath("/Applications"), "/Applications");
    EXPECT_FALSE(d->GetConsoleUser());
    EXPECT_EQ(d->OsVersion(), "13.0.0");
}

// A document that cannot be used is refused naming the field and what is wrong with it.
TEST(Profile, RejectsMalformedDocumentsNamingTheField) {
    struct Row {
        std::string text;
        std::string why;
    };
    // The reason is compared word for word, so a changed message fails here. Nested values are
    // named by their whole path, such as volumes[0].mountPoint, and a value of the right type can
    // still be refused: gid -1 is a number but below the range.
    const Row rows[] = {
        {"", "it is no JSON document (line 1, column 1: Syntax error: value, object or array expected.)"},
        {"{broken", "it is no JSON document (line 1, column 2: Missing '}' or object member name)"},
        {"[1]", "it is an array, not a JSON object"},
        {"{\"a\": " + std::string(500, '[') + std::string(500, ']') + "}", "it is no JSON document (nested deeper than 100 levels)"},
        {R"({"systemRoot": 5})", "systemRoot is a number, not a text"},
        {R"({"systemRoot": "relative"})", "systemRoot is not an absolute path"},
        {R"({"consoleUser": 3})", "consoleUser is a number, not an object or null"},
        {R"({"consoleUser": {"uid": 3}})", "consoleUser.name is missing"},
        {R"({"consoleUser": {"name": 7}})", "consoleUser.name is a number, not a text"},
        {R"({"consoleUser": {"name": "a", "uid": "x"}})", "consoleUser.uid is a text, not a number"},
        {R"({"consoleUser": {"name": "a", "gid": -1}})", "consoleUser.gid is not a whole number from 0 to 4294967295"},
        {R"({"consoleUser": {"name": "a", "home": 7}})", "consoleUser.home is a number, not a text"},
        {R"({"osVersion": []})", "osVersion is an array, not a text"},
        {R"({"architecture": true})", "architecture is true or false, not a text"},
        {R"({"translated": "yes"})", "translated is a text, not true, false or a whole number"},
        {R"({"currentLocale": {}})", "currentLocale is an object, not a text"},
        {R"({"preferredLanguages": [[1]]})", "preferredLanguages[0] is an array, not a text"},
        {R"({"volumes": [{"mountPoint": {}}]})", "volumes[0].mountPoint is an object, not a text"},
        {R"({"volumes": [{"mountPoint": "/", "caseSensitive": "no"}]})",
         "volumes[0].caseSensitive is a text, not true or false"},
    };
    for (const Row& row : rows) {
        // Cut to 60 characters because the nesting row holds a thousand brackets.
        SCOPED_TRACE(row.text.substr(0, 60));
        try {
            Profile::FromJson(row.text);
            ADD_FAILURE() << "taken";
        } catch (const std::runtime_error& e) {
            // Text given directly has no file, so the line carries no path before the reason.
            EXPECT_EQ(std::string(e.what()), "The platform profile cannot be used: " + row.why);
        }
    }
    // The raw translation value and ids at their bounds are taken.
    EXPECT_TRUE(Profile::FromJson(R"({"translated": 1, "consoleUser": {"name": "a", "uid": 4294967295}})")->Translated());
}

TEST(Profile, UnreadableProfileFileIsFatal) {
    lumaris::testing::ProfileScope scope;
    // Reload reads the variable again; Current alone could hand back the profile already loaded.
    setenv("LUMARIS_PLATFORM_PROFILE", (scope.Dir() + "/missing.json").c_str(), 1);
    EXPECT_THROW(Profile::Reload(), std::runtime_error);
}

TEST(SystemFolders, ResolveUnderRootAndHome) {
    lumaris::testing::ProfileScope scope;
    EXPECT_EQ(*SystemFolderPath(FolderDomain::Local, FolderKind::ApplicationSupport),
              scope.Root() + "/Library/Application Support");
    EXPECT_EQ(*SystemFolderPath(FolderDomain::Local, FolderKind::Applications),
              scope.Root() + "/Applications");
    EXPECT_EQ(*SystemFolderPath(FolderDomain::User, FolderKind::Library), scope.Home() + "/Library");
    EXPECT_EQ(*SystemFolderPath(FolderDomain::User, FolderKind::Downloads), scope.Home() + "/Downloads");
    // Desktop exists only in the user domain, so the local switch falls to its default.
    EXPECT_FALSE(SystemFolderPath(FolderDomain::Local, FolderKind::Desktop));

    scope.Update([] {
        Json::Value v;
        v["consoleUser"] = Json::Value(Json::nullValue);
        return v;
    }());
    // The user domain needs a console user's home, while the local one is built from the system
    // root and goes on working.
    EXPECT_FALSE(SystemFolderPath(FolderDomain::User, FolderKind::Library));
    EXPECT_TRUE(SystemFolderPath(FolderDomain::Local, FolderKind::Library));
}

TEST(ProcessUserHome, ProfileKeyElseThePasswordEntry) {
    lumaris::testing::ProfileScope scope;
    struct passwd* pw = getpwuid(geteuid());
    ASSERT_NE(pw, nullptr);
    // Plain auto copies the optional, so it outlives the temporary shared_ptr that Current
    // returns.
    const auto console = lumaris::platform::Profile::Current()->GetConsoleUser();
    EXPECT_EQ(lumaris::platform::ProcessUserHome(),
              console && console->uid == geteuid() ? console->home : scope.Root() + pw->pw_dir);

    Json::Value extra(Json::objectValue);
    extra["processHome"] = scope.Dir() + "/self";
    scope.Update(extra);
    // processHome is looked at before the console user, and the folder need not exist: as root,
    // the ownership walk stops at a missing name without refusing it.
    EXPECT_EQ(lumaris::platform::ProcessUserHome(), scope.Dir() + "/self");
}
