// Whole runs over the scripted server: download threads, the serializer thread, the queues, the
// segments and the resume file working together, planned as the file download manager plans.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "download/DownloadGlobalData.h"
#include "download/DownloadThreadPool.h"
#include "download/EngineLog.h"
#include "download/WorkerThread.h"
#include "download/tests/EngineHarness.h"
#include "download/tests/TestSupport.h"

namespace gde {
namespace {

using std::chrono::milliseconds;
using testing::EngineHarness;
using testing::FakeFault;
using testing::readWholeFile;
using testing::RecordingIntercept;
using testing::transferError;

constexpr uint64_t kSegment = 0x80000;

bool waitFor(const std::function<bool()>& condition, int seconds = 60) {
    for (int i = 0; i < seconds * 100; ++i) {
        if (condition()) return true;
        std::this_thread::sleep_for(milliseconds(10));
    }
    return condition();
}

// Segments and jobs from scratch: full segments, then the shorter last one.
uint64_t planFresh(DownloadGlobalData& d) {
    const uint64_t s = d.getPreference().preference.segmentSize;
    const uint64_t n = d.downloadLength / s;
    EXPECT_TRUE(d.getSegmentPool().allocate(n + 1));
    uint64_t jobs = 0;
    for (uint64_t i = 0; i <= n; ++i) {
        const uint64_t size = i < n ? s : d.downloadLength - n * s;
        if (size == 0) break;
        auto segment = d.getSegmentPool().createAndGetSegmentFromPool(i);
        segment->init(d.downloadStartAddress + i * s, size, i);
        EXPECT_TRUE(d.createAndAddDownloadingJob(segment, static_cast<uint32_t>(i), 0, false));
        ++jobs;
    }
    d.pendingJobCount = jobs;
    return jobs;
}

// Segments and jobs from the resume file: saved bytes are read back so the segment can be checked whole.
uint64_t planFromResume(DownloadGlobalData& d) {
    const uint64_t s = d.getPreference().preference.segmentSize;
    const ResumeImage& image = d.resumeImage();
    EXPECT_TRUE(d.getSegmentPool().allocate(image.slots.size()));
    uint64_t jobs = 0;
    for (uint64_t i = 0; i < image.slots.size(); ++i) {
        const uint64_t size = std::min(s, d.downloadLength - std::min(d.downloadLength, i * s));
        if (size == 0) break;
        const uint64_t saved = image.slots[i];
        if (saved == size) {
            d.downloadedBytes += saved;
            continue;
        }
        auto segment = d.getSegmentPool().createAndGetSegmentFromPool(i);
        segment->init(d.downloadStartAddress + i * s, size, i);
        if (saved > 0) {
            EXPECT_TRUE(segment->allocateBuffer());
            uint32_t read = 0;
            EXPECT_TRUE(
                d.getOutputFile().read(i * s, segment->buffer(), static_cast<uint32_t>(saved), &read));
            EXPECT_EQ(read, saved);
            segment->setFilled(saved);
        }
        EXPECT_TRUE(d.createAndAddDownloadingJob(segment, static_cast<uint32_t>(i), saved, false));
        ++jobs;
    }
    d.pendingJobCount = jobs;
    return jobs;
}

class EngineRun : public ::testing::Test {
protected:
    void SetUp() override { h.server.readSize = 0x8000; }

    DownloadInput input() {
        DownloadInput in = h.input();
        in.preference.segmentSize = kSegment;
        return in;
    }

    void startThreads(uint32_t n) {
        pool = std::make_unique<DownloadThreadPool>(h.data->getJobPool());
        h.data->ensureThreadRecords(n);
        ASSERT_TRUE(pool->init(n));
        serializer = std::make_unique<WorkerThread>();
        ASSERT_TRUE(serializer->init(kSerializerThread, &h.data->getJobPool()));
        ASSERT_TRUE(serializer->run());
        serializer->resume();
        pool->activateAll();
    }

    void stopThreads() {
        pool->destroy();
        serializer->stopAndJoin();
        h.data->close();
    }

    EngineHarness h;
    std::unique_ptr<DownloadThreadPool> pool;
    std::unique_ptr<WorkerThread> serializer;
};

TEST_F(EngineRun, ThreadsDownloadTheWholeFile) {
    h.server.content = testing::patternBytes(5 * kSegment + 12345);
    RecordingIntercept written;
    h.data->addDLEIntercept(NOTIFY_SEGMENT_WRITTEN, &written);
    ASSERT_TRUE(h.prepare(input()));
    EXPECT_EQ(planFresh(*h.data), 6u);
    startThreads(3);
    ASSERT_TRUE(waitFor([&] { return h.data->pendingJobCount.load() == 0; }));
    EXPECT_EQ(h.data->downloadedBytes.load(), h.server.content.size());

    ResumeImage image;
    ASSERT_TRUE(h.data->getResumeFile().readResumeImage(image));
    EXPECT_EQ(image.slots, (std::vector<uint64_t>{kSegment, kSegment, kSegment, kSegment, kSegment, 12345}));
    stopThreads();

    EXPECT_EQ(readWholeFile(h.data->temporaryFilePath()), h.server.content);
    EXPECT_EQ(written.callsOf(NOTIFY_SEGMENT_WRITTEN).size(), 6u);
    EXPECT_EQ(h.data->getSegmentPool().usedCount(), 0u);
    uint64_t bytes = 0;
    for (const auto& [id, record] : h.data->threadRecords())
        bytes += record.bytesReceived;
    EXPECT_EQ(bytes, h.server.content.size());
}

TEST_F(EngineRun, FailedAndRejectedSegmentsAreFetchedAgain) {
    h.server.content = testing::patternBytes(4 * kSegment);
    h.server.addFault(kSegment,
                      FakeFault{FakeFault::ErrorAfter, 0x10000, transferError(ERROR_HTTP_CONNECTION_ERR, 7)});
    std::atomic<int> rejections{0};
    RecordingIntercept checker([&](uint32_t, void* data, uint32_t) {
        const auto* record = static_cast<const SegmentRecord*>(data);
        return record->index == 2 && rejections.fetch_add(1) == 0 ? 1 : 0;
    });
    h.data->addDLEIntercept(NOTIFY_SEGMENT_DOWNLOADED, &checker);
    ASSERT_TRUE(h.prepare(input()));
    planFresh(*h.data);
    startThreads(2);
    ASSERT_TRUE(waitFor([&] { return h.data->pendingJobCount.load() == 0; }));
    stopThreads();
    EXPECT_EQ(readWholeFile(h.data->temporaryFilePath()), h.server.content);

    // The errors wait for the manager's dispatch.
    DownloadErrorInfo error;
    uint32_t errorClass = 0;
    EXPECT_EQ(h.data->getNextError(error, errorClass), static_cast<uint32_t>(kActionRetry));
    EXPECT_EQ(errorClass, static_cast<uint32_t>(ERROR_HTTP_CONNECTION_ERR));
    EXPECT_EQ(h.data->getNextError(error, errorClass), static_cast<uint32_t>(kActionRetry));
    EXPECT_EQ(errorClass, static_cast<uint32_t>(ERROR_SEGMENT_VALIDATION_FAILURE));
}

TEST_F(EngineRun, InterruptedRunResumesWhereItsDataEnds) {
    h.server.content = testing::patternBytes(8 * kSegment + 777);
    ASSERT_TRUE(h.prepare(input()));
    planFresh(*h.data);
    startThreads(2);
    ASSERT_TRUE(waitFor([&] { return h.data->downloadedBytes.load() >= 2 * kSegment; }));
    pool->pauseAllAndWait();
    stopThreads();
    const uint64_t total = h.server.content.size();

    h.fresh();
    ASSERT_TRUE(h.prepare(input()));
    ASSERT_EQ(h.data->getPreference().freshDownload, 0);
    // Every byte a slot claims is on disk.
    const std::string onDisk = readWholeFile(h.data->temporaryFilePath());
    const ResumeImage& image = h.data->resumeImage();
    uint64_t claimed = 0;
    for (uint64_t i = 0; i < image.slots.size(); ++i) {
        claimed += image.slots[i];
        EXPECT_EQ(onDisk.substr(i * kSegment, image.slots[i]),
                  h.server.content.substr(i * kSegment, image.slots[i]))
            << "slot " << i;
    }
    EXPECT_GE(claimed, 2 * kSegment);

    planFromResume(*h.data);
    startThreads(2);
    ASSERT_TRUE(waitFor([&] { return h.data->pendingJobCount.load() == 0; }));
    EXPECT_EQ(h.data->downloadedBytes.load(), h.server.content.size());
    EXPECT_EQ(h.data->networkBytes.load(), total - claimed);
    stopThreads();
    EXPECT_EQ(readWholeFile(h.data->temporaryFilePath()), h.server.content);
}

TEST_F(EngineRun, SingleStreamThroughTheThreads) {
    h.server.content = testing::patternBytes(3 * 0x10000 + 99);
    DownloadInput in = h.input();
    in.preference.isSingleStreamFileDownload = 1;
    ASSERT_TRUE(h.prepare(in));
    ASSERT_TRUE(h.data->getSegmentPool().allocate(1));
    auto whole = h.data->getSegmentPool().createAndGetSegmentFromPool(0);
    whole->init(0, 0, 0);
    ASSERT_TRUE(h.data->createAndAddDownloadingJob(whole, 0, 0, false));
    h.data->pendingJobCount = 1;
    startThreads(1);
    ASSERT_TRUE(waitFor([&] { return h.data->pendingJobCount.load() == 0; }));
    stopThreads();
    EXPECT_EQ(readWholeFile(h.data->temporaryFilePath()), h.server.content);
    EXPECT_FALSE(std::filesystem::exists(h.data->resumeFilePath()));
}

}  // namespace
}  // namespace gde
