// A writer program is killed with SIGKILL at random points; every reopen must find an unbroken run
// of whole records reaching at least the last record the child reported stored.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <random>
#include <string>

#include "QueueTestSupport.h"
#include "testing/support/ChildWait.h"

namespace vantrel {
namespace {

// The number a record carries, or -1 when it is not exactly RecordFor(n).
int64_t NumberOf(const std::string& record) {
    const auto end = record.find(';');
    if (record.rfind("n=", 0) != 0 || end == std::string::npos) return -1;
    const uint64_t n = std::stoull(record.substr(2, end - 2));
    return record == RecordFor(n) ? static_cast<int64_t>(n) : -1;
}

void KillRounds(uint64_t maxCapacity) {
    TempFolder dir;
    const Path path = dir.file("queue");
    std::mt19937_64 random(12345 + maxCapacity);
    uint64_t next = 0;
    for (int round = 0; round < 25; ++round) {
        int fds[2];
        ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        // A program of its own, started with an exec: a bare fork of this threaded program could
        // inherit a lock held by another thread.
        const pid_t child = SpawnKillWriter({"file", path.string(), std::to_string(maxCapacity), std::to_string(next)},
                                            fds[1]);
        ASSERT_NE(child, -1) << QUEUE_KILL_WRITER;
        ::close(fds[1]);
        const uint64_t acks = 1 + random() % 400;
        int64_t lastStored = -1;
        for (uint64_t i = 0; i < acks; ++i) {
            uint64_t n = 0;
            ssize_t got = -1;
            try {
                got = lumaris::testing::ReadWithin(fds[0], &n, sizeof n, "the writer process to store its next record");
            } catch (const lumaris::testing::WaitTimeout& hang) {
                ADD_FAILURE() << hang.what();  // the writer is killed below all the same
            }
            if (got != sizeof n) break;
            lastStored = static_cast<int64_t>(n);
        }
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        ::close(fds[0]);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the writer failed on its own: exit " << WEXITSTATUS(status);

        FileQueue queue(path, maxCapacity);
        const auto records = queue.peek(~0ULL);
        ASSERT_FALSE(records.empty()) << "round " << round;
        int64_t expected = NumberOf(records.front());
        for (const auto& record : records) {
            ASSERT_EQ(NumberOf(record), expected) << "round " << round << ": a broken or missing record";
            ++expected;
        }
        EXPECT_GE(expected - 1, lastStored) << "round " << round << ": a reported record was lost";
        next = static_cast<uint64_t>(expected);
    }
}

TEST(FileQueueKill, UnlimitedQueueKeepsAnUnbrokenRunOfWholeRecords) {
    KillRounds(0);
}

TEST(FileQueueKill, LimitedQueueKeepsAnUnbrokenRunOfWholeRecords) {
    KillRounds(16 * 1024);
}

}  // namespace
}  // namespace vantrel
