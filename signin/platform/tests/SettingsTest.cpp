/*
 * Checks how OSUtils reads device settings from property lists laid out below a test profile's
 * root. A case writes its files with Put while a LogScope is alive, calls OSUtils, then compares
 * the return code, the output value and the lines in the scope's default log. The cases cover the
 * order of the sources, the conversion of values, malformed content and the choice of home folder.
 * The scope has to exist before the files are written, because its profile supplies the root they
 * go under.
 */
#include <gtest/gtest.h>

#include "signin/platform/FeatureFlags.h"
#include "signin/platform/OSUtils.h"
#include "signin/platform/ZolTelemetryRecorder.h"
#include "signin/platform/tests/LogScope.h"
#include "testing/support/TempDir.h"
#include "testing/support/JsonText.h"

using lumaris::testing::MakeDirs;
using lumaris::testing::WriteFile;
using namespace orvex::zol::internal;
using signin_tests::LinesWith;
using signin_tests::LogScope;

namespace {

const char* kMachine = "/Library/Preferences/com.orvex.ZOL.AuthInfo.plist";
// The extension is doubled here: the preferences store reads its own file, distinct from kMachine,
// so the two sources can be present or missing independently.
const char* kStore = "/Library/Preferences/com.orvex.ZOL.AuthInfo.plist.plist";
const char* kManaged = "/Library/Managed Preferences/com.orvex.ZOL.AuthInfo.plist";

std::string Plist(const std::string& body) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">" + body + "</plist>\n";
}

// The parameters sit one level down, under the AuthInfo key; the reader hands back the inner
// members directly, as params["who"] shows.
std::string AuthInfo(const std::string& entries) {
    return Plist("<dict><key>AuthInfo</key><dict>" + entries + "</dict></dict>");
}

// Maps a Mac path into the profile and makes its parent folders first. macPath must start with a
// slash: it is joined to the root as it is, and the last slash marks where the folder part ends.
void Put(LogScope& scope, const std::string& macPath, const std::string& text) {
    const std::string path = scope.Profile().Root() + macPath;
    MakeDirs(path.substr(0, path.rfind('/')));
    WriteFile(path, text);
}

// True for exactly one match, so a line logged twice fails just like a missing one. The quotes
// around the text pin the whole description, so "status 1" cannot match a longer status.
bool Logged(LogScope& scope, const std::string& line) {
    return LinesWith(scope.DefaultLog(), "Description=\"" + line + "\"").size() == 1;
}

}  // namespace

TEST(DeviceSettings, AuthInfoSourcesInOrder) {
    struct Case {
        const char* name;
        const char* machine;  // the "who" value in each source, or null for no file
        const char* store;
        const char* managed;
        const char* expected;  // null: none found
    } cases[] = {
        {"machine file first", "machine", "store", "managed", "machine"},
        {"then the preferences store", nullptr, "store", "managed", "store"},
        {"then the managed file", nullptr, nullptr, "managed", "managed"},
        {"a malformed machine file counts as missing", "<broken", nullptr, "managed", "managed"},
        {"none", nullptr, nullptr, nullptr, nullptr},
    };
    for (const auto& c : cases) {
        // A new scope per case gives an empty profile; files left from the case before would
        // otherwise win over the later sources.
        LogScope scope;
        // Null writes no file at all, while "<broken" writes XML with unclosed elements, so absent
        // and unparsable are tested apart.
        auto put = [&](const char* path, const char* who) {
            if (who == nullptr) return;
            Put(scope, path,
                std::string(who) == "<broken"
                    ? "<plist><dict>"
                    : AuthInfo("<key>who</key><string>" + std::string(who) + "</string>"));
        };
        put(kMachine, c.machine);
        put(kStore, c.store);
        put(kManaged, c.managed);
        Json::Value params;
        EXPECT_EQ(OSUtils::GetTavAuthInfoParamsFromDevice(params), c.expected ? 0 : 1) << c.name;
        if (c.expected) {
            EXPECT_EQ(params["who"].asString(), c.expected) << c.name;
        } else {
            // With no source found the output stays null instead of turning into an empty object.
            // The log must then show a status for each of the three sources as well as the final
            // one.
            EXPECT_TRUE(params.isNull()) << c.name;
            for (const char* line :
                 {"GetTavAuthInfoParamsFromDevice: plist read from Preferences folder finished with status 1",
                  "GetTavAuthInfoParamsFromDevice: Preferences API read finished with status 1",
                  "GetTavAuthInfoParamsFromDevice: plist read from Managed Preferences folder finished with "
                  "status 1",
                  "GetTavAuthInfoParamsFromDevice: finished with status 1"})
                EXPECT_TRUE(Logged(scope, line)) << line;
        }
    }
}

// Booleans become 1 and 0, 99999999999 is clamped to 2147483647, the largest 32-bit integer, and
// 3.7 is cut to 3. The date and the nested dictionary are left out with a log line each, and the
// read still returns 0.
TEST(DeviceSettings, AuthInfoValueTypes) {
    LogScope scope;
    Put(scope, kMachine,
        AuthInfo("<key>s</key><string>alice@example.test</string><key>t</key><true/><key>f</key><false/>"
                 "<key>n</key><integer>42</integer><key>big</key><integer>99999999999</integer>"
                 "<key>r</key><real>3.7</real><key>a</key><array><string>x</string><string>y</string></array>"
                 "<key>d</key><date>2024-05-01T12:00:00Z</date><key>nested</key><dict/>"));
    Json::Value params;
    EXPECT_EQ(OSUtils::GetTavAuthInfoParamsFromDevice(params), 0);
    EXPECT_EQ(lumaris::testing::CompactJson(params),
              "{\"a\":[\"x\",\"y\"],\"big\":2147483647,\"f\":0,\"n\":42,\"r\":3,\"s\":\"alice@example.test\","
              "\"t\":1}");
    EXPECT_EQ(LinesWith(scope.DefaultLog(),
                        "Description=\"GetTavAuthInfoParamsFromDevice: unsupported type of auth param\"")
                  .size(),
              2u);  // the date and the dictionary
    EXPECT_TRUE(Logged(scope, "GetTavAuthInfoParamsFromDevice: finished with status 0"));
}

// Unlike an unsupported type, a wrong shape ends the read with status 1: either AuthInfo is not a
// dictionary, or an array holds something other than strings. In the second case "a" has been
// copied before "b" fails, and it stays in params, so a caller must not take a non-null value as
// success.
TEST(DeviceSettings, AuthInfoOfTheWrongShapeIsReported) {
    struct Case {
        const char* body;
        const char* kept;  // members copied before the failure
    } cases[] = {
        {"<string>not a dictionary</string>", "null"},
        {"<dict><key>a</key><string>x</string><key>b</key><array><integer>1</integer></array></dict>",
         "{\"a\":\"x\"}"},
    };
    for (const auto& c : cases) {
        LogScope scope;
        // The recorded events outlive a scope, so they are cleared to make the count of one below
        // belong to this case.
        ClearRecordedStorageEvents();
        Put(scope, kMachine, Plist(std::string("<dict><key>AuthInfo</key>") + c.body + "</dict>"));
        Json::Value params;
        EXPECT_EQ(OSUtils::GetTavAuthInfoParamsFromDevice(params), 1);
        EXPECT_EQ(lumaris::testing::CompactJson(params), c.kept);
        auto events = RecordedStorageEvents();
        // ASSERT, because the lines below index the first event.
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].subType, 445);
        EXPECT_EQ(events[0].status, 706);
        EXPECT_EQ(events[0].osErrorText, "-1");
        EXPECT_EQ(events[0].type, -1);
        EXPECT_EQ(LinesWith(scope.DefaultLog(),
                            "GetTavAuthInfoParamsFromDevice: Exception retrieving business auth params: ")
                      .size(),
                  1u);
        EXPECT_TRUE(Logged(scope, "GetTavAuthInfoParamsFromDevice: finished with status 1"));
    }
}

TEST(DeviceSettings, LibrarySettings) {
    struct Case {
        const char* entry;  // null: no file
        // Zero in each case here, even for a missing file or a string: what could not be read
        // shows as an empty value, not as an error code.
        int32_t result;
        const char* value;
        bool enabled;
    } cases[] = {
        {"<true/>", 0, "1", true},
        {"<integer>1</integer>", 0, "1", true},
        {"<integer>2</integer>", 0, "2", false},
        {"<false/>", 0, "0", false},
        {"<string>1</string>", 0, "", false},
        {nullptr, 0, "", false},
    };
    for (const auto& c : cases) {
        LogScope scope;
        if (c.entry)
            Put(scope, "/Library/Preferences/com.orvex.ZOL.Config.plist",
                Plist(std::string("<dict><key>EnableExternalBrowserAuth</key>") + c.entry + "</dict>"));
        // Starts non-empty so that the cases expecting an empty value prove the output is
        // overwritten.
        std::string value = "stale";
        EXPECT_EQ(OSUtils::GetConfigValueFromRegOrPlist(EnableExternalBrowserAuth, value), c.result);
        EXPECT_EQ(value, c.value);
        // The switch is on for the value "1" alone: true and the integer 1 both read as "1", while
        // 2 is a valid value that leaves it off.
        EXPECT_EQ(OSUtils::IsExternalBrowserAuthEnabled(), c.enabled) << (c.entry ? c.entry : "no file");
        // No case writes this setting, so it reads as empty and off. The call also adds a log
        // line, which the count below relies on.
        EXPECT_FALSE(OSUtils::IsConfigSettingEnabled(LoggingBoostFileLimits));
        // Once for the value, once for the switch (and the other setting's line when the value is empty).
        EXPECT_EQ(LinesWith(scope.DefaultLog(),
                            std::string(
                                "Description=\"GetConfigValueFromRegOrPlist: finished with status 0 value:") +
                                c.value + "\"")
                      .size(),
                  *c.value ? 2u : 3u);
    }
}

TEST(DeviceSettings, SyncAuthInTheProcessUsersHome) {
    struct Case {
        const char* body;  // null: no file
        int32_t result;
        bool enabled;
    } cases[] = {
        {"<dict><key>SyncAuth</key><true/></dict>", 0, true},
        {"<dict><key>SyncAuth</key><false/></dict>", 0, false},
        {"<dict><key>Other</key><true/></dict>", 1, false},
        {"<dict><key>SyncAuth</key><string>yes</string></dict>", 1, false},
        {nullptr, 1, false},
    };
    for (const auto& c : cases) {
        // Declared before the scope, so the process's home folder is still there when the scope is
        // destroyed.
        lumaris::testing::TempDir self;
        Json::Value extra(Json::objectValue);
        extra["processHome"] = self.Path();
        LogScope scope(extra);
        // The console user's file does not count.
        Put(scope, "/Users/alice/Library/Preferences/com.orvex.ZOLPrefs.plist",
            Plist("<dict><key>SyncAuth</key><true/></dict>"));
        if (c.body) {
            MakeDirs(self.Path() + "/Library/Preferences");
            WriteFile(self.Path() + "/Library/Preferences/com.orvex.ZOLPrefs.plist", Plist(c.body));
        }
        // Starting from the opposite of the expected value shows that the flag is written in each
        // case, also when the result is 1 and it must come back false.
        bool enabled = !c.enabled;
        EXPECT_EQ(OSUtils::IsSyncAuthEnabled(enabled), c.result) << (c.body ? c.body : "no file");
        EXPECT_EQ(enabled, c.enabled);
    }
}
