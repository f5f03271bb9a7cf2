// scripts/run.sh --windowed started by an ordinary user: it refuses, before anything is built or
// shown, when no administrator prompt can appear, and goes on when one can. The script runs as
// "nobody" in a copy of the tree whose install-deps.sh only reports that it was reached, with a
// PATH of its own: pkexec and pkcheck there are doubles.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/support/RunProcess.h"
#include "testing/support/TempDir.h"

namespace {

namespace fs = std::filesystem;
using lumaris::testing::ProcessResult;
using lumaris::testing::RunProcess;
using lumaris::testing::TempDir;

constexpr const char* kAdvice = "sudo ./scripts/run.sh --windowed";
constexpr const char* kReached = "install-deps reached";
constexpr const char* kAgentLibrary = "/usr/lib/x86_64-linux-gnu/libpolkit-agent-1.so.0";

void Write(const fs::path& path, const std::string& text, fs::perms mode) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    fs::permissions(path, mode);
}

class RunScriptWindowed : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root: the script is run as the user nobody";
        for (const char* tool : {"/usr/bin/setpriv", "/usr/bin/setsid"})
            if (::access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is missing";
        fs::permissions(dir_.Path(), fs::perms(0755));
        for (fs::path up = fs::path(dir_.Path()).parent_path(); up != up.root_path(); up = up.parent_path())
            if ((fs::status(up).permissions() & fs::perms::others_exec) == fs::perms::none)
                GTEST_SKIP() << "the temporary folder lies under " << up << ", which other users cannot enter";
        // The tree: the real run.sh, and an install-deps.sh that says it was reached.
        fs::create_directories(Tree() / "scripts");
        fs::permissions(Tree(), fs::perms(0755));
        fs::permissions(Tree() / "scripts", fs::perms(0755));
        fs::copy_file(fs::path(LUMARIS_SOURCE_DIR) / "scripts" / "run.sh", Tree() / "scripts" / "run.sh",
                      fs::copy_options::overwrite_existing);
        fs::permissions(Tree() / "scripts" / "run.sh", fs::perms(0755));
        Write(Tree() / "scripts" / "install-deps.sh", std::string("#!/bin/sh\necho ") + kReached + " >&2\nexit 3\n",
              fs::perms(0755));
        // A PATH with only the commands the script's start needs (never a real pkexec).
        fs::create_directories(Bin());
        fs::permissions(Bin(), fs::perms(0755));
        for (const char* tool : {"dirname", "id", "stat", "cat", "grep"}) {
            const std::string found = Which(tool);
            ASSERT_FALSE(found.empty()) << tool;
            fs::create_symlink(found, Bin() / tool);
        }
        // A record of the doubles' runs, writable by nobody.
        Write(Record(), "", fs::perms(0666));
    }

    fs::path Tree() const { return fs::path(dir_.Path()) / "tree"; }
    fs::path Bin() const { return fs::path(dir_.Path()) / "bin"; }
    fs::path Record() const { return fs::path(dir_.Path()) / "record"; }

    static std::string Which(const std::string& tool) {
        for (const char* folder : {"/usr/bin", "/bin", "/usr/sbin", "/sbin"}) {
            const fs::path path = fs::path(folder) / tool;
            if (::access(path.c_str(), X_OK) == 0) return path.string();
        }
        return {};
    }

    // pkexec double: notes that it ran.
    void AddPkexec() {
        Write(Bin() / "pkexec", "#!/bin/sh\necho pkexec \"$@\" >> " + Record().string() + "\nexit 0\n",
              fs::perms(0755));
    }
    // pkcheck double: notes its arguments and answers with the status.
    void AddPkcheck(int status) {
        Write(Bin() / "pkcheck",
              "#!/bin/sh\necho pkcheck \"$@\" >> " + Record().string() + "\nexit " + std::to_string(status) + "\n",
              fs::perms(0755));
    }

    // run.sh --windowed as the user, in a session of its own (no terminal to ask on).
    ProcessResult Run(const std::string& user = "nobody") {
        return RunProcess({"/usr/bin/setpriv", "--reuid=" + user, "--regid=nogroup", "--clear-groups", "--",
                           "/usr/bin/setsid", "--wait", "/bin/bash", (Tree() / "scripts" / "run.sh").string(),
                           "--windowed"},
                          {{"PATH", Bin().string()}, {"HOME", dir_.Path()}, {"DISPLAY", ""}, {"SUDO_USER", ""}});
    }

    void ExpectRefusal(const ProcessResult& result, const std::string& why) {
        EXPECT_EQ(result.exitCode, 1) << result.out << result.err;
        EXPECT_NE(result.out.find(kAdvice), std::string::npos) << result.out;
        EXPECT_NE(result.out.find(why), std::string::npos) << result.out;
        // Stopped before the build: nothing was built, no window or installer started.
        EXPECT_EQ(result.err.find(kReached), std::string::npos) << result.err;
        EXPECT_EQ(lumaris::testing::ReadFile(Record().string()).find("pkexec "), std::string::npos);
    }

    void ExpectGoesOn(const ProcessResult& result) {
        EXPECT_EQ(result.exitCode, 3) << result.out << result.err;
        EXPECT_NE(result.err.find(kReached), std::string::npos) << result.err;
        EXPECT_EQ(result.out.find(kAdvice), std::string::npos) << result.out;
    }

    TempDir dir_;
};

TEST_F(RunScriptWindowed, WithoutPkexecOnPathItRefuses) {
    AddPkcheck(0);
    ExpectRefusal(Run(), "there is no pkexec on PATH");
}

TEST_F(RunScriptWindowed, PolkitAnswersDecide) {
    struct Row {
        int pkcheck;
        const char* why;  // empty: goes on
    } rows[] = {
        {0, ""},
        {1, "polkit does not allow nobody to run programs as root"},
        {2, "no authentication agent runs for nobody and there is no terminal to ask on"},
        {126, "the polkit authority does not answer"},
        {127, "the polkit authority does not answer"},
    };
    AddPkexec();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.pkcheck);
        AddPkcheck(row.pkcheck);
        const ProcessResult result = Run();
        if (*row.why) {
            ExpectRefusal(result, row.why);
        } else {
            ExpectGoesOn(result);
        }
        // The check asked about running programs as root, for the script itself.
        EXPECT_NE(lumaris::testing::ReadFile(Record().string()).find("--action-id org.freedesktop.policykit.exec"),
                  std::string::npos);
    }
}

// Authentication needed and an agent of the user runs (a process with the agent library loaded).
// The user is "daemon", so that the agent stand-in is not seen by the runs as nobody above.
TEST_F(RunScriptWindowed, AnAgentOfTheUserLetsItGoOn) {
    if (::access(kAgentLibrary, R_OK) != 0) GTEST_SKIP() << kAgentLibrary << " is missing";
    AddPkexec();
    AddPkcheck(2);
    const std::string preload = std::string("LD_PRELOAD=") + kAgentLibrary;
    std::vector<std::string> args = {"/usr/bin/setpriv", "--reuid=daemon", "--regid=nogroup", "--clear-groups",
                                     "--", "/usr/bin/env", "-i", preload, "/bin/sleep", "300"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    char* envp[] = {nullptr};
    pid_t agent = 0;
    ASSERT_EQ(::posix_spawn(&agent, argv[0], nullptr, nullptr, argv.data(), envp), 0);
    // setpriv and env exec in place: the pid becomes the agent stand-in once the library is mapped.
    bool mapped = false;
    for (int i = 0; i < 500 && !mapped; ++i) {
        mapped = lumaris::testing::ReadFile("/proc/" + std::to_string(agent) + "/maps").find("libpolkit-agent-1.so") !=
                 std::string::npos;
        if (!mapped) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ProcessResult result;
    if (mapped) result = Run("daemon");
    ::kill(agent, SIGKILL);
    int status = 0;
    ::waitpid(agent, &status, 0);
    ASSERT_TRUE(mapped) << "the agent stand-in did not load " << kAgentLibrary;
    ExpectGoesOn(result);
}

}  // namespace
