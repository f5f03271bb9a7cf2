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

    auto d = Profile::FromJson(R"({"consoleUser": null})");
    EXPECT_EQ(d->SystemRoot(), "/");
    EXPECT_EQ(d->SystemPath("/Applications"), "/Applications");
    EXPECT_FALSE(d->GetConsoleUser());
    EXPECT_EQ(d->OsVersion(), "13.0.0");
}

TEST(Profile, RejectsMalformedDocuments) {
    for (const std::string& text : std::vector<std::string>{"", "[1]", "{\"systemRoot\": \"relative\"}", "{\"consoleUser\": 3}",
                             "{\"consoleUser\": {\"name\": \"a\", \"uid\": \"x\"}}", "{\"osVersion\": []}",
                             "{\"translated\": \"yes\"}", "{\"currentLocale\": {}}", "{\"preferredLanguages\": [[1]]}",
                             "{\"a\": " + std::string(500, '[') + std::string(500, ']') + "}",
                             "{\"consoleUser\": {\"uid\": 3}}", "{broken"}) {
        EXPECT_THROW(Profile::FromJson(text), std::runtime_error) << text;
    }
}

TEST(Profile, UnreadableProfileFileIsFatal) {
    lumaris::testing::ProfileScope scope;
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
    EXPECT_FALSE(SystemFolderPath(FolderDomain::Local, FolderKind::Desktop));

    scope.Update([] {
        Json::Value v;
        v["consoleUser"] = Json::Value(Json::nullValue);
        return v;
    }());
    EXPECT_FALSE(SystemFolderPath(FolderDomain::User, FolderKind::Library));
    EXPECT_TRUE(SystemFolderPath(FolderDomain::Local, FolderKind::Library));
}

TEST(ProcessUserHome, ProfileKeyElseThePasswordEntry) {
    lumaris::testing::ProfileScope scope;
    struct passwd* pw = getpwuid(geteuid());
    ASSERT_NE(pw, nullptr);
    const auto console = lumaris::platform::Profile::Current()->GetConsoleUser();
    EXPECT_EQ(lumaris::platform::ProcessUserHome(),
              console && console->uid == geteuid() ? console->home : scope.Root() + pw->pw_dir);

    Json::Value extra(Json::objectValue);
    extra["processHome"] = scope.Dir() + "/self";
    scope.Update(extra);
    EXPECT_EQ(lumaris::platform::ProcessUserHome(), scope.Dir() + "/self");
}
