#include "platform/process/Spawn.h"
#include "platform/process/ScriptStart.h"

#include <gtest/gtest.h>
#include <json/value.h>
#include <signal.h>

#include <fcntl.h>
#include <linux/capability.h>
#include <linux/ioprio.h>
#include <linux/keyctl.h>
#include <linux/securebits.h>
#include <poll.h>
#include <sched.h>
#include <sys/personality.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <future>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>

#include "testing/support/ChildWait.h"
#include "testing/support/ProfileScope.h"
#include "testing/support/TempDir.h"
#include "testing/support/ToolPaths.h"
#include "testing/support/Wait.h"

using lumaris::platform::RunTool;
using lumaris::platform::StartTool;
using lumaris::platform::ToolPath;

namespace {

// Everything a child writes to the pipe until it closes its end, with a bound.
std::string ReadToEnd(int fd, std::string_view what) {
    const auto deadline = std::chrono::steady_clock::now() + lumaris::testing::kWaitBound;
    std::string out;
    char buf[4096];
    for (;;) {
        if (std::chrono::steady_clock::now() >= deadline)
            throw lumaris::testing::WaitTimeout(what, lumaris::testing::kWaitBound);
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return out;
        out.append(buf, static_cast<size_t>(n));
    }
}

}  // namespace

TEST(RunTool, CapturesOutputAndErrorOnOnePipeAndTheExitCode) {
    auto run = RunTool({"/bin/sh", "-c", "printf out; printf err >&2; exit 3"});
    EXPECT_TRUE(run.started);
    EXPECT_EQ(run.exitStatus, 3);
    EXPECT_EQ(run.output, "outerr");
    EXPECT_FALSE(run.truncated);
}

TEST(RunTool, PassesArgumentsWithoutAShell) {
    auto run = RunTool({"/bin/echo", "a b", "$HOME", ";", "`id`"});
    EXPECT_TRUE(run.started);
    EXPECT_EQ(run.output, "a b $HOME ; `id`\n");
}

TEST(RunTool, ReportsAProgramThatCannotStart) {
    EXPECT_FALSE(RunTool({"/nonexistent/tool"}).started);
    EXPECT_FALSE(RunTool({}).started);
    EXPECT_FALSE(RunTool({""}).started);
}

TEST(RunTool, KeepsAtMostTheLimitAndStillWaits) {
    auto run = RunTool({"/bin/sh", "-c", "head -c 100000 /dev/zero; exit 0"}, 1000);
    EXPECT_EQ(run.output.size(), 1000u);
    EXPECT_TRUE(run.truncated);
    EXPECT_EQ(run.exitStatus, 0);
}

// Whether the process is gone (or only a zombie nobody collected yet).
bool Gone(pid_t pid) {
    if (::kill(pid, 0) != 0) return errno == ESRCH;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const size_t close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

TEST(RunTool, AToolThatDoesNotEndIsEndedWithItsGroupAndSaysSo) {
    struct BoundScope {
        BoundScope() { lumaris::platform::testhooks::SetToolBound(std::chrono::seconds(1)); }
        ~BoundScope() { lumaris::platform::testhooks::SetToolBound(std::chrono::milliseconds(0)); }
    } bound;
    struct Ran {
        bool timedOut;
        int exitStatus;
        std::string output;
        std::string why;
    };
    using Runner = std::function<Ran(const std::vector<std::string>&)>;
    struct Way {
        const char* name;
        Runner run;
    };
    const Way ways[] = {
        {"RunTool",
         [](const std::vector<std::string>& argv) {
             auto r = RunTool(argv);
             return Ran{r.timedOut, r.exitStatus, r.output, r.why};
         }},
        {"RunToolForOutput",
         [](const std::vector<std::string>& argv) {
             auto r = lumaris::platform::RunToolForOutput(argv);
             return Ran{r.timedOut, r.exitStatus, r.output, r.why};
         }},
        {"RunForStreams",
         [](const std::vector<std::string>& argv) {
             auto r = lumaris::platform::RunForStreams(argv);
             return Ran{r.timedOut, r.exitStatus, r.output, r.why};
         }},
    };
    // Each tool starts a child of its own (its pid the first line) and does not end for 6 s.
    const char* tools[] = {
        "sleep 6 & echo $!; wait",                                          // its output open
        "sleep 6 >/dev/null 2>&1 & echo $!; exec >/dev/null 2>&1; wait",  // its output closed
    };
    for (const Way& way : ways) {
        for (const char* tool : tools) {
            SCOPED_TRACE(std::string(way.name) + ": " + tool);
            const Ran ran = way.run({"/bin/sh", "-c", tool});
            EXPECT_TRUE(ran.timedOut);
            EXPECT_EQ(ran.exitStatus, -1);
            EXPECT_EQ(ran.why, "/bin/sh did not end within 1 s: it was ended");
            const pid_t started = static_cast<pid_t>(std::atol(ran.output.c_str()));
            ASSERT_GT(started, 0) << ran.output;
            lumaris::testing::WaitUntil([&] { return Gone(started); }, "the tool's own child to be ended",
                                        lumaris::testing::kPromptBound);
        }
    }
    // RunToolQuietly's bound is its caller's: past it the tool is ended with its group as well.
    lumaris::testing::TempDir dir;
    const std::string pidFile = dir / "pid";
    EXPECT_EQ(lumaris::platform::RunToolQuietly({"/bin/sh", "-c", "sleep 30 & echo $! >\"$0\"; wait", pidFile}, 1000),
              -2);
    std::ifstream in(pidFile);
    pid_t started = 0;
    in >> started;
    ASSERT_GT(started, 0);
    lumaris::testing::WaitUntil([&] { return Gone(started); }, "the quiet tool's own child to be ended",
                                lumaris::testing::kPromptBound);
}

TEST(RunTool, StandardInputIsEmpty) {
    auto run = RunTool({"/bin/cat"});
    EXPECT_EQ(run.output, "");
    EXPECT_EQ(run.exitStatus, 0);
}

TEST(StartTool, StartsWithoutWaiting) {
    lumaris::testing::TempDir dir;
    const std::string marker = dir / "marker";
    auto begin = std::chrono::steady_clock::now();
    ASSERT_TRUE(StartTool({"/bin/sh", "-c", "sleep 0.3; touch \"$0\"", marker}));
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(2));
    for (int i = 0; i < 200 && !std::filesystem::exists(marker); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(std::filesystem::exists(marker));
    EXPECT_FALSE(StartTool({"/nonexistent/tool"}));
}

TEST(ToolPath, ComesFromTheProfileElseTheFallback) {
    Json::Value extra(Json::objectValue);
    extra["tools"]["hdiutil"] = "/opt/x/hdiutil";
    extra["tools"]["codesign"] = "";
    lumaris::testing::ProfileScope scope(extra);
    EXPECT_EQ(ToolPath("hdiutil", "/usr/bin/hdiutil"), "/opt/x/hdiutil");
    EXPECT_EQ(ToolPath("codesign", "/usr/bin/codesign"), "/usr/bin/codesign");
    EXPECT_EQ(ToolPath("system_profiler", "/usr/sbin/system_profiler"), "/usr/sbin/system_profiler");
}

namespace {

// A folder below base with its mode and owner (group too).
std::string Folder(const std::string& base, const std::string& name, mode_t mode, uid_t owner) {
    const std::string path = base + "/" + name;
    std::filesystem::create_directory(path);
    EXPECT_EQ(::chown(path.c_str(), owner, owner), 0);
    EXPECT_EQ(::chmod(path.c_str(), mode), 0);
    return path;
}

}  // namespace

// A tool the profile names is opened by the walks and started from that very file: another user's
// link to root's program and a tool in a folder every user may write are refused with why; a tool
// swapped after its check is not what runs; a bare name is looked for only in the folders of PATH
// that no other user may change. So for a tool started for a person as well.
TEST(RunTool, StartsTheProfilesToolOnlyAsTheWalksCheckedIt) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: another user's link and folder";
    lumaris::testing::ProfileScope profile;
    const std::string base = profile.Dir();
    ASSERT_EQ(::chmod(base.c_str(), 0755), 0);
    auto folder = [&](const std::string& name, mode_t mode, uid_t owner) { return Folder(base, name, mode, owner); };
    auto program = [](const std::string& path, const std::string& says) {
        // It says what it is, also into the file its argument names (a person's run has no output).
        std::ofstream(path + ".new") << "#!/bin/sh\necho " << says << "\n[ -z \"$1\" ] || echo " << says
                                     << " > \"$1\"\n";
        std::filesystem::permissions(path + ".new", std::filesystem::perms(0755));
        std::filesystem::rename(path + ".new", path);
    };
    const uid_t other = 2001;
    const std::string roots = folder("roots", 0755, 0);
    const std::string theirs = folder("theirs", 0755, other);
    const std::string open = folder("open", 0777, 0);
    const std::string records = folder("records", 0777, 0);
    lumaris::platform::Person person{{2002, 2002, {}}, {"PATH=/usr/bin:/bin"}};
    const std::string bare = "lumaris-probe-tool";
    ASSERT_EQ(::symlink((roots + "/tool").c_str(), (theirs + "/tool").c_str()), 0);
    ASSERT_EQ(::lchown((theirs + "/tool").c_str(), other, other), 0);
    program(open + "/tool", "planted");
    program(open + "/" + bare, "planted");
    program(roots + "/" + bare, "checked");
    struct Row {
        const char* name;
        std::string tool;
        std::string path;  // PATH for the run, when set
        bool swap;         // the tool is replaced once it was opened
        bool forPerson;    // started for a person (SpawnForPerson), not run as a tool
        const char* output;  // empty: not started
        const char* why;
    };
    const Row rows[] = {
        {"a link another user planted to root's program", theirs + "/tool", "", false, false, "",
         "a link of uid 2001's in a folder of uid 2001's"},
        {"a tool in a folder every user may write", open + "/tool", "", false, false, "",
         "a folder of root's that every user (mode 0777, not sticky) may change"},
        {"swapped between its check and its start", roots + "/tool", "", true, false, "checked\n", ""},
        {"a bare name on a PATH whose first folder every user may write", bare, open + ":" + roots, false, false,
         "checked\n", ""},
        {"control: a sound tool in root's folder", roots + "/tool", "", false, false, "checked\n", ""},
        {"for a person: another user's link", theirs + "/tool", "", false, true, "",
         "a link of uid 2001's in a folder of uid 2001's"},
        {"for a person: swapped between its check and its start", roots + "/tool", "", true, true, "checked\n", ""},
        {"for a person, control: a sound tool in root's folder", roots + "/tool", "", false, true, "checked\n", ""},
    };
    const char* savedPath = std::getenv("PATH");
    const std::string keptPath = savedPath ? savedPath : "";
    int index = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        program(roots + "/tool", "checked");
        Json::Value extra(Json::objectValue);
        extra["tools"]["hdiutil"] = row.tool;
        profile.Update(extra);
        if (!row.path.empty()) ::setenv("PATH", row.path.c_str(), 1);
        if (row.swap)
            lumaris::platform::testhooks::SetAfterProgramOpened(
                [&](const std::string&) { program(roots + "/tool", "swapped"); });
        lumaris::platform::ToolRun run;
        if (row.forPerson) {
            const std::string record = records + "/" + std::to_string(index++);
            const auto child = lumaris::platform::SpawnForPerson({ToolPath("hdiutil", ""), record}, &person);
            run.started = child.ok();
            run.why = child.ok() ? "" : ToolPath("hdiutil", "") + ": " + lumaris::platform::SpawnFailureText(child);
            if (child.ok()) lumaris::testing::WaitForExit(child.pid, nullptr, "the person's tool");
            std::ifstream in(record);
            std::getline(in, run.output);
            if (!run.output.empty()) run.output += "\n";
        } else {
            run = RunTool({ToolPath("hdiutil", "/usr/bin/hdiutil")});
        }
        lumaris::platform::testhooks::SetAfterProgramOpened(nullptr);
        ::setenv("PATH", keptPath.c_str(), 1);
        EXPECT_EQ(run.output, row.output);
        EXPECT_EQ(run.started, *row.output != '\0') << run.why;
        EXPECT_NE(run.why.find(row.why), std::string::npos) << run.why;
        if (!run.started) EXPECT_NE(run.why.find(row.tool), std::string::npos) << run.why;
    }
}

// A script's "#!" line names its interpreter: that is opened by the walks as the script was (as the
// person it runs as), never followed by name. Another user's interpreter, one in a folder every user
// may write and a relative one are refused with why; a sound script runs with its own arguments, an
// interpreter's one argument and a script as interpreter included.
TEST(RunTool, StartsAScriptsInterpreterOnlyAsTheWalksCheckedIt) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: another user's interpreter, a person's start";
    lumaris::testing::ProfileScope profile;
    const std::string base = profile.Dir();
    ASSERT_EQ(::chmod(base.c_str(), 0755), 0);
    auto folder = [&](const std::string& name, mode_t mode, uid_t owner) { return Folder(base, name, mode, owner); };
    auto write = [](const std::string& path, const std::string& text, uid_t owner) {
        std::ofstream(path) << text;
        EXPECT_EQ(::chown(path.c_str(), owner, owner), 0);
        EXPECT_EQ(::chmod(path.c_str(), 0755), 0);
    };
    const uid_t other = 2001;
    const std::string roots = folder("roots", 0755, 0);
    const std::string theirs = folder("theirs", 0755, other);
    const std::string open = folder("open", 0777, 0);
    const std::string records = folder("records", 0777, 0);
    // What an interpreter that must not run says, also into $RECORD (a person's run has no output).
    const std::string planted = "#!/bin/sh\necho planted\n[ -z \"$RECORD\" ] || echo planted > \"$RECORD\"\n";
    write(theirs + "/evil", planted, other);
    write(open + "/evil", planted, 0);
    write(roots + "/relay", "#!/bin/sh\nexec /bin/sh \"$@\"\n", 0);
    write(roots + "/relay-to-theirs", "#!" + theirs + "/evil\n", 0);
    // A sound script says whether it is read as itself ($0), with -e, and its arguments.
    const std::string script = roots + "/script";
    const std::string body =
        "case $- in *e*) e=-e;; *) e=;; esac\n"
        "[ \"$0\" -ef " + script + " ] && s=itself || s=\"$0\"\n"
        "echo \"$e $s $# $1|$2\"\n"
        "[ -z \"$RECORD\" ] || echo \"$e $s $# $1|$2\" > \"$RECORD\"\n";
    struct Row {
        const char* name;
        std::string line;  // the script's "#!" line
        bool forPerson;    // started for a person (SpawnForPerson), not run as a tool
        const char* output;  // empty: not started
        const char* why;
    };
    const Row rows[] = {
        {"an interpreter another user owns", "#!" + theirs + "/evil", false, "",
         "its interpreter ${theirs}/evil: a program of uid 2001's"},
        {"an interpreter in a folder every user may write", "#!" + open + "/evil", false, "",
         "every user (mode 0777, not sticky) may change"},
        {"a relative interpreter", "#!evil", false, "", "its interpreter evil: not an absolute path"},
        {"a script interpreter whose interpreter another user owns", "#!" + roots + "/relay-to-theirs", false, "",
         "relay-to-theirs: its interpreter ${theirs}/evil: a program of uid 2001's"},
        {"for a person: an interpreter another user owns", "#!" + theirs + "/evil", true, "",
         "its interpreter ${theirs}/evil: a program of uid 2001's"},
        {"control: #!/bin/sh", "#!/bin/sh", false, " itself 2 a|b c\n", ""},
        {"for a person, control: #!/bin/sh", "#!/bin/sh", true, " itself 2 a|b c\n", ""},
        {"control: an interpreter's argument", "#!/bin/sh -e", false, "-e itself 2 a|b c\n", ""},
        {"control: an interpreter's argument after blanks", "#! \t/usr/bin/env  sh \t", false, " itself 2 a|b c\n", ""},
        {"for a person, control: an interpreter's argument", "#!/bin/sh -e", true, "-e itself 2 a|b c\n", ""},
        {"control: a script as interpreter", "#!" + roots + "/relay", false, " itself 2 a|b c\n", ""},
    };
    int index = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        write(script, row.line + "\n" + body, 0);
        const std::string record = records + "/" + std::to_string(index++);
        lumaris::platform::ToolRun run;
        if (row.forPerson) {
            lumaris::platform::Person person{{2002, 2002, {}}, {"PATH=/usr/bin:/bin", "RECORD=" + record}};
            const auto child = lumaris::platform::SpawnForPerson({script, "a", "b c"}, &person);
            run.started = child.ok();
            run.why = child.ok() ? "" : lumaris::platform::SpawnFailureText(child);
            if (child.ok()) lumaris::testing::WaitForExit(child.pid, nullptr, "the person's script");
            std::ifstream in(record);
            std::getline(in, run.output);
            if (!run.output.empty()) run.output += "\n";
        } else {
            run = RunTool({script, "a", "b c"});
        }
        std::string why = row.why;
        if (const size_t at = why.find("${theirs}"); at != std::string::npos) why.replace(at, 9, theirs);
        EXPECT_EQ(run.output, row.output);
        EXPECT_EQ(run.started, *row.output != '\0') << run.why;
        EXPECT_NE(run.why.find(why), std::string::npos) << run.why;
        if (!run.started) EXPECT_NE(run.why.find(script + ": its interpreter "), std::string::npos) << run.why;
    }
}

// A "#!" line is read as the kernel reads it: one interpreter and at most one argument, blanks
// around them dropped, within the kernel's 256 bytes.
TEST(ScriptLine, IsReadAsTheKernelReadsIt) {
    struct Row {
        std::string head;
        bool script;
        const char* interpreter;
        const char* argument;  // nullptr: none
        const char* refusal;
    };
    const std::string longName = "#!/" + std::string(300, 'a');
    const std::string longArgument = "#!/bin/sh " + std::string(300, 'a');
    const Row rows[] = {
        {"\x7f" "ELF", false, "", nullptr, ""},
        {"#!/bin/sh\necho", true, "/bin/sh", nullptr, ""},
        {"#!/bin/sh", true, "/bin/sh", nullptr, ""},
        {"#! \t/usr/bin/env  sh -e \t\nx", true, "/usr/bin/env", "sh -e", ""},
        {"#!\n", true, "", nullptr, "names no interpreter"},
        {std::string("#!/bin/sh\0/tmp/x\n", 17), true, "", nullptr, "holds a NUL byte"},
        {longName, true, "", nullptr, "with no end to the interpreter's name"},
        {longArgument, true, "/bin/sh", "", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.head.substr(0, 40));
        const auto line = lumaris::platform::ParseScriptLine(row.head);
        EXPECT_EQ(line.script, row.script);
        EXPECT_EQ(line.interpreter, row.interpreter);
        if (row.argument == nullptr) {
            EXPECT_FALSE(line.argument.has_value());
        } else if (*row.argument != '\0') {
            EXPECT_EQ(line.argument.value_or("(none)"), row.argument);
        } else {
            // Cut where the kernel cuts it: 255 bytes of line in all.
            EXPECT_EQ(line.argument.value_or("").size(), 255u - 10u);
        }
        EXPECT_NE(line.refusal.find(row.refusal), std::string::npos) << line.refusal;
    }
}

TEST(SpawnProgram, ReportsWhyAProgramDidNotRun) {
    lumaris::testing::TempDir dir;
    auto folder = lumaris::platform::SpawnProgram({dir.Path()});
    EXPECT_EQ(folder.failure, lumaris::platform::SpawnFailure::CannotExecute);
    EXPECT_EQ(folder.error, EACCES);
    auto missing = lumaris::platform::SpawnProgram({dir / "missing"});
    EXPECT_EQ(missing.failure, lumaris::platform::SpawnFailure::CannotExecute);
    EXPECT_EQ(missing.error, ENOENT);
    auto empty = lumaris::platform::SpawnProgram({});
    EXPECT_FALSE(empty.ok());
}

// What a person's program was started with, as the probe recorded it; empty when it did not run.
std::string Recorded(const std::string& file) {
    lumaris::testing::WaitUntil([&] { return std::filesystem::exists(file); }, "the probe's record");
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string Limit(rlim_t value) {
    return value == RLIM_INFINITY ? std::string("inf") : std::to_string(value);
}

// What the probe records of the limits the program gets: the system's first process's, at most 1024
// open files, and none above this process's hard limits.
std::string SystemLimits() {
    std::string out = "limits";
    const std::pair<const char*, __rlimit_resource> kinds[] = {
        {"fsize", RLIMIT_FSIZE}, {"nofile", RLIMIT_NOFILE}, {"rtprio", RLIMIT_RTPRIO}};
    for (const auto& [name, resource] : kinds) {
        rlimit system{}, own{};
        EXPECT_EQ(::prlimit(1, resource, nullptr, &system), 0);
        EXPECT_EQ(::getrlimit(resource, &own), 0);
        if (resource == RLIMIT_NOFILE) system.rlim_cur = std::min<rlim_t>(system.rlim_cur, 1024);
        const rlim_t hard = std::min(system.rlim_max, own.rlim_max);
        out += std::string(" ") + name + " " +
               Limit(resource == RLIMIT_RTPRIO ? hard : std::min(system.rlim_cur, hard));
    }
    return out + "\n";
}

// The CPUs a set holds, as the probe records them ("cpus 0,1,...").
std::string Cpus(const cpu_set_t& cpus) {
    std::string out = "cpus";
    const char* separator = " ";
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (!CPU_ISSET(cpu, &cpus)) continue;
        out += separator + std::to_string(cpu);
        separator = ",";
    }
    return out;
}

std::string OomScore() {
    std::ifstream in("/proc/self/oom_score_adj");
    std::string value;
    in >> value;
    return value;
}

// In a fork of the test: why the program was not started goes to the file `why`, and the fork ends
// with 3.
[[noreturn]] void NotStarted(const lumaris::platform::Spawned& child, const std::string& why) {
    const std::string text = lumaris::platform::SpawnFailureText(child);
    const int fd = ::open(why.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) {
        (void)!::write(fd, text.data(), text.size());
        ::close(fd);
    }
    ::_exit(3);
}

std::string WhyNotStarted(const std::string& why) {
    return std::filesystem::exists(why) ? Recorded(why) : std::string("not said");
}

bool SetOomScore(const std::string& value) {
    std::ofstream out("/proc/self/oom_score_adj");
    out << value;
    out.flush();
    return static_cast<bool>(out);
}

// As root with root's umask 000, another working folder, standard streams on a root-only file, a
// root-only descriptor without close-on-exec, a session keyring holding a key, a raised nice value
// changed limits, a real-time scheduling policy and I/O class, no address randomisation, one CPU and a
// raised out-of-memory score, the person's program still starts as a fresh login session's does.
TEST(SpawnForPerson, StartsAsAFreshLoginSessionsProgram) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the child's ids can only be changed by root";
    lumaris::testing::TempDir dir;
    ::chmod(dir.Path().c_str(), 0755);
    const std::string out = dir / "out";
    std::filesystem::create_directories(out);
    ASSERT_EQ(::chown(out.c_str(), 1234, 2345), 0);
    // Root's session keyring with a secret in it.
    ASSERT_GE(::syscall(SYS_keyctl, KEYCTL_JOIN_SESSION_KEYRING, "lumaris-spawn-test"), 0) << errno;
    const char secretKey[] = "root's secret";
    const long key = ::syscall(SYS_add_key, "user", "lumaris-spawn-test", secretKey, sizeof secretKey,
                               KEY_SPEC_SESSION_KEYRING);
    ASSERT_GE(key, 0) << errno;
    // Root's nice value raised, its file size limit lowered, its open files raised to the hard limit
    // and a real-time priority allowed (when root may raise that limit).
    errno = 0;
    const int earlierNice = ::getpriority(PRIO_PROCESS, 0);
    ASSERT_EQ(::setpriority(PRIO_PROCESS, 0, 7), 0);
    rlimit earlierSize{}, earlierFiles{}, earlierPriority{};
    ::getrlimit(RLIMIT_FSIZE, &earlierSize);
    ::getrlimit(RLIMIT_NOFILE, &earlierFiles);
    ::getrlimit(RLIMIT_RTPRIO, &earlierPriority);
    const rlimit smallFiles{4096, earlierSize.rlim_max};
    const rlimit manyFiles{earlierFiles.rlim_max, earlierFiles.rlim_max};
    const rlimit realTime{50, 50};
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &smallFiles), 0);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &manyFiles), 0);
    ::setrlimit(RLIMIT_RTPRIO, &realTime);
    const std::string limits = SystemLimits();
    // Root's scheduling: real-time policy (where this machine allows it) and I/O class, no address
    // randomisation, only one CPU and a raised out-of-memory score.
    cpu_set_t systemCpus, earlierCpus, oneCpu;
    CPU_ZERO(&systemCpus);
    ASSERT_EQ(::sched_getaffinity(1, sizeof systemCpus, &systemCpus), 0);
    ASSERT_EQ(::sched_getaffinity(0, sizeof earlierCpus, &earlierCpus), 0);
    CPU_ZERO(&oneCpu);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (!CPU_ISSET(cpu, &earlierCpus)) continue;
        CPU_SET(cpu, &oneCpu);
        break;
    }
    const std::string earlierOom = OomScore();
    const long earlierIo = ::syscall(SYS_ioprio_get, IOPRIO_WHO_PROCESS, 0);
    const int earlierPersonality = ::personality(0xffffffff);
    ASSERT_EQ(::sched_setaffinity(0, sizeof oneCpu, &oneCpu), 0) << errno;
    ASSERT_TRUE(SetOomScore("500"));
    ASSERT_EQ(::syscall(SYS_ioprio_set, IOPRIO_WHO_PROCESS, 0, IOPRIO_PRIO_VALUE(IOPRIO_CLASS_RT, 4)), 0) << errno;
    ASSERT_GE(::personality(static_cast<unsigned long>(PER_LINUX) | ADDR_NO_RANDOMIZE), 0) << errno;
    const sched_param realTimePriority{1};
    if (::sched_setscheduler(0, SCHED_FIFO, &realTimePriority) != 0)
        std::cout << "[ NOTE     ] SCHED_FIFO not permitted here (" << std::strerror(errno)
                  << "): the real-time policy is not tried\n";
    const int secret = ::open((dir / "secret").c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(secret, 0);
    int saved[3];
    for (int fd = 0; fd < 3; ++fd)
        saved[fd] = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    lumaris::platform::Person person;
    person.identity = {1234, 2345, {3456, 4567}};
    person.environment = {"HOME=/home/pat", "PATH=/usr/bin:/bin"};
    const mode_t umask = ::umask(0);
    const std::string folder = std::filesystem::current_path();
    std::filesystem::current_path(dir.Path());
    for (int fd = 0; fd < 3; ++fd)
        ::dup2(secret, fd);
    // Root's blocked and ignored signals (as nohup or a shell leaves them).
    sigset_t blocked, earlierMask;
    ::sigemptyset(&blocked);
    ::sigaddset(&blocked, SIGUSR1);
    ::pthread_sigmask(SIG_BLOCK, &blocked, &earlierMask);
    struct sigaction ignore {
    }, earlierHangUp{};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGHUP, &ignore, &earlierHangUp);
    auto child = lumaris::platform::SpawnForPerson(
        {lumaris::testing::PersonProbe(), out + "/record", "--key=" + std::to_string(key), "--limits",
         "--scheduling"},
        &person);
    const sched_param normalPriority{0};
    ::sched_setscheduler(0, SCHED_OTHER, &normalPriority);
    ::personality(static_cast<unsigned long>(earlierPersonality));
    ::syscall(SYS_ioprio_set, IOPRIO_WHO_PROCESS, 0, earlierIo);
    SetOomScore(earlierOom);
    ::sched_setaffinity(0, sizeof earlierCpus, &earlierCpus);
    ::setrlimit(RLIMIT_RTPRIO, &earlierPriority);
    ::setrlimit(RLIMIT_NOFILE, &earlierFiles);
    ::setrlimit(RLIMIT_FSIZE, &earlierSize);
    ::setpriority(PRIO_PROCESS, 0, earlierNice);
    ::sigaction(SIGHUP, &earlierHangUp, nullptr);
    ::pthread_sigmask(SIG_SETMASK, &earlierMask, nullptr);
    for (int fd = 0; fd < 3; ++fd) {
        if (saved[fd] >= 0) ::dup2(saved[fd], fd);
        if (saved[fd] >= 0) ::close(saved[fd]);
    }
    std::filesystem::current_path(folder);
    ::umask(umask);
    ::close(secret);
    ASSERT_TRUE(child.ok()) << child.error;
    int status = 0;
    lumaris::testing::WaitForExit(child.pid, &status, "the probe");
    ::syscall(SYS_keyctl, KEYCTL_UNLINK, key, KEY_SPEC_SESSION_KEYRING);
    EXPECT_EQ(Recorded(out + "/record"),
              "ids 1234 2345\ngroups 3456 4567\nhome /home/pat\nsession own\nterminal none\n"
              "fd 0 /dev/null\nfd 1 /dev/null\nfd 2 /dev/null\numask 0022\n"
              "signals blocked 0000000000000000 ignored 0000000000000000\nfolder /\n"
              "keyring empty\nnice 0\nlocale none\nkey refused\n" +
                  limits + "policy other io besteffort personality 0 " + Cpus(systemCpus) + " oom 0\n");
}

// A fork of this process, as root with CAP_NET_RAW inheritable and ambient, SECBIT_NOROOT (which
// keeps set-user-ID programs from their capabilities), a long timer slack and transparent huge
// pages turned off, starts the person's program, a copy of it whose file grants CAP_NET_RAW from
// the inheritable set, and the program for root as the person: none gets any of them.
TEST(SpawnForPerson, LeavesRootsCapabilitiesAndProcessSettingsBehind) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the child's ids can only be changed by root";
    lumaris::testing::TempDir dir;
    ::chmod(dir.Path().c_str(), 0755);
    const std::string out = dir / "out";
    std::filesystem::create_directories(out);
    ASSERT_EQ(::chown(out.c_str(), 1234, 2345), 0);
    std::string systemSlack;
    std::ifstream("/proc/1/timerslack_ns") >> systemSlack;
    ASSERT_FALSE(systemSlack.empty());
    ASSERT_NE(systemSlack, "777777");
    lumaris::platform::Person person;
    person.identity = {1234, 2345, {}};
    person.environment = {"HOME=/home/pat"};
    // The copy: CAP_NET_RAW inheritable and effective, none permitted (setcap cap_net_raw+ei).
    const std::string granted = dir / "granted_probe";
    std::filesystem::copy_file(lumaris::testing::PersonProbe(), granted);
    ASSERT_EQ(::chmod(granted.c_str(), 0755), 0);
    vfs_cap_data fileCaps{};
    fileCaps.magic_etc = VFS_CAP_REVISION_2 | VFS_CAP_FLAGS_EFFECTIVE;
    fileCaps.data[CAP_TO_INDEX(CAP_NET_RAW)].inheritable = CAP_TO_MASK(CAP_NET_RAW);
    if (::setxattr(granted.c_str(), "security.capability", &fileCaps, XATTR_CAPS_SZ_2, 0) != 0)
        GTEST_SKIP() << "no file capabilities here: " << std::strerror(errno);
    const pid_t root = ::fork();
    ASSERT_GE(root, 0) << errno;
    if (root == 0) {
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct caps[_LINUX_CAPABILITY_U32S_3] = {};
        if (::syscall(SYS_capget, &header, caps) != 0) ::_exit(2);
        caps[CAP_TO_INDEX(CAP_NET_RAW)].inheritable |= CAP_TO_MASK(CAP_NET_RAW);
        if (::syscall(SYS_capset, &header, caps) != 0 ||
            ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, CAP_NET_RAW, 0, 0) != 0 ||
            ::prctl(PR_SET_SECUREBITS, SECBIT_NOROOT, 0, 0, 0) != 0 ||
            ::prctl(PR_SET_TIMERSLACK, 777777, 0, 0, 0) != 0 || ::prctl(PR_SET_THP_DISABLE, 1, 0, 0, 0) != 0)
            ::_exit(2);
        lumaris::platform::Person rootPerson;
        rootPerson.identity = {0, 0, {}};
        rootPerson.environment = person.environment;
        const std::tuple<std::string, std::string, const lumaris::platform::Person*> runs[] = {
            {lumaris::testing::PersonProbe(), "/record", &person},
            {granted, "/granted", &person},
            {lumaris::testing::PersonProbe(), "/root", &rootPerson}};
        for (const auto& [program, record, as] : runs) {
            auto child = lumaris::platform::SpawnForPerson({program, out + record, "--state"}, as);
            if (!child.ok()) NotStarted(child, dir / "why");
            int status = 0;
            if (!lumaris::testing::WaitForExitQuietly(child.pid, &status) || status != 0) ::_exit(4);
        }
        ::_exit(0);
    }
    int status = 0;
    lumaris::testing::WaitForExit(root, &status, "root's fork");
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_NE(WEXITSTATUS(status), 2) << "root's state could not be set";
    ASSERT_EQ(WEXITSTATUS(status), 0) << "3: not started (" << WhyNotStarted(dir / "why") << "), 4: the probe failed";
    const std::string record = Recorded(out + "/record");
    const std::string grantedRecord = Recorded(out + "/granted");
    const std::string rootRecord = Recorded(out + "/root");
    const std::string noCaps =
        "\ncaps inh 0000000000000000 prm 0000000000000000 eff 0000000000000000 amb 0000000000000000 ";
    struct Row {
        const char* name;
        const std::string& record;
        std::string line;
    };
    const Row rows[] = {
        {"no capability", record, noCaps},
        {"no capability from a file's inheritable ones", grantedRecord, noCaps},
        {"root as the person: none inheritable", rootRecord, "\ncaps inh 0000000000000000 "},
        {"root as the person: none ambient", rootRecord, " amb 0000000000000000 "},
        {"no secure bits", record, " securebits 0\n"},
        {"the first process's timer slack", record, "\ntimerslack " + systemSlack + " "},
        {"transparent huge pages allowed", record, " thp on\n"},
    };
    for (const Row& row : rows)
        EXPECT_NE(row.record.find(row.line), std::string::npos) << row.name << "\n" << row.record;
}

// Root without an audit login id (a service's) gives the person's program the person's uid as its
// login id, which the program cannot make root's; root with one (a login's) hands that on.
TEST(SpawnForPerson, GivesThePersonsLoginIdWhereRootHasNone) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the child's ids can only be changed by root";
    std::string own;
    std::ifstream("/proc/self/loginuid") >> own;
    if (own.empty()) GTEST_SKIP() << "this kernel keeps no audit login ids";
    if (own != "4294967295") GTEST_SKIP() << "this process has a login id (" << own << "): none can be unset";
    lumaris::testing::TempDir dir;
    ::chmod(dir.Path().c_str(), 0755);
    const std::string out = dir / "out";
    std::filesystem::create_directories(out);
    ASSERT_EQ(::chown(out.c_str(), 1234, 2345), 0);
    lumaris::platform::Person person;
    person.identity = {1234, 2345, {}};
    person.environment = {"HOME=/home/pat"};
    struct Row {
        const char* name;
        const char* rootsLoginId;  // nullptr: unset
        const char* expected;
    };
    const Row rows[] = {
        {"root without a login id", nullptr, "loginuid 1234 root refused"},
        {"root with a login id", "4321", "loginuid 4321 root refused"},
    };
    int index = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string record = out + "/record" + std::to_string(index++);
        // In a fork, so that this process's own id stays unset.
        const pid_t root = ::fork();
        ASSERT_GE(root, 0) << errno;
        if (root == 0) {
            if (row.rootsLoginId) {
                const int fd = ::open("/proc/self/loginuid", O_WRONLY | O_CLOEXEC);
                if (fd < 0 || ::write(fd, row.rootsLoginId, std::strlen(row.rootsLoginId)) < 0) ::_exit(2);
                ::close(fd);
            }
            auto child = lumaris::platform::SpawnForPerson(
                {lumaris::testing::PersonProbe(), record, "--login"}, &person);
            if (!child.ok()) NotStarted(child, dir / "why");
            int status = 0;
            if (!lumaris::testing::WaitForExitQuietly(child.pid, &status) || status != 0) ::_exit(4);
            ::_exit(0);
        }
        int status = 0;
        lumaris::testing::WaitForExit(root, &status, "root's fork");
        ASSERT_TRUE(WIFEXITED(status));
        ASSERT_EQ(WEXITSTATUS(status), 0)
            << "2: root's login id not set, 3: not started (" << WhyNotStarted(dir / "why") << "), 4: the probe failed";
        const std::string recorded = Recorded(record);
        EXPECT_NE(recorded.find(std::string("\n") + row.expected + "\n"), std::string::npos) << recorded;
    }
}

namespace {

// Where the starting child writes its pid (set before the spawn; the child only reads it).
char g_startingPidFile[4096];

// In the child, once it has the person's ids: records its pid.
void RecordPid() {
    char digits[24];
    char* end = digits + sizeof digits;
    char* p = end;
    for (pid_t pid = ::getpid(); pid > 0; pid /= 10)
        *--p = static_cast<char>('0' + pid % 10);
    const int fd = ::open(g_startingPidFile, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) {
        (void)!::write(fd, p, static_cast<size_t>(end - p));
        ::close(fd);
    }
}

// As the person could do once the child has the person's ids: it stops.
void StopAsThePersonCould() {
    RecordPid();
    ::raise(SIGSTOP);
}

// Waits there until a tracer (the test's) takes it, or until it is killed.
void WaitForATracer() {
    RecordPid();
    for (;;)
        ::pause();
}

// A slow but honest start: asleep for a while, then on to the program.
void StartSlowly() {
    RecordPid();
    timespec rest{0, 300 * 1000 * 1000};
    while (::nanosleep(&rest, &rest) != 0 && errno == EINTR) {
    }
}

// Whether the starting child pid is seen traced (else stopped), or is gone.
bool SeenHeld(pid_t pid, bool traced) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    bool any = false;
    while (std::getline(status, line)) {
        any = true;
        const std::string_view field = traced ? "TracerPid:" : "State:";
        if (line.rfind(field, 0) != 0) continue;
        const size_t at = line.find_first_not_of(" \t", field.size());
        if (at == std::string::npos) return false;
        // Traced: a tracer's pid; stopped: stopped, traced-stopped, or ended.
        return traced ? line[at] != '0' : std::string_view("TtZX").find(line[at]) != std::string_view::npos;
    }
    return !any;
}

// A process of root's that traces pid (which stops it) and holds it until its end.
pid_t TraceAndHold(pid_t pid) {
    const pid_t tracer = ::fork();
    if (tracer != 0) return tracer;
    if (::ptrace(PTRACE_ATTACH, pid, nullptr, nullptr) != 0) ::_exit(1);
    for (;;) {
        int status = 0;
        const pid_t done = ::waitpid(pid, &status, __WALL);
        if (done < 0 && errno == EINTR) continue;
        if (done < 0 || WIFEXITED(status) || WIFSIGNALED(status)) ::_exit(0);
    }
}

}  // namespace

// Between the id change and the program's start the child is stopped or traced (as its person could),
// or only slow: a stopped or traced child is given up at once, said so, killed and collected; the
// slow one starts.
TEST(SpawnForPerson, GivesUpAChildStoppedOrTracedWhileItStartsButWaitsForASlowOne) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the child's ids can only be changed by root";
    using lumaris::platform::StartGivenUp;
    lumaris::testing::TempDir dir;
    ::chmod(dir.Path().c_str(), 0755);
    lumaris::platform::Person person;
    person.identity = {1234, 2345, {}};
    person.environment = {"HOME=/home/pat"};
    struct Row {
        const char* name;
        void (*hook)();
        bool traced;
        StartGivenUp givenUp;
        const char* said;
    };
    const Row rows[] = {
        {"stopped", &StopAsThePersonCould, false, StartGivenUp::Stopped, "stopped while it started"},
        {"traced", &WaitForATracer, true, StartGivenUp::Traced, "traced while it started"},
        {"slow", &StartSlowly, false, StartGivenUp::No, "started"},
    };
    int index = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string out = dir / ("out" + std::to_string(index++));
        std::filesystem::create_directories(out);
        ASSERT_EQ(::chown(out.c_str(), 1234, 2345), 0);
        const std::string pidFile = out + "/pid";
        std::snprintf(g_startingPidFile, sizeof g_startingPidFile, "%s", pidFile.c_str());
        lumaris::platform::testhooks::SetAfterIdsTaken(row.hook);
        std::packaged_task<lumaris::platform::Spawned()> start([&] {
            return lumaris::platform::SpawnForPerson({lumaris::testing::PersonProbe(), out + "/record"}, &person);
        });
        auto started = start.get_future();
        std::thread starter(std::move(start));
        const bool reached = lumaris::testing::WaitUntilQuietly(
            [&] { return std::filesystem::exists(pidFile) && !Recorded(pidFile).empty(); });
        const pid_t starting = reached ? static_cast<pid_t>(std::stol(Recorded(pidFile))) : -1;
        const pid_t tracer = row.traced && starting > 0 ? TraceAndHold(starting) : -1;
        // A slow start may take long on a loaded machine; giving up a held child may not: that wait
        // is bounded from the moment the child is seen stopped or traced.
        const auto returnedWithin = [&](std::chrono::milliseconds bound) {
            return started.wait_for(bound) == std::future_status::ready;
        };
        bool seenHeld = true;
        if (row.givenUp != StartGivenUp::No && starting > 0)
            seenHeld = lumaris::testing::WaitUntilQuietly(
                [&] { return returnedWithin(std::chrono::milliseconds(0)) || SeenHeld(starting, row.traced); });
        const auto bound = row.givenUp == StartGivenUp::No || !seenHeld ? lumaris::testing::kWaitBound
                                                                        : lumaris::testing::kPromptBound;
        const bool returned = returnedWithin(bound);
        lumaris::platform::testhooks::SetAfterIdsTaken(nullptr);
        if (!returned && starting > 0) ::kill(starting, SIGKILL);  // lets the start return, to end the test
        starter.join();
        const auto child = started.get();
        if (tracer > 0) {
            int status = 0;
            lumaris::testing::WaitForExit(tracer, &status, "the tracer");
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the tracer could not trace";
        }
        ASSERT_GT(starting, 0) << "the child did not reach the hook";
        EXPECT_TRUE(seenHeld) << "the child was never seen " << row.name;
        EXPECT_TRUE(returned) << "the start waited on its " << row.name << " child for " << bound.count()
                              << " ms and did not return";
        EXPECT_EQ(child.givenUp, row.givenUp);
        EXPECT_EQ(lumaris::platform::SpawnFailureText(child), row.said);
        if (row.givenUp == StartGivenUp::No) {
            ASSERT_TRUE(child.ok()) << lumaris::platform::SpawnFailureText(child);
            int status = 0;
            lumaris::testing::WaitForExit(child.pid, &status, "the probe");
            EXPECT_TRUE(std::filesystem::exists(out + "/record"));
            continue;
        }
        EXPECT_EQ(child.failure, lumaris::platform::SpawnFailure::CannotCreate);
        EXPECT_EQ(child.error, ECANCELED);
        EXPECT_EQ(child.pid, -1);
        if (child.ok()) lumaris::testing::WaitForExit(child.pid, nullptr, "the probe");
        // Gone, not left stopped nor a zombie.
        lumaris::testing::WaitUntil([&] { return ::kill(starting, 0) != 0 && errno == ESRCH; }, "the child's end");
        EXPECT_FALSE(std::filesystem::exists(out + "/record"));
    }
}

namespace {
// As the person could do once the child has the person's ids: it is killed before the program.
void KillAsThePersonCould() {
    RecordPid();
    ::raise(SIGKILL);
}
}  // namespace

// A child that ends before its program (the person killed it) did not start it: the start says so
// and names no process.
TEST(SpawnForPerson, AChildKilledBeforeItsProgramIsNotStarted) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the child's ids can only be changed by root";
    lumaris::testing::TempDir dir;
    ::chmod(dir.Path().c_str(), 0755);
    lumaris::platform::Person person;
    person.identity = {1234, 2345, {}};
    person.environment = {"HOME=/home/pat"};
    const std::string out = dir / "out";
    std::filesystem::create_directories(out);
    ASSERT_EQ(::chown(out.c_str(), 1234, 2345), 0);
    std::snprintf(g_startingPidFile, sizeof g_startingPidFile, "%s", (out + "/pid").c_str());
    lumaris::platform::testhooks::SetAfterIdsTaken(&KillAsThePersonCould);
    const auto child = lumaris::platform::SpawnForPerson({lumaris::testing::PersonProbe(), out + "/record"}, &person);
    lumaris::platform::testhooks::SetAfterIdsTaken(nullptr);
    ASSERT_TRUE(std::filesystem::exists(out + "/pid")) << "the child did not reach the hook";
    EXPECT_FALSE(std::filesystem::exists(out + "/record"));
    EXPECT_FALSE(child.ok()) << "said: " << lumaris::platform::SpawnFailureText(child);
    EXPECT_EQ(child.pid, -1);
    if (child.pid > 0) lumaris::testing::WaitForExit(child.pid, nullptr, "the child");
}

TEST(SpawnForPerson, RunsNothingWhenItCannotStartAsThePerson) {
    lumaris::testing::TempDir dir;
    const std::string marker = dir / "marker";
    lumaris::platform::Person person;
    // Root cannot take the id -1 (the kernel reads it as "unchanged"); others cannot change users.
    person.identity.uid = ::geteuid() == 0 ? static_cast<uid_t>(-1) : ::getuid() + 1;
    person.identity.gid = ::getgid();
    lumaris::platform::Person self;
    self.identity = {::getuid(), ::getgid(), {}};
    struct Row {
        const char* name;
        const lumaris::platform::Person* person;
        bool keepOutput;
        bool rootOnly;
        lumaris::platform::SpawnFailure failure;
    };
    const Row rows[] = {
        {"ids it cannot take", &person, false, false, lumaris::platform::SpawnFailure::CannotTakeIds},
        {"root without a person", nullptr, false, true, lumaris::platform::SpawnFailure::CannotTakeIds},
        {"root keeping its output", nullptr, true, true, lumaris::platform::SpawnFailure::CannotTakeIds},
        {"a person keeping this process's output", &self, true, false,
         lumaris::platform::SpawnFailure::CannotCreate},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.rootOnly && ::geteuid() != 0) continue;
        auto child =
            lumaris::platform::SpawnForPerson({"/usr/bin/touch", marker}, row.person, row.keepOutput);
        EXPECT_EQ(child.failure, row.failure);
        EXPECT_EQ(child.pid, -1);
        if (child.ok()) lumaris::testing::WaitForExit(child.pid, nullptr, "the marker's program");
        EXPECT_FALSE(std::filesystem::exists(marker));
    }
}

// Not root: this process's own user, environment, folder and umask, in a session of its own.
TEST(SpawnForPerson, WithoutAPersonKeepsThisProcesssOwn) {
    if (::getuid() == 0 || ::geteuid() == 0) GTEST_SKIP() << "root starts nothing without a person";
    lumaris::testing::TempDir dir;
    const mode_t umask = ::umask(077);
    ::setenv("LUMARIS_SPAWN_PROBE", "kept", 1);
    auto child = lumaris::platform::SpawnForPerson({"/bin/sh", "-c",
                                                    "{ umask; [ \"$(cut -d' ' -f6 /proc/$$/stat)\" = $$ ] && "
                                                    "echo own; echo \"$LUMARIS_SPAWN_PROBE\"; } > \"$0\"",
                                                    dir / "record"},
                                                   nullptr);
    ::unsetenv("LUMARIS_SPAWN_PROBE");
    ::umask(umask);
    ASSERT_TRUE(child.ok()) << child.error;
    int status = 0;
    lumaris::testing::WaitForExit(child.pid, &status, "the shell");
    EXPECT_EQ(Recorded(dir / "record"), "0077\nown\nkept\n");
}

TEST(RunForStreams, KeepsTheStreamsApartAndDrainsBoth) {
    // Four megabytes on standard error before standard output: a reader of one pipe at a time would
    // stall with the program.
    auto run = lumaris::platform::RunForStreams(
        {"/bin/sh", "-c", "head -c 4194304 /dev/zero >&2; printf out; printf more >&2; exit 5"});
    EXPECT_TRUE(run.started);
    EXPECT_EQ(run.exitStatus, 5);
    EXPECT_EQ(run.output, "out");
    EXPECT_EQ(run.errors.size(), 4194304u + 4);
    EXPECT_EQ(run.errors.substr(run.errors.size() - 4), "more");
    EXPECT_FALSE(lumaris::platform::RunForStreams({"/nonexistent/tool"}).started);
}

TEST(RunForStreams, InheritsNoDescriptorAndReadsNothing) {
    // An inheritable descriptor of this process stays out of the child.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    auto run = lumaris::platform::RunForStreams(
        {"/bin/sh", "-c", "ls /proc/self/fd | sort -n | tr '\\n' ' '; readlink /proc/self/fd/0; cat"});
    ::close(fds[0]);
    ::close(fds[1]);
    // sh's own descriptors: 0, 1, 2 and the one ls reads the folder through.
    EXPECT_EQ(run.output, "0 1 2 3 /dev/null\n");
}

TEST(SpawnProgram, StartsInTheWorkingFolder) {
    lumaris::testing::TempDir dir;
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    lumaris::platform::SpawnOptions options;
    options.outputFd = fds[1];
    options.workingFolder = dir.Path();
    auto child = lumaris::platform::SpawnProgram({"/bin/pwd"}, options);
    ::close(fds[1]);
    ASSERT_TRUE(child.ok());
    const std::string out = ReadToEnd(fds[0], "the output of pwd in the working folder");
    ::close(fds[0]);
    int status = 0;
    lumaris::platform::WaitForProgram(child.pid, status);
    EXPECT_EQ(out, dir.Path() + "\n");
}

// The program started from an open file is that file: what is put at its name after it was opened
// does not run, a script ("#!") still runs through its interpreter, and a binary gets no descriptor of
// its own file. So for this process's own programs and for a person's.
TEST(SpawnProgram, StartsTheOpenFileWhateverIsAtItsNameSince) {
    lumaris::testing::TempDir dir;
    ::chmod(dir.Path().c_str(), 0755);
    const std::string out = dir / "out";
    std::filesystem::create_directories(out);
    ::chmod(out.c_str(), 0777);
    const auto executable = std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                            std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                            std::filesystem::perms::others_exec;
    // Whatever it is given, the file put at the name writes "swapped" into its last argument.
    const std::string swapped = dir / "swapped";
    {
        std::ofstream(swapped) << "#!/bin/sh\nfor last; do :; done; echo swapped > \"$last\"\n";
    }
    std::filesystem::permissions(swapped, executable);
    lumaris::platform::Person person;
    person.identity = {1234, 2345, {}};
    person.environment = {"PATH=/usr/bin:/bin"};
    struct Row {
        const char* name;
        bool script;
        bool forPerson;
        std::string expected;
    };
    const std::string self = std::to_string(::geteuid());
    const Row rows[] = {
        {"a binary", false, false, "opened " + self + "\nown 0\n"},
        {"a script", true, false, "opened " + self + "\n"},
        {"a binary for a person", false, true, "opened 1234\nown 0\n"},
        {"a script for a person", true, true, "opened 1234\n"},
    };
    int index = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.forPerson && ::geteuid() != 0) continue;
        const std::string program = dir / ("opened-program-" + std::to_string(index));
        const std::string record = out + "/" + std::to_string(index++);
        std::vector<std::string> argv{program};
        if (row.script) {
            std::ofstream(program) << "#!/bin/sh\necho \"opened $(id -u)\" > \"$1\"\n";
            argv.push_back(record);
        } else {
            std::filesystem::copy_file("/usr/bin/dash", program);
            // How many of its descriptors name its own file (by the name it was opened at).
            argv.insert(argv.end(), {"-c",
                                     "{ echo \"opened $(id -u)\"; echo \"own $(ls -l /proc/$$/fd/ | grep -c "
                                     "opened-program)\"; } > \"$1\"",
                                     "sh", record});
        }
        std::filesystem::permissions(program, executable);
        const int fd = ::open(program.c_str(), O_PATH | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        std::filesystem::copy_file(swapped, program + ".new");
        std::filesystem::rename(program + ".new", program);
        lumaris::platform::Spawned child;
        if (row.forPerson) {
            child = lumaris::platform::SpawnForPerson(argv, &person, false, {}, fd);
        } else {
            lumaris::platform::SpawnOptions options;
            options.programFd = fd;
            options.stdinFromNull = true;
            child = lumaris::platform::SpawnProgram(argv, options);
        }
        ::close(fd);
        ASSERT_TRUE(child.ok()) << lumaris::platform::SpawnFailureText(child);
        int status = 0;
        lumaris::testing::WaitForExit(child.pid, &status, "the opened program");
        EXPECT_EQ(Recorded(record), row.expected);
    }
}
