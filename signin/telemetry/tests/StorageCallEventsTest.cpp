/*
 * Checks storage reports that land in two records: failures are recorded with their fields, and
 * successes are just counted per sub-type. Both records outlive a single test, so the fixture
 * empties them first; leftovers would upset the exact counts.
 */
#include <gtest/gtest.h>

#include "signin/telemetry/ZolStorageCallEvents.h"

namespace orvex::zol::internal {
namespace {

class StorageCallEventsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ClearRecordedStorageEvents();
        ClearCountedStorageCallSuccesses();
    }
};

TEST_F(StorageCallEventsTest, ErrorFormPicksSubTypeAndStatusFromTheOperation) {
    struct Case {
        int32_t operation, subType, status;
        const char* description;
    };
    // Operations 1 and 6 have sub-types of their own and the rest share 400. Operation 6 gets
    // status 503 and the fallback text, like the unmapped 9.
    const Case cases[] = {{1, 409, 503, "CREATE"},      {2, 400, 239, "GET"},        {3, 400, 240, "SAVE"},
                          {4, 400, 241, "DELETE_KEY"},  {5, 400, 239, "COPY_DOMAIN"}, {6, 408, 503, "ZolIngestStorageOp_UNDEFINED"},
                          {9, 400, 503, "ZolIngestStorageOp_UNDEFINED"}};
    for (const Case& c : cases) {
        // Cleared in each round, as the check below expects exactly one event.
        ClearRecordedStorageEvents();
        SubmitZolStorageIngestEventForError(c.operation, "-50", true, ZolStorageEventDetails(2), false);
        auto events = RecordedStorageEvents();
        ASSERT_EQ(events.size(), 1u) << c.operation;
        EXPECT_EQ(events[0].subType, c.subType) << c.operation;
        EXPECT_EQ(events[0].status, c.status) << c.operation;
        EXPECT_EQ(events[0].osErrorText, "-50");
        EXPECT_EQ(events[0].errorDescription, c.description);
        EXPECT_EQ(events[0].type, -1);
        EXPECT_EQ(events[0].details.storageKind, 2);
    }
}

TEST_F(StorageCallEventsTest, ReadFormKeepsTheCallersSubType) {
    // The status still follows the operation, with 503 for 7, while sub-type 437 is kept as
    // passed.
    const std::pair<int32_t, int32_t> statusByOperation[] = {{2, 239}, {3, 240}, {4, 241}, {5, 239}, {7, 503}};
    for (auto [operation, status] : statusByOperation) {
        ClearRecordedStorageEvents();
        SubmitZolStorageIngestEventForRead(operation, "-25293", 437, true, ZolStorageEventDetails(2), false);
        auto events = RecordedStorageEvents();
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].subType, 437);
        EXPECT_EQ(events[0].status, status) << operation;
    }
}

TEST_F(StorageCallEventsTest, SuccessIsCountedNotRecorded) {
    SubmitZolStorageIngestEventForRead(5, "0", 443, false, ZolStorageEventDetails(2), false);
    SubmitZolStorageIngestEventForRead(5, "0", 443, false, ZolStorageEventDetails(2), false);
    SubmitZolStorageIngestEventForError(1, "0", false, ZolStorageEventDetails(2), false);
    EXPECT_TRUE(RecordedStorageEvents().empty());
    // The error form counts under the sub-type it would have reported: operation 1 goes to 409, so
    // 400 stays at 0.
    EXPECT_EQ(CountedStorageCallSuccesses(443), 2u);
    EXPECT_EQ(CountedStorageCallSuccesses(409), 1u);
    EXPECT_EQ(CountedStorageCallSuccesses(400), 0u);
}

}  // namespace
}  // namespace orvex::zol::internal
