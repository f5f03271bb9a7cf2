/*
 * Runs InstallerLocks against real System V semaphore sets in a private temporary folder, with
 * another process holding a lock wherever one has to be busy. Hooks turn error reports and sleeps
 * into entries in events_ and sleeps_, so retries can be counted without waiting for them. A
 * typical test acquires, compares status() with the recorded entries, and releases. What the
 * object claims to hold is then compared with the semaphore's value or with whether another
 * process can take the lock. Semaphore sets outlive the processes using them, so each test removes
 * its own at the end.
 */
#include "installer/workflow/InstallerLocks.h"

#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/sem.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "installer/config/tests/ModuleLogCapture.h"
#include "testing/support/LockHolder.h"
#include "testing/support/ProfileScope.h"

using lumaris::testing::LockHolder;

namespace {

// The ids as the other installers of the suite know them.
constexpr int kSharedBootstrapper = 36875944;
// ftok uses only the low eight bits of an id, so ids that are equal modulo 256 would share one key
// in the same folder. The six here give 168, 157, 72, 113, 97 and 94 and stay apart; an id added
// later has to differ from them in the same way.
constexpr int kSharedPxb = 1133816989;
constexpr int kSharedMolt = 2097308744;
constexpr int kSharedVx = 1724655217;
constexpr int kSharedOkm = 8744545;
constexpr int kSharedOqw = 19791198;

class InstallerLocksTest : public ::testing::Test {
protected:
    void SetUp() override {
        // ftok needs an existing path and returns -1 without one, so the folder must be there
        // before any lock is touched.
        std::filesystem::create_directories(Tmp());
        hooks_.setErrorDetail = [this](const std::string& detail) { events_.push_back("detail " + detail); };
        // Code and buttons are written as text, so error 81 with buttons 1 becomes "error 81 1"
        // and can be compared in order with the detail entries.
        hooks_.handleError = [this](uint32_t code, int buttons) {
            events_.push_back("error " + std::to_string(code) + " " + std::to_string(buttons));
        };
        hooks_.sleep = [this](std::chrono::milliseconds d) {
            // Recorded before onSleep_ is called, so the callback receives 1 for the first sleep.
            sleeps_.push_back(d);
            if (onSleep_) onSleep_(sleeps_.size());
        };
    }
    // The kernel keeps a set until it is removed. A key comes partly from the folder's inode, so a
    // leftover set could turn up under the key of a later test's folder.
    void TearDown() override {
        for (int id : {kSharedBootstrapper, kSharedPxb, kSharedMolt, kSharedVx, kSharedOkm, kSharedOqw})
            lumaris::testing::RemoveSemaphoreSet(Tmp(), static_cast<uint32_t>(id));
    }
    std::string Tmp() const { return scope_.Root() + "/tmp"; }
    // The value of a semaphore of the set keyed the way the other installers key it; -1 when none.
    int SharedValue(int id, unsigned short num = 0) const {
        // With no semaphores requested and no IPC_CREAT, semget only looks for an existing set, so
        // asking for a value never creates one. In these sets 0 means taken and 1 free.
        int semId = ::semget(::ftok(Tmp().c_str(), id), 0, 0);
        return semId < 0 ? -1 : ::semctl(semId, num, GETVAL);
    }
    size_t Count(const std::string& message) const {
        // Counts exact messages logged under WorkflowManager, which is how the tests count
        // attempts.
        size_t n = 0;
        for (const auto& l : log_.All())
            n += (l.message == message && l.className == "WorkflowManager") ? 1 : 0;
        return n;
    }
    // Another process can take the lock (and gives it back at once).
    bool Free(const std::string& lock) const { return LockHolder(lock).Held(); }

    lumaris::testing::ProfileScope scope_;
    ModuleLogCapture log_;
    InstallerLockHooks hooks_;
    std::vector<std::string> events_;
    std::vector<std::chrono::milliseconds> sleeps_;
    // May stay empty; the sleep hook then only records.
    std::function<void(size_t)> onSleep_;
};

// Empty options mean neither a silent nor a KZU run, the case in which both locks are taken. The
// values are read by raw key, which proves that other installers using these ids would meet the
// same semaphores.
TEST_F(InstallerLocksTest, TakesTheBootstrapperAndPxbLocksUnderTheSharedKeys) {
    InstallerLocks locks(hooks_);
    EXPECT_EQ(locks.status(), kLockStatusNone);
    ASSERT_TRUE(locks.acquire({}));
    EXPECT_EQ(locks.status(), kLockStatusAcquired);
    EXPECT_TRUE(locks.holdsBootstrapperLock());
    EXPECT_TRUE(locks.holdsPxbLock());
    EXPECT_EQ(SharedValue(kSharedBootstrapper), 0);
    EXPECT_EQ(SharedValue(kSharedPxb, 0), 0);  // lock semaphore taken
    EXPECT_EQ(SharedValue(kSharedPxb, 1), 1);  // one user
    EXPECT_EQ(Count("Bootstrapper Lock acquired"), 1u);
    EXPECT_EQ(Count("PXB Lock acquired"), 1u);
    EXPECT_TRUE(events_.empty());
    EXPECT_TRUE(sleeps_.empty());
    // Other processes are kept out.
    EXPECT_FALSE(Free("bootstrapper"));
    EXPECT_FALSE(Free("pxb"));
    // The probes' sets that nobody holds are left as they were found.
    EXPECT_EQ(SharedValue(kSharedMolt), -1);
    EXPECT_EQ(SharedValue(kSharedVx), -1);
    EXPECT_EQ(SharedValue(kSharedOkm), -1);
}

// The second acquire must neither wait for its own lock nor add a user: the count stays at 1, so a
// single releaseAll is enough to free both locks.
TEST_F(InstallerLocksTest, TakingTheLocksAgainKeepsThoseHeld) {
    InstallerLocks locks(hooks_);
    ASSERT_TRUE(locks.acquire({}));
    EXPECT_TRUE(locks.acquire({}));
    EXPECT_EQ(locks.status(), kLockStatusAcquired);
    EXPECT_TRUE(sleeps_.empty());
    EXPECT_EQ(SharedValue(kSharedPxb, 1), 1);
    EXPECT_TRUE(locks.releaseAll());
    EXPECT_TRUE(Free("bootstrapper"));
    EXPECT_TRUE(Free("pxb"));
}

TEST_F(InstallerLocksTest, SilentRunsTakeNoPxbLock) {
    InstallerLocks locks(hooks_);
    // The first option marks a silent run, the second a KZU run.
    ASSERT_TRUE(locks.acquire({true, false}));
    EXPECT_EQ(locks.status(), kLockStatusAcquired);
    EXPECT_TRUE(locks.holdsBootstrapperLock());
    EXPECT_FALSE(locks.holdsPxbLock());
    EXPECT_EQ(Count("PXB Lock acquired"), 0u);
    EXPECT_TRUE(Free("pxb"));
}

TEST_F(InstallerLocksTest, ABusyBootstrapperLockIsTriedFourTimesThenEightAfterARetry) {
    LockHolder holder("bootstrapper");
    ASSERT_TRUE(holder.Held());
    InstallerLocks locks(hooks_);
    EXPECT_FALSE(locks.acquire({true, false}));
    EXPECT_EQ(locks.status(), kLockStatusBootstrapperBusy);
    EXPECT_EQ(Count("Failed to acquire Bootstrapper Lock"), 4u);
    // Four attempts have three pauses between them; there is none after the last failure.
    EXPECT_EQ(sleeps_, std::vector<std::chrono::milliseconds>(3, std::chrono::milliseconds(1000)));
    // The caller decides what a busy bootstrapper lock means; nothing is reported here.
    EXPECT_TRUE(events_.empty());
    EXPECT_FALSE(locks.holdsBootstrapperLock());

    // Resetting from the busy bootstrapper status ends the first attempt, which raises the number
    // of tries from four to eight.
    locks.resetForRetry();
    EXPECT_FALSE(locks.firstLockAttempt());
    EXPECT_EQ(locks.status(), kLockStatusNone);
    // Without clearing, the four earlier failures would be counted too, giving 12 instead of 8.
    log_.Clear();
    sleeps_.clear();
    EXPECT_FALSE(locks.acquire({true, false}));
    EXPECT_EQ(locks.status(), kLockStatusBootstrapperBusy);
    EXPECT_EQ(Count("Failed to acquire Bootstrapper Lock"), 8u);
    EXPECT_EQ(sleeps_.size(), 7u);

    // Reporting is a separate call with button value 1, whereas a busy PXB lock is reported by
    // acquire itself with 0.
    locks.reportBusyBootstrapperLock();
    EXPECT_EQ(events_, (std::vector<std::string>{"detail BootsrapperLockAcquireFailed", "error 81 1"}));
}

// Only a busy bootstrapper lock uses up the first attempt. After any other status, here the OKM
// one, the reset clears the status and leaves the shorter series of tries in force.
TEST_F(InstallerLocksTest, TheRetryResetKeepsTheFirstAttemptForOtherStatuses) {
    InstallerLocks locks(hooks_);
    locks.setStatus(kLockStatusOkmWorkflow);
    locks.resetForRetry();
    EXPECT_TRUE(locks.firstLockAttempt());
    EXPECT_EQ(locks.status(), kLockStatusNone);
}

TEST_F(InstallerLocksTest, TheLockIsTakenOnceItsHolderDiesDuringTheRetries) {
    LockHolder holder("bootstrapper");
    ASSERT_TRUE(holder.Held());
    // Tries one and two fail, the holder dies during the second sleep, and the third try succeeds.
    // That gives two logged failures and two sleeps, and shows that a dead holder does not block
    // the lock for good.
    onSleep_ = [&](size_t n) {
        if (n == 2) holder.Kill();
    };
    InstallerLocks locks(hooks_);
    ASSERT_TRUE(locks.acquire({true, false}));
    EXPECT_EQ(Count("Failed to acquire Bootstrapper Lock"), 2u);
    EXPECT_EQ(sleeps_.size(), 2u);
    EXPECT_TRUE(locks.holdsBootstrapperLock());
}

TEST_F(InstallerLocksTest, TheRetriesWaitASecondEachByDefault) {
    LockHolder holder("bootstrapper");
    ASSERT_TRUE(holder.Held());
    // No hooks, so the pauses are real: three of 1000 ms give the lower bound of 3000 ms. The
    // upper bound is wide to allow for a slow machine.
    InstallerLocks locks;
    auto begin = std::chrono::steady_clock::now();
    EXPECT_FALSE(locks.acquireBootstrapperLockWithRetry());
    auto took = std::chrono::steady_clock::now() - begin;
    EXPECT_GE(took, std::chrono::milliseconds(3000));
    EXPECT_LT(took, std::chrono::seconds(60));
    EXPECT_EQ(locks.status(), kLockStatusBootstrapperBusy);
}

// The bootstrapper lock is taken first, so it has to be given back when the PXB lock is busy. The
// PXB lock is tried once only, without pauses.
TEST_F(InstallerLocksTest, ABusyPxbLockIsReportedAndGivesBackTheBootstrapperLock) {
    LockHolder holder("pxb");
    ASSERT_TRUE(holder.Held());
    InstallerLocks locks(hooks_);
    EXPECT_FALSE(locks.acquire({}));
    EXPECT_EQ(locks.status(), kLockStatusPxbBusy);
    EXPECT_EQ(Count("Failed to acquire PXB Lock"), 1u);
    EXPECT_EQ(events_, (std::vector<std::string>{"detail PXBLockAcquireFailed", "error 81 0"}));
    EXPECT_FALSE(locks.holdsBootstrapperLock());
    EXPECT_TRUE(Free("bootstrapper"));
}

// Each row holds one or two workflow locks in other processes. With both MOLT and VX running the
// detail names both while the status is that of VX. KZU lets VX pass but not MOLT. OKM has an
// error of its own, 82, and goes unreported when MOLT is running as well.
TEST_F(InstallerLocksTest, RunningWorkflowsStopTheInstall) {
    struct Row {
        std::vector<std::string> held;
        bool kzu;
        bool result;
        uint32_t status;
        std::vector<std::string> events;
        std::string line;
    };
    const Row rows[] = {
        {{"molt"},
         false,
         false,
         kLockStatusMoltWorkflow,
         {"detail DepWorkflowMOLT", "error 81 0"},
         "Dep workflow is going on"},
        {{"vx"},
         false,
         false,
         kLockStatusVxWorkflow,
         {"detail DepWorkflowVX", "error 81 0"},
         "Dep workflow is going on"},
        {{"molt", "vx"},
         false,
         false,
         kLockStatusVxWorkflow,
         {"detail DepWorkflowMOLTVX", "error 81 0"},
         "Dep workflow is going on"},
        {{"vx"}, true, true, kLockStatusAcquired, {}, ""},
        {{"molt"},
         true,
         false,
         kLockStatusMoltWorkflow,
         {"detail DepWorkflowMOLT", "error 81 0"},
         "Dep workflow is going on"},
        {{"okm"}, false, false, kLockStatusOkmWorkflow, {"error 82 1"}, "OKM workflow is going on"},
        {{"molt", "okm"},
         false,
         false,
         kLockStatusMoltWorkflow,
         {"detail DepWorkflowMOLT", "error 81 0"},
         "Dep workflow is going on"},
    };
    for (const Row& row : rows) {
        std::string name;
        for (const auto& h : row.held)
            name += h + " ";
        SCOPED_TRACE(name + (row.kzu ? "(KZU)" : ""));
        // Declared inside the loop, so the holders end with the row and the next one starts with
        // free locks.
        std::vector<std::unique_ptr<LockHolder>> holders;
        for (const auto& h : row.held) {
            holders.push_back(std::make_unique<LockHolder>(h));
            ASSERT_TRUE(holders.back()->Held());
        }
        events_.clear();
        log_.Clear();
        {
            // Lives in an inner block, so whatever the row acquired is given back before its
            // holders end.
            InstallerLocks locks(hooks_);
            EXPECT_EQ(locks.acquire({false, row.kzu}), row.result);
            EXPECT_EQ(locks.status(), row.status);
            EXPECT_EQ(events_, row.events);
            if (!row.line.empty()) {
                EXPECT_EQ(Count(row.line), 1u);
            }
            // All or nothing: a successful acquire holds both locks, a refused one neither, and
            // others can take them at once.
            EXPECT_EQ(locks.holdsBootstrapperLock(), row.result);
            EXPECT_EQ(locks.holdsPxbLock(), row.result);
            if (!row.result) {
                EXPECT_TRUE(Free("bootstrapper"));
                EXPECT_TRUE(Free("pxb"));
            }
        }
    }
}

TEST_F(InstallerLocksTest, ProbesSeeLocksTakenByOtherInstallersDirectly) {
    // A raw semaphore at 0 under the MOLT workflow's key, as another installer leaves it.
    int semId = ::semget(::ftok(Tmp().c_str(), kSharedMolt), 1, IPC_CREAT | 0666);
    ASSERT_GE(semId, 0);
    // POSIX leaves the values of a new set undefined, so the 0 that means taken is set explicitly.
    ASSERT_EQ(::semctl(semId, 0, SETVAL, 0), 0);
    InstallerLocks locks(hooks_);
    EXPECT_FALSE(locks.acquire({true, false}));
    EXPECT_EQ(locks.status(), kLockStatusMoltWorkflow);
    // Back to 1, the lock counts as free, and the same object then acquires without a reset in
    // between.
    ASSERT_EQ(::semctl(semId, 0, SETVAL, 1), 0);
    EXPECT_TRUE(locks.acquire({true, false}));
}

TEST_F(InstallerLocksTest, TheInstallationLockOutlivesTheOthersUntilReleased) {
    InstallerLocks locks(hooks_);
    ASSERT_TRUE(locks.acquire({}));
    // With true, release gives back the bootstrapper and PXB locks but spares the installation
    // lock, as the second such call below shows; releaseAll gives that one back too.
    EXPECT_TRUE(locks.release(true));
    EXPECT_EQ(locks.status(), kLockStatusReleased);
    EXPECT_TRUE(Free("bootstrapper"));
    EXPECT_TRUE(Free("pxb"));
    ASSERT_TRUE(locks.acquireOqwInstallationLock());
    EXPECT_TRUE(locks.holdsOqwInstallationLock());
    EXPECT_EQ(SharedValue(kSharedOqw, 0), 0);
    EXPECT_FALSE(Free("oqw"));
    EXPECT_TRUE(locks.release(true));
    EXPECT_FALSE(Free("oqw"));
    EXPECT_TRUE(locks.releaseAll());
    EXPECT_EQ(locks.status(), kLockStatusReleased);
    EXPECT_FALSE(locks.holdsOqwInstallationLock());
    EXPECT_TRUE(Free("oqw"));
    // Nothing left: a second release still reports the released status.
    locks.setStatus(kLockStatusNone);
    EXPECT_TRUE(locks.releaseAll());
    EXPECT_EQ(locks.status(), kLockStatusReleased);
    EXPECT_EQ(Count("Failed to release bootstrapper lock") + Count("Failed to release pxb lock") +
                  Count("Failed to release oqwInstallation lock"),
              0u);
}

// The installation lock was never obtained, so releaseAll must not try to release it: that would
// log a failure or raise a semaphore belonging to another process.
TEST_F(InstallerLocksTest, ABusyInstallationLockIsLoggedAndReleasedQuietly) {
    LockHolder holder("oqw");
    ASSERT_TRUE(holder.Held());
    InstallerLocks locks(hooks_);
    EXPECT_FALSE(locks.acquireOqwInstallationLock());
    EXPECT_EQ(Count("Failed to Acquire oqw installation lock."), 1u);
    EXPECT_FALSE(locks.holdsOqwInstallationLock());
    EXPECT_TRUE(locks.releaseAll());
    EXPECT_EQ(Count("Failed to release oqwInstallation lock"), 0u);
    // The holder's lock was not touched.
    EXPECT_EQ(SharedValue(kSharedOqw, 0), 0);
}

TEST_F(InstallerLocksTest, AReleaseThatFailsIsOnlyLogged) {
    InstallerLocks locks(hooks_);
    ASSERT_TRUE(locks.acquire({true, false}));
    // Removing the set while the lock is held makes the release fail. releaseAll still returns
    // true, and the object no longer counts the lock as held.
    lumaris::testing::RemoveSemaphoreSet(Tmp(), kSharedBootstrapper);
    EXPECT_TRUE(locks.releaseAll());
    EXPECT_EQ(Count("Failed to release bootstrapper lock"), 1u);
    EXPECT_EQ(locks.status(), kLockStatusReleased);
    EXPECT_FALSE(locks.holdsBootstrapperLock());
}

// No release is called here; the destructor alone has to free all three locks, including the
// installation lock that release(true) would keep.
TEST_F(InstallerLocksTest, DestroyingTheOwnerGivesEverythingBack) {
    {
        InstallerLocks locks(hooks_);
        ASSERT_TRUE(locks.acquire({}));
        ASSERT_TRUE(locks.acquireOqwInstallationLock());
    }
    EXPECT_TRUE(Free("bootstrapper"));
    EXPECT_TRUE(Free("pxb"));
    EXPECT_TRUE(Free("oqw"));
}

}  // namespace
