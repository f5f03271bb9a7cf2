#pragma once
// A thread that takes jobs of one kind from the job pool and runs them: download threads run
// download jobs, the one serializer thread runs serialization jobs. A job that has to run again
// goes back to the front of the queue of the thread's own kind, so serialization jobs never leave
// the serializer; a failed one (or one told to back off) is held there until the manager has
// counted its error.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "download/engine/BaseJob.h"
#include "download/engine/JobPoolContainer.h"

namespace gde {

enum ThreadState : uint32_t {
    THREAD_PAUSE_REQUESTED = 0,
    THREAD_PAUSED = 1,
    THREAD_STOPPING = 2,
    THREAD_STOPPED = 3,
    THREAD_RUNNING = 4,
};

enum WorkerKind : uint32_t {
    kDownloadThread = 0,
    kSerializerThread = 1,
};

class IThread {
public:
    virtual ~IThread() = default;
    virtual bool run() = 0;
    virtual bool pause() = 0;
    virtual bool resume() = 0;
    virtual bool stop() = 0;
    virtual bool isThreadValid() { return true; }
};

class WorkerThread : public IThread {
public:
    WorkerThread() = default;
    ~WorkerThread() override;
    WorkerThread(const WorkerThread&) = delete;
    WorkerThread& operator=(const WorkerThread&) = delete;

    // False for an unknown kind or a null pool.
    bool init(uint32_t kind, JobPoolContainer* pool);
    // Starts the system thread, paused.
    bool run() override;
    bool pause() override;
    bool resume() override;
    bool stop() override;
    // Terminates the job being run (the watchdog's cancel).
    void cancelCurrentJob();
    // Stops the current job (terminating it after about 3 s), then joins the thread.
    bool stopAndJoin();

    uint32_t threadState() const { return threadState_.load(); }
    uint32_t threadId() const { return threadId_; }
    void setThreadId(uint32_t id) { threadId_ = id; }
    uint32_t kind() const { return kind_; }
    bool hasCurrentJob() const;
    // Run on the thread after each wait that brought no job (idle or paused); set before run().
    void setIdleWork(std::function<void()> work) { idleWork_ = std::move(work); }

private:
    void threadProc();
    void requeue(std::unique_ptr<BaseJob> job);
    // Gives the download jobs this thread took along back to the queue.
    void releaseClaims();
    // Sleeps up to the poll interval while paused; woken by resume and stop.
    void waitWhilePaused();
    void wakeUp();

    bool initialised_ = false;
    mutable std::mutex lock_;
    std::thread thread_;
    std::unique_ptr<BaseJob> currentJob_;
    uint32_t kind_ = kDownloadThread;
    JobPoolContainer* jobPool_ = nullptr;
    std::atomic<uint32_t> threadState_{THREAD_PAUSED};
    std::mutex wakeLock_;
    std::condition_variable woken_;
    std::atomic<uint32_t> threadId_{0};
    std::function<void()> idleWork_;
};

}  // namespace gde
