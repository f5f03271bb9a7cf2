/*
 * Follows a request from its fields to a helper process and back: a ZoluModeAndData becomes a
 * document, the document a command file, and the helper's output and exit code a status. The
 * launch tests build a HelperScope, install its scripted helper, call the object from
 * GetZoluHelper, then read the helper's JSON report or count the command files left. Storage calls
 * wait for the helper, so their effects are checked at once; proxy and identity commands return
 * earlier and are polled for. The helper instance, identity services and principal are shared by
 * the whole process, so tests that rely on a starting value set or release them first.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>

#include "signin/base/ZolOSUtils.h"
#include "signin/platform/HelperOutput.h"
#include "signin/storage/DataStorage.h"
#include "signin/storage/InMemoryStorage.h"
#include "signin/storage/ZoluCommand.h"
#include "signin/storage/ZoluLaunch.h"
#include "signin/storage/tests/ZoluHelperTestSupport.h"
#include "testing/support/RunProcess.h"

namespace orvex::zol::internal {
namespace {

using testsupport::HelperScope;
using testsupport::ReadText;

TEST(ZoluCommand, DocumentsAreWrittenLineByLineWithOnlyTheThreeEntities) {
    struct Case {
        ZoluModeAndData command;
        std::string text;
    };
    ZoluModeAndData proxy("proxycredentials");
    proxy.proxyUserName = "bob";
    // Holds the characters at stake: <, & and > come out as entities, while both kinds of quote
    // stay as they are.
    proxy.proxyPassword = "a<b&c>'\"";
    // No password is set, yet the document must carry an empty proxypassword element. The get case
    // below differs: its unset data gives no element at all.
    ZoluModeAndData emptyPassword("proxycredentials");
    emptyPassword.proxyUserName = "bob";
    ZoluModeAndData save("savetostorage");
    save.resourceName = "Orvex User Info";
    save.key = "User DT";
    save.data = "line1\nline2";
    ZoluModeAndData get("getitemfromstorage");
    get.resourceName = "r";
    get.key = "k";
    ZoluModeAndData signout("signout");
    signout.userGuid = "G1";
    ZoluModeAndData identity("newdevicetoken");
    identity.deviceToken = "DT";
    identity.deviceId = "D1";
    // The profile is parsed and written anew: the space after the colon goes, and the device token
    // DT is added as refresh_token.
    identity.userProfile = "{\"email\": \"a@b\"}";
    const Case cases[] = {
        {proxy,
         "<ZOLUInfo>\n    <mode>proxycredentials</mode>\n    <source>zol</source>\n    <proxyusername>bob</proxyusername>\n"
         "    <proxypassword>a&lt;b&amp;c&gt;'\"</proxypassword>\n</ZOLUInfo>\n"},
        {emptyPassword,
         "<ZOLUInfo>\n    <mode>proxycredentials</mode>\n    <source>zol</source>\n    <proxyusername>bob</proxyusername>\n"
         "    <proxypassword></proxypassword>\n</ZOLUInfo>\n"},
        {save,
         "<ZOLUInfo>\n    <mode>savetostorage</mode>\n    <source>zol</source>\n    <resourcename>Orvex User "
         "Info</resourcename>\n    <key>User DT</key>\n    <data>line1\nline2</data>\n</ZOLUInfo>\n"},
        {get,
         "<ZOLUInfo>\n    <mode>getitemfromstorage</mode>\n    <source>zol</source>\n    <resourcename>r</resourcename>\n"
         "    <key>k</key>\n</ZOLUInfo>\n"},
        {signout,
         "<ZOLUInfo>\n    <mode>signout</mode>\n    <source>zol</source>\n    <profileinfo>\n        "
         "<userguid>G1</userguid>\n    </profileinfo>\n</ZOLUInfo>\n"},
        {identity,
         "<ZOLUInfo>\n    <mode>newdevicetoken</mode>\n    <source>zol</source>\n    <profileinfo>\n        "
         "<devicetoken>DT</devicetoken>\n        <deviceid>D1</deviceid>\n        "
         "<userprofile>{\"email\":\"a@b\",\"refresh_token\":\"DT\"}</userprofile>\n    </profileinfo>\n</ZOLUInfo>\n"},
    };
    // The whole text is compared, so indentation counts too: four spaces for plain fields, eight
    // for those inside profileinfo.
    for (const Case& c : cases) {
        std::string text;
        ASSERT_TRUE(BuildZoluCommandText(c.command, text)) << c.command.mode;
        EXPECT_EQ(text, c.text);
    }
    // Modes are matched by exact case: "signout" was accepted above, "SignOut" is refused, and a
    // refusal leaves the output string alone.
    std::string untouched = "x";
    EXPECT_FALSE(BuildZoluCommandText(ZoluModeAndData("SignOut"), untouched));
    EXPECT_EQ(untouched, "x");
}

TEST(ZoluCommand, RefreshTokenIsAddedOnlyToObjectsWithoutOne) {
    // A profile with a non-empty token comes back byte for byte, line breaks included. An empty
    // token counts as none, and the rewritten object is compact with its keys in order, so "a"
    // precedes "refresh_token". A JSON null becomes a new object, while an array or text that is
    // not JSON passes through unchanged.
    const std::pair<std::string, std::string> cases[] = {
        {"{\n  \"refresh_token\" : \"R\"\n}", "{\n  \"refresh_token\" : \"R\"\n}"},
        {"{\"refresh_token\": \"\", \"a\": 1}", "{\"a\":1,\"refresh_token\":\"DT\"}"},
        {"null", "{\"refresh_token\":\"DT\"}"},
        {"not json", "not json"},
        {"[1,2]", "[1,2]"},
    };
    for (const auto& [profile, expected] : cases) EXPECT_EQ(ProfileWithRefreshToken(profile, "DT"), expected);
}

TEST(ZoluHelper, ProxyCredentialsStartTheHelperWithAPrivateCommandFileRemovedAfterwards) {
    HelperScope scope;
    scope.InstallHelper();
    auto helper = GetZoluHelper();
    EXPECT_EQ(helper->CallerName(), "app1.0");
    ASSERT_EQ(helper->SetProxyCredentials("bob", "a<b&c"), 0);
    // A result of 0 says the helper was started, not that it has finished, so the test waits for
    // both the report and the removal of the file.
    ASSERT_TRUE(HelperScope::Eventually([&] { return scope.Report().isObject() && scope.CommandFiles() == 0; }));
    const Json::Value report = scope.Report();
    ASSERT_EQ(report["argv"].size(), 4u);
    EXPECT_EQ(report["argv"][0].asString(), scope.HelperPath());
    EXPECT_EQ(report["argv"][1].asString(), "--caller=app1.0");
    EXPECT_EQ(report["argv"][2].asString(), "--proxycredentials");
    const std::string file = report["commandFile"].asString();
    EXPECT_EQ(report["argv"][3].asString(), "--filepath=" + file);
    EXPECT_EQ(file.rfind(scope.tmp.Path() + "/", 0), 0u) << file;
    // The path is the temporary folder, one slash and a name of 36 characters; with a folder of 20
    // characters that makes 57.
    EXPECT_EQ(file.size(), scope.tmp.Path().size() + 1 + 36);
    // The mode is the one the helper saw while the file existed. The file holds a password, so
    // only its owner may read it.
    EXPECT_EQ(report["commandMode"].asInt(), 0600);
    EXPECT_EQ(report["command"].asString(),
              "<ZOLUInfo>\n    <mode>proxycredentials</mode>\n    <source>zol</source>\n    "
              "<proxyusername>bob</proxyusername>\n    <proxypassword>a&lt;b&amp;c</proxypassword>\n</ZOLUInfo>\n");
}

// The helper starts in its own folder: a relative temporary folder reaches it as an absolute path.
TEST(ZoluHelper, ARelativeTemporaryFolderIsHandedToTheHelperAsAnAbsolutePath) {
    const std::filesystem::path here = std::filesystem::current_path();
    // For a folder named abc the two forms give "abc" and "./abc/", both relative to its parent,
    // which becomes the working folder below.
    for (const char* form : {"%s", "./%s/"}) {
        SCOPED_TRACE(form);
        HelperScope scope;
        scope.InstallHelper();
        const std::filesystem::path tmp = scope.tmp.Path();
        std::filesystem::current_path(tmp.parent_path());
        char relative[256];
        std::snprintf(relative, sizeof relative, form, tmp.filename().c_str());
        ::setenv("TMPDIR", relative, 1);
        // The outcomes are kept in variables and the working folder is restored before the first
        // ASSERT, since a failed ASSERT returns at once and would leave later tests in the wrong
        // folder.
        const int32_t result = GetZoluHelper()->SetProxyCredentials("bob", "pw");
        const bool reported = HelperScope::Eventually([&] { return scope.Report().isObject(); });
        std::filesystem::current_path(here);
        ASSERT_EQ(result, 0);
        ASSERT_TRUE(reported);
        const std::string file = scope.Report()["commandFile"].asString();
        // Searching backwards from position 0 can match only at the start, so this holds just for
        // a path that begins with a slash.
        EXPECT_EQ(file.rfind('/', 0), 0u) << file;
        // Compares the folders themselves rather than their spelling, so a leftover "./" or a link
        // on the way makes no difference.
        EXPECT_TRUE(std::filesystem::equivalent(std::filesystem::path(file).parent_path(), tmp)) << file;
        EXPECT_NE(scope.Report()["command"].asString().find("<proxyusername>bob</proxyusername>"), std::string::npos)
            << "the helper could not read " << file;
    }
}

TEST(ZoluHelper, ATemporaryFolderOpenToOthersGetsAFolderMadeForEachCommand) {
    HelperScope scope;
    scope.InstallHelper();
    ASSERT_EQ(::chmod(scope.tmp.Path().c_str(), 01777), 0);
    ASSERT_EQ(GetZoluHelper()->ZOLUSaveToStorage("svc", "acct", "v"), 0);
    // The save has waited for its helper, so the report is complete and the folder made for the
    // command must already be gone.
    const std::string used = scope.Report()["commandFile"].asString();
    EXPECT_EQ(used.rfind(scope.tmp.Path() + "/zolu-", 0), 0u) << used;
    EXPECT_TRUE(std::filesystem::is_empty(scope.tmp.Path())) << "the folder outlived its command";

    // Written without a launch, so that the files stay and their folders can be inspected.
    const std::string first = WriteZoluCommandFile("<mode>signout</mode>");
    const std::string second = WriteZoluCommandFile("<mode>signout</mode>");
    ASSERT_FALSE(first.empty());
    ASSERT_FALSE(second.empty());
    const std::filesystem::path folders[] = {std::filesystem::path(first).parent_path(),
                                             std::filesystem::path(second).parent_path()};
    EXPECT_NE(folders[0], folders[1]);
    for (const auto& folder : folders) {
        EXPECT_EQ(folder.parent_path(), scope.tmp.Path());
        EXPECT_EQ(folder.filename().string().rfind("zolu-", 0), 0u) << folder;
        struct stat st {};
        // lstat does not follow links, so a link to a folder would fail the check below.
        ASSERT_EQ(::lstat(folder.c_str(), &st), 0) << folder;
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_uid, ::geteuid());
        // The mask keeps the set-id and sticky bits as well as the permissions, so a folder with
        // any of those extra bits fails too.
        EXPECT_EQ(st.st_mode & 07777, 0700u);
    }
    // Removing a command file must also take the folder made for it, or the temporary folder would
    // not be empty afterwards.
    RemoveZoluCommandFile(first);
    RemoveZoluCommandFile(second);
    EXPECT_TRUE(std::filesystem::is_empty(scope.tmp.Path()));
}

TEST(ZoluHelper, BadArgumentsAndAMissingOrUntrustedHelper) {
    HelperScope scope;
    auto helper = GetZoluHelper();
    // No helper is installed yet, so 5 rather than 505 shows that the arguments are checked before
    // the helper is looked for.
    EXPECT_EQ(helper->Signout(""), 5);
    std::string profile = "{}";
    EXPECT_EQ(helper->UpdateIdentity("", "D", false, profile), 5);
    // The same missing helper gives 505 to a command that is only started, but 4 to a storage
    // request, whose data argument stays untouched.
    EXPECT_EQ(helper->SetProxyCredentials("u", "p"), 505);
    EXPECT_NE(helper->LastRefusal().find("no helper application: "), std::string::npos) << helper->LastRefusal();
    std::string data = "unchanged";
    EXPECT_EQ(helper->ZOLUGetItemFromStorage("s", "a", data, nullptr), 4);
    EXPECT_EQ(data, "unchanged");
    EXPECT_EQ(scope.CommandFiles(), 0u);

    // Found on the next request once installed; a group-writable or linked helper counts as missing.
    scope.InstallHelper();
    ::chmod(scope.HelperPath().c_str(), 0775);
    EXPECT_EQ(helper->Signout("G"), 505);
    const std::string why =
        "the helper application is not trusted: " + scope.HelperPath() + " can be changed by other users";
    EXPECT_EQ(helper->LastRefusal(), why);
    // The storage driver says why on standard error.
    const auto run = lumaris::testing::RunProcess({LUMARIS_ZOL_STORAGE_TOOL, "helper-signout", "G"},
                                                  {{"LUMARIS_PLATFORM_PROFILE", scope.profile.ProfilePath()}});
    // The tool is a separate process and finds the same fault by itself, so its message must match
    // the text built above.
    EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
    EXPECT_NE(run.err.find("zol_storage: " + why + "\n"), std::string::npos) << run.err;
    ::chmod(scope.HelperPath().c_str(), 0755);
    // The mode is back at 0755 before the file is moved, so the refusal below comes from the link
    // and not from the earlier group write bit.
    const std::string moved = scope.work / "real-helper";
    std::filesystem::rename(scope.HelperPath(), moved);
    std::filesystem::create_symlink(moved, scope.HelperPath());
    EXPECT_EQ(helper->ZOLUDeleteItemFromStorage("s", "a"), 4);
    // This removes the link, not the moved file behind it, and makes room for a regular helper.
    // The same helper object then accepts it, so a refusal is not remembered.
    std::filesystem::remove(scope.HelperPath());
    scope.InstallHelper();
    EXPECT_EQ(helper->ZOLUSaveToStorage("s", "a", "v"), 0);
    EXPECT_EQ(scope.CommandFiles(), 0u);
}

// The helper runs only where nobody but root (or this user) can change it or any folder above it.
TEST(ZoluHelper, AHelperUnderAFolderOthersCanChangeIsNotRun) {
    struct Row {
        const char* name;
        const char* folder;  // above the helper, relative to the system root
        mode_t mode;
        uid_t owner;      // -1: this process's
        bool linkedBelow;  // the folder below it on the way is a link to where it was
        int32_t result;
    };
    // Marks rows that need no change of owner; the loop compares against it and never passes it to
    // chown.
    const uid_t self = static_cast<uid_t>(-1);
    // The helper itself is the same in each row; only one folder above it differs. A refused
    // helper gives a storage request 4.
    const Row rows[] = {
        {"every folder root's", "Library/Application Support/Orvex/SharedComponents", 0755, self, false, 0},
        {"writable by all, four levels up", "Library/Application Support/Orvex/SharedComponents", 0777, self,
         false, 4},
        {"a link in a sticky folder writable by all, as in /tmp", "Library/Application Support", 01777, self, true,
         4},
        {"another user's", "Library/Application Support/Orvex", 0755, 1234, false, 4},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Giving a folder to another user needs root, so that row is skipped when the tests run as
        // anyone else.
        if (row.owner != self && ::geteuid() != 0) continue;
        HelperScope scope;
        scope.InstallHelper();
        const std::string folder = scope.profile.Root() + "/" + row.folder;
        if (row.linkedBelow) {
            // The folder below is moved to the system root and a link takes its place. The path
            // still leads to the helper, but passes through a link in a folder that others may
            // write to.
            const std::string below = folder + "/Orvex";
            std::filesystem::rename(below, scope.profile.Root() + "/Orvex");
            std::filesystem::create_symlink(scope.profile.Root() + "/Orvex", below);
        }
        ASSERT_EQ(::chmod(folder.c_str(), row.mode), 0);
        if (row.owner != self) ASSERT_EQ(::chown(folder.c_str(), row.owner, row.owner), 0);
        EXPECT_EQ(GetZoluHelper()->ZOLUSaveToStorage("s", "a", "v"), row.result);
        // The report has an argv member only if the helper ran, so this tells a refusal before the
        // start from a helper that ran and failed.
        EXPECT_EQ(scope.Report().isMember("argv"), row.result == 0);
        EXPECT_EQ(GetZoluHelper()->LastRefusal().empty(), row.result == 0) << GetZoluHelper()->LastRefusal();
    }
}

TEST(ZoluHelper, StorageModesReadTheHelpersAnswer) {
    HelperScope scope;
    scope.InstallHelper();
    auto helper = GetZoluHelper();
    std::string data;
    // Nothing has been saved yet, so the helper answers 8. The same status returns below when the
    // item is deleted a second time.
    EXPECT_EQ(helper->ZOLUGetItemFromStorage("svc", "acct", data, nullptr), 8);
    EXPECT_EQ(helper->ZOLUSaveToStorage("svc", "acct", "se<cr>et"), 0);
    EXPECT_EQ(scope.Report()["argv"][2].asString(), "--savetostorage");
    KeyValueList pairs;
    EXPECT_EQ(helper->ZOLUGetItemFromStorage("svc", "acct", data, &pairs), 0);
    // The brackets leave as entities in the command file and must come back as plain characters.
    EXPECT_EQ(data, "se<cr>et");
    EXPECT_EQ(helper->ZOLUDeleteItemFromStorage("svc", "acct"), 0);
    EXPECT_EQ(helper->ZOLUDeleteItemFromStorage("svc", "acct"), 8);

    const std::string M = kHelperFieldSeparator;
    // Split at the separator, the answer reads: status 0, the value with its leading line break,
    // label, an empty field, L1. The result pairs label with L1 and skips the empty field.
    scope.script["stdout"] = "0" + M + "\nvalue" + M + "label" + M + M + "L1" + M;
    scope.WriteScript();
    EXPECT_EQ(helper->ZOLUGetItemFromStorage("svc", "acct", data, &pairs), 0);
    EXPECT_EQ(data, "\nvalue");  // the list form keeps each field as it stands
    EXPECT_EQ(pairs, (KeyValueList{{"label", "L1"}}));
    EXPECT_EQ(scope.CommandFiles(), 0u);
}

TEST(ZoluHelper, NoAnswerACrashOrATimeOutGiveFour) {
    HelperScope scope;
    scope.InstallHelper();
    auto helper = GetZoluHelper();
    std::string data = "unchanged";
    // The helper runs and ends but prints nothing; without a status the request cannot count as
    // done.
    scope.script["stdout"] = "";
    scope.WriteScript();
    EXPECT_EQ(helper->ZOLUGetItemFromStorage("s", "a", data, nullptr), 4);
    // Each step takes out the previous key before adding its own, so every failure is seen alone.
    scope.script.removeMember("stdout");
    scope.script["crash"] = true;
    scope.WriteScript();
    EXPECT_EQ(helper->ZOLUSaveToStorage("s", "a", "v"), 4);
    scope.script.removeMember("crash");
    const std::string gate = scope.work / "gate";
    // Opening a FIFO for reading blocks until somebody opens it for writing, which makes the hang
    // certain without a sleep.
    ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
    scope.script["gate"] = gate;  // nobody ever opens it for writing: the helper hangs
    scope.WriteScript();
    // Set before the request, so the hanging helper costs the test 300 ms rather than the usual
    // limit.
    ZoluHelper::SetStorageTimeoutMs(300);
    EXPECT_EQ(helper->ZOLUGetItemFromStorage("s", "a", data, nullptr), 4);
    EXPECT_EQ(data, "unchanged");
    EXPECT_EQ(scope.CommandFiles(), 0u);
}

TEST(ZoluHelper, RoutedFacadeReadsReachTheHelper) {
    HelperScope scope;
    scope.InstallHelper();
    SetZoluStorageRoute(nullptr);  // the bridge
    scope.WriteRouteFile();
    // The item is saved through the helper directly, so the facade can return this value only if
    // its read is routed there as well.
    ASSERT_EQ(GetZoluHelper()->ZOLUSaveToStorage("svc", "acct", "from helper"), 0);
    auto storage = DataStorage::Create(0, 0, 0);
    std::string data;
    EXPECT_EQ(storage->Get("svc", "acct", data, nullptr, {}), STORAGE_SUCCESS);
    EXPECT_EQ(data, "from helper");
    EXPECT_EQ(scope.Report()["argv"][2].asString(), "--getitemfromstorage");
}

// Plays the identity service with a preset outcome and records what it was asked. The response is
// filled in only when result is 0, otherwise the caller's string stays as it was. The two counters
// are atomic but the other fields are not, so set those before a call and read them after it.
class FakeIdentity : public ZoluIdentityServices {
public:
    int32_t FetchTokenResponse(const std::string& token, const std::string& id, std::string& response) override {
        ++fetches;
        asked = token + "|" + id;
        if (result == 0) response = answer;
        return result;
    }
    void HandleTokenInvalidation() override { ++invalidations; }
    int32_t result = 0;
    std::string answer;
    std::string asked;
    std::atomic<int> fetches{0};
    std::atomic<int> invalidations{0};
};

TEST(ZoluHelper, IdentityUpdateFetchesAMissingProfileOnce) {
    HelperScope scope;
    scope.InstallHelper();
    auto identity = std::make_shared<FakeIdentity>();
    SetZoluIdentityServices(identity);
    auto helper = GetZoluHelper();
    // Starts from an empty principal, so the checks in the loop can tell that a failed update did
    // not set it.
    InMemoryStorage::GetInstance()->SetPrincipal("");

    // Any fetch error gives 214, but only 3, 31 and 34 also invalidate the token; 5 does not. A
    // fetch that succeeds with an empty answer gives 503.
    struct Case {
        int32_t result;
        std::string answer;
        int32_t status;
        int invalidations;
    } cases[] = {{5, "", 214, 0}, {3, "", 214, 1}, {31, "", 214, 1}, {34, "", 214, 1}, {0, "", 503, 0}};
    for (const Case& c : cases) {
        identity->result = c.result;
        identity->answer = c.answer;
        identity->fetches = 0;
        identity->invalidations = 0;
        // An empty profile is what makes the update fetch one. It is new for each case, so nothing
        // carries over from the previous round.
        std::string profile;
        EXPECT_EQ(helper->UpdateIdentity("DT", "D1", false, profile), c.status) << c.result;
        EXPECT_EQ(identity->fetches.load(), 1);
        EXPECT_EQ(identity->invalidations.load(), c.invalidations) << c.result;
        EXPECT_EQ(InMemoryStorage::GetInstance()->GetPrincipal(), "");
    }
    EXPECT_EQ(scope.CommandFiles(), 0u);

    identity->result = 0;
    identity->answer = "{\"access_token\":\"AT\"}";
    identity->fetches = 0;
    std::string profile;
    ASSERT_EQ(helper->UpdateIdentity("DT", "D1", false, profile), 0);
    EXPECT_EQ(identity->asked, "DT|D1");
    // The caller gets the fetched answer as it came. The refresh token is added only to the copy
    // written in the command, as checked below.
    EXPECT_EQ(profile, identity->answer);
    EXPECT_EQ(InMemoryStorage::GetInstance()->GetPrincipal(), "DT");
    ASSERT_TRUE(HelperScope::Eventually([&] { return scope.Report().isObject(); }));
    EXPECT_EQ(scope.Report()["argv"][2].asString(), "--updateidentity");
    EXPECT_NE(scope.Report()["command"].asString().find(
                  "<userprofile>{\"access_token\":\"AT\",\"refresh_token\":\"DT\"}</userprofile>"),
              std::string::npos);
    // Other tests share these services and the principal, so both are cleared at the end.
    SetZoluIdentityServices(nullptr);
    InMemoryStorage::GetInstance()->SetPrincipal("");
}

// Gives the first status path, or an empty string when there is none; the caller's search for the
// expected folder then fails instead of reading a missing element.
std::string StatusFile() {
    std::vector<std::string> paths;
    ZolOSUtils::GetTAVStatusFilePaths(paths);
    return paths.empty() ? std::string() : paths.front();
}

TEST(ZoluHelper, StatusFileGetsTavActiveAndNewDeviceTokenAfterFiveSeconds) {
    HelperScope scope;
    scope.InstallHelper();
    const std::string file = StatusFile();
    ASSERT_NE(file.find("/Library/Application Support/Orvex/.orvexstatusnotification"), std::string::npos);
    EXPECT_EQ(GetZoluHelper()->TriggerUpdateTAVStatus(), 0);
    // Gives up the shared instance while the update may still be pending; the file must be written
    // all the same.
    ZoluHelper::ReleaseInstance();  // the task keeps its bridge
    ASSERT_TRUE(HelperScope::Eventually([&] { return ReadText(file) == "TAV_ACTIVE"; }));

    // Already holds a refresh token, so the update has a profile to send and no identity service
    // is set up here.
    std::string profile = "{\"refresh_token\":\"R\"}";
    // Taken before the call, so the measured time covers the whole delay and cannot fall short of
    // five seconds because of a late start.
    const auto issued = std::chrono::steady_clock::now();
    // The third argument chooses the mode: true sends --newdevicetoken, while the false used in
    // the test before sends --updateidentity.
    ASSERT_EQ(GetZoluHelper()->UpdateIdentity("DT", "D1", true, profile), 0);
    ZoluHelper::ReleaseInstance();
    std::string text;
    // Waits for any change from TAV_ACTIVE and keeps the text that ended the wait, so a wrong
    // value is shown by the next check instead of timing out.
    ASSERT_TRUE(HelperScope::Eventually([&] { return (text = ReadText(file)) != "TAV_ACTIVE"; }));
    EXPECT_EQ(text, "NEWDT");
    EXPECT_GE(std::chrono::steady_clock::now() - issued, std::chrono::seconds(5));
    EXPECT_EQ(scope.Report()["argv"][2].asString(), "--newdevicetoken");
    InMemoryStorage::GetInstance()->SetPrincipal("");
}

TEST(ZoluHelper, InstanceKeepsItsFirstCallerName) {
    // An earlier test may have left an instance with its own caller name, which would win over
    // "first".
    ZoluHelper::ReleaseInstance();
    EXPECT_EQ(ZoluHelper::GetInstance("first")->CallerName(), "first");
    EXPECT_EQ(ZoluHelper::GetInstance("second")->CallerName(), "first");
    EXPECT_EQ(ZoluHelper::ReleaseInstance(), 0);
    EXPECT_EQ(ZoluHelper::GetInstance("second")->CallerName(), "second");
    ZoluHelper::ReleaseInstance();
}

}  // namespace
}  // namespace orvex::zol::internal

namespace orvex::zol::internal {
namespace {

using testsupport::HelperScope;

// A helper that prints no status (a loader's complaint) or ends with a failure code has not done the
// work, whatever it printed.
TEST(ZoluHelper, AnAnswerWithoutAStatusOrAFailedExitIsAFailure) {
    // Both conditions must hold: output that begins with a status, and exit code 0. The third row
    // prints the same "0" as the first, yet its exit code 1 turns the result into 4.
    struct Case {
        const char* name;
        const char* output;
        int exit;
        int32_t status;
    } cases[] = {
        {"a status and exit 0", "0", 0, 0},
        {"a loader's complaint, exit 0", "dyld: Library not loaded: @rpath/Orvex.framework", 0, 4},
        {"a status, exit 1", "0", 1, 4},
        {"a loader's complaint, exit 5", "dyld: Library not loaded", 5, 4},
    };
    HelperScope scope;
    scope.InstallHelper();
    auto helper = GetZoluHelper();
    for (const Case& c : cases) {
        scope.script["stdout"] = c.output;
        scope.script["exit"] = c.exit;
        scope.WriteScript();
        EXPECT_EQ(helper->ZOLUSaveToStorage("svc", "acct", "v"), c.status) << c.name;
        // Reset for each case, so a failed read that wrote to its output cannot be hidden by an
        // earlier round.
        std::string data = "unchanged";
        EXPECT_EQ(helper->ZOLUGetItemFromStorage("svc", "acct", data, nullptr), c.status) << c.name;
        if (c.status != 0) {
            EXPECT_EQ(data, "unchanged") << c.name;
        }
    }
    EXPECT_EQ(scope.CommandFiles(), 0u);
}

// A command file whose process has ended (a caller killed before its helper ended) is removed by the
// next launch; one a running process still needs stays.
TEST(ZoluHelper, CommandFilesOfEndedProcessesAreRemovedByTheNextLaunch) {
    HelperScope scope;
    // Both files start out as this process's own, and it keeps running. Only the stale one is
    // handed to another process below.
    const std::string kept = WriteZoluCommandFile("<proxypassword>still needed</proxypassword>");
    const std::string stale = WriteZoluCommandFile("<proxypassword>old secret</proxypassword>");
    ASSERT_FALSE(kept.empty());
    ASSERT_FALSE(stale.empty());
    // Its helper: noted while it runs, then ended.
    int gate[2];
    ASSERT_EQ(::pipe(gate), 0);
    const pid_t ended = ::fork();
    if (ended == 0) {
        // The child closes its copy of the writing end; otherwise its read would never see the end
        // of the pipe and it would wait forever. It ends once the parent closes the other copy.
        char byte;
        ::close(gate[1]);
        while (::read(gate[0], &byte, 1) > 0) {
        }
        ::_exit(0);
    }
    ASSERT_GT(ended, 0);
    ::close(gate[0]);
    // Noted while the child is certainly alive, since it still waits on the pipe.
    NoteZoluCommandFileUser(stale, ended);
    ::close(gate[1]);
    int status = 0;
    // Collecting the child frees its process id, so the note now names a process that is gone when
    // the next file is written.
    ASSERT_EQ(::waitpid(ended, &status, 0), ended);
    const std::string next = WriteZoluCommandFile("<mode>signout</mode>");
    EXPECT_FALSE(std::filesystem::exists(stale));
    EXPECT_FALSE(std::filesystem::exists(stale + ".owner"));
    EXPECT_TRUE(std::filesystem::exists(kept));
    RemoveZoluCommandFile(kept);
    RemoveZoluCommandFile(next);
    EXPECT_EQ(scope.CommandFiles(), 0u);
}

// Files whose watcher was stopped before it could remove them: the note of an ended process marks
// them, in the temporary folder and in the process user's folders made there.
TEST(ZoluHelper, StaleCommandFilesGoFromTheFolderAndItsPrivateFolders) {
    HelperScope scope;
    const pid_t ended = ::fork();
    if (ended == 0) ::_exit(0);
    ASSERT_GT(ended, 0);
    int status = 0;
    // After this wait the id belongs to an ended and collected process, which is what the
    // handwritten notes need.
    ASSERT_EQ(::waitpid(ended, &status, 0), ended);
    const std::string running = WriteZoluCommandFile("<mode>signout</mode>");  // noted by this process
    ASSERT_FALSE(running.empty());
    const std::string note = std::to_string(ended) + " 1\n";
    const std::string temp = scope.tmp.Path();
    // Carries the zolu- prefix and the 0700 mode of the folders made for single commands, so the
    // cleanup takes it for one of them.
    const std::string privateFolder = temp + "/zolu-Stale0000000";
    ASSERT_EQ(::mkdir(privateFolder.c_str(), 0700), 0);
    // Each file gets a note beside it under its own name plus ".owner": one pair in the temporary
    // folder, one in the private folder.
    for (const std::string& file : {temp + "/a", privateFolder + "/b"}) {
        lumaris::testing::WriteFile(file, "<proxypassword>old</proxypassword>");
        lumaris::testing::WriteFile(file + ".owner", note);
    }
    // Counts the two command files, not their notes or the emptied folder; the file of this
    // running process is neither counted nor removed.
    EXPECT_EQ(RemoveStaleZoluCommandFiles(temp), 2u);
    EXPECT_FALSE(std::filesystem::exists(temp + "/a"));
    EXPECT_FALSE(std::filesystem::exists(privateFolder)) << "the emptied private folder stayed";
    EXPECT_TRUE(std::filesystem::exists(running));
    RemoveZoluCommandFile(running);
    EXPECT_EQ(scope.CommandFiles(), 0u);
}

// The helper reads its command file after its caller has ended (a detached command from a short-lived
// tool); the file goes once the helper ends, with nobody left to call the bridge again.
TEST(ZoluHelper, ACommandFileGoesWhenItsHelperEndsAfterItsCallerEnded) {
    HelperScope scope;
    scope.InstallHelper();
    const std::string gate = scope.work / "gate";
    ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
    scope.script["gate"] = gate;  // the helper waits until the test opens and closes the gate
    scope.WriteScript();
    const std::string report = scope.work / "report.json";
    // A folder of mode 0700 takes the command file directly, while 01777 makes the bridge create a
    // private folder for it, so both places are covered.
    for (mode_t mode : {0700, 01777}) {
        SCOPED_TRACE(mode == 0700 ? "a temporary folder of its own" : "a shared temporary folder");
        ASSERT_EQ(::chmod(scope.tmp.Path().c_str(), mode), 0);
        // The report of the first round would otherwise satisfy the wait in the second before its
        // helper had run.
        std::filesystem::remove(report);
        const auto run = lumaris::testing::RunProcess({LUMARIS_ZOL_STORAGE_TOOL, "helper-proxy", "bob", "s3cret"},
                                                      {{"LUMARIS_PLATFORM_PROFILE", scope.profile.ProfilePath()}});
        // The tool has already ended here, while its helper is still blocked on the gate; from now
        // on no caller is left to clean up.
        ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
        EXPECT_GE(scope.CommandFiles(), 1u) << "the waiting helper lost its command file";
        int writer = -1;
        ASSERT_TRUE(HelperScope::Eventually([&] {
            // A non-blocking open for writing fails while nobody reads the FIFO, so its success
            // shows that the helper has reached the gate. Closing the descriptor then gives the
            // helper its end of file and lets it go on.
            writer = ::open(gate.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);  // once the helper reads it
            return writer >= 0;
        }));
        ::close(writer);
        ASSERT_TRUE(HelperScope::Eventually([&] { return scope.Report().isObject(); }));
        EXPECT_NE(scope.Report()["command"].asString().find("<proxypassword>s3cret</proxypassword>"),
                  std::string::npos);
        EXPECT_TRUE(HelperScope::Eventually([&] { return scope.CommandFiles() == 0; }))
            << "the command file outlived its helper";
    }
}

// A helper that has ended but was not collected yet (its parent busy or stopped) needs its file no
// more.
TEST(ZoluHelper, ACommandFileGoesWhenItsHelperEndsUncollected) {
    HelperScope scope;
    for (mode_t mode : {0700, 01777}) {
        SCOPED_TRACE(mode == 0700 ? "a temporary folder of its own" : "a shared temporary folder");
        ASSERT_EQ(::chmod(scope.tmp.Path().c_str(), mode), 0);
        const std::string path = WriteZoluCommandFile("<proxypassword>secret</proxypassword>");
        ASSERT_FALSE(path.empty());
        int gate[2];
        ASSERT_EQ(::pipe(gate), 0);
        const pid_t helper = ::fork();
        if (helper == 0) {
            char byte;
            ::close(gate[1]);
            while (::read(gate[0], &byte, 1) > 0) {
            }
            ::_exit(0);
        }
        ASSERT_GT(helper, 0);
        ::close(gate[0]);
        NoteZoluCommandFileUser(path, helper);
        EXPECT_TRUE(std::filesystem::exists(path)) << "removed while its helper runs";
        ::close(gate[1]);  // the helper ends and stays uncollected until the check is over
        // An ended process keeps its id until its parent collects it, so a mere test that the id
        // exists would still find it. The file must go regardless, which is why waitpid comes only
        // after this check.
        EXPECT_TRUE(HelperScope::Eventually([&] { return !std::filesystem::exists(path); }))
            << "the command file outlived its helper";
        int status = 0;
        ASSERT_EQ(::waitpid(helper, &status, 0), helper);
        // Called even when the file has gone already, so a failed check does not leave it behind
        // for the next round.
        RemoveZoluCommandFile(path);
        EXPECT_EQ(scope.CommandFiles(), 0u);
    }
}

}  // namespace
}  // namespace orvex::zol::internal
