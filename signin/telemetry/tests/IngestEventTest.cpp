/*
 * Checks the JSON that an ingest event writes and the values that flow into it: timestamp, session
 * id, environment, language, project text and the identity held by the shared context. Tests open
 * a TelemetryScope, adjust options or context, then build a PlainEvent and call GetJson, which
 * fills the root and calls the event's own GetEventInfoJson for extra members. GetJson returns
 * false when neither a device id nor an auth id is known, though the data is filled in all the
 * same. The project setting, the submit guard and the context's profile handling are also tested
 * on their own.
 */
#include "signin/base/ZolLibFactory.h"
#include "signin/telemetry/ZolIngestEvent.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <stdexcept>

#include "signin/base/APIStatusResult.h"
#include "signin/base/GetZolProfileResult.h"
#include "signin/telemetry/tests/TelemetryScope.h"

namespace orvex::zol::internal {
namespace {

using signin_tests::MaskedJson;
using signin_tests::TelemetryOptions;
using signin_tests::TelemetryScope;

// The smallest concrete event: fixed kinds, one member of its own, and a call counter that shows
// GetJson runs the hook exactly once.
class PlainEvent : public ZolIngestEvent {
public:
    explicit PlainEvent(int32_t subType, std::string description = {}) : ZolIngestEvent(subType) {
        // With these values and subtype 101 the golden text shows workflow "Network Access",
        // subtype "response", type "info" and subcategory "GetTavProfile".
        SetWorkflowKind(3);
        SetMessageKind(1);
        SetType(0);
        SetErrorDescription(std::move(description));
    }
    int infoCalls = 0;

protected:
    void GetEventInfoJson(Json::Value& data) override {
        ++infoCalls;
        data["test.member"] = "v";
    }
};

// Compared as a whole, so an added, missing or renamed member fails the test. Values that change
// from run to run are masked. There is no event.user_guid, since no auth id is set here, and the
// description "x,y" appears as "x;y" because the comma is replaced.
constexpr const char* kGolden = R"({
	"data" : 
	{
		"env.com.name" : "Zol Library",
		"env.com.version" : "1.35.0.19",
		"event.category" : "DESKTOP",
		"event.count" : "1",
		"event.device_guid" : "D1",
		"event.dts_end" : "<masked>",
		"event.dts_start" : "<masked>",
		"event.error_desc" : "x;y",
		"event.guid" : "<masked>",
		"event.language" : "de_DE",
		"event.session_guid" : "<masked>",
		"event.subcategory" : "GetTavProfile",
		"event.subtype" : "response",
		"event.type" : "info",
		"event.workflow" : "Network Access",
		"source.device" : "<masked>",
		"source.name" : "app.one",
		"source.os_version" : "13.4.0",
		"source.platform" : "Mac-x86:64",
		"source.version" : "2.1",
		"test.member" : "v",
		"zol.qwd_device_id" : "{12345678-90ab-cdef-1234-567890abcdef}"
	},
	"environment" : "dev",
	"ingesttype" : "vantrel",
	"project" : "tormu-zek-dalifon",
	"time" : "<masked>"
})";

TEST(IngestEvent, GoldenJson) {
    TelemetryScope scope;
    // The first argument is the language the golden text expects in event.language.
    ZolLibFactory::GetInstance()->SetAppRuntimeConfig(std::make_shared<ZolAppRuntimeConfig>("de_DE", "", ""));
    PlainEvent event(101, "x,y");
    Json::Value root;
    EXPECT_TRUE(event.GetJson(root));
    EXPECT_EQ(event.infoCalls, 1);
    EXPECT_EQ(MaskedJson(root), kGolden);
    // Every data value is a JSON string.
    for (const auto& key : root["data"].getMemberNames()) EXPECT_TRUE(root["data"][key].isString()) << key;
}

TEST(IngestEvent, TimesAreOneLocalTimestamp) {
    TelemetryScope scope;
    PlainEvent event(101);
    Json::Value root;
    event.GetJson(root);
    const std::string time = root["time"].asString();
    // The pattern fixes the offset too, so it holds only while the local zone is at +0000.
    EXPECT_TRUE(std::regex_match(time, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}\+0000)"))) << time;
    // Start, end and top-level time must be the same string. Reading the clock separately for each
    // could give values a millisecond apart.
    EXPECT_EQ(root["data"]["event.dts_start"].asString(), time);
    EXPECT_EQ(root["data"]["event.dts_end"].asString(), time);
    EXPECT_EQ(event.GetTimestamp(), time);
    // A GUID in text form has 32 hex digits and four hyphens, without braces.
    EXPECT_EQ(root["data"]["event.guid"].asString().size(), 36u);
}

TEST(IngestEvent, OtherZonesCarryTheirOffset) {
    TelemetryScope scope;
    signin_tests::ZoneScope zone("UTC-1");  // POSIX sign: one hour east
    const std::string time = GetIngestTimestamp();
    EXPECT_TRUE(std::regex_match(time, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}\+0100)"))) << time;
}

TEST(IngestEvent, SessionIdIsCutAtTheFirstDot) {
    // Only the first dot matters, so "a.b.c" gives "a"; an id without a dot is sent whole, and an
    // empty one stays empty.
    const std::pair<const char*, const char*> cases[] = {
        {"Q7.1700000000123", "Q7"}, {"A1B2.1700000000000", "A1B2"}, {"A1B2", "A1B2"}, {"", ""}, {"a.b.c", "a"}};
    for (auto [given, sent] : cases) EXPECT_EQ(IngestSessionId(given), sent) << given;
    TelemetryScope scope;
    PlainEvent event(101);
    const std::string library = ZolLibFactory::GetSessionId();
    // Without a dot, find returns npos and substr keeps the whole id, so this expectation follows
    // the same rule for either form.
    EXPECT_EQ(event.GetSessionId(), library.substr(0, library.find('.')));
}

TEST(IngestEvent, UnconfiguredLibrary) {
    TelemetryOptions options;
    options.configured = false;
    options.workflowIdFile = false;
    TelemetryScope scope(options);
    PlainEvent event(101);
    Json::Value root;
    EXPECT_TRUE(event.GetJson(root));
    EXPECT_EQ(root["environment"], "unspecified");
    // Missing values are handled in two ways: the source members stay as empty strings and the
    // language falls back to "en_US", while the device id, description and user id below are left
    // out altogether.
    EXPECT_EQ(root["data"]["source.name"], "");
    EXPECT_EQ(root["data"]["source.version"], "");
    EXPECT_EQ(root["data"]["event.language"], "en_US");
    EXPECT_FALSE(root["data"].isMember("zol.qwd_device_id"));
    EXPECT_FALSE(root["data"].isMember("event.error_desc"));
    EXPECT_FALSE(root["data"].isMember("event.user_guid"));
    EXPECT_EQ(event.GetConfiguredClientId(), "");
    EXPECT_EQ(event.GetConfiguredScope(), "");
    // One GetJson call looks the environment up and logs the failed mapping once; 6 is the value
    // the unconfigured library reports.
    EXPECT_EQ(scope.LogLines("GetEnvironmentStr : Error - Environment: 6 Mapping Not Found").size(), 1u);
}

TEST(IngestEvent, IdentityCheck) {
    struct Case {
        std::string deviceId;
        std::string authJson;
        bool ok;
    };
    // Either id is enough; only the first row, with neither, is refused.
    const Case cases[] = {
        {"", "{}", false}, {"D1", "{}", true}, {"", R"({"authId":"U9"})", true}, {"D1", R"({"authId":"U9"})", true}};
    for (const auto& c : cases) {
        TelemetryOptions options;
        options.deviceId = c.deviceId;
        // A new scope for each row, opened after the device id is set in its options. The count of
        // log lines below also relies on starting afresh.
        TelemetryScope scope(options);
        // Set in every row, since "{}" also clears an id left in the context.
        ZolIngestContext::GetInstance()->SetAuthIdFromUserProfileJson(c.authJson);
        PlainEvent event(101);
        Json::Value root;
        EXPECT_EQ(event.GetJson(root), c.ok) << c.deviceId << c.authJson;
        // The data is written either way.
        EXPECT_EQ(event.infoCalls, 1);
        EXPECT_EQ(root["data"]["test.member"], "v");
        EXPECT_EQ(root["data"].isMember("event.device_guid"), !c.deviceId.empty());
        EXPECT_EQ(root["data"].isMember("event.user_guid"), c.authJson != "{}");
        // The error is logged once for the refused row and not at all for the others.
        EXPECT_EQ(scope.LogLines("InitEventJson : Error - EVENT Identity (User_id/Device_id) is EMPTY").size(),
                  c.ok ? 0u : 1u);
    }
}

TEST(IngestEvent, PrincipalProxyAndSpecialQueries) {
    TelemetryScope scope;
    const std::tuple<int32_t, bool, bool> cases[] = {
        {410, true, false}, {411, false, true}, {412, false, true}, {415, false, false}};
    // The two queries exclude each other: 410 is a principal read, 411 and 412 are both proxy
    // reads, and 415 is neither.
    for (auto [subType, principal, proxy] : cases) {
        PlainEvent event(subType);
        EXPECT_EQ(event.IsPrincipalReadEvent(), principal) << subType;
        EXPECT_EQ(event.IsProxyCredentialReadEvent(), proxy) << subType;
        // Special is a separate flag that starts false whatever the subtype is.
        EXPECT_FALSE(event.IsSpecial());
        event.SetSpecial(true);
        EXPECT_TRUE(event.IsSpecial());
    }
}

TEST(IngestEvent, AnExceptionInASubmitIsLoggedAndGoesNoFurther) {
    TelemetryScope scope;
    EXPECT_NO_THROW(RunSubmit("SubmitX", [] { throw std::runtime_error("boom"); }));
    // An int has no what(), so this needs a catch for everything; the log then says "unknown
    // exception".
    EXPECT_NO_THROW(RunSubmit("SubmitY", [] { throw 5; }));
    bool ran = false;
    RunSubmit("SubmitZ", [&] { ran = true; });
    EXPECT_TRUE(ran);
    EXPECT_EQ(scope.LogLines("SubmitX : Error - Ingest event dropped: boom").size(), 1u);
    EXPECT_EQ(scope.LogLines("SubmitY : Error - Ingest event dropped: unknown exception").size(), 1u);
    EXPECT_TRUE(scope.LogLines("SubmitZ").empty());
}

TEST(IngestProject, SettingWithBuiltInDefault) {
    TelemetryScope scope;
    EXPECT_EQ(IngestProjectText(), "tormu-zek-dalifon");
    const std::string file = scope.Log().Profile().Dir() + "/project";
    // The file ends with a newline that must not become part of the project text.
    std::ofstream(file) << "p-one-secret\n";
    Json::Value extra(Json::objectValue);
    extra["signinIngestProjectFile"] = file;
    // The changed setting applies to the very next call, with no restart in between.
    scope.Log().Profile().Update(extra);
    EXPECT_EQ(IngestProjectText(), "p-one-secret");
    PlainEvent event(101);
    Json::Value root;
    event.GetJson(root);
    EXPECT_EQ(root["project"], "p-one-secret");

    // A file that cannot be read leaves the default, and the line says why.
    const std::string link = scope.Log().Profile().Dir() + "/link";
    // The link leads to the readable file from above, so the refusal can come only from its being
    // a link.
    ASSERT_EQ(::symlink(file.c_str(), link.c_str()), 0);
    const std::pair<std::string, std::string> refused[] = {
        {scope.Log().Profile().Dir() + "/missing", "the default is used: No such file or directory"},
        {link, "the default is used: a link, which is never followed"},
    };
    for (const auto& [path, why] : refused) {
        extra["signinIngestProjectFile"] = path;
        scope.Log().Profile().Update(extra);
        EXPECT_EQ(IngestProjectText(), "tormu-zek-dalifon");
        // The path is part of the searched text, so each row finds its own line and not that of
        // the row before.
        const auto lines = scope.LogLines("IngestProjectText : Error - Cannot read the project file " + path);
        ASSERT_EQ(lines.size(), 1u) << path;
        EXPECT_NE(lines[0].find(why), std::string::npos) << lines[0];
    }
    // The text itself never reaches the log.
    EXPECT_TRUE(scope.LogLines("p-one-secret").empty());
    // The project text is kept out of the log even when it is the built-in default.
    EXPECT_TRUE(scope.LogLines("tormu-zek-dalifon").empty());
}

TEST(IngestContext, SetUserFromProfileResult) {
    TelemetryScope scope;
    auto* context = ZolIngestContext::GetInstance();
    // Wraps the profile JSON in a successful result with a payload, the form in which
    // SetUserFromProfile receives it.
    auto result = [](const std::string& json) {
        return APIStatusResult<GetZolProfileResult>(
            ZolStatusCode(0), std::make_shared<GetZolProfileResult>("", ZolProfileData(json, 0), std::error_code()));
    };
    // A JSON object without authId clears the id, as "{}" and {"other":"x"} show. Text that is
    // empty, does not parse, is not an object or holds a number as authId leaves "U1" in place.
    struct Case {
        std::string json;
        std::string authId;
    };
    // Each row starts from authId "U1".
    const Case cases[] = {{R"({"authId":"U9"})", "U9"}, {"{}", ""},         {"[1,2]", "U1"},
                          {"not json", "U1"},           {"", "U1"},         {R"({"authId":5})", "U1"},
                          {R"({"other":"x"})", ""}};
    for (const auto& c : cases) {
        // Put back for each row, because a row that clears or changes the id would otherwise
        // decide what the next one starts with.
        context->SetAuthIdFromUserProfileJson(R"({"authId":"U1"})");
        context->SetUserFromProfile(result(c.json));
        EXPECT_EQ(context->GetAuthId(), c.authId) << c.json;
    }
    context->SetAuthIdFromUserProfileJson(R"({"authId":"U1"})");
    // A result with status 0 but no payload carries no profile, so the id stays.
    context->SetUserFromProfile(APIStatusResult<GetZolProfileResult>(ZolStatusCode(0)));
    EXPECT_EQ(context->GetAuthId(), "U1");
}

}  // namespace
}  // namespace orvex::zol::internal
