/*
 * Exercises the in-memory record of submitted storage events. The record outlives a single test,
 * so both tests clear it before they submit, then read it back as a list with the oldest event
 * first. The first test checks how arguments land in the fields, the second how the list behaves
 * past its limit.
 */
#include "signin/telemetry/ZolStorageEvents.h"

#include <gtest/gtest.h>

using namespace orvex::zol::internal;

TEST(StorageEvents, RecordsEachCallWithTheDefaultOsErrorText) {
    ClearRecordedStorageEvents();
    const int32_t failed = -1;
    SubmitZolStorageIngestEvent(446, 506, "", "reason", failed, ZolStorageEventDetails(), false);
    SubmitZolStorageIngestEvent(50, 0, "", "platform", 0, ZolStorageEventDetails(1), true);
    SubmitZolStorageIngestEvent(447, 507, "-4304", "kCCDecodeError", failed, ZolStorageEventDetails(), false);
    auto events = RecordedStorageEvents();
    ASSERT_EQ(events.size(), 3u);
    // The third event keeps the text it was given, -4304, although its number is -1; the first two
    // show their number as text.
    EXPECT_EQ(events[0].osErrorText, "-1");
    EXPECT_EQ(events[1].osErrorText, "0");
    EXPECT_EQ(events[2].osErrorText, "-4304");
    EXPECT_EQ(events[0].subType, 446);
    EXPECT_EQ(events[0].status, 506);
    EXPECT_EQ(events[0].errorDescription, "reason");
    EXPECT_EQ(events[0].type, -1);
    EXPECT_EQ(events[0].count, 1);
    EXPECT_EQ(events[1].details.storageKind, 1);
    EXPECT_TRUE(events[1].special);
    EXPECT_TRUE(events[1].details.installedPath.empty());
}

TEST(StorageEvents, KeepsOnlyTheLatest) {
    ClearRecordedStorageEvents();
    // Submits subtypes 0 to limit + 9, so the ten oldest fall out and the front is 10.
    for (int32_t i = 0; i < static_cast<int32_t>(kMaxRecordedStorageEvents) + 10; ++i)
        SubmitZolStorageIngestEvent(i, 0, "", "", 0, ZolStorageEventDetails(), false);
    auto events = RecordedStorageEvents();
    ASSERT_EQ(events.size(), kMaxRecordedStorageEvents);
    EXPECT_EQ(events.front().subType, 10);
    EXPECT_EQ(events.back().subType, static_cast<int32_t>(kMaxRecordedStorageEvents) + 9);
    ClearRecordedStorageEvents();
    EXPECT_TRUE(RecordedStorageEvents().empty());
}
