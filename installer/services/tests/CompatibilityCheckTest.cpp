// The compatibility check: script verdicts, operating-system ranges and the version search with
// its analytics and telemetry maps, over products data loaded from tables.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "installer/app/ContextServices.h"
#include "installer/config/tests/ModuleLogCapture.h"
#include "installer/workflow/tests/WorkflowHarness.h"
#include "platform/js/JsContext.h"
#include "testing/fixtures/ServiceFixtures.h"
#include "testing/support/TempDir.h"

namespace {

using lumaris::testing::ProductsServiceFixture;
using lumaris::testing::ProductVersion;
using TextMap = CompatibilityCheck::TextMap;

// A script whose verdict is this JSON text.
std::string Verdict(const std::string& json) {
    // The text is pasted in as a JavaScript expression, so the rows may use bare keys and single
    // quotes; the script itself turns the object into the JSON text that the check reads.
    return "function checkCompatibility(client, hardware) { return JSON.stringify(" + json + "); }";
}

// An empty script adds no compatibilityCheckScript entry at all, which differs from an entry
// holding empty text. The range goes on the first platform entry, so a default ProductVersion must
// have at least one.
ProductVersion Version(const std::string& version, const std::string& script = "", const std::string& range = "") {
    ProductVersion v;
    v.version = version;
    if (!script.empty()) v.customEntries["compatibilityCheckScript"] = script;
    v.platforms[0].osRange = range;
    return v;
}

class Compatibility : public WorkflowTest {
protected:
    Compatibility() {
        Json::Value keys(Json::objectValue);
        // The searches below compare each version's range with this system: 13.0- excludes it,
        // while 12.6-12.6.1 just includes it.
        keys["osVersion"] = "12.6.1";
        profile_.Update(keys);
        ctx_->locale = "en_US";
        ProductsHostFacts facts;
        facts.locale = "en_US";
        facts.platformPriority = {"MACUNIVERSAL", "OSX10-64", "OSX10", "OSX"};
        ctx_->productsData->setHostFacts(facts);
    }
    // SearchTable calls this once per row and expects each load to replace the versions of the one
    // before: its last row loads an empty list and must find nothing. A refused document ends this
    // function but not the calling test.
    void Load(const std::vector<ProductVersion>& versions) {
        ASSERT_TRUE(ctx_->productsData->loadProductsResponse(ProductsServiceFixture::Document(versions)));
    }
    CompatibilityCheck& check() { return *ctx_->compatibilityCheck; }

    struct Search {
        // No expected result is -99, so a search that never assigned its result cannot pass.
        int result = -99;
        CompatibilityScriptResult record;
        std::string minimum;
        TextMap analytics;
        TextMap telemetry;
    };
    Search Run() {
        Search s;
        // The summary has to be read before the search, because the scripts receive it as their
        // second argument. A test that supplies a marker file must therefore write it before
        // calling Run.
        check().fetchHardwareSummary(true);
        s.result = check().getLatestApplicableVersion(s.record, s.minimum, s.analytics, s.telemetry);
        return s;
    }
};

}  // namespace

// Results are 0 for success, 1 for a warning, 3 for a failure that blocks, 5 for any other failure
// and 2 when no verdict can be read. The status is 0 for a warning, 1 for a failure and otherwise
// stays -1. Member names match in any letter case but values do not: 'SUCCESS' gives 2, though its
// failing list is still read. A success discards its list. Types are joined by a space and a
// comma, as in "ram ,gpu".
TEST_F(Compatibility, ScriptVerdictTable) {
    // Without a limit the "runs forever" row would never return; with it, the interrupted script
    // counts as one without a verdict, result 2.
    lumaris::platform::js::SetExecutionTimeLimit(0.2);
    struct Row {
        const char* name;
        std::string script;
        int result;
        int32_t status;
        std::vector<std::string> messages;
        std::string types;
    } rows[] = {
        {"success", Verdict("{checkResult: 'success', failingList: [{type: 'ram', message: 'm'}]}"), 0, -1, {}, ""},
        {"warn", Verdict("{checkResult: 'warn', failingList: [{type: 'ram', message: 'More memory'},"
                         " {type: 'gpu', message: 'Other GPU'}]}"),
         1, 0, {"More memory", "Other GPU"}, "ram ,gpu"},
        {"warn without list", Verdict("{checkResult: 'warn'}"), 1, 0, {}, ""},
        {"fail and block", Verdict("{checkResult: 'fail', action: 'block', failingList: [{type: 'os', message: 'x'}]}"),
         3, 1, {"x"}, "os"},
        {"fail without action", Verdict("{checkResult: 'fail'}"), 5, 1, {}, ""},
        {"fail with another action", Verdict("{checkResult: 'fail', action: 'skip'}"), 5, 1, {}, ""},
        {"member name in other case", Verdict("{CHECKRESULT: 'success'}"), 0, -1, {}, ""},
        {"value in capitals", Verdict("{checkResult: 'SUCCESS', failingList: [{type: 't', message: 'm'}]}"), 2, -1,
         {"m"}, "t"},
        {"not JSON", "function checkCompatibility() { return 'yes'; }", 2, -1, {}, ""},
        {"JSON but not an object", "function checkCompatibility() { return '[1]'; }", 2, -1, {}, ""},
        {"throws", "function checkCompatibility() { throw new Error('x'); }", 2, -1, {}, ""},
        {"empty script", "", 2, -1, {}, ""},
        {"runs forever", "function checkCompatibility() { for (;;) {} }", 2, -1, {}, ""},
    };
    for (const Row& r : rows) {
        CompatibilityScriptResult record;
        // The preset text shows whether a run overwrites types: a warning without a failing list
        // must leave it empty, not "stale".
        std::string types = "stale";
        EXPECT_EQ(check().runCompatibilityScript(r.script, record, types), r.result) << r.name;
        EXPECT_EQ(record.status, r.status) << r.name;
        EXPECT_EQ(record.messages, r.messages) << r.name;
        // For a success or an unreadable verdict the content of types is left open, unless the row
        // names some, as "value in capitals" does.
        if (r.result == 1 || r.result == 3 || r.result == 5 || !r.types.empty()) EXPECT_EQ(types, r.types) << r.name;
    }
    // The limit is set through a free function and not through the fixture, so it has to be put
    // back by hand or later tests would inherit the 0.2.
    lumaris::platform::js::SetExecutionTimeLimit(0);
}

// One matching range is enough, and an empty list matches every system. Both bounds are inclusive,
// an absent bound is open, and a range without "-" means exactly that version. The minimum is
// reported whether or not the system matches, and stays empty when the ranges have no lower bound.
// So -12.0 rejects 12.0.1, because 12.0 counts as 12.0.0, and yields no minimum.
TEST_F(Compatibility, OperatingSystemRangeTable) {
    struct Row {
        std::vector<std::string> ranges;
        const char* current;
        bool holds;
        std::string minimum;
    } rows[] = {
        {{}, "12.6.1", true, ""},
        {{"10.13-10.14", "11.0-"}, "12.6.1", true, "10.13"},
        {{"10.15-11.99"}, "12.6.1", false, "10.15"},
        {{"13.0-"}, "12.6.1", false, "13.0"},
        {{"-12.0"}, "11.6.0", true, ""},
        {{"-12.0"}, "12.0.1", false, ""},
        // Missing version parts count as 0.
        {{"11.0"}, "11.0.0", true, "11.0"},
        {{"11.0.0"}, "11.0.0", true, "11.0.0"},
        {{"11.0"}, "11.0.1", false, "11.0"},
        {{"10.15-11.0"}, "11.0.0", true, "10.15"},
        {{"", "12.6.1-12.6.1"}, "12.6.1", true, "12.6.1"},
    };
    for (const Row& r : rows) {
        std::string minimum;
        EXPECT_EQ(check().isOSVersionInRanges(r.ranges, r.current, minimum), r.holds) << r.current;
        EXPECT_EQ(minimum, r.minimum) << r.current;
    }
}

TEST_F(Compatibility, NewestTooNewForTheSystemThenScriptsDecide) {
    // The system is 12.6.1, so 26.0 fails on its range and supplies the minimum 13.0. The script
    // of 25.1 fails without the action 'block', which skips that version instead of ending the
    // search, and 25.0 is then accepted.
    Load({Version("26.0", "", "13.0-"), Version("25.1", Verdict("{checkResult: 'fail'}")),
          Version("25.0", Verdict("{checkResult: 'success'}"))});
    const Search s = Run();
    EXPECT_EQ(s.result, CompatibilityCheck::kPreviousInstallable);
    EXPECT_EQ(s.minimum, "13.0");
    EXPECT_EQ(s.record.status, -1);  // the skipping script's version was not the newest
    // The skip lists keep a comma after each entry. The failingParams key writes the version with
    // underscores, 25.1 as 25_1, and is present even when the script named no types.
    EXPECT_EQ(s.analytics, (TextMap{{"latestApplicableVersion", "26.0"},
                                    {"versionsSkippedDueToOSRange", "26.0,"},
                                    {"versionsSkippedDueToScript", "25.1,"},
                                    {"failingParams_25_1", ""},
                                    {"versionGettingInstalled", "25.0"}}));
    EXPECT_EQ(s.telemetry.at("qwi.latest_applicable_version"), "26.0");
    EXPECT_EQ(s.telemetry.at("qwi.versions_skipped_due_to_os_range"), "26.0,");
    EXPECT_EQ(s.telemetry.at("qwi.versions_skipped_due_to_script"), "25.1,");
    EXPECT_EQ(s.telemetry.at("qwi.version_getting_installed"), "25.0");
    // The error fields are filled although a version is installed, because versions were passed
    // over on the way.
    EXPECT_EQ(s.telemetry.at("event.error_type"), "yvm");
    EXPECT_EQ(s.telemetry.at("event.error_code"), "706");
    // The description puts script skips before range skips, whatever the order of the search, and
    // drops the trailing comma of the lists.
    EXPECT_EQ(s.telemetry.at("event.error_desc"),
              "VersionSkippedDueToScript:25.1 {{|}} VersionSkippedDueToOSRange:26.0 {{|}} ");
}

// Results are 0 when the newest usable version installs, 1 when nothing may be installed, 2 when
// an older version installs, and 3 or 4 when the newest or an older one installs with a warning.
// The record holds the newest version's script outcome, unless an older version warns: then that
// warning replaces it, as in "older permissive".
TEST_F(Compatibility, SearchTable) {
    const std::string warn = Verdict("{checkResult: 'warn', failingList: [{type: 'ram', message: 'Add memory'}]}");
    const std::string skip = Verdict("{checkResult: 'fail', failingList: [{type: 'gpu', message: 'No GPU'}]}");
    const std::string block = Verdict("{checkResult: 'fail', action: 'block', failingList: [{type: 'os', message: 'Old'}]}");
    // 4.0 is listed first but is disabled, so the search must neither count it as the latest
    // applicable version nor list it among the skipped ones.
    ProductVersion disabled = Version("4.0");
    disabled.customEntries["isVersionDisabled"] = "true";
    struct Row {
        const char* name;
        std::vector<ProductVersion> versions;
        int result;
        int32_t status;
        std::vector<std::string> messages;
        // The search reports a minimum when the system is too old for the newest version. For
        // 10.15-11.99 the system 12.6.1 is already past the range, so a newer system would not
        // help and the minimum stays empty.
        std::string minimum;
        TextMap expected;  // analytics
        std::string description;
    } rows[] = {
        {"newest permissive", {Version("3.0", warn), Version("2.0")}, 3, 0, {"Add memory"}, "",
         {{"latestApplicableVersion", "3.0"}, {"versionPermissive", "3.0"}, {"failingParams_3_0", "ram"}},
         "versionPermissive:3.0"},
        {"older permissive", {Version("3.0", skip), Version("2.0", warn)}, 4, 0, {"Add memory"}, "",
         {{"latestApplicableVersion", "3.0"}, {"versionsSkippedDueToScript", "3.0,"}, {"failingParams_3_0", "gpu"},
          {"versionPermissive", "2.0"}, {"failingParams_2_0", "ram"}},
         "versionPermissive:2.0 | VersionSkippedDueToScript:3.0 {{|}} "},
        {"newest blocks", {Version("3.0", block), Version("2.0")}, 1, 1, {"Old"}, "",
         {{"latestApplicableVersion", "3.0"}, {"versionBlocking", "3.0"}, {"failingParams_3_0", "os"}},
         "VersionBlocking:3.0 {{|}} "},
        {"newest skipped by script keeps its record", {Version("3.0", skip), Version("2.0")}, 2, 1, {"No GPU"}, "",
         {{"latestApplicableVersion", "3.0"}, {"versionsSkippedDueToScript", "3.0,"}, {"failingParams_3_0", "gpu"},
          {"versionGettingInstalled", "2.0"}},
         "VersionSkippedDueToScript:3.0 {{|}} "},
        {"script that throws installs", {Version("3.0", "function checkCompatibility() { throw 1; }")}, 0, -1, {}, "",
         {{"latestApplicableVersion", "3.0"}, {"executionError", "true"}, {"versionGettingInstalled", "3.0"}},
         "ExecutionError:3.0 {{|}} "},
        {"unusable first version is skipped silently", {disabled, Version("3.0")}, 0, -1, {}, "",
         {{"latestApplicableVersion", "3.0"}, {"versionGettingInstalled", "3.0"}}, ""},
        {"range between releases leaves the minimum", {Version("3.0", "", "10.15-11.99")}, 1, -1, {}, "",
         {{"latestApplicableVersion", "3.0"}, {"versionsSkippedDueToOSRange", "3.0,"}},
         "VersionSkippedDueToOSRange:3.0 {{|}} "},
        {"two-part range holds on the release", {Version("3.0", "", "12.6-12.6.1")}, 0, -1, {}, "",
         {{"latestApplicableVersion", "3.0"}, {"versionGettingInstalled", "3.0"}}, ""},
        {"no versions", {}, 0, -1, {}, "", {}, ""},
    };
    for (const Row& r : rows) {
        Load(r.versions);
        const Search s = Run();
        EXPECT_EQ(s.result, r.result) << r.name;
        EXPECT_EQ(s.record.status, r.status) << r.name;
        EXPECT_EQ(s.record.messages, r.messages) << r.name;
        EXPECT_EQ(s.minimum, r.minimum) << r.name;
        EXPECT_EQ(s.analytics, r.expected) << r.name;
        const auto desc = s.telemetry.find("event.error_desc");
        // A missing description and an empty one both satisfy a row that expects none.
        EXPECT_EQ(desc == s.telemetry.end() ? "" : desc->second, r.description) << r.name;
    }
}

TEST_F(Compatibility, ScriptReceivesClientInformationAndTheMarkerSummary) {
    const std::string folder = profile_.Home() + "/Library/Logs/Lumaris/OQW";
    lumaris::testing::MakeDirs(folder);
    // The escaped quotes, the backslash and the final newline are there to show that the file's
    // text reaches the script unchanged; parsing it and writing it out again could alter them.
    const std::string marker = "{\"ramInGB\":\"4\",\"note\":\"a \\\"quoted\\\" \\\\ text\"}\n";
    lumaris::testing::WriteFile(folder + "/HWCheckMarker.trace", marker);
    // The verdict depends on a value parsed from the hardware argument, and the failing list sends
    // both arguments back as messages. A blocked result thus proves that the summary was valid
    // JSON inside the script, and the record shows the exact text of each argument.
    Load({Version("3.0", "function checkCompatibility(client, hardware) {"
                         " var small = JSON.parse(hardware).ramInGB === '4';"
                         " return JSON.stringify({checkResult: small ? 'fail' : 'success', action: 'block',"
                         " failingList: [{type: 'client', message: client}, {type: 'hardware', message: hardware}]}); }")});
    const Search s = Run();
    EXPECT_EQ(s.result, CompatibilityCheck::kBlocked);
    // The client information, like the marker, ends with a newline that must survive the trip
    // through the script.
    EXPECT_EQ(s.record.messages,
              (std::vector<std::string>{"{\"context\":\"YVM\",\"locale\":\"en_US\"}\n", marker}));
    EXPECT_EQ(check().hardwareSummary(), marker);
}
