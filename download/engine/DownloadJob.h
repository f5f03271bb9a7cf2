#pragma once
// Fetches the missing bytes of one segment (or, in single-stream mode, the whole file in
// segment-sized chunks) into the segment's buffer and hands finished pieces to serialization jobs.
// Failures are queued into the download's error queue; the job itself only reports its result.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "download/engine/BaseJob.h"
#include "download/engine/ICommunicator.h"
#include "download/engine/Segment.h"
#include "download/engine/TransferErrorInfo.h"

namespace gde {

class DownloadGlobalData;

// Bytes collected before a piece goes to the serializer (without the whole-read mode).
constexpr uint64_t kSerializationPieceSize = 0x40000;
// Seconds without data after which a single-stream transfer gives up.
constexpr uint64_t kSingleStreamSilenceSeconds = 60;

class DownloadJob : public BaseJob {
public:
    explicit DownloadJob(uint32_t index);
    ~DownloadJob() override;

    // False for a null pointer or when the download cannot make communicators.
    bool initialize(DownloadGlobalData* globalData, std::shared_ptr<Segment> segment, uint64_t downloaded);
    int32_t run(uint32_t threadId) override;
    // Stops the transfer from another thread; the run ends as cancelled.
    bool terminate() override;
    bool reset() override;
    bool pendingRange(uint64_t& first, uint64_t& last) const override;
    void setStreamEnd(uint64_t last) override { streamEnd_ = last; }

    uint64_t segmentOffset() const { return segmentOffset_; }
    uint64_t pendingBytes() const { return pendingBytes_; }
    uint64_t flushedOffset() const { return flushedOffset_; }
    const std::shared_ptr<Segment>& segment() const { return segment_; }

private:
    bool downloadAllPendingBytesForOneSegment(bool& finished);
    bool downloadAllPendingBytesForWholeFile(bool& finished);
    bool validateSegment(uint64_t received);
    // Queues the current chunk (single-stream mode) as one more pending job.
    bool queueChunk(uint32_t chunk);
    // Single-stream: false (a disk-full error queued) when the answer's declared length does not fit
    // on the volume.
    bool roomForAnswer();
    // Single-stream: the answer is gzip, which the completion inflates (asked for or not).
    bool inflatedWhenComplete();
    // Single-stream: the most answer bytes the caller's bound allows, and for a gzip answer
    // the announced length (0: no bound).
    uint64_t answerLimitForWholeFile();
    void queueTooLong(uint64_t limit);
    bool getNewSegment(uint64_t fileOffset, uint32_t index, uint64_t size);
    void queueCommunicatorError();
    void queueError(const TransferErrorInfo& error);
    bool stopRequested() const;
    // Waits while too many buffers wait for the serializer; false when a pause or stop came first.
    bool waitForWriteRoom();
    // The result of a run that a pause or a stop ended before the segment was finished.
    int32_t interrupted();
    // Takes the running thread's communicator for this run / lets go of it.
    void attachCommunicator(uint32_t threadId);
    void detachCommunicator();
    // Starts the segment again from its first byte in a buffer of its own (the old one may still be
    // read by queued pieces).
    void restartSegment();
    class RunScope;

    std::atomic<bool> terminateRequested_{false};
    uint32_t threadId_ = 0;
    DownloadGlobalData* globalData_ = nullptr;
    std::shared_ptr<Segment> segment_;
    uint64_t segmentOffset_ = 0;
    uint64_t streamEnd_ = 0;
    // The running thread's communicator while run() lasts; guarded by communicatorLock_ against
    // terminate() from other threads.
    ICommunicator* communicator_ = nullptr;
    std::mutex communicatorLock_;
    uint64_t pendingBytes_ = 0;
    uint64_t flushedOffset_ = 0;
    TransferErrorInfo failure_;  // what this run queued
};

}  // namespace gde
