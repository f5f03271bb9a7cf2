#include "download/engine/JobPoolContainer.h"

#include "download/engine/EngineLog.h"

namespace gde {

JobPoolContainer::~JobPoolContainer() {
    drain();
}

JobPoolContainer::Queue* JobPoolContainer::queueFor(uint32_t kind) {
    if (kind == kDownloadJobKind) return &download_;
    if (kind == kSerializationJobKind) return &serialization_;
    return nullptr;
}

bool JobPoolContainer::enqueueJob(std::unique_ptr<BaseJob> job, uint32_t kind) {
    if (!job) {
        logError(__func__, "JobPoolContainer::enqueueJob : invalid parameters. ");
        return false;
    }
    Queue* queue = queueFor(kind);
    if (queue == nullptr) return true;
    {
        std::lock_guard<std::mutex> guard(queue->lock);
        queue->jobs.push_back(std::move(job));
    }
    queue->added.notify_all();
    return true;
}

bool JobPoolContainer::enqueueJobAtFront(std::unique_ptr<BaseJob> job, uint32_t kind) {
    if (!job) {
        logError(__func__, "JobPoolContainer::enqueueJobAtFront : invalid parameters. ");
        return false;
    }
    Queue* queue = queueFor(kind);
    if (queue == nullptr) return true;
    {
        std::lock_guard<std::mutex> guard(queue->lock);
        queue->jobs.push_front(std::move(job));
    }
    queue->added.notify_all();
    return true;
}

bool JobPoolContainer::popNextJob(std::unique_ptr<BaseJob>& out, uint32_t kind) {
    Queue* queue = queueFor(kind);
    if (queue == nullptr) return true;
    std::lock_guard<std::mutex> guard(queue->lock);
    if (queue->jobs.empty()) return false;
    out = std::move(queue->jobs.front());
    queue->jobs.pop_front();
    return true;
}

uint64_t JobPoolContainer::count(uint32_t kind) const {
    const Queue& queue = kind == kDownloadJobKind ? download_ : serialization_;
    std::lock_guard<std::mutex> guard(queue.lock);
    return queue.jobs.size();
}

bool JobPoolContainer::waitForJob(uint32_t kind, std::chrono::milliseconds limit) {
    Queue* queue = queueFor(kind);
    if (queue == nullptr) return false;
    std::unique_lock<std::mutex> guard(queue->lock);
    const uint64_t wakes = queue->wakes;
    queue->added.wait_for(guard, limit,
                          [queue, wakes] { return !queue->jobs.empty() || queue->wakes != wakes; });
    return !queue->jobs.empty();
}

void JobPoolContainer::wake(uint32_t kind) {
    Queue* queue = queueFor(kind);
    if (queue == nullptr) return;
    {
        std::lock_guard<std::mutex> guard(queue->lock);
        ++queue->wakes;
    }
    queue->added.notify_all();
}

void JobPoolContainer::drain() {
    for (Queue* queue : {&download_, &serialization_}) {
        std::deque<std::unique_ptr<BaseJob>> jobs;
        {
            std::lock_guard<std::mutex> guard(queue->lock);
            jobs.swap(queue->jobs);
        }
    }
}

}  // namespace gde
