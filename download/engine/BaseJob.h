#pragma once
// A unit of work of the download engine that a worker thread runs. Its state may be changed from
// other threads (pause, resume, stop) while it runs; the running job polls it.
#include <atomic>
#include <cstdint>

namespace gde {

enum JobState : uint32_t {
    SUSPENDED_STATE = 0,  // paused while running
    READY_STATE = 1,
    STOPPING_STATE = 2,
    STOPPED_STATE = 3,
    RUNNING_STATE = 4,
    COMPLETED_STATE = 5,
    ERROR_STATE = 7,   // failed and not recoverable
    PAUSED_STATE = 8,  // the server asked to back off
};

enum JobResult : int32_t {
    kJobDone = 0,  // the thread deletes the job
    kJobFailed = 1,
    kJobPaused = 2,
    kJobCancelled = 3,
};

class BaseJob {
public:
    explicit BaseJob(uint32_t index) : index_(index) {}
    virtual ~BaseJob() = default;
    BaseJob(const BaseJob&) = delete;
    BaseJob& operator=(const BaseJob&) = delete;

    virtual int32_t run(uint32_t threadId) = 0;
    virtual bool pauseJob();
    virtual bool resumeJob();
    virtual bool stopJob();
    // Aborts a running transfer.
    virtual bool terminate() = 0;
    // Forgets the progress of a failed run.
    virtual bool reset() = 0;
    // A job that fetches one byte range of the file: the bytes still to fetch (inclusive). The thread
    // that takes it may take the jobs of the ranges right after it along and fetch them with one request.
    virtual bool pendingRange(uint64_t& /*first*/, uint64_t& /*last*/) const { return false; }
    // How far the request of this job may ask (its own range's end when 0 or before it).
    virtual void setStreamEnd(uint64_t /*last*/) {}

    uint32_t index() const { return index_; }
    uint32_t state() const { return state_.load(); }
    void setState(uint32_t state) { state_.store(state); }
    // Whether a run has ended: nothing is left for a stop to wait for.
    bool hasEnded() const;

protected:
    // RUNNING_STATE, unless a pause or stop arrived before the run began.
    void enterRunning();

    uint32_t index_;
    std::atomic<uint32_t> state_{READY_STATE};
};

}  // namespace gde
