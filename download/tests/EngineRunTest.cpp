// Whole runs over the scripted server: download threads, the serializer thread, the queues, the
// segments and the resume file working together, planned as the file download manager plans.
#include <gtest/gtest.h>

#include <filesystem>

#include "download/DownloadGlobalData.h"
#include "download/EngineLog.h"
#include "download/tests/EngineHarness.h"
#include "download/tests/RunHarness.h"
#include "download/tests/TestSupport.h"

namespace gde {
namespace {

using testing::EngineHarness;
using testing::FakeFault;
using testing::readWholeFile;
using testing::RecordingIntercept;
using testing::RunThreads;
using testing::transferError;

constexpr uint64_t kSegment = 0x80000;

class EngineRun : public ::testing::Test {
protected:
    void SetUp() override { h.server.readSize = 0x8000; }

    // Fixes the segment size at 512 KiB, so the tests can work out segment counts and offsets from
    // kSegment.
    DownloadInput input() {
        DownloadInput in = h.input();
        in.preference.segmentSize = kSegment;
        return in;
    }

    EngineHarness h;
};

TEST_F(EngineRun, ThreadsDownloadTheWholeFile) {
    // Five full segments and a tail: 5 * 524288 + 12345 = 2633785 bytes, which must be planned as
    // six segments.
    h.server.content = testing::patternBytes(5 * kSegment + 12345);
    RecordingIntercept written;
    h.data->addDLEIntercept(NOTIFY_SEGMENT_WRITTEN, &written);
    ASSERT_TRUE(h.prepare(input()));
    EXPECT_EQ(testing::planFresh(*h.data), 6u);
    RunThreads run(*h.data);
    ASSERT_TRUE(run.start(3));
    ASSERT_TRUE(run.waitUntilDone());
    EXPECT_EQ(h.data->downloadedBytes.load(), h.server.content.size());

    // Read before stop: once waitUntilDone returns, the resume file must already hold the final
    // count for each of the six segments.
    ResumeImage image;
    ASSERT_TRUE(h.data->getResumeFile().readResumeImage(image));
    EXPECT_EQ(image.slots, (std::vector<uint64_t>{kSegment, kSegment, kSegment, kSegment, kSegment, 12345}));
    run.stop();

    EXPECT_EQ(readWholeFile(h.data->temporaryFilePath()), h.server.content);
    EXPECT_EQ(written.callsOf(NOTIFY_SEGMENT_WRITTEN).size(), 6u);
    EXPECT_EQ(h.data->getSegmentPool().usedCount(), 0u);
    // Summed over the download threads, the received bytes equal the file size, so no part was
    // fetched twice.
    uint64_t bytes = 0;
    for (const auto& [id, record] : h.data->threadRecords())
        bytes += record.bytesReceived;
    EXPECT_EQ(bytes, h.server.content.size());
}

TEST_F(EngineRun, FailedAndRejectedSegmentsAreFetchedAgain) {
    h.server.content = testing::patternBytes(4 * kSegment);
    // The fault is keyed to offset kSegment, the start of segment 1, while the checker below turns
    // down segment 2, so the two failures hit different segments.
    h.server.addFault(kSegment,
                      FakeFault{FakeFault::ErrorAfter, 0x10000, transferError(ERROR_HTTP_CONNECTION_ERR, 7)});
    std::atomic<int> rejections{0};
    RecordingIntercept checker([&](uint32_t, void* data, uint32_t) {
        const auto* record = static_cast<const SegmentRecord*>(data);
        // The && leaves the counter alone for other segments, so the first arrival of segment 2
        // gets 1 (rejected) and its second copy gets 0.
        return record->index == 2 && rejections.fetch_add(1) == 0 ? 1 : 0;
    });
    h.data->addDLEIntercept(NOTIFY_SEGMENT_DOWNLOADED, &checker);
    ASSERT_TRUE(h.prepare(input()));
    testing::planFresh(*h.data);
    RunThreads run(*h.data);
    ASSERT_TRUE(run.start(2));
    ASSERT_TRUE(run.waitUntilDone());
    run.stop();
    EXPECT_EQ(readWholeFile(h.data->temporaryFilePath()), h.server.content);

    // The errors wait for the manager's dispatch.
    DownloadErrorInfo error;
    uint32_t errorClass = 0;
    // Both segments were fetched again successfully, yet the two errors are still queued, the
    // connection error ahead of the validation error.
    EXPECT_EQ(h.data->getNextError(error, errorClass), static_cast<uint32_t>(kActionRetry));
    EXPECT_EQ(errorClass, static_cast<uint32_t>(ERROR_HTTP_CONNECTION_ERR));
    EXPECT_EQ(h.data->getNextError(error, errorClass), static_cast<uint32_t>(kActionRetry));
    EXPECT_EQ(errorClass, static_cast<uint32_t>(ERROR_SEGMENT_VALIDATION_FAILURE));
}

TEST_F(EngineRun, InterruptedRunResumesWhereItsDataEnds) {
    h.server.content = testing::patternBytes(8 * kSegment + 777);
    const uint64_t total = h.server.content.size();
    ASSERT_TRUE(h.prepare(input()));
    testing::planFresh(*h.data);
    {
        // RunThreads works on *h.data, so its block must end before h.fresh() starts over.
        RunThreads run(*h.data);
        ASSERT_TRUE(run.start(2));
        // At least 1 MiB of the 4 MiB and 777 bytes must be in before the pause, so that the
        // resume file has something to claim.
        ASSERT_TRUE(testing::waitFor([&] { return h.data->downloadedBytes.load() >= 2 * kSegment; }));
        run.pauseDownloads();
    }

    h.fresh();
    ASSERT_TRUE(h.prepare(input()));
    ASSERT_EQ(h.data->getPreference().freshDownload, 0);
    // Every byte a slot claims is on disk.
    const std::string onDisk = readWholeFile(h.data->temporaryFilePath());
    const ResumeImage& image = h.data->resumeImage();
    uint64_t claimed = 0;
    for (uint64_t i = 0; i < image.slots.size(); ++i) {
        claimed += image.slots[i];
        // Slot i counts bytes from the start of segment i: 1000 in slot 3 means that file bytes
        // 1572864 to 1573863 are present.
        EXPECT_EQ(onDisk.substr(i * kSegment, image.slots[i]),
                  h.server.content.substr(i * kSegment, image.slots[i]))
            << "slot " << i;
    }
    EXPECT_GE(claimed, 2 * kSegment);

    testing::planFromResume(*h.data);
    RunThreads run(*h.data);
    ASSERT_TRUE(run.start(2));
    ASSERT_TRUE(run.waitUntilDone());
    EXPECT_EQ(h.data->downloadedBytes.load(), total);
    // The second run fetches just what the slots did not claim. With 1 MiB claimed, 3 MiB and 777
    // bytes cross the network, while downloadedBytes still ends at the full size.
    EXPECT_EQ(h.data->networkBytes.load(), total - claimed);
    run.stop();
    EXPECT_EQ(readWholeFile(h.data->temporaryFilePath()), h.server.content);
}

TEST_F(EngineRun, SingleStreamThroughTheThreads) {
    h.server.content = testing::patternBytes(3 * 0x10000 + 99);
    // Bypasses the fixture's input(), so the segment size stays at the harness value.
    DownloadInput in = h.input();
    in.preference.isSingleStreamFileDownload = 1;
    ASSERT_TRUE(h.prepare(in));
    testing::planSingleStream(*h.data);
    RunThreads run(*h.data);
    ASSERT_TRUE(run.start(1));
    ASSERT_TRUE(run.waitUntilDone());
    run.stop();
    EXPECT_EQ(readWholeFile(h.data->temporaryFilePath()), h.server.content);
    // A finished single stream leaves no resume file behind.
    EXPECT_FALSE(std::filesystem::exists(h.data->resumeFilePath()));
}

}  // namespace
}  // namespace gde
