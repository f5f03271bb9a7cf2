/*
 * These tests check a lock built on a System V semaphore set, where one semaphore holds the free
 * units and its partner counts the users. They drive SemaphoreLock objects and the
 * IsSemaphoreLockHeld probe, then read the raw kernel values through semget and semctl to confirm
 * what the objects report. A separate holder process shows what other processes see and what
 * remains after a kill. The fixture gives the tests a folder to key the set by and removes the set
 * keyed by that folder afterwards.
 */
#include "foundation/SemaphoreLock.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "testing/support/LockHolder.h"
#include "testing/support/ProfileScope.h"
#include "testing/support/TempDir.h"

using OOBEUtils::IsSemaphoreLockHeld;
using OOBEUtils::SemaphoreLock;

namespace {

constexpr uint32_t kId = 77;

// Kernel semaphore sets outlive the objects and processes that made them, so TearDown removes the
// one at Tmp(), even if a test ended early.
class SemaphoreLockTest : public ::testing::Test {
protected:
    void SetUp() override { std::filesystem::create_directories(Tmp()); }
    void TearDown() override { lumaris::testing::RemoveSemaphoreSet(Tmp(), kId); }
    std::string Tmp() const { return scope_.Root() + "/tmp"; }
    // With no creation flag and a size of 0, semget only looks up, so a negative result shows that
    // no set was found and the check itself makes none.
    int SetId(const std::string& path, uint32_t id) const {
        return ::semget(::ftok(path.c_str(), static_cast<int>(id)), 0, 0);
    }
    // Gives -1 when there is no set, which keeps that case apart from a semaphore whose value is
    // 0.
    int Value(unsigned short num) const {
        int semId = SetId(Tmp(), kId);
        return semId < 0 ? -1 : ::semctl(semId, num, GETVAL);
    }
    std::unique_ptr<SemaphoreLock> Make(uint32_t initialValue = 1) {
        return std::make_unique<SemaphoreLock>(kId, initialValue, 0, "", 0);
    }

    lumaris::testing::ProfileScope scope_;
};

TEST_F(SemaphoreLockTest, PathAndSemaphoreNumbersFollowTheArguments) {
    struct Row {
        uint32_t folderKind;
        std::string name;
        uint32_t index;
        std::string path;
        uint32_t lockIndex;
        uint32_t countIndex;
    };
    // Kind 0 resolves under the temporary folder, kind 1 under home, and kind 2 takes the name as
    // the path. The lock semaphore is the low byte of the index and the user count sits at that
    // number with its last bit flipped: 0x1FE gives 0xFE and 0xFF, 3 gives 3 and 2, 0x100 gives 0
    // and 1.
    const Row rows[] = {
        {0, "", 0, Tmp(), 0, 1},
        {0, "named", 1, Tmp() + "/named", 1, 0},
        {1, "", 0x1FE, scope_.Home(), 0xFE, 0xFF},
        {1, "in-home", 3, scope_.Home() + "/in-home", 3, 2},
        {2, Tmp() + "/given", 0x100, Tmp() + "/given", 0, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.path);
        SemaphoreLock lock(kId, 1, row.folderKind, row.name, row.index);
        EXPECT_EQ(lock.Path(), row.path);
        EXPECT_EQ(lock.LockIndex(), row.lockIndex);
        EXPECT_EQ(lock.CountIndex(), row.countIndex);
        EXPECT_TRUE(lock.IsOpen());
    }
}

TEST_F(SemaphoreLockTest, TheConstructorOpensAndCountsItsUser) {
    auto first = Make();
    ASSERT_TRUE(first->IsOpen());
    EXPECT_EQ(Value(0), 1);  // lock free
    EXPECT_EQ(Value(1), 1);  // one user
    auto second = Make();
    EXPECT_EQ(Value(1), 2);
    EXPECT_EQ(first->SemId(), second->SemId());
}

TEST_F(SemaphoreLockTest, OneHolderAtATimeInOneProcess) {
    auto first = Make();
    auto second = Make();
    ASSERT_TRUE(first->TryLock());
    EXPECT_TRUE(first->IsLockedByThis());
    EXPECT_FALSE(second->TryLock());
    EXPECT_TRUE(second->IsHeld());
    EXPECT_TRUE(first->Unlock());
    EXPECT_FALSE(second->IsHeld());
    EXPECT_TRUE(second->TryLock());
    // Unlock of a lock not held by the object is fine and changes nothing.
    EXPECT_TRUE(first->Unlock());
    // Still 0 because second holds the only unit; a stray release by first would have raised it to
    // 1.
    EXPECT_EQ(Value(0), 0);
}

TEST_F(SemaphoreLockTest, TryLockTwiceTakesOneUnit) {
    auto lock = Make(255);
    ASSERT_TRUE(lock->TryLock());
    ASSERT_TRUE(lock->TryLock());
    // The second TryLock succeeds without taking another unit, so 255 drops to 254 and not 253,
    // and a single Unlock restores it.
    EXPECT_EQ(Value(0), 254);
    EXPECT_TRUE(lock->Unlock());
    EXPECT_EQ(Value(0), 255);
}

TEST_F(SemaphoreLockTest, AnotherProcessHoldsItUntilItIsKilled) {
    lumaris::testing::LockHolder holder("sem:" + std::to_string(kId) + ":1");
    ASSERT_TRUE(holder.Held());
    auto lock = Make();
    EXPECT_FALSE(lock->TryLock());
    EXPECT_TRUE(lock->IsHeld());
    EXPECT_TRUE(IsSemaphoreLockHeld(kId, 1, 0, "", 0));
    // The two users are the holder process and this object; the probe has already taken itself out
    // of the count.
    EXPECT_EQ(Value(1), 2);
    holder.Kill();
    // The kernel gave back the lock and the dead process's place in the user count.
    EXPECT_EQ(Value(1), 1);
    EXPECT_FALSE(lock->IsHeld());
    EXPECT_TRUE(lock->TryLock());
}

// Destroying an object takes it out of the user count. The set survives while second remains and
// goes with it.
TEST_F(SemaphoreLockTest, TheLastUserRemovesTheSet) {
    auto first = Make();
    auto second = Make();
    ASSERT_GE(SetId(Tmp(), kId), 0);
    first.reset();
    EXPECT_GE(SetId(Tmp(), kId), 0);
    second.reset();
    EXPECT_LT(SetId(Tmp(), kId), 0);
}

// The probe opens the set like any user and leaves again. Alone, it takes the set with it; beside
// another user, it must leave the set in place and the count back at 1.
TEST_F(SemaphoreLockTest, TheProbeRemovesASetOnlyItHadOpen) {
    EXPECT_FALSE(IsSemaphoreLockHeld(kId, 1, 0, "", 0));
    EXPECT_LT(SetId(Tmp(), kId), 0);
    auto open = Make();
    EXPECT_FALSE(IsSemaphoreLockHeld(kId, 1, 0, "", 0));
    EXPECT_GE(SetId(Tmp(), kId), 0);
    EXPECT_EQ(Value(1), 1);
}

// Held means below the initial value, not down to zero: one holder brings 255 to 254, which counts
// as held although 254 units are free. The next TryLock therefore still succeeds and leaves 253.
TEST_F(SemaphoreLockTest, ACountingLockBelowItsInitialValueIsHeld) {
    EXPECT_FALSE(IsSemaphoreLockHeld(kId, 255, 0, "", 0));
    lumaris::testing::LockHolder holder("sem:" + std::to_string(kId) + ":255");
    ASSERT_TRUE(holder.Held());
    EXPECT_EQ(Value(0), 254);
    EXPECT_TRUE(IsSemaphoreLockHeld(kId, 255, 0, "", 0));
    // A counting lock lets more holders in.
    auto lock = Make(255);
    EXPECT_TRUE(lock->TryLock());
    EXPECT_EQ(Value(0), 253);
}

// When the state cannot be known the answer is "held", so a caller does not take a failed open for
// a free lock. Both a path in a missing folder and an empty path lead here.
TEST_F(SemaphoreLockTest, ASetThatCannotBeOpenedCountsAsHeld) {
    EXPECT_TRUE(IsSemaphoreLockHeld(kId, 1, 2, Tmp() + "/missing/folder/file", 0));
    SemaphoreLock lock(kId, 1, 2, "", 0);
    EXPECT_FALSE(lock.IsOpen());
    EXPECT_FALSE(lock.TryLock());
    EXPECT_TRUE(lock.IsHeld());
}

TEST_F(SemaphoreLockTest, AMissingFileIsMadeForTheMomentOnly) {
    const std::string path = Tmp() + "/key-file";
    {
        SemaphoreLock lock(kId, 1, 0, "key-file", 0);
        EXPECT_TRUE(lock.IsOpen());
        // The lock stays open without the file, since the path is needed only while the key is
        // worked out.
        EXPECT_FALSE(std::filesystem::exists(path));
    }
    // A link at the path is used as it is: nothing is made where it points.
    const std::string target = Tmp() + "/link-target";
    // The link dangles on purpose: a file appearing at the target would show that creation went
    // through the link.
    ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
    SemaphoreLock linked(kId, 1, 0, "key-file", 0);
    EXPECT_FALSE(std::filesystem::exists(target));
    EXPECT_TRUE(std::filesystem::is_symlink(path));
}

// The set's key is ftok's of what the held folder holds at the name, bit for bit (a peer that keys by
// ftok finds the same set), taken without following a link: a link at the name keys nothing.
TEST_F(SemaphoreLockTest, TheKeyIsFtoksOfWhatTheFolderHoldsAndNoLinkIsFollowed) {
    const std::string file = Tmp() + "/file";
    const std::string folder = Tmp() + "/folder";
    lumaris::testing::WriteFile(file, "");
    std::filesystem::create_directories(folder);
    // In the second row the id is 77 + 256 = 333, whose low byte is again 77.
    const struct {
        const char* what;
        std::string link;    // planted at the lock's path, to this (empty: the path is the target)
        std::string target;  // whose key a followed link would give
        uint32_t id;
        bool opens;
    } rows[] = {
        {"a regular file", "", file, kId, true},
        {"a folder, the project id's high bits dropped", "", folder, kId | 0x100, true},
        {"a link to a regular file", Tmp() + "/to-file", file, kId, false},
        {"a link to a folder", Tmp() + "/to-folder", folder, kId, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        if (!row.link.empty()) ASSERT_EQ(::symlink(row.target.c_str(), row.link.c_str()), 0);
        const std::string path = row.link.empty() ? row.target : row.link;
        {
            // The inner scope ends the lock before the set is removed below, so its destructor
            // still works on an existing set.
            SemaphoreLock lock(row.id, 1, 2, path, 0);
            EXPECT_EQ(lock.IsOpen(), row.opens);
            EXPECT_EQ(lock.OpenError(), row.opens ? 0 : ELOOP);
            // This lookup goes by the target itself, so for a link row it would find a set made by
            // following the link.
            const int peers = SetId(row.target, row.id);
            if (row.opens) {
                EXPECT_GE(peers, 0);
                EXPECT_EQ(lock.SemId(), peers);
            } else {
                EXPECT_LT(peers, 0) << "a set was made at the key of what the link names";
            }
        }
        // TearDown covers only the set keyed by Tmp(), so a set left at this row's target is
        // removed here, before a later row reuses the same target.
        lumaris::testing::RemoveSemaphoreSet(row.target, row.id);
    }
}

}  // namespace
