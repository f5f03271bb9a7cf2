/*
 * Checks when a LockedPath gets its lock, what it reports when it does not, and when the lock is
 * free again. LockHolder stands for a second process that tries the same lock, so its Held() shows
 * from outside whether a LockedPath still has it. The remaining tests compare log lines, since a
 * missing path must be silent and a refused one must not.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "testing/support/LockHolder.h"
#include "testing/support/TempDir.h"
#include "testing/vantrel/CaptureLogger.h"
#include "vantrel/core/filesystem/FileSystem.h"
#include "vantrel/core/filesystem/LockedPath.h"

using lumaris::testing::LockHolder;
using lumaris::testing::ScopedCaptureLogger;
using lumaris::testing::TempDir;
using vantrel::LockedPath;
using vantrel::LogLevel;
using vantrel::Path;

namespace {

// Builds the warning that a failed lock or open logs, so that tests can compare whole messages.
std::string CannotLock(int error, const std::string& path) {
    return "cannot lock: errno=" + std::to_string(error) + " path=" + path;
}

}  // namespace

TEST(LockedPath, AFolderAnotherProcessHoldsIsReportedLocked) {
    TempDir dir;
    const std::string folder = dir / "0";
    lumaris::testing::MakeDirs(folder);
    LockHolder other("folder:" + folder);
    ASSERT_TRUE(other.Held());
    ScopedCaptureLogger logger;
    // The constructor does not wait or throw: the object exists without the lock and still carries
    // its path.
    LockedPath path{Path(folder)};
    EXPECT_FALSE(path.hasLockFile());
    EXPECT_TRUE(path.isLocked());
    EXPECT_EQ(EWOULDBLOCK, 11);
    EXPECT_EQ(logger->messages(), std::vector<std::string>{CannotLock(11, folder)});
    EXPECT_EQ(logger->lines()[0].level, LogLevel::warn);
    EXPECT_EQ(path.string(), folder);

    // The lock goes with the holder's process, as the system closes its descriptors. A new object
    // is needed, because the constructor is the only place that tries the lock.
    other.Kill();
    LockedPath again{Path(folder)};
    EXPECT_TRUE(again.hasLockFile());
    EXPECT_FALSE(again.isLocked());
}

TEST(LockedPath, TwoInOneProcessExcludeEachOtherAndDestructionReleases) {
    TempDir dir;
    // Captured at info level, where the "locked" and "unlocked" lines are written.
    ScopedCaptureLogger logger(LogLevel::info);
    auto first = std::make_unique<LockedPath>(Path(dir.Path()));
    EXPECT_TRUE(first->hasLockFile());
    EXPECT_TRUE(logger->has("locked path=" + dir.Path()));
    {
        // flock ties the lock to the open file description, and each LockedPath opens its own, so
        // the two conflict even within one process.
        LockedPath second{Path(dir.Path())};
        EXPECT_FALSE(second.hasLockFile());
        EXPECT_TRUE(second.isLocked());
    }
    first.reset();
    EXPECT_TRUE(logger->has("unlocked path=" + dir.Path()));
    // Another process getting the lock proves that it was really released, beyond the log line
    // saying so.
    LockHolder other("folder:" + dir.Path());
    EXPECT_TRUE(other.Held());
}

TEST(LockedPath, ProgramsStartedMeanwhileDoNotKeepTheLock) {
    TempDir dir;
    lumaris::testing::MakeDirs(dir / "work");
    lumaris::testing::MakeDirs(dir / "elsewhere");
    auto path = std::make_unique<LockedPath>(Path(dir / "work"));
    ASSERT_TRUE(path->hasLockFile());
    // Started while the lock is held: it would inherit the descriptor were it not closed on exec.
    LockHolder bystander("folder:" + dir / "elsewhere");
    ASSERT_TRUE(bystander.Held());
    // The bystander is still running here. Had it inherited the descriptor, the lock would outlive
    // this reset and the next holder would fail.
    path.reset();
    LockHolder next("folder:" + dir / "work");
    EXPECT_TRUE(next.Held());
}

TEST(LockedPath, MissingAndUnopenablePathsTakeNoLock) {
    TempDir dir;
    ScopedCaptureLogger logger;
    {
        // A missing path differs from a busy one: no lock, but isLocked() is false as well.
        LockedPath missing{Path(dir / "missing")};
        EXPECT_FALSE(missing.hasLockFile());
        EXPECT_FALSE(missing.isLocked());
    }
    EXPECT_TRUE(logger->lines().empty());

    // A socket exists but cannot be opened, not even by root.
    const std::string socketPath = dir / "socket";
    const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // One byte less than the buffer is copied into a zeroed struct, so the path stays terminated.
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    {
        // Not being a folder, the socket is tried by name in its parent folder, where openat fails
        // with ENXIO. That is a failed open, not a lock held elsewhere, so isLocked() stays false.
        LockedPath unopenable{Path(socketPath)};
        EXPECT_FALSE(unopenable.hasLockFile());
        EXPECT_FALSE(unopenable.isLocked());
    }
    ::close(listener);
    EXPECT_EQ(logger->messages(), std::vector<std::string>{CannotLock(ENXIO, socketPath)});
}

TEST(LockedPath, MovesAndSwapsCarryTheLock) {
    TempDir dir;
    lumaris::testing::MakeDirs(dir / "a");
    lumaris::testing::MakeDirs(dir / "b");
    LockedPath a{Path(dir / "a")};
    LockedPath moved(std::move(a));
    // The moved-from object must give up the descriptor, or its destructor would close the one
    // that moved now owns.
    EXPECT_FALSE(a.hasLockFile());
    EXPECT_TRUE(moved.hasLockFile());
    EXPECT_EQ(moved.string(), dir / "a");

    auto b = std::make_unique<LockedPath>(Path(dir / "b"));
    // Afterwards moved has path and lock of "b", and the object behind the pointer b has those of
    // "a".
    moved.swap(*b);
    EXPECT_EQ(moved.string(), dir / "b");
    EXPECT_EQ(b->string(), dir / "a");
    b.reset();  // releases what moved held before: a
    // The temporary holder lasts only for this statement, so its own lock on "a" does not linger.
    EXPECT_TRUE(LockHolder("folder:" + dir / "a").Held());
    // moved is still alive and holds "b", so the other process must be refused.
    EXPECT_FALSE(LockHolder("folder:" + dir / "b").Held());
}
