/*
 * Runs single download jobs on the test's own thread against a fake server and checks what they
 * leave behind: the serialization jobs they queue, the errors they report, their state and their
 * log lines. No serializer takes the queued jobs, so a test pops them, compares them as plain
 * values and, where the file's contents matter, runs them itself to write the temporary file. A
 * test calls prepare first, since the segments, the jobs and the queue all live in the data it
 * sets up. The later tests cover the single stream mode, where one job fetches the whole file in
 * chunks.
 */
#include "download/engine/DownloadJob.h"

#include <gtest/gtest.h>

#include <ostream>

#include "download/engine/DownloadGlobalData.h"
#include "download/engine/EngineLog.h"
#include "download/engine/FileSerializerJob.h"
#include "download/engine/tests/EngineHarness.h"
#include "download/engine/tests/TestSupport.h"

namespace gde {
namespace {

using testing::EngineHarness;
using testing::EngineLogLines;
using testing::FakeFault;
using testing::FakeRequest;
using testing::readWholeFile;
using testing::RecordingIntercept;
using testing::transferError;

constexpr uint64_t kSegment = 0x80000;  // 512 KiB: two pieces of 256 KiB

// The values of a FileSerializerJob that decide what is written where, copied out so that whole
// lists can be compared with one EXPECT_EQ.
struct Piece {
    uint32_t bufferOffset;
    uint32_t length;
    uint64_t fileOffset;
    bool last;
    bool operator==(const Piece&) const = default;
};

// Lets GoogleTest print the pieces of a failed comparison readably.
std::ostream& operator<<(std::ostream& os, const Piece& p) {
    return os << "{" << p.bufferOffset << ", " << p.length << ", " << p.fileOffset << ", " << p.last << "}";
}

class DownloadJobTest : public ::testing::Test {
protected:
    void prepare(uint64_t size, const std::function<void(DownloadInput&)>& tweak = nullptr) {
        h.server.content = testing::patternBytes(size);
        DownloadInput in = h.input();
        in.preference.segmentSize = kSegment;
        // Runs after the defaults are set and before the harness takes the input, so a test can
        // override any of them, the segment size included.
        if (tweak) tweak(in);
        ASSERT_TRUE(h.prepare(in));
        ASSERT_TRUE(h.data->getSegmentPool().allocate(16));
        h.data->addDLEIntercept(NOTIFY_SEGMENT_DOWNLOADED, &intercept);
        h.data->addDLEIntercept(NOTIFY_SEGMENT_WRITTEN, &intercept);
    }

    // start is a position in the source file, not in the output; the two differ when only a part
    // of the file is downloaded.
    std::shared_ptr<Segment> segment(uint32_t index, uint64_t start, uint64_t size) {
        auto s = h.data->getSegmentPool().createAndGetSegmentFromPool(index);
        s->init(start, size, index);
        return s;
    }

    // downloaded is the number of bytes the segment already holds. A test that passes more than 0
    // allocates the segment's buffer first, as no download has done so.
    std::unique_ptr<DownloadJob> job(const std::shared_ptr<Segment>& s, uint64_t downloaded = 0) {
        auto j = std::make_unique<DownloadJob>(static_cast<uint32_t>(s->index()));
        EXPECT_TRUE(j->initialize(h.data.get(), s, downloaded));
        return j;
    }

    // Takes the queued serialization jobs, in order.
    std::vector<std::unique_ptr<FileSerializerJob>> takePieces() {
        std::vector<std::unique_ptr<FileSerializerJob>> out;
        std::unique_ptr<BaseJob> next;
        // Asking for the serialization kind is what makes the static_cast valid. Ownership moves
        // from the pool to the result, and the queue ends up empty, so a second call returns just
        // what was queued since.
        while (h.data->getJobPool().popNextJob(next, kSerializationJobKind)) {
            out.emplace_back(static_cast<FileSerializerJob*>(next.release()));
        }
        return out;
    }

    std::vector<Piece> pieces(const std::vector<std::unique_ptr<FileSerializerJob>>& jobs) {
        std::vector<Piece> out;
        for (const auto& j : jobs)
            out.push_back({j->bufferOffset(), j->length(), j->fileOffset(), j->lastChunk()});
        return out;
    }

    // Stands in for the serializer thread: each piece is written to the output file in the order
    // in which it was queued.
    void writeAll(std::vector<std::unique_ptr<FileSerializerJob>>& jobs) {
        for (auto& j : jobs)
            ASSERT_EQ(j->run(0), kJobDone);
    }

    // The error the job queued, through the retry counter.
    uint32_t nextError(DownloadErrorInfo& out, uint32_t& errorClass) {
        return h.data->getNextError(out, errorClass);
    }

    EngineHarness h;
    RecordingIntercept intercept;
};

// The segment is the second of the file, so its pieces go to 0x80000 and 0xC0000 while their
// buffer offsets start at 0. The last flag marks the piece that completes the segment.
TEST_F(DownloadJobTest, SegmentArrivesInPiecesOf256KiB) {
    prepare(2 * kSegment);
    auto s = segment(1, kSegment, kSegment);
    auto j = job(s);
    EXPECT_EQ(j->run(2), kJobDone);
    EXPECT_EQ(j->state(), static_cast<uint32_t>(COMPLETED_STATE));

    auto queued = takePieces();
    EXPECT_EQ(pieces(queued), (std::vector<Piece>{{0, 0x40000, kSegment, false},
                                                  {0x40000, 0x40000, kSegment + 0x40000, true}}));
    auto requests = h.server.requests();
    ASSERT_EQ(requests.back().kind, FakeRequest::Range);
    EXPECT_EQ(requests.back().start, kSegment);
    // The end of a range is inclusive: the segment covers 0x80000 to 0xFFFFF.
    EXPECT_EQ(requests.back().end, 2 * kSegment - 1);

    auto checks = intercept.callsOf(NOTIFY_SEGMENT_DOWNLOADED);
    // The intercept is called once for the segment and not once for each piece.
    ASSERT_EQ(checks.size(), 1u);
    EXPECT_EQ(checks[0].size, kSegment);
    EXPECT_EQ(checks[0].segmentIndex, 1u);
    EXPECT_EQ(h.data->networkBytes.load(), kSegment);
    // The argument of run, here 2, selects the thread record that the bytes are booked to.
    EXPECT_EQ(h.data->threadRecords().at(2).bytesReceived, kSegment);
    EXPECT_EQ(h.data->threadRecords().at(2).inJob, 0);

    writeAll(queued);
    h.data->getOutputFile().close();
    // The first half of the file belongs to a segment that this test doesn't download, so the
    // comparison begins at kSegment.
    EXPECT_EQ(readWholeFile(h.data->temporaryFilePath()).substr(kSegment), h.server.content.substr(kSegment));
}

TEST_F(DownloadJobTest, ReadsThatCouldBringTheWholeSegmentStillGoToDiskIn256KiBPieces) {
    prepare(2 * kSegment);
    // A read could return 2 MiB, four times the segment; the pieces must still be cut at 256 KiB.
    h.server.readSize = 4 * kSegment;  // a transport that has the whole segment at hand at once
    auto s = segment(0, 0, kSegment);
    auto j = job(s);
    EXPECT_EQ(j->run(0), kJobDone);
    auto queued = takePieces();
    EXPECT_EQ(pieces(queued),
              (std::vector<Piece>{{0, 0x40000, 0, false}, {0x40000, 0x40000, 0x40000, true}}));
    writeAll(queued);
    h.data->getOutputFile().close();
    EXPECT_EQ(readWholeFile(h.data->temporaryFilePath()).substr(0, kSegment),
              h.server.content.substr(0, kSegment));
}

// The source position and the output position differ by startAddress: the segment starts at 100000
// + 0x80000 in the source and its first piece goes to 0x80000 in the output.
TEST_F(DownloadJobTest, PartOfTheFileGoesToItsPlaceInTheOutput) {
    const uint64_t base = 100000;
    prepare(3 * kSegment, [&](DownloadInput& in) {
        in.preference.startAddress = base;
        in.preference.bytesToDownload = 2 * kSegment;
    });
    auto s = segment(1, base + kSegment, kSegment);
    auto j = job(s);
    ASSERT_EQ(j->run(0), kJobDone);
    auto queued = takePieces();
    EXPECT_EQ(pieces(queued), (std::vector<Piece>{{0, 0x40000, kSegment, false},
                                                  {0x40000, 0x40000, kSegment + 0x40000, true}}));
    writeAll(queued);
    h.data->getOutputFile().close();
    EXPECT_EQ(readWholeFile(h.data->temporaryFilePath()).substr(kSegment, kSegment),
              h.server.content.substr(base + kSegment, kSegment));
}

// With GreyfinDownload set, the segment is queued as one piece however many reads it took. Here
// 0x80000 bytes in reads of 0x8000 make 16 reads.
TEST_F(DownloadJobTest, WholeReadModeWritesTheSegmentAtOnce) {
    prepare(kSegment, [](DownloadInput& in) {
        in.preference.GreyfinDownload = 1;
        in.preference.greyfinReadSize = 0x8000;
    });
    int reads = 0;
    h.server.setOnRead([&](uint64_t) { ++reads; });
    auto j = job(segment(0, 0, kSegment));
    ASSERT_EQ(j->run(0), kJobDone);
    EXPECT_EQ(pieces(takePieces()), (std::vector<Piece>{{0, static_cast<uint32_t>(kSegment), 0, true}}));
    EXPECT_EQ(reads, static_cast<int>(kSegment / 0x8000));
}

// An answer of the intercept and the extended error code it must lead to: a size mismatch has a
// code of its own, and the other two answers share one.
struct RejectCase {
    int32_t answer;
    int64_t code;
};

class SegmentCheck : public DownloadJobTest, public ::testing::WithParamInterface<RejectCase> {};

TEST_P(SegmentCheck, RejectedSegmentIsFetchedAgain) {
    prepare(kSegment);
    RecordingIntercept rejecting([&](uint32_t, void*, uint32_t) { return GetParam().answer; });
    // Added beside the fixture's own intercept; the rejection by this one is enough to fail the
    // segment.
    h.data->addDLEIntercept(NOTIFY_SEGMENT_DOWNLOADED, &rejecting);
    auto s = segment(0, 0, kSegment);
    auto j = job(s);
    EXPECT_EQ(j->run(0), kJobFailed);
    EXPECT_EQ(j->state(), static_cast<uint32_t>(STOPPED_STATE));
    EXPECT_EQ(s->filled(), 0u);
    // Pieces may have gone to the queue before the check at the segment's end, but the one marked
    // last must wait for it. Otherwise a rejected segment would be counted as complete.
    for (const auto& p : pieces(takePieces()))
        EXPECT_FALSE(p.last);

    DownloadErrorInfo error;
    uint32_t errorClass = 0;
    EXPECT_EQ(nextError(error, errorClass), static_cast<uint32_t>(kActionRetry));
    EXPECT_EQ(errorClass, static_cast<uint32_t>(ERROR_SEGMENT_VALIDATION_FAILURE));
    EXPECT_EQ(error.errorType, ERROR_DOWNLOAD_FILE_INVALID);
    EXPECT_EQ(error.extendedErrorCode, static_cast<uint64_t>(GetParam().code));

    // The thread resets a failed job: the next run starts from the segment's beginning.
    j->reset();
    // The intercept still rejects, so this run fails too; what matters is that its request starts
    // at 0 again.
    EXPECT_EQ(j->run(0), kJobFailed);
    EXPECT_EQ(h.server.requests().back().start, 0u);
}

INSTANTIATE_TEST_SUITE_P(Table, SegmentCheck,
                         ::testing::Values(RejectCase{kInterceptSizeMismatch, 418},
                                           RejectCase{kInterceptStop, 417}, RejectCase{1, 417}));

// The server ends the response after 1000 of 524288 bytes without an error. The job notices the
// shortfall itself, before the intercept is asked, and reports the code that an intercept's size
// mismatch gets. Nothing is queued, as the first 256 KiB piece was not full.
TEST_F(DownloadJobTest, ShortResponseIsASizeMismatch) {
    prepare(kSegment);
    h.server.addFault(0, FakeFault{FakeFault::EndAfter, 1000, {}});
    auto j = job(segment(0, 0, kSegment));
    EXPECT_EQ(j->run(0), kJobFailed);
    EXPECT_TRUE(intercept.callsOf(NOTIFY_SEGMENT_DOWNLOADED).empty());
    DownloadErrorInfo error;
    uint32_t errorClass = 0;
    nextError(error, errorClass);
    EXPECT_EQ(errorClass, static_cast<uint32_t>(ERROR_SEGMENT_VALIDATION_FAILURE));
    EXPECT_EQ(error.extendedErrorCode, 418u);
    EXPECT_TRUE(takePieces().empty());
}

// A fault of the server and what must follow from it: the result of run, the job's state, and the
// log line with its level.
struct FailureCase {
    const char* name;
    FakeFault::Kind kind;
    uint64_t afterBytes;
    uint32_t errorClass;
    int64_t code;
    int32_t result;
    uint32_t state;
    int32_t level;
    const char* line;
};

void PrintTo(const FailureCase& c, std::ostream* os) {
    *os << c.name;
}

class TransferFailure : public DownloadJobTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(TransferFailure, IsQueuedAndEndsTheRun) {
    const FailureCase& c = GetParam();
    prepare(kSegment);
    h.server.addFault(0, FakeFault{c.kind, c.afterBytes, transferError(c.errorClass, c.code)});
    // Created before the run, so that the lines the job logs are caught.
    EngineLogLines lines;
    auto j = job(segment(0, 0, kSegment));
    EXPECT_EQ(j->run(0), c.result);
    EXPECT_EQ(j->state(), c.state);
    EXPECT_TRUE(lines.has(c.level, c.line)) << c.line;
    DownloadErrorInfo error;
    uint32_t errorClass = 0;
    nextError(error, errorClass);
    EXPECT_EQ(errorClass, c.errorClass);
    EXPECT_EQ(error.extendedErrorCode, static_cast<uint64_t>(c.code));
}

// The 0 is the segment index that job() gives the job, and the space at the end belongs to the
// line.
constexpr const char* kStopped = "the download job (0) failed to execute. The job state is STOPPED_STATE ";

// STOPPED_STATE and ERROR_STATE both return kJobFailed, so the state alone tells a failure like a
// lost connection from one like 404 or 401. A back-off pauses the job instead. Two rows expect
// trace level, and the one that fails in init has a line of its own.
INSTANTIATE_TEST_SUITE_P(
    Table, TransferFailure,
    ::testing::Values(
        FailureCase{"connection", FakeFault::ErrorAfter, 0x10000, ERROR_HTTP_CONNECTION_ERR, 7, kJobFailed,
                    STOPPED_STATE, kEngineError, kStopped},
        FailureCase{"quietCode", FakeFault::ErrorAfter, 0, ERROR_HTTP_SERVER_UNREACHABLE, 12029, kJobFailed,
                    STOPPED_STATE, kEngineTrace, kStopped},
        FailureCase{"cannotStart", FakeFault::FailInit, 0, ERROR_HTTP_INTERMITTENT, 500, kJobFailed,
                    STOPPED_STATE, kEngineTrace,
                    "downloadAllPendingBytesForOneSegment: failed to init the http downloader for job(0)"},
        FailureCase{"notFound", FakeFault::ErrorAfter, 0, ERROR_HTTP_NOT_FOUND, 404, kJobFailed, ERROR_STATE,
                    kEngineError, "the download job (0) failed to execute. The job state is ERROR_STATE "},
        FailureCase{"unauthorised", FakeFault::ErrorAfter, 0, ERROR_HTTP_AUTHENTICATION, 401, kJobFailed,
                    ERROR_STATE, kEngineError,
                    "the download job (0) failed to execute. The job state is ERROR_STATE "},
        FailureCase{"backOff", FakeFault::ErrorAfter, 0, http_backoff_error, 503, kJobPaused, PAUSED_STATE,
                    kEngineError, "the download job (0) failed to execute. The job state is PAUSED_STATE "}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

// With the whole segment already in the buffer, the job goes straight to queueing it: no GET is
// made, and the 512 KiB go out as one piece, not two.
TEST_F(DownloadJobTest, SegmentAlreadyReceivedIsWrittenWithoutARequest) {
    prepare(kSegment);
    auto s = segment(0, 0, kSegment);
    ASSERT_TRUE(s->allocateBuffer());
    auto j = job(s, kSegment);
    EXPECT_EQ(j->run(0), kJobDone);
    EXPECT_EQ(h.server.getCount(), 0);
    EXPECT_EQ(pieces(takePieces()), (std::vector<Piece>{{0, static_cast<uint32_t>(kSegment), 0, true}}));
}

// The part starts at 1000 and the segment at 0, so its place in the output would be 0 - 1000,
// which wraps in unsigned arithmetic. The job fails before anything is queued, and its offset
// falls back to 0 although it was given a full segment.
TEST_F(DownloadJobTest, SegmentBeforeThePartIsRefused) {
    prepare(3 * kSegment, [](DownloadInput& in) { in.preference.startAddress = 1000; });
    auto s = segment(0, 0, kSegment);
    ASSERT_TRUE(s->allocateBuffer());
    auto j = job(s, kSegment);
    EXPECT_EQ(j->run(0), kJobFailed);
    EXPECT_EQ(j->segmentOffset(), 0u);
    EXPECT_TRUE(takePieces().empty());
}

TEST_F(DownloadJobTest, PausedJobContinuesWhereItStopped) {
    prepare(kSegment);
    DownloadJob* running = nullptr;
    int reads = 0;
    h.server.setOnRead([&](uint64_t) {
        // The hook is set before the job exists, so it goes through a pointer that must be filled
        // in before run. Testing for exactly 6 pauses the job once and lets the second run pass.
        if (++reads == 6) running->pauseJob();
    });
    auto s = segment(0, 0, kSegment);
    auto j = job(s);
    running = j.get();
    EXPECT_EQ(j->run(0), kJobPaused);
    // The read during which the pause came still counts: six reads of 0x10000 bytes.
    EXPECT_EQ(j->segmentOffset(), 6u * 0x10000);
    EXPECT_EQ(h.data->queuedErrorCount(), 0u);

    // Run again without a reset, which would discard the offset. The new request starts at
    // 0x60000, and the pieces of both runs together are those of an unbroken download.
    EXPECT_EQ(j->run(0), kJobDone);
    auto requests = h.server.requests();
    EXPECT_EQ(requests.back().start, 6u * 0x10000);
    auto queued = takePieces();
    EXPECT_EQ(pieces(queued),
              (std::vector<Piece>{{0, 0x40000, 0, false}, {0x40000, 0x40000, 0x40000, true}}));
    writeAll(queued);
    h.data->getOutputFile().close();
    EXPECT_EQ(readWholeFile(h.data->temporaryFilePath()), h.server.content);
}

TEST_F(DownloadJobTest, TerminatedJobIsCancelledWithoutAnError) {
    prepare(kSegment);
    DownloadJob* running = nullptr;
    int reads = 0;
    h.server.setOnRead([&](uint64_t) {
        if (++reads == 2) running->terminate();
    });
    auto j = job(segment(0, 0, kSegment));
    running = j.get();
    EngineLogLines lines;
    EXPECT_EQ(j->run(0), kJobCancelled);
    EXPECT_EQ(j->state(), static_cast<uint32_t>(STOPPED_STATE));
    // A cancelled job queues no error, unlike a failed one, so there is nothing for the retry
    // counter to act on.
    EXPECT_EQ(h.data->queuedErrorCount(), 0u);
    EXPECT_TRUE(lines.has(kEngineInfo, "the download job (0) is cancelled"));
    EXPECT_TRUE(lines.has(kEngineTrace, "forcing to terminate the download job (0)"));
}

// Builds the job directly, because job() expects initialize to succeed. Each null is tried with
// the other argument valid.
TEST_F(DownloadJobTest, InitializeRefusesNulls) {
    prepare(kSegment);
    EngineLogLines lines;
    DownloadJob j(0);
    EXPECT_FALSE(j.initialize(nullptr, segment(0, 0, kSegment), 0));
    EXPECT_FALSE(j.initialize(h.data.get(), nullptr, 0));
    EXPECT_TRUE(lines.has(kEngineError, "DownloadJob::initialize : invalid parameters"));
}

// --- single stream ---

class WholeFile : public DownloadJobTest {
protected:
    void prepareSingle(uint64_t size) {
        prepare(size, [](DownloadInput& in) {
            in.preference.isSingleStreamFileDownload = 1;
            in.preference.segmentSize = 0x10000;
        });
        // Counts the download job itself. Its chunks raise the number until it equals the chunks
        // queued, and writing them all brings it back to 0.
        h.data->pendingJobCount = 1;
        // No serializer writes the chunks here: the job must not wait for room.
        h.data->writeBacklog().setLimit(0);
    }
};

// The segment has size 0, as the stream's end sets the length. 200000 bytes make three chunks of
// 65536 and one of 3392. Each has buffer offset 0 and is marked last, since each fills a buffer of
// its own and completes it.
TEST_F(WholeFile, ArrivesInSegmentSizedChunks) {
    h.server.contentEncoding = "gzip";
    h.server.etag = "\"whole\"";
    prepareSingle(200000);
    auto j = job(segment(0, 0, 0));
    EXPECT_EQ(j->run(0), kJobDone);
    auto queued = takePieces();
    EXPECT_EQ(pieces(queued), (std::vector<Piece>{{0, 0x10000, 0, true},
                                                  {0, 0x10000, 0x10000, true},
                                                  {0, 0x10000, 0x20000, true},
                                                  {0, 200000 - 0x30000, 0x30000, true}}));
    EXPECT_EQ(h.data->pendingJobCount.load(), 4u);
    EXPECT_EQ(h.data->responseHeader("ETag"), "\"whole\"");
    EXPECT_EQ(h.data->responseHeader("Content-Encoding"), "gzip");
    // A gzip answer's chunks are not the file's: its segments are checked once it is inflated.
    EXPECT_EQ(intercept.callsOf(NOTIFY_SEGMENT_DOWNLOADED).size(), 0u);
    ASSERT_EQ(h.server.requests().back().kind, FakeRequest::Whole);

    writeAll(queued);
    EXPECT_EQ(h.data->pendingJobCount.load(), 0u);
    EXPECT_EQ(h.data->downloadedBytes.load(), 200000u);
    h.data->getOutputFile().close();
    // The bytes are stored as they came: the job notes the gzip header but doesn't inflate
    // anything.
    EXPECT_EQ(readWholeFile(h.data->temporaryFilePath()), h.server.content);
}

// 0x20000 bytes fill exactly two chunks, so the end of the stream comes with nothing left over.
// That must not queue a third chunk of length 0 or raise the pending count.
TEST_F(WholeFile, ExactMultipleEndsWithoutAnEmptyChunk) {
    prepareSingle(0x20000);
    auto j = job(segment(0, 0, 0));
    EXPECT_EQ(j->run(0), kJobDone);
    EXPECT_EQ(pieces(takePieces()), (std::vector<Piece>{{0, 0x10000, 0, true}, {0, 0x10000, 0x10000, true}}));
    EXPECT_EQ(h.data->pendingJobCount.load(), 2u);
}

TEST_F(WholeFile, SilenceOfSixtySecondsGivesUp) {
    prepareSingle(200000);
    h.server.addFault(0, FakeFault{FakeFault::Silent, 0, {}});
    // Each silent read moves the harness's clock on by 30 seconds, so the timeout is reached
    // without any real waiting.
    h.server.setOnRead([&](uint64_t) { h.advance(30); });
    EngineLogLines lines;
    auto j = job(segment(0, 0, 0));
    EXPECT_EQ(j->run(0), kJobFailed);
    EXPECT_TRUE(
        lines.has(kEngineError, "Inside downloadAllPendingBytesForWholeFile. Single stream call timed-out."));
    DownloadErrorInfo error;
    uint32_t errorClass = 0;
    nextError(error, errorClass);
    EXPECT_EQ(errorClass, static_cast<uint32_t>(http_timeout_error));
    // The extended code is the length of the silence limit in seconds.
    EXPECT_EQ(error.extendedErrorCode, 60u);
    EXPECT_EQ(
        error.message,
        "Either the server is not responding or the network bandwidth is too low. Try after some time.");
}

// The stream breaks after 0x18000 bytes: the first chunk is already queued, and the 0x8000 bytes
// of the second are dropped. After the reset the job asks for the whole file again, so all four
// chunks arrive, the first for a second time.
TEST_F(WholeFile, FailureRestartsFromTheBeginning) {
    prepareSingle(200000);
    h.server.addFault(0,
                      FakeFault{FakeFault::ErrorAfter, 0x18000, transferError(ERROR_HTTP_CONNECTION_ERR, 7)});
    auto j = job(segment(0, 0, 0));
    EXPECT_EQ(j->run(0), kJobFailed);
    EXPECT_EQ(pieces(takePieces()), (std::vector<Piece>{{0, 0x10000, 0, true}}));
    j->reset();
    EXPECT_EQ(j->run(0), kJobDone);
    EXPECT_EQ(takePieces().size(), 4u);
}

}  // namespace
}  // namespace gde
