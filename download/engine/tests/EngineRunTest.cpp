// Whole runs over the scripted server: download threads, the serializer thread, the queues, the
// segments and the resume file working together, planned as the file download manager plans.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "download/engine/DownloadGlobalData.h"
#include "download/engine/DownloadJob.h"
#include "download/engine/EngineLog.h"
#include "download/engine/tests/EngineHarness.h"
#include "download/engine/tests/RunHarness.h"
#include "download/engine/tests/TestSupport.h"
#include "download/engine/tests/WriteGate.h"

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

    DownloadInput input() {
        DownloadInput in = h.input();
        in.preference.segmentSize = kSegment;
        return in;
    }

    EngineHarness h;
};

TEST_F(EngineRun, ThreadsDownloadTheWholeFile) {
    h.server.content = testing::patternBytes(5 * kSegment + 12345);
    RecordingIntercept written;
    h.data->addDLEIntercept(NOTIFY_SEGMENT_WRITTEN, &written);
    ASSERT_TRUE(h.prepare(input()));
    EXPECT_EQ(testing::planFresh(*h.data), 6u);
    const int communicators = h.factory->communicators.load();
    RunThreads run(*h.data);
    ASSERT_TRUE(run.start(3));
    ASSERT_TRUE(run.waitUntilDone());
    EXPECT_EQ(h.data->downloadedBytes.load(), h.server.content.size());
    // At most one communicator (and connection) per thread, whatever the number of segments; a thread
    // the others left no segment to (a loaded machine may start it late) makes none.
    const int made = h.factory->communicators.load() - communicators;
    EXPECT_GE(made, 1);
    EXPECT_LE(made, 3);

    ResumeImage image;
    ASSERT_TRUE(h.data->getResumeFile().readResumeImage(image));
    EXPECT_EQ(image.slots, (std::vector<uint64_t>{kSegment, kSegment, kSegment, kSegment, kSegment, 12345}));
    run.stop();

    EXPECT_EQ(readWholeFile(h.data->temporaryFilePath()), h.server.content);
    EXPECT_EQ(written.callsOf(NOTIFY_SEGMENT_WRITTEN).size(), 6u);
    EXPECT_EQ(h.data->getSegmentPool().usedCount(), 0u);
    uint64_t bytes = 0;
    for (const auto& [id, record] : h.data->threadRecords())
        bytes += record.bytesReceived;
    EXPECT_EQ(bytes, h.server.content.size());
}

TEST_F(EngineRun, FailedAndRejectedSegmentsAreFetchedAgain) {
    h.server.content = testing::patternBytes(4 * kSegment);
    h.server.addFault(kSegment,
                      FakeFault{FakeFault::ErrorAfter, 0x10000, transferError(ERROR_HTTP_CONNECTION_ERR, 7)});
    std::atomic<int> rejections{0};
    RecordingIntercept checker([&](uint32_t, void* data, uint32_t) {
        const auto* record = static_cast<const SegmentRecord*>(data);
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
    EXPECT_EQ(h.data->getNextError(error, errorClass), static_cast<uint32_t>(kActionRetry));
    EXPECT_EQ(errorClass, static_cast<uint32_t>(ERROR_HTTP_CONNECTION_ERR));
    EXPECT_EQ(h.data->getNextError(error, errorClass), static_cast<uint32_t>(kActionRetry));
    EXPECT_EQ(errorClass, static_cast<uint32_t>(ERROR_SEGMENT_VALIDATION_FAILURE));
}

// Segment 0 first arrives corrupted and is rejected while its first piece still waits for the held
// writer; the fetch again is held after three reads while the writer catches up. The stale piece
// must neither be written from the buffer being refilled nor mark the segment's resume slot.
TEST_F(EngineRun, RejectedSegmentsStalePiecesAreNeitherWrittenNorRecorded) {
    const std::string good = testing::patternBytes(2 * kSegment);
    std::string corrupted = good;
    for (uint64_t i = 0; i < kSegment; ++i)
        corrupted[i] = static_cast<char>(~corrupted[i]);
    h.server.content = corrupted;
    const int readsPerSegment = static_cast<int>(kSegment / h.server.readSize);

    std::mutex lock;
    std::condition_variable changed;
    bool refetchHeld = false;
    bool letGo = false;
    int segmentZeroReads = 0;  // only the one download thread reads
    h.server.setOnRead([&](uint64_t start) {
        if (start != 0) return;
        ++segmentZeroReads;
        // The fetch again answers with the right bytes; nothing else reads the content meanwhile.
        if (segmentZeroReads == readsPerSegment + 1) h.server.content = good;
        if (segmentZeroReads == readsPerSegment + 4) {
            std::unique_lock<std::mutex> guard(lock);
            refetchHeld = true;
            changed.notify_all();
            changed.wait_for(guard, std::chrono::seconds(60), [&] { return letGo; });
        }
    });
    std::atomic<bool> firstCheck{true};
    RecordingIntercept checker([&](uint32_t, void* data, uint32_t) {
        const auto* record = static_cast<const SegmentRecord*>(data);
        return record->index == 0 && firstCheck.exchange(false) ? kInterceptStop : 0;
    });
    h.data->addDLEIntercept(NOTIFY_SEGMENT_DOWNLOADED, &checker);
    testing::WriteGate writer;
    writer.hold();
    h.data->setWriteHook([&](uint64_t, uint32_t) { writer.write(); });
    auto letGoOfTheFetch = [&] {
        std::lock_guard<std::mutex> guard(lock);
        letGo = true;
        changed.notify_all();
    };

    ASSERT_TRUE(h.prepare(input()));
    testing::planFresh(*h.data);
    RunThreads run(*h.data);
    ASSERT_TRUE(run.start(1));
    {
        std::unique_lock<std::mutex> guard(lock);
        ASSERT_TRUE(changed.wait_for(guard, std::chrono::seconds(60), [&] { return refetchHeld; }));
    }
    writer.release();
    const bool idle = testing::waitFor([&] { return run.serializerIdle(); });
    uint64_t saved = 1;
    const bool read = h.data->getResumeFile().readField(0, saved);
    const std::string written = readWholeFile(h.data->temporaryFilePath()).substr(0, kSerializationPieceSize);
    letGoOfTheFetch();
    ASSERT_TRUE(idle);
    ASSERT_TRUE(read);
    EXPECT_EQ(saved, 0u) << "a stale piece marked the slot";
    // Not written, or one whole version of the piece; never a mix of the two fetches.
    EXPECT_TRUE(written == std::string(kSerializationPieceSize, '\0') ||
                written == good.substr(0, kSerializationPieceSize) ||
                written == corrupted.substr(0, kSerializationPieceSize))
        << "torn bytes reached the file";

    ASSERT_TRUE(run.waitUntilDone());
    run.stop();
    EXPECT_EQ(readWholeFile(h.data->temporaryFilePath()), good);
}

TEST_F(EngineRun, InterruptedRunResumesWhereItsDataEnds) {
    h.server.content = testing::patternBytes(8 * kSegment + 777);
    const uint64_t total = h.server.content.size();
    ASSERT_TRUE(h.prepare(input()));
    testing::planFresh(*h.data);
    {
        RunThreads run(*h.data);
        ASSERT_TRUE(run.start(2));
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
    EXPECT_EQ(h.data->networkBytes.load(), total - claimed);
    run.stop();
    EXPECT_EQ(readWholeFile(h.data->temporaryFilePath()), h.server.content);
}

TEST_F(EngineRun, SingleStreamThroughTheThreads) {
    h.server.content = testing::patternBytes(3 * 0x10000 + 99);
    DownloadInput in = h.input();
    in.preference.isSingleStreamFileDownload = 1;
    ASSERT_TRUE(h.prepare(in));
    testing::planSingleStream(*h.data);
    RunThreads run(*h.data);
    ASSERT_TRUE(run.start(1));
    ASSERT_TRUE(run.waitUntilDone());
    run.stop();
    EXPECT_EQ(readWholeFile(h.data->temporaryFilePath()), h.server.content);
    EXPECT_FALSE(std::filesystem::exists(h.data->resumeFilePath()));
}

}  // namespace
}  // namespace gde
