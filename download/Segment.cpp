/*
 * Keeps pieces of a download in memory: a segment carries its byte range, buffer and fill count,
 * and a pool holds segments in slots addressed by index. The two have separate locks, so the
 * pool's lock covers its slots but not the inside of a segment. The pool hands out shared
 * pointers, so a segment freed from its slot lives on until its last holder lets go. An empty pool
 * takes no segment until allocate gives it slots.
 */
#include "download/Segment.h"

#include <new>

#include "download/EngineLog.h"
#include "download/EnginePreference.h"

namespace gde {

void Segment::init(uint64_t start, uint64_t size, uint64_t index) {
    std::lock_guard<std::mutex> guard(lock_);
    start_ = start;
    size_ = size;
    index_ = index;
    // The end is inclusive: start 100 with size 50 gives 149. An empty segment gets 0, since the
    // formula would wrap at start 0.
    end_ = size == 0 ? 0 : start + size - 1;
}

bool Segment::allocateBuffer(uint64_t size) {
    std::lock_guard<std::mutex> guard(lock_);
    // A buffer already there is kept whatever size is asked for; call releaseSegment first to get
    // another size.
    if (buffer_) return true;
    // Size 0 means the length given to init, which must therefore run first.
    uint64_t wanted = size == 0 ? size_ : size;
    // No segment is larger than the largest segment size.
    if (wanted <= kMaxSegmentSize) buffer_.reset(new (std::nothrow) uint8_t[wanted == 0 ? 1 : wanted]);
    if (!buffer_) {
        logError(__func__, "failed to allocate memory for segment buffer of size - %llu",
                 static_cast<unsigned long long>(wanted));
        return false;
    }
    bufferSize_ = wanted;
    return true;
}

// Keeps the buffer, so the segment can be filled again without a new allocation.
void Segment::resetSegment() {
    std::lock_guard<std::mutex> guard(lock_);
    filled_ = 0;
}

void Segment::releaseSegment() {
    std::lock_guard<std::mutex> guard(lock_);
    filled_ = 0;
    buffer_.reset();
    bufferSize_ = 0;
}

uint64_t Segment::filled() const {
    std::lock_guard<std::mutex> guard(lock_);
    return filled_;
}

void Segment::setFilled(uint64_t filled) {
    std::lock_guard<std::mutex> guard(lock_);
    filled_ = filled;
}

// The lock covers reading the pointer, not the bytes behind it, and releaseSegment makes the
// pointer invalid.
uint8_t* Segment::buffer() const {
    std::lock_guard<std::mutex> guard(lock_);
    return buffer_.get();
}

uint64_t Segment::bufferSize() const {
    std::lock_guard<std::mutex> guard(lock_);
    return bufferSize_;
}

bool SegmentPool::allocate(uint64_t n) {
    std::lock_guard<std::mutex> guard(lock_);
    // The old slots go first, so a failed resize leaves the pool empty.
    slots_.clear();
    slots_.shrink_to_fit();
    try {
        slots_.resize(n);
    } catch (const std::exception&) {
        slots_.clear();
        logWarn(__func__, "failed to allocate memory of size (%llu) in the segment Pool",
                static_cast<unsigned long long>(n));
        return false;
    }
    return true;
}

// Takes no lock: the caller must already hold lock_, which cannot be locked twice by one thread.
bool SegmentPool::grow(uint64_t n) {
    try {
        slots_.resize(n);
    } catch (const std::exception&) {
        return false;
    }
    return true;
}

std::shared_ptr<Segment> SegmentPool::createNextSegmentInPool(uint64_t index) {
    std::lock_guard<std::mutex> guard(lock_);
    // Doubles once at most: with 4 slots, index 5 fits after growing to 8, while index 9 is still
    // refused by the check below.
    if (index >= slots_.size()) grow(slots_.size() * 2);
    if (index >= slots_.size()) {
        logWarn(__func__, "too big index for a basic pool");
        return nullptr;
    }
    slots_[index] = std::make_shared<Segment>();
    return slots_[index];
}

std::shared_ptr<Segment> SegmentPool::createAndGetSegmentFromPool(uint64_t index) {
    std::lock_guard<std::mutex> guard(lock_);
    if (index >= slots_.size()) {
        logWarn(__func__, "createAndGetSegmentFromPool : index (%llu) out of bound (%llu)",
                static_cast<unsigned long long>(index), static_cast<unsigned long long>(slots_.size()));
        return nullptr;
    }
    slots_[index] = std::make_shared<Segment>();
    return slots_[index];
}

bool SegmentPool::freeSegmentInPool(uint64_t index) {
    std::lock_guard<std::mutex> guard(lock_);
    if (index >= slots_.size()) {
        logWarn(__func__, "freeSegmentInPool : index (%llu) out of bound (%llu)",
                static_cast<unsigned long long>(index), static_cast<unsigned long long>(slots_.size()));
        return false;
    }
    slots_[index].reset();
    return true;
}

bool SegmentPool::freeSegmentInPool(uint64_t index, const Segment* expected) {
    std::lock_guard<std::mutex> guard(lock_);
    // A newer segment put into the slot meanwhile is not the expected one and so survives.
    if (index >= slots_.size() || slots_[index].get() != expected) return false;
    slots_[index].reset();
    return true;
}

void SegmentPool::freeAll() {
    std::lock_guard<std::mutex> guard(lock_);
    slots_.clear();
    slots_.shrink_to_fit();
}

std::shared_ptr<Segment> SegmentPool::segmentAt(uint64_t index) const {
    std::lock_guard<std::mutex> guard(lock_);
    return index < slots_.size() ? slots_[index] : nullptr;
}

uint64_t SegmentPool::count() const {
    std::lock_guard<std::mutex> guard(lock_);
    return slots_.size();
}

uint64_t SegmentPool::usedCount() const {
    std::lock_guard<std::mutex> guard(lock_);
    uint64_t n = 0;
    for (const auto& slot : slots_) {
        if (slot) ++n;
    }
    return n;
}

}  // namespace gde
