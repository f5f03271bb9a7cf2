/*
 * Checks that a segment works out its byte bounds, owns one buffer and reports failed allocations,
 * and that a pool hands out, replaces, frees and grows its slots. The pool and its callers share
 * segments, so emptying a slot and ending a segment's life are separate events, and several tests
 * hold a segment across the first to tell them apart. Buffers take a further path: once a segment
 * is let go or released, its memory goes to the pool's kept buffers, where a later segment of
 * equal size picks it up. Refusals are checked twice, by the return value and by the engine's log
 * line.
 */
#include "download/engine/Segment.h"

#include <gtest/gtest.h>

#include "download/engine/EngineLog.h"
#include "download/engine/EnginePreference.h"
#include "download/engine/tests/TestSupport.h"

namespace gde {
namespace {

using testing::EngineLogLines;

struct BoundsCase {
    uint64_t start;
    uint64_t size;
    uint64_t end;
};

class SegmentBounds : public ::testing::TestWithParam<BoundsCase> {};

// The end is inclusive, start + size - 1: 1000 and 24 give 1023.
TEST_P(SegmentBounds, EndIsTheLastByte) {
    Segment segment;
    segment.init(GetParam().start, GetParam().size, 3);
    EXPECT_EQ(segment.end(), GetParam().end);
    EXPECT_EQ(segment.index(), 3u);
    EXPECT_EQ(segment.start(), GetParam().start);
}

// An empty segment has no last byte and reports 0 wherever it starts, so 500 with size 0 gives 0
// and not 499. An end of 0 therefore fits both an empty segment and the single byte at 0.
INSTANTIATE_TEST_SUITE_P(Table, SegmentBounds,
                         ::testing::Values(BoundsCase{0, 0, 0}, BoundsCase{0, 1, 0},
                                           BoundsCase{0, 65536, 65535}, BoundsCase{1000, 24, 1023},
                                           BoundsCase{500, 0, 0}));

TEST(Segment, BufferIsAllocatedOnceAndReleased) {
    Segment segment;
    segment.init(0, 4096, 0);
    ASSERT_TRUE(segment.allocateBuffer());
    EXPECT_EQ(segment.bufferSize(), 4096u);
    uint8_t* first = segment.buffer();
    ASSERT_NE(first, nullptr);
    // A second call succeeds without allocating, even when it asks for more than the 4096 bytes
    // held, so the pointer taken above stays valid.
    EXPECT_TRUE(segment.allocateBuffer(8192));
    EXPECT_EQ(segment.buffer(), first);
    segment.setFilled(100);
    // Resetting clears only the fill count and keeps the memory for another use; releasing,
    // further down, drops both.
    segment.resetSegment();
    EXPECT_EQ(segment.filled(), 0u);
    EXPECT_EQ(segment.buffer(), first);
    segment.setFilled(100);
    segment.releaseSegment();
    EXPECT_EQ(segment.filled(), 0u);
    EXPECT_EQ(segment.buffer(), nullptr);
}

TEST(Segment, ImpossibleBufferFails) {
    EngineLogLines lines;
    Segment segment;
    segment.init(0, kMaxSegmentSize + 1, 0);
    EXPECT_FALSE(segment.allocateBuffer());
    EXPECT_EQ(segment.buffer(), nullptr);
    // Only the prefix is compared, because the size follows it in the message.
    EXPECT_TRUE(lines.hasPrefix(kEngineError, "failed to allocate memory for segment buffer of size - "));
}

// An index past the end enlarges the pool within a limit: 1 slot becomes 2 for index 1, and 2
// become 4 for index 3. Index 9 is refused with 4 slots, as twice that count would still not reach
// it.
TEST(SegmentPool, NextSegmentGrowsThePoolOnce) {
    SegmentPool pool;
    ASSERT_TRUE(pool.allocate(1));
    EXPECT_NE(pool.createNextSegmentInPool(1), nullptr);
    EXPECT_EQ(pool.count(), 2u);
    EXPECT_NE(pool.createNextSegmentInPool(3), nullptr);
    EXPECT_EQ(pool.count(), 4u);
    EngineLogLines lines;
    EXPECT_EQ(pool.createNextSegmentInPool(9), nullptr);
    EXPECT_TRUE(lines.has(kEngineWarn, "too big index for a basic pool"));
}

// With no slots there is nothing to enlarge from, so even index 0 is refused.
TEST(SegmentPool, EmptyPoolCannotGrow) {
    EngineLogLines lines;
    SegmentPool pool;
    ASSERT_TRUE(pool.allocate(0));
    EXPECT_EQ(pool.createNextSegmentInPool(0), nullptr);
    EXPECT_TRUE(lines.has(kEngineWarn, "too big index for a basic pool"));
}

TEST(SegmentPool, SlotsOutsideThePoolAreRefused) {
    EngineLogLines lines;
    SegmentPool pool;
    ASSERT_TRUE(pool.allocate(2));
    // Valid indexes are 0 and 1. Unlike createNextSegmentInPool, this call does not grow the pool
    // for the index just past the end.
    EXPECT_EQ(pool.createAndGetSegmentFromPool(2), nullptr);
    EXPECT_TRUE(lines.has(kEngineWarn, "createAndGetSegmentFromPool : index (2) out of bound (2)"));
    EXPECT_FALSE(pool.freeSegmentInPool(5));
    EXPECT_TRUE(lines.has(kEngineWarn, "freeSegmentInPool : index (5) out of bound (2)"));
}

TEST(SegmentPool, ANewSegmentReplacesTheSlot) {
    SegmentPool pool;
    ASSERT_TRUE(pool.allocate(3));
    auto first = pool.createAndGetSegmentFromPool(1);
    auto second = pool.createAndGetSegmentFromPool(1);
    // Both pointers are held here, so the second segment cannot reuse the address of the first and
    // the comparison is meaningful.
    EXPECT_NE(first, second);
    EXPECT_EQ(pool.segmentAt(1), second);
    // Replacing a segment must not count its slot as used twice.
    EXPECT_EQ(pool.usedCount(), 1u);
}

// A queued job that still holds a segment keeps its memory after the slot is emptied.
TEST(SegmentPool, FreedSlotDoesNotFreeAHeldSegment) {
    SegmentPool pool;
    ASSERT_TRUE(pool.allocate(2));
    auto held = pool.createAndGetSegmentFromPool(0);
    held->init(0, 16, 0);
    ASSERT_TRUE(held->allocateBuffer());
    // Byte 15 is the last of the 16, so the check after the slot is freed reads the far end of the
    // buffer.
    held->buffer()[15] = 7;
    ASSERT_TRUE(pool.freeSegmentInPool(0));
    EXPECT_EQ(pool.segmentAt(0), nullptr);
    EXPECT_EQ(held->buffer()[15], 7);
}

// Passing the segment makes the free conditional: the slot is emptied only if it still holds that
// one, so a late free for a replaced segment cannot drop its successor.
TEST(SegmentPool, FreeingBySegmentLeavesANewerOne) {
    SegmentPool pool;
    ASSERT_TRUE(pool.allocate(1));
    auto old = pool.createNextSegmentInPool(0);
    auto newer = pool.createNextSegmentInPool(0);
    EXPECT_FALSE(pool.freeSegmentInPool(0, old.get()));
    EXPECT_EQ(pool.segmentAt(0), newer);
    EXPECT_TRUE(pool.freeSegmentInPool(0, newer.get()));
    EXPECT_EQ(pool.segmentAt(0), nullptr);
}

TEST(SegmentPool, AllocateAndFreeAllStartOver) {
    SegmentPool pool;
    ASSERT_TRUE(pool.allocate(4));
    pool.createAndGetSegmentFromPool(0);
    // Allocating again discards the used slot too, rather than resizing around it.
    ASSERT_TRUE(pool.allocate(2));
    EXPECT_EQ(pool.count(), 2u);
    EXPECT_EQ(pool.usedCount(), 0u);
    pool.freeAll();
    EXPECT_EQ(pool.count(), 0u);
}

// A failed allocation does not restore the two earlier slots; the count drops to 0.
TEST(SegmentPool, ImpossibleSizeLeavesAnEmptyPool) {
    EngineLogLines lines;
    SegmentPool pool;
    ASSERT_TRUE(pool.allocate(2));
    EXPECT_FALSE(pool.allocate(UINT64_MAX / 4));
    EXPECT_EQ(pool.count(), 0u);
    EXPECT_TRUE(lines.hasPrefix(kEngineWarn, "failed to allocate memory of size ("));
}

TEST(SegmentPool, BuffersOfLetGoSegmentsAreUsedAgain) {
    SegmentPool pool;
    ASSERT_TRUE(pool.allocate(4));
    uint8_t* first = nullptr;
    {
        // The block limits the life of this reference. Once the slot is freed it is the last one,
        // and the buffer reaches the kept ones only when it goes.
        auto segment = pool.createAndGetSegmentFromPool(0);
        segment->init(0, 4096, 0);
        ASSERT_TRUE(segment->allocateBuffer());
        first = segment->buffer();
        pool.freeSegmentInPool(0);
        // Still held by its job: nothing is kept yet.
        EXPECT_EQ(pool.keptBuffers().bytes(), 0u);
    }
    EXPECT_EQ(pool.keptBuffers().bytes(), 4096u);

    // A segment of another size gets its own buffer; one of the same size the kept one.
    auto other = pool.createAndGetSegmentFromPool(1);
    // 100 bytes do not match the kept 4096, so that buffer stays available for the next segment.
    other->init(4096, 100, 1);
    ASSERT_TRUE(other->allocateBuffer());
    EXPECT_NE(other->buffer(), first);
    auto same = pool.createAndGetSegmentFromPool(2);
    same->init(8192, 4096, 2);
    ASSERT_TRUE(same->allocateBuffer());
    EXPECT_EQ(same->buffer(), first);
    EXPECT_EQ(same->bufferSize(), 4096u);
    // The buffer has left the kept ones while in use, so no second segment can receive it.
    EXPECT_EQ(pool.keptBuffers().bytes(), 0u);

    // A released segment gives its buffer back at once.
    same->releaseSegment();
    EXPECT_EQ(same->buffer(), nullptr);
    EXPECT_EQ(pool.keptBuffers().bytes(), 4096u);
    pool.freeAll();
    EXPECT_EQ(pool.keptBuffers().bytes(), 0u);
}

}  // namespace
}  // namespace gde
