#pragma once
// One segment of a download: where it lies in the remote file and the memory buffer its bytes are
// collected in; and the pool of the segments of one run.
//
// A segment is shared by the download job that fills it and the serialization jobs that write its
// pieces, so it lives until the last of them lets go of it: taking a segment out of the pool never
// frees memory that a queued job still reads.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace gde {

// Buffers of segments that were let go, kept for the next segments of the same size, so that a
// download does not map and fault in fresh memory for every segment. It never holds more buffers
// than were in use at once.
class SegmentBuffers {
public:
    // A kept buffer of exactly size bytes; null when there is none.
    std::unique_ptr<uint8_t[]> take(uint64_t size);
    void give(std::unique_ptr<uint8_t[]> buffer, uint64_t size);
    void clear();
    // Bytes kept.
    uint64_t bytes() const;

private:
    mutable std::mutex lock_;
    std::vector<std::pair<std::unique_ptr<uint8_t[]>, uint64_t>> kept_;
};

class Segment {
public:
    Segment() = default;
    // The buffer comes from and goes back to buffers.
    explicit Segment(std::shared_ptr<SegmentBuffers> buffers) : buffers_(std::move(buffers)) {}
    ~Segment();
    Segment(const Segment&) = delete;
    Segment& operator=(const Segment&) = delete;

    // end = start + size - 1, or 0 for a size of 0.
    void init(uint64_t start, uint64_t size, uint64_t index);
    // True when a buffer exists; otherwise allocates size bytes (0: the segment's size) without throwing.
    // More than the largest segment size is refused.
    bool allocateBuffer(uint64_t size = 0);
    // Nothing filled; the buffer stays.
    void resetSegment();
    // Nothing filled; the buffer is freed.
    void releaseSegment();
    // Gives the segment up: its bytes are fetched again into a new segment, and pieces still queued
    // from this one are neither written nor recorded. Waits for a recordUnlessRetired in progress.
    void retire();
    bool retired() const;
    // Runs record unless the segment was retired; false when it was.
    bool recordUnlessRetired(const std::function<void()>& record);

    uint64_t size() const { return size_; }
    void setSize(uint64_t size) { size_ = size; }
    uint64_t index() const { return index_; }
    uint64_t start() const { return start_; }
    uint64_t end() const { return end_; }
    uint64_t filled() const;
    void setFilled(uint64_t filled);
    // Null until a buffer is allocated.
    uint8_t* buffer() const;
    uint64_t bufferSize() const;

private:
    void giveBackLocked();

    mutable std::mutex lock_;
    mutable std::mutex retireLock_;
    bool retired_ = false;
    std::shared_ptr<SegmentBuffers> buffers_;
    uint64_t size_ = 0;
    uint64_t index_ = 0;
    std::unique_ptr<uint8_t[]> buffer_;
    uint64_t bufferSize_ = 0;
    uint64_t start_ = 0;
    uint64_t end_ = 0;
    uint64_t filled_ = 0;
};

class SegmentPool {
public:
    // n empty slots; every earlier segment is let go. False (0 slots) when memory runs out.
    bool allocate(uint64_t n);
    // A new empty segment in slot index; the pool doubles once when index is beyond it. Null when
    // index is still beyond it.
    std::shared_ptr<Segment> createNextSegmentInPool(uint64_t index);
    // A new empty segment in slot index; null when index is beyond the pool.
    std::shared_ptr<Segment> createAndGetSegmentFromPool(uint64_t index);
    // Retires old and puts a new empty segment with its place, size and index in its slot; null
    // (and old kept) when the slot no longer holds old.
    std::shared_ptr<Segment> renewSegment(const std::shared_ptr<Segment>& old);
    // Empties the slot; false when index is beyond the pool.
    bool freeSegmentInPool(uint64_t index);
    // Empties the slot only while it still holds that segment.
    bool freeSegmentInPool(uint64_t index, const Segment* expected);
    // Also drops the kept buffers.
    void freeAll();

    std::shared_ptr<Segment> segmentAt(uint64_t index) const;
    uint64_t count() const;
    // Slots that hold a segment.
    uint64_t usedCount() const;
    // Buffers of let-go segments kept for reuse.
    const SegmentBuffers& keptBuffers() const { return *buffers_; }

private:
    bool grow(uint64_t n);

    mutable std::mutex lock_;
    std::vector<std::shared_ptr<Segment>> slots_;
    std::shared_ptr<SegmentBuffers> buffers_ = std::make_shared<SegmentBuffers>();
};

}  // namespace gde
