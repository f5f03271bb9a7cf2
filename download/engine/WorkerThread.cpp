/*
 * Runs jobs on one system thread, steered by threadState_. Other threads change that state and
 * pass the request on to the current job; threadProc() reads it at the top of each round, takes a
 * job, runs it without holding lock_ and then drops, requeues or holds it according to the result.
 * lock_ guards currentJob_, while wakeLock_ serves only the sleep of a paused thread. init() has
 * to succeed before run(), and a started thread takes no job until resume().
 */
#include "download/engine/WorkerThread.h"

#include <chrono>
#include <system_error>

#include "download/engine/EngineLog.h"

namespace gde {
namespace {

constexpr std::chrono::milliseconds kIdlePoll(100);
constexpr std::chrono::milliseconds kStopPoll(10);
// Counted in steps of kStopPoll: 300 * 10 ms = 3 s until the job is terminated.
constexpr int kPollsBeforeTerminate = 300;
// 1000 * 10 ms = 10 s until the polling ends; the join that follows still waits for the thread.
constexpr int kPollsBeforeGivingUp = 1000;

}  // namespace

WorkerThread::~WorkerThread() {
    stopAndJoin();
}

bool WorkerThread::init(uint32_t kind, JobPoolContainer* pool) {
    initialised_ = (kind == kDownloadThread || kind == kSerializerThread) && pool != nullptr;
    if (!initialised_) {
        logError(__func__, "WorkerThread::init : invalid paramters");
        return false;
    }
    kind_ = kind;
    jobPool_ = pool;
    return true;
}

bool WorkerThread::run() {
    if (!initialised_) {
        logError(__func__, "Thread is not initialized, so it cannot run");
        return false;
    }
    // Assigning to a std::thread that is still joinable would end the process, so the earlier
    // thread is joined first.
    if (thread_.joinable()) {
        logTrace("thread (%u) is already running. Closing it first", threadId_.load());
        stopAndJoin();
    }
    // Set before the thread starts: after stopAndJoin() the state is THREAD_STOPPED, and
    // threadProc() would leave its loop at once.
    threadState_ = THREAD_PAUSED;
    try {
        thread_ = std::thread(&WorkerThread::threadProc, this);
    } catch (const std::system_error& e) {
        logError(__func__, "failed to create a new thread. Fatal Error. %d", e.code().value());
        return false;
    }
    // An id given before run() is lost here, so setThreadId() belongs after it.
    threadId_ = 0;
    return true;
}

bool WorkerThread::pause() {
    uint32_t current = threadState_.load();
    // A failed exchange reloads current, so the check runs again and a stop that comes in
    // meanwhile is not overwritten.
    do {
        if (!initialised_ || current == THREAD_STOPPED || current == THREAD_STOPPING) {
            logTrace("thread is either stopped or not initialized");
            return false;
        }
    } while (!threadState_.compare_exchange_weak(current, THREAD_PAUSE_REQUESTED));
    logTrace("pausing the thread (%u)", threadId_.load());
    std::lock_guard<std::mutex> guard(lock_);
    if (currentJob_) currentJob_->pauseJob();
    return true;
}

bool WorkerThread::resume() {
    uint32_t current = threadState_.load();
    do {
        if (!initialised_ || current == THREAD_STOPPED || current == THREAD_STOPPING) {
            logInfo("thread is either stopped or not initialized");
            return false;
        }
    } while (!threadState_.compare_exchange_weak(current, THREAD_RUNNING));
    logTrace("running the thread (%u)", threadId_.load());
    wakeUp();
    std::lock_guard<std::mutex> guard(lock_);
    if (currentJob_) currentJob_->resumeJob();
    return true;
}

bool WorkerThread::stop() {
    if (!initialised_ || threadState_.load() == THREAD_STOPPED) return true;
    threadState_ = THREAD_STOPPING;
    wakeUp();
    std::lock_guard<std::mutex> guard(lock_);
    if (currentJob_) currentJob_->stopJob();
    return true;
}

// Callers change threadState_ first. Passing through wakeLock_ once keeps the notification from
// falling between a waiter's look at the state and its sleep, where it would be lost. The pool is
// woken too, because an idle thread sleeps there and not on woken_.
void WorkerThread::wakeUp() {
    { std::lock_guard<std::mutex> guard(wakeLock_); }
    woken_.notify_all();
    if (jobPool_ != nullptr) jobPool_->wake(kind_);
}

void WorkerThread::waitWhilePaused() {
    std::unique_lock<std::mutex> guard(wakeLock_);
    woken_.wait_for(guard, kIdlePoll, [this] { return threadState_.load() != THREAD_PAUSED; });
}

void WorkerThread::cancelCurrentJob() {
    std::lock_guard<std::mutex> guard(lock_);
    if (currentJob_) currentJob_->terminate();
}

bool WorkerThread::hasCurrentJob() const {
    std::lock_guard<std::mutex> guard(lock_);
    return currentJob_ != nullptr;
}

bool WorkerThread::stopAndJoin() {
    if (!initialised_) return true;
    if (threadState_.load() != THREAD_STOPPED) threadState_ = THREAD_STOPPING;
    wakeUp();
    {
        // Held during the polling, so that currentJob_ cannot be moved out and destroyed while it
        // is asked.
        std::lock_guard<std::mutex> guard(lock_);
        if (currentJob_) {
            currentJob_->stopJob();
            // The running thread needs the lock only after its job's run has returned.
            for (int polls = 1; !currentJob_->hasEnded(); ++polls) {
                std::this_thread::sleep_for(kStopPoll);
                if (polls == kPollsBeforeTerminate) {
                    logInfo("forcing the job (%u) to terminate.", currentJob_->index());
                    currentJob_->terminate();
                }
                if (polls == kPollsBeforeGivingUp) {
                    logInfo("job (%u) is still not terminated. Closing the thread handle now",
                            currentJob_->index());
                    break;
                }
            }
        }
    }
    // lock_ is free again by now: the worker needs it to let go of its job, and a join with the
    // lock held would never return.
    if (thread_.joinable()) {
        logTrace("trying to close the thread handle (%u)", threadId_.load());
        try {
            thread_.join();
        } catch (const std::system_error&) {
            logWarn(__func__, "failed to join with the current worker thread (%u)", threadId_.load());
        }
    }
    threadState_ = THREAD_STOPPED;
    return true;
}

void WorkerThread::requeue(std::unique_ptr<BaseJob> job) {
    jobPool_->enqueueJobAtFront(std::move(job), kind_);
}

void WorkerThread::releaseClaims() {
    if (kind_ == kDownloadThread) jobPool_->releaseClaims(threadId_.load());
}

void WorkerThread::threadProc() {
    while (true) {
        uint32_t state = threadState_.load();
        // Jobs taken along wait for no thread that is not running.
        if (state != THREAD_RUNNING) releaseClaims();
        if (state == THREAD_STOPPING || state == THREAD_STOPPED) break;
        if (state == THREAD_PAUSE_REQUESTED) {
            // Changes the state only if it is still the pause request, so a resume or stop that
            // came in between wins.
            threadState_.compare_exchange_strong(state, THREAD_PAUSED);
            continue;
        }
        if (state == THREAD_PAUSED) {
            waitWhilePaused();
            if (idleWork_) idleWork_();
            continue;
        }

        BaseJob* job = nullptr;
        {
            // Held from taking the job until it is stored in currentJob_. pause() and stop() set
            // the state before they take this lock, so either the check below sees the new state
            // or they find the job and tell it.
            std::unique_lock<std::mutex> guard(lock_);
            std::unique_ptr<BaseJob> next;
            if (!jobPool_->popNextJob(next, kind_, threadId_.load()) || !next) {
                // Released before the wait, or pause(), stop() and hasCurrentJob() would block for
                // up to a poll interval.
                guard.unlock();
                // Woken as soon as a job is queued; at most one poll interval otherwise.
                jobPool_->waitForJob(kind_, kIdlePoll);
                if (idleWork_) idleWork_();
                continue;
            }
            // The state may have changed since the top of the round. The claims go back first, so
            // that this job ends up in front of them.
            if (threadState_.load() != THREAD_RUNNING) {
                releaseClaims();
                requeue(std::move(next));
                continue;
            }
            // Running from here on, so that a pause or stop from now on reaches the job.
            next->setState(RUNNING_STATE);
            currentJob_ = std::move(next);
            job = currentJob_.get();
        }

        // Runs without the lock so that others can reach the job. The raw pointer stays valid
        // because only this thread moves currentJob_ out.
        const int32_t result = job->run(threadId_.load());

        std::unique_ptr<BaseJob> done;
        {
            // From here on pause, stop and cancel no longer reach the job, and it is destroyed or
            // queued again outside the lock.
            std::lock_guard<std::mutex> guard(lock_);
            done = std::move(currentJob_);
        }
        // The jobs taken along go back ahead of the failed or interrupted one, which goes in front.
        if (result != kJobDone) releaseClaims();
        switch (result) {
            case kJobDone:
                break;
            case kJobFailed:
                done->reset();
                // Read after reset(): a job still in the error state is not queued again and is
                // destroyed with done at the end of the round.
                if (done->state() == ERROR_STATE) {
                    logInfo(
                        "WorkerThread::ThreadProc Current job is in Error State which is not recoverable");
                    break;
                }
                // Run again only once the manager has counted the error this run queued.
                jobPool_->holdJob(std::move(done), kind_);
                break;
            case kJobPaused:
                if (done->state() == PAUSED_STATE) {
                    // The server asked to back off: no thread asks again before the manager has waited.
                    uint32_t running = THREAD_RUNNING;
                    // Pauses only a running thread; a stop requested meanwhile stays in force.
                    threadState_.compare_exchange_strong(running, THREAD_PAUSED);
                    jobPool_->holdJob(std::move(done), kind_);
                    break;
                }
                // The job is no longer in the paused state, so there is nothing to wait for and it
                // can run again.
                requeue(std::move(done));
                break;
            default:
                requeue(std::move(done));
                break;
        }
    }
}

}  // namespace gde
