#pragma once
// The two job queues of one download: download jobs (kind 0) and serialization jobs (kind 1), each
// first-in-first-out under its own mutex. The container owns the queued jobs.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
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
    // Length of the download queue for kind 0, of the serialization queue for any other kind.
    uint64_t count(uint32_t kind) const;
    // Waits up to limit for a job in the queue of that kind, woken when one is queued or by wake();
    // true when there is one. Another kind returns false at once.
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
    };
    Queue* queueFor(uint32_t kind);

    Queue download_;
    Queue serialization_;
};

}  // namespace gde
