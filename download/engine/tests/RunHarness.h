#pragma once
// Runs of one download's threads as the file download manager sets them up: planning of segments and
// jobs (from scratch or from the resume file), download threads and the serializer thread.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "download/engine/DownloadGlobalData.h"
#include "download/engine/DownloadThreadPool.h"
#include "download/engine/WorkerThread.h"

namespace gde::testing {

// Polls every 10 ms for up to the given seconds.
bool waitFor(const std::function<bool()>& condition, int seconds = 60);

// Full segments, then the shorter last one; returns the number of jobs.
uint64_t planFresh(DownloadGlobalData& data);
// From the resume image: saved segments are counted, partly saved ones read back and continued.
uint64_t planFromResume(DownloadGlobalData& data);
// One job for the whole file in single-stream mode.
void planSingleStream(DownloadGlobalData& data);

class RunThreads {
public:
    explicit RunThreads(DownloadGlobalData& data) : data_(data) {}
    ~RunThreads() { stop(); }

    // n download threads, all active, and a running serializer. In place of the manager, held
    // jobs go back to their queues every 10 ms; the queued errors stay for the test.
    bool start(uint32_t n);
    bool waitUntilDone(int seconds = 60);
    void pauseDownloads();
    // Stops every thread and closes the download's files.
    void stop();
    DownloadThreadPool* pool() { return pool_.get(); }
    // No serialization job is queued or running.
    bool serializerIdle() const;

private:
    DownloadGlobalData& data_;
    std::unique_ptr<DownloadThreadPool> pool_;
    std::unique_ptr<WorkerThread> serializer_;
    std::mutex releaseLock_;
    std::condition_variable releaseWake_;
    bool releasing_ = false;
    std::thread releaser_;
};

}  // namespace gde::testing
