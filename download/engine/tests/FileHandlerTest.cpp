/*
 * Exercises positional reads and writes, the handling of a full disk and the engine's mutex, using
 * real files in temporary folders. The fixture cases share one ten-byte file that is already open,
 * so their offsets count against "0123456789". The later file cases open their own handlers, and
 * the two disk-full ones need a small tmpfs, skipping themselves where it can't be mounted.
 * Failures are checked through the stored error record and, in places, the captured log, because
 * callers depend on the error code as well as on the false result.
 */
#include "download/engine/FileHandler.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

#include "download/engine/DiskSpace.h"
#include "download/engine/EngineFileUtils.h"
#include "download/engine/EngineLog.h"
#include "download/engine/Mutex.h"
#include "download/engine/OKMDFileManager.h"
#include "download/engine/RetryCounter.h"
#include "download/engine/tests/TestSupport.h"
#include "testing/support/TempDir.h"

namespace gde {
namespace {

using namespace std::chrono_literals;
using lumaris::testing::TempDir;

class FileHandlerTest : public ::testing::Test {
protected:
    // The file is written before the open because opening a missing one fails. A failed ASSERT
    // here also keeps the test body from running on a closed handler.
    void SetUp() override {
        path_ = dir_ / "data.okmdownload";
        testing::writeWholeFile(path_, "0123456789");
        ASSERT_TRUE(file_.open(*testing::heldFolderOf(path_), testing::nameOf(path_)));
    }
    // Members are destroyed in reverse order, so the handler goes before the folder its file lies
    // in.
    TempDir dir_;
    std::string path_;
    FileHandler file_;
};

TEST_F(FileHandlerTest, WriteBeyondTheEndLeavesAZeroGap) {
    // Ten bytes exist, so offset 14 leaves four to fill: 10 + 4 + 2 gives the 16 bytes compared
    // below. The explicit length there matters, since a plain literal would end at its first zero
    // byte.
    ASSERT_TRUE(file_.writeSegment(14, "ab", 2));
    EXPECT_EQ(testing::readWholeFile(path_), std::string("0123456789\0\0\0\0ab", 16));
}

TEST_F(FileHandlerTest, ReadAtTheEndDeliversWhatExists) {
    char buf[21] = {};
    // 99 is a count neither read can give, so a count that was never stored would show.
    uint32_t got = 99;
    // A short read is a success: from offset 6 just 10 - 6 = 4 of the 21 bytes exist. Offset 100,
    // wholly past the end, succeeds too, with a count of 0.
    ASSERT_TRUE(file_.read(6, buf, 21, &got));
    EXPECT_EQ(got, 4u);
    EXPECT_EQ(std::string(buf, got), "6789");
    ASSERT_TRUE(file_.read(100, buf, 21, &got));
    EXPECT_EQ(got, 0u);
}

TEST_F(FileHandlerTest, ReadToEnd) {
    std::string out;
    ASSERT_TRUE(file_.readToEnd(3, out));
    EXPECT_EQ(out, "3456789");
    // Offset 10 is exactly the file's size. The string still holds "3456789" from the call before,
    // so the empty result shows that old content is replaced, not appended to.
    ASSERT_TRUE(file_.readToEnd(10, out));
    EXPECT_EQ(out, "");
}

TEST_F(FileHandlerTest, ClosedHandleWarnsWithoutErrorRecord) {
    testing::EngineLogLines log;
    ASSERT_TRUE(file_.close());
    // Closing twice is allowed and still reports success.
    EXPECT_TRUE(file_.close());
    char buf[4];
    std::string out;
    EXPECT_FALSE(file_.write(0, "x", 1));
    EXPECT_FALSE(file_.read(0, buf, 4));
    EXPECT_FALSE(file_.readToEnd(0, out));
    EXPECT_FALSE(file_.sync());
    EXPECT_TRUE(log.has(kEngineWarn, "file handler not initialized"));
    // Using a closed handler leaves the error class at 0, so it can't be mistaken for a disk
    // failure.
    EXPECT_EQ(file_.getErrorInfo().errorClass, 0u);
}

TEST_F(FileHandlerTest, ConcurrentWritesLandWhole) {
    constexpr int kThreads = 8;
    constexpr uint32_t kChunk = 4096;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // Each thread keeps to its own 4096 bytes: thread 2 fills 8192 to 12287 with 'c'. The
        // ranges never overlap, so the result doesn't depend on scheduling, while a file position
        // shared between threads would put blocks in the wrong place.
        threads.emplace_back([&, t] {
            std::string chunk(kChunk, static_cast<char>('a' + t));
            for (int round = 0; round < 20; ++round)
                EXPECT_TRUE(file_.write(static_cast<uint64_t>(t) * kChunk, chunk.data(), kChunk));
        });
    }
    for (auto& thread : threads)
        thread.join();
    const std::string content = testing::readWholeFile(path_);
    ASSERT_EQ(content.size(), kThreads * kChunk);
    for (int t = 0; t < kThreads; ++t)
        EXPECT_EQ(content.substr(t * kChunk, kChunk), std::string(kChunk, static_cast<char>('a' + t)));
}

TEST(FileHandler, MissingFileFailsAfterTwoAttempts) {
    testing::EngineLogLines log;
    TempDir dir;
    const std::string path = dir / "none";
    FileHandler file;
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(file.open(*testing::heldFolderOf(path), "none"));
    // The lower bound proves a pause between the two attempts; the steady clock keeps changes of
    // the system time out of it.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 450ms);
    EXPECT_TRUE(log.has(kEngineError, "File handle for " + path + " couldn't be initialised. Retrying now."));
    EXPECT_TRUE(log.has(kEngineError,
                        "Retry count: 2 reached, but File handle for " + path + " couldn't be initialised."));
    TransferErrorInfo error = file.getErrorInfo();
    EXPECT_EQ(error.errorClass, static_cast<uint32_t>(ERROR_FILE_SYSTEM));
    EXPECT_EQ(error.errorCode, ENOENT);  // a missing path is a path error, not a full disk
    EXPECT_FALSE(file.isOpen());
}

TEST(FileHandler, DoesNotOpenThroughALink) {
    TempDir dir;
    testing::writeWholeFile(dir / "real", "x");
    // The link's target exists and is a regular file, so the refusal comes from the link itself.
    ASSERT_EQ(::symlink((dir / "real").c_str(), (dir / "link").c_str()), 0);
    FileHandler file;
    EXPECT_FALSE(file.open(*testing::heldFolderOf(dir / "link"), "link"));
    EXPECT_EQ(file.getErrorInfo().errorClass, static_cast<uint32_t>(ERROR_FILE_SYSTEM));
}

// A volume that fills up: the write fails as "disk full", which the user may retry.
TEST(DiskFull, SegmentWriteOnAFullVolume) {
    testing::SmallTmpfs fs(1 << 20);
    if (!fs.mounted()) GTEST_SKIP() << fs.why();
    const std::string path = fs.path() + "/big.okmdownload";
    const auto folder = testing::heldFolderOf(path);
    int err = 0;
    ASSERT_TRUE(createFile(*folder, "big.okmdownload", err));
    int64_t code = 0;
    ASSERT_TRUE(truncateFile(*folder, "big.okmdownload", code, 4u << 20));  // sparse: the space is not taken yet

    FileHandler file;
    ASSERT_TRUE(file.open(*folder, "big.okmdownload"));
    // Two MiB can't fit on a one MiB volume, yet lie within the file's four MiB length. The write
    // therefore fails for lack of blocks, not because of its offset.
    std::string segment(2u << 20, 's');
    EXPECT_FALSE(file.writeSegment(0, segment.data(), static_cast<uint32_t>(segment.size())));
    TransferErrorInfo error = file.getErrorInfo();
    EXPECT_EQ(error.errorClass, static_cast<uint32_t>(ERROR_FILE_SYSTEM));
    EXPECT_EQ(error.errorCode, kDiskFullCode);
    EXPECT_EQ(error.message, "Failed to write the segment in the file which is to be downloaded");

    RetryCounter counter;
    EXPECT_EQ(counter.process(error), kActionPause);
    EXPECT_EQ(counter.result().errorType, ERROR_OUTPUT_DISK_FULL);
    EXPECT_EQ(counter.result().isRetryable, 1);

    EXPECT_FALSE(hasEnoughDiskSpace(fs.path(), 2u << 20));
    // This relies on the failed write having used up the free space. With no error number given,
    // the state of the volume decides.
    EXPECT_EQ(classifyDiskError(path, 0, 0), kDiskFullCode);  // no room left on the volume
    EXPECT_EQ(classifyDiskError(path, 0, EIO), EIO);         // another failure is that failure
}

TEST(DiskFull, ResumeFileOnAFullVolumeKeepsItsOldContent) {
    testing::SmallTmpfs fs(64 << 10);
    if (!fs.mounted()) GTEST_SKIP() << fs.why();
    const std::string path = fs.path() + "/r.okmd";
    const auto folder = testing::heldFolderOf(path);
    int err = 0;
    ASSERT_TRUE(createFile(*folder, "r.okmd", err));
    OKMDFileManager m;
    // With no interval between commits, writeField goes to disk at once, so a full volume shows in
    // its own return value.
    m.setCommitInterval(0ms);
    ASSERT_TRUE(m.open(folder, "r.okmd"));
    ASSERT_TRUE(m.writeOKMDMetaInfoString());
    ASSERT_TRUE(m.writeField(0, 10));
    const std::string before = testing::readWholeFile(path);

    // Fill the volume, then try to record more progress.
    ASSERT_TRUE(createFile(*folder, "filler", err));
    FileHandler fill;
    ASSERT_TRUE(fill.open(*folder, "filler"));
    std::string block(4096, 'f');
    // The loop has no body: it appends blocks until the first write that fails, which leaves the
    // volume full.
    for (uint64_t offset = 0; fill.write(offset, block.data(), 4096); offset += 4096) {
    }
    EXPECT_FALSE(m.writeField(1, 20));
    EXPECT_EQ(m.getErrorInfo().errorClass, static_cast<uint32_t>(ERROR_FILE_SYSTEM));
    EXPECT_EQ(m.getErrorInfo().errorCode, kDiskFullCode);
    EXPECT_EQ(testing::readWholeFile(path), before);

    // Space comes back: the held slot is written on the next flush.
    fill.close();
    int64_t code = 0;
    // The filler's handler is closed first, because a deleted file keeps its blocks while a
    // descriptor is open on it.
    ASSERT_TRUE(deleteFile(*folder, "filler", code));
    EXPECT_TRUE(m.flush());
    uint64_t value = 0;
    // Nobody wrote 20 again after the failure, so the manager must have kept the value in memory
    // for the flush.
    EXPECT_TRUE(m.readField(1, value));
    EXPECT_EQ(value, 20u);
}

TEST(MutexDeathTest, DestroyingAHeldMutexEndsTheProcess) {
#if defined(__SANITIZE_THREAD__)
// GCC announces ThreadSanitizer with a macro, Clang through __has_feature. That check is nested
// because a compiler without __has_feature can't parse the call, even behind a defined() test.
#define LUMARIS_TSAN_BUILD 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define LUMARIS_TSAN_BUILD 1
#endif
#endif
#if defined(LUMARIS_TSAN_BUILD)
    GTEST_SKIP() << "ThreadSanitizer reports the deliberate destruction of a held mutex";
#endif
    // This style starts the test binary afresh for the child instead of only forking, so threads
    // of the parent can't disturb it.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The process must exit by itself with code 232; death by a signal wouldn't match. The empty
    // pattern accepts any output.
    EXPECT_EXIT(
        {
            Mutex m;
            m.init();
            m.lock();
            m.destroy();
        },
        ::testing::ExitedWithCode(232), "");
}

TEST(Mutex, GuardLocksAndUnlocks) {
    Mutex m;
    m.init();
    int counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 1000; ++i) {
                MutexGuard guard(m);
                // The counter is a plain int, so without mutual exclusion increments could be lost
                // and the total fall short of 4 * 1000.
                ++counter;
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(counter, 4000);
    // Destroyed after the joins, when every guard has let go: destroying a held mutex ends the
    // process.
    m.destroy();
}

}  // namespace
}  // namespace gde
