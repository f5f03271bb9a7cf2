/*
 * Checks the events that network calls and sign-in workflows put into the telemetry queue. A
 * Submit call is either dropped by a filter, counted as a success in ZolIngestSuccessCounter, or
 * queued as one event; a summary call later turns a taken count into a single info event. The
 * tests then drain the queue and compare JSON members. Queue and counter are reached through
 * static calls, so a test that submits opens a TelemetryScope first.
 */
#include <gtest/gtest.h>

#include "signin/telemetry/ZolNetworkEvents.h"
#include "signin/telemetry/ZolWorkflowEvents.h"
#include "signin/telemetry/tests/TelemetryScope.h"

namespace orvex::zol::internal {
namespace {

using signin_tests::MaskedJson;
using signin_tests::TakeWrittenEvents;
using signin_tests::TelemetryScope;

// The comparison is on the whole text, so tabs, spacing and key order count; JsonCpp keeps object
// members sorted by name. Values that cannot be fixed in advance, such as times and guids, appear
// as masked.
constexpr const char* kNetworkGolden = R"({
	"data" : 
	{
		"env.api.name" : "/ims/profile/v1",
		"env.com.name" : "Zol Library",
		"env.com.version" : "1.35.0.19",
		"event.category" : "DESKTOP",
		"event.context_guid" : "ctx-1",
		"event.count" : "1",
		"event.device_guid" : "D1",
		"event.dts_end" : "<masked>",
		"event.dts_start" : "<masked>",
		"event.error_code" : "104",
		"event.error_desc" : "HttpResponse:401 ResponseError: invalid_token; expired",
		"event.guid" : "<masked>",
		"event.language" : "en_US",
		"event.session_guid" : "<masked>",
		"event.subcategory" : "GetTavProfile",
		"event.subtype" : "response",
		"event.type" : "error",
		"event.workflow" : "Network Access",
		"source.client_id" : "c1",
		"source.device" : "<masked>",
		"source.name" : "app.one",
		"source.os_version" : "13.4.0",
		"source.platform" : "Mac-x86:64",
		"source.version" : "2.1",
		"user.service_code" : "openid|profile",
		"zol.os_error_code" : "-1004",
		"zol.qwd_device_id" : "{12345678-90ab-cdef-1234-567890abcdef}"
	},
	"environment" : "dev",
	"ingesttype" : "vantrel",
	"project" : "tormu-zek-dalifon",
	"time" : "<masked>"
})";

TEST(NetworkEvents, FailureGoldenJsonAndLogLine) {
    TelemetryScope scope;
    // 104 becomes event.error_code, 401 and the text are joined in event.error_desc, and -1004
    // goes to zol.os_error_code. Commas are replaced on the way, by a bar in the scope list and by
    // a semicolon in the error text. The last argument marks a failure; with false the call would
    // just be counted.
    SubmitZolNetworkIngestEventForTavResponse(101, "c1", "openid,profile", 104, 401, "invalid_token, expired", -1004,
                                              "/ims/profile/v1", "ctx-1", true);
    auto events = TakeWrittenEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_TRUE(events[0].ok);
    EXPECT_EQ(MaskedJson(events[0].root), kNetworkGolden);
    const std::string guid = events[0].root["data"]["event.guid"].asString();
    EXPECT_EQ(scope.LogLines("GetEventInfoJson : Error - Ingest Guid:" + guid +
                             " SubCategory:GetTavProfile StatusCode:104 OsErrorCode:-1004")
                  .size(),
              1u);
}

TEST(NetworkEvents, LongErrorTextArrivesWhole) {
    TelemetryScope scope;
    // The text holds no comma, so nothing in it is replaced and it has to come back unchanged
    // behind the prefix.
    const std::string text(6000, 'e');
    SubmitZolNetworkIngestEventWithDetails(100, "c", "s", 315, 503, text, 0, "/p", "", -1);
    auto events = TakeWrittenEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].root["data"]["event.error_desc"], "HttpResponse:503 ResponseError: " + text);
}

TEST(NetworkEvents, SuccessIsCountedAndSummarised) {
    TelemetryScope scope;
    for (int i = 0; i < 4; ++i) SubmitZolNetworkIngestEventForTavResponse(101, "c", "s", 0, 200, "", 0, "/p", "", false);
    EXPECT_TRUE(TakeWrittenEvents().empty());
    auto* counter = ZolIngestSuccessCounter::GetInstance();
    // The counter keeps a kind next to the count of a sub-type. Network successes carry 3; the
    // other tests see 2 for workflows and 4 for storage.
    EXPECT_EQ(counter->GetKind(101), 3);
    // Taking the count also resets it, so the result has to be kept for the summary call; a second
    // take would give 0.
    const uint64_t count = counter->TakeCount(101);
    EXPECT_EQ(count, 4u);
    SubmitZolNetworkSummaryEvent(101, count);
    auto events = TakeWrittenEvents();
    ASSERT_EQ(events.size(), 1u);
    const Json::Value& data = events[0].root["data"];
    EXPECT_EQ(data["event.type"], "info");
    EXPECT_EQ(data["event.count"], "4");
    EXPECT_EQ(data["event.error_desc"], "HttpResponse:200 ResponseError: ");
    // The calls passed client c and scope s, but the summary is handed just a sub-type and a
    // count, so neither can appear here.
    EXPECT_EQ(data["source.client_id"], "zol_refapp1");
    EXPECT_EQ(data["user.service_code"], "openid|OrvexID");
    EXPECT_EQ(data["event.error_code"], "0");
    // Info events write no error line.
    EXPECT_TRUE(scope.LogLines("GetEventInfoJson : Error").empty());
}

TEST(NetworkEvents, FilteredOrStoppedSendsNothing) {
    TelemetryScope scope;
    // This is marked as a failure too, but its OS error -25299 filters it out; the storage tests
    // show the same for -25299 and -25300.
    SubmitZolNetworkIngestEventForTavResponse(100, "c", "s", 104, 401, "x", -25299, "/p", "", true);
    SubmitZolNetworkSummaryEvent(1, 3);  // sub-type 1 with status 0 is filtered
    EXPECT_TRUE(TakeWrittenEvents().empty());
    // Shutdown comes after the filter checks, since an empty queue proves nothing about the filter
    // once the manager has stopped. From here on failures are not queued and successes are not
    // counted.
    ZolIngestManager::Shutdown();
    SubmitZolNetworkIngestEventForTavResponse(100, "c", "s", 104, 401, "x", 5, "/p", "", true);
    SubmitZolNetworkIngestEventForTavResponse(100, "c", "s", 0, 200, "", 0, "/p", "", false);
    EXPECT_TRUE(TakeWrittenEvents().empty());
    EXPECT_EQ(ZolIngestSuccessCounter::GetInstance()->TakeCount(100), 0u);
}

// The names cross over on their way into the event: id becomes content.name, instanceId becomes
// content.id, type becomes content.category, entryUrl becomes content.action and interceptUrl
// becomes zol.destination_url.
constexpr const char* kWorkflowJson = R"({"type":"signin","id":"wf-1","instanceId":"inst-9","version":"1",
    "entryUrl":"https://127.0.0.1/entry","interceptUrl":"https://127.0.0.1/done",
    "maxDimensions":{"width":1024,"height":768}})";

constexpr const char* kWorkflowGolden = R"({
	"data" : 
	{
		"content.action" : "https://127.0.0.1/entry",
		"content.category" : "signin",
		"content.id" : "inst-9",
		"content.name" : "wf-1",
		"content.size" : " Max:[1024x768]",
		"env.com.name" : "Zol Library",
		"env.com.version" : "1.35.0.19",
		"event.category" : "DESKTOP",
		"event.count" : "1",
		"event.device_guid" : "D1",
		"event.dts_end" : "<masked>",
		"event.dts_start" : "<masked>",
		"event.error_code" : "7",
		"event.error_desc" : "page;load",
		"event.error_type" : "RESPONSE_PROVISIONAL",
		"event.guid" : "<masked>",
		"event.language" : "en_US",
		"event.session_guid" : "<masked>",
		"event.subcategory" : "WorkflowLoad",
		"event.subtype" : "notifcation",
		"event.type" : "error",
		"event.user_agent" : "<masked>",
		"event.value" : "Subsequent",
		"event.workflow" : "Workflow Notification",
		"source.client_id" : "zol_refapp1",
		"source.device" : "<masked>",
		"source.name" : "app.one",
		"source.os_version" : "13.4.0",
		"source.platform" : "Mac-x86:64",
		"source.version" : "2.1",
		"user.service_code" : "openid|OrvexID",
		"zol.destination_url" : "https://127.0.0.1/done",
		"zol.os_error_code" : "-1009",
		"zol.qwd_device_id" : "{12345678-90ab-cdef-1234-567890abcdef}"
	},
	"environment" : "dev",
	"ingesttype" : "vantrel",
	"project" : "tormu-zek-dalifon",
	"time" : "<masked>"
})";

TEST(WorkflowEvents, ForWorkflowGoldenJson) {
    TelemetryScope scope;
    SubmitZolWorkflowIngestEventForWorkflow(8, 7, "-1009", "page,load", kWorkflowJson, false);
    auto events = TakeWrittenEvents();
    ASSERT_EQ(events.size(), 1u);
    Json::Value root = events[0].root;
    const std::string agent = root["data"]["event.user_agent"].asString();
    // rfind with position 0 is a prefix test; the rest of the agent text is not pinned. MaskedJson
    // leaves this member alone, as agent/1 in the storage golden text shows, so it is masked by
    // hand in a copy.
    EXPECT_EQ(agent.rfind("WK-", 0), 0u) << agent;
    root["data"]["event.user_agent"] = "<masked>";
    EXPECT_EQ(MaskedJson(root), kWorkflowGolden);
    EXPECT_EQ(scope.LogLines(" SubCategory:WorkflowLoad StatusCode:7 OsErrorCode:-1009").size(), 1u);
}

TEST(WorkflowEvents, ForWorkflowStatusChoosesTypeAndOsError) {
    TelemetryScope scope;
    struct Case {
        int32_t status;
        std::string workflow;
        const char* type;
        const char* osError;
        const char* name;
    };
    // Status 0 makes an info event and turns the OS error into 0 even though E5 is passed; status
    // 7 makes an error event and keeps E5. A workflow text that is empty or not JSON does not stop
    // the event, it leaves content.name empty.
    const Case cases[] = {{0, kWorkflowJson, "info", "0", "wf-1"},
                          {7, kWorkflowJson, "error", "E5", "wf-1"},
                          {0, "not json", "info", "0", ""},
                          {7, "", "error", "E5", ""}};
    for (const auto& c : cases) {
        SubmitZolWorkflowIngestEventForWorkflow(8, c.status, "E5", "", c.workflow, false);
        auto events = TakeWrittenEvents();
        ASSERT_EQ(events.size(), 1u) << c.workflow;
        const Json::Value& data = events[0].root["data"];
        EXPECT_EQ(data["event.type"], c.type);
        EXPECT_EQ(data["zol.os_error_code"], c.osError);
        EXPECT_EQ(data["content.name"], c.name);
        for (const char* key : {"content.id", "content.category", "content.action", "zol.destination_url",
                                "content.size"})
            EXPECT_TRUE(data.isMember(key)) << key;
        EXPECT_EQ(data["event.value"], "Subsequent");
        EXPECT_EQ(data["event.error_type"], "RESPONSE_PROVISIONAL");
    }
}

TEST(WorkflowEvents, DimensionsTexts) {
    struct Case {
        const char* dimensions;
        const char* text;
    };
    // The Min and Max parts each bring their own leading space and the Init part has none. So Max
    // alone starts with a blank, Init alone does not, and without dimensions the text is empty.
    const Case cases[] = {
        {R"("initialDimensions":{"width":800,"height":600},"minDimensions":{"width":400,"height":300},
            "maxDimensions":{"width":1600,"height":1200})",
         "Init:[800x600] Min:[400x300] Max:[1600x1200]"},
        {R"("maxDimensions":{"width":1024,"height":768})", " Max:[1024x768]"},
        {R"("minDimensions":{"width":400,"height":300})", " Min:[400x300]"},
        {R"("initialDimensions":{"width":1,"height":2})", "Init:[1x2]"},
        {R"("x":1)", ""}};
    for (const auto& c : cases) {
        bool ok = true;
        auto entity = WorkflowEntity::FromJson(std::string(R"({"id":"w",)") + c.dimensions + "}", ok);
        ASSERT_TRUE(entity) << c.dimensions;
        EXPECT_EQ(WorkflowDimensionsText(*entity), c.text);
    }
}

TEST(WorkflowEvents, WithDimensionsNeedsAWorkflowAndTakesTheProfileCode) {
    TelemetryScope scope;
    // The envelope status is 0 and the payload's code is 239, so the status in the event shows
    // which of them was used.
    auto result = APIStatusResult<GetZolProfileResult>(
        ZolStatusCode(0),
        std::make_shared<GetZolProfileResult>("", ZolProfileData(), std::error_code(239, std::generic_category())));
    // Unlike the ForWorkflow form, this one sends nothing when the workflow is empty or cannot be
    // parsed.
    SubmitZolWorkflowIngestEventWithDimensions(8, "not json", result, -1, "", false);
    SubmitZolWorkflowIngestEventWithDimensions(8, "", result, -1, "", false);
    EXPECT_TRUE(TakeWrittenEvents().empty());

    struct Case {
        bool payload;
        int32_t type;
        const char* status;
    };
    // The payload's code reaches the event with type -1, giving 239. Type 0 gives 0 despite the
    // payload, and without a payload the status is 0 even for type -1.
    const Case cases[] = {{true, -1, "239"}, {true, 0, "0"}, {false, -1, "0"}};
    for (const auto& c : cases) {
        SubmitZolWorkflowIngestEventWithDimensions(
            8, kWorkflowJson, c.payload ? result : APIStatusResult<GetZolProfileResult>(ZolStatusCode(0)), c.type,
            "d", true);
        // The event objects themselves are taken, since IsSpecial is asked of the event and not of
        // its JSON. It reflects the last argument above, which is true.
        auto events = ZolIngestManager::TakeEvents();
        ASSERT_EQ(events.size(), 1u);
        EXPECT_TRUE(events[0]->IsSpecial());
        Json::Value root;
        events[0]->GetJson(root);
        EXPECT_EQ(root["data"]["event.error_code"], c.status);
        EXPECT_EQ(root["data"]["zol.os_error_code"], "");
        EXPECT_EQ(root["data"]["content.size"], " Max:[1024x768]");
        EXPECT_EQ(root["data"]["zol.destination_url"], "https://127.0.0.1/done");
    }
}

TEST(WorkflowEvents, FailureFlagBrowserAndSummary) {
    TelemetryScope scope;
    SubmitZolWorkflowIngestEvent(6, 0, "", false, false);
    // Neither call is marked as a failure, so both are counted under sub-type 6 and nothing is
    // queued until the summary.
    SubmitZolWorkflowIngestEvent(6, 0, "", false, false);
    EXPECT_TRUE(TakeWrittenEvents().empty());
    EXPECT_EQ(ZolIngestSuccessCounter::GetInstance()->GetKind(6), 2);
    SubmitZolWorkflowSummaryEvent(6, ZolIngestSuccessCounter::GetInstance()->TakeCount(6));
    SubmitZolWorkflowIngestEvent(6, 12, "failed", true, false);
    bool ok = true;
    std::shared_ptr<WorkflowEntity> entity = WorkflowEntity::FromJson(kWorkflowJson, ok);
    // The URL argument wins over the workflow's interceptUrl: the event's destination ends in /x,
    // not /done. With a null workflow, as in the next call, content.name is empty, and type 0
    // there does not reset the OS error E1.
    SubmitZolWorkflowIngestEventForBrowser(601, 3, "https://127.0.0.1/x", "E1", "", entity, -1, false);
    SubmitZolWorkflowIngestEventForBrowser(601, 3, "https://127.0.0.1/y", "E1", "", nullptr, 0, false);
    auto events = TakeWrittenEvents();
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[0].root["data"]["event.type"], "info");
    EXPECT_EQ(events[0].root["data"]["event.count"], "2");
    EXPECT_EQ(events[1].root["data"]["event.type"], "error");
    EXPECT_EQ(events[1].root["data"]["event.error_desc"], "failed");
    EXPECT_EQ(events[1].root["data"]["content.name"], "");
    EXPECT_EQ(events[2].root["data"]["content.name"], "wf-1");
    EXPECT_EQ(events[2].root["data"]["zol.destination_url"], "https://127.0.0.1/x");
    EXPECT_EQ(events[3].root["data"]["content.name"], "");
    EXPECT_EQ(events[3].root["data"]["zol.os_error_code"], "E1");
}

}  // namespace
}  // namespace orvex::zol::internal
