/*
 * Owns a set of worker threads keyed by id and moves them between paused and running, all under
 * one mutex. Being active is a mark kept here, apart from the thread's own state: while the pool
 * is held, activation changes the mark only, and resumeActive later starts the marked threads. The
 * workers take their jobs from the shared job pool, which init tells how many threads to expect. A
 * new init or destroy stops and joins the old threads before their objects are deleted.
 */
#include "download/engine/DownloadThreadPool.h"

#include <chrono>
#include <thread>

#include "download/engine/EngineLog.h"

namespace gde {
namespace {

// Pause between two looks at a thread's state in pauseAllAndWait.
constexpr std::chrono::milliseconds kPausePoll(10);

}  // namespace

DownloadThreadPool::~DownloadThreadPool() {
    destroy();
}

bool DownloadThreadPool::init(uint32_t n) {
    std::lock_guard<std::mutex> guard(lock_);
    // Threads of an earlier init are stopped and joined first, so init may be called again on a
    // pool in use.
    destroyLocked();
    for (uint32_t id = 0; id < n; ++id) {
        auto thread = std::make_unique<WorkerThread>();
        // The new thread is not in the map yet: on failure destroyLocked ends those started before
        // it, and this one goes with its unique_ptr.
        if (!thread->init(kDownloadThread, &jobPool_) || !thread->run()) {
            logError(__func__, "Failed to create a new worker thead .");
            destroyLocked();
            return false;
        }
        thread->setThreadId(id);
        threads_[id] = Entry{std::move(thread), false};
    }
    threadCount_ = n;
    activeCount_ = 0;
    jobPool_.setStreamThreads(n);
    initialised_ = true;
    held_ = false;
    return true;
}

void DownloadThreadPool::destroy() {
    std::lock_guard<std::mutex> guard(lock_);
    destroyLocked();
}

void DownloadThreadPool::destroyLocked() {
    // Two passes, so that all threads are told to stop before the first join and can wind down
    // side by side.
    for (auto& [id, entry] : threads_)
        entry.thread->stop();
    for (auto& [id, entry] : threads_)
        entry.thread->stopAndJoin();
    threads_.clear();
    threadCount_ = 0;
    activeCount_ = 0;
    initialised_ = false;
}

void DownloadThreadPool::pauseAllAndWait() {
    std::lock_guard<std::mutex> guard(lock_);
    if (!initialised_) return;
    // The mutex stays locked during the whole wait below, so other calls on the pool block until
    // the threads have paused.
    held_ = true;
    // Pausing is requested of all threads before waiting for the first, so the wait lasts about as
    // long as the slowest thread, not the sum of all.
    for (auto& [id, entry] : threads_)
        entry.thread->pause();
    for (auto& [id, entry] : threads_) {
        // A thread that is stopping instead never pauses; do not wait for it.
        while (entry.thread->threadState() == THREAD_PAUSE_REQUESTED)
            std::this_thread::sleep_for(kPausePoll);
    }
}

void DownloadThreadPool::activateNext() {
    logTrace("inside activate next thread api");
    std::lock_guard<std::mutex> guard(lock_);
    for (auto& [id, entry] : threads_) {
        if (entry.active) continue;
        logTrace("activating a thread - %u", id);
        if (!held_) entry.thread->resume();
        entry.active = true;
        ++activeCount_;
        return;
    }
}

void DownloadThreadPool::deactivateOne() {
    std::lock_guard<std::mutex> guard(lock_);
    // The map is ordered by id, so walking it backwards finds the highest active one: with 0 to 3
    // active, 3 goes first.
    for (auto it = threads_.rbegin(); it != threads_.rend(); ++it) {
        if (!it->second.active) continue;
        logTrace("deactivating a thread - %u", it->first);
        // This only requests the pause and does not wait for it; a thread may still be busy when
        // the call returns.
        it->second.thread->pause();
        it->second.active = false;
        --activeCount_;
        return;
    }
}

void DownloadThreadPool::activateAll() {
    std::lock_guard<std::mutex> guard(lock_);
    for (auto& [id, entry] : threads_) {
        if (!held_) entry.thread->resume();
        entry.active = true;
    }
    // Set, not added to, because some threads may have been active before.
    activeCount_ = static_cast<uint32_t>(threads_.size());
    logInfo("thread count is %u and active thread count is %u", static_cast<uint32_t>(threads_.size()),
            activeCount_);
}

void DownloadThreadPool::resumeActive() {
    std::lock_guard<std::mutex> guard(lock_);
    held_ = false;
    for (auto& [id, entry] : threads_) {
        if (entry.active) entry.thread->resume();
    }
}

void DownloadThreadPool::cancelThreadJob(uint32_t threadId) {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = threads_.find(threadId);
    if (it != threads_.end()) it->second.thread->cancelCurrentJob();
}

uint32_t DownloadThreadPool::getActiveCount() const {
    std::lock_guard<std::mutex> guard(lock_);
    return activeCount_;
}

uint32_t DownloadThreadPool::threadCount() const {
    std::lock_guard<std::mutex> guard(lock_);
    return threadCount_;
}

bool DownloadThreadPool::isInitialised() const {
    std::lock_guard<std::mutex> guard(lock_);
    return initialised_;
}

uint32_t DownloadThreadPool::threadState(uint32_t threadId) const {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = threads_.find(threadId);
    return it == threads_.end() ? static_cast<uint32_t>(THREAD_STOPPED) : it->second.thread->threadState();
}

bool DownloadThreadPool::isActive(uint32_t threadId) const {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = threads_.find(threadId);
    return it != threads_.end() && it->second.active;
}

}  // namespace gde
