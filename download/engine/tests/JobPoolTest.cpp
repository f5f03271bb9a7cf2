/*
 * Tests the job machinery from the bottom up: the states of a single job, the queues in
 * JobPoolContainer, one WorkerThread that takes jobs from them, DownloadThreadPool over several
 * such threads, and finally the sharing out of adjoining byte ranges. ScriptedJob stands in for
 * real work: its script decides what a run returns, and its counters let the test thread see from
 * outside what a worker did. Worker threads start paused and take jobs only after a resume. Since
 * they run on their own, tests poll with waitFor for a result, and use short sleeps where
 * something must not happen.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <ostream>
#include <thread>
#include <utility>
#include <vector>

#include "download/engine/BaseJob.h"
#include "download/engine/DownloadThreadPool.h"
#include "download/engine/EngineLog.h"
#include "download/engine/JobPoolContainer.h"
#include "download/engine/WorkerThread.h"
#include "download/engine/tests/TestSupport.h"
#include "testing/support/Wait.h"

namespace gde {
namespace {

using std::chrono::milliseconds;
using testing::EngineLogLines;

// A job whose run is scripted; it counts its runs and resets and notes its deletion.
class ScriptedJob : public BaseJob {
public:
    using Script = std::function<int32_t(ScriptedJob&)>;
    // The script may be null for a job that is never run; running one would throw
    // std::bad_function_call. The deleted counter is optional, belongs to the caller and has to
    // outlive the job, because the destructor writes to it.
    ScriptedJob(uint32_t index, Script script, std::atomic<int>* deleted = nullptr)
        : BaseJob(index), script_(std::move(script)), deleted_(deleted) {}
    ~ScriptedJob() override {
        if (deleted_) ++*deleted_;
    }
    int32_t run(uint32_t) override {
        // The state has to be entered before the script starts: several scripts hold until the
        // state is no longer RUNNING_STATE and would otherwise give up their wait at once.
        enterRunning();
        // Counted before the script is called, so a script sees 1 in its first run and can behave
        // differently when it sees 2.
        ++runs;
        return script_(*this);
    }
    // Counts first and stops second. A script that waits for the count may set STOPPED_STATE
    // before stopJob is reached; that does no harm, since stopJob leaves a stopped job as it is.
    bool terminate() override {
        ++terminates;
        stopJob();
        return true;
    }
    bool reset() override {
        ++resets;
        return true;
    }
    std::atomic<int> runs{0};
    std::atomic<int> resets{0};
    std::atomic<int> terminates{0};

private:
    Script script_;
    std::atomic<int>* deleted_;
};

// A job that succeeds on its first run, for tests where only its order or its deletion matters.
std::unique_ptr<ScriptedJob> job(uint32_t index, std::atomic<int>* deleted = nullptr) {
    return std::make_unique<ScriptedJob>(
        index, [](ScriptedJob&) { return kJobDone; }, deleted);
}

// In a job, on a worker thread: waits until `condition` holds; a hang is recorded and the job goes on.
void holdUntil(const std::function<bool()>& condition, const char* what) {
    // The failure is recorded without leaving the script, because the script still has to return a
    // result to the worker thread, which could otherwise not be joined.
    if (!lumaris::testing::WaitUntilQuietly(condition)) ADD_FAILURE() << "gave up waiting for " << what;
}

// Polls every 10 ms for at most 3000 rounds, about 30 seconds, and returns as soon as the
// condition holds. A slow machine thus gets plenty of time while a normal run loses little.
bool waitFor(const std::function<bool()>& condition) {
    for (int i = 0; i < 3000; ++i) {
        if (condition()) return true;
        std::this_thread::sleep_for(milliseconds(10));
    }
    // One last look, as the condition may have come true during the final sleep.
    return condition();
}

// --- job states ---

struct StateCase {
    uint32_t from;
    bool pauseResult;
    uint32_t afterPause;
    bool resumeResult;
    uint32_t afterResume;
    uint32_t afterStop;
};

void PrintTo(const StateCase& c, std::ostream* os) {
    *os << "state " << c.from;
}

class JobStates : public ::testing::TestWithParam<StateCase> {};

TEST_P(JobStates, PauseResumeStop) {
    const StateCase& c = GetParam();
    // One job for each of the three calls, since a call changes the state the next would start
    // from. None of them is run, so they need no script.
    ScriptedJob a(0, nullptr), b(0, nullptr), s(0, nullptr);
    a.setState(c.from);
    b.setState(c.from);
    s.setState(c.from);
    EXPECT_EQ(a.pauseJob(), c.pauseResult);
    EXPECT_EQ(a.state(), c.afterPause);
    EXPECT_EQ(b.resumeJob(), c.resumeResult);
    EXPECT_EQ(b.state(), c.afterResume);
    EXPECT_TRUE(s.stopJob());
    EXPECT_EQ(s.state(), c.afterStop);
}

// Pause suspends only a running job; one that is suspended, failed, paused or ready becomes
// READY_STATE. Stopping, stopped and completed jobs refuse both pause and resume and keep their
// state. Stop is accepted everywhere, but a completed job has nothing left to end and goes
// straight to STOPPED_STATE, while a live one passes through STOPPING_STATE.
INSTANTIATE_TEST_SUITE_P(
    Table, JobStates,
    ::testing::Values(StateCase{SUSPENDED_STATE, true, READY_STATE, true, RUNNING_STATE, STOPPING_STATE},
                      StateCase{READY_STATE, true, READY_STATE, true, RUNNING_STATE, STOPPING_STATE},
                      StateCase{STOPPING_STATE, false, STOPPING_STATE, false, STOPPING_STATE, STOPPING_STATE},
                      StateCase{STOPPED_STATE, false, STOPPED_STATE, false, STOPPED_STATE, STOPPED_STATE},
                      StateCase{RUNNING_STATE, true, SUSPENDED_STATE, true, RUNNING_STATE, STOPPING_STATE},
                      StateCase{COMPLETED_STATE, false, COMPLETED_STATE, false, COMPLETED_STATE,
                                STOPPED_STATE},
                      StateCase{ERROR_STATE, true, READY_STATE, true, RUNNING_STATE, STOPPING_STATE},
                      StateCase{PAUSED_STATE, true, READY_STATE, true, RUNNING_STATE, STOPPING_STATE}));

TEST(JobStates, RefusalsAreLogged) {
    EngineLogLines lines;
    ScriptedJob j(0, nullptr);
    j.setState(STOPPED_STATE);
    j.pauseJob();
    j.resumeJob();
    EXPECT_TRUE(lines.has(kEngineInfo, "BaseJob::pauseJob: job is either stopped or getting stopped"));
    EXPECT_TRUE(lines.has(kEngineInfo, "BaseJob::resumeJob : job is either stopped or getting stopped"));
}

// --- queues ---

TEST(JobPoolContainer, FirstInFirstOutWithFront) {
    JobPoolContainer pool;
    ASSERT_TRUE(pool.enqueueJob(job(1), kDownloadJobKind));
    ASSERT_TRUE(pool.enqueueJob(job(2), kDownloadJobKind));
    // Queued last but put at the front, so the order becomes 0, 1, 2. Job 9 goes to the other
    // kind's queue and must not show up among them.
    ASSERT_TRUE(pool.enqueueJobAtFront(job(0), kDownloadJobKind));
    ASSERT_TRUE(pool.enqueueJob(job(9), kSerializationJobKind));
    EXPECT_EQ(pool.count(kDownloadJobKind), 3u);
    EXPECT_EQ(pool.count(kSerializationJobKind), 1u);
    std::unique_ptr<BaseJob> out;
    for (uint32_t expected : {0u, 1u, 2u}) {
        ASSERT_TRUE(pool.popNextJob(out, kDownloadJobKind));
        EXPECT_EQ(out->index(), expected);
    }
    EXPECT_FALSE(pool.popNextJob(out, kDownloadJobKind));
    ASSERT_TRUE(pool.popNextJob(out, kSerializationJobKind));
    EXPECT_EQ(out->index(), 9u);
}

TEST(JobPoolContainer, OtherKinds) {
    std::atomic<int> deleted{0};
    JobPoolContainer pool;
    // A kind without a queue is not reported as an error: the call returns true, and the job,
    // whose ownership was handed over, is deleted at once.
    EXPECT_TRUE(pool.enqueueJob(job(1, &deleted), 5));
    EXPECT_EQ(deleted.load(), 1);
    pool.enqueueJob(job(2), kSerializationJobKind);
    std::unique_ptr<BaseJob> out;
    // Popping such a kind also returns true but hands out no job, so callers have to check the
    // pointer as well as the result.
    EXPECT_TRUE(pool.popNextJob(out, 5));
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(pool.count(5), 1u);
}

TEST(JobPoolContainer, NullJobIsRefused) {
    EngineLogLines lines;
    JobPoolContainer pool;
    EXPECT_FALSE(pool.enqueueJob(nullptr, kDownloadJobKind));
    EXPECT_FALSE(pool.enqueueJobAtFront(nullptr, kDownloadJobKind));
    EXPECT_TRUE(lines.has(kEngineError, "JobPoolContainer::enqueueJob : invalid parameters. "));
    EXPECT_TRUE(lines.has(kEngineError, "JobPoolContainer::enqueueJobAtFront : invalid parameters. "));
}

TEST(JobPoolContainer, DrainDeletesEveryJob) {
    // Declared outside the inner block, so it is still there when the end of the block destroys
    // the pool and with it job 3.
    std::atomic<int> deleted{0};
    {
        JobPoolContainer pool;
        pool.enqueueJob(job(1, &deleted), kDownloadJobKind);
        pool.enqueueJob(job(2, &deleted), kSerializationJobKind);
        pool.drain();
        EXPECT_EQ(deleted.load(), 2);
        EXPECT_EQ(pool.count(kDownloadJobKind), 0u);
        // The pool can be used again after a drain. This job is left in the queue to show that the
        // destructor deletes what it still holds.
        pool.enqueueJob(job(3, &deleted), kDownloadJobKind);
    }
    EXPECT_EQ(deleted.load(), 3);
}

TEST(JobPoolContainer, HeldJobsWaitForTheirRelease) {
    EngineLogLines lines;
    std::atomic<int> deleted{0};
    JobPoolContainer pool;
    pool.enqueueJob(job(1), kDownloadJobKind);
    ASSERT_TRUE(pool.holdJob(job(7), kDownloadJobKind));
    ASSERT_TRUE(pool.holdJob(job(6), kDownloadJobKind));
    pool.enqueueJob(job(2), kSerializationJobKind);
    ASSERT_TRUE(pool.holdJob(job(8), kSerializationJobKind));
    pool.enqueueJob(job(3), kSerializationJobKind);
    // Kind 5 has no place for held jobs either: the job is deleted, and so it is missing from the
    // 3 held ones counted below.
    EXPECT_TRUE(pool.holdJob(job(4, &deleted), 5));
    EXPECT_EQ(deleted.load(), 1);
    EXPECT_FALSE(pool.holdJob(nullptr, kDownloadJobKind));
    EXPECT_TRUE(lines.has(kEngineError, "JobPoolContainer::holdJob : invalid parameters. "));
    EXPECT_EQ(pool.heldCount(), 3u);
    // Held jobs count as waiting: job 1 plus the held 7 and 6 here, and 2, 3 and the held 8 for
    // the serializer. Whoever asks whether work is left must not overlook them.
    EXPECT_EQ(pool.count(kDownloadJobKind), 3u);
    EXPECT_EQ(pool.count(kSerializationJobKind), 3u);

    // Held download jobs are out of reach; the others are taken as usual.
    std::unique_ptr<BaseJob> out;
    ASSERT_TRUE(pool.popNextJob(out, kDownloadJobKind, 0));
    EXPECT_EQ(out->index(), 1u);
    EXPECT_FALSE(pool.popNextJob(out, kDownloadJobKind, 0));
    // A held write keeps every later one waiting.
    EXPECT_FALSE(pool.popNextJob(out, kSerializationJobKind));
    // Jobs 2 and 3 are queued, but the wait fails all the same, because it answers whether a job
    // can be taken now.
    EXPECT_FALSE(pool.waitForJob(kSerializationJobKind, milliseconds(1)));

    pool.releaseHeld();
    EXPECT_EQ(pool.heldCount(), 0u);
    // Released in the order they were held, not in the order of their indexes.
    for (uint32_t expected : {7u, 6u}) {
        ASSERT_TRUE(pool.popNextJob(out, kDownloadJobKind, 0));
        EXPECT_EQ(out->index(), expected);
    }
    // Job 8 was held after 2 had been queued and still comes before it. For writes this keeps a
    // failed piece ahead of those that follow.
    for (uint32_t expected : {8u, 2u, 3u}) {
        ASSERT_TRUE(pool.popNextJob(out, kSerializationJobKind));
        EXPECT_EQ(out->index(), expected);
    }

    pool.holdJob(job(9, &deleted), kDownloadJobKind);
    pool.holdJob(job(10, &deleted), kSerializationJobKind);
    pool.drain();
    // Job 4 from above plus the two held here: drain also deletes jobs that are still held.
    EXPECT_EQ(deleted.load(), 3);
    EXPECT_EQ(pool.heldCount(), 0u);
}

TEST(JobPoolContainer, WaitForJobIsEndedByAJobOrAWake) {
    JobPoolContainer pool;
    EXPECT_FALSE(pool.waitForJob(kSerializationJobKind, milliseconds(1)));
    EXPECT_FALSE(pool.waitForJob(5, milliseconds(1)));

    // Each wait would last a minute; the job, then the wake, end it long before.
    const auto begun = std::chrono::steady_clock::now();
    std::thread queuer([&] {
        std::this_thread::sleep_for(milliseconds(50));
        pool.enqueueJob(job(1), kSerializationJobKind);
    });
    EXPECT_TRUE(pool.waitForJob(kSerializationJobKind, std::chrono::seconds(60)));
    queuer.join();
    // Waiting only looks and does not take the job, so a second wait returns true straight away.
    EXPECT_TRUE(pool.waitForJob(kSerializationJobKind, std::chrono::seconds(60)));  // still queued

    std::atomic<bool> returned{false};
    std::thread waker([&] {
        // Again and again, in case a wake comes before the wait has begun.
        while (!returned) {
            std::this_thread::sleep_for(milliseconds(50));
            pool.wake(kDownloadJobKind);
        }
    });
    // A wake ends the wait without a job, hence false. A caller cannot tell this from a timeout by
    // the result alone.
    EXPECT_FALSE(pool.waitForJob(kDownloadJobKind, std::chrono::seconds(60)));
    // Has to be set before the join, since the waker loops until it sees the flag.
    returned = true;
    waker.join();
    // Both long waits together took less than half of what a single one may last, so neither can
    // have ended by its timeout.
    EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(30));
}

// --- worker threads ---

class Worker : public ::testing::Test {
protected:
    // Brings the thread up in the order it demands: init, run, resume. After run it is
    // THREAD_PAUSED and takes nothing until resume, which the tests that need a paused thread make
    // use of by leaving this helper out.
    void start(uint32_t kind) {
        ASSERT_TRUE(thread.init(kind, &pool));
        ASSERT_TRUE(thread.run());
        EXPECT_EQ(thread.threadState(), static_cast<uint32_t>(THREAD_PAUSED));
        ASSERT_TRUE(thread.resume());
    }
    // Declared before the thread, so it is destroyed after it; the thread works on this pool
    // through a pointer.
    JobPoolContainer pool;
    WorkerThread thread;
};

TEST_F(Worker, InitRefusesBadParameters) {
    EngineLogLines lines;
    // A thread of its own, which no init ever succeeded on. With it the test shows that a refused
    // init also leaves run, pause and resume refusing.
    WorkerThread t;
    EXPECT_FALSE(t.init(2, &pool));
    EXPECT_FALSE(t.init(kDownloadThread, nullptr));
    EXPECT_TRUE(lines.has(kEngineError, "WorkerThread::init : invalid paramters"));
    EXPECT_FALSE(t.run());
    EXPECT_TRUE(lines.has(kEngineError, "Thread is not initialized, so it cannot run"));
    EXPECT_FALSE(t.pause());
    EXPECT_FALSE(t.resume());
}

TEST_F(Worker, FinishedJobIsDeleted) {
    std::atomic<int> deleted{0};
    start(kDownloadThread);
    pool.enqueueJob(job(1, &deleted), kDownloadJobKind);
    EXPECT_TRUE(waitFor([&] { return deleted.load() == 1; }));
}

TEST_F(Worker, PausedThreadTakesNoJob) {
    std::atomic<int> deleted{0};
    ASSERT_TRUE(thread.init(kDownloadThread, &pool));
    ASSERT_TRUE(thread.run());
    pool.enqueueJob(job(1, &deleted), kDownloadJobKind);
    // Nothing can signal that a job was not taken, so the test gives the paused thread 300 ms in
    // which it could wrongly do so.
    std::this_thread::sleep_for(milliseconds(300));
    EXPECT_EQ(pool.count(kDownloadJobKind), 1u);
    // The same job is then run to its end, which shows that it was only waiting and had not been
    // lost.
    thread.resume();
    EXPECT_TRUE(waitFor([&] { return deleted.load() == 1; }));
}

// A failed job is reset and held until its error has been counted, then goes back to the front.
TEST_F(Worker, FailedDownloadJobWaitsForItsReleaseAfterAReset) {
    std::atomic<int> done{0};
    start(kDownloadThread);
    // Fails on every run but leaves the state alone. This is what sets it apart from a job in
    // ERROR_STATE, which is dropped and not held.
    auto failing = std::make_unique<ScriptedJob>(7, [](ScriptedJob&) { return kJobFailed; });
    // Ownership moves to the pool with the next call. The pointer stays usable because a failed
    // job is kept, not deleted.
    ScriptedJob* raw = failing.get();
    pool.enqueueJob(std::move(failing), kDownloadJobKind);
    pool.enqueueJob(job(8, &done), kDownloadJobKind);
    // The job behind it is run; the failed one is not run again.
    ASSERT_TRUE(waitFor([&] { return done.load() == 1 && pool.heldCount() == 1; }));
    std::this_thread::sleep_for(milliseconds(200));
    EXPECT_EQ(raw->runs.load(), 1);
    EXPECT_EQ(raw->resets.load(), 1);
    // The one job counted is the held one; job 8 is done and gone.
    EXPECT_EQ(pool.count(kDownloadJobKind), 1u);

    // The worker must stand still first, or it could take the released job before the test pops
    // it.
    ASSERT_TRUE(thread.pause());
    ASSERT_TRUE(waitFor([&] { return thread.threadState() == THREAD_PAUSED; }));
    // Queued before the release, yet the released job has to come out ahead of it.
    pool.enqueueJob(job(9), kDownloadJobKind);
    pool.releaseHeld();
    std::unique_ptr<BaseJob> out;
    ASSERT_TRUE(pool.popNextJob(out, kDownloadJobKind));
    EXPECT_EQ(out.get(), raw);
}

TEST_F(Worker, UnrecoverableJobIsDropped) {
    EngineLogLines lines;
    std::atomic<int> deleted{0};
    start(kDownloadThread);
    pool.enqueueJob(std::make_unique<ScriptedJob>(
                        1,
                        [](ScriptedJob& j) {
                            // The state is what makes the failure final: the result is kJobFailed,
                            // as for a job that is retried, but here the job is deleted and
                            // neither held nor queued again.
                            j.setState(ERROR_STATE);
                            return kJobFailed;
                        },
                        &deleted),
                    kDownloadJobKind);
    EXPECT_TRUE(waitFor([&] { return deleted.load() == 1; }));
    EXPECT_EQ(pool.count(kDownloadJobKind), 0u);
    EXPECT_TRUE(lines.has(kEngineInfo,
                          "WorkerThread::ThreadProc Current job is in Error State which is not recoverable"));
}

// A failed write stays with the serializer, the only writer of the output file, and no later piece
// is written before it.
TEST_F(Worker, FailedSerializationJobStaysInTheSerializerQueue) {
    std::atomic<int> written{0};
    start(kSerializerThread);
    // Fails once, then succeeds. In the second run it pauses its own thread, so the worker stops
    // before it reaches job 4 and the test can look at the queue at that moment.
    auto failing = std::make_unique<ScriptedJob>(3, [this](ScriptedJob& j) {
        if (j.runs == 2) thread.pause();
        return j.runs == 2 ? kJobDone : kJobFailed;
    });
    ScriptedJob* raw = failing.get();
    pool.enqueueJob(std::move(failing), kSerializationJobKind);
    pool.enqueueJob(job(4, &written), kSerializationJobKind);
    ASSERT_TRUE(waitFor([&] { return pool.heldCount() == 1; }));
    std::this_thread::sleep_for(milliseconds(200));
    EXPECT_EQ(raw->runs.load(), 1);
    EXPECT_EQ(written.load(), 0);
    EXPECT_EQ(pool.count(kDownloadJobKind), 0u);
    // Job 3, held, and job 4 behind it. The failed write was not passed on to the download queue,
    // and job 4 was not let through in its place.
    EXPECT_EQ(pool.count(kSerializationJobKind), 2u);

    pool.releaseHeld();
    ASSERT_TRUE(waitFor([&] { return thread.threadState() == THREAD_PAUSED; }));
    EXPECT_EQ(written.load(), 0);
    EXPECT_EQ(pool.count(kSerializationJobKind), 1u);
}

TEST_F(Worker, BackOffPausesTheThread) {
    start(kDownloadThread);
    // Returns kJobPaused with PAUSED_STATE without anyone having paused the thread. The worker
    // takes this as a wish to back off and pauses itself.
    auto backingOff = std::make_unique<ScriptedJob>(4, [](ScriptedJob& j) {
        j.setState(PAUSED_STATE);
        return kJobPaused;
    });
    ScriptedJob* raw = backingOff.get();
    pool.enqueueJob(std::move(backingOff), kDownloadJobKind);
    ASSERT_TRUE(
        waitFor([&] { return thread.threadState() == THREAD_PAUSED && pool.count(kDownloadJobKind) == 1; }));
    EXPECT_EQ(raw->runs.load(), 1);
    // Unlike a failure, a back-off does not reset the job.
    EXPECT_EQ(raw->resets.load(), 0);
    // No other thread asks the server again before the manager has waited.
    EXPECT_EQ(pool.heldCount(), 1u);
}

TEST_F(Worker, PauseReachesTheRunningJob) {
    std::atomic<bool> entered{false};
    start(kDownloadThread);
    auto longJob = std::make_unique<ScriptedJob>(5, [&](ScriptedJob& j) {
        entered = true;
        holdUntil([&] { return j.state() != RUNNING_STATE; }, "the test to pause the running job");
        // The result depends on how the job was interrupted: a pause leaves it in SUSPENDED_STATE
        // and gives kJobPaused, anything else counts as a cancellation and would not show that the
        // pause arrived.
        return j.state() == SUSPENDED_STATE ? kJobPaused : kJobCancelled;
    });
    pool.enqueueJob(std::move(longJob), kDownloadJobKind);
    // Pausing earlier might reach the thread before it has a job; the job would then simply stay
    // queued and the test would prove nothing.
    ASSERT_TRUE(waitFor([&] { return entered.load(); }));
    ASSERT_TRUE(thread.pause());
    ASSERT_TRUE(waitFor([&] { return thread.threadState() == THREAD_PAUSED; }));
    // The interrupted job went back to the queue, and the thread no longer holds it.
    EXPECT_EQ(pool.count(kDownloadJobKind), 1u);
    EXPECT_FALSE(thread.hasCurrentJob());
}

TEST_F(Worker, CancelTerminatesTheRunningJob) {
    std::atomic<bool> entered{false};
    start(kDownloadThread);
    auto longJob = std::make_unique<ScriptedJob>(6, [&](ScriptedJob& j) {
        // A cancelled job is queued again and soon taken up by the same thread. The second run
        // therefore pauses the thread, which ends the cycle and leaves the job in the queue to be
        // counted.
        if (j.runs > 1) {
            thread.pause();
            return kJobPaused;
        }
        entered = true;
        holdUntil([&] { return j.state() != RUNNING_STATE; }, "the test to cancel the running job");
        return kJobCancelled;
    });
    ScriptedJob* raw = longJob.get();
    pool.enqueueJob(std::move(longJob), kDownloadJobKind);
    ASSERT_TRUE(waitFor([&] { return entered.load(); }));
    thread.cancelCurrentJob();
    // The cancelled job went back to the queue and was taken up again.
    ASSERT_TRUE(
        waitFor([&] { return thread.threadState() == THREAD_PAUSED && pool.count(kDownloadJobKind) == 1; }));
    // One terminate for one cancel: the second run ended by the pause, without being terminated.
    EXPECT_EQ(raw->terminates.load(), 1);
    EXPECT_EQ(raw->runs.load(), 2);
}

TEST_F(Worker, StopAndJoinTerminatesAJobThatIgnoresTheStop) {
    EngineLogLines lines;
    std::atomic<bool> entered{false};
    start(kDownloadThread);
    auto stubborn = std::make_unique<ScriptedJob>(11, [&](ScriptedJob& j) {
        entered = true;
        // Waits for terminate itself and pays no heed to the changed state, so a plain stop
        // request cannot end it. stopAndJoin has to go further, or it would wait for this job
        // until the hold gives up.
        holdUntil([&] { return j.terminates.load() != 0; }, "the stop to terminate the job that ignores it");
        j.setState(STOPPED_STATE);
        return kJobCancelled;
    });
    pool.enqueueJob(std::move(stubborn), kDownloadJobKind);
    ASSERT_TRUE(waitFor([&] { return entered.load(); }));
    EXPECT_TRUE(thread.stopAndJoin());
    EXPECT_EQ(thread.threadState(), static_cast<uint32_t>(THREAD_STOPPED));
    EXPECT_TRUE(lines.has(kEngineInfo, "forcing the job (11) to terminate."));
    // The stopped job is kept for a later run.
    EXPECT_EQ(pool.count(kDownloadJobKind), 1u);
}

TEST_F(Worker, RunAgainReplacesTheThread) {
    std::atomic<int> deleted{0};
    start(kDownloadThread);
    // A second run on a thread that is already going succeeds and starts over. The new thread
    // begins paused like the first and needs its own resume before it takes the job.
    ASSERT_TRUE(thread.run());
    EXPECT_EQ(thread.threadState(), static_cast<uint32_t>(THREAD_PAUSED));
    thread.resume();
    pool.enqueueJob(job(1, &deleted), kDownloadJobKind);
    EXPECT_TRUE(waitFor([&] { return deleted.load() == 1; }));
}

// --- the pool ---

TEST(DownloadThreadPool, ZeroThreads) {
    JobPoolContainer jobs;
    DownloadThreadPool pool(jobs);
    // Zero threads is a valid size. The calls that follow find nothing to act on and must return,
    // above all pauseAllAndWait, which has no thread to wait for.
    EXPECT_TRUE(pool.init(0));
    EXPECT_TRUE(pool.isInitialised());
    pool.activateNext();
    pool.deactivateOne();
    pool.pauseAllAndWait();
    EXPECT_EQ(pool.getActiveCount(), 0u);
}

TEST(DownloadThreadPool, ActivatesLowestAndDeactivatesHighest) {
    JobPoolContainer jobs;
    DownloadThreadPool pool(jobs);
    ASSERT_TRUE(pool.init(3));
    EXPECT_EQ(pool.threadCount(), 3u);
    EXPECT_EQ(pool.getActiveCount(), 0u);
    // With no active thread this changes nothing; the count must not drop below zero and wrap
    // around.
    pool.deactivateOne();
    EXPECT_EQ(pool.getActiveCount(), 0u);
    pool.activateNext();
    pool.activateNext();
    EXPECT_TRUE(pool.isActive(0));
    EXPECT_TRUE(pool.isActive(1));
    EXPECT_FALSE(pool.isActive(2));
    EXPECT_EQ(pool.threadState(0), static_cast<uint32_t>(THREAD_RUNNING));
    EXPECT_EQ(pool.threadState(2), static_cast<uint32_t>(THREAD_PAUSED));
    pool.activateNext();
    // A fourth activation with three threads: all are active by then, so the count stays at 3.
    pool.activateNext();
    EXPECT_EQ(pool.getActiveCount(), 3u);
    pool.deactivateOne();
    EXPECT_FALSE(pool.isActive(2));
    EXPECT_EQ(pool.getActiveCount(), 2u);
    pool.pauseAllAndWait();
    for (uint32_t id = 0; id < 3; ++id)
        EXPECT_EQ(pool.threadState(id), static_cast<uint32_t>(THREAD_PAUSED));
    // A pause leaves the threads marked as active, and this call brings back just those. Threads 0
    // and 1 run again, while 2, which was deactivated before, stays paused.
    pool.resumeActive();
    EXPECT_EQ(pool.threadState(1), static_cast<uint32_t>(THREAD_RUNNING));
    EXPECT_EQ(pool.threadState(2), static_cast<uint32_t>(THREAD_PAUSED));
    pool.activateAll();
    EXPECT_EQ(pool.getActiveCount(), 3u);
    pool.destroy();
    EXPECT_FALSE(pool.isInitialised());
    EXPECT_EQ(pool.threadCount(), 0u);
}

TEST(DownloadThreadPool, ThreadsActivatedWhilePausedWaitForTheResume) {
    JobPoolContainer jobs;
    DownloadThreadPool pool(jobs);
    ASSERT_TRUE(pool.init(3));
    pool.activateNext();
    pool.pauseAllAndWait();
    // The manager thread may activate threads after a pause (first activation, adaptive step).
    pool.activateNext();
    // Being active and running are separate: all three count as active from here on, yet none may
    // take a job until resumeActive, otherwise an activation would undo the pause.
    pool.activateAll();
    EXPECT_EQ(pool.getActiveCount(), 3u);
    for (uint32_t id = 0; id < 3; ++id)
        EXPECT_EQ(pool.threadState(id), static_cast<uint32_t>(THREAD_PAUSED)) << id;
    pool.resumeActive();
    for (uint32_t id = 0; id < 3; ++id)
        EXPECT_EQ(pool.threadState(id), static_cast<uint32_t>(THREAD_RUNNING)) << id;
    pool.destroy();
}

TEST(DownloadThreadPool, ActiveThreadsShareTheQueue) {
    // Declared first so that it is destroyed last. The pool goes before the queue it works on, and
    // the queue before the counter its jobs write to.
    std::atomic<int> deleted{0};
    JobPoolContainer jobs;
    DownloadThreadPool pool(jobs);
    ASSERT_TRUE(pool.init(2));
    for (uint32_t i = 0; i < 6; ++i)
        jobs.enqueueJob(job(i, &deleted), kDownloadJobKind);
    std::this_thread::sleep_for(milliseconds(200));
    // Threads exist after init but none is active, so the six jobs have to lie untouched.
    EXPECT_EQ(deleted.load(), 0);
    pool.activateAll();
    EXPECT_TRUE(waitFor([&] { return deleted.load() == 6; }));
}


// A queued job of bytes [index * 10, index * 10 + 9]; notes how far its request may ask.
class RangeJob : public ScriptedJob {
public:
    explicit RangeJob(uint32_t index, Script script = [](ScriptedJob&) { return kJobDone; })
        : ScriptedJob(index, std::move(script)) {}
    // Both ends are inclusive: job 3 covers bytes 30 to 39, and job 4 follows on from it at 40.
    // That is how the pool can tell whether two jobs adjoin.
    bool pendingRange(uint64_t& first, uint64_t& last) const override {
        first = index() * 10;
        last = first + 9;
        return true;
    }
    void setStreamEnd(uint64_t last) override { streamEnd = last; }
    // Last byte the request of this job may ask for. It starts at 0, which no job taken along with
    // others can get, since even job 0 ends at byte 9.
    uint64_t streamEnd = 0;
};

std::unique_ptr<BaseJob> rangeJob(uint32_t index) {
    return std::make_unique<RangeJob>(index);
}

uint64_t streamEndOf(const std::unique_ptr<BaseJob>& job) {
    // The cast is not checked, so this may only be given a RangeJob. Plain jobs have to be popped
    // without take.
    return static_cast<RangeJob&>(*job).streamEnd;
}

// Pops thread's next job: its index and stream end.
std::pair<uint32_t, uint64_t> take(JobPoolContainer& pool, uint32_t thread) {
    std::unique_ptr<BaseJob> out;
    // ~0u stands for no job at all; no test uses it as an index. The popped job is deleted when
    // this function returns, so each call uses one up.
    if (!pool.popNextJob(out, kDownloadJobKind, thread) || !out) return {~0u, 0};
    return {out->index(), streamEndOf(out)};
}

TEST(JobPoolStreams, AThreadTakesAlongTheRangesThatFollowOnUpToItsShare) {
    JobPoolContainer pool;
    // The share is the number of jobs still queued divided by twice the thread count, rounded
    // down. With two threads that is 8 / 4 = 2 for the first pop and 5 / 4 = 1 for the second.
    pool.setStreamThreads(2);
    for (uint32_t i = 0; i < 9; ++i)
        pool.enqueueJob(rangeJob(i), kDownloadJobKind);
    // 8 wait behind job 0: a quarter of them (half over two threads) go along with it.
    EXPECT_EQ(take(pool, 0), std::make_pair(0u, uint64_t{29}));
    EXPECT_EQ(pool.count(kDownloadJobKind), 8u);  // those taken along still count as waiting
    // Thread 1 starts after them; 5 wait behind job 3, so one goes along.
    EXPECT_EQ(take(pool, 1), std::make_pair(3u, uint64_t{49}));
    // Thread 0 gets its own jobs first, in order, with the same stream end.
    EXPECT_EQ(take(pool, 0), std::make_pair(1u, uint64_t{29}));
    EXPECT_EQ(take(pool, 0), std::make_pair(2u, uint64_t{29}));
    // Then the queue again: 5, with 6 to 8 behind it (3 / 4 = 0 go along).
    EXPECT_EQ(take(pool, 0), std::make_pair(5u, uint64_t{59}));
}

TEST(JobPoolStreams, OnlyRangesThatFollowOnGoAlong) {
    JobPoolContainer pool;
    pool.setStreamThreads(1);
    for (uint32_t i : {0u, 1u, 5u, 6u, 7u, 8u, 9u})
        pool.enqueueJob(rangeJob(i), kDownloadJobKind);
    // Half of 6 may go along, but 5 does not follow 1.
    EXPECT_EQ(take(pool, 0), std::make_pair(0u, uint64_t{19}));
    EXPECT_EQ(take(pool, 0), std::make_pair(1u, uint64_t{19}));
    // 6 to 9 are queued behind job 5 and half of them may go along, so its request reaches to the
    // end of job 7.
    EXPECT_EQ(take(pool, 0), std::make_pair(5u, uint64_t{79}));
    // A job that is not a byte range takes nothing along.
    pool.enqueueJobAtFront(job(40), kDownloadJobKind);
    std::unique_ptr<BaseJob> out;
    // Popped directly, since job 40 is not a RangeJob. Thread 3 is used because it has no jobs of
    // its own that would come first.
    ASSERT_TRUE(pool.popNextJob(out, kDownloadJobKind, 3));
    EXPECT_EQ(out->index(), 40u);
    EXPECT_EQ(pool.count(kDownloadJobKind), 4u);  // 6 and 7 with thread 0, 8 and 9 queued
}

TEST(JobPoolStreams, ReleasedJobsGoBackToTheFrontInOrder) {
    JobPoolContainer pool;
    pool.setStreamThreads(1);
    for (uint32_t i = 0; i < 7; ++i)
        pool.enqueueJob(rangeJob(i), kDownloadJobKind);
    EXPECT_EQ(take(pool, 0), std::make_pair(0u, uint64_t{39}));  // 1 to 3 along
    pool.releaseClaims(0);
    // A second release finds nothing and must not put the jobs back twice; the count of 6 below
    // would show it.
    pool.releaseClaims(0);  // nothing more
    EXPECT_EQ(pool.count(kDownloadJobKind), 6u);
    std::vector<uint32_t> order;
    std::unique_ptr<BaseJob> out;
    // Without a thread number nothing is taken along. Jobs 4 to 6 show this as well: they were
    // never part of a run, and their stream end is still 0.
    while (pool.popNextJob(out, kDownloadJobKind)) {
        order.push_back(out->index());
        EXPECT_EQ(streamEndOf(out), 0u);  // released: no longer part of a longer request
    }
    EXPECT_EQ(order, (std::vector<uint32_t>{1, 2, 3, 4, 5, 6}));
}

TEST(JobPoolStreams, AThreadWithNothingQueuedTakesTheLaterHalfOfTheLongestRun) {
    JobPoolContainer pool;
    // With one stream thread half of the queue goes along each time: 10 / 2 = 5 behind job 0, then
    // 4 / 2 = 2 behind job 6.
    pool.setStreamThreads(1);
    for (uint32_t i = 0; i < 11; ++i)
        pool.enqueueJob(rangeJob(i), kDownloadJobKind);
    EXPECT_EQ(take(pool, 0), std::make_pair(0u, uint64_t{59}));   // 1 to 5 along
    EXPECT_EQ(take(pool, 1), std::make_pair(6u, uint64_t{89}));   // 7 and 8 along
    EXPECT_EQ(take(pool, 2), std::make_pair(9u, uint64_t{99}));   // half of one: none along
    EXPECT_EQ(take(pool, 2), std::make_pair(10u, uint64_t{109}));
    // Queue empty: thread 2 takes 3 to 5 of thread 0's run, which keeps 1 and 2.
    EXPECT_EQ(take(pool, 2), std::make_pair(3u, uint64_t{59}));
    EXPECT_EQ(take(pool, 2), std::make_pair(4u, uint64_t{59}));
    // The owner's jobs keep their old stream end of 59, although 3 to 5 now belong to thread 2.
    EXPECT_EQ(take(pool, 0), std::make_pair(1u, uint64_t{59}));
    // Thread 1's run of 2 gives up its later one, alone.
    EXPECT_EQ(take(pool, 3), std::make_pair(8u, uint64_t{0}));
    EXPECT_EQ(take(pool, 1), std::make_pair(7u, uint64_t{89}));
    // A run of one is left to its thread.
    EXPECT_EQ(take(pool, 3).first, ~0u);
    EXPECT_EQ(take(pool, 0), std::make_pair(2u, uint64_t{59}));
    EXPECT_EQ(take(pool, 2), std::make_pair(5u, uint64_t{59}));
    EXPECT_EQ(pool.count(kDownloadJobKind), 0u);
}

// Runs taken over in turn: the jobs a thread takes along ask as far as its own request, never as far
// as the run they were first taken along with (the part of that run another thread took over before).
TEST(JobPoolStreams, JobsTakenOverAskNoFurtherThanTheRunTheyAreTakenWith) {
    JobPoolContainer pool;
    pool.setStreamThreads(1);
    for (uint32_t i = 0; i < 21; ++i)
        pool.enqueueJob(rangeJob(i), kDownloadJobKind);
    // The runs come from halving what is queued: 20 / 2 = 10, then 9 / 2 = 4, then 4 / 2 = 2, then
    // 1 / 2 = 0. Afterwards the queue is empty and further jobs can come only from other threads'
    // runs.
    EXPECT_EQ(take(pool, 0), std::make_pair(0u, uint64_t{109}));   // 1 to 10 along
    EXPECT_EQ(take(pool, 1), std::make_pair(11u, uint64_t{159}));  // 12 to 15 along
    EXPECT_EQ(take(pool, 2), std::make_pair(16u, uint64_t{189}));  // 17 and 18 along
    EXPECT_EQ(take(pool, 3), std::make_pair(19u, uint64_t{199}));
    EXPECT_EQ(take(pool, 3), std::make_pair(20u, uint64_t{209}));
    // Thread 3 takes 6 to 10 of thread 0's run, which keeps 1 to 5.
    EXPECT_EQ(take(pool, 3), std::make_pair(6u, uint64_t{109}));
    // Thread 4 takes 3 to 5 of what thread 0 kept: its request asks up to 59, and so do 4 and 5.
    EXPECT_EQ(take(pool, 4), std::make_pair(3u, uint64_t{59}));
    // Job 4 was first taken along in a run that ended at 109. Had it kept that value, its request
    // would reach into bytes 60 to 109, which thread 3 already fetches.
    EXPECT_EQ(take(pool, 4), std::make_pair(4u, uint64_t{59}));
    EXPECT_EQ(take(pool, 4), std::make_pair(5u, uint64_t{59}));
    EXPECT_EQ(take(pool, 3), std::make_pair(7u, uint64_t{109}));
}

// A download thread that pauses gives back the jobs it took along, so that others run them.
TEST(JobPoolStreams, APausedThreadGivesBackWhatItTookAlong) {
    JobPoolContainer pool;
    pool.setStreamThreads(1);
    // Holds its thread until the pause arrives, so that the jobs taken along are still unused when
    // the test looks at them.
    pool.enqueueJob(std::make_unique<RangeJob>(0,
                                               [](ScriptedJob& self) {
                                                   holdUntil([&] { return self.state() != RUNNING_STATE; },
                                                             "the thread's pause to reach its job");
                                                   return kJobPaused;
                                               }),
                    kDownloadJobKind);
    // All jobs are queued before the thread starts, because the share is worked out from what is
    // queued at the pop: 4 / 2 = 2.
    for (uint32_t i = 1; i < 5; ++i)
        pool.enqueueJob(rangeJob(i), kDownloadJobKind);
    WorkerThread thread;
    ASSERT_TRUE(thread.init(kDownloadThread, &pool));
    ASSERT_TRUE(thread.run());
    // Set while the thread is still paused, so that its first job is already taken under number 4.
    thread.setThreadId(4);
    ASSERT_TRUE(thread.resume());
    ASSERT_TRUE(waitFor([&] { return thread.hasCurrentJob(); }));
    // Thread 4 runs job 0 with 1 and 2 taken along: another thread starts at 3.
    std::unique_ptr<BaseJob> out;
    ASSERT_TRUE(pool.popNextJob(out, kDownloadJobKind, 9));
    // 3 has only job 4 behind it, and 1 / 2 = 0 goes along, so 4 stays in the queue.
    EXPECT_EQ(out->index(), 3u);
    ASSERT_TRUE(thread.pause());
    // Four jobs are left: 0, which was interrupted, 1 and 2, which were given back, and 4. Both
    // conditions are waited for together, so the order is read only when the thread has settled.
    ASSERT_TRUE(waitFor([&] { return thread.threadState() == THREAD_PAUSED && pool.count(kDownloadJobKind) == 4; }));
    std::vector<uint32_t> order;
    while (pool.popNextJob(out, kDownloadJobKind))
        order.push_back(out->index());
    EXPECT_EQ(order, (std::vector<uint32_t>{0, 1, 2, 4}));  // the paused job, then what it took along
    thread.stopAndJoin();
}

}  // namespace
}  // namespace gde
