/*
 * Checks that OOBEUtils::Lock is recursive or plain according to its name or an explicit flag, and
 * that both kinds keep other threads out. The timing tests hold the lock in the test thread while
 * a second thread tries to take it and raises an atomic flag once inside.
 */
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/Lock.h"

namespace {

using std::chrono::milliseconds;

// Starts a thread that takes the lock and raises `taken`; the caller checks it stays low while
// the lock is held elsewhere.
std::thread TakeInOtherThread(OOBEUtils::Lock& lock, std::atomic<bool>& taken) {
    // Both objects are captured by reference, so the caller must join the thread before they go
    // out of scope.
    return std::thread([&lock, &taken] {
        OOBEUtils::ScopedLock guard(lock);
        taken.store(true);
    });
}

// Polls for up to 10 seconds, so a slow machine does not fail; the full wait is spent only when
// the flag stays low.
bool WaitFor(const std::atomic<bool>& flag) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!flag.load() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(milliseconds(1));
    return flag.load();
}

TEST(LockTest, KindFollowsTheName) {
    EXPECT_TRUE(OOBEUtils::Lock("DLEHTTPCommunicator::HttpCommunicator::NTLM").IsRecursive());
    EXPECT_FALSE(OOBEUtils::Lock("").IsRecursive());
    EXPECT_FALSE(OOBEUtils::Lock().IsRecursive());
    EXPECT_EQ(OOBEUtils::Lock("name").Name(), "name");
}

TEST(LockTest, KindFlagOverridesTheName) {
    // The second argument decides alone: false makes even an unnamed lock recursive, true makes a
    // named one plain.
    EXPECT_TRUE(OOBEUtils::Lock("", false).IsRecursive());
    EXPECT_FALSE(OOBEUtils::Lock("named", true).IsRecursive());
}

TEST(LockTest, NamedLockIsReentrantAndExcludesOtherThreads) {
    OOBEUtils::Lock lock("OQWX.EM.HELPERTOOLINTF.LOCK.ID");
    lock.Acquire();
    lock.Acquire();  // the holder may take it again

    std::atomic<bool> taken{false};
    std::thread other = TakeInOtherThread(lock, taken);
    // A thread that starts late also leaves the flag low, so this wait may miss a fault but cannot
    // report a false one.
    std::this_thread::sleep_for(milliseconds(50));
    EXPECT_FALSE(taken.load());
    lock.Release();
    std::this_thread::sleep_for(milliseconds(50));
    EXPECT_FALSE(taken.load()) << "released once, still held once";
    lock.Release();
    EXPECT_TRUE(WaitFor(taken));
    other.join();
}

TEST(LockTest, UnnamedLockExcludesOtherThreads) {
    OOBEUtils::Lock lock("");
    std::atomic<bool> taken{false};
    // Declared outside the block because join must wait until the guard has released the lock;
    // joining inside would deadlock.
    std::thread other;
    {
        OOBEUtils::ScopedLock guard(lock);
        other = TakeInOtherThread(lock, taken);
        std::this_thread::sleep_for(milliseconds(50));
        EXPECT_FALSE(taken.load());
    }
    EXPECT_TRUE(WaitFor(taken));
    other.join();
}

class LockExclusionTest : public ::testing::TestWithParam<const char*> {};

TEST_P(LockExclusionTest, CountersStayExact) {
    OOBEUtils::Lock lock(GetParam());
    // A plain long, so unguarded increments could be lost: 4 threads x 20000 rounds must give
    // 80000.
    long counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 20000; ++i) {
                OOBEUtils::ScopedLock guard(&lock);
                counter = counter + 1;
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(counter, 80000);
}

// An empty name for the plain kind, a non-empty one for the recursive kind.
INSTANTIATE_TEST_SUITE_P(Kinds, LockExclusionTest,
                         ::testing::Values("", "PDMWorkflowManager::FileDownloader::gdeLibRef"));

}  // namespace
