#pragma once
// Writes one piece of a segment's buffer to the output file and records the segment's progress in
// the resume file; for a segment's last piece it reports the segment and lets it go. Only the
// serializer thread runs these jobs, so it is the only writer of the output file and the slots.
#include <cstdint>
#include <memory>

#include "download/engine/BaseJob.h"
#include "download/engine/Segment.h"
#include "download/engine/TransferErrorInfo.h"
#include "download/engine/WriteBacklog.h"

namespace gde {

class DownloadGlobalData;

class FileSerializerJob : public BaseJob {
public:
    explicit FileSerializerJob(uint32_t index);
    // Gives the counted bytes back to the backlog.
    ~FileSerializerJob() override;

    // False for a null pointer or a piece outside the segment's buffer.
    bool initialize(DownloadGlobalData* globalData, std::shared_ptr<Segment> segment, uint64_t fileOffset,
                    uint32_t length, uint32_t bufferOffset, bool lastChunk);
    // 0 written (or rejected and handed back for download); 1 the write failed (error queued).
    int32_t run(uint32_t threadId) override;
    // The job keeps these bytes counted in the backlog until it is deleted (written or dropped).
    void countIn(WriteBacklog& backlog, uint64_t bytes);
    bool terminate() override { return true; }
    bool reset() override { return true; }

    const TransferErrorInfo& error() const { return error_; }
    uint64_t fileOffset() const { return fileOffset_; }
    uint32_t length() const { return length_; }
    uint32_t bufferOffset() const { return bufferOffset_; }
    bool lastChunk() const { return lastChunk_; }

private:
    bool recordsResume() const;

    DownloadGlobalData* globalData_ = nullptr;
    std::shared_ptr<Segment> segment_;
    bool initialised_ = false;
    uint32_t bufferOffset_ = 0;
    uint32_t length_ = 0;
    uint64_t fileOffset_ = 0;
    bool lastChunk_ = true;
    TransferErrorInfo error_;
    WriteBacklog* backlog_ = nullptr;
    uint64_t counted_ = 0;
};

}  // namespace gde
