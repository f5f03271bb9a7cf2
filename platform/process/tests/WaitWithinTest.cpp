// Root's bounded wait on a program started for a person, when the person holds the program's end
// (their own tracer) or puts a process the person could not kill into the program's group.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/process/Spawn.h"
#include "testing/support/ChildWait.h"
#include "testing/support/TempDir.h"
#include "testing/support/ToolPaths.h"
#include "testing/support/Wait.h"

namespace {

using lumaris::platform::ProgramEnd;

constexpr uid_t kPersonUid = 1234;
constexpr gid_t kPersonGid = 2345;

std::string ReadText(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A line of /proc/<pid>/status after its "Name:" and tab; empty when the process is gone.
std::string StatusField(pid_t pid, const std::string& name) {
    const std::string status = ReadText("/proc/" + std::to_string(pid) + "/status");
    const size_t at = status.find("\n" + name + ":\t");
    if (at == std::string::npos) return {};
    const size_t from = at + name.size() + 3;
    return status.substr(from, status.find('\n', from) - from);
}

// Gone, a zombie or dying, or with SIGKILL pending: the kill reached it.
bool KillReached(pid_t pid) {
    const std::string state = StatusField(pid, "State");
    if (state.empty() || state[0] == 'Z' || state[0] == 'X') return true;
    const unsigned long long kill = 1ull << (SIGKILL - 1);
    for (const char* pending : {"SigPnd", "ShdPnd"}) {
        const std::string mask = StatusField(pid, pending);
        if (!mask.empty() && (std::stoull(mask, nullptr, 16) & kill) != 0) return true;
    }
    return false;
}

size_t ThreadCount() {
    size_t count = 0;
    for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task"))
        ++count;
    return count;
}

double ThreadCpuSeconds() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// The person's own tracer: a process in a session of its own with the person's ids that seizes the
// program and lets it run through its stops, but never collects its end, so the program's zombie is
// held from root. It writes one byte to `ready` once attached.
pid_t StartTracer(pid_t program, int ready) {
    const pid_t tracer = ::fork();
    if (tracer != 0) return tracer;
    ::setsid();
    if (::syscall(SYS_setgroups, 0, nullptr) != 0 || ::syscall(SYS_setresgid, kPersonGid, kPersonGid, kPersonGid) != 0 ||
        ::syscall(SYS_setresuid, kPersonUid, kPersonUid, kPersonUid) != 0)
        ::_exit(1);
    if (::ptrace(PTRACE_SEIZE, program, nullptr, nullptr) != 0) ::_exit(1);
    const char attached = 1;
    if (::write(ready, &attached, 1) != 1) ::_exit(1);
    ::close(ready);
    for (;;) {
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(program), &info, WSTOPPED) != 0) {
            ::pause();
            continue;
        }
        ::ptrace(PTRACE_CONT, program, nullptr, reinterpret_cast<void*>(static_cast<long>(info.si_status & 0x7f)));
    }
}

enum class Trial {
    RootThreadsCpu,    // root's waiting thread's CPU time stays far below the wait's wall time
    ReaperEnds,        // no thread of root's is left after a bounded wait
    RootIdsInGroup,    // a root-id process in the program's group outlives the kill, the person's own do not
};

struct Row {
    const char* name;
    Trial trial;
};

}  // namespace

// The wait stays bounded and idle while the person holds the program's end, and the kill at the bound
// reaches only what the person could kill.
TEST(WaitForProgramWithin, BoundedAndAsThePersonAgainstWhatThePersonHolds) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the child's ids can only be changed by root";
    const Row rows[] = {
        {"tracer holds the zombie", Trial::RootThreadsCpu},
        {"the background reaper ends", Trial::ReaperEnds},
        {"a root-id process in the program's group survives the kill while the person's own die",
         Trial::RootIdsInGroup},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        lumaris::testing::TempDir dir;
        ::chmod(dir.Path().c_str(), 0755);
        const std::string out = dir / "out";
        std::filesystem::create_directories(out);
        ASSERT_EQ(::chown(out.c_str(), kPersonUid, kPersonGid), 0);
        lumaris::platform::Person person;
        person.identity = {kPersonUid, kPersonGid, {}};
        person.environment = {"HOME=/home/pat", "PATH=/usr/bin:/bin"};
        int status = 0;

        if (row.trial == Trial::RootIdsInGroup) {
            // A setuid-root copy the person may run; it records its pid once all its ids are root's.
            const std::string holder = dir / "holder";
            std::filesystem::copy_file(lumaris::testing::RootHolder(), holder);
            ASSERT_EQ(::chown(holder.c_str(), 0, 0), 0);
            ASSERT_EQ(::chmod(holder.c_str(), 04755), 0);
            auto child = lumaris::platform::SpawnForPerson(
                {"/bin/sh", "-c", "\"$0\" \"$1\" & sleep 600 & echo $! > \"$2.part\" && mv \"$2.part\" \"$2\"; wait",
                 holder, out + "/root", out + "/own"},
                &person);
            ASSERT_TRUE(child.ok()) << child.error;
            lumaris::testing::WaitUntil(
                [&] { return std::filesystem::exists(out + "/root") && std::filesystem::exists(out + "/own"); },
                "the processes in the program's group");
            const pid_t rootHeld = static_cast<pid_t>(std::stol(ReadText(out + "/root")));
            const pid_t own = static_cast<pid_t>(std::stol(ReadText(out + "/own")));
            ASSERT_EQ(StatusField(rootHeld, "Uid").substr(0, 2), "0\t");
            ASSERT_EQ(::getpgid(rootHeld), child.pid);
            ASSERT_EQ(::getpgid(own), child.pid);
            EXPECT_EQ(lumaris::platform::WaitForProgramWithin(child, std::chrono::milliseconds(300), status),
                      ProgramEnd::TimedOut);
            lumaris::testing::WaitUntil([&] { return KillReached(own); }, "the end of the person's own process");
            EXPECT_FALSE(KillReached(rootHeld)) << "the kill reached a process the person could not kill";
            ::kill(rootHeld, SIGKILL);
            ::kill(own, SIGKILL);
            lumaris::testing::WaitUntil([&] { return KillReached(rootHeld); }, "the root-id process's end");
            continue;
        }

        // The program ends once the tracer is attached; the tracer then holds its zombie.
        const std::string fifo = out + "/go";
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        ASSERT_EQ(::chown(fifo.c_str(), kPersonUid, kPersonGid), 0);
        const int go = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(go, 0);
        auto child = lumaris::platform::SpawnForPerson({"/bin/sh", "-c", "read line < \"$0\"", fifo}, &person);
        ASSERT_TRUE(child.ok()) << child.error;
        int ready[2];
        ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
        const pid_t tracer = StartTracer(child.pid, ready[1]);
        ::close(ready[1]);
        char attached = 0;
        const ssize_t got = lumaris::testing::ReadWithin(ready[0], &attached, 1, "the tracer's attach");
        ::close(ready[0]);
        EXPECT_EQ(got, 1) << "the tracer could not seize the program";
        EXPECT_EQ(::write(go, "go\n", 3), 3);
        ::close(go);
        lumaris::testing::WaitUntil([&] { return StatusField(child.pid, "State").rfind("Z", 0) == 0; },
                                    "the program's end");
        const size_t threadsBefore = ThreadCount();
        const double cpuBefore = ThreadCpuSeconds();
        const auto wallBefore = std::chrono::steady_clock::now();
        const ProgramEnd end =
            lumaris::platform::WaitForProgramWithin(child, std::chrono::milliseconds(1000), status);
        const double cpu = ThreadCpuSeconds() - cpuBefore;
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallBefore).count();
        // Its end never reached root: the launch fails past the bound.
        EXPECT_EQ(end, ProgramEnd::TimedOut);
        if (row.trial == Trial::RootThreadsCpu) {
            EXPECT_LT(cpu, wall / 2) << "root's waiting thread spun: " << cpu << " s of CPU in " << wall << " s";
        } else {
            EXPECT_TRUE(lumaris::testing::WaitUntilQuietly([&] { return ThreadCount() <= threadsBefore; }))
                << "a thread of root's is left waiting on the held program";
        }
        ::kill(tracer, SIGKILL);
        lumaris::testing::WaitForExit(tracer, nullptr, "the tracer");
        // Released to root now: collected here unless a background thread of root's did.
        lumaris::testing::WaitUntil([&] { return ::waitpid(child.pid, nullptr, WNOHANG) != 0; },
                                    "the program's release");
    }
}
