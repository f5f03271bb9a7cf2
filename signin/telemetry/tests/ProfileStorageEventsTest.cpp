/*
 * Checks profile and storage events, from the arguments of a Submit call to the JSON that leaves
 * the queue. Storage has several entry points, which take an item name, an operation, a store or a
 * ready sub-type, and the tables here pin the sub-type and status that result. As with network
 * events, filtered calls vanish, successes are counted and the rest is queued. The last test
 * drives the functions through the telemetry_port sink, which has to be installed first and is
 * removed afterwards.
 */
#include <gtest/gtest.h>

#include "signin/telemetry/ZolProfileEvents.h"
#include "signin/telemetry/ZolIngestTypes.h"
#include "signin/telemetry/ZolStorageEvents.h"
#include "signin/telemetry/tests/TelemetryScope.h"

namespace orvex::zol::internal {
namespace {

using signin_tests::MaskedJson;
using signin_tests::TakeWrittenEvents;
using signin_tests::TelemetryScope;

// Builds a result with two separate codes: status is the envelope's and ends up in content.status,
// errorCode is the payload's and ends up in event.error_code. Different values, such as 219 and 5
// in the golden test, show that they are not mixed up.
APIStatusResult<GetZolProfileResult> ProfileResult(int32_t status, int errorCode) {
    return APIStatusResult<GetZolProfileResult>(
        ZolStatusCode(status),
        std::make_shared<GetZolProfileResult>("", ZolProfileData(),
                                              std::error_code(errorCode, std::generic_category())));
}

constexpr const char* kProfileGolden = R"({
	"data" : 
	{
		"content.status" : "219",
		"env.com.name" : "Zol Library",
		"env.com.version" : "1.35.0.19",
		"event.category" : "DESKTOP",
		"event.count" : "1",
		"event.device_guid" : "D1",
		"event.dts_end" : "<masked>",
		"event.dts_start" : "<masked>",
		"event.error_code" : "5",
		"event.error_type" : "RESPONSE_SIGNOUT",
		"event.guid" : "<masked>",
		"event.language" : "en_US",
		"event.session_guid" : "<masked>",
		"event.subcategory" : "IPU",
		"event.subtype" : "notifcation",
		"event.type" : "error",
		"event.user_guid" : "U9",
		"event.value" : "Inital",
		"event.workflow" : "Profile Workflow",
		"source.client_id" : "zol_refapp1",
		"source.device" : "<masked>",
		"source.name" : "app.one",
		"source.os_version" : "13.4.0",
		"source.platform" : "Mac-x86:64",
		"source.version" : "2.1",
		"user.service_code" : "openid|OrvexID",
		"zol.qwd_device_id" : "{12345678-90ab-cdef-1234-567890abcdef}"
	},
	"environment" : "dev",
	"ingesttype" : "vantrel",
	"project" : "tormu-zek-dalifon",
	"time" : "<masked>"
})";

TEST(ProfileEvents, GoldenJsonAndLogLine) {
    TelemetryScope scope;
    // The user has to be set before the event is submitted: event.user_guid is taken from the
    // context, and U9 is not passed in the call below.
    ZolIngestContext::GetInstance()->SetAuthIdFromUserProfileJson(R"({"authId":"U9"})");
    SubmitZolProfileIngestEvent(2, ProfileResult(219, 5), 6);
    auto events = TakeWrittenEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(MaskedJson(events[0].root), kProfileGolden);
    const std::string guid = events[0].root["data"]["event.guid"].asString();
    EXPECT_EQ(scope.LogLines("GetEventInfoJson : Error - Ingest Guid:" + guid + " SubCategory:IPU StatusCode:5").size(),
              1u);
}

TEST(ProfileEvents, FilterValueAndPayload) {
    TelemetryScope scope;
    SubmitZolProfileIngestEvent(1, ProfileResult(0, 0), 1);  // sub-type 1 with 0 is filtered
    EXPECT_TRUE(TakeWrittenEvents().empty());
    // The filter looks at the payload's code, not the envelope's: this call and the dropped one
    // both have status 0, but this one has error code 5 and passes.
    SubmitZolProfileIngestEvent(1, ProfileResult(0, 5), 1);
    SubmitZolProfileIngestEvent(104, APIStatusResult<GetZolProfileResult>(ZolStatusCode(250)), 5);
    auto events = TakeWrittenEvents();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].root["data"]["event.value"], "Subsequent");
    EXPECT_EQ(events[0].root["data"]["event.type"], "error");
    EXPECT_EQ(events[0].root["data"]["event.error_code"], "5");
    // Without payload: error code 0, the envelope's status.
    EXPECT_EQ(events[1].root["data"]["event.error_code"], "0");
    EXPECT_EQ(events[1].root["data"]["content.status"], "250");
    EXPECT_EQ(events[1].root["data"]["event.subcategory"], "GetProfile");
}

// content.category and event.value hold the same text, which follows from the sub-type. The
// service code is joined with an underscore here and with a bar in the profile text, so the two
// cannot share one constant.
constexpr const char* kStorageGolden = R"({
	"data" : 
	{
		"content.category" : "Principal",
		"content.type" : "KEYCHAIN",
		"env.com.name" : "Zol Library",
		"env.com.version" : "1.35.0.19",
		"event.category" : "DESKTOP",
		"event.count" : "1",
		"event.device_guid" : "D1",
		"event.dts_end" : "<masked>",
		"event.dts_start" : "<masked>",
		"event.error_code" : "239",
		"event.error_desc" : "read failed; twice",
		"event.guid" : "<masked>",
		"event.language" : "en_US",
		"event.session_guid" : "<masked>",
		"event.subcategory" : "GetPrincipal",
		"event.subtype" : "response",
		"event.type" : "error",
		"event.user_agent" : "agent/1",
		"event.value" : "Principal",
		"event.workflow" : "Storage Access",
		"source.client_id" : "zol_refapp1",
		"source.device" : "<masked>",
		"source.name" : "app.one",
		"source.os_version" : "13.4.0",
		"source.platform" : "Mac-x86:64",
		"source.version" : "2.1",
		"user.service_code" : "openid_OrvexID",
		"zol.os_error_code" : "-34018",
		"zol.qwd_device_id" : "{12345678-90ab-cdef-1234-567890abcdef}",
		"zol.qwd_installed_path" : "/Applications/X.app"
	},
	"environment" : "dev",
	"ingesttype" : "vantrel",
	"project" : "tormu-zek-dalifon",
	"time" : "<masked>"
})";

TEST(StorageEvents, GoldenJsonAndLogLine) {
    TelemetryScope scope;
    ZolStorageEventDetails details(2);
    details.installedPath = "/Applications/X.app";
    details.userAgent = "agent/1";
    // The name User DT with operation 2 picks GetPrincipal and status 239. The 2 in details
    // becomes KEYCHAIN, and the comma in the description becomes a semicolon.
    SubmitZolStorageIngestEventForItem("User DT", 2, "-34018", true, "read failed, twice", details, false);
    auto events = TakeWrittenEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(MaskedJson(events[0].root), kStorageGolden);
    const std::string guid = events[0].root["data"]["event.guid"].asString();
    EXPECT_EQ(scope.LogLines("GetEventInfoJson : Error - Ingest Guid:" + guid +
                             " SubCategory:GetPrincipal StatusCode:239 OsErrorCode:-34018")
                  .size(),
              1u);
}

struct Chosen {
    int32_t subType;
    int32_t status;
};

// Drains the queue and reduces its single event to the pair under test, so the next loop round
// starts with an empty queue. ASSERT macros need a void function, hence EXPECT and the early
// return, which also keeps an empty list from being indexed. The pair -1, -1 then fails the
// caller's comparison as well.
Chosen OnlyEvent() {
    auto events = ZolIngestManager::TakeEvents();
    EXPECT_EQ(events.size(), 1u);
    if (events.size() != 1) return {-1, -1};
    Json::Value root;
    events[0]->GetJson(root);
    return {events[0]->GetSubType(), std::stoi(root["data"]["event.error_code"].asString())};
}

TEST(StorageEvents, ItemOperationAndStoreTables) {
    TelemetryScope scope;
    struct ItemCase {
        const char* name;
        int32_t operation;
        Chosen chosen;
    };
    // Name and operation together pick the sub-type. The status mostly follows the operation: 3
    // gives 240, 4 gives 241, 5 gives 242. Fallback is an exception, with 503 for operation 4. A
    // name may contain more than the known text: my User DT item still gets 467 and not the
    // general 400.
    const ItemCase items[] = {{"User Profile", 4, {433, 241}}, {"Config", 3, {462, 240}},
                              {"Fallback", 4, {464, 503}},     {"Username", 8, {475, 258}},
                              {"Password", 4, {430, 241}},     {"my User DT item", 7, {467, 257}},
                              {"User OS Info", 5, {404, 242}}, {"Unknown", 2, {400, 503}}};
    for (const auto& c : items) {
        SubmitZolStorageIngestEventForItem(c.name, c.operation, "-1", true, "", {}, false);
        const Chosen got = OnlyEvent();
        EXPECT_EQ(got.subType, c.chosen.subType) << c.name;
        EXPECT_EQ(got.status, c.chosen.status) << c.name;
    }
    // Without an item name, operations 1 and 6 have a sub-type of their own and the other rows
    // share 400. Operation 5 has status 239 here but 242 in the item form, so the two status
    // mappings cannot be merged.
    const std::pair<int32_t, Chosen> errors[] = {{1, {409, 503}}, {2, {400, 239}}, {3, {400, 240}}, {4, {400, 241}},
                                                 {5, {400, 239}}, {6, {408, 503}}, {9, {400, 503}}};
    for (auto [operation, chosen] : errors) {
        SubmitZolStorageIngestEventForError(operation, "-1", true, {}, false);
        const Chosen got = OnlyEvent();
        EXPECT_EQ(got.subType, chosen.subType) << operation;
        EXPECT_EQ(got.status, chosen.status) << operation;
    }
    struct StoreCase {
        int32_t store, operation;
        Chosen chosen;
    };
    // Store and operation are both needed: store 1 gives 406 for operation 1 but 405 for operation
    // 5, and store 4 gives 405 as well.
    const StoreCase stores[] = {{3, 2, {457, 239}}, {1, 1, {406, 503}}, {2, 4, {436, 241}}, {4, 2, {405, 239}},
                                {1, 5, {405, 239}}};
    for (const auto& c : stores) {
        // The function takes the operation first, while the rows start with the store. Both are
        // int32_t, so swapping them would still compile.
        SubmitZolStorageIngestEventForOperation(c.operation, c.store, "-1", true, {}, false);
        const Chosen got = OnlyEvent();
        EXPECT_EQ(got.subType, c.chosen.subType) << c.store << "/" << c.operation;
        EXPECT_EQ(got.status, c.chosen.status) << c.store << "/" << c.operation;
    }
}

TEST(StorageEvents, OperationTextIsTheDescription) {
    TelemetryScope scope;
    SubmitZolStorageIngestEventForError(9, "-1", true, {}, false);
    // The caller's sub-type 445 stands. Its storage value kind is 1, which is why value and
    // category below carry the text of value 1.
    SubmitZolStorageIngestEventForRead(2, "-1", 445, true, {}, false);
    auto events = TakeWrittenEvents();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].root["data"]["event.error_desc"], "ZolIngestStorageOp_UNDEFINED");
    EXPECT_EQ(events[1].root["data"]["event.error_desc"], "GET");
    EXPECT_EQ(events[1].root["data"]["event.value"], ConvertEnumToStr(IngestEventValue(1)));
    EXPECT_EQ(events[1].root["data"]["content.category"], ConvertEnumToStr(IngestEventValue(1)));
    EXPECT_TRUE(scope.LogLines("ZolIngestStorageOp").empty());
}

TEST(StorageEvents, MembersOnlyWhenGiven) {
    TelemetryScope scope;
    SubmitZolStorageIngestEvent(601, 0, "", "", 0, ZolStorageEventDetails(), false);
    // Empty OS error text is filled in with a number: the call above, with status 0 and type 0,
    // gives 0, and this one, with 242 and -1, gives -1.
    SubmitZolStorageIngestEvent(601, 242, "", "", -1, ZolStorageEventDetails(1), true);
    auto raw = ZolIngestManager::TakeEvents();
    ASSERT_EQ(raw.size(), 2u);
    EXPECT_FALSE(raw[0]->IsSpecial());
    EXPECT_TRUE(raw[1]->IsSpecial());
    Json::Value first, second;
    raw[0]->GetJson(first);
    raw[1]->GetJson(second);
    EXPECT_EQ(first["data"]["zol.os_error_code"], "0");
    EXPECT_EQ(second["data"]["zol.os_error_code"], "-1");
    EXPECT_EQ(first["data"]["event.value"], "Other");
    EXPECT_EQ(first["data"]["content.category"], "Other");
    // In JsonCpp, reading a missing key with [] on a non-const value adds it as null. These keys
    // are therefore asked for with isMember and not read before this loop.
    for (const char* key : {"content.type", "zol.qwd_installed_path", "zol.qwd_shared_libraries_path",
                            "event.user_agent", "event.error_desc"})
        EXPECT_FALSE(first["data"].isMember(key)) << key;
    EXPECT_EQ(second["data"]["content.type"], "FILESYSTEM");
}

TEST(StorageEvents, FilterAndSummaries) {
    TelemetryScope scope;
    SubmitZolStorageIngestEventForItem("User Profile", 2, "-25300", true, "", {}, false);
    SubmitZolStorageIngestEventForItem("User Profile", 2, "-25299", true, "", {}, false);
    // A summary of a single success is dropped, while the count of 3 for the same sub-type below
    // is sent.
    SubmitZolStorageSummaryEvent(410, 1);
    EXPECT_TRUE(TakeWrittenEvents().empty());
    SubmitZolStorageIngestEventForItem("User Profile", 2, "-34018", true, "", {}, false);
    SubmitZolStorageSummaryEvent(410, 3);
    auto events = TakeWrittenEvents();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].root["data"]["event.subcategory"], "GetUserProfile");
    EXPECT_EQ(events[1].root["data"]["event.type"], "info");
    EXPECT_EQ(events[1].root["data"]["event.count"], "3");
    EXPECT_EQ(events[1].root["data"]["zol.os_error_code"], "0");
}

TEST(StorageEvents, SuccessesAreCounted) {
    TelemetryScope scope;
    for (int i = 0; i < 4; ++i) SubmitZolStorageIngestEventForRead(2, "0", 447, false, {}, false);
    EXPECT_TRUE(TakeWrittenEvents().empty());
    auto* counter = ZolIngestSuccessCounter::GetInstance();
    EXPECT_EQ(counter->GetKind(447), 4);
    EXPECT_EQ(counter->TakeCount(447), 4u);
    // Taking the count sets it to zero but leaves the entry in place, so Contains is still true.
    EXPECT_EQ(counter->TakeCount(447), 0u);
    EXPECT_TRUE(counter->Contains(447));
}

TEST(StorageEvents, TheInstalledSinkCarriesLowerLibraryReports) {
    TelemetryScope scope;
    // The telemetry_port functions pass their calls to the installed sink, so this has to come
    // before the first report.
    InstallZolTelemetrySink();
    telemetry_port::SubmitZolStorageIngestEventForItem("Config", 3, "-1", true, "", {}, false);
    telemetry_port::SubmitZolStorageIngestEventForError(6, "-1", true, {}, false);
    telemetry_port::SubmitZolStorageIngestEventForRead(2, "-1", 445, true, {}, false);
    telemetry_port::SubmitZolStorageIngestEvent(482, 240, "", "", -1, {}, false);
    telemetry_port::SubmitZolNetworkIngestEventForTavResponse(100, "c", "s", 104, 401, "x", 1, "/p", "", true);
    // This form has no failure flag, so even status 0 queues an event instead of being counted.
    telemetry_port::SubmitZolNetworkIngestEventWithDetails(110, "c", "s", 0, 200, "", 0, "/p", "", 0);
    auto events = ZolIngestManager::TakeEvents();
    ASSERT_EQ(events.size(), 6u);
    const int32_t subTypes[] = {462, 408, 445, 482, 100, 110};
    for (size_t i = 0; i < 6; ++i) EXPECT_EQ(events[i]->GetSubType(), subTypes[i]);
    // The authId is read out of the profile's JSON and put into the context, where later events
    // find their user.
    telemetry_port::SetIngestUserFromProfile(APIStatusResult<GetZolProfileResult>(
        ZolStatusCode(0), std::make_shared<GetZolProfileResult>("", ZolProfileData(R"({"authId":"U7"})", 0),
                                                                std::error_code())));
    EXPECT_EQ(ZolIngestContext::GetInstance()->GetAuthId(), "U7");
    // The sink outlives the test, so it is taken out to keep port calls in other tests from
    // reaching the queue.
    SetZolTelemetrySink(nullptr);
}

}  // namespace
}  // namespace orvex::zol::internal
