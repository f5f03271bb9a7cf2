/*
 * Runs one download job on a worker thread. run() borrows the thread's communicator, waits for
 * room in the write backlog, then fetches either one byte range or the whole file, and turns the
 * outcome into a job state and result code. Three counters carry the progress: segmentOffset_ is
 * the fill position in the buffer, flushedOffset_ counts bytes already handed to serialization
 * jobs, and pendingBytes_ counts those received since. initialize() must succeed before run() can
 * transfer anything. terminate() may come from another thread and meets the run through the state,
 * an atomic flag and communicatorLock_.
 */
#include "download/engine/DownloadJob.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>

#include "download/engine/DleIntercept.h"
#include "download/engine/DownloadGlobalData.h"
#include "download/engine/EngineFileUtils.h"
#include "download/engine/EngineLog.h"
#include "download/engine/ResponseChecks.h"
#include "download/engine/RetryCounter.h"

namespace gde {
namespace {

// After a read that brought nothing, outside the whole-read mode: a transport that does not wait for
// data is not polled in a busy loop. A read that brought data is followed by the next at once.
constexpr std::chrono::milliseconds kReadPause(10);
// Connection failures that are logged at trace level only (name not resolved, cannot connect).
constexpr int64_t kQuietCodeNameNotResolved = 12007;
constexpr int64_t kQuietCodeCannotConnect = 12029;

constexpr const char* kStartBeforePartText =
    "segment's (start Download Address) is greater than file part download preference's (start Download "
    "Address that mean data will be written at wrong location.";

}  // namespace

DownloadJob::DownloadJob(uint32_t index) : BaseJob(index) {}

DownloadJob::~DownloadJob() = default;

// Stores the inputs without starting a transfer. Both offsets begin at downloaded, so those bytes
// count as received and handed over: a segment starting at 4096 with 1024 bytes present is
// requested from 5120. A refused call leaves the earlier members untouched.
bool DownloadJob::initialize(DownloadGlobalData* globalData, std::shared_ptr<Segment> segment,
                             uint64_t downloaded) {
    if (globalData == nullptr || !segment) {
        logError(__func__, "DownloadJob::initialize : invalid parameters");
        return false;
    }
    if (!globalData->hasCommunicatorFactory()) {
        logError(__func__, "DownloadJob::initialize : no http communicator");
        return false;
    }
    globalData_ = globalData;
    segment_ = std::move(segment);
    segmentOffset_ = downloaded;
    flushedOffset_ = downloaded;
    pendingBytes_ = 0;
    terminateRequested_ = false;
    return true;
}

// A suspended job is not reported here; run(), interrupted() and the read error branches test
// SUSPENDED_STATE themselves.
bool DownloadJob::stopRequested() const {
    uint32_t s = state();
    return s == STOPPING_STATE || s == STOPPED_STATE;
}

// Keeps a copy besides the queued one, because run() picks its final state and log level from
// failure_. With several errors in one run, the last one decides.
void DownloadJob::queueError(const TransferErrorInfo& error) {
    failure_ = error;
    globalData_->addError(error);
}

// Needs an attached communicator, so it may be called only between attachCommunicator() and
// detachCommunicator().
void DownloadJob::queueCommunicatorError() {
    queueError(communicator_->getErrorInfo());
}

// Holds the thread's communicator for one run.
class DownloadJob::RunScope {
public:
    RunScope(DownloadJob& job, uint32_t threadId) : job_(job) { job_.attachCommunicator(threadId); }
    // Runs on each way out of run(), after the return expression is evaluated, so interrupted()
    // can still use the communicator.
    ~RunScope() { job_.detachCommunicator(); }
    RunScope(const RunScope&) = delete;
    RunScope& operator=(const RunScope&) = delete;

private:
    DownloadJob& job_;
};

// Only the running thread changes communicator_, here and in detachCommunicator(), which is why
// its own reads elsewhere need no lock. The lookup happens before the lock is taken, so
// terminate() is held up just for the pointer store.
void DownloadJob::attachCommunicator(uint32_t threadId) {
    ICommunicator* communicator = globalData_ != nullptr ? globalData_->threadCommunicator(threadId) : nullptr;
    std::lock_guard<std::mutex> guard(communicatorLock_);
    communicator_ = communicator;
}

void DownloadJob::detachCommunicator() {
    // Waits for a terminate() that is stopping this run's transfer: the communicator goes on to the
    // thread's next job only after that.
    std::lock_guard<std::mutex> guard(communicatorLock_);
    communicator_ = nullptr;
}

// Returns kJobDone, kJobPaused, kJobCancelled or kJobFailed. The two transfer methods report
// through finished; their own return values are not used here, since they also return true for a
// run that was stopped early.
int32_t DownloadJob::run(uint32_t threadId) {
    enterRunning();
    terminateRequested_ = false;
    threadId_ = threadId;
    // An error left from an earlier run would otherwise choose this run's final state.
    failure_ = TransferErrorInfo();
    if (globalData_ == nullptr || !segment_) return kJobFailed;
    RunScope scope(*this, threadId);
    if (communicator_ == nullptr) return kJobFailed;
    // Nothing more is taken on while the serializer is behind.
    if (!waitForWriteRoom()) return interrupted();

    EnginePreference& preference = globalData_->getPreference();
    if (!communicator_->initialize(globalData_->getProxyHolder(), preference)) queueCommunicatorError();

    Segment& segment = *segment_;
    const uint64_t base = globalData_->downloadStartAddress;
    // The end is inclusive, so a start past it means nothing is left to fetch. With start 1000,
    // end 1999 and 1000 bytes present, 2000 > 1999 holds, and the whole segment is queued for
    // writing without a request. An end of 0 means no range is set and skips this test.
    if (segment.end() != 0 && segmentOffset_ + segment.start() > segment.end()) {
        logTrace("segment (%u)is already downloaded. marking it complete", index_);
        setState(STOPPED_STATE);
        // File positions are relative to downloadStartAddress. The subtraction is unsigned, so a
        // segment starting before the base would wrap to a huge offset.
        if (segment.start() >= base) {
            if (globalData_->createAndAddSerializationJob(segment_, index_, 0,
                                                          static_cast<uint32_t>(segment.size()),
                                                          segment.start() - base, true)) {
                return kJobDone;
            }
            logError(__func__, "failed to create a serialization job");
        } else {
            logTrace("%s", kStartBeforePartText);
            logTrace("failed to create a serialization job");
        }
        segmentOffset_ = 0;
        segment.resetSegment();
        communicator_->stopDownload();
        return kJobFailed;
    }

    globalData_->markJobStarted(threadId);
    bool finished = false;
    // Without an end there is no range to ask for, so such a segment takes the whole-file path
    // even when singleStream is off.
    if (segment.end() == 0 || preference.singleStream) {
        downloadAllPendingBytesForWholeFile(finished);
    } else {
        downloadAllPendingBytesForOneSegment(finished);
    }
    globalData_->markJobEnded(threadId);

    // Tested before the state, so a pause or stop that arrives together with the last bytes does
    // not discard a finished transfer.
    if (finished) {
        setState(COMPLETED_STATE);
        return kJobDone;
    }
    const uint32_t current = state();
    if (current == SUSPENDED_STATE || current == STOPPING_STATE) return interrupted();
    // STOPPED_STATE is the default for a failure; the fatal and backoff classes below replace it.
    setState(STOPPED_STATE);
    if (failure_.errorCode == kQuietCodeNameNotResolved || failure_.errorCode == kQuietCodeCannotConnect) {
        logTrace("the download job (%u) failed to execute. The job state is STOPPED_STATE ", index_);
    } else {
        logError(__func__, "the download job (%u) failed to execute. The job state is STOPPED_STATE ",
                 index_);
    }
    if (RetryCounter::isFatalClass(failure_.errorClass)) {
        setState(ERROR_STATE);
        // A fatal class still returns kJobFailed; the difference from an ordinary failure is in
        // the state. Backoff differs in both, with PAUSED_STATE and kJobPaused.
        logError(__func__, "the download job (%u) failed to execute. The job state is ERROR_STATE ", index_);
    } else if (failure_.errorClass == http_backoff_error) {
        setState(PAUSED_STATE);
        logError(__func__, "the download job (%u) failed to execute. The job state is PAUSED_STATE ", index_);
        communicator_->stopDownload();
        return kJobPaused;
    }
    communicator_->stopDownload();
    return kJobFailed;
}

// The wait is given up as soon as the terminate flag is set or the state is anything but
// RUNNING_STATE, so a slow serializer cannot hold back a pause or stop.
bool DownloadJob::waitForWriteRoom() {
    return globalData_->writeBacklog().waitForRoom(
        [this] { return terminateRequested_.load() || state() != RUNNING_STATE; });
}

// The state tells a pause from a stop, so it is read before STOPPED_STATE overwrites it. Both end
// in the same state, and only the return code keeps them apart for the caller.
int32_t DownloadJob::interrupted() {
    if (state() == SUSPENDED_STATE) {
        logTrace("the download job (%u) is PAUSED", index_);
        setState(STOPPED_STATE);
        communicator_->stopDownload();
        return kJobPaused;
    }
    setState(STOPPED_STATE);
    logInfo("the download job (%u) is cancelled", index_);
    communicator_->stopDownload();
    return kJobCancelled;
}

// Fills the segment's buffer from segmentOffset_ on and queues pieces as they fill up. finished
// becomes true only once the stream has ended, the size and content checks passed and the last job
// was queued. A true return with finished still false means the run was interrupted without a
// failure.
bool DownloadJob::downloadAllPendingBytesForOneSegment(bool& finished) {
    finished = false;
    Segment& segment = *segment_;
    const uint64_t start = segment.start();
    const uint64_t size = segment.size();
    const uint64_t base = globalData_->downloadStartAddress;
    EnginePreference& preference = globalData_->getPreference();

    if (!communicator_->initHttpDownloadStream(start + segmentOffset_, segment.end(), streamEnd_)) {
        // terminate() makes the communicator fail on purpose, and such a failure must not appear
        // in the download's error queue.
        if (!terminateRequested_) queueCommunicatorError();
        logTrace("downloadAllPendingBytesForOneSegment: failed to init the http downloader for job(%u)",
                 index_);
        return false;
    }
    if (!segment.allocateBuffer(size)) return false;
    uint8_t* buffer = segment.buffer();

    // An offset beyond the size gives 0 here instead of wrapping to a huge unsigned count, which
    // would let reads run past the buffer.
    uint64_t remaining = size > segmentOffset_ ? size - segmentOffset_ : 0;
    if (stopRequested()) return true;

    bool failure = false;
    bool idle = false;
    // The states are compared by their numeric order, so renumbering the constants changes when
    // this loop ends. Having received the expected count does not end it; kReadComplete does.
    while (!failure && !finished && state() >= STOPPING_STATE) {
        // Loaded atomically on each pass because the setting may change during the transfer; a
        // change applies from the next read.
        const bool greyfin = std::atomic_ref<uint8_t>(preference.preference.GreyfinDownload).load() != 0;
        if (!greyfin && idle) std::this_thread::sleep_for(kReadPause);
        uint64_t n = 0;
        ReadStatus status;
        if (greyfin) {
            uint64_t capacity = std::min<uint64_t>(preference.preference.greyfinReadSize, remaining);
            status = communicator_->readData(buffer + segmentOffset_, capacity, n);
        } else {
            // At most the rest of the current piece: the piece goes to disk while its bytes are
            // still in the processor's cache, and no read fills a whole segment before any write.
            const uint64_t room = std::min(remaining, kSerializationPieceSize - pendingBytes_ % kSerializationPieceSize);
            status = communicator_->downloadRemainingData(buffer + segmentOffset_, room, n);
        }
        idle = n == 0;
        if (n > 0) {
            globalData_->markDataReceived(threadId_);
            globalData_->networkBytes += n;
        }

        // Checked before any counter moves, so bytes of a wrong version may lie in the buffer but
        // are never counted or queued.
        if (status != kReadError && !globalData_->takeRunVersion(*communicator_)) {
            // Bytes of another version than the first answer named: none of them is kept.
            TransferErrorInfo error;
            error.errorClass = ERROR_HTTP_FATAL;
            error.errorCode = 206;
            error.message = "The file has changed on the server.";
            error.fileChanged = true;
            queueError(error);
            failure = true;
        } else if (status == kReadError) {
            // A read that fails because the job was terminated or suspended is expected, so it
            // ends the loop without an error in the queue.
            if (!terminateRequested_ && state() != SUSPENDED_STATE) {
                logTrace("error in downloading by job (%u)", index_);
                queueCommunicatorError();
            }
            failure = true;
        } else if (status == kReadMoreData && n > 0) {
            segmentOffset_ += n;
            pendingBytes_ += n;
            // Clamped so that a read reporting more than was left cannot wrap the unsigned count.
            remaining -= std::min(n, remaining);
            segment.setFilled(segmentOffset_);
            if (!greyfin && pendingBytes_ >= kSerializationPieceSize) {
                if (start >= base &&
                    globalData_->createAndAddSerializationJob(
                        segment_, index_, static_cast<uint32_t>(flushedOffset_),
                        static_cast<uint32_t>(pendingBytes_), start - base + flushedOffset_, false)) {
                    globalData_->addThreadBytes(threadId_, pendingBytes_);
                    // Moves only after the job was queued, since the call above takes the old
                    // flushedOffset_ and pendingBytes_ as position and length.
                    flushedOffset_ += pendingBytes_;
                    pendingBytes_ = 0;
                } else {
                    if (start < base) logError(__func__, "%s", kStartBeforePartText);
                    logError(__func__, "failed to create a partial serialization job for download job(%u)",
                             index_);
                    failure = true;
                }
            }
        } else if (status == kReadComplete) {
            // The completing read may bring the last bytes along, so they are counted before the
            // size check.
            segmentOffset_ += n;
            pendingBytes_ += n;
            segment.setFilled(segmentOffset_);
            finished = true;
            // The stream's end alone does not prove the range is complete: 900 bytes for a segment
            // of 1000 end here as a validation failure.
            if (segmentOffset_ != size) {
                // A response shorter than the range asked for leaves a hole: fetch the segment again.
                TransferErrorInfo error;
                error.errorClass = ERROR_SEGMENT_VALIDATION_FAILURE;
                error.errorCode = static_cast<int64_t>(kSegmentSizeMismatchCode);
                error.segmentIndex = segment.index();
                error.message = "The server sent a different number of bytes than the segment holds";
                queueError(error);
                logError(__func__, "download job: failed to validate the size for the segment(%u)", index_);
                segment.resetSegment();
                finished = false;
                failure = true;
            } else if (!validateSegment(segmentOffset_)) {
                finished = false;
                failure = true;
            } else {
                bool queued = false;
                if (start >= base) {
                    queued =
                        greyfin
                            ? globalData_->createAndAddSerializationJob(
                                  segment_, index_, 0, static_cast<uint32_t>(size), start - base, true)
                            : globalData_->createAndAddSerializationJob(
                                  segment_, index_, static_cast<uint32_t>(flushedOffset_),
                                  static_cast<uint32_t>(pendingBytes_), start + flushedOffset_ - base, true);
                } else {
                    logError(__func__, "%s", kStartBeforePartText);
                }
                globalData_->addThreadBytes(threadId_, pendingBytes_);
                if (!queued) {
                    logError(__func__,
                             "failed to create the last chunk serialization job for download job(%u)",
                             index_);
                    finished = false;
                    failure = true;
                } else {
                    globalData_->responseCompleted();
                }
            }
        }
        // A stop seen here ends the run even without a failure; finished keeps its value, so a
        // segment completed in this pass still counts.
        if (stopRequested()) return !failure;
    }
    return !failure;
}

// Reports the bytes still to fetch, both ends inclusive. Start 1000, end 1999 and 400 bytes
// present give 1400 to 1999; with 1000 present, first would be 2000 and the result is false. first
// and last are left unset when no range applies.
bool DownloadJob::pendingRange(uint64_t& first, uint64_t& last) const {
    if (globalData_ == nullptr || !segment_ || segment_->end() == 0 || globalData_->getPreference().singleStream)
        return false;
    first = segment_->start() + segmentOffset_;
    last = segment_->end();
    return first <= last;
}

// Replaces segment_ only once the new buffer is allocated, so on failure the job still holds its
// previous segment.
bool DownloadJob::getNewSegment(uint64_t fileOffset, uint32_t index, uint64_t size) {
    std::shared_ptr<Segment> segment = globalData_->getSegmentPool().createNextSegmentInPool(index);
    if (segment) {
        segment->init(fileOffset, size, index);
        if (segment->allocateBuffer(size)) {
            segment_ = std::move(segment);
            return true;
        }
    }
    logTrace("DownloadJob::getNewSegment : failed to create a new segment");
    return false;
}

// Reads the answer as one stream and cuts it into chunks, each with a segment of its own. With a
// segmentSize of 1000, an answer of 2500 bytes becomes chunks 0, 1 and 2 at file offsets 0, 1000
// and 2000, the last one cut to 500 bytes.
bool DownloadJob::downloadAllPendingBytesForWholeFile(bool& finished) {
    finished = false;
    logTrace("Inside downloadAllPendingBytesForWholeFile API");
    // The request carries no start offset, so the answer begins at the first byte and earlier
    // progress must be dropped.
    reset();
    EnginePreference& preference = globalData_->getPreference();
    const uint64_t chunkSize = preference.preference.segmentSize;

    if (!communicator_->initHttpDownloadWholeFile()) {
        if (!terminateRequested_) queueCommunicatorError();
        logTrace("failed to init the http downloader for download job(%u)", index_);
        return false;
    }
    globalData_->markDataReceived(threadId_);
    // Both depend on the answer's coding: known with its header fields, before its first byte.
    uint64_t answerLimit = 0;
    bool inflated = false;
    bool headersRead = false;
    uint32_t chunk = 0;
    if (!getNewSegment(flushedOffset_, chunk, chunkSize)) return false;
    uint64_t lastData = globalData_->now();
    uint64_t remaining = chunkSize;
    bool failure = false;
    bool silent = false;

    if (!stopRequested()) {
        bool idle = false;
        while (!failure && !finished && state() >= STOPPING_STATE) {
            const bool greyfin = std::atomic_ref<uint8_t>(preference.preference.GreyfinDownload).load() != 0;
            if (!greyfin && idle) std::this_thread::sleep_for(kReadPause);
            uint64_t n = 0;
            ReadStatus status =
                communicator_->downloadRemainingData(segment_->buffer() + segmentOffset_, remaining, n);
            idle = n == 0;
            globalData_->markDataReceived(threadId_);
            // The first data, or the end of an empty answer, shows that the header fields have
            // arrived. The limit and disk space are then settled once, before any byte is counted.
            if (!headersRead && (n > 0 || status == kReadComplete)) {
                headersRead = true;
                answerLimit = answerLimitForWholeFile();
                inflated = inflatedWhenComplete();
                if (!roomForAnswer()) {
                    failure = true;
                    break;
                }
            }
            // Compares against the room left instead of adding n, which could overflow. With a
            // limit of 1000 and 900 bytes taken, a read of 101 is refused. The inner minimum keeps
            // the subtraction from going below 0, and a limit of 0 switches the check off.
            if (answerLimit != 0 && n > answerLimit - std::min(answerLimit, flushedOffset_ + pendingBytes_)) {
                queueTooLong(answerLimit);
                failure = true;
                break;
            }
            if (n > 0) {
                lastData = globalData_->now();
                globalData_->networkBytes += n;
            } else if (status != kReadError && globalData_->now() - lastData >= kSingleStreamSilenceSeconds) {
                silent = true;
                break;
            }

            if (status == kReadError) {
                if (!terminateRequested_ && state() != SUSPENDED_STATE) {
                    queueCommunicatorError();
                    logTrace("fatal error in downloading by job (%u)", index_);
                }
                failure = true;
            } else if (status == kReadMoreData && n > 0) {
                pendingBytes_ += n;
                segmentOffset_ += n;
                remaining -= std::min(n, remaining);
                segment_->setFilled(segmentOffset_);
                // A read is offered no more than remaining, so a chunk fills up exactly and never
                // spills into the next.
                if (remaining == 0) {
                    // A gzip answer's pieces are not the file's: its segments are checked once inflated.
                    if (!inflated && !validateSegment(pendingBytes_)) {
                        failure = true;
                    } else if (!queueChunk(chunk)) {
                        logError(__func__, "failed to create a partial serialization job");
                        failure = true;
                    } else {
                        globalData_->addThreadBytes(threadId_, pendingBytes_);
                        flushedOffset_ += pendingBytes_;
                        pendingBytes_ = 0;
                        ++chunk;
                        segmentOffset_ = 0;
                        // A pause or stop during the wait ends the run unfinished.
                        if (!waitForWriteRoom()) break;
                        // Time spent waiting for the serializer is not the server's silence;
                        // without this, a long wait could end the transfer as timed out.
                        lastData = globalData_->now();
                        if (getNewSegment(flushedOffset_, chunk, chunkSize)) {
                            remaining = chunkSize;
                        } else {
                            failure = true;
                        }
                    }
                }
            } else if (status == kReadComplete) {
                segmentOffset_ += n;
                pendingBytes_ += n;
                segment_->setFilled(segmentOffset_);
                finished = true;
                // The last chunk is usually shorter than segmentSize. Its size is corrected before
                // validation, because validateSegment() passes segment.size() to the intercepts
                // next to the received count.
                segment_->setSize(pendingBytes_);
                if (pendingBytes_ == 0 && chunk > 0) {
                    // The file ended with the last full chunk: nothing is left to write.
                } else if (!inflated && !validateSegment(pendingBytes_)) {
                    finished = false;
                    failure = true;
                } else if (!queueChunk(chunk)) {
                    logError(__func__, "failed to create the last chunk serialization job");
                    finished = false;
                    failure = true;
                }
                if (finished) {
                    // pendingBytes_ is not cleared for the last chunk, so the sum is the full
                    // answer length, such as 2000 + 500. For a gzip answer this counts the
                    // compressed bytes.
                    globalData_->wholeFileBytes = flushedOffset_ + pendingBytes_;
                    globalData_->responseCompleted();
                    std::string value;
                    communicator_->getResponseHeaderValue("ETag", value);
                    globalData_->setResponseHeader("ETag", value);
                    logTrace("ETAG header found in the single stream download.");
                    // Keeps the ETag from being stored as the encoding should the next lookup
                    // leave the string as it is.
                    value.clear();
                    communicator_->getResponseHeaderValue("Content-Encoding", value);
                    globalData_->setResponseHeader("Content-Encoding", value);
                    logTrace("Encoding found in the single stream download response header.");
                }
            }
            if (stopRequested()) break;
        }
    }

    if (silent) {
        logError(__func__, "Inside downloadAllPendingBytesForWholeFile. Single stream call timed-out.");
        TransferErrorInfo error;
        error.errorClass = http_timeout_error;
        error.errorCode = static_cast<int64_t>(kSingleStreamSilenceCode);
        error.message =
            "Either the server is not responding or the network bandwidth is too low. Try after some time.";
        queueError(error);
        return false;
    }
    if (finished) {
        // Releases one count beyond those queueChunk() added. It comes after the last chunk was
        // counted, so the count cannot reach 0 while that chunk still waits to be written.
        globalData_->finishPendingJob();
    }
    return !failure;
}

// Picks the bound by the answer's coding: the caller's own bound for anything but gzip, the
// announced length plus some slack for gzip. 0 means unbounded in both cases.
uint64_t DownloadJob::answerLimitForWholeFile() {
    std::string encoding;
    communicator_->getResponseHeaderValue("Content-Encoding", encoding);
    if (contentCodingOf(encoding) != ContentCoding::Gzip) return globalData_->callerFileBound();
    // A gzip answer is bounded by the announced length too (the identity answer is held to it exactly).
    const uint64_t most = globalData_->mostFileBytes();
    if (most == 0) return 0;
    // Deflate may grow what does not compress a little; the inflated bytes are bounded exactly when
    // the file is inflated.
    const uint64_t slack = (most >> 10) + (64u << 10);
    // Near the top of the range the sum would wrap to a tiny limit, so it stays at the largest
    // value instead.
    return most > UINT64_MAX - slack ? UINT64_MAX : most + slack;
}

// Lets a transfer fail before it fills the disk. A missing or unreadable Content-Length gives
// true, because there is then no length to compare.
bool DownloadJob::roomForAnswer() {
    std::string text;
    communicator_->getResponseHeaderValue("Content-Length", text);
    uint64_t length = 0;
    if (text.empty() || !parseDecimal(text.data(), text.size(), length)) return true;
    uint64_t needed = 0;
    uint64_t available = 0;
    if (globalData_->volumeHolds(length, needed, available)) return true;
    char message[200];
    std::snprintf(message, sizeof(message), "The answer's %llu bytes need %llu more than the %llu free",
                  static_cast<unsigned long long>(length), static_cast<unsigned long long>(needed - available),
                  static_cast<unsigned long long>(available));
    logError(__func__, "%s", message);
    TransferErrorInfo error;
    error.errorClass = ERROR_DISK_FULL_CLASS;
    error.errorCode = kDiskFullCode;
    error.message = message;
    queueError(error);
    return false;
}

// Applies the same header test as answerLimitForWholeFile(), so the limit and the skipped segment
// checks agree on the coding.
bool DownloadJob::inflatedWhenComplete() {
    std::string encoding;
    communicator_->getResponseHeaderValue("Content-Encoding", encoding);
    return contentCodingOf(encoding) == ContentCoding::Gzip;
}

// Reports the excess; stopping is left to the caller, which breaks out before the excess bytes are
// counted. Chunks queued earlier are not taken back.
void DownloadJob::queueTooLong(uint64_t limit) {
    char text[160];
    std::snprintf(text, sizeof(text), "The answer is longer than the %llu bytes the file may have",
                  static_cast<unsigned long long>(limit));
    logError(__func__, "%s", text);
    TransferErrorInfo error;
    error.errorClass = ERROR_HTTP_FATAL;
    error.errorCode = static_cast<int64_t>(kFileTooLargeCode);
    error.message = text;
    queueError(error);
}

bool DownloadJob::queueChunk(uint32_t chunk) {
    // Counted before the serializer can see it: writing it must not bring the count to 0 while the
    // download still runs.
    ++globalData_->pendingJobCount;
    // Each chunk has its own segment, so its data starts at buffer offset 0 and this single job is
    // also its last.
    if (globalData_->createAndAddSerializationJob(segment_, chunk, 0, static_cast<uint32_t>(pendingBytes_),
                                                  flushedOffset_, true)) {
        return true;
    }
    // Takes back the count added above, as no job exists that would do so later.
    globalData_->finishPendingJob();
    return false;
}

// Lets the registered intercepts judge the received bytes; 0 accepts them. Any other result queues
// an error, with kInterceptSizeMismatch kept apart from content failures, and empties the segment.
// The caller must then leave its loop, since the buffer's contents no longer count.
bool DownloadJob::validateSegment(uint64_t received) {
    Segment& segment = *segment_;
    SegmentRecord record{segment.size(), segment.index(), segment.buffer()};
    int32_t result =
        globalData_->notifyIntercepts(NOTIFY_SEGMENT_DOWNLOADED, &record, static_cast<uint32_t>(received));
    if (result == 0) return true;
    TransferErrorInfo error;
    error.errorClass = ERROR_SEGMENT_VALIDATION_FAILURE;
    error.segmentIndex = segment.index();
    if (result == kInterceptSizeMismatch) {
        error.errorCode = static_cast<int64_t>(kSegmentSizeMismatchCode);
        error.message = "The downloaded segment failed its size check";
        logError(__func__, "download job: failed to validate the size for the segment(%llu)",
                 static_cast<unsigned long long>(segment.index()));
    } else {
        error.errorCode = static_cast<int64_t>(kSegmentContentMismatchCode);
        error.message = "The downloaded segment failed its content check";
        logError(__func__, "download job: failed to validate the segment (%llu)",
                 static_cast<unsigned long long>(segment.index()));
    }
    queueError(error);
    // reset() fetches it again into a new segment; its queued pieces are then dropped.
    segment.resetSegment();
    return false;
}

bool DownloadJob::terminate() {
    uint32_t current = state();
    if (current != STOPPED_STATE && current != COMPLETED_STATE) {
        logTrace("forcing to terminate the download job (%u)", index_);
        // Set before the transfer is stopped, so the running thread already sees it when its read
        // fails and does not queue that failure as a transfer error.
        terminateRequested_ = true;
        // Held across stopDownload() so that detachCommunicator() cannot release the communicator
        // to the thread's next job in between, which would stop the wrong transfer.
        std::lock_guard<std::mutex> guard(communicatorLock_);
        if (communicator_ != nullptr) communicator_->stopDownload();
    }
    stopJob();
    return true;
}

// Drops the progress so that the next run starts from the first byte. A segment with a fixed range
// gets a fresh buffer through restartSegment(); in single-stream mode, or without an end, the
// segment is cleared in place.
bool DownloadJob::reset() {
    segmentOffset_ = 0;
    pendingBytes_ = 0;
    flushedOffset_ = 0;
    const bool chunked = globalData_ != nullptr && globalData_->getPreference().singleStream;
    if (segment_ && !chunked && segment_->end() != 0) {
        restartSegment();
    } else if (segment_) {
        segment_->resetSegment();
    }
    terminateRequested_ = false;
    return true;
}

// Relies on reset() having checked segment_; globalData_ is set by then, since initialize() stores
// both together. If the pool gives no replacement, the present segment is cleared and used again.
void DownloadJob::restartSegment() {
    std::shared_ptr<Segment> fresh = globalData_->getSegmentPool().renewSegment(segment_);
    if (fresh) {
        segment_ = std::move(fresh);
    } else {
        segment_->resetSegment();
    }
}

}  // namespace gde
