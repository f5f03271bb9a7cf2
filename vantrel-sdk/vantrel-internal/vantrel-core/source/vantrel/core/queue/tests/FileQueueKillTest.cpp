// A writer child is killed with SIGKILL at random points; every reopen must find an unbroken run
// of whole records reaching at least the last record the child reported stored.
#include <gtest/gtest.h>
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

std::string RecordFor(uint64_t n) {
    return "n=" + std::to_string(n) + ";" + std::string((n * 37) % 700, static_cast<char>('a' + n % 26));
}

// The number a record carries, or -1 when it is not exactly RecordFor(n).
int64_t NumberOf(const std::string& record) {
    const auto end = record.find(';');
    if (record.rfind("n=", 0) != 0 || end == std::string::npos) return -1;
    const uint64_t n = std::stoull(record.substr(2, end - 2));
    return record == RecordFor(n) ? static_cast<int64_t>(n) : -1;
}

// Child: pushes numbered records from next on, popping the oldest past a backlog, and reports
// each stored number on the pipe. Never returns.
[[noreturn]] void Writer(const Path& path, uint64_t maxCapacity, uint64_t next, int report) {
    try {
        FileQueue queue(path, maxCapacity);
        for (uint64_t i = 0; i < 100000; ++i, ++next) {
            try {
                queue.push(RecordFor(next));
            } catch (const FQException& e) {
                if (e.code().value() != fq_errc::file_limit_exceeded) _exit(3);
                queue.pop(queue.count() / 2 + 1);
                queue.push(RecordFor(next));
            }
            if (queue.count() > 40) queue.pop(1 + next % 5);
            if (::write(report, &next, sizeof next) != sizeof next) _exit(4);
        }
    } catch (...) {
        _exit(2);
    }
    _exit(0);
}

void KillRounds(uint64_t maxCapacity) {
    TempFolder dir;
    const Path path = dir.file("queue");
    std::mt19937_64 random(12345 + maxCapacity);
    uint64_t next = 0;
    for (int round = 0; round < 25; ++round) {
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        const pid_t child = ::fork();
        ASSERT_NE(child, -1);
        if (child == 0) {
            ::close(fds[0]);
            Writer(path, maxCapacity, next, fds[1]);
        }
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
