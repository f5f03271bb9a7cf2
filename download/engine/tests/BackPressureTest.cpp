// The bound on buffers waiting for the serializer, over whole runs of the file download manager: a
// writer that is held or slowed makes the download threads wait, and a pause or stop still ends
// those waits.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "download/engine/EngineLog.h"
#include "download/engine/FileDownloadManager.h"
#include "download/engine/tests/EngineHarness.h"
#include "download/engine/tests/RunHarness.h"
#include "download/engine/tests/TestSupport.h"
#include "download/engine/tests/WriteGate.h"

namespace gde {
namespace {

using testing::readWholeFile;
using testing::waitFor;
using namespace std::chrono_literals;

constexpr uint64_t kSegment = 0x10000;
constexpr uint64_t kConnections = 4;
constexpr uint64_t kLimit = kWriteBacklogSegments * kSegment;
// What the backlog may reach: below the limit when the last thread went on, plus one segment for
// every thread.
constexpr uint64_t kBound = kLimit + kConnections * kSegment;

class BackPressure : public ::testing::Test {
protected:
    void SetUp() override {
        h.server.content = testing::patternBytes(64 * kSegment + 1234);
        m = std::make_unique<FileDownloadManager>(h.factory);
        m->globalData().setSleeper([](std::chrono::milliseconds) {});
        m->globalData().setWriteHook([this](uint64_t, uint32_t) { writer.write(); });
    }
    void TearDown() override {
        writer.release();
        m.reset();
    }

    DownloadInput input(bool wholeReads) const {
        DownloadInput in = h.input();
        in.preference.segmentSize = kSegment;
        in.preference.connectionCount = kConnections;
        in.preference.GreyfinDownload = wholeReads ? 1 : 0;
        in.adaptiveThreadActivation = 0;
        return in;
    }

    WriteBacklog& backlog() { return m->globalData().writeBacklog(); }
    std::string target() const { return h.outDir() + "/file.bin"; }

    bool finished() {
        return waitFor(
            [&] {
                const uint32_t s = m->state();
                return s == DLE_COMPLETE || s == DLE_FAILED || s == DLE_RENAME_FAILED;
            },
            120);
    }

    // Starts a run with the writer held and waits until every download thread waits for room.
    void startStalled(bool wholeReads) {
        writer.hold();
        ASSERT_EQ(m->init(input(wholeReads)), 0);
        ASSERT_EQ(m->start(), 0);
        ASSERT_TRUE(waitFor([&] { return backlog().waiting() == kConnections; }, 120))
            << "waiting " << backlog().waiting() << ", backlog " << backlog().bytes();
    }

    testing::EngineHarness h;
    testing::WriteGate writer;
    std::unique_ptr<FileDownloadManager> m;
};

class HeldWriter : public BackPressure, public ::testing::WithParamInterface<bool> {};

TEST_P(HeldWriter, DownloadsStopAtTheBoundAndGoOnOnceWritten) {
    startStalled(GetParam());
    EXPECT_EQ(backlog().limit(), kLimit);
    // Nothing is written: every byte fetched sits in the backlog, and the threads stopped fetching
    // only once it reached the limit.
    const uint64_t stalled = backlog().bytes();
    EXPECT_GE(stalled, kLimit);
    EXPECT_LT(stalled, kBound);
    EXPECT_EQ(m->globalData().networkBytes.load(), stalled);

    writer.release();
    ASSERT_TRUE(finished());
    ASSERT_EQ(m->state(), DLE_COMPLETE);
    EXPECT_TRUE(readWholeFile(target()) == h.server.content);
    EXPECT_LT(backlog().peak(), kBound);
    EXPECT_EQ(backlog().bytes(), 0u);
    EXPECT_EQ(m->stop(), 0);
}

INSTANTIATE_TEST_SUITE_P(ReadModes, HeldWriter, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "WholeReads" : "Pieces");
                         });

TEST_F(BackPressure, SlowWriterKeepsTheBacklogWithinTheBound) {
    writer.slowBy(2ms);
    ASSERT_EQ(m->init(input(true)), 0);
    ASSERT_EQ(m->start(), 0);
    ASSERT_TRUE(finished());
    ASSERT_EQ(m->state(), DLE_COMPLETE);
    EXPECT_TRUE(readWholeFile(target()) == h.server.content);
    EXPECT_LT(backlog().peak(), kBound);
    EXPECT_EQ(m->stop(), 0);
}

TEST_F(BackPressure, SingleStreamChunksWaitToo) {
    writer.hold();
    DownloadInput in = input(false);
    in.preference.isSingleStreamFileDownload = 1;
    ASSERT_EQ(m->init(in), 0);
    ASSERT_EQ(m->start(), 0);
    ASSERT_TRUE(waitFor([&] { return backlog().waiting() == 1u; }, 120));
    // One thread: below the limit when it went on, plus its chunk.
    EXPECT_GE(backlog().bytes(), kLimit);
    EXPECT_LT(backlog().bytes(), kLimit + kSegment);
    writer.release();
    ASSERT_TRUE(finished());
    ASSERT_EQ(m->state(), DLE_COMPLETE);
    EXPECT_TRUE(readWholeFile(target()) == h.server.content);
    EXPECT_EQ(m->stop(), 0);
}

TEST_F(BackPressure, StopEndsTheWaitsPromptly) {
    // The writer stays held until the stop has begun and no download thread waits any more, so the
    // waits can only end by the stop, not because room was made.
    writer.releaseWhen([this] { return m->state() != DLE_RUNNING && backlog().waiting() == 0; });
    startStalled(true);
    const auto begun = std::chrono::steady_clock::now();
    EXPECT_EQ(m->stop(), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - begun, 20s);
    EXPECT_EQ(m->state(), DLE_IDLE);
    EXPECT_EQ(backlog().waiting(), 0u);
    EXPECT_FALSE(m->isInitialised());
}

TEST_F(BackPressure, PauseEndsTheWaitsAndResumeFinishes) {
    startStalled(true);
    const auto begun = std::chrono::steady_clock::now();
    ASSERT_EQ(m->pause(), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - begun, 20s);
    EXPECT_EQ(m->state(), DLE_PAUSED);
    EXPECT_EQ(backlog().waiting(), 0u);

    writer.release();
    ASSERT_EQ(m->resume(), 0);
    ASSERT_TRUE(finished());
    ASSERT_EQ(m->state(), DLE_COMPLETE);
    EXPECT_TRUE(readWholeFile(target()) == h.server.content);
    EXPECT_EQ(m->stop(), 0);
}

}  // namespace
}  // namespace gde
