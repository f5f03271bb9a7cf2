/*
 * Puts one piece of a downloaded segment into the output file, notes the segment's progress in the
 * resume file and settles the segment after its last piece. A job is set up by initialize and may
 * be charged to a write backlog by countIn; its destructor gives that charge back whether or not
 * run was reached. Within run the order is fixed: retired check, output write, resume slot, then
 * for the last piece the intercepts. Their verdict decides whether the segment is counted and
 * freed or handed back for downloading.
 */
#include "download/engine/FileSerializerJob.h"

#include "download/engine/DleIntercept.h"
#include "download/engine/DownloadGlobalData.h"
#include "download/engine/EngineLog.h"
#include "download/engine/RetryCounter.h"

namespace gde {

FileSerializerJob::FileSerializerJob(uint32_t index) : BaseJob(index) {}

FileSerializerJob::~FileSerializerJob() {
    if (backlog_ != nullptr) backlog_->release(counted_);
}

// A second call gives back the earlier charge first, so a job holds one charge at most. The
// backlog is kept by address and must outlive the job.
void FileSerializerJob::countIn(WriteBacklog& backlog, uint64_t bytes) {
    if (backlog_ != nullptr) backlog_->release(counted_);
    backlog.add(bytes);
    backlog_ = &backlog;
    counted_ = bytes;
}

bool FileSerializerJob::initialize(DownloadGlobalData* globalData, std::shared_ptr<Segment> segment,
                                   uint64_t fileOffset, uint32_t length, uint32_t bufferOffset,
                                   bool lastChunk) {
    // Cleared first, so that after a failed call run returns kJobFailed without touching any file.
    initialised_ = false;
    if (globalData == nullptr || !segment) return false;
    // The sum is made in 64 bits: offset 4294967295 plus length 1 would wrap to 0 in 32 bits and
    // pass the test. A piece of length 0 needs no buffer.
    if (length > 0 && (segment->buffer() == nullptr ||
                       static_cast<uint64_t>(bufferOffset) + length > segment->bufferSize())) {
        logError(__func__, "FileSerializerJob::initialize : the piece (%u, %u) lies outside segment %llu",
                 bufferOffset, length, static_cast<unsigned long long>(segment->index()));
        return false;
    }
    globalData_ = globalData;
    segment_ = std::move(segment);
    fileOffset_ = fileOffset;
    length_ = length;
    bufferOffset_ = bufferOffset;
    lastChunk_ = lastChunk;
    initialised_ = true;
    return true;
}

bool FileSerializerJob::recordsResume() const {
    const EnginePreference& preference = globalData_->getPreference();
    return preference.keepResumeFile && !preference.singleStream && globalData_->getResumeFile().isOpen();
}

int32_t FileSerializerJob::run(uint32_t /*threadId*/) {
    if (!initialised_) return kJobFailed;
    enterRunning();

    globalData_->beforeWrite(fileOffset_, length_);
    // A piece of a segment that is being fetched again is stale: neither written nor recorded.
    if (segment_->retired()) {
        setState(COMPLETED_STATE);
        return kJobDone;
    }
    const uint8_t* data = segment_->buffer();
    FileHandler& output = globalData_->getOutputFile();
    // An empty piece writes nothing but still goes on, so an empty last piece can settle its
    // segment. A failed write returns before the slot is touched, so the resume file does not
    // claim bytes that the output file did not take.
    if (length_ > 0 && !output.writeSegment(fileOffset_, data + bufferOffset_, length_)) {
        error_ = output.getErrorInfo();
        globalData_->addError(error_);
        logError(__func__, "the fileS job (%u) failed to execute ", index_);
        setState(STOPPED_STATE);
        return kJobFailed;
    }

    const uint64_t slot = segment_->index();
    // The resume file flushes the output file before it puts this slot on disk.
    if (recordsResume()) {
        // The slot gets the piece's end within the segment, not its length: offset 65536 with
        // length 16384 stores 81920. The segment may have been retired since the check above, so
        // recording depends on that again.
        segment_->recordUnlessRetired([&] {
            globalData_->getResumeFile().writeField(slot, static_cast<uint64_t>(bufferOffset_) + length_);
        });
    }

    if (lastChunk_) {
        // The intercepts see the segment while its buffer is still held; any result but 0 rejects
        // it.
        SegmentRecord record{segment_->size(), segment_->index(), segment_->buffer()};
        int32_t result = globalData_->notifyIntercepts(NOTIFY_SEGMENT_WRITTEN, &record, sizeof record);
        if (result != 0) {
            TransferErrorInfo rejected;
            rejected.errorClass = ERROR_SEGMENT_VALIDATION_FAILURE;
            rejected.errorCode = static_cast<int64_t>(kSegmentContentMismatchCode);
            rejected.segmentIndex = slot;
            rejected.message = "The written segment was rejected";
            globalData_->addError(rejected);
            logError(__func__, "failed to validate the segment (%llu)",
                     static_cast<unsigned long long>(slot));
            // Fetched again into a new segment: this buffer goes only when the last job reading it is gone.
            std::shared_ptr<Segment> fresh = globalData_->getSegmentPool().renewSegment(segment_);
            // Without a new segment the old one is released and used again for the next download.
            if (!fresh) {
                segment_->releaseSegment();
                fresh = segment_;
            }
            // Fetched again once the manager has counted the rejection.
            if (!globalData_->createAndHoldDownloadingJob(fresh, static_cast<uint32_t>(slot))) {
                logError(__func__, "failed to create a new downloading job. Fatal Error");
            }
            // Earlier pieces have already recorded progress; without this the resume file would go
            // on claiming the rejected bytes.
            if (recordsResume()) globalData_->getResumeFile().writeField(slot, 0);
        } else {
            // Only an accepted segment adds to downloadedBytes, with its whole size at once. A
            // rejected one also leaves the pending job unfinished, because its bytes are still to
            // come.
            globalData_->downloadedBytes += segment_->size();
            globalData_->getSegmentPool().freeSegmentInPool(slot, segment_.get());
            globalData_->finishPendingJob();
        }
    }
    setState(COMPLETED_STATE);
    return kJobDone;
}

}  // namespace gde
