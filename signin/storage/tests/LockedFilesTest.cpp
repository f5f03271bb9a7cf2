/*
 * Exercises exclusive and shared locks on files, and the read, write and remove calls that take
 * such a lock around each operation. Contention comes from a second descriptor in another thread,
 * from a helper process, or from a forked child killed while writing. The file calls answer with
 * bare numbers: 0 for done, 8 for not found, 9 for access denied and 14 for a lock that could not
 * be had in time. Tests that wait for a timeout use up the lock's whole count of attempts, so they
 * are slow by nature.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <future>
#include <ostream>
#include <string>
#include <thread>

#include "signin/platform/tests/LogScope.h"
#include "signin/storage/BinaryLock.h"
#include "signin/storage/FileHandlingUtilsWithLocking.h"
#include "testing/support/LockHolder.h"
#include "testing/support/TempDir.h"

using lumaris::testing::LockHolder;
using lumaris::testing::ReadFile;
using lumaris::testing::TempDir;
using lumaris::testing::WriteFile;
using orvex::zol::internal::BinaryLock;
using orvex::zol::internal::FileHandlingUtilsWithLocking;
using orvex::zol::internal::SecureStorageStatus;

namespace {

mode_t ModeOf(const std::string& path) {
    // Zeroed first, so a failed stat gives mode 0 and not leftover stack bytes.
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    // Drops the file type but keeps the set-id and sticky bits, so a comparison with 0600 also
    // fails when one of those is set.
    return st.st_mode & 07777;
}

// Descriptors of this process open on the path.
size_t DescriptorsOn(const std::string& path) {
    // The descriptor folder belongs to the whole process, so descriptors opened by other threads
    // are counted too.
    size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        // A descriptor may close between the listing and this call; the error overload then
        // returns an empty path, which matches nothing, instead of throwing.
        if (std::filesystem::read_symlink(entry.path(), error) == path) ++count;
    }
    return count;
}

struct AttemptsCase {
    uint64_t given;
    uint64_t kept;
};

// GoogleTest finds this by argument type and uses it to show the parameter of a failing row.
void PrintTo(const AttemptsCase& c, std::ostream* os) {
    *os << c.given;
}

class SetMaxAttempts : public ::testing::TestWithParam<AttemptsCase> {};

TEST_P(SetMaxAttempts, KeepsCountsInRangeElse5000) {
    BinaryLock lock;
    // A new lock starts at 1000, which differs from the 5000 that a refused count leaves behind.
    EXPECT_EQ(lock.MaxAttempts(), 1000u);
    lock.SetMaxAttempts(GetParam().given);
    EXPECT_EQ(lock.MaxAttempts(), GetParam().kept);
}

// Both bounds are inclusive: 1000 and 60000 are kept. A count outside them is not clamped to the
// nearer bound, so 999 and 60001 both become 5000.
INSTANTIATE_TEST_SUITE_P(Table, SetMaxAttempts,
                         ::testing::Values(AttemptsCase{999, 5000}, AttemptsCase{0, 5000},
                                           AttemptsCase{60001, 5000}, AttemptsCase{1000, 1000},
                                           AttemptsCase{60000, 60000}, AttemptsCase{2500, 2500}));

TEST(BinaryLock, SecondCreateTimesOutAfterItsAttempts) {
    signin_tests::LogScope scope;
    scope.Profile().MakeHomeDirs(scope.LogFolder());
    WriteFile(scope.LogFolder() + "/ZOLClientDefault.debug", "");  // debug lines too
    TempDir tmp;
    const std::string path = tmp / "lockfile";
    BinaryLock first;
    ASSERT_TRUE(first.create(path));
    // The count covers failed tries only, so a lock taken at once reports 0.
    EXPECT_EQ(first.LastAttemptCount(), 0u);
    EXPECT_EQ(ModeOf(path), 0600u);

    // Another thread, another descriptor: excluded like another process.
    auto second = std::async(std::launch::async, [&] {
        BinaryLock lock;
        bool held = lock.create(path);
        return std::make_pair(held, lock.LastAttemptCount());
    }).get();
    EXPECT_FALSE(second.first);
    // The default of 1000 attempts is used up in full before the call gives up.
    EXPECT_EQ(second.second, 1000u);
    EXPECT_EQ(signin_tests::LinesWith(scope.DefaultLog(), "create: Lock aquire timed out!!").size(), 1u);
    // Waiting is logged sparsely: two lines for 1000 attempts, not one for each.
    EXPECT_EQ(signin_tests::LinesWith(scope.DefaultLog(), "waiting for lockfile:").size(), 2u);
    EXPECT_EQ(signin_tests::LinesWith(scope.DefaultLog(), "iters: 1000").size(), 1u);

    EXPECT_TRUE(first.Release());
    EXPECT_EQ(first.Descriptor(), -1);
    BinaryLock third;
    EXPECT_TRUE(third.create(path));
}

TEST(BinaryLock, ReleaseOfNothingAndFailedOpen) {
    TempDir tmp;
    BinaryLock lock;
    EXPECT_TRUE(lock.Release());
    EXPECT_FALSE(lock.create(tmp / "missing-folder/lock"));
    // Starts as true so that the check below proves the call cleared it: a file that cannot be
    // opened is an error, not a timeout.
    bool timedOut = true;
    int32_t osError = 0;
    EXPECT_EQ(lock.getFdWithReadLock(tmp / "absent", timedOut, osError), -1);
    EXPECT_FALSE(timedOut);
    EXPECT_EQ(osError, ENOENT);
    EXPECT_TRUE(lock.IsValid());
}

TEST(BinaryLock, SharedLocksAdmitEachOther) {
    TempDir tmp;
    const std::string path = tmp / "shared";
    WriteFile(path, "content");
    BinaryLock reader;
    bool timedOut = false;
    int32_t osError = 0;
    ASSERT_GE(reader.getFdWithReadLock(path, timedOut, osError), 0);
    std::string text;
    // ReadFile succeeds beside the reader's lock, so it takes a shared one. WriteFile needs the
    // file to itself and times out with 14, leaving the content untouched.
    EXPECT_EQ(FileHandlingUtilsWithLocking::ReadFile(path, text, osError), 0u);
    EXPECT_EQ(text, "content");
    EXPECT_EQ(FileHandlingUtilsWithLocking::WriteFile(path, "other", osError), 14u);
    EXPECT_EQ(ReadFile(path), "content");
}

TEST(BinaryLock, LockFollowsTheFileThePathNames) {
    TempDir tmp;
    const std::string path = tmp / "item";
    WriteFile(path, "one");
    BinaryLock holder;
    ASSERT_TRUE(holder.create(path));

    std::promise<void> started;
    auto waiter = std::async(std::launch::async, [&] {
        BinaryLock lock;
        bool timedOut = false;
        int32_t osError = 0;
        // This tells only that the thread runs, not that it has opened the file, hence the polling
        // of descriptors further down.
        started.set_value();
        int fd = lock.getFdWithWriteLock(path, timedOut, osError);
        return std::make_pair(fd, timedOut);
    });
    started.get_future().wait();
    // The waiter has the first file open (and polls its lock) before the path changes hands.
    for (int i = 0; i < 10000 && DescriptorsOn(path) < 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // One descriptor is the holder's and the other the waiter's. The loop above allows about ten
    // seconds for the second to appear.
    ASSERT_EQ(DescriptorsOn(path), 2u);
    // Another file takes the path, locked by someone else; the first file's lock then ends.
    const std::string replacement = tmp / "replacement";
    WriteFile(replacement, "two");
    BinaryLock second;
    // Locked before the rename, because the lock belongs to the file and moves with it to the new
    // name. The path therefore never names an unlocked file during the swap.
    ASSERT_TRUE(second.create(replacement));
    ASSERT_EQ(::rename(replacement.c_str(), path.c_str()), 0);
    // The waiter can now lock the file it opened, but the path no longer leads there.
    ASSERT_TRUE(holder.Release());
    // The waiter must not count the dead file's lock as the path's lock.
    auto [fd, timedOut] = waiter.get();
    // The lock named second is still held at this point, so trying the path's new file can only
    // end in a timeout.
    EXPECT_EQ(fd, -1);
    EXPECT_TRUE(timedOut);
    EXPECT_EQ(ReadFile(path), "two");
}

TEST(LockedFiles, MissingFileReadsNotFoundAndIsNotCreated) {
    TempDir tmp;
    std::string text = "kept";
    int32_t osError = 0;
    EXPECT_EQ(FileHandlingUtilsWithLocking::ReadFile(tmp / "absent", text, osError), 8u);
    EXPECT_EQ(text, "kept");
    // ReadFile reports a missing file by its status alone and leaves the system error at 0,
    // whereas getFdWithReadLock hands out ENOENT.
    EXPECT_EQ(osError, 0);
    EXPECT_FALSE(std::filesystem::exists(tmp / "absent"));
    EXPECT_EQ(FileHandlingUtilsWithLocking::RemoveFile(tmp / "absent", osError), 8u);
    // A folder is no regular file.
    std::filesystem::create_directory(tmp / "folder");
    EXPECT_EQ(FileHandlingUtilsWithLocking::ReadFile(tmp / "folder", text, osError), 8u);
}

TEST(LockedFiles, WriteCreates0600AndReplacesWholeContent) {
    TempDir tmp;
    const std::string path = tmp / "item";
    // With this mask a file created with 0666 would end as 0644, so the 0600 checked below must
    // come from the writer.
    const mode_t old = ::umask(022);
    int32_t osError = 0;
    EXPECT_EQ(FileHandlingUtilsWithLocking::WriteFile(path, "a longer first content", osError), 0u);
    ::umask(old);
    EXPECT_EQ(ModeOf(path), 0600u);
    // The explicit length keeps the zero byte inside the string. Three bytes after twenty-two also
    // show that no tail of the longer content survives.
    EXPECT_EQ(FileHandlingUtilsWithLocking::WriteFile(path, std::string("b\0c", 3), osError), 0u);
    std::string text = "prefix:";
    EXPECT_EQ(FileHandlingUtilsWithLocking::ReadFile(path, text, osError), 0u);
    // ReadFile appends to the caller's string: 7 bytes of prefix and 3 of content make 10.
    EXPECT_EQ(text, std::string("prefix:b\0c", 10));
    EXPECT_EQ(ModeOf(path), 0600u);
    // Nothing else is left in the folder.
    size_t entries = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(tmp.Path()))
        ++entries;
    EXPECT_EQ(entries, 1u);

    EXPECT_EQ(FileHandlingUtilsWithLocking::RemoveFile(path, osError), 0u);
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(LockedFiles, EmptyFileReadsAsNothingAppended) {
    TempDir tmp;
    WriteFile(tmp / "empty", "");
    std::string text = "as it was";
    int32_t osError = 0;
    EXPECT_EQ(FileHandlingUtilsWithLocking::ReadFile(tmp / "empty", text, osError), 0u);
    EXPECT_EQ(text, "as it was");
}

TEST(LockedFiles, UnopenableFileGivesAccessDenied) {
    // Permission bits do not stop root, so mode 0 would not cause the failure wanted here.
    if (::geteuid() == 0) GTEST_SKIP() << "root opens any file";
    TempDir tmp;
    WriteFile(tmp / "locked", "x");
    ::chmod((tmp / "locked").c_str(), 0);
    std::string text;
    int32_t osError = 0;
    EXPECT_EQ(FileHandlingUtilsWithLocking::ReadFile(tmp / "locked", text, osError), 9u);
    EXPECT_EQ(osError, EACCES);
}

TEST(LockedFiles, AnotherProcessHoldingTheLockTimesOutReadsAndWrites) {
    signin_tests::LogScope scope;
    TempDir tmp;
    const std::string path = tmp / "held";
    WriteFile(path, "whole content");
    LockHolder holder("folder:" + path);
    ASSERT_TRUE(holder.Held());
    std::string text;
    int32_t osError = 0;
    EXPECT_EQ(FileHandlingUtilsWithLocking::ReadFile(path, text, osError), 14u);
    EXPECT_EQ(FileHandlingUtilsWithLocking::WriteFile(path, "new", osError), 14u);
    EXPECT_EQ(FileHandlingUtilsWithLocking::RemoveFile(path, osError), 14u);
    EXPECT_EQ(ReadFile(path), "whole content");
    EXPECT_EQ(signin_tests::LinesWith(scope.DefaultLog(), "ReadFile: Binary lock acquire failed on file: " + path).size(),
              1u);
    EXPECT_EQ(signin_tests::LinesWith(scope.DefaultLog(), "WriteFile: Binary lock acquire failed on file").size(), 1u);
    ASSERT_TRUE(holder.Kill());
    EXPECT_EQ(FileHandlingUtilsWithLocking::ReadFile(path, text, osError), 0u);
    // The text is appended, so this equality also shows that the earlier timed-out read added
    // nothing.
    EXPECT_EQ(text, "whole content");
}

// A writer killed at any moment leaves the earlier content or the new one, never a mix or nothing.
TEST(LockedFiles, KilledWriterLeavesOldOrNew) {
    TempDir tmp;
    const std::string path = tmp / "item";
    // Different letters and lengths make a mixture, a cut-off file or a leftover tail unequal to
    // both strings.
    const std::string a(200000, 'a');
    const std::string b(150000, 'b');
    int32_t osError = 0;
    ASSERT_EQ(FileHandlingUtilsWithLocking::WriteFile(path, a, osError), 0u);
    for (int round = 0; round < 12; ++round) {
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(ready[0]);
            // The loop has no exit, so the child never returns into the test runner it was forked
            // from; only the kill ends it.
            for (unsigned i = 0;; ++i) {
                int32_t error = 0;
                // Sent after the first write has finished and just before the second, so the
                // parent wakes while writes are going on.
                if (i == 1) (void)!::write(ready[1], "x", 1);
                FileHandlingUtilsWithLocking::WriteFile(path, (i % 2) ? b : a, error);
            }
        }
        ::close(ready[1]);
        char byte;
        // Blocks until the child reports. The parent has closed its own writing end, so a child
        // that died early gives 0 here and not a hang.
        ASSERT_EQ(::read(ready[0], &byte, 1), 1);  // the child is writing now
        // The delay grows by 20000 turns a round, from 0 to 220000, to move the kill to different
        // points of a write. The empty asm statement keeps the compiler from removing the loop.
        for (int spin = 0; spin < round * 20000; ++spin)
            asm volatile("");
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        ::close(ready[0]);
        const std::string content = ReadFile(path);
        EXPECT_TRUE(content == a || content == b) << "round " << round << ": " << content.size() << " bytes";
        std::string text;
        // Also shows that the lock ended with the killed process; otherwise this would time out.
        EXPECT_EQ(FileHandlingUtilsWithLocking::ReadFile(path, text, osError), 0u);
    }
}

}  // namespace
