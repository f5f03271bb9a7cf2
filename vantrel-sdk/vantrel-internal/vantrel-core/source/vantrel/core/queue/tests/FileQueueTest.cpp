/*
 * Pins the on-disk format and the behaviour of the file queues by comparing raw bytes and State
 * values with worked-out numbers. A file is a 144-byte header followed by the data area; the
 * header holds the magic, a selector at byte 8 and two 64-byte state copies at 16 and 80, and the
 * selector's low bit names the copy in force. A stored record takes its length plus a 4-byte
 * prefix. The tests write through the queue, inspect or damage the file behind it, and reopen it
 * to see what survives.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "testing/vantrel/CaptureLogger.h"
#include "vantrel/core/queue/FileQueue.h"
#include "vantrel/core/types/ErrorCategories.h"
#include "QueueTestSupport.h"

namespace vantrel {
namespace {

using State = FileQueue::State;
using lumaris::testing::ScopedCaptureLogger;
using testing::HasSubstr;

TEST(FQError, CategoryNamesAndMessages) {
    EXPECT_STREQ(fqCategory().name(), "fq_error");
    // 9 is a code the category does not know: it gets a text carrying the number.
    const std::vector<std::pair<int, std::string>> cases = {
        {0, "none"}, {1, "file_open_failed"}, {2, "file_limit_exceeded"}, {3, "file_corrupt"},
        {9, "Unrecognized error code: 9"}};
    for (const auto& [code, text] : cases) EXPECT_EQ(fqCategory().message(code), text);
    // what() joins the given text and the message of the code with a colon.
    EXPECT_STREQ(FQException(2, "max-size-limit-exceeded").what(), "max-size-limit-exceeded: file_limit_exceeded");
}

TEST(FileQueueBytes, NewFilesAndFirstPushes) {
    TempFolder dir;
    {
        FileQueue manifest(dir.file("manifest"), 0);
        // A new unlimited file has no data area yet: just the header, with the magic, selector 1
        // and both state copies zero.
        std::vector<uint8_t> expected(144, 0);
        const uint8_t magic[] = {0x5D, 0x96, 0xCA, 0x19, 0xC7, 0x2B, 0x79, 0x24};
        std::copy(std::begin(magic), std::end(magic), expected.begin());
        expected[8] = 1;
        EXPECT_EQ(ReadAll(dir.file("manifest")), expected);

        manifest.push(std::string(36, 'a'));
        const auto bytes = ReadAll(dir.file("manifest"));
        // The first push makes the data area twice the record's 40 bytes (4 + 36), so the file is
        // 144 + 80 = 224 bytes.
        ASSERT_EQ(bytes.size(), 224u);
        // The selector went from 1 to 0: the new state was written to copy 0, and the state before
        // the push stays in copy 1.
        EXPECT_EQ(bytes[8], 0);
        EXPECT_EQ(StateAt(bytes, 0), (State{1, 1, 0, 0, 40, 80, 80, 80}));
        EXPECT_EQ(Le32(bytes, 144), 36u);
        EXPECT_EQ(std::string(bytes.begin() + 148, bytes.begin() + 184), std::string(36, 'a'));
    }
    {
        const uint64_t R = 1000;
        PartFileQueue part(dir.file("part"), R);
        auto bytes = ReadAll(dir.file("part"));
        // A part file gets its full capacity when it is made, so its size is the same before and
        // after the push.
        ASSERT_EQ(bytes.size(), R + 144);
        EXPECT_EQ(bytes[8], 1);
        EXPECT_EQ(StateAt(bytes, 0), State{});
        // Copy 1 is in force here and already describes an empty ring of R bytes, while copy 0 is
        // still all zero.
        EXPECT_EQ(StateAt(bytes, 1), (State{0, 0, 0, 0, 0, R, R, R}));
        part.push("0123456789");
        bytes = ReadAll(dir.file("part"));
        ASSERT_EQ(bytes.size(), R + 144);
        EXPECT_EQ(bytes[8], 0);
        EXPECT_EQ(StateAt(bytes, 0), (State{1, 1, 0, 0, 14, R, R, R}));
        EXPECT_EQ(Le32(bytes, 144), 10u);
    }
    {
        FileQueue shard(dir.file("3f"), 0, kMultiPartQueue);
        EXPECT_EQ(Le64(ReadAll(dir.file("3f")), 0), 0x100000000000965DULL);
        shard.push("0123456789");
        // The data area of a shard file starts at 102400 bytes, not at twice the 14 bytes of the
        // record.
        EXPECT_EQ(ReadAll(dir.file("3f")).size(), 144u + 102400u);
        EXPECT_EQ(shard.state(), (State{1, 1, 0, 0, 14, 102400, 102400, 102400}));
    }
}

TEST(FileQueueBytes, LimitedRingWrapsAndRefusesWhenFull) {
    TempFolder dir;
    PartFileQueue queue(dir.file("q"), 100);
    const std::string record(40, 'r');
    struct Step {
        char op;
        State state;
    };
    // Each record takes 44 bytes. Two of them end at 88, and the 12 bytes behind cannot hold a
    // third. After a pop the head is at 44 and the third record goes to 0..44, so the tail meets
    // the head; ringCount 2 tells this full ring from an empty one. The next push is refused. The
    // last pop uses up the first run, and the head returns to 0.
    const std::vector<Step> steps = {
        {'+', {1, 1, 0, 0, 44, 100, 100, 100}},  {'+', {2, 2, 0, 0, 88, 100, 100, 100}},
        {'-', {1, 1, 0, 44, 88, 100, 100, 100}}, {'+', {1, 2, 0, 44, 44, 100, 100, 100}},
        {'!', {1, 2, 0, 44, 44, 100, 100, 100}}, {'-', {1, 1, 0, 0, 44, 100, 100, 100}},
    };
    for (const auto& step : steps) {
        const auto before = ReadAll(dir.file("q"));
        if (step.op == '+') queue.push(record);
        if (step.op == '-') queue.pop(1);
        if (step.op == '!') {
            try {
                queue.push(record);
                ADD_FAILURE() << "a push into a full limited queue must throw";
            } catch (const FQException& e) {
                EXPECT_EQ(e.code().value(), 2);
                EXPECT_EQ(e.code().message(), "file_limit_exceeded");
            }
            EXPECT_EQ(ReadAll(dir.file("q")), before) << "a refused push changes nothing";
        }
        EXPECT_EQ(queue.state(), step.state) << step.op;
        const auto bytes = ReadAll(dir.file("q"));
        EXPECT_EQ(StateAt(bytes, bytes[8] & 1), step.state) << "disk mirrors memory";
    }
    // 97 + 4 = 101 bytes exceed the capacity of 100, so this record would not fit even in an empty
    // queue.
    EXPECT_THROW(queue.push(std::string(97, 'x')), FQException);
}

TEST(FileQueue, UnlimitedFullRingSpillsIntoTheExtensionAndIsReusedAfterwards) {
    TempFolder dir;
    FileQueue queue(dir.file("q"), 0);
    // L = 40: two records fill the first 80 bytes exactly.
    queue.push(std::string(35, 'x') + "1");
    queue.push(std::string(35, 'x') + "2");
    EXPECT_EQ(queue.state(), (State{2, 2, 0, 0, 80, 80, 80, 80}));
    queue.pop(1);
    queue.push(std::string(35, 'x') + "3");  // wraps to 0: ring exactly full
    EXPECT_EQ(queue.state(), (State{1, 2, 0, 40, 40, 80, 80, 80}));
    queue.push(std::string(35, 'x') + "4");  // goes to the extension
    // The extension starts at the old end of the data, 80: record 4 ends at 120 (extTail) and the
    // capacity doubles to 160. ringEnd stays 80, since the ring's records are older and must still
    // be read first.
    EXPECT_EQ(queue.state(), (State{1, 2, 1, 40, 40, 80, 120, 160}));
    EXPECT_EQ(ReadAll(dir.file("q")).size(), 144u + 160u);
    EXPECT_THAT(queue.peek(10), testing::ElementsAre(std::string(35, 'x') + "2", std::string(35, 'x') + "3",
                                                     std::string(35, 'x') + "4"));
    queue.pop(2);  // the ring drains, the extension becomes the ring
    // Records 2 and 3 are gone, so the ring is now the one record at 80..120, and ringEnd covers
    // the full 160.
    EXPECT_EQ(queue.state(), (State{1, 1, 0, 80, 120, 160, 160, 160}));
    queue.push(std::string(35, 'x') + "5");
    queue.push(std::string(35, 'x') + "6");  // no room behind: wraps into the freed start
    // Record 5 took 120..160 and record 6 took 0..40. runCount 2 counts the records before the
    // wrap, ringCount 3 those in the whole ring.
    EXPECT_EQ(queue.state(), (State{2, 3, 0, 80, 40, 160, 160, 160}));
    queue.close();
    FileQueue again(dir.file("q"), 0);
    EXPECT_THAT(again.peek(5), testing::ElementsAre(std::string(35, 'x') + "4", std::string(35, 'x') + "5",
                                                    std::string(35, 'x') + "6"));
    again.pop(99);  // clamped to what the file holds
    EXPECT_EQ(again.count(), 0u);
}

TEST(FileQueue, PeekNeverChangesTheFileAndSelectorFlipGivesTheOlderState) {
    TempFolder dir;
    {
        FileQueue queue(dir.file("q"), 0);
        queue.push("one");
        queue.push("two");
        const auto before = ReadAll(dir.file("q"));
        EXPECT_THAT(queue.peek(7), testing::ElementsAre("one", "two"));
        EXPECT_EQ(ReadAll(dir.file("q")), before);
    }
    auto bytes = ReadAll(dir.file("q"));
    // A push writes its state to the copy not in force, so after two pushes the other copy still
    // describes the queue with one record. Flipping the selector brings that state back: "two" is
    // no longer counted.
    bytes[8] ^= 1;
    WriteAll(dir.file("q"), bytes);
    FileQueue queue(dir.file("q"), 0);
    EXPECT_THAT(queue.peek(7), testing::ElementsAre("one"));
}

TEST(FileQueue, DamagedFilesAreReportedAndStartedClean) {
    struct Case {
        const char* name;
        void (*damage)(std::vector<uint8_t>&);
        size_t survivors;  // records found after reopening
        const char* warning;
    };
    // Offsets within a state copy: ringCount is at +8, head at +24, capacity at +56; byte 144 is
    // the length prefix of the first record. One case keeps a record: when just the copy in force
    // is damaged, the other one, from before the second push, still counts "first".
    const std::vector<Case> cases = {
        {"short", [](std::vector<uint8_t>& b) { b.resize(143); }, 0, "Invalid filesize: size=143"},
        {"magic", [](std::vector<uint8_t>& b) { b[3] ^= 0xff; }, 0, "Invalid magic="},
        {"current copy capacity",
         [](std::vector<uint8_t>& b) { PutLe64(b, 16 + 64 * (b[8] & 1) + 56, 1ULL << 40); }, 1,
         "Invalid state copy, using the other"},
        {"both copies", [](std::vector<uint8_t>& b) {
             PutLe64(b, 16 + 24, ~0ULL);
             PutLe64(b, 80 + 24, ~0ULL);
         }, 0, "reason=state copy"},
        {"record length", [](std::vector<uint8_t>& b) { PutLe32(b, 144, 0xfffffff0u); }, 0,
         "record length out of range"},
        {"huge count", [](std::vector<uint8_t>& b) {
             PutLe64(b, 16 + 8, 1ULL << 62);
             PutLe64(b, 80 + 8, 1ULL << 62);
         }, 0, "record count out of range"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder dir;
        {
            FileQueue queue(dir.file("q"), 0);
            queue.push("first");
            queue.push("second");
        }
        auto bytes = ReadAll(dir.file("q"));
        c.damage(bytes);
        WriteAll(dir.file("q"), bytes);
        // Must be in place before the queue is made, since the warning is logged while the file is
        // opened.
        ScopedCaptureLogger log(LogLevel::warn);
        FileQueue queue(dir.file("q"), 0);
        EXPECT_EQ(queue.count(), c.survivors);
        bool warned = false;
        for (const auto& line : log->lines())
            warned = warned || (line.level == LogLevel::warn && line.line.find(c.warning) != std::string::npos &&
                                line.line.find(dir.file("q").string()) != std::string::npos);
        EXPECT_TRUE(warned) << "a warn line with the reason and the path";
        // Whatever was lost, the queue must take new records again.
        queue.push("after");
        EXPECT_EQ(queue.peek(5).back(), "after");
    }
}

// A file the queue accepts reopens with the count it was closed with. The first case is a file
// whose state copies both describe a wrapped ring whose tail lies past its head; opening used to
// accept copy 1, and after pop, push and close the file reopened with another count.
TEST(FileQueue, EveryAcceptedFileReopensAsItWasClosed) {
    struct Case {
        const char* name;
        State copy0, copy1;
        std::string data;  // the 80-byte data area
        size_t survivors;
    };
    std::string zeros(80, '\0');
    std::string wrappedData = zeros;
    wrappedData.replace(76, 4, "xxbx");
    std::string extData = zeros;  // one empty record at 40
    // The selector byte stays 0, so copy0 is the one in force. A ringCount above runCount means a
    // wrapped ring, whose tail may not lie past its head. In the last case the two are equal,
    // which is accepted: zero bytes read as empty records of 4 bytes each, two at 8..16 and two at
    // 0..8, which gives 4 survivors.
    const std::vector<Case> cases = {
        {"wrapped ring with its tail past its head", {1, 16, 0, 0, 40, 80, 80, 80}, {10, 20, 0, 0, 40, 80, 80, 80},
         wrappedData, 0},
        {"extension records behind an empty ring", {0, 0, 1, 40, 0, 40, 44, 80}, {0, 0, 1, 40, 0, 40, 44, 80},
         extData, 0},
        {"records without a first run", {0, 2, 0, 0, 8, 80, 80, 80}, {0, 2, 0, 0, 8, 80, 80, 80}, zeros, 0},
        {"wrapped ring ending at its head", {2, 4, 0, 8, 8, 80, 80, 80}, {2, 4, 0, 8, 8, 80, 80, 80}, zeros, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder dir;
        std::vector<uint8_t> bytes(FileQueue::kHeaderSize + 80, 0);
        PutLe64(bytes, 0, kEventStoreQueue.magic);
        size_t at = 16;
        // Two copies of eight 8-byte words fill the header from 16 up to 144, in the order the
        // file stores them.
        for (const State& s : {c.copy0, c.copy1})
            for (uint64_t word : {s.runCount, s.ringCount, s.extCount, s.head, s.tail, s.ringEnd, s.extTail, s.capacity}) {
                PutLe64(bytes, at, word);
                at += 8;
            }
        std::copy(c.data.begin(), c.data.end(), bytes.begin() + FileQueue::kHeaderSize);
        WriteAll(dir.file("q"), bytes);
        uint64_t after = 0;
        {
            FileQueue queue(dir.file("q"), 0, kEventStoreQueue);
            EXPECT_EQ(queue.count(), c.survivors);
            // The count alone proves little: each counted record must also be readable.
            EXPECT_EQ(queue.peek(queue.count()).size(), queue.count());
            // With no survivors this pops from an empty queue, which must do no harm, and after
            // becomes 1. In the last case it becomes 4 - 1 + 1 = 4.
            queue.pop(1);
            queue.push("fuzz");
            after = queue.count();
            queue.close();
        }
        FileQueue reopened(dir.file("q"), 0, kEventStoreQueue);
        EXPECT_EQ(reopened.count(), after);
        EXPECT_EQ(reopened.peek(after).back(), "fuzz");
    }
}

TEST(FileQueueCursor, ReadsAndRewritesRecordsInPlaceWithoutChangingTheQueue) {
    TempFolder dir;
    FileQueue queue(dir.file("q"), 0, kMultiPartQueue);
    queue.push("alpha");
    queue.push("beta");
    FileQueue::Cursor cursor(queue);
    EXPECT_EQ(cursor.count(), 2u);
    EXPECT_EQ(cursor.readLength(), 5u);
    // Offsets count from the first payload byte, past the length prefix.
    EXPECT_EQ(cursor.read(1, 3), "lph");
    cursor.write(0, "A");
    // 3 + 3 = 6 goes past the 5 bytes of the record; a read may not run on into the next one.
    EXPECT_THROW(cursor.read(3, 3), FQException);
    cursor.advance();
    EXPECT_EQ(cursor.count(), 1u);
    EXPECT_EQ(cursor.readLength(), 4u);
    EXPECT_EQ(cursor.read(0, 4), "beta");
    // advance moved the cursor alone: the queue still holds both records, the first with the byte
    // written in place.
    EXPECT_EQ(queue.count(), 2u);
    EXPECT_THAT(queue.peek(2), testing::ElementsAre("Alpha", "beta"));
}

TEST(FileQueue, FilesAreOnlyForTheUser) {
    TempFolder dir;
    FileQueue queue(dir.file("q"), 0);
    // No record has been pushed yet, so this is the mode the file is created with.
    EXPECT_EQ(ModeOf(dir.file("q")), 0600u);
}

}  // namespace
}  // namespace vantrel
