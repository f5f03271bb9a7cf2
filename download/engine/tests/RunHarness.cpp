/*
 * Plans the jobs of a download and runs them on real threads. A plan function fills the segment
 * and job pools and sets pendingJobCount; RunThreads::start() puts the threads to work,
 * waitUntilDone() waits for that count to reach 0, and stop() ends the threads before closing the
 * shared data. Plan before starting: the count is stored, not added to, and would overwrite
 * changes made by running threads.
 */
#include "download/engine/tests/RunHarness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

namespace gde::testing {

bool waitFor(const std::function<bool()>& condition, int seconds) {
    for (int i = 0; i < seconds * 100; ++i) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Catches a condition that came true during the last sleep; with 0 seconds it is the only
    // check.
    return condition();
}

uint64_t planFresh(DownloadGlobalData& d) {
    const uint64_t s = d.getPreference().preference.segmentSize;
    const uint64_t n = d.downloadLength / s;
    EXPECT_TRUE(d.getSegmentPool().allocate(n + 1));
    uint64_t jobs = 0;
    for (uint64_t i = 0; i <= n; ++i) {
        // 5000000 bytes in segments of 2097152 give n = 2 and a last segment of 805696. An exact
        // multiple leaves 0 bytes there and no job.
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

uint64_t planFromResume(DownloadGlobalData& d) {
    const uint64_t s = d.getPreference().preference.segmentSize;
    const ResumeImage& image = d.resumeImage();
    EXPECT_TRUE(d.getSegmentPool().allocate(image.slots.size()));
    uint64_t jobs = 0;
    for (uint64_t i = 0; i < image.slots.size(); ++i) {
        // The inner min keeps the unsigned subtraction from wrapping when i * s lies beyond the
        // end.
        const uint64_t size = std::min(s, d.downloadLength - std::min(d.downloadLength, i * s));
        if (size == 0) break;
        const uint64_t saved = image.slots[i];
        // For slots 2097152, 1000 and 0 of a 5000000-byte download, segment 0 is only counted as
        // downloaded, segment 1 gets its 1000 bytes read back and continues there, and segment 2
        // starts at 0: two jobs.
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

void planSingleStream(DownloadGlobalData& d) {
    EXPECT_TRUE(d.getSegmentPool().allocate(1));
    auto whole = d.getSegmentPool().createAndGetSegmentFromPool(0);
    whole->init(0, 0, 0);
    EXPECT_TRUE(d.createAndAddDownloadingJob(whole, 0, 0, false));
    d.pendingJobCount = 1;
}

bool RunThreads::start(uint32_t n) {
    pool_ = std::make_unique<DownloadThreadPool>(data_.getJobPool());
    data_.ensureThreadRecords(n);
    if (!pool_->init(n)) return false;
    serializer_ = std::make_unique<WorkerThread>();
    if (!serializer_->init(kSerializerThread, &data_.getJobPool()) || !serializer_->run()) return false;
    serializer_->resume();
    pool_->activateAll();
    releasing_ = true;
    releaser_ = std::thread([this] {
        std::unique_lock<std::mutex> guard(releaseLock_);
        while (!releaseWake_.wait_for(guard, std::chrono::milliseconds(10), [this] { return !releasing_; }))
            data_.getJobPool().releaseHeld();
    });
    return true;
}

bool RunThreads::waitUntilDone(int seconds) {
    return waitFor([this] { return data_.pendingJobCount.load() == 0; }, seconds);
}

// Checked in the other order, a job taken from the queue between the two checks would be missed.
// False before start().
bool RunThreads::serializerIdle() const {
    // Popping and taking on a job happen under the thread's lock: an empty queue, then no job, means
    // the last one ended.
    return data_.getJobPool().count(kSerializationJobKind) == 0 && serializer_ && !serializer_->hasCurrentJob();
}

void RunThreads::pauseDownloads() {
    if (pool_) pool_->pauseAllAndWait();
}

void RunThreads::stop() {
    if (releaser_.joinable()) {
        {
            std::lock_guard<std::mutex> guard(releaseLock_);
            releasing_ = false;
        }
        releaseWake_.notify_all();
        // Joined outside the lock, which the releaser needs in order to wake and see the flag.
        releaser_.join();
    }
    if (!pool_) return;
    pool_->destroy();
    serializer_->stopAndJoin();
    data_.close();
    pool_.reset();
    serializer_.reset();
}

}  // namespace gde::testing
