#include "foundation/SystemLevelMutex.h"

#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "foundation/SysVSemaphore.h"
#include "platform/homefiles/HomeFiles.h"
#include "testing/support/LockHolder.h"
#include "testing/support/OthersWriters.h"
#include "testing/support/ProfileScope.h"

using OOBEUtils::IsSystemLevelMutexLocked;
using OOBEUtils::SystemLevelMutex;

namespace {

constexpr uint32_t kId = 201;

class SystemLevelMutexTest : public ::testing::Test {
protected:
    void SetUp() override { std::filesystem::create_directories(Tmp()); }
    void TearDown() override {
        for (uint32_t id : {kId, 72u})
            lumaris::testing::RemoveSemaphoreSet(Tmp(), id);
    }
    std::string Tmp() const { return scope_.Root() + "/tmp"; }
    // The raw semaphore value of the set keyed like the installer's lock; -1 when there is none.
    int Value(uint32_t id) const {
        int semId = ::semget(::ftok(Tmp().c_str(), static_cast<int>(id)), 0, 0);
        return semId < 0 ? -1 : ::semctl(semId, 0, GETVAL);
    }

    lumaris::testing::ProfileScope scope_;
};

TEST_F(SystemLevelMutexTest, CreateTwiceTakesTheLockOnce) {
    SystemLevelMutex mutex(kId);
    EXPECT_EQ(mutex.SemId(), -1);
    ASSERT_TRUE(mutex.Create());
    EXPECT_TRUE(mutex.Create());
    EXPECT_TRUE(mutex.IsHeld());
    EXPECT_EQ(Value(kId), 0);
    EXPECT_TRUE(mutex.Release());
    EXPECT_EQ(Value(kId), 1);
    EXPECT_FALSE(mutex.IsHeld());
    EXPECT_EQ(mutex.SemId(), -1);
    // Releasing what is not held is fine; the set stays for the next Create.
    EXPECT_TRUE(mutex.Release());
    EXPECT_EQ(Value(kId), 1);
}

TEST_F(SystemLevelMutexTest, ASecondObjectIsRefusedUntilTheFirstReleases) {
    SystemLevelMutex first(kId);
    SystemLevelMutex second(kId);
    ASSERT_TRUE(first.Create());
    EXPECT_FALSE(second.Create());
    EXPECT_FALSE(second.IsHeld());
    EXPECT_NE(second.SemId(), -1);
    EXPECT_TRUE(second.IsLocked());
    ASSERT_TRUE(first.Release());
    EXPECT_FALSE(second.IsLocked());
    EXPECT_TRUE(second.Create());
}

TEST_F(SystemLevelMutexTest, TheDestructorReleases) {
    {
        SystemLevelMutex held(kId);
        ASSERT_TRUE(held.Create());
        EXPECT_TRUE(IsSystemLevelMutexLocked(kId));
    }
    EXPECT_FALSE(IsSystemLevelMutexLocked(kId));
    SystemLevelMutex next(kId);
    EXPECT_TRUE(next.Create());
}

TEST_F(SystemLevelMutexTest, AnotherProcessHoldsItUntilItIsKilled) {
    lumaris::testing::LockHolder holder("mutex:" + std::to_string(kId));
    ASSERT_TRUE(holder.Held());
    SystemLevelMutex mutex(kId);
    EXPECT_FALSE(mutex.Create());
    EXPECT_TRUE(mutex.IsLocked());
    EXPECT_TRUE(IsSystemLevelMutexLocked(kId));
    // While this process holds it, another process is refused.
    holder.Kill();
    EXPECT_FALSE(IsSystemLevelMutexLocked(kId));
    ASSERT_TRUE(mutex.Create());
    lumaris::testing::LockHolder refused("mutex:" + std::to_string(kId));
    EXPECT_FALSE(refused.Held());
    EXPECT_EQ(refused.ExitCode(), 2);
}

TEST_F(SystemLevelMutexTest, IsLockedOfAnAbsentSetIsFalseAndCreatesNothing) {
    EXPECT_FALSE(IsSystemLevelMutexLocked(kId));
    EXPECT_EQ(Value(kId), -1);
    SystemLevelMutex mutex(kId);
    EXPECT_FALSE(mutex.IsLocked());
    EXPECT_EQ(mutex.SemId(), -1);
    EXPECT_EQ(Value(kId), -1);
}

TEST_F(SystemLevelMutexTest, WaitForReleaseReturnsAtOnceWhenAbsentOrFree) {
    SystemLevelMutex waiter(kId);
    EXPECT_TRUE(waiter.WaitForRelease());
    EXPECT_EQ(Value(kId), -1);
    {
        SystemLevelMutex once(kId);
        ASSERT_TRUE(once.Create());
    }
    EXPECT_TRUE(waiter.WaitForRelease());
    EXPECT_EQ(Value(kId), 1);
}

TEST_F(SystemLevelMutexTest, WaitForReleaseWaitsForTheHolderToGo) {
    lumaris::testing::LockHolder holder("mutex:" + std::to_string(kId));
    ASSERT_TRUE(holder.Held());
    std::atomic<bool> done{false};
    std::atomic<bool> result{false};
    std::thread waiter([&] {
        SystemLevelMutex mutex(kId);
        result = mutex.WaitForRelease();
        done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(done.load());
    holder.Kill();
    waiter.join();
    EXPECT_TRUE(result.load());
    EXPECT_EQ(Value(kId), 1);
}

// A holder that never lets go (another user's, or a hung one) costs a bounded wait, not a hang.
TEST_F(SystemLevelMutexTest, WaitForReleaseGivesUpOnAHolderThatStays) {
    lumaris::testing::LockHolder holder("mutex:" + std::to_string(kId));
    ASSERT_TRUE(holder.Held());
    SystemLevelMutex waiter(kId);
    EXPECT_FALSE(waiter.WaitForRelease());
    EXPECT_FALSE(waiter.IsHeld());
    EXPECT_EQ(Value(kId), 0);
}

TEST_F(SystemLevelMutexTest, IdsWithTheSameLowByteNameTheSameLock) {
    SystemLevelMutex low(72);
    SystemLevelMutex high(328);
    ASSERT_TRUE(low.Create());
    EXPECT_FALSE(high.Create());
    EXPECT_TRUE(IsSystemLevelMutexLocked(328));
}

TEST_F(SystemLevelMutexTest, ReleaseOfARemovedSetFails) {
    SystemLevelMutex mutex(kId);
    ASSERT_TRUE(mutex.Create());
    lumaris::testing::RemoveSemaphoreSet(Tmp(), kId);
    EXPECT_FALSE(mutex.Release());
}

TEST(SystemLevelMutexFolder, TheTemporaryFolderIsMadeWhenTheRootLacksIt) {
    lumaris::testing::ProfileScope scope;
    const std::string tmp = scope.Root() + "/tmp";
    ASSERT_FALSE(std::filesystem::exists(tmp));
    // Look-ups make nothing.
    EXPECT_FALSE(IsSystemLevelMutexLocked(kId));
    EXPECT_FALSE(std::filesystem::exists(tmp));
    {
        SystemLevelMutex mutex(kId);
        ASSERT_TRUE(mutex.Create());
        struct stat st {};
        ASSERT_EQ(::stat(tmp.c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 01777u);
        EXPECT_TRUE(IsSystemLevelMutexLocked(kId));
    }
    lumaris::testing::RemoveSemaphoreSet(tmp, kId);
}

// A link put at the lock-key folder's name once the folder is made and before it has its mode: the
// mode goes to the folder made, never through the link, and the link stays as it is.
TEST(SystemLevelMutexFolder, ALinkPutAtItsNameWhileItIsMadeIsNeverGivenItsMode) {
    lumaris::testing::ProfileScope scope;
    const std::string tmp = scope.Root() + "/tmp";
    const std::string kept = scope.Dir() + "/kept";  // this user's 0700 folder
    std::filesystem::create_directories(kept);
    ASSERT_EQ(::chmod(kept.c_str(), 0700), 0);
    bool planted = false;
    lumaris::platform::homefiles::testhooks::SetAfterFolderMade([&](int, const std::string&) {
        if (planted) return;
        struct stat st {};
        if (::lstat(tmp.c_str(), &st) == 0) ::rename(tmp.c_str(), (tmp + ".made").c_str());
        planted = ::symlink(kept.c_str(), tmp.c_str()) == 0;
    });
    OOBEUtils::sysv::LockKeyFolder();
    lumaris::platform::homefiles::testhooks::SetAfterFolderMade({});
    ASSERT_TRUE(planted) << "the folder was made with no moment between its making and its mode";
    struct stat st {};
    ASSERT_EQ(::stat(kept.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u) << "the lock-key folder's mode went through the link";
    ASSERT_EQ(::lstat(tmp.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link put there was not left as it is";
}

}  // namespace

namespace {

// A lock-key folder that others may change (writable by all and not sticky) keys no lock: its
// owner's rule is the one every folder root makes things in keeps.
TEST(SystemLevelMutexFolder, ATemporaryFolderOthersMayChangeKeysNoLock) {
    lumaris::testing::ProfileScope scope;
    const std::string tmp = scope.Root() + "/tmp";
    std::filesystem::create_directories(tmp);
    ASSERT_EQ(::chmod(tmp.c_str(), 0777), 0);
    EXPECT_EQ(OOBEUtils::sysv::LockKeyFolder(), "");
    SystemLevelMutex mutex(kId);
    EXPECT_FALSE(mutex.Create());
    ASSERT_EQ(::chmod(tmp.c_str(), 01777), 0);
    EXPECT_EQ(OOBEUtils::sysv::LockKeyFolder(), tmp);
}

}  // namespace

namespace {

// A lock-key folder that others may change (every user or a group that holds another user may write
// it and it is not sticky, or it is another user's) is refused by the one way to it, for the lock and
// for the looks alike: Create takes nothing, IsLocked sees no lock and WaitForRelease waits for none,
// even while a holder keeps the set keyed there from before.
TEST(SystemLevelMutexFolder, ATemporaryFolderOthersMayChangeIsRefusedByEveryCall) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the folder is given to other users";
    constexpr uid_t kPerson = 1000;  // the profile's console user when root runs the tests
    const std::optional<gid_t> withMember = lumaris::testing::GroupWithAMember();
    ASSERT_TRUE(withMember) << "no group with a member on this machine";
    const struct {
        const char* what;
        uid_t owner;
        gid_t group;
        mode_t mode;
    } rows[] = {
        {"every user may write it", 0, 0, 0777},
        {"a group that holds another user may write it", 0, *withMember, 0775},
        {"another user's", kPerson, kPerson, 0755},
        {"another user's, sticky", kPerson, kPerson, 01777},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        lumaris::testing::ProfileScope scope;
        const std::string tmp = scope.Root() + "/tmp";
        std::filesystem::create_directories(tmp);
        ASSERT_EQ(::chmod(tmp.c_str(), 01777), 0);
        {
            lumaris::testing::LockHolder holder("mutex:" + std::to_string(kId));
            ASSERT_TRUE(holder.Held());
            ASSERT_TRUE(IsSystemLevelMutexLocked(kId));
            ASSERT_EQ(::chown(tmp.c_str(), row.owner, row.group), 0);
            ASSERT_EQ(::chmod(tmp.c_str(), row.mode), 0);
            SystemLevelMutex mutex(kId);
            EXPECT_FALSE(mutex.Create());
            EXPECT_EQ(mutex.WhyNotHeld().rfind("the folder of its key is not reached: ", 0), 0u) << mutex.WhyNotHeld();
            EXPECT_NE(mutex.WhyNotHeld().find(tmp), std::string::npos) << mutex.WhyNotHeld();
            EXPECT_FALSE(mutex.IsLocked());
            EXPECT_FALSE(IsSystemLevelMutexLocked(kId));
            // No lock waited for: the holder that stays would make it give up (false).
            EXPECT_TRUE(mutex.WaitForRelease());
            EXPECT_FALSE(mutex.IsHeld());
        }
        ASSERT_EQ(::chown(tmp.c_str(), 0, 0), 0);
        lumaris::testing::RemoveSemaphoreSet(tmp, kId);
    }
}

}  // namespace
