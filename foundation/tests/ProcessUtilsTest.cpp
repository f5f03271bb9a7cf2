/*
 * Runs ProcessUtils and OOBEUtils against real child processes, files and environment variables:
 * launching as the caller or as the console user, listing, killing by name, opening bundles and
 * finding them by identifier. A typical case builds a throwaway folder, puts a copied program or a
 * shell script in it, makes the call, and then judges the outcome by what the child left behind: a
 * file it wrote, its exit status, the signal that ended it, or the lines captured from the log.
 * The scope that names the console user and the log capture are set up before the call they are to
 * affect. Several cases change process-wide state such as environment variables, the wait bound or
 * the hook run after a program is opened, and undo it afterwards so that later cases do not
 * inherit it. Cases that need other users' ids skip themselves unless they run as root.
 */
#include "foundation/ProcessUtils.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <json/value.h>
#include <pwd.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/plist/Plist.h"
#include "platform/process/ProcessTable.h"
#include "platform/process/Spawn.h"
#include "testing/support/ChildWait.h"
#include "testing/support/LogCapture.h"
#include "testing/support/ProfileScope.h"
#include "testing/support/TesterAtConsole.h"
#include "testing/support/RunProcess.h"
#include "testing/support/TempDir.h"
#include "testing/support/ToolPaths.h"

namespace fs = std::filesystem;
using lumaris::testing::LogCapture;
using lumaris::testing::ProfileScope;
using lumaris::testing::ReadFile;
using lumaris::testing::TempDir;
using lumaris::testing::WriteFile;

namespace {

// Sends what the process writes to its standard output into a file while the scope lives.
class StdoutToFile {
public:
    explicit StdoutToFile(const std::string& path) {
        // Text already buffered belongs to the old output. Without this flush it would be written
        // after the switch and land in the file.
        std::fflush(stdout);
        // The descriptor opened here closes on exec, but the copy that dup2 puts on descriptor 1
        // does not carry that flag, so a launched child still inherits the file as its standard
        // output.
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        // Keeps the original output alive under another number, because dup2 closes whatever
        // descriptor 1 referred to.
        saved_ = ::dup(1);
        ::dup2(fd, 1);
        ::close(fd);
    }
    // Flushes first, so that what the test program itself printed during the scope goes to the
    // file and not to the restored output.
    ~StdoutToFile() {
        std::fflush(stdout);
        ::dup2(saved_, 1);
        ::close(saved_);
    }

private:
    // A duplicate of the original standard output, owned by the scope and closed once it is back
    // on descriptor 1.
    int saved_;
};

// Polls 400 times at 25 ms, so it gives up after about 10 s. It tells that the name exists, not
// that its content is complete; the scripts of the OpenApplication test therefore write under a
// temporary name and rename.
bool WaitForFile(const std::string& path) {
    for (int i = 0; i < 400; ++i) {
        if (fs::exists(path)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
}

// Gives a system program a path and name of its own, so that a test can list it or kill it without
// touching other programs of the machine. The mode is set to 0755 outright, whatever the source or
// the umask had, so that other users can start the copy too.
void MakeExecutable(const std::string& path, const std::string& from) {
    fs::create_directories(fs::path(path).parent_path());
    fs::copy_file(from, path, fs::copy_options::overwrite_existing);
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
}

// The kernel starts /bin/sh with the script's path as its first operand, so inside the body $1 is
// the first argument of the launch. This differs from the "sh -c" launches elsewhere, where the
// argument after the script text becomes $0.
void MakeScript(const std::string& path, const std::string& body) {
    fs::create_directories(fs::path(path).parent_path());
    WriteFile(path, "#!/bin/sh\n" + body);
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
}

// The bundle is given by its folder path. Contents is created as needed, so a bundle with a plist
// and no executable can be made as well.
void WriteInfoPlist(const std::string& bundle, const Json::Value& info) {
    fs::create_directories(bundle + "/Contents");
    WriteFile(bundle + "/Contents/Info.plist", lumaris::platform::plist::Write(info));
}

// A program that sleeps, started and collected by the test itself.
class Sleeper {
public:
    // Started by its name (through a link, another user's program), as any program of the machine
    // may be: what is listed is the subject, not the start. -1 when its exec failed.
    explicit Sleeper(const std::string& executable, const lumaris::platform::Person* person = nullptr) {
        // Tells a successful exec from a failed one. Both ends close on exec, so a started program
        // leaves the parent reading 0 bytes, while a child whose exec returned writes one "x" and
        // the parent reads 1.
        int report[2];
        if (::pipe2(report, O_CLOEXEC) != 0) return;
        // A copy that must outlive the fork, since envp points into its strings. It is filled
        // before forking so that the child has nothing to allocate between fork and exec.
        std::vector<std::string> env = person ? person->environment : std::vector<std::string>{};
        std::vector<char*> envp;
        for (auto& e : env)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        // The argument is the sleeping time in seconds, which also bounds how long the program
        // lives should nobody end it. The list ends with a null pointer, as exec requires.
        char* const argv[] = {const_cast<char*>(executable.c_str()), const_cast<char*>("60"), nullptr};
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::close(report[0]);
            // The order matters: groups first, then the group id, then the user id. Once the user
            // id is no longer root's, the process may not change the other two. Setting the real,
            // effective and saved ids together leaves no way back.
            if (person) {
                const auto& id = person->identity;
                if (::setgroups(id.groups.size(), id.groups.data()) != 0 || ::setresgid(id.gid, id.gid, id.gid) != 0 ||
                    ::setresuid(id.uid, id.uid, id.uid) != 0)
                    ::_exit(127);
                ::execve(executable.c_str(), argv, envp.data());
            } else {
                ::execv(executable.c_str(), argv);
            }
            (void)!::write(report[1], "x", 1);
            ::_exit(127);
        }
        ::close(report[1]);
        char failed = 0;
        // Blocks until the child's exec closes the pipe or the child writes or exits, so when the
        // constructor returns the program has already replaced the forked copy of the test. A
        // listing made next sees the program's own name.
        const ssize_t n = pid > 0 ? ::read(report[0], &failed, 1) : -1;
        ::close(report[0]);
        // A byte read, or a read that failed, counts as not started. The child is collected here
        // so that no zombie stays, and pid_ keeps its -1.
        if (pid > 0 && n != 0) {
            int status = 0;
            ::waitpid(pid, &status, 0);
            return;
        }
        pid_ = pid;
    }
    ~Sleeper() {
        // The test for a positive pid is essential: kill with -1 would signal every process the
        // caller is allowed to signal.
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            Wait();
        }
    }
    pid_t Pid() const { return pid_; }
    // The signal that ended it (collecting it); 0 when it still runs. A program expected to end is
    // waited for up to 5 s, one expected to run is watched for 200 ms.
    int EndingSignal(bool expectEnd) {
        // The result -1 has two sources: nothing to watch (never started or already collected),
        // and a program that ended by exiting and not by a signal. Neither equals 0 or SIGKILL, so
        // a sleeper that failed to start cannot pass as one that survived or was killed.
        if (pid_ <= 0) return -1;
        const int polls = expectEnd ? 500 : 20;
        for (int i = 0; i < polls; ++i) {
            int status = 0;
            pid_t r = ::waitpid(pid_, &status, WNOHANG);
            if (r == pid_) {
                // Once collected, the number may be given to another process, so it is forgotten
                // before the destructor could signal it.
                pid_ = -1;
                return WIFSIGNALED(status) ? WTERMSIG(status) : -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return 0;
    }

private:
    void Wait() {
        int status;
        lumaris::platform::WaitForProgram(pid_, status);
        pid_ = -1;
    }
    // The child still to be collected; -1 before a successful start and after collection.
    pid_t pid_ = -1;
};

// The test program's pid keeps apart the programs of test runs going on side by side, which a kill
// by name would otherwise reach. With pid 4711, "lumaris-victim" becomes "lumaris-victim-4711".
// Within one run the same base gives the same name, so tests call this again instead of storing
// the result.
std::string Unique(const std::string& base) {
    return base + "-" + std::to_string(::getpid());
}

// ---- LaunchProcess -----------------------------------------------------------------------------

TEST(LaunchProcess, RefusesWhatCannotBeStarted) {
    TempDir dir;
    struct Row {
        std::string path;
        uint64_t errorCode;
        std::string line;
    };
    const Row rows[] = {
        {"", 1, "Inside LaunchProcess. Empty process path"},
        {dir / "missing", 2, "Inside LaunchProcess. Process does not exists at: " + dir / "missing"},
        {dir.Path(), 4, "launchedTaskWithLaunchPath failed with exception : Permission denied"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.path);
        LogCapture log;
        uint64_t errorCode = 0;
        int64_t exitStatus = -7;
        EXPECT_FALSE(ProcessUtils::LaunchProcess(row.path, {}, errorCode, true, exitStatus, false));
        EXPECT_EQ(errorCode, row.errorCode);
        EXPECT_TRUE(log.Has(row.line));
    }
}

// A launch counts as successful once the program ran to its end, whatever status it ended with. A
// program ended by a signal yields the bare signal number: "kill -9 $$" gives 9, not the 128 + 9 =
// 137 a shell would report.
TEST(LaunchProcess, WaitsForTheExitStatus) {
    struct Row {
        std::vector<std::string> args;
        int64_t status;
    };
    const Row rows[] = {
        {{"-c", "exit 0"}, 0},
        {{"-c", "exit 7"}, 7},
        {{"-c", "kill -9 $$"}, 9},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.args[1]);
        uint64_t errorCode = 0;
        int64_t exitStatus = -1;
        EXPECT_TRUE(ProcessUtils::LaunchProcess("/bin/sh", row.args, errorCode, true, exitStatus, false));
        EXPECT_EQ(exitStatus, row.status);
        EXPECT_EQ(errorCode, 0u);
    }
}

// Arguments reach the program without a shell in between: "$HOME" is not expanded and ";id" runs
// nothing. The echo program joins its arguments with single spaces, which gives "a b $HOME ;id".
TEST(LaunchProcess, InheritsStandardOutputAndPassesArgumentsAsGiven) {
    TempDir dir;
    const std::string out = dir / "out.txt";
    LogCapture log;
    uint64_t errorCode = 0;
    int64_t exitStatus = -1;
    {
        // The inner block ends the redirection before the expectations, so that the file is
        // complete when read and failure messages of the test go to the real output.
        StdoutToFile redirect(out);
        ASSERT_TRUE(ProcessUtils::LaunchProcess("/bin/echo", {"a b", "$HOME", ";id"}, errorCode, true,
                                                exitStatus, false));
    }
    EXPECT_EQ(ReadFile(out), "a b $HOME ;id\n");
    EXPECT_TRUE(log.Has("Launch Process at path /bin/echo"));
    EXPECT_TRUE(log.Has("Launch Process With Arg 0 : a b"));
    EXPECT_TRUE(log.Has("Launch Process With Arg 2 : ;id"));
    EXPECT_TRUE(log.Has("Launch Process With Task "));
    // Holds for whatever was logged during the launch, not just for the four lines looked up
    // above: each one must carry this module and class name.
    for (const auto& line : log.Lines()) {
        EXPECT_EQ(line.module, "OOBEUtils");
        EXPECT_EQ(line.className, "ProcessUtils");
    }
}

TEST(LaunchProcess, WithoutWaitReturnsAtOnceWithStatusZero) {
    TempDir dir;
    const std::string marker = dir / "marker";
    uint64_t errorCode = 0;
    int64_t exitStatus = -1;
    auto begin = std::chrono::steady_clock::now();
    // With "sh -c", the argument after the script text becomes $0, here the marker's path. It is
    // passed as an argument and not pasted into the script, so its characters need no quoting for
    // the shell.
    ASSERT_TRUE(ProcessUtils::LaunchProcess("/bin/sh", {"-c", "sleep 0.3; touch \"$0\"; exit 5", marker},
                                            errorCode, false, exitStatus, false));
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(3));
    // The program ends with 5, yet the caller sees 0, because nobody waited for the real status.
    // The marker shows that the program ran on after the call returned; waiting for it also keeps
    // the folder in place until it has been written.
    EXPECT_EQ(exitStatus, 0);
    EXPECT_TRUE(WaitForFile(marker));
}

// Covers a program lying in a bundle's Contents/MacOS folder, which the search recognises as an
// application. Failing to raise its windows is only logged: the launch still succeeds and still
// delivers the exit status.
TEST(LaunchProcess, BringToFrontFindsABundleApplication) {
    TempDir dir;
    const std::string exe = dir / "Front.app/Contents/MacOS/Front";
    MakeExecutable(exe, "/bin/sleep");
    LogCapture log;
    uint64_t errorCode = 0;
    int64_t exitStatus = -1;
    ASSERT_TRUE(ProcessUtils::LaunchProcess(exe, {"0.5"}, errorCode, true, exitStatus, true));
    EXPECT_EQ(exitStatus, 0);
    bool searched = false;
    bool found = false;
    for (const auto& line : log.Lines()) {
        // Both lines carry a pid the test does not know, so they are compared by their beginnings;
        // rfind with position 0 matches only at the start of the message.
        searched = searched ||
                   (line.level == 30 && line.message.rfind("Searching for application with PID ", 0) == 0);
        found = found || (line.level == 30 && line.message.rfind("Bring application with PID ", 0) == 0);
    }
    EXPECT_TRUE(searched);
    EXPECT_TRUE(found);
    // The system offers no way to raise another program's windows.
    EXPECT_TRUE(log.Has("Bring to front failed"));
}

// The program lives 0.2 s, but the launch takes at least 4.9 s: the search for an application to
// raise runs to its own limit and does not stop when the program ends. The generous upper bound
// only catches a search that does not give up.
TEST(LaunchProcess, BringToFrontGivesUpOnAPlainProgram) {
    LogCapture log;
    uint64_t errorCode = 0;
    int64_t exitStatus = -1;
    auto begin = std::chrono::steady_clock::now();
    ASSERT_TRUE(ProcessUtils::LaunchProcess("/bin/sleep", {"0.2"}, errorCode, true, exitStatus, true));
    auto took = std::chrono::steady_clock::now() - begin;
    EXPECT_GE(took, std::chrono::milliseconds(4900));
    EXPECT_LT(took, std::chrono::seconds(60));
    bool gaveUp = false;
    for (const auto& line : log.Lines()) {
        if (line.level == 50 && line.message.find("Cannot do bringToFront") != std::string::npos)
            gaveUp = true;
    }
    EXPECT_TRUE(gaveUp);
    // Giving up on the search and failing to raise a found application are separate outcomes with
    // separate lines. Here nothing was found, so the second must not appear.
    EXPECT_FALSE(log.Has("Bring to front failed"));
    EXPECT_EQ(exitStatus, 0);
}

// ---- LaunchProcessDeElevated -------------------------------------------------------------------

struct Ids {
    // The four numbers of the Uid line of /proc/<pid>/status, in its order: real, effective, saved
    // and file system id. The gid list is laid out the same way. Checking all four shows that no
    // way back to the old id remains.
    std::vector<unsigned long> uid;
    std::vector<unsigned long> gid;
    // A set, because neither the order of supplementary groups nor a repeated one matters to the
    // comparisons.
    std::set<unsigned long> groups;
    // The hexadecimal mask as text, with the tab that follows the label still in front.
    std::string capEff;
};

// Picks four lines out of the status text and leaves a field empty when its line is missing. For
// "Uid:\t1000\t1000\t1000\t1000" the label's 4 characters are cut and the rest is read as {1000,
// 1000, 1000, 1000}.
Ids ParseStatus(const std::string& text) {
    Ids ids;
    std::istringstream in(text);
    std::string line;
    auto numbers = [](const std::string& rest) {
        std::vector<unsigned long> out;
        std::istringstream fields(rest);
        unsigned long v;
        // Stops at the end of the text or at the first thing that is no number, so a Groups line
        // without entries gives an empty list.
        while (fields >> v)
            out.push_back(v);
        return out;
    };
    while (std::getline(in, line)) {
        if (line.rfind("Uid:", 0) == 0) ids.uid = numbers(line.substr(4));
        if (line.rfind("Gid:", 0) == 0) ids.gid = numbers(line.substr(4));
        if (line.rfind("Groups:", 0) == 0) {
            auto g = numbers(line.substr(7));
            ids.groups.insert(g.begin(), g.end());
        }
        if (line.rfind("CapEff:", 0) == 0) ids.capEff = line.substr(7);
    }
    return ids;
}

// The child writes its status into the folder itself: as root, the caller's output is not its own.
Ids StatusOfDeElevatedChild(const std::string& dir) {
    const std::string out = dir + "/status.txt";
    uint64_t errorCode = 0;
    int64_t exitStatus = -1;
    // The folder must be writable for the console user, since the shell opens the output file
    // after the ids have changed. What is read is the status of cat itself, which inherits its ids
    // from the shell and so shows what the launched program had.
    EXPECT_TRUE(ProcessUtils::LaunchProcessDeElevated(
        "/bin/sh", {"-c", "cat /proc/self/status > \"$0\"", out}, errorCode, true, exitStatus, false));
    EXPECT_EQ(exitStatus, 0);
    return ParseStatus(ReadFile(out));
}

// Builds the settings a ProfileScope takes to say who sits at the console. The name need not exist
// in the user database; several tests use one that does not, to have an account without groups or
// entries of its own.
Json::Value ConsoleUser(const std::string& name, Json::UInt uid, Json::UInt gid) {
    Json::Value extra(Json::objectValue);
    extra["consoleUser"]["name"] = name;
    extra["consoleUser"]["uid"] = uid;
    extra["consoleUser"]["gid"] = gid;
    return extra;
}

// Two states mean that there is no person to run as: a null entry, and the login window's own
// session, which has uid 0. In both, the launch must fail without starting the program, which the
// missing marker shows.
TEST(LaunchProcessDeElevated, RefusesWithoutAConsoleUser) {
    struct Row {
        const char* name;
        Json::Value extra;
    };
    Json::Value nobody(Json::objectValue);
    nobody["consoleUser"] = Json::Value();
    const Row rows[] = {{"nobody logged in", nobody}, {"login window", ConsoleUser("loginwindow", 0, 0)}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ProfileScope scope(row.extra);
        const std::string marker = scope.Dir() + "/marker";
        uint64_t errorCode = 0;
        int64_t exitStatus = -1;
        EXPECT_FALSE(ProcessUtils::LaunchProcessDeElevated("/usr/bin/touch", {marker}, errorCode, true,
                                                           exitStatus, false));
        EXPECT_FALSE(fs::exists(marker));
    }
}

TEST(LaunchProcessDeElevated, RunsAsIsWhenTheConsoleUserIsTheCaller) {
    // The lookup returns null when the caller's uid has no entry, as in some containers. The name
    // "me" then stands in, and the ids still match the caller's.
    passwd* pw = ::getpwuid(::getuid());
    ProfileScope scope(ConsoleUser(pw ? pw->pw_name : "me", ::getuid(), ::getgid()));
    Ids ids = StatusOfDeElevatedChild(scope.Dir());
    // With the caller as console user there are no ids to change, so this case also runs without
    // root.
    EXPECT_EQ(ids.uid, std::vector<unsigned long>(4, ::getuid()));
    EXPECT_EQ(ids.gid, std::vector<unsigned long>(4, ::getgid()));
}

TEST(LaunchProcessDeElevated, TheChildGivesUpEveryIdOfRoot) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the child's ids can only be changed by root";
    ProfileScope scope(ConsoleUser("lumaris-not-in-the-user-database", 1000, 1001));
    // The scope's folder belongs to root, and the child runs as uid 1000 when it creates its
    // status file there.
    fs::permissions(scope.Dir(), fs::perms::all);
    LogCapture log;
    Ids ids = StatusOfDeElevatedChild(scope.Dir());
    EXPECT_EQ(ids.uid, std::vector<unsigned long>(4, 1000));
    EXPECT_EQ(ids.gid, std::vector<unsigned long>(4, 1001));
    // A user unknown to the database has no supplementary groups. Any entry here would be one of
    // root's that survived the change.
    EXPECT_TRUE(ids.groups.empty());
    // An empty capability set reads as a tab followed by zeros, so no other character may occur. A
    // single remaining capability would show as a digit from 1 to f. The text is printed on
    // failure.
    EXPECT_EQ(ids.capEff.find_first_not_of("\t0"), std::string::npos) << ids.capEff;
    EXPECT_TRUE(log.Has("Launching process in de elevated mode /bin/sh"));
    // The caller keeps its own ids.
    EXPECT_EQ(::geteuid(), 0u);
    EXPECT_EQ(::getuid(), 0u);
}

// Root's LANG, LANGUAGE and LC_* never reach the console user's program: it gets the system's locale
// file as a fresh login does, and only from a file no other user could have written.
TEST(LaunchProcessDeElevated, TheLocaleIsTheSystemsNotThisProcesss) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the child's ids can only be changed by root";
    struct Row {
        const char* name;
        const char* file;     // under the system root; empty: none
        const char* text;
        mode_t mode;
        bool link;            // the file is a link to a file with the text
        const char* expected; // the program's LANG, LANGUAGE and LC_*, sorted, one a line
    };
    // Two kinds of refusal are told apart. A file that others may write, or that is reached by a
    // link, is dropped whole; in an acceptable file a bad value costs only its own line, so LC_ALL
    // survives next to "LANG=../../tmp/x". Quotes are taken off the value, a commented line sets
    // nothing, and names that are no locale settings are not passed on.
    const Row rows[] = {
        {"locale.conf", "etc/locale.conf", "LANG=de_DE.UTF-8\nLC_TIME=\"en_GB.UTF-8\"\n# LC_ALL=C\n", 0644,
         false, "LANG=de_DE.UTF-8\nLC_TIME=en_GB.UTF-8\n"},
        {"default/locale", "etc/default/locale", "LANG=fr_FR.UTF-8\nLANGUAGE=fr:en\nPATH=/tmp\n", 0644, false,
         "LANG=fr_FR.UTF-8\nLANGUAGE=fr:en\n"},
        {"no locale file", "", "", 0644, false, ""},
        {"a file others may write", "etc/locale.conf", "LANG=de_DE.UTF-8\n", 0666, false, ""},
        {"a link", "etc/locale.conf", "LANG=de_DE.UTF-8\n", 0644, true, ""},
        {"a name that is no locale", "etc/locale.conf", "LANG=../../tmp/x\nLC_ALL=C.UTF-8\n", 0644, false,
         "LC_ALL=C.UTF-8\n"},
    };
    // Root's own, as a caller's terminal may set them.
    const std::pair<const char*, const char*> roots[] = {
        {"LC_ALL", "xx_XX.UTF-8"}, {"LC_MESSAGES", "xx_XX.UTF-8"}, {"LANG", "xx_XX.UTF-8"}, {"LANGUAGE", "xx"}};
    // What the variables held before, with nullopt for one that was not set. The distinction
    // matters when restoring: an unset variable must be unset again, not set to an empty text.
    std::vector<std::pair<std::string, std::optional<std::string>>> earlier;
    for (const auto& [name, value] : roots) {
        // The value is copied at once, because the pointer from getenv may no longer hold it after
        // the setenv below.
        const char* was = std::getenv(name);
        earlier.emplace_back(name, was ? std::optional<std::string>(was) : std::nullopt);
        ::setenv(name, value, 1);
    }
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ProfileScope scope(ConsoleUser("lumaris-not-in-the-user-database", 1000, 1001));
        // The user's output goes to a folder of its own: the system root stays in folders no one
        // else may change, where the walk reaches its locale file.
        const std::string outFolder = scope.Dir() + "/out";
        fs::create_directories(outFolder);
        fs::permissions(outFolder, fs::perms::all);
        if (*row.file) {
            const std::string path = scope.Root() + "/" + row.file;
            // For the link row the text goes to a file outside the system root, and the expected
            // place holds only a symbolic link to it. The content is the same as in a row that
            // works, so the link alone makes the difference.
            const std::string written = row.link ? scope.Dir() + "/elsewhere" : path;
            // The mode is set separately after writing, since a umask of 022 would turn a
            // requested 0666 into 0644 and the row about a file others may write would test
            // nothing.
            WriteFile(written, row.text);
            ::chmod(written.c_str(), row.mode);
            if (row.link) {
                fs::create_directories(fs::path(path).parent_path());
                fs::create_symlink(written, path);
            }
        }
        const std::string out = outFolder + "/locale.txt";
        uint64_t errorCode = 0;
        int64_t exitStatus = -1;
        // Only the locale variables are printed, sorted so that the comparison does not depend on
        // their order in the environment. A PATH taken over from the locale file would be noticed
        // too: with PATH=/tmp the shell would not find env, grep and sort, and the output would
        // stay empty.
        EXPECT_TRUE(ProcessUtils::LaunchProcessDeElevated(
            "/bin/sh", {"-c", "env | grep -E '^(LANG|LANGUAGE|LC_[A-Z_]+)=' | sort > \"$0\"", out}, errorCode, true,
            exitStatus, false));
        EXPECT_EQ(ReadFile(out), row.expected);
    }
    // The environment belongs to the whole test program, so root's earlier values come back before
    // other tests run.
    for (const auto& [name, value] : earlier) {
        if (value) {
            ::setenv(name.c_str(), value->c_str(), 1);
        } else {
            ::unsetenv(name.c_str());
        }
    }
}

// Root's time zone, session bus address and X authority file never reach the console user's
// program; an X authority file of the user's own does.
TEST(LaunchProcessDeElevated, TheEnvironmentHasNoneOfRootsSession) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the child's ids can only be changed by root";
    ProfileScope scope(ConsoleUser("lumaris-not-in-the-user-database", 1000, 1001));
    fs::permissions(scope.Dir(), fs::perms::all);
    const std::string rootsAuthority = scope.Dir() + "/roots-authority";
    const std::string usersAuthority = scope.Dir() + "/users-authority";
    const std::string linkedAuthority = scope.Dir() + "/linked-authority";
    WriteFile(rootsAuthority, "root's cookie");
    WriteFile(usersAuthority, "the user's cookie");
    // Ownership is what separates the two authority files: this one becomes the console user's,
    // while the other stays root's.
    ASSERT_EQ(::chown(usersAuthority.c_str(), 1000, 1001), 0);
    // The link is made by root and leads to the very file that is accepted under its own name. Its
    // row shows that the path itself must not be a link.
    fs::create_symlink(usersAuthority, linkedAuthority);
    struct Row {
        const char* name;
        const char* variable;
        std::string value;     // root's
        std::string expected;  // the program's line; empty: none
    };
    const Row rows[] = {
        {"root's time zone", "TZ", "Pacific/Chatham", ""},
        {"root's session bus", "DBUS_SESSION_BUS_ADDRESS", "unix:path=/run/user/0/bus", ""},
        {"root's X authority file", "XAUTHORITY", rootsAuthority, ""},
        {"a link to the user's X authority file", "XAUTHORITY", linkedAuthority, ""},
        {"the user's X authority file", "XAUTHORITY", usersAuthority, "XAUTHORITY=" + usersAuthority + "\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const char* was = std::getenv(row.variable);
        // Copied before the setenv below, which may invalidate the pointer getenv returned.
        const std::optional<std::string> earlier = was ? std::optional<std::string>(was) : std::nullopt;
        ::setenv(row.variable, row.value.c_str(), 1);
        const std::string out = scope.Dir() + "/env.txt";
        // Takes away the previous row's result, so that a launch that writes nothing cannot be
        // judged by an old file.
        fs::remove(out);
        uint64_t errorCode = 0;
        int64_t exitStatus = -1;
        // The output path arrives as $0 and the variable's name as $1. The redirection creates the
        // file even when nothing matches, so an absent variable reads as an empty text. The
        // closing "true" hides the status 1 grep gives for no match, which would otherwise fail
        // the check on the exit status.
        EXPECT_TRUE(ProcessUtils::LaunchProcessDeElevated(
            "/bin/sh", {"-c", "env | grep -E \"^$1=\" > \"$0\"; true", out, row.variable}, errorCode, true,
            exitStatus, false));
        // Restored before the expectations and before the next row, so a variable set for one row
        // is not seen by another.
        if (earlier) {
            ::setenv(row.variable, earlier->c_str(), 1);
        } else {
            ::unsetenv(row.variable);
        }
        EXPECT_EQ(exitStatus, 0);
        EXPECT_EQ(ReadFile(out), row.expected);
    }
}

// Root's terminal type and displays reach the console user's program only as plain names: no path
// to a terminal description or a socket of root's, no remote display, nothing unbounded.
TEST(LaunchProcessDeElevated, RootsTerminalAndDisplaysPassOnlyWhenPlain) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the child's ids can only be changed by root";
    ProfileScope scope(ConsoleUser("lumaris-not-in-the-user-database", 1000, 1001));
    fs::permissions(scope.Dir(), fs::perms::all);
    struct Row {
        const char* variable;
        std::string value;  // root's
        bool kept;
    };
    // The rows trace the borders of what counts as plain. TERM passes at 64 characters and is
    // dropped at 65, and dots, slashes, blanks and control characters rule it out. DISPLAY needs a
    // colon, a number and optionally a dot and a second number, with no host in front.
    // WAYLAND_DISPLAY may contain dots and underscores, but "." and ".." are refused as they name
    // folders.
    const Row rows[] = {
        {"TERM", "xterm-256color", true},
        {"TERM", "vt100", true},
        {"TERM", std::string(64, 'x'), true},
        {"TERM", std::string(65, 'x'), false},
        {"TERM", "", false},
        {"TERM", "../../tmp/evil", false},
        {"TERM", "/root/.terminfo/x/xterm", false},
        {"TERM", "xterm;id", false},
        {"TERM", "xterm 256", false},
        {"TERM", "xterm.256", false},
        {"TERM", "xterm\x1b]", false},
        {"DISPLAY", ":0", true},
        {"DISPLAY", ":10.1", true},
        {"DISPLAY", ":", false},
        {"DISPLAY", ":0.", false},
        {"DISPLAY", ":.0", false},
        {"DISPLAY", "0", false},
        {"DISPLAY", "localhost:0", false},
        {"DISPLAY", "unix:0", false},
        {"DISPLAY", ":0/x", false},
        {"DISPLAY", ":0.0.0", false},
        {"DISPLAY", ":1234567", false},
        {"WAYLAND_DISPLAY", "wayland-0", true},
        {"WAYLAND_DISPLAY", "wayland_1.sock", true},
        {"WAYLAND_DISPLAY", "/run/user/0/wayland-0", false},
        {"WAYLAND_DISPLAY", "../0/wayland-0", false},
        {"WAYLAND_DISPLAY", "..", false},
        {"WAYLAND_DISPLAY", ".", false},
        {"WAYLAND_DISPLAY", "", false},
        {"WAYLAND_DISPLAY", "way land", false},
        {"WAYLAND_DISPLAY", std::string(65, 'w'), false},
    };
    for (const Row& row : rows) {
        // The variable recurs in many rows, so the value is part of the trace to tell which row
        // failed.
        SCOPED_TRACE(std::string(row.variable) + "=" + row.value);
        const char* was = std::getenv(row.variable);
        const std::optional<std::string> earlier = was ? std::optional<std::string>(was) : std::nullopt;
        ::setenv(row.variable, row.value.c_str(), 1);
        const std::string out = scope.Dir() + "/env.txt";
        fs::remove(out);
        uint64_t errorCode = 0;
        int64_t exitStatus = -1;
        EXPECT_TRUE(ProcessUtils::LaunchProcessDeElevated(
            "/bin/sh", {"-c", "env | grep -E \"^$1=\" > \"$0\"; true", out, row.variable}, errorCode, true,
            exitStatus, false));
        if (earlier) {
            ::setenv(row.variable, earlier->c_str(), 1);
        } else {
            ::unsetenv(row.variable);
        }
        EXPECT_EQ(exitStatus, 0);
        // A refused value must leave the variable out altogether. Passing it on empty would not
        // do: env would print "TERM=" and the comparison with the empty text would fail.
        EXPECT_EQ(ReadFile(out),
                  row.kept ? std::string(row.variable) + "=" + row.value + "\n" : std::string());
    }
}

TEST(LaunchProcessDeElevated, TheChildTakesTheUsersGroups) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the child's ids can only be changed by root";
    passwd* pw = ::getpwnam("nobody");
    if (!pw) GTEST_SKIP() << "no user \"nobody\" in the user database";
    // The ids are copied because the record lives in static storage that a later lookup may
    // overwrite.
    const uid_t uid = pw->pw_uid;
    const gid_t gid = pw->pw_gid;
    // Goes in as the room in the list and comes back as the number of groups found. If the user
    // had more than 64, getgrouplist would return -1 and the assertion below would stop the test.
    int count = 64;
    std::vector<gid_t> expected(64);
    ASSERT_GE(::getgrouplist("nobody", gid, expected.data(), &count), 0);
    // Cuts the list to the entries filled in. The rest are zeros, which would otherwise count as
    // root's group.
    expected.resize(static_cast<size_t>(count));
    ProfileScope scope(ConsoleUser("nobody", uid, gid));
    fs::permissions(scope.Dir(), fs::perms::all);
    Ids ids = StatusOfDeElevatedChild(scope.Dir());
    EXPECT_EQ(ids.uid, std::vector<unsigned long>(4, uid));
    EXPECT_EQ(ids.gid, std::vector<unsigned long>(4, gid));
    // The list from getgrouplist includes the primary group, so the child is expected to have that
    // one among its supplementary groups as well.
    EXPECT_EQ(ids.groups, std::set<unsigned long>(expected.begin(), expected.end()));
}

TEST(LaunchProcessDeElevated, NothingRunsWhenTheIdsCannotBeTaken) {
    // Root cannot become the id -1 (it means "unchanged" to the kernel); anyone else cannot become
    // another user. Either way the child must not run the program.
    const Json::UInt uid = ::geteuid() == 0 ? 0xFFFFFFFFu : ::getuid() + 1;
    ProfileScope scope(ConsoleUser("lumaris-other", uid, ::getgid()));
    const std::string marker = scope.Dir() + "/marker";
    LogCapture log;
    uint64_t errorCode = 0;
    int64_t exitStatus = -1;
    EXPECT_FALSE(ProcessUtils::LaunchProcessDeElevated("/usr/bin/touch", {marker}, errorCode, true,
                                                       exitStatus, false));
    // Failing to take the ids has a code of its own, distinct from the codes for a bad path or a
    // program that cannot be executed.
    EXPECT_EQ(errorCode, 3u);
    EXPECT_TRUE(log.Has("Can not change the effective user ID of process."));
    EXPECT_TRUE(log.Has("Launching the Process failed."));
    // Gives a program started by mistake time to create the marker. Checked at once, its absence
    // could merely mean that it had not come that far.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(fs::exists(marker));
}

// The console user can keep a program root started for them from ending (stop it, make it ignore
// signals, leave a child it waits for). Root's wait ends at the bound: the program's whole session is
// killed, nothing of it keeps running, and the launch fails.
class PersonWaitBoundScope {
public:
    // The bound is kept outside this object and applies to later launches too. Tying it to a scope
    // resets it to 0 on each way out of the test, including the early returns of ASSERT and FAIL.
    explicit PersonWaitBoundScope(std::chrono::milliseconds bound) {
        ProcessUtils::testhooks::SetPersonWaitBound(bound);
    }
    ~PersonWaitBoundScope() { ProcessUtils::testhooks::SetPersonWaitBound(std::chrono::milliseconds(0)); }
};

// Tells whether a process has stopped running. A zombie counts as gone: it executes nothing and
// only waits for its parent to collect it, which may be a process the test has no hold on.
bool Gone(pid_t pid) {
    std::string stat;
    {
        std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
        if (!in) return true;
        std::getline(in, stat);
    }
    // The program's name stands in parentheses and may itself contain blanks or a closing one, so
    // the last ")" is taken. In "1234 (sh) Z 1" it is at index 8, and the three characters from
    // there are ") Z", the state of a zombie.
    const size_t close = stat.rfind(')');
    // A line without a ")" comes from a process that vanished between opening and reading, and
    // counts as gone as well.
    return close == std::string::npos || stat.compare(close, 3, ") Z") == 0;
}

// Gives 0 when the file holds no number, for instance because the program has not written it yet.
// Callers must test for a positive value before using it, since kill with 0 would signal the
// test's own process group.
pid_t PidIn(const std::string& path) {
    try {
        return static_cast<pid_t>(std::stol(ReadFile(path)));
    } catch (const std::exception&) {
        return 0;
    }
}

TEST(LaunchProcessDeElevated, APersonsProgramThatDoesNotEndIsKilledAtTheBound) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the child's ids can only be changed by root";
    struct Row {
        const char* name;
        const char* script;    // $0, $2: where it writes its pid and its child's; $1: a FIFO the test reads
        bool openedForPerson;  // through LaunchForConsoleUser
    };
    const Row rows[] = {
        {"never ends", "echo $$ > \"$0\"; exec sleep 100000", false},
        {"ignores SIGTERM", "trap '' TERM INT HUP; echo $$ > \"$0\"; while :; do sleep 1; done", false},
        {"a child holds the pipe and is waited for",
         "(echo held; exec sleep 100000) > \"$1\" & echo $! > \"$2\"; echo $$ > \"$0\"; wait", false},
        {"stops itself", "echo $$ > \"$0\"; kill -STOP $$", false},
        {"opened for the person, never ends", "echo $$ > \"$0\"; exec sleep 100000", true},
    };
    // Shortens the wait for all rows. It must stay well below the test's own waiting limit, or the
    // launch would be reported as hanging before its bound had passed.
    const PersonWaitBoundScope bound(std::chrono::seconds(2));
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ProfileScope scope(ConsoleUser("lumaris-not-in-the-user-database", 1000, 1001));
        fs::permissions(scope.Dir(), fs::perms::all);
        const std::string pidFile = scope.Dir() + "/pid";
        const std::string childPidFile = scope.Dir() + "/child";
        const std::string fifo = scope.Dir() + "/pipe";
        // The FIFO shows whether any process of the session is left, even one whose pid is
        // unknown: a reader gets the end of the data only when no process holds the writing end.
        // The mode is set again below because the umask cuts the one given here.
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
        ::chmod(fifo.c_str(), 0666);
        // Opened without blocking, as a plain open for reading would wait until some writer came.
        const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(reader, 0);
        // A writer that came and went: from now on the reader sees the end once no writer is left.
        ::close(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
        LogCapture log;

        struct Outcome {
            bool launched = true;
            uint64_t errorCode = 0;
        };
        // Shared between the test and the thread, because the thread may be detached and then
        // finish after this function has returned. For the same reason the lambda takes its
        // arguments by value and refers to nothing on this stack.
        auto result = std::make_shared<std::promise<Outcome>>();
        auto ended = result->get_future();
        const std::vector<std::string> args{"-c", row.script, pidFile, fifo, childPidFile};
        std::thread launcher([result, args, forPerson = row.openedForPerson] {
            Outcome outcome;
            int64_t exitStatus = -1;
            outcome.launched = forPerson ? ProcessUtils::LaunchForConsoleUser(
                                               "/bin/sh", args, outcome.errorCode, true, exitStatus, false)
                                         : ProcessUtils::LaunchProcessDeElevated(
                                               "/bin/sh", args, outcome.errorCode, true, exitStatus, false);
            result->set_value(outcome);
        });
        // The launch runs in its own thread so that a wait without end fails the test instead of
        // hanging it. The first timeout kills the program by the pid it wrote down, which should
        // let the launch return.
        if (ended.wait_for(lumaris::testing::kWaitBound) != std::future_status::ready) {
            ADD_FAILURE() << "the launch still waits for the program";
            // A negative pid addresses the process group that the program leads; the second kill
            // reaches the program itself should it lead none.
            if (const pid_t pid = PidIn(pidFile); pid > 0) {
                ::kill(-pid, SIGKILL);
                ::kill(pid, SIGKILL);
            }
            if (ended.wait_for(lumaris::testing::kWaitBound) != std::future_status::ready) {
                // Destroying a thread that is neither joined nor detached would terminate the
                // whole test program.
                launcher.detach();
                ::close(reader);
                FAIL() << "the launch could not be ended";
            }
        }
        launcher.join();
        const Outcome outcome = ended.get();
        EXPECT_FALSE(outcome.launched);
        EXPECT_EQ(outcome.errorCode, ProcessUtils::kLaunchWaitFailed);
        EXPECT_TRUE(log.Has("launchedTaskWithLaunchPath. Exception while fetching terminationStatus"));
        // The closing line is required of LaunchProcessDeElevated only. A launch through
        // LaunchForConsoleUser is held to the error code and the line about the termination
        // status.
        if (!row.openedForPerson) {
            EXPECT_TRUE(log.Has("Launching the Process failed."));
        }
        // The kill is not assumed to have taken effect at once, so the pid is watched for a while.
        // Should the program still run, it is reported and then killed, so that it does not
        // outlive the test.
        if (const pid_t pid = PidIn(pidFile);
            pid > 0 && !lumaris::testing::WaitUntilQuietly([pid] { return Gone(pid); })) {
            ADD_FAILURE() << "the program runs on";
            ::kill(-pid, SIGKILL);
            ::kill(pid, SIGKILL);
        }
        // Nothing the program started keeps the pipe open: the reader comes to its end.
        char buffer[64];
        ssize_t n = 0;
        // In the row with a child the first read may return "held" and its line end, so reading
        // goes on until 0 marks the end. In the other rows no program opened the FIFO and the end
        // comes straight away. A timeout means that some process still holds the writing end; the
        // child is then killed by the pid the script recorded.
        try {
            do {
                n = lumaris::testing::ReadWithin(reader, buffer, sizeof buffer, "the end of the pipe");
            } while (n > 0);
        } catch (const lumaris::testing::WaitTimeout& timeout) {
            ADD_FAILURE() << timeout.what();
            if (const pid_t child = PidIn(childPidFile); child > 0) ::kill(child, SIGKILL);
        }
        EXPECT_EQ(n, 0);
        ::close(reader);
    }
}

// ---- The program started is the one opened -----------------------------------------------------

// A launch opens its program once, by the walks and as the user it is to run as, and starts that very
// file: what is put at its name after the look does not run; a link or a folder of another user's on
// the way, or root's program in another user's folder, is refused with a line; root's program in
// root's folder and the person's own in her folder run as before. The programs are scripts ("#!").
TEST(LaunchProcess, StartsTheVeryProgramItOpened) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: other users' files and links";
    ProfileScope scope(ConsoleUser("lumaris-not-in-the-user-database", 1000, 1001));
    // The person passes through the folder and writes only in records.
    fs::permissions(scope.Dir(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                     fs::perms::others_read | fs::perms::others_exec);
    // The only place where the launched programs write, open to everyone because they run as root
    // in some rows and as uid 1000 in others. The folder with the programs stays writable for root
    // alone, as the walk to them demands.
    const std::string records = scope.Dir() + "/records";
    fs::create_directories(records);
    fs::permissions(records, fs::perms::all);
    const std::string dir = scope.Dir() + "/programs";
    // The record names both the file that ran and the user it ran as: "opened 0" for root, "opened
    // 1000" for the console user, and "swapped" if the replacement was started instead.
    const std::string body = "echo \"opened $(id -u)\" > \"$1\"\n";
    // A row that swaps replaces its program for good, so each such row has a file to itself. The
    // plain "prog" is shared by rows that leave it alone.
    for (const char* name : {"prog", "swap-launched", "swap-for-person", "theirs/prog"})
        MakeScript(dir + "/" + name, body);
    MakeScript(dir + "/swapped", "echo swapped > \"$1\"\n");
    // Only the folder changes hands; the program in it stays root's. That mix is what the last row
    // expects to be refused.
    ASSERT_EQ(::chown((dir + "/theirs").c_str(), 3001, 3001), 0);
    ASSERT_EQ(::symlink("prog", (dir + "/link").c_str()), 0);
    // Changes the owner of the link itself. With chown the link would be followed and its target
    // given away.
    ASSERT_EQ(::lchown((dir + "/link").c_str(), 3001, 3001), 0);
    ASSERT_EQ(::symlink(dir.c_str(), (dir + "/via").c_str()), 0);
    ASSERT_EQ(::lchown((dir + "/via").c_str(), 3001, 3001), 0);
    const std::string hers = scope.Home() + "/bin/prog";
    scope.MakeHomeDirs(scope.Home() + "/bin");
    MakeScript(hers, body);
    ASSERT_EQ(::chown(hers.c_str(), 1000, 1001), 0);
    // Without an Info.plist, so the executable is found by the bundle's own name: Swap.app starts
    // Contents/MacOS/Swap.
    const std::string bundle = scope.Root() + "/Applications/Swap.app";
    MakeScript(bundle + "/Contents/MacOS/Swap", body);

    enum class Entry { Launch, ForConsoleUser, OpenApplication };
    struct Row {
        const char* name;
        Entry entry;
        std::string path;
        bool swap;            // another file is put at the program's name once it is opened
        std::string record;   // what the program run wrote; empty: nothing ran
        std::string line;     // the refusal said
    };
    const std::string refusal = "Not starting ";
    const Row rows[] = {
        {"root's program in root's folder", Entry::Launch, dir + "/prog", false, "opened 0\n", ""},
        {"put at its name after the look", Entry::Launch, dir + "/swap-launched", true, "opened 0\n", ""},
        {"put at its name after the look, for the person", Entry::ForConsoleUser, dir + "/swap-for-person",
         true, "opened 1000\n", ""},
        {"put at a bundle's executable after the look", Entry::OpenApplication, "Swap", true, "opened 1000\n",
         ""},
        {"the person's own in her folder, as her", Entry::ForConsoleUser, hers, false, "opened 1000\n", ""},
        {"another user's link at the name", Entry::Launch, dir + "/link", false, "",
         refusal + dir + "/link: " + dir +
             "/link: a link of uid 3001's in a folder of root's: only root's or this process's user's links are "
             "followed"},
        {"another user's folder link on the way", Entry::Launch, dir + "/via/prog", false, "",
         refusal + dir + "/via/prog: " + dir + "/via is a link of another user's (uid 3001's, in a folder of root's)"},
        {"root's program in another user's folder", Entry::Launch, dir + "/theirs/prog", false, "",
         refusal + dir + "/theirs/prog: " + dir +
             "/theirs/prog: a file of root's in a folder of uid 3001's, who may have put it there: a folder "
             "another user controls is followed only into what that user owns"},
    };
    int index = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // One record per row, so that an earlier row's success cannot pass for this one's.
        const std::string record = records + "/" + std::to_string(index++);
        // Called with the program's path after it has been opened and before it is started. The
        // replacement is renamed into place, which leaves the opened file untouched under no name;
        // writing over it would change the very file about to run. The copy keeps its executable
        // mode, so it would really run if the launch went by name.
        ProcessUtils::testhooks::SetAfterProgramOpened([&](const std::string& path) {
            if (!row.swap) return;
            fs::copy_file(dir + "/swapped", path + ".new");
            fs::rename(path + ".new", path);
        });
        LogCapture log;
        uint64_t errorCode = 0;
        int64_t exitStatus = -1;
        bool launched = false;
        switch (row.entry) {
            case Entry::Launch:
                launched = ProcessUtils::LaunchProcess(row.path, {record}, errorCode, true, exitStatus, false);
                break;
            case Entry::ForConsoleUser:
                launched =
                    ProcessUtils::LaunchForConsoleUser(row.path, {record}, errorCode, true, exitStatus, false);
                break;
            case Entry::OpenApplication:
                // OpenApplication reports no exit status and may return before the program has
                // run. The appearance of the record stands in for the result, and the status is
                // set by hand to suit the shared check below.
                launched = ProcessUtils::OpenApplication(row.path, {record}) && WaitForFile(record);
                exitStatus = 0;
                break;
        }
        // The hook refers to this iteration's variables and must be removed before they go out of
        // scope.
        ProcessUtils::testhooks::SetAfterProgramOpened(nullptr);
        if (row.record.empty()) {
            EXPECT_FALSE(launched);
            EXPECT_EQ(errorCode, ProcessUtils::kLaunchFailed);
            // When the expected line is missing, the last line logged is printed to show what was
            // said instead.
            EXPECT_TRUE(log.Has(row.line)) << (log.Lines().empty() ? "" : log.Lines().back().message);
            EXPECT_FALSE(fs::exists(record));
        } else {
            EXPECT_TRUE(launched);
            EXPECT_EQ(exitStatus, 0);
            EXPECT_TRUE(WaitForFile(record));
            EXPECT_EQ(ReadFile(record), row.record);
        }
    }
}

// ---- GetRunningProcesses -----------------------------------------------------------------------

const RunningProcessInfo* Find(const std::vector<RunningProcessInfo>& list, pid_t pid) {
    for (const auto& p : list) {
        if (p.pid == pid) return &p;
    }
    return nullptr;
}

TEST(GetRunningProcesses, ListsChildrenUnderTheirNames) {
    TempDir dir;
    const std::string longName = Unique("lumaris-long-sleeper");
    const std::string target = dir / longName;
    MakeExecutable(target, "/bin/sleep");
    // The kernel keeps the name the program was started under: a link's name.
    const std::string shortLink = dir / "lsl-short";
    const std::string fullLink = dir / "abcdefghijklmno";  // 15 characters: may have been cut
    fs::create_symlink(target, shortLink);
    fs::create_symlink(target, fullLink);
    const std::string app = dir / "Shown.app/Contents/MacOS/Shown";
    MakeExecutable(app, "/bin/sleep");
    Json::Value info(Json::objectValue);
    info["CFBundleName"] = "Shown Name";
    WriteInfoPlist(dir / "Shown.app", info);

    const fs::path self = fs::read_symlink("/proc/self/exe");
    // Guards the last row: with a shorter name the kernel would keep it whole, and that row would
    // no longer show that a cut name is completed from the path.
    ASSERT_GE(self.filename().string().size(), lumaris::platform::kMaxCommandName);
    Sleeper direct(target), viaShort(shortLink), viaFull(fullLink), bundle(app);
    ASSERT_GT(direct.Pid(), 0);
    ASSERT_GT(bundle.Pid(), 0);
    // The entry put in beforehand must be gone afterwards: a listing replaces the content instead
    // of adding to it. The final check goes by the name, since pid 1 may well be listed in its own
    // right.
    std::vector<RunningProcessInfo> list{{1, "stale", "stale", "stale"}};
    ProcessUtils::GetRunningProcesses(list);

    struct Row {
        pid_t pid;
        std::string name;
        std::string displayName;
        std::string path;
    };
    // The rows show where a name comes from. "lsl-short" is under 15 characters, cannot have been
    // cut, and is reported although the path is the link's target. The link of exactly 15 may be a
    // cut name, so the file name of the executable is used. For the bundle, only the display name
    // comes from CFBundleName.
    const Row rows[] = {
        {direct.Pid(), longName, longName, target},
        {viaShort.Pid(), "lsl-short", "lsl-short", target},
        {viaFull.Pid(), longName, longName, target},
        {bundle.Pid(), "Shown", "Shown Name", app},
        // The test program's own name is longer than the kernel keeps.
        {::getpid(), self.filename().string(), self.filename().string(), self.string()},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const RunningProcessInfo* p = Find(list, row.pid);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->name, row.name);
        EXPECT_EQ(p->displayName, row.displayName);
        EXPECT_EQ(p->path, row.path);
    }
    EXPECT_EQ(std::count_if(list.begin(), list.end(), [](const auto& p) { return p.name == "stale"; }), 0);
}

// Root lists every user's programs: a bundle's Info.plist is read only as its process's user would
// read it, and through no link.
TEST(GetRunningProcesses, ReadsABundleOnlyAsItsProcesssUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the programs run as other users";
    // Fixed numbers outside the usual ranges of accounts. None needs an entry in the user
    // database, as the programs are started with the bare ids.
    constexpr uid_t kRunner = 47311, kStranger = 47312, kConsole = 47313;
    const auto open = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                      fs::perms::others_exec;
    ProfileScope scope(ConsoleUser("lumaris-console", kConsole, kConsole));
    scope.MakeHomeDirs(scope.Home() + "/Applications");
    // Opens each folder from Applications up to the scope's own, so that another user can pass
    // through. The length comparison ends the climb once the path is shorter than the scope's
    // folder.
    for (fs::path p = scope.Home() + "/Applications"; p.string().size() >= scope.Dir().size(); p = p.parent_path())
        fs::permissions(p, open);
    TempDir dir;
    fs::permissions(dir.Path(), open);

    struct Bundle {
        std::string name;
        std::string folder;
        uid_t owner;  // of the Info.plist (and, in the home, of the bundle)
        gid_t group;
        mode_t mode;
        bool read;  // whether the runner may read it
        std::string plist = {};
        std::string exe = {};
    };
    std::vector<Bundle> bundles = {
        {"Own", dir.Path(), kRunner, kRunner, 0600, true},
        {"Foreign", dir.Path(), kStranger, kStranger, 0600, false},
        // Readable through root's group only.
        {"Grouped", dir.Path(), 0, 0, 0640, false},
        // In the console user's home: still read as the runner, not as the console user.
        {"Console", scope.Home() + "/Applications", kConsole, kConsole, 0600, false},
        // Its executable removed and the bundle made a link to a bundle of the runner's.
        {"Relinked", dir.Path(), kRunner, kRunner, 0600, false},
        {"Target", dir.Path(), kRunner, kRunner, 0600, false},
    };
    // Watches for reads of files that must stay unread, which catches a read even if its result
    // was then thrown away. Non-blocking, so that the final read returns at once when nothing
    // happened.
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    for (Bundle& b : bundles) {
        const std::string bundle = b.folder + "/" + b.name + ".app";
        b.exe = bundle + "/Contents/MacOS/" + b.name;
        MakeExecutable(b.exe, "/bin/sleep");
        Json::Value info(Json::objectValue);
        // Name and executable are chosen to occur nowhere but in the plist. A display name of "Own
        // Name", or a match on the declared executable, can therefore only come from having read
        // it.
        info["CFBundleName"] = b.name + " Name";
        info["CFBundleExecutable"] = Unique("declared-" + b.name);
        WriteInfoPlist(bundle, info);
        b.plist = bundle + "/Contents/Info.plist";
        if (b.owner == kConsole)
            for (const std::string& p : {bundle, bundle + "/Contents", bundle + "/Contents/MacOS", b.exe})
                ASSERT_EQ(::chown(p.c_str(), kConsole, kConsole), 0);
        ASSERT_EQ(::chown(b.plist.c_str(), b.owner, b.group), 0);
        ASSERT_EQ(::chmod(b.plist.c_str(), b.mode), 0);
        // The plist of "Relinked" is left out because it is deleted below, and the removal of a
        // watched file produces an event of its own, which the final loop would report as a read.
        // That of "Target" is watched and so reveals a read through the link.
        if (!b.read && b.name != "Relinked") ASSERT_GE(::inotify_add_watch(watch, b.plist.c_str(), IN_ACCESS), 0);
    }
    // From here on bundles and apps run in parallel: the program at index i belongs to the bundle
    // at index i.
    bundles.pop_back();  // the link's target runs no program

    lumaris::platform::Person runner{{kRunner, kRunner, {kRunner}}, {"PATH=/usr/bin:/bin"}};
    std::vector<std::unique_ptr<Sleeper>> apps;
    for (const Bundle& b : bundles) {
        apps.push_back(std::make_unique<Sleeper>(b.exe, &runner));
        ASSERT_GT(apps.back()->Pid(), 0) << b.name;
    }
    // Must follow the start of the programs: the process keeps running from a file that no longer
    // has a name, while its old bundle path now leads to another bundle that the runner could
    // read.
    fs::remove_all(dir / "Relinked.app");
    fs::create_directory_symlink(dir / "Target.app", dir / "Relinked.app");

    std::vector<RunningProcessInfo> list;
    ProcessUtils::GetRunningProcesses(list);
    for (size_t i = 0; i < bundles.size(); ++i) {
        SCOPED_TRACE(bundles[i].name);
        const RunningProcessInfo* info = Find(list, apps[i]->Pid());
        ASSERT_NE(info, nullptr);
        // Where the plist may not be read, the display name falls back to the program's name:
        // "Foreign" instead of "Foreign Name".
        EXPECT_EQ(info->displayName, bundles[i].read ? bundles[i].name + " Name" : bundles[i].name);
        // Matching by the declared executable reads the same way.
        EXPECT_EQ(ProcessUtils::KillProcessByName(Unique("declared-" + bundles[i].name), "", false, nullptr),
                  bundles[i].read ? 1 : 0);
        // A program matched by its declared name must have died of SIGKILL; the others must still
        // be running after being watched for a moment.
        EXPECT_EQ(apps[i]->EndingSignal(bundles[i].read), bundles[i].read ? SIGKILL : 0);
    }
    // Aligned because the bytes are read in place as inotify_event structures.
    alignas(struct inotify_event) char events[4096];
    const ssize_t n = ::read(watch, events, sizeof events);
    // Without events the read gives -1 and the loop does not run. Events vary in size, so each
    // step adds the fixed header and the len bytes of name that follow it.
    for (ssize_t at = 0; at < n; at += sizeof(struct inotify_event) + reinterpret_cast<struct inotify_event*>(events + at)->len)
        ADD_FAILURE() << "an Info.plist the runner cannot read was read (watch "
                      << reinterpret_cast<struct inotify_event*>(events + at)->wd << ", event "
                      << reinterpret_cast<struct inotify_event*>(events + at)->mask << ")";
    ::close(watch);
}

// ---- KillProcessByName -------------------------------------------------------------------------

class KillProcessByNameTest : public ::testing::Test {
protected:
    // Two programs share a name in different folders, and a third with another name lies beside
    // the second. A match by name, by folder or by both thus hits a different set of them.
    void SetUp() override {
        name_ = Unique("lumaris-victim");
        MakeExecutable(dir_ / ("a/" + name_), "/bin/sleep");
        MakeExecutable(dir_ / ("b/" + name_), "/bin/sleep");
        MakeExecutable(dir_ / ("b/" + Unique("lumaris-bystander")), "/bin/sleep");
    }
    std::string A() const { return dir_ / ("a/" + name_); }
    std::string B() const { return dir_ / ("b/" + name_); }
    std::string Bystander() const { return dir_ / ("b/" + Unique("lumaris-bystander")); }

    TempDir dir_;
    std::string name_;
};

TEST_F(KillProcessByNameTest, MatchesByNamePathAndUser) {
    const uint32_t self = ::geteuid();
    // A uid that none of the started programs has, so that matching by user must come out empty.
    const uint32_t other = self + 4242;
    struct Row {
        const char* what;
        std::string name;
        std::string prefix;
        bool prefixOnly;
        const uint32_t* user;
        int32_t result;
        bool killA, killB, killBystander;
    };
    // An empty prefix with prefixOnly matches nothing, not everything. Name and prefix together
    // must both hold, so "a/" leaves one of the two. With a user given, the name is matched
    // against that user's programs and the prefix is ignored, so "/nowhere/" still finds 2. With
    // prefixOnly, "b/" hits the program there and the bystander, also 2.
    const Row rows[] = {
        {"prefix only, empty prefix", "", "", true, nullptr, 0, false, false, false},
        {"name anywhere", name_, "", false, nullptr, 2, true, true, false},
        {"name under a prefix", name_, dir_ / "a/", false, nullptr, 1, true, false, false},
        {"name under another prefix", name_, dir_ / "c/", false, nullptr, 0, false, false, false},
        {"name of the user, prefix not used", name_, "/nowhere/", false, &self, 2, true, true, false},
        {"name of another user", name_, "", false, &other, 0, false, false, false},
        {"prefix only", "", dir_ / "b/", true, nullptr, 2, false, true, true},
        {"prefix only of the user", "", dir_ / "b/", true, &self, 2, false, true, true},
        {"prefix only of another user", "", dir_ / "b/", true, &other, 0, false, false, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // Started afresh for each row, since a row may kill them; the destructors end the ones
        // that survive.
        Sleeper a(A()), b(B()), bystander(Bystander());
        ASSERT_GT(a.Pid(), 0);
        EXPECT_EQ(ProcessUtils::KillProcessByName(row.name, row.prefix, row.prefixOnly, row.user),
                  row.result);
        // The returned count alone would not show which programs were hit, so each is checked on
        // its own, those to be spared included.
        EXPECT_EQ(a.EndingSignal(row.killA), row.killA ? SIGKILL : 0);
        EXPECT_EQ(b.EndingSignal(row.killB), row.killB ? SIGKILL : 0);
        EXPECT_EQ(bystander.EndingSignal(row.killBystander), row.killBystander ? SIGKILL : 0);
    }
}

TEST_F(KillProcessByNameTest, TheBundleExecutableNameAlsoMatches) {
    const std::string exe = dir_ / "Named.app/Contents/MacOS/real-exe";
    MakeExecutable(exe, "/bin/sleep");
    Json::Value info(Json::objectValue);
    // The file is called "real-exe" and the plist declares another name, so a match by the
    // declared one must have gone through the plist.
    info["CFBundleExecutable"] = Unique("declared");
    WriteInfoPlist(dir_ / "Named.app", info);
    Sleeper app(exe);
    ASSERT_GT(app.Pid(), 0);
    EXPECT_EQ(ProcessUtils::KillProcessByName(Unique("declared"), dir_.Path(), false, nullptr), 1);
    EXPECT_EQ(app.EndingSignal(true), SIGKILL);
}

TEST_F(KillProcessByNameTest, TheCallerIsNeverKilled) {
    // A caller that matches its own description kills the others and lives to report them.
    const std::string caller = dir_ / ("b/" + Unique("lumaris-caller"));
    MakeExecutable(caller, lumaris::testing::KillByNameTool());
    Sleeper b(B());
    ASSERT_GT(b.Pid(), 0);
    const std::string self = std::to_string(::geteuid());
    // The tool takes name, prefix, the prefix-only flag and an optional uid, and prints the count.
    // Its copy lies under "b/" like the sleeper, so it fits its own description; it must print 1,
    // for the sleeper alone.
    auto run = lumaris::testing::RunProcess({caller, "", dir_ / "b/", "1", self});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out, "1\n");
    EXPECT_EQ(b.EndingSignal(true), SIGKILL);
    // Now the caller is the one program with that name. It must leave itself out, report 0 and
    // still exit normally.
    run = lumaris::testing::RunProcess({caller, Unique("lumaris-caller"), dir_ / "b/", "0"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out, "0\n");
}

// ---- OpenApplication ---------------------------------------------------------------------------

TEST(OpenApplication, StartsTheBundleExecutableWithTheArguments) {
    Json::Value tester(Json::objectValue);
    tester["consoleUser"] = lumaris::testing::ConsoleUserIsTester();
    ProfileScope scope(tester);
    const std::string bundle = scope.Root() + "/Applications/Opener.app";
    // Writes its arguments, each followed by "|", so that one containing a blank stays
    // recognisable as one. The file is renamed into place when complete, so the waiting test
    // cannot read half of it. The "noise" goes to standard output and must not disturb the start.
    MakeScript(bundle + "/Contents/MacOS/run",
               "echo noise\nprintf '%s|' \"$@\" > \"$1.tmp\" && mv \"$1.tmp\" \"$1\"\n");
    Json::Value info(Json::objectValue);
    // Differs from the bundle's name, so the executable is found only by way of the plist. The
    // second bundle has no plist and relies on its own name.
    info["CFBundleExecutable"] = "run";
    WriteInfoPlist(bundle, info);
    const std::string plain = scope.Root() + "/Applications/Plain.app";
    MakeScript(plain + "/Contents/MacOS/Plain", "printf '%s|' \"$@\" > \"$1.tmp\" && mv \"$1.tmp\" \"$1\"\n");

    struct Row {
        std::string name;
        std::string marker;
    };
    // The ways to name an application: by name, with the ".app" ending, by the bundle's path, by
    // the executable's path, and by name for a bundle without a plist. Each row has its own
    // marker, so that no row is satisfied by an earlier start.
    const Row rows[] = {
        {"Opener", scope.Dir() + "/by-name"},
        {"Opener.app", scope.Dir() + "/by-bundle-name"},
        {bundle, scope.Dir() + "/by-bundle-path"},
        {bundle + "/Contents/MacOS/run", scope.Dir() + "/by-executable"},
        {"Plain", scope.Dir() + "/by-own-name"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_TRUE(ProcessUtils::OpenApplication(row.name, {row.marker, "x y"}));
        ASSERT_TRUE(WaitForFile(row.marker));
        EXPECT_EQ(ReadFile(row.marker), row.marker + "|x y|");
    }
}

// The result is true even though nothing was started, so a caller cannot learn from it that the
// application is missing; the log line is the only sign.
TEST(OpenApplication, AMissingApplicationIsOnlyLogged) {
    ProfileScope scope;
    LogCapture log;
    EXPECT_TRUE(ProcessUtils::OpenApplication("Missing", {}));
    EXPECT_TRUE(log.Has("Could not find application Missing"));
}

// ---- GetAppPathForBundleId ---------------------------------------------------------------------

TEST(GetAppPathForBundleId, FindsInstalledBundlesOutsideTheTrash) {
    ProfileScope scope;
    // The bundles consist of a plist alone. The search goes by CFBundleIdentifier and needs no
    // executable to be present.
    auto make = [](const std::string& bundle, const std::string& id) {
        Json::Value info(Json::objectValue);
        info["CFBundleIdentifier"] = id;
        WriteInfoPlist(bundle, info);
    };
    const std::string apps = scope.Root() + "/Applications";
    make(apps + "/Top.app", "com.example.top");
    make(apps + "/Vendor/Suite/Deep.app", "com.example.deep");
    // A helper inside another bundle. It must not be found, while "Deep.app" must, although it
    // lies two plain folders down: the search descends into folders but not into bundles.
    make(apps + "/Top.app/Contents/Helpers/Inner.app", "com.example.inner");
    make(scope.Home() + "/Applications/Mine.app", "com.example.mine");
    make(scope.Home() + "/.Trash/Gone.app", "com.example.gone");
    // The same identifier as "Both.app" below, so the search has to pass over the copy in the
    // trash and go on to the installed one.
    make(scope.Home() + "/.Trash/Top.app", "com.example.both");
    make(apps + "/Both.app", "com.example.both");

    struct Row {
        std::string id;
        bool found;
        std::string path;
    };
    // An empty identifier finds nothing, and letter case makes no difference, as "COM.Example.Top"
    // shows.
    const Row rows[] = {
        {"", false, ""},
        {"com.example.top", true, apps + "/Top.app"},
        {"COM.Example.Top", true, apps + "/Top.app"},
        {"com.example.deep", true, apps + "/Vendor/Suite/Deep.app"},
        {"com.example.inner", false, ""},
        {"com.example.mine", true, scope.Home() + "/Applications/Mine.app"},
        {"com.example.gone", false, ""},
        {"com.example.both", true, apps + "/Both.app"},
        {"com.example.none", false, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.id);
        // A recognisable value, to check that the path is left alone when nothing is found.
        std::string path = "unchanged";
        EXPECT_EQ(OOBEUtils::GetAppPathForBundleId(row.id, path), row.found);
        EXPECT_EQ(path, row.found ? row.path : "unchanged");
    }
}

}  // namespace
