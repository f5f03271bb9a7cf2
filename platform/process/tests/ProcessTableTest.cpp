/*
 * Checks the process listing and the kill functions against real processes: this test itself and
 * the sleep children it starts. A child stays uncollected until its test waits for it, so no other
 * process can take its pid while the checks run. A test that starts a child therefore kills it,
 * collects it with WaitForProgram, and only then expects the pid to name nothing.
 */
#include "platform/process/ProcessTable.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "platform/process/Spawn.h"

using lumaris::platform::KillProcess;
using lumaris::platform::ListProcesses;
using lumaris::platform::ReadProcess;

TEST(ProcessTable, ListsThisProcessAndAChild) {
    auto child = lumaris::platform::SpawnProgram({"/bin/sleep", "30"});
    ASSERT_TRUE(child.ok());
    auto table = ListProcesses();
    ASSERT_TRUE(table.has_value());
    bool sawSelf = false;
    bool sawChild = false;
    for (const auto& e : *table) {
        if (e.pid == ::getpid()) {
            sawSelf = true;
            EXPECT_EQ(e.executable, std::filesystem::read_symlink("/proc/self/exe").string());
            EXPECT_TRUE(e.hasEffectiveUid);
            EXPECT_EQ(e.effectiveUid, ::geteuid());
            EXPECT_TRUE(e.hasEffectiveGid);
            EXPECT_EQ(e.effectiveGid, ::getegid());
            EXPECT_LE(e.command.size(), lumaris::platform::kMaxCommandName);
        }
        if (e.pid == child.pid) {
            sawChild = true;
            EXPECT_EQ(e.command, "sleep");
            EXPECT_EQ(e.executable, std::filesystem::canonical("/bin/sleep").string());
        }
    }
    // The checks inside the loop are skipped when an entry is absent, so the flags prove that both
    // processes were listed.
    EXPECT_TRUE(sawSelf);
    EXPECT_TRUE(sawChild);
    EXPECT_TRUE(KillProcess(child.pid));
    int status = 0;
    ASSERT_TRUE(lumaris::platform::WaitForProgram(child.pid, status));
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
    EXPECT_FALSE(ReadProcess(child.pid).has_value());
}

TEST(ProcessTable, NeverSignalsProcessGroupsOrEveryone) {
    // kill(2) reads 0 and negative ids as groups or "all processes".
    EXPECT_FALSE(KillProcess(0));
    EXPECT_FALSE(KillProcess(-1));
    // The negated id of the test's own process group: handed on to kill, it would signal this test
    // as well.
    EXPECT_FALSE(KillProcess(-::getpgrp()));
}

// A kill after a listing reaches the listed process only: an entry whose pid now names a process of
// another start time (as when the pid was taken again) or no process, or without a start time, is
// not signalled.
TEST(ProcessTable, AListedEntryIsKilledOnlyWhileItsPidNamesThatProcess) {
    struct Row {
        const char* name;
        void (*change)(lumaris::platform::ProcessEntry&);
        bool killed;
    };
    const Row rows[] = {
        {"the listed process", [](lumaris::platform::ProcessEntry&) {}, true},
        {"another start time at the pid", [](lumaris::platform::ProcessEntry& e) { e.startTime += 1; },
         false},
        {"no start time", [](lumaris::platform::ProcessEntry& e) { e.startTime = 0; }, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto child = lumaris::platform::SpawnProgram({"/bin/sleep", "30"});
        ASSERT_TRUE(child.ok());
        auto entry = ReadProcess(child.pid);
        ASSERT_TRUE(entry.has_value());
        // 0 stands for no start time, so a real entry must hold another value or the last row
        // would change nothing.
        EXPECT_NE(entry->startTime, 0u);
        row.change(*entry);
        EXPECT_EQ(KillProcess(*entry), row.killed);
        if (!row.killed) {
            // A stale entry fails with ESRCH, as kill does for a pid that names no process.
            EXPECT_EQ(errno, ESRCH);
            EXPECT_TRUE(ReadProcess(child.pid).has_value()) << "the process was killed";
            // The bare pid still reaches the child; without this the wait below would last until
            // the 30 s sleep ends.
            ASSERT_TRUE(KillProcess(child.pid));
        }
        int status = 0;
        ASSERT_TRUE(lumaris::platform::WaitForProgram(child.pid, status));
        EXPECT_TRUE(WIFSIGNALED(status));
        // Gone and collected: the entry names no process any more.
        EXPECT_FALSE(KillProcess(*entry));
    }
}

TEST(ProcessTable, ApplicationsCannotBeBroughtToTheFront) {
    EXPECT_FALSE(lumaris::platform::ActivateApplication(::getpid()));
}
