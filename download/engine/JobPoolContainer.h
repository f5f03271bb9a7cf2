#pragma once
// The two job queues of one download: download jobs (kind 0) and serialization jobs (kind 1), each
// first-in-first-out under its own mutex. The container owns the queued jobs.
//
// A download thread that takes a job of a byte range also takes along the jobs queued right behind
// it whose ranges follow on, so that one request fetches them all: up to a share of what is queued
// that leaves the other threads as much (half the queue over the number of threads). They wait
// for that thread, which gets them first, in order; a thread that stops running them gives them
// back to the front of the queue, and a thread that finds the queue empty takes the later half of
// the longest such run.
//
// A failed job is held until the manager has counted the error it queued; releaseHeld() then puts
// it back at the front of its queue. While a serialization job is held no other one is taken, so
// that the pieces of a file are written in order.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>

#include "download/engine/BaseJob.h"

namespace gde {

enum JobKind : uint32_t {
    kDownloadJobKind = 0,
    kSerializationJobKind = 1,
};

class JobPoolContainer {
public:
    JobPoolContainer() = default;
    ~JobPoolContainer();
    JobPoolContainer(const JobPoolContainer&) = delete;
    JobPoolContainer& operator=(const JobPoolContainer&) = delete;

    // False for a null job; another kind drops the job and returns true.
    bool enqueueJob(std::unique_ptr<BaseJob> job, uint32_t kind);
    bool enqueueJobAtFront(std::unique_ptr<BaseJob> job, uint32_t kind);
    // True when a job was taken; another kind returns true without one.
    bool popNextJob(std::unique_ptr<BaseJob>& out, uint32_t kind);
    // A download thread's take: its own jobs first, else the front job and the jobs that follow on
    // from it. Other kinds as popNextJob.
    bool popNextJob(std::unique_ptr<BaseJob>& out, uint32_t kind, uint32_t threadId);
    // The thread's jobs go back to the front of the download queue, in their order.
    void releaseClaims(uint32_t threadId);
    // Keeps a failed job out of reach of the threads until releaseHeld(); false for a null job,
    // another kind drops the job and returns true.
    bool holdJob(std::unique_ptr<BaseJob> job, uint32_t kind);
    // Every held job goes back to the front of its queue, in the order they were held.
    void releaseHeld();
    // Held jobs of both kinds.
    uint64_t heldCount() const;
    // How many download threads share the queue (at least 1).
    void setStreamThreads(uint32_t n);
    // Download jobs waiting (taken along by a thread, held or not) for kind 0; the serialization
    // jobs waiting (held or not) for any other kind.
    uint64_t count(uint32_t kind) const;
    // Waits up to limit for a job a thread may take from the queue of that kind, woken when one is
    // queued or by wake(); true when there is one. Another kind returns false at once.
    bool waitForJob(uint32_t kind, std::chrono::milliseconds limit);
    // Ends the waits in waitForJob on the queue of that kind.
    void wake(uint32_t kind);
    // Deletes every queued job.
    void drain();

private:
    struct Queue {
        mutable std::mutex lock;
        std::condition_variable added;
        uint64_t wakes = 0;
        std::deque<std::unique_ptr<BaseJob>> jobs;
        std::deque<std::unique_ptr<BaseJob>> held;
    };
    Queue* queueFor(uint32_t kind);
    // With the queue's lock held: a thread may take a job from it.
    bool takeable(const Queue& queue) const;
    // With download_.lock held and the queue empty: takes jobs another thread took along.
    bool stealClaims(std::unique_ptr<BaseJob>& out, uint32_t threadId);

    Queue download_;
    Queue serialization_;
    // Under download_.lock.
    std::map<uint32_t, std::deque<std::unique_ptr<BaseJob>>> claims_;
    uint32_t streamThreads_ = 1;
};

}  // namespace gde
