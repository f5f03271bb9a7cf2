/*
 * Runs the job that moves a segment's bytes from memory into the output file and records the
 * progress in the resume file. The fixture prepares a download of four segments and works on
 * segment 1, whose nonzero start exposes any mix-up of buffer and file offsets. An ordinary piece
 * only advances the slot, while the last one has the segment checked by the intercepts, whose
 * answer decides whether it is counted or fetched again. Jobs are run directly on the test's
 * thread, so queue and counters can be inspected between steps.
 */
#include "download/engine/FileSerializerJob.h"

#include <gtest/gtest.h>

#include <cstring>

#include "download/engine/DownloadGlobalData.h"
#include "download/engine/DownloadJob.h"
#include "download/engine/EngineLog.h"
#include "download/engine/tests/EngineHarness.h"
#include "download/engine/tests/TestSupport.h"

namespace gde {
namespace {

using testing::EngineHarness;
using testing::EngineLogLines;
using testing::readWholeFile;
using testing::RecordingIntercept;

constexpr uint64_t kSegment = 0x10000;

class SerializerJob : public ::testing::Test {
protected:
    void SetUp() override {
        h.server.content = testing::patternBytes(4 * kSegment);
        ASSERT_TRUE(h.prepare());
        ASSERT_TRUE(h.data->getSegmentPool().allocate(4));
        h.data->addDLEIntercept(NOTIFY_SEGMENT_WRITTEN, &written);
        // One pending job for each of the four segments; a finished segment takes one off, a
        // rejected one none.
        h.data->pendingJobCount = 4;
        seg = h.data->getSegmentPool().createAndGetSegmentFromPool(1);
        // Start and size are both 65536, so the segment covers bytes 65536 to 131071 of the file.
        // Its buffer is filled below as if the download had already delivered it.
        seg->init(kSegment, kSegment, 1);
        ASSERT_TRUE(seg->allocateBuffer());
        std::memcpy(seg->buffer(), h.server.content.data() + kSegment, kSegment);
    }

    // Makes a job for part of the segment without running it. The buffer offset also shifts the
    // file position: 0x8000 in the buffer goes to 0x18000 in the file.
    std::unique_ptr<FileSerializerJob> piece(uint32_t bufferOffset, uint32_t length, bool last) {
        auto j = std::make_unique<FileSerializerJob>(1);
        EXPECT_TRUE(j->initialize(h.data.get(), seg, kSegment + bufferOffset, length, bufferOffset, last));
        return j;
    }

    uint64_t slot(uint64_t index) {
        uint64_t value = 99;
        EXPECT_TRUE(h.data->getResumeFile().readField(index, value));
        return value;
    }

    // Syncs before reading the file back by its path, then cuts out the range of segment 1.
    std::string written_bytes() {
        h.data->getOutputFile().sync();
        return readWholeFile(h.data->temporaryFilePath()).substr(kSegment, kSegment);
    }

    EngineHarness h;
    RecordingIntercept written;
    std::shared_ptr<Segment> seg;
};

TEST_F(SerializerJob, PieceIsWrittenAndRecorded) {
    auto j = piece(0, 1000, false);
    EXPECT_EQ(j->run(0), kJobDone);
    EXPECT_EQ(j->state(), static_cast<uint32_t>(COMPLETED_STATE));
    EXPECT_EQ(written_bytes().substr(0, 1000), h.server.content.substr(kSegment, 1000));
    EXPECT_EQ(slot(1), 1000u);
    EXPECT_TRUE(written.calls().empty());
    // Bytes count as downloaded once their whole segment is accepted, not piece by piece.
    EXPECT_EQ(h.data->downloadedBytes.load(), 0u);
}

TEST_F(SerializerJob, AcceptedLastPieceCompletesTheSegment) {
    ASSERT_EQ(piece(0, 0x8000, false)->run(0), kJobDone);
    ASSERT_EQ(piece(0x8000, 0x8000, true)->run(0), kJobDone);
    EXPECT_EQ(written_bytes(), h.server.content.substr(kSegment, kSegment));
    EXPECT_EQ(slot(1), kSegment);
    auto calls = written.callsOf(NOTIFY_SEGMENT_WRITTEN);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].segmentIndex, 1u);
    EXPECT_EQ(calls[0].segmentSize, kSegment);
    // The size passed to the intercept is that of the record, not the number of data bytes.
    EXPECT_EQ(calls[0].size, sizeof(SegmentRecord));
    EXPECT_EQ(h.data->downloadedBytes.load(), kSegment);
    EXPECT_EQ(h.data->pendingJobCount.load(), 3u);
    // The pool has dropped the finished segment; the fixture's own pointer keeps the object alive.
    EXPECT_EQ(h.data->getSegmentPool().segmentAt(1), nullptr);
}

TEST_F(SerializerJob, RejectedLastPieceIsFetchedAgain) {
    EngineLogLines lines;
    // A nonzero answer rejects the segment.
    RecordingIntercept rejecting([](uint32_t, void*, uint32_t) { return 3; });
    h.data->addDLEIntercept(NOTIFY_SEGMENT_WRITTEN, &rejecting);
    // Job 9 is a marker: it shows what the queue hands out before the new fetch is released.
    h.data->getJobPool().enqueueJob(std::make_unique<FileSerializerJob>(9), kDownloadJobKind);
    EXPECT_EQ(piece(0, kSegment, true)->run(0), kJobDone);

    // With the slot at 0, a resumed run would not take the rejected bytes as done.
    EXPECT_EQ(slot(1), 0u);
    // Fetched again into a new segment of the same place; the rejected one is given up.
    EXPECT_TRUE(seg->retired());
    EXPECT_EQ(h.data->downloadedBytes.load(), 0u);
    EXPECT_EQ(h.data->pendingJobCount.load(), 4u);
    EXPECT_TRUE(lines.has(kEngineError, "failed to validate the segment (1)"));
    // The fetch again waits until the rejection is counted, then goes in front.
    std::unique_ptr<BaseJob> next;
    ASSERT_TRUE(h.data->getJobPool().popNextJob(next, kDownloadJobKind));
    EXPECT_EQ(next->index(), 9u);
    EXPECT_FALSE(h.data->getJobPool().popNextJob(next, kDownloadJobKind));
    // Nothing is released while the rejection still waits in the error queue. Taking it with
    // getNextError counts it, and the same call then returns true.
    EXPECT_FALSE(h.data->releaseJobsOnceCounted());
    EXPECT_FALSE(h.data->getJobPool().popNextJob(next, kDownloadJobKind));
    DownloadErrorInfo error;
    uint32_t errorClass = 0;
    h.data->getNextError(error, errorClass);
    EXPECT_EQ(errorClass, static_cast<uint32_t>(ERROR_SEGMENT_VALIDATION_FAILURE));
    EXPECT_EQ(error.extendedErrorCode, 417u);
    // Job 10 is queued before the release, yet the new fetch comes out first, which proves that it
    // goes in front.
    h.data->getJobPool().enqueueJob(std::make_unique<FileSerializerJob>(10), kDownloadJobKind);
    EXPECT_TRUE(h.data->releaseJobsOnceCounted());
    ASSERT_TRUE(h.data->getJobPool().popNextJob(next, kDownloadJobKind));
    auto* again = dynamic_cast<DownloadJob*>(next.get());
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->index(), 1u);
    ASSERT_NE(again->segment(), seg);
    EXPECT_EQ(again->segment(), h.data->getSegmentPool().segmentAt(1));
    EXPECT_EQ(again->segment()->start(), seg->start());
    EXPECT_EQ(again->segment()->size(), seg->size());
    // The replacement starts with no buffer and at offset 0, so the whole segment is fetched, not
    // just its last piece.
    EXPECT_EQ(again->segment()->buffer(), nullptr);
    EXPECT_EQ(again->segmentOffset(), 0u);
}

TEST_F(SerializerJob, FailedWriteIsQueuedAndKept) {
    EngineLogLines lines;
    auto j = std::make_unique<FileSerializerJob>(1);
    // The offset lies 4096 below 2^63, so adding 1000 bytes still fits a signed 64-bit offset.
    // Initialising succeeds because the buffer range is valid, and the failure comes from the
    // write itself.
    ASSERT_TRUE(j->initialize(h.data.get(), seg, 0x7ffffffffffff000ull, 1000, 0, false));
    EXPECT_EQ(j->run(0), kJobFailed);
    EXPECT_EQ(j->state(), static_cast<uint32_t>(STOPPED_STATE));
    EXPECT_EQ(j->error().errorClass, static_cast<uint32_t>(ERROR_FILE_SYSTEM));
    EXPECT_EQ(j->error().message, "Failed to write the segment in the file which is to be downloaded");
    EXPECT_TRUE(lines.has(kEngineError, "the fileS job (1) failed to execute "));
    EXPECT_EQ(slot(1), 0u);
    DownloadErrorInfo error;
    uint32_t errorClass = 0;
    // The failed job has also put its error in the shared queue, where it asks for a pause.
    EXPECT_EQ(h.data->getNextError(error, errorClass), static_cast<uint32_t>(kActionPause));
    EXPECT_EQ(errorClass, static_cast<uint32_t>(ERROR_FILE_SYSTEM));
}

TEST_F(SerializerJob, NotInitialisedFails) {
    FileSerializerJob j(1);
    EXPECT_FALSE(j.initialize(h.data.get(), nullptr, 0, 1, 0, true));
    EXPECT_FALSE(j.initialize(nullptr, seg, 0, 1, 0, true));
    // After refused initialisations, run must report failure rather than use the missing data or
    // segment.
    EXPECT_EQ(j.run(0), kJobFailed);
}

TEST_F(SerializerJob, PieceOutsideTheBufferIsRefused) {
    FileSerializerJob j(1);
    // The piece would end at 65408 + 256 = 65664, which is 128 bytes past the 65536-byte buffer.
    EXPECT_FALSE(j.initialize(h.data.get(), seg, 0, 0x100, kSegment - 0x80, false));
}

TEST_F(SerializerJob, WithoutResumeFileNoSlotIsWritten) {
    DownloadInput in = h.input();
    in.keepResumeFile = 0;
    h.fresh();
    ASSERT_TRUE(h.prepare(in));
    // The data was prepared anew, so its pool has to be allocated again. The segment from SetUp
    // still supplies the bytes.
    ASSERT_TRUE(h.data->getSegmentPool().allocate(4));
    auto j = std::make_unique<FileSerializerJob>(1);
    ASSERT_TRUE(j->initialize(h.data.get(), seg, kSegment, 100, 0, false));
    EngineLogLines lines;
    EXPECT_EQ(j->run(0), kJobDone);
    // This line would appear if the job called a resume file that was never opened; its absence
    // shows that the step is skipped.
    EXPECT_FALSE(lines.has(kEngineInfo, "OKMDFileManager: unintialized. Invalid params"));
}

}  // namespace
}  // namespace gde
