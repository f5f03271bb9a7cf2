/*
 * Checks how storage telemetry is classified and delivered. The first two tests pin the tables
 * that turn an item name and operation number, or the operation alone, into a subtype and status.
 * The last one submits through the port and reads back what the recorder, installed as the sink,
 * has kept.
 */
#include "signin/platform/ZolTelemetryPort.h"

#include <gtest/gtest.h>

#include "signin/platform/ZolTelemetryRecorder.h"

namespace orvex::zol::internal {
namespace {

TEST(TelemetryPort, ItemTable) {
    struct Case {
        const char* item;
        int32_t operation, subType, status;
    };
    // Text in front of "User DT" is accepted, but "My Username" falls to the general pair 400 and
    // 503. A known item with an operation it has no entry for can keep a subtype of its own, as
    // Config does with 7: 460, but status 503.
    const Case cases[] = {
        {"User DT", 2, 410, 239},      {"com.x User DT", 3, 419, 240}, {"User DT", 4, 428, 241},
        {"User DT", 5, 401, 219},      {"User DT", 7, 467, 257},       {"User DT", 8, 474, 258},
        {"Username", 2, 411, 239},     {"Username", 8, 475, 258},      {"My Username", 2, 400, 503},
        {"Password", 4, 430, 241},     {"Password", 6, 402, 103},      {"User OS Info", 3, 425, 240},
        {"User OS Info", 7, 473, 257}, {"User Profile", 4, 433, 241},  {"User Profile", 9, 404, 242},
        {"Config", 2, 461, 239},       {"Config", 3, 462, 240},        {"Config", 4, 463, 241},
        {"Config", 7, 460, 503},       {"Fallback", 2, 465, 239},      {"Fallback", 3, 466, 240},
        {"Fallback", 4, 464, 503},     {"Fallback", 1, 464, 503},      {"other", 2, 400, 503},
    };
    for (const Case& c : cases) {
        auto kind = StorageItemEventKindOf(c.item, c.operation);
        EXPECT_EQ(kind.subType, c.subType) << c.item << " " << c.operation;
        EXPECT_EQ(kind.status, c.status) << c.item << " " << c.operation;
    }
}

TEST(TelemetryPort, OperationTables) {
    const int32_t table[][3] = {{1, 409, 503}, {2, 400, 239}, {3, 400, 240}, {4, 400, 241},
                                {5, 400, 239}, {6, 408, 503}, {9, 400, 503}, {0, 400, 503}};
    for (auto& row : table) {
        EXPECT_EQ(StorageErrorEventKindOf(row[0]).subType, row[1]) << row[0];
        EXPECT_EQ(StorageErrorEventKindOf(row[0]).status, row[2]) << row[0];
    }
    // Without an item, operation 5 shares the status of operation 2, and 7 gets the general 503,
    // although the item table gives User DT 219 and 257 for them.
    EXPECT_EQ(StorageOperationStatus(5), 239);
    EXPECT_EQ(StorageOperationStatus(7), 503);
}

TEST(TelemetryPort, CallsGoToTheInstalledSinkAndNowhereWithout) {
    // Removes a sink that an earlier test may have installed, so the next submission has nowhere
    // to go and must simply return.
    SetZolTelemetrySink(nullptr);
    telemetry_port::SubmitZolStorageIngestEventForItem("Password", 4, "-5", true, "d", ZolStorageEventDetails(2),
                                                       false);
    ClearRecordedStorageEvents();  // installs the recorder
    ClearCountedStorageCallSuccesses();
    EXPECT_TRUE(RecordedStorageEvents().empty());
    telemetry_port::SubmitZolStorageIngestEventForItem("Password", 4, "-5", true, "d", ZolStorageEventDetails(2),
                                                       false);
    telemetry_port::SubmitZolStorageIngestEventForError(1, "0", false, ZolStorageEventDetails(2), false);
    telemetry_port::SubmitZolStorageIngestEvent(446, 506, "", "r", -1, ZolStorageEventDetails(), true);
    auto events = RecordedStorageEvents();
    // Three submissions leave two events: the one for operation 1 with error text "0" is counted
    // as a success under subtype 409 instead, as the last check shows.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].subType, 430);
    EXPECT_EQ(events[0].status, 241);
    EXPECT_EQ(events[0].details.storageKind, 2);
    // An empty error text is recorded as "-1".
    EXPECT_EQ(events[1].osErrorText, "-1");
    EXPECT_TRUE(events[1].special);
    EXPECT_EQ(CountedStorageCallSuccesses(409), 1u);
}

}  // namespace
}  // namespace orvex::zol::internal
