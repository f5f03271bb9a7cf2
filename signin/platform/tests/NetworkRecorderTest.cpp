/*
 * Submits network events through the telemetry port and reads back what the recorder kept. The
 * recorder's state is shared by the whole process, so the test clears it before and after.
 */
#include <gtest/gtest.h>

#include "signin/platform/ZolTelemetryPort.h"
#include "signin/platform/ZolTelemetryRecorder.h"

namespace {

using namespace orvex::zol::internal;

TEST(NetworkRecorder, FailuresAreRecordedAndSuccessesCounted) {
    ClearRecordedNetworkEvents();
    // Status 0 with 200 is a success: it raises the count for 100 and leaves no event.
    telemetry_port::SubmitZolNetworkIngestEventForTavResponse(100, "c", "s", 0, 200, "", 0, "/p", "d", false);
    telemetry_port::SubmitZolNetworkIngestEventForTavResponse(100, "c", "s", 104, 401, "invalid_token", 9, "/p", "d", true);
    // An event with details is recorded even when it succeeded. The sixth argument comes back as
    // errorText and the ninth as contextGuid.
    telemetry_port::SubmitZolNetworkIngestEventWithDetails(107, "c", "s", 0, 200, "second", 0, "/p", "first", 0);
    EXPECT_EQ(RecordedNetworkSuccesses(100), 1u);
    auto events = RecordedNetworkEvents();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].type, -1);
    EXPECT_EQ(events[0].status, 104);
    EXPECT_EQ(events[0].httpCode, 401);
    EXPECT_EQ(events[0].errorText, "invalid_token");
    EXPECT_FALSE(events[0].withDetails);
    EXPECT_EQ(events[1].subType, 107);
    EXPECT_EQ(events[1].contextGuid, "first");
    EXPECT_EQ(events[1].errorText, "second");
    EXPECT_TRUE(events[1].withDetails);
    // With the two events already there this submits seven more than fit, and the list must stop
    // at its limit.
    for (size_t i = 0; i < kMaxRecordedNetworkEvents + 5; ++i)
        telemetry_port::SubmitZolNetworkIngestEventWithDetails(1, "", "", 0, 200, "", 0, "", "", 0);
    EXPECT_EQ(RecordedNetworkEvents().size(), kMaxRecordedNetworkEvents);
    ClearRecordedNetworkEvents();
    EXPECT_TRUE(RecordedNetworkEvents().empty());
    EXPECT_EQ(RecordedNetworkSuccesses(100), 0u);
}

}  // namespace
