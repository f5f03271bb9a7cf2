#pragma once
// The download threads of one download. Every thread exists from init to destroy; only active
// threads run jobs, inactive ones stay paused. Threads are activated from the lowest id and
// deactivated from the highest.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "download/engine/JobPoolContainer.h"
#include "download/engine/WorkerThread.h"

namespace gde {

class DownloadThreadPool {
public:
    explicit DownloadThreadPool(JobPoolContainer& jobPool) : jobPool_(jobPool) {}
    ~DownloadThreadPool();
    DownloadThreadPool(const DownloadThreadPool&) = delete;
    DownloadThreadPool& operator=(const DownloadThreadPool&) = delete;

    // Starts n paused, inactive threads (ids 0 to n-1). False, with no thread left, when one cannot start.
    bool init(uint32_t n);
    // Stops, joins and deletes every thread.
    void destroy();
    // Pauses every thread and waits until each has paused. Until resumeActive, threads that are
    // activated are only marked active: they start running with the next resumeActive.
    void pauseAllAndWait();
    void activateNext();
    void deactivateOne();
    void activateAll();
    // Sets every active thread running again.
    void resumeActive();
    void cancelThreadJob(uint32_t threadId);

    uint32_t getActiveCount() const;
    uint32_t threadCount() const;
    bool isInitialised() const;
    // THREAD_STOPPED for an unknown id.
    uint32_t threadState(uint32_t threadId) const;
    bool isActive(uint32_t threadId) const;

private:
    struct Entry {
        std::unique_ptr<WorkerThread> thread;
        bool active = false;
    };
    void destroyLocked();

    JobPoolContainer& jobPool_;
    uint32_t threadCount_ = 0;
    uint32_t activeCount_ = 0;
    mutable std::mutex lock_;
    bool initialised_ = false;
    bool held_ = false;  // paused by pauseAllAndWait, until resumeActive
    std::map<uint32_t, Entry> threads_;
};

}  // namespace gde
