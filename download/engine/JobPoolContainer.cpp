/*
 * Hands out download and serialization jobs to threads from two queues, each with its own lock,
 * condition variable and list of held jobs. A download thread may also claim a run of jobs with
 * adjacent byte ranges, so that one request can stream across them. Claims are guarded by the
 * download queue's lock; their owner takes them first, a thread that finds the queue empty may
 * steal some, and releaseClaims puts them back. Held jobs still count as outstanding and return to
 * the front through releaseHeld.
 */
#include "download/engine/JobPoolContainer.h"

#include "download/engine/EngineLog.h"

namespace gde {

JobPoolContainer::~JobPoolContainer() {
    drain();
}

// Gives nullptr for an unknown kind; callers test for that before they touch a lock.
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
    // Notified after the lock is released, so that a woken thread does not run straight into it.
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
        // Next in line for threads without claims; a thread that has claims works through those
        // first.
        queue->jobs.push_front(std::move(job));
    }
    queue->added.notify_all();
    return true;
}

// The caller must hold the queue's lock. One held serialization job blocks that whole queue, so
// later jobs cannot overtake it; held download jobs do not stop the others.
bool JobPoolContainer::takeable(const Queue& queue) const {
    return !queue.jobs.empty() && (&queue != &serialization_ || queue.held.empty());
}

bool JobPoolContainer::popNextJob(std::unique_ptr<BaseJob>& out, uint32_t kind) {
    Queue* queue = queueFor(kind);
    if (queue == nullptr) return true;
    std::lock_guard<std::mutex> guard(queue->lock);
    if (!takeable(*queue)) return false;
    out = std::move(queue->jobs.front());
    queue->jobs.pop_front();
    return true;
}

// For downloads the order is the thread's own claims, then the front of the queue, then a steal.
bool JobPoolContainer::popNextJob(std::unique_ptr<BaseJob>& out, uint32_t kind, uint32_t threadId) {
    if (kind != kDownloadJobKind) return popNextJob(out, kind);
    std::lock_guard<std::mutex> guard(download_.lock);
    auto own = claims_.find(threadId);
    if (own != claims_.end() && !own->second.empty()) {
        out = std::move(own->second.front());
        own->second.pop_front();
        return true;
    }
    std::deque<std::unique_ptr<BaseJob>>& jobs = download_.jobs;
    if (jobs.empty()) return stealClaims(out, threadId);
    out = std::move(jobs.front());
    jobs.pop_front();
    uint64_t first = 0;
    uint64_t last = 0;
    if (!out->pendingRange(first, last)) return true;
    // Caps the extra jobs one thread may claim at half an even share. With 40 jobs left after the
    // pop and 4 threads that is 40 / 8 = 5; with fewer than 8 left it is 0.
    const uint64_t share = jobs.size() / (2 * static_cast<uint64_t>(streamThreads_));
    std::deque<std::unique_ptr<BaseJob>>* taken = nullptr;
    uint64_t streamEnd = last;
    for (uint64_t n = 0; n < share && !jobs.empty(); ++n) {
        uint64_t nextFirst = 0;
        uint64_t nextLast = 0;
        // Ranges are inclusive, so after a job ending at byte 99 the next must start at 100. A gap
        // or a job without a pending range ends the run.
        if (!jobs.front()->pendingRange(nextFirst, nextLast) || nextFirst != streamEnd + 1) break;
        // The entry is created only once there is a job for it. Any existing one is empty here, so
        // taken holds just this run.
        if (taken == nullptr) taken = &claims_[threadId];
        taken->push_back(std::move(jobs.front()));
        jobs.pop_front();
        streamEnd = nextLast;
    }
    out->setStreamEnd(streamEnd);
    if (taken != nullptr) {
        for (auto& job : *taken) job->setStreamEnd(streamEnd);
    }
    return true;
}

// The caller must hold download_.lock. With 5 claims the victim keeps 2, the third goes to out and
// the thief claims the last two; with 2 claims it keeps 1 and the thief claims none.
bool JobPoolContainer::stealClaims(std::unique_ptr<BaseJob>& out, uint32_t threadId) {
    // The later half of the longest run another thread took along (it keeps at least the job it
    // runs next): its request may still bring those bytes, and then it drops the rest of that answer.
    auto victim = claims_.end();
    for (auto it = claims_.begin(); it != claims_.end(); ++it) {
        if (it->first != threadId && it->second.size() >= 2 &&
            (victim == claims_.end() || it->second.size() > victim->second.size()))
            victim = it;
    }
    if (victim == claims_.end()) return false;
    std::deque<std::unique_ptr<BaseJob>>& from = victim->second;
    const size_t keep = from.size() / 2;
    out = std::move(from[keep]);
    uint64_t streamEnd = 0;
    if (from.size() - keep > 1) {
        // Adding an entry to a std::map leaves references to others valid, so from can still be
        // used below.
        std::deque<std::unique_ptr<BaseJob>>& taken = claims_[threadId];
        for (size_t i = keep + 1; i < from.size(); ++i) taken.push_back(std::move(from[i]));
        uint64_t first = 0;
        if (!taken.back()->pendingRange(first, streamEnd)) streamEnd = 0;
        // Read off the thief's request, they ask no further than it does. The victim's stream end
        // may reach into a run another thread took over before: a job asking past its thread's
        // answer makes the thread drop that answer and connect again for bytes others fetch.
        for (auto& job : taken) job->setStreamEnd(streamEnd);
    }
    // Cuts off the tail, whose pointers are null after the moves, before the victim can pop one.
    from.resize(keep);
    out->setStreamEnd(streamEnd);
    return true;
}

void JobPoolContainer::releaseClaims(uint32_t threadId) {
    {
        std::lock_guard<std::mutex> guard(download_.lock);
        auto own = claims_.find(threadId);
        if (own == claims_.end() || own->second.empty()) return;
        // Walks backwards because each push goes to the front: claims A, B, C end up in the queue
        // as A, B, C again.
        for (auto job = own->second.rbegin(); job != own->second.rend(); ++job) {
            (*job)->setStreamEnd(0);
            download_.jobs.push_front(std::move(*job));
        }
        claims_.erase(own);
    }
    download_.added.notify_all();
}

bool JobPoolContainer::holdJob(std::unique_ptr<BaseJob> job, uint32_t kind) {
    if (!job) {
        logError(__func__, "JobPoolContainer::holdJob : invalid parameters. ");
        return false;
    }
    Queue* queue = queueFor(kind);
    if (queue == nullptr) return true;
    std::lock_guard<std::mutex> guard(queue->lock);
    // Nobody is notified, as a held job cannot be taken until releaseHeld.
    queue->held.push_back(std::move(job));
    return true;
}

void JobPoolContainer::releaseHeld() {
    for (Queue* queue : {&download_, &serialization_}) {
        {
            std::lock_guard<std::mutex> guard(queue->lock);
            if (queue->held.empty()) continue;
            for (auto job = queue->held.rbegin(); job != queue->held.rend(); ++job)
                queue->jobs.push_front(std::move(*job));
            queue->held.clear();
        }
        // Needed for serialization jobs that were already queued too: they become takeable only
        // now that held is empty.
        queue->added.notify_all();
    }
}

// Locks one queue after the other, so the sum is not a snapshot of a single moment.
uint64_t JobPoolContainer::heldCount() const {
    uint64_t n = 0;
    for (const Queue* queue : {&download_, &serialization_}) {
        std::lock_guard<std::mutex> guard(queue->lock);
        n += queue->held.size();
    }
    return n;
}

void JobPoolContainer::setStreamThreads(uint32_t n) {
    std::lock_guard<std::mutex> guard(download_.lock);
    // popNextJob divides by this value, so 0 is stored as 1.
    streamThreads_ = n == 0 ? 1 : n;
}

// Counts queued, held and claimed jobs, but not those already popped. Any kind other than the
// download kind is read as serialization.
uint64_t JobPoolContainer::count(uint32_t kind) const {
    const Queue& queue = kind == kDownloadJobKind ? download_ : serialization_;
    std::lock_guard<std::mutex> guard(queue.lock);
    uint64_t n = queue.jobs.size() + queue.held.size();
    if (kind == kDownloadJobKind) {
        for (const auto& [thread, jobs] : claims_) n += jobs.size();
    }
    return n;
}

bool JobPoolContainer::waitForJob(uint32_t kind, std::chrono::milliseconds limit) {
    Queue* queue = queueFor(kind);
    if (queue == nullptr) return false;
    std::unique_lock<std::mutex> guard(queue->lock);
    // Remembered under the lock, so only a wake that comes during this wait ends it early.
    const uint64_t wakes = queue->wakes;
    queue->added.wait_for(guard, limit,
                          [this, queue, wakes] { return takeable(*queue) || queue->wakes != wakes; });
    // True means a job was there, not that it is reserved: another thread may pop it first. Claims
    // are not looked at here.
    return takeable(*queue);
}

void JobPoolContainer::wake(uint32_t kind) {
    Queue* queue = queueFor(kind);
    if (queue == nullptr) return;
    {
        std::lock_guard<std::mutex> guard(queue->lock);
        // Changed under the lock, so a waiter cannot miss it between its check and its sleep.
        ++queue->wakes;
    }
    queue->added.notify_all();
}

// Swaps the containers out under the lock and lets them go out of scope after it is released, so
// the jobs are destroyed without a lock held.
void JobPoolContainer::drain() {
    std::map<uint32_t, std::deque<std::unique_ptr<BaseJob>>> claims;
    for (Queue* queue : {&download_, &serialization_}) {
        std::deque<std::unique_ptr<BaseJob>> jobs;
        std::deque<std::unique_ptr<BaseJob>> held;
        {
            std::lock_guard<std::mutex> guard(queue->lock);
            jobs.swap(queue->jobs);
            held.swap(queue->held);
            if (queue == &download_) claims.swap(claims_);
        }
    }
}

}  // namespace gde
