// Several processes writing one log file.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <unistd.h>

#include <cstdarg>
#include <ctime>
#include <filesystem>
#include <map>
#include <regex>

#include "foundation/LogFileLock.h"
#include "foundation/LogTargetDefault.h"
#include "foundation/tests/LogTestSupport.h"
#include "testing/support/ProfileScope.h"
#include "testing/support/SemaphoreKey.h"

using logtest::Message;
using logtest::ReadLines;
using logtest::RunInChildren;
using lumaris::testing::MakeDirs;
using lumaris::testing::ProfileScope;
using lumaris::testing::ReadFile;
using lumaris::testing::WriteFile;

namespace {

class CrossProcessTest : public ::testing::Test {
protected:
    // The log's lock is a semaphore set keyed by the file's inode: a set of a test running beside
    // this one can have its key, and the writers would then go without the lock.
    void SetUp() override {
        MakeDirs(folder_);
        ASSERT_TRUE(lumaris::testing::WriteFileWithUnusedSemaphoreKey(LogPath(), "", 11));
    }
    std::string LogPath() const { return folder_ + "/YVM.log"; }

    ProfileScope profile_;
    std::string folder_ = profile_.Dir() + "/logs";
};

std::string Payload(int process, size_t size) {
    return std::string(size, static_cast<char>('A' + process));
}

// Checks that every line holds one whole message of one process and that each process's lines
// are all present, in order. Lines that are not messages (the header) are counted apart.
void ExpectProcessLines(const std::vector<std::string>& lines, int processes, int perProcess, size_t payload,
                        size_t* others = nullptr) {
    const std::regex shape(R"(proc (\d+) line (\d+) ([A-Z]+))");
    std::map<int, int> next;
    size_t other = 0;
    for (const std::string& line : lines) {
        std::smatch m;
        std::string message = Message(line);
        if (!std::regex_match(message, m, shape)) {
            ASSERT_TRUE(others != nullptr) << line.substr(0, 200);
            ASSERT_EQ(line.find("proc "), std::string::npos) << line.substr(0, 200);
            ++other;
            continue;
        }
        int p = std::stoi(m[1]);
        ASSERT_EQ(std::stoi(m[2]), next[p]++) << "process " << p;
        ASSERT_EQ(m[3].str(), Payload(p, payload));
    }
    for (int p = 0; p < processes; ++p)
        EXPECT_EQ(next[p], perProcess) << "process " << p;
    if (others) *others = other;
}

void LogAt(oobe::LogTargetDefault& target, int64_t ms, const char* format, ...) {
    va_list args;
    va_start(args, format);
    target.Log(30, "", "Setup", "YVMB", "Cls", "", "", format, &args, ms, true);
    va_end(args);
}

}  // namespace

TEST_F(CrossProcessTest, FileLockExcludesOtherProcesses) {
    const std::string counter = folder_ + "/counter";
    ASSERT_TRUE(lumaris::testing::WriteFileWithUnusedSemaphoreKey(counter, "0", 11));
    constexpr int kRounds = 400;
    // A lock's waits share one budget, so on a loaded machine a child may be refused the lock once
    // the budget is spent. Each child counts the rounds it held the lock: every one of them must be
    // in the counter, and a lost update would leave it short.
    auto codes = RunInChildren(2, [&](int child) {
        oobe::LogFileLock lock;
        if (!lock.Open(counter, 11)) return 10;
        int held = 0;
        for (int i = 0; i < kRounds; ++i) {
            if (!lock.Lock()) continue;
            // An unguarded read-modify-write: only the lock keeps updates from being lost.
            int value = std::stoi(ReadFile(counter));
            sched_yield();
            WriteFile(counter, std::to_string(value + 1));
            ++held;
            if (!lock.Unlock()) return 12;
        }
        WriteFile(folder_ + "/held" + std::to_string(child), std::to_string(held));
        return lock.Close() ? 0 : 13;
    });
    ASSERT_EQ(codes, (std::vector<int>{0, 0}));
    const int held0 = std::stoi(ReadFile(folder_ + "/held0"));
    const int held1 = std::stoi(ReadFile(folder_ + "/held1"));
    // Each child holds the lock at least while the budget lasts.
    EXPECT_GT(held0, 0);
    EXPECT_GT(held1, 0);
    EXPECT_EQ(ReadFile(counter), std::to_string(held0 + held1));
    // The last user removed the set.
    EXPECT_EQ(semget(ftok(counter.c_str(), 11), 0, 0), -1);
}

TEST_F(CrossProcessTest, AProcessThatEndsWithoutClosingIsNoLongerAUser) {
    const std::string log = folder_ + "/ended";
    ASSERT_TRUE(lumaris::testing::WriteFileWithUnusedSemaphoreKey(log, "", 11));
    struct Row {
        const char* name;
        bool holdsTheLock;
    };
    const Row rows[] = {{"ended with the set open", false}, {"ended holding the lock", true}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto codes = RunInChildren(1, [&](int) {
            auto* lock = new oobe::LogFileLock;  // never closed
            if (!lock->Open(log, 11)) return 10;
            if (row.holdsTheLock && !lock->Lock()) return 11;
            _exit(0);
        });
        ASSERT_EQ(codes, std::vector<int>{0});
        oobe::LogFileLock lock;
        ASSERT_TRUE(lock.Open(log, 11));
        EXPECT_EQ(semctl(lock.Id(), 0, GETVAL), 1);  // this process alone
        EXPECT_TRUE(lock.Lock());
        EXPECT_TRUE(lock.Unlock());
        EXPECT_TRUE(lock.Close());
        // The last user removed the set.
        EXPECT_EQ(semget(ftok(log.c_str(), 11), 0, 0), -1);
    }
}

TEST_F(CrossProcessTest, TwoProcessesNeverInterleaveOrLoseLines) {
    constexpr int kLines = 2000;
    constexpr size_t kPayload = 1500;
    auto codes = RunInChildren(2, [&](int process) {
        oobe::LogTargetDefault target("Cross.Lines");
        if (!target.Open("YVM.log", folder_.c_str())) return 10;
        if (!oobe::LogTargetRegistry::Instance().AddTarget(&target)) return 11;
        if (!target.FileLock() || !target.FileLock()->IsOpen()) return 12;
        oobe::Logger logger("Cross.Lines", "", "Setup", "YVMB", "Cls");
        const std::string payload = Payload(process, kPayload);
        for (int i = 0; i < kLines; ++i)
            logger.Info("proc %d line %d %s", process, i, payload.c_str());
        oobe::LogTargetRegistry::Instance().RemoveTarget(&target);
        return 0;
    });
    ASSERT_EQ(codes, (std::vector<int>{0, 0}));
    auto lines = ReadLines(LogPath());
    EXPECT_EQ(lines.size(), 2u * kLines);
    ExpectProcessLines(lines, 2, kLines, kPayload);
}

TEST_F(CrossProcessTest, RotationWhileTwoProcessesWriteLosesNothing) {
    // About 12 MB in all: the file passes the 10 MiB limit once. Lines are stamped 1000 s apart, so
    // every line is due for maintenance.
    constexpr int kLines = 1500;
    constexpr size_t kPayload = 4000;
    const int64_t start = static_cast<int64_t>(time(nullptr)) * 1000;
    // The lock's whole-life wait budget is spent on a machine busy enough to hold a writer off for
    // 2 s in all; writers then go on without it. This test is about rotation under the lock.
    oobe::testhooks::SetLogLockWaitBudgetMs(600000);
    struct Restore {
        ~Restore() { oobe::testhooks::SetLogLockWaitBudgetMs(0); }
    } restore;
    auto codes = RunInChildren(2, [&](int process) {
        oobe::LogTargetDefault target("Cross.Rotation");
        if (!target.Open("YVM.log", folder_.c_str())) return 10;
        if (!target.Initialize()) return 11;
        const std::string payload = Payload(process, kPayload);
        for (int i = 0; i < kLines; ++i) {
            LogAt(target, start + (i + 1) * 1000000LL, "proc %d line %d %s", process, i, payload.c_str());
        }
        target.Close();
        return 0;
    });
    ASSERT_EQ(codes, (std::vector<int>{0, 0}));

    std::vector<std::string> copies;
    for (const auto& e : std::filesystem::directory_iterator(folder_)) {
        if (e.path().filename() != "YVM.log") copies.push_back(e.path().string());
    }
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_GE(std::filesystem::file_size(copies[0]), 10485760u);
    auto lines = ReadLines(copies[0]);
    auto current = ReadLines(LogPath());
    ASSERT_FALSE(current.empty());
    EXPECT_EQ(Message(current[0]), std::string(78, '*'));
    lines.insert(lines.end(), current.begin(), current.end());
    size_t header = 0;
    ExpectProcessLines(lines, 2, kLines, kPayload, &header);
    // One header block, written once after the rotation.
    oobe::LogTargetDefault probe("Cross.Probe");
    EXPECT_EQ(header, probe.Header().entries.size() + 2);
}
