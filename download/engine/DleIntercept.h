#pragma once
// The notification interface of the download engine, its kinds and their payloads.
#include <cstdint>

namespace gde {

enum NotifyKind : uint32_t {
    NOTIFY_ETAG = 1,                // text "The value of ETAG for the file is <etag>"
    NOTIFY_SEGMENT_DOWNLOADED = 2,  // SegmentRecord; size = bytes received; non-zero result rejects
    NOTIFY_SEGMENT_WRITTEN = 3,     // SegmentRecord (24 bytes); non-zero result rejects
    NOTIFY_FILE_COMPLETE = 4,       // final path text
    NOTIFY_DOWNLOAD_STARTED = 6,    // no payload
    NOTIFY_ERROR = 7,               // DownloadErrorInfo
    NOTIFY_PROGRESS = 8,            // ProgressPayload
    NOTIFY_QUEUE_STATS = 9,         // QueueStatsPayload
    NOTIFY_THREAD_STATS = 10,       // ThreadStatsPayload, one call per thread
    NOTIFY_ADAPTIVE_STATS = 11,     // AdaptiveStatsPayload
};

// Result of an intercept that stops the remaining intercepts of the kind.
constexpr int32_t kInterceptStop = -5;
// Result of a NOTIFY_SEGMENT_DOWNLOADED intercept that rejects the segment's size.
constexpr int32_t kInterceptSizeMismatch = -3;

enum DownloadStatus : uint32_t {
    kStatusPaused = 1,
    kStatusIdle = 3,
    kStatusRunning = 4,
    kStatusComplete = 5,
    kStatusRenameFailed = 6,
    kStatusFailed = 7,
};

// Intercepts are called on engine threads. NOTIFY_SEGMENT_DOWNLOADED may reach them from several
// download threads at once, each call for a different segment; every other kind is delivered one at a
// time and never while a NOTIFY_SEGMENT_DOWNLOADED call runs. A segment's NOTIFY_SEGMENT_DOWNLOADED
// comes before its NOTIFY_SEGMENT_WRITTEN. An intercept must not register intercepts or notify from
// inside notify.
class IDleIntercept {
public:
    virtual int32_t notify(uint32_t kind, void* data, uint32_t size) = 0;

protected:
    ~IDleIntercept() = default;
};

struct SegmentRecord {
    uint64_t size;
    uint64_t index;
    const uint8_t* buffer;
};
static_assert(sizeof(SegmentRecord) == 24);

struct ProgressPayload {
    uint64_t downloadedBytes;
    uint32_t reserved;  // always 0
    uint32_t status;    // DownloadStatus
};
static_assert(sizeof(ProgressPayload) == 16);

struct QueueStatsPayload {
    uint32_t serializationJobsWaiting;
    uint32_t activeDownloadThreads;
    uint32_t downloadJobsWaiting;
};
static_assert(sizeof(QueueStatsPayload) == 12);

struct ThreadStatsPayload {
    uint32_t threadId;
    uint32_t threadState;
    uint64_t bytesReceived;
};
static_assert(sizeof(ThreadStatsPayload) == 16);

// The adaptive controller's figures; texts are NUL-terminated.
struct AdaptiveStatsPayload {
    uint64_t movingMean;    // kilobytes per second
    uint64_t previousMean;  // at the last decision
    uint64_t variance;
    char decidedState[24];     // "DAMP", "NOP", "EXCITE", "PROBE_EXCITE" or "PROBE_DAMP"
    char backlogState[16];     // "NOP" when fewer than 501 pieces waited for the disk, else "DAMP"
    char divergenceLabel[56];  // "Equal Divergence", "Positive Divergence" or "negative Divergence"
    uint8_t decided;
    uint8_t reserved[7];
};
static_assert(sizeof(AdaptiveStatsPayload) == 128);

}  // namespace gde
