/*
 * Checks opening a URL, reading the system version and the ARM query against a profile that
 * supplies the values and tools they use. For URLs, a small shell script takes the place of
 * xdg-open and writes its arguments to a file in the profile's directory, which the test then
 * compares with the expected text. The version test builds a new profile for each row.
 */
#include "foundation/PlatformUtils.h"

#include <gtest/gtest.h>
#include <json/value.h>
#include <sys/stat.h>

#include <map>

#include "foundation/UrlArguments.h"
#include "testing/support/ProfileScope.h"
#include "testing/support/TesterAtConsole.h"

using lumaris::testing::ProfileScope;
using lumaris::testing::ReadFile;
using lumaris::testing::WriteFile;

namespace {

// A URL opener that records its arguments, one per line, and exits with the given status.
std::string RecordingOpener(const ProfileScope& profile, int status) {
    // Each argument ends up on a line of its own, so a URL split at a blank would show as several
    // lines. The script appends, so a second start would show as well; the caller has to delete
    // the file between runs.
    const std::string script = profile.Dir() + "/opener.sh";
    WriteFile(script, "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + profile.Dir() + "/opened'\nexit " +
                          std::to_string(status) + "\n");
    ::chmod(script.c_str(), 0755);
    return script;
}

}  // namespace

TEST(PlatformUtils, OpenURLInBrowserHandsOneArgumentToTheOpener) {
    ProfileScope profile;
    Json::Value tools(Json::objectValue);
    tools["xdg-open"] = RecordingOpener(profile, 0);
    Json::Value extra(Json::objectValue);
    extra["tools"] = tools;
    extra["consoleUser"] = lumaris::testing::ConsoleUserIsTester();
    profile.Update(extra);

    struct Row {
        const char* name;
        std::string url;
        bool tracking;
        bool ok;
        std::string opened;  // what the opener received; empty: not started
    };
    const std::string withQuery = "https://example.test/page?a=1#top";
    // Tracking adds mv and mv2 to the URL, and the row with a query takes its expected text from
    // AppendQueryParameters. Quotes, blanks and $( ) must arrive unchanged, which shows that no
    // shell interprets the URL. An empty URL is refused even with tracking, so the parameters
    // alone are never opened.
    const Row rows[] = {
        {"plain", "https://example.test/page", false, true, "https://example.test/page"},
        {"tracking", "https://example.test/page", true, true,
         "https://example.test/page?mv=product&mv2=oqwx"},
        {"tracking after a query", withQuery, true, true,
         OOBEUtils::AppendQueryParameters(withQuery, {{"mv", "product"}, {"mv2", "oqwx"}})},
        {"text with blanks and quotes", "https://example.test/a b';$(touch x)", false, true,
         "https://example.test/a b';$(touch x)"},
        {"empty", "", false, false, ""},
        {"empty with tracking", "", true, false, ""},
        {"an option, not a URL", "--help", false, false, ""},
        {"no scheme", "example.test/page", false, false, ""},
        {"line end", "https://example.test/\nsecond", false, false, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::remove((profile.Dir() + "/opened").c_str());
        EXPECT_EQ(OOBEUtils::OpenURLInBrowser(row.url, row.tracking), row.ok);
        std::string opened;
        try {
            opened = ReadFile(profile.Dir() + "/opened");
        } catch (...) {
        }
        // When the opener was not started there is no file, the read throws and opened stays
        // empty, which is what the refused rows expect.
        EXPECT_EQ(opened, row.opened.empty() ? "" : row.opened + "\n");
    }
}

TEST(PlatformUtils, OpenURLInBrowserReportsARefusal) {
    ProfileScope profile;
    Json::Value tools(Json::objectValue);
    tools["xdg-open"] = RecordingOpener(profile, 3);
    Json::Value extra(Json::objectValue);
    extra["tools"] = tools;
    profile.Update(extra);
    EXPECT_FALSE(OOBEUtils::OpenURLInBrowser("https://example.test/", false));
    tools["xdg-open"] = profile.Dir() + "/no-such-opener";
    // The earlier assignment copied tools into extra, so a change to tools has to be assigned
    // again before the update.
    extra["tools"] = tools;
    profile.Update(extra);
    EXPECT_FALSE(OOBEUtils::OpenURLInBrowser("https://example.test/", false));
}

TEST(PlatformUtils, OSVersionString) {
    struct Row {
        const char* osVersion;
        const char* architecture;
        bool withBitness;
        bool ok;
        const char* out;
    };
    // Missing parts of the version are filled with zeros: "13" on arm64 gives "13.0.0:64". Of the
    // architectures here, only i386 gives 32.
    const Row rows[] = {
        {"12.6.1", "x86_64", false, true, "12.6.1"},
        {"12.6.1", "x86_64", true, true, "12.6.1:64"},
        {"10.4", "i386", true, true, "10.4.0:32"},
        {"13", "arm64", true, true, "13.0.0:64"},
        {"not a version", "x86_64", true, false, "unchanged"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.osVersion);
        Json::Value extra(Json::objectValue);
        extra["osVersion"] = row.osVersion;
        extra["architecture"] = row.architecture;
        ProfileScope profile(extra);
        // Stays in place when the version cannot be parsed, which shows that the output is not
        // touched on failure.
        std::string out = "unchanged";
        EXPECT_EQ(OOBEUtils::GetOSVersionString(out, row.withBitness), row.ok);
        EXPECT_EQ(out, row.out);
    }
}

TEST(PlatformUtils, ARMHardwareIsAlwaysReported) {
    Json::Value extra(Json::objectValue);
    extra["translated"] = false;
    ProfileScope profile(extra);
    EXPECT_TRUE(OOBEUtils::IsARMHardware());
}
