/*
 * Drives the multi-part store from outside: events come in through begin, addPart and invalidate,
 * or from files left by an earlier writer, and the tests check what reaches the listener, what
 * stays on disk and what is logged. Delivery runs on the workers' own queues, so a test waits on
 * Recorder, or on a log line when no shard is deleted, before it asserts. Recorder belongs to the
 * fixture and must outlive the stores, whose callbacks point to it. The last test checks the
 * record header by itself.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "QueueTestSupport.h"
#include "testing/support/ChildWait.h"
#include "testing/support/Wait.h"
#include "testing/vantrel/CaptureLogger.h"
#include "vantrel/core/queue/MPFQStore.h"

namespace vantrel {
namespace {

namespace sfs = std::filesystem;
using lumaris::testing::CaptureLogger;
using lumaris::testing::ScopedCaptureLogger;

// first picks the shard file (0x3f gives "3f"); last tells apart events that share a shard.
utils::Guid GuidStartingWith(uint8_t first, uint8_t last = 1) {
    uint8_t bytes[16] = {first, 0x11, 0x22, 0x33, 0x44, 0x55, 0x46, 0x77, 0x88, 0x99, 0, 0, 0, 0, 0, last};
    utils::Guid guid;
    guid.copy(bytes);
    return guid;
}

// The creation time is left out: it comes from the clock and could not be compared with a fixed
// value.
struct Delivered {
    uint16_t kind;
    std::string guid;
    std::string payload;
    bool operator==(const Delivered&) const = default;
};

void PrintTo(const Delivered& d, std::ostream* out) {
    *out << "{" << d.kind << "," << d.guid << "," << d.payload << "}";
}

// What the listener received, and how often a shard file was deleted.
class Recorder {
public:
    // Returns false for the record numbered refuseAt, counting from 1 over everything recorded so
    // far; -1 never matches a count. The refused record is kept before the answer is given, so it
    // shows in records() too.
    MPListener listener(int refuseAt = -1) {
        return [this, refuseAt](const MPRecord::Header& header, std::string payload) {
            std::lock_guard lock(mutex_);
            records_.push_back({header.kind, QueueRecord::guid(header).toString(), std::move(payload)});
            changed_.notify_all();
            return static_cast<int>(records_.size()) != refuseAt;
        };
    }
    std::function<void()> onChange() {
        return [this] {
            std::lock_guard lock(mutex_);
            ++deletions_;
            changed_.notify_all();
        };
    }
    void waitForRecords(size_t n) {
        std::unique_lock lock(mutex_);
        lumaris::testing::WaitOn(changed_, lock, [&] { return records_.size() >= n; },
                                 std::to_string(n) + " records delivered by the store");
    }
    // The store reports a deletion after the shard has been emptied and its file removed, so once
    // this returns the shard's records have been delivered and the file can be checked for
    // absence.
    void waitForDeletions(int n) {
        std::unique_lock lock(mutex_);
        lumaris::testing::WaitOn(changed_, lock, [&] { return deletions_ >= n; },
                                 std::to_string(n) + " deletions reported by the store");
    }
    std::vector<Delivered> records() {
        std::lock_guard lock(mutex_);
        return records_;
    }
    int deletions() {
        std::lock_guard lock(mutex_);
        return deletions_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Delivered> records_;
    int deletions_ = 0;
};

// For moments Recorder gets no call for, such as the end of a visit that pops nothing.
void WaitForMessage(CaptureLogger& log, const std::string& message) {
    lumaris::testing::WaitUntil([&] { return log.has(message); }, "the log line \"" + message + "\"");
}

class MPFQStoreTest : public ::testing::Test {
protected:
    // Sets both callbacks before the store is used, as MPFQStore requires. The settings name
    // "multi" is the suffix in the log lines, as in "3f.multi".
    std::unique_ptr<MPFQStore> make(int refuseAt = -1) {
        auto store = std::make_unique<MPFQStore>(Path(folder()), PurgeCallback{}, QueueSettings{"multi", 0, 0, 0});
        store->setListener(recorder_.listener(refuseAt));
        store->setOnChange(recorder_.onChange());
        return store;
    }
    std::string folder() const { return dir_.root() + "/multi_part_events"; }

    TempFolder dir_;
    Recorder recorder_;
};

TEST_F(MPFQStoreTest, AnEventIsDeliveredInOrderThenPoppedAndItsShardFileDeleted) {
    ScopedCaptureLogger log(LogLevel::info);
    const utils::Guid g = GuidStartingWith(0x3f);
    auto store = make();
    store->begin(g);
    // The file can be read right after begin, because the record is pushed on the caller's task
    // and not on the worker's queue.
    const auto bytes = ReadAll(Path(folder() + "/3f"));
    // 144 header bytes plus the 102400 bytes a shard file starts with.
    ASSERT_EQ(bytes.size(), 102544u);
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 8),
              (std::vector<uint8_t>{0x5D, 0x96, 0, 0, 0, 0, 0, 0x10}));
    // A begin record has no payload, so it is the bare 32-byte header; the header's own first
    // field, 28, leaves out the 4 bytes of that field.
    EXPECT_EQ(Le32(bytes, 144), 32u);
    EXPECT_EQ(Le32(bytes, 148), 28u);
    EXPECT_EQ(ModeOf(Path(folder())), 0700u);
    store->addPart(g, "part-one", 1);
    store->invalidate(g);
    recorder_.waitForDeletions(1);
    const std::string text = g.toString();
    EXPECT_EQ(recorder_.records(), (std::vector<Delivered>{{0, text, ""}, {3, text, "part-one"}, {1, text, ""}}));
    EXPECT_TRUE(log->has("delete name=3f.multi"));
    EXPECT_FALSE(sfs::exists(folder() + "/3f"));
    // Destroying the store removes the empty folder, but must not report another deletion.
    store.reset();
    EXPECT_EQ(recorder_.deletions(), 1);
    EXPECT_TRUE(log->has("close remove=1 name=multi"));
    EXPECT_FALSE(sfs::exists(folder()));
}

TEST_F(MPFQStoreTest, InterleavedEventsAreDeliveredWhenCompleteAndPoppedOnlyFromTheHead) {
    ScopedCaptureLogger log(LogLevel::info);
    const utils::Guid a = GuidStartingWith(0xa0, 1), b = GuidStartingWith(0xa0, 2);
    auto store = make();
    store->begin(a);
    store->begin(b);
    store->addPart(a, "a1", 0);
    store->addPart(b, "b1", 0);
    store->invalidate(b);
    // The file holds both begin records, a1, b1 and the final record of b: 5 in all. Although b is
    // delivered, they all stay, since the begin record of a at the head is not marked yet.
    WaitForMessage(*log, "close num_items=5 name=a0.multi");
    const std::string at = a.toString(), bt = b.toString();
    EXPECT_EQ(recorder_.records(), (std::vector<Delivered>{{0, bt, ""}, {3, bt, "b1"}, {1, bt, ""}}));
    EXPECT_TRUE(sfs::exists(folder() + "/a0")) << "nothing popped while begin A is live";
    // The final record of a is the sixth. Once a is delivered too, nothing blocks the head and all
    // 6 are popped, which deletes the shard.
    store->invalidate(a);
    recorder_.waitForDeletions(1);
    const auto all = recorder_.records();
    ASSERT_EQ(all.size(), 6u);
    EXPECT_EQ(std::vector<Delivered>(all.begin() + 3, all.end()),
              (std::vector<Delivered>{{0, at, ""}, {3, at, "a1"}, {1, at, ""}}));
    EXPECT_TRUE(log->has("popped=6 balance=0 prev=0 name=a0.multi"));
}

TEST_F(MPFQStoreTest, AListenerThatRefusesEndsTheVisitAndTheEventIsNotDeliveredAgain) {
    ScopedCaptureLogger log(LogLevel::info);
    const utils::Guid g = GuidStartingWith(0x07);
    {
        // Refuses the second record, the part, so the final record is never offered: 2 records
        // arrive instead of 3.
        auto store = make(2);
        store->begin(g);
        store->addPart(g, "p", 0);
        store->invalidate(g);
        // The shard still empties, because the begin record is marked even though the visit was
        // cut short.
        recorder_.waitForDeletions(1);
    }
    EXPECT_EQ(recorder_.records().size(), 2u);
    EXPECT_FALSE(log->messagesStartingWith("invalidate rec=kind=0 ").empty());
}

TEST_F(MPFQStoreTest, StartLoadsOnlyShardNamedFiles) {
    ScopedCaptureLogger log(LogLevel::info);
    sfs::create_directories(folder());
    // "3F" shows that upper-case digits count; "zz" has the right length but is not hex, and "3f0"
    // is hex but too long. Each file holds a live begin record, so loading it would show in the
    // log.
    for (const char* name : {"3F", "zz", "3f0"}) {
        FileQueue file(Path(folder() + "/" + name), 0, kMultiPartQueue);
        file.push(MPRecord::make(MPRecord::begin, GuidStartingWith(0x3f), 1, ""));
    }
    auto store = make();
    store->start();
    recorder_.waitForDeletions(1);
    EXPECT_TRUE(log->has("loaded num_items=1 name=3F.multi"));
    EXPECT_FALSE(log->has("loaded num_items=1 name=zz.multi"));
    EXPECT_FALSE(log->has("loaded num_items=1 name=3f0.multi"));
    EXPECT_TRUE(sfs::exists(folder() + "/zz"));
    EXPECT_TRUE(sfs::exists(folder() + "/3f0"));
}

// A writer child stores begin and one part of an event and is killed; the next start delivers
// what was stored and a synthetic empty final record. The child is a program of its own, started
// with an exec: a bare fork of this threaded program could inherit a lock held by another thread.
TEST_F(MPFQStoreTest, AfterAKillTheIncompleteEventIsDeliveredWithASyntheticFinalRecord) {
    // The child has to store its event under this same guid, since the delivered records are
    // compared with its text.
    const utils::Guid g = GuidStartingWith(0xc4);
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    const pid_t child = SpawnKillWriter({"multipart", folder()}, fds[1]);
    ASSERT_NE(child, -1) << QUEUE_KILL_WRITER;
    ::close(fds[1]);
    char done = 0;
    ssize_t got = -1;
    try {
        // The byte arrives once the child has stored its part, so the kill cannot come too early.
        got = lumaris::testing::ReadWithin(fds[0], &done, 1, "the child to store its part");
    } catch (const lumaris::testing::WaitTimeout& hang) {
        ADD_FAILURE() << hang.what();  // the child is killed below all the same
    }
    ::close(fds[0]);
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    // Checked after the kill and the wait, so that a failed read does not leave the child running.
    ASSERT_EQ(got, 1);
    ASSERT_TRUE(WIFSIGNALED(status));

    ScopedCaptureLogger log(LogLevel::info);
    auto store = make();
    store->start();
    recorder_.waitForDeletions(1);
    // The begin record and the part come from the file. The third record delivered is made up at
    // start and is not in the file, hence popped=2 below.
    EXPECT_TRUE(log->has("loaded num_items=2 name=c4.multi"));
    const std::string text = g.toString();
    EXPECT_EQ(recorder_.records(), (std::vector<Delivered>{{0, text, ""}, {3, text, "stored part"}, {1, text, ""}}));
    EXPECT_TRUE(log->has("popped=2 balance=0 prev=0 name=c4.multi"));
    EXPECT_FALSE(sfs::exists(folder() + "/c4"));
}

TEST(MPRecord, HeaderLayoutAndAccessors) {
    const utils::Guid g = GuidStartingWith(0xab);
    // Flags 3 are the live bit plus one more bit, so that clearing the live bit can be seen to
    // leave the other: 3 becomes 2. The size is 32 + 3 = 35.
    const std::string record = MPRecord::make(MPRecord::part, g, 3, "xyz");
    ASSERT_EQ(record.size(), 35u);
    MPRecord::Header header;
    ASSERT_TRUE(MPRecord::Header::parse(record, header));
    EXPECT_EQ(header.kind, 3);
    EXPECT_EQ(header.flags, 3);
    EXPECT_EQ(static_cast<uint8_t>(record[16]), 0xab);
    EXPECT_EQ(record.substr(32), "xyz");
    // This accessor looks at the kind alone and is true for part, whatever the flags say.
    EXPECT_TRUE(QueueRecord::isInvalid(header));
    EXPECT_TRUE(QueueRecord::isLive(header));
    QueueRecord::clearLive(header);
    EXPECT_FALSE(QueueRecord::isLive(header));
    EXPECT_EQ(header.flags, 2);
    EXPECT_EQ(QueueRecord::guid(header).toString(), g.toString());
    // 31 bytes are one short of a header. The 32 zero bytes are long enough, but their length
    // field is 0 and not 28.
    EXPECT_FALSE(MPRecord::Header::parse(record.substr(0, 31), header));
    EXPECT_FALSE(MPRecord::Header::parse(std::string(32, '\0'), header));
}

}  // namespace
}  // namespace vantrel
