/*
 * Keeps the segments of a run in numbered slots and recycles their memory. A pool gives each
 * segment it creates a shared buffer store; allocateBuffer() takes a buffer from there or from the
 * heap, and releaseSegment() or the destructor hands it back. Locks nest in one direction, pool,
 * then segment, then buffer store, so code that holds a segment's lock must not call into the
 * pool. A separate lock guards the retired flag, which renewSegment() sets before a new segment
 * takes the old one's slot.
 */
#include "download/engine/Segment.h"

#include <new>

#include "download/engine/EngineLog.h"
#include "download/engine/EnginePreference.h"

namespace gde {

std::unique_ptr<uint8_t[]> SegmentBuffers::take(uint64_t size) {
    std::lock_guard<std::mutex> guard(lock_);
    for (auto it = kept_.begin(); it != kept_.end(); ++it) {
        // Only an exact match is taken: a kept buffer of 8 MB does not serve a request for 4 MB.
        if (it->second != size) continue;
        std::unique_ptr<uint8_t[]> buffer = std::move(it->first);
        kept_.erase(it);
        return buffer;
    }
    return nullptr;
}

void SegmentBuffers::give(std::unique_ptr<uint8_t[]> buffer, uint64_t size) {
    if (!buffer) return;
    std::lock_guard<std::mutex> guard(lock_);
    kept_.emplace_back(std::move(buffer), size);
}

void SegmentBuffers::clear() {
    // Declared before the guard, so it is destroyed after the lock is released and freeing the
    // memory does not hold up take() or give().
    std::vector<std::pair<std::unique_ptr<uint8_t[]>, uint64_t>> gone;
    std::lock_guard<std::mutex> guard(lock_);
    gone.swap(kept_);
}

uint64_t SegmentBuffers::bytes() const {
    std::lock_guard<std::mutex> guard(lock_);
    uint64_t n = 0;
    for (const auto& [buffer, size] : kept_)
        n += size;
    return n;
}

Segment::~Segment() {
    std::lock_guard<std::mutex> guard(lock_);
    giveBackLocked();
}

// The caller holds lock_. The size goes along with the buffer before it is zeroed, because take()
// finds buffers by that size.
void Segment::giveBackLocked() {
    if (buffers_ && buffer_) {
        buffers_->give(std::move(buffer_), bufferSize_);
    } else {
        buffer_.reset();
    }
    bufferSize_ = 0;
}

void Segment::init(uint64_t start, uint64_t size, uint64_t index) {
    std::lock_guard<std::mutex> guard(lock_);
    start_ = start;
    size_ = size;
    index_ = index;
    // end_ is the last byte itself: start 100 and size 50 give 149. Without the case for size 0, a
    // start of 0 would wrap to the largest uint64_t.
    end_ = size == 0 ? 0 : start + size - 1;
}

bool Segment::allocateBuffer(uint64_t size) {
    std::lock_guard<std::mutex> guard(lock_);
    // An existing buffer is kept whatever size is asked for; to get another size, releaseSegment()
    // has to come first.
    if (buffer_) return true;
    // When both the argument and the segment's size are 0, one byte is allocated so that buffer_
    // is not null, while bufferSize_ stays 0.
    uint64_t wanted = size == 0 ? size_ : size;
    if (buffers_ && wanted > 0) buffer_ = buffers_->take(wanted);
    // No segment is larger than the largest segment size.
    if (!buffer_ && wanted <= kMaxSegmentSize)
        buffer_.reset(new (std::nothrow) uint8_t[wanted == 0 ? 1 : wanted]);
    if (!buffer_) {
        logError(__func__, "failed to allocate memory for segment buffer of size - %llu",
                 static_cast<unsigned long long>(wanted));
        return false;
    }
    bufferSize_ = wanted;
    return true;
}

void Segment::resetSegment() {
    std::lock_guard<std::mutex> guard(lock_);
    filled_ = 0;
}

void Segment::releaseSegment() {
    std::lock_guard<std::mutex> guard(lock_);
    filled_ = 0;
    giveBackLocked();
}

void Segment::retire() {
    std::lock_guard<std::mutex> guard(retireLock_);
    retired_ = true;
}

bool Segment::retired() const {
    std::lock_guard<std::mutex> guard(retireLock_);
    return retired_;
}

bool Segment::recordUnlessRetired(const std::function<void()>& record) {
    // The lock stays held while record runs, so retire() cannot fall between the check and the
    // recording. record may call filled() or buffer(), which use the other lock, but not retire()
    // or retired() on this segment, since the mutex is not recursive.
    std::lock_guard<std::mutex> guard(retireLock_);
    if (retired_) return false;
    record();
    return true;
}

uint64_t Segment::filled() const {
    std::lock_guard<std::mutex> guard(lock_);
    return filled_;
}

void Segment::setFilled(uint64_t filled) {
    std::lock_guard<std::mutex> guard(lock_);
    filled_ = filled;
}

uint8_t* Segment::buffer() const {
    std::lock_guard<std::mutex> guard(lock_);
    // The lock covers only the reading of the pointer; the memory stays the segment's until
    // releaseSegment() or the destructor.
    return buffer_.get();
}

uint64_t Segment::bufferSize() const {
    std::lock_guard<std::mutex> guard(lock_);
    return bufferSize_;
}

bool SegmentPool::allocate(uint64_t n) {
    {
        std::lock_guard<std::mutex> guard(lock_);
        slots_.clear();
        slots_.shrink_to_fit();
        try {
            slots_.resize(n);
            return true;
        } catch (const std::exception&) {
            slots_.clear();
        }
    }
    logWarn(__func__, "failed to allocate memory of size (%llu) in the segment Pool", static_cast<unsigned long long>(n));
    return false;
}

// The caller holds lock_. A resize that throws leaves the slots as they were.
bool SegmentPool::grow(uint64_t n) {
    try {
        slots_.resize(n);
    } catch (const std::exception&) {
        return false;
    }
    return true;
}

// The pool's warnings are written after its lock is released: the log has a lock of its own.
std::shared_ptr<Segment> SegmentPool::createNextSegmentInPool(uint64_t index) {
    {
        std::lock_guard<std::mutex> guard(lock_);
        // With 8 slots the pool grows to 16, so index 12 fits and index 16 still does not; an
        // empty pool stays empty. The result of grow() is not needed, as the index is checked
        // again.
        if (index >= slots_.size()) grow(slots_.size() * 2);
        if (index < slots_.size()) {
            slots_[index] = std::make_shared<Segment>(buffers_);
            return slots_[index];
        }
    }
    logWarn(__func__, "too big index for a basic pool");
    return nullptr;
}

std::shared_ptr<Segment> SegmentPool::createAndGetSegmentFromPool(uint64_t index) {
    uint64_t size = 0;
    {
        std::lock_guard<std::mutex> guard(lock_);
        size = slots_.size();
        if (index < size) {
            slots_[index] = std::make_shared<Segment>(buffers_);
            return slots_[index];
        }
    }
    logWarn(__func__, "createAndGetSegmentFromPool : index (%llu) out of bound (%llu)",
            static_cast<unsigned long long>(index), static_cast<unsigned long long>(size));
    return nullptr;
}

std::shared_ptr<Segment> SegmentPool::renewSegment(const std::shared_ptr<Segment>& old) {
    if (!old) return nullptr;
    std::lock_guard<std::mutex> guard(lock_);
    const uint64_t index = old->index();
    // Another caller may have renewed or freed the slot already; replacing its content then would
    // drop a newer segment.
    if (index >= slots_.size() || slots_[index] != old) return nullptr;
    // This waits for a running record function with the pool's lock held, so such a function must
    // not call into this pool.
    old->retire();
    auto fresh = std::make_shared<Segment>(buffers_);
    fresh->init(old->start(), old->size(), index);
    slots_[index] = fresh;
    return fresh;
}

bool SegmentPool::freeSegmentInPool(uint64_t index) {
    uint64_t size = 0;
    {
        std::lock_guard<std::mutex> guard(lock_);
        size = slots_.size();
        if (index < size) {
            slots_[index].reset();
            return true;
        }
    }
    logWarn(__func__, "freeSegmentInPool : index (%llu) out of bound (%llu)",
            static_cast<unsigned long long>(index), static_cast<unsigned long long>(size));
    return false;
}

bool SegmentPool::freeSegmentInPool(uint64_t index, const Segment* expected) {
    std::lock_guard<std::mutex> guard(lock_);
    // expected is only compared, not dereferenced. A null expected matches an empty slot and gives
    // true.
    if (index >= slots_.size() || slots_[index].get() != expected) return false;
    slots_[index].reset();
    return true;
}

void SegmentPool::freeAll() {
    std::lock_guard<std::mutex> guard(lock_);
    // The segments go first: each one destroyed here gives its buffer to buffers_, which is
    // emptied afterwards. A segment still held elsewhere gives its buffer back later.
    slots_.clear();
    slots_.shrink_to_fit();
    buffers_->clear();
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
