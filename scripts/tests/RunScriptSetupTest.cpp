// scripts/run.sh before anything runs: --help at once, the root check before any build with the same
// command to run as root, arguments that would open the window sent to the windowed road, and the
// setup's steps (a build folder of another clone configured afresh, a moving build figure, the end
// of the setup log when a step fails). The script runs in a copy of the tree whose install-deps.sh
// only notes that it was reached; cmake is a double on PATH.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "testing/support/RunProcess.h"
#include "testing/support/TempDir.h"

namespace {

namespace fs = std::filesystem;
using lumaris::testing::ProcessResult;
using lumaris::testing::ReadFile;
using lumaris::testing::RunProcess;
using lumaris::testing::TempDir;

void Write(const fs::path& path, const std::string& text, fs::perms mode) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    fs::permissions(path, mode);
}

// A road that any user may take (the cleanup run), so that the setup runs whoever runs the test.
const std::vector<std::string> kCleanupRun = {"--parentPID=-1", "--volumeName=/Volumes/X"};

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class RunScriptSetup : public ::testing::Test {
protected:
    void SetUp() override {
        fs::permissions(dir_.Path(), fs::perms(0755));
        fs::create_directories(Tree() / "scripts");
        fs::copy_file(fs::path(LUMARIS_SOURCE_DIR) / "scripts" / "run.sh", Tree() / "scripts" / "run.sh");
        fs::permissions(Tree() / "scripts" / "run.sh", fs::perms(0755));
        Write(Tree() / "scripts" / "install-deps.sh", "#!/bin/sh\necho install-deps reached >> " + Record().string() +
                                                          "\necho 'install-deps: all packages present'\n",
              fs::perms(0755));
        // cmake: notes its arguments; "--build" prints a line of ninja's and fails with 7 (ending the
        // run before the layout is prepared), after the script printed the build's figure when
        // LUMARIS_TEST_WAIT_FOR names the file its output goes to.
        Write(Bin() / "cmake",
              "#!/bin/bash\n"
              "echo \"cmake $*\" >> " + Record().string() + "\n"
              "[ \"$1\" = --build ] || exit 0\n"
              "echo '[3/10] Building CXX object a.cpp.o'\n"
              "echo 'error: the compiler stopped here'\n"
              "if [ -n \"${LUMARIS_TEST_WAIT_FOR:-}\" ]; then\n"
              "  for _ in $(seq 1 600); do grep -q '\\[3/10\\] 30 %' \"$LUMARIS_TEST_WAIT_FOR\" && exit 7; sleep 0.1; done\n"
              "  echo 'waited 60 s for the build figure on the script output' >&2; exit 9\n"
              "fi\n"
              "exit 7\n",
              fs::perms(0755));
        Write(Record(), "", fs::perms(0666));
        for (fs::path p : {Tree(), Tree() / "scripts", Bin()}) fs::permissions(p, fs::perms(0755));
    }

    fs::path Tree() const { return fs::path(dir_.Path()) / "tree"; }
    fs::path Bin() const { return fs::path(dir_.Path()) / "bin"; }
    fs::path Record() const { return fs::path(dir_.Path()) / "record"; }
    std::string Path() const { return Bin().string() + ":/usr/bin:/bin:/usr/sbin:/sbin"; }

    // run.sh with these arguments; as `user` (through setpriv) unless empty.
    ProcessResult Run(const std::vector<std::string>& args, const std::string& user = "",
                      std::map<std::string, std::string> env = {}) {
        std::vector<std::string> argv;
        if (!user.empty())
            argv = {"/usr/bin/setpriv", "--reuid=" + user, "--regid=nogroup", "--clear-groups", "--"};
        argv.push_back("/bin/bash");
        argv.push_back((Tree() / "scripts" / "run.sh").string());
        argv.insert(argv.end(), args.begin(), args.end());
        env.emplace("PATH", Path());
        env.emplace("HOME", dir_.Path());
        env.emplace("DISPLAY", "");
        env.emplace("SUDO_USER", "");
        env.emplace("TMPDIR", dir_.Path());
        return RunProcess(argv, env);
    }

    // Changing to another user needs root, and a temporary folder that user can enter.
    void NeedOrdinaryUser() {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root: the script is run as the user nobody";
        if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "/usr/bin/setpriv is missing";
        for (fs::path up = fs::path(dir_.Path()).parent_path(); up != up.root_path(); up = up.parent_path())
            if ((fs::status(up).permissions() & fs::perms::others_exec) == fs::perms::none)
                GTEST_SKIP() << "the temporary folder lies under " << up << ", which other users cannot enter";
    }

    std::string Recorded() const { return ReadFile(Record().string()); }

    TempDir dir_;
};

TEST_F(RunScriptSetup, HelpNamesTheRoadsAtOnce) {
    for (const char* option : {"--help", "-h"}) {
        SCOPED_TRACE(option);
        const ProcessResult r = Run({option});
        EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
        for (const char* road : {"usage: ./scripts/run.sh", "--windowed [--interactive]", "--telemetry",
                                 "<installer arguments>", "--mode=silent", "runs as root only"})
            EXPECT_TRUE(Has(r.out, road)) << road << "\n" << r.out;
        EXPECT_EQ(Recorded(), "") << "nothing may be set up for --help";
    }
}

TEST_F(RunScriptSetup, SilentRoadsRefuseAnOrdinaryUserBeforeTheBuild) {
    NeedOrdinaryUser();
    struct Row {
        std::vector<std::string> args;
        const char* command;
    } rows[] = {
        {{}, "    sudo ./scripts/run.sh\n"},
        {{"--telemetry"}, "    sudo ./scripts/run.sh --telemetry\n"},
        {{"--mode=silent", "--locale=fr_FR"}, "    sudo ./scripts/run.sh --mode=silent --locale=fr_FR\n"},
        {{"--delayLaunch=true", "--mode=KZU"}, "    sudo ./scripts/run.sh --delayLaunch=true --mode=KZU\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.command);
        const ProcessResult r = Run(row.args, "nobody");
        EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
        EXPECT_TRUE(Has(r.out, row.command)) << r.out;
        EXPECT_TRUE(Has(r.out, "as root (for example with sudo)")) << r.out;
        EXPECT_TRUE(Has(r.out, "Nothing has been built yet.")) << r.out;
        EXPECT_EQ(Recorded(), "") << "nothing may be set up before the refusal";
    }
}

TEST_F(RunScriptSetup, ArgumentsThatOpenTheWindowAreSentToTheWindowedRoad) {
    const ProcessResult r = Run({"--locale=fr_FR", "--environment=stage"});
    EXPECT_EQ(r.exitCode, 2) << r.out << r.err;
    EXPECT_TRUE(Has(r.out, "    sudo ./scripts/run.sh --windowed\n")) << r.out;
    EXPECT_TRUE(Has(r.out, "    sudo ./scripts/run.sh --mode=silent --locale=fr_FR --environment=stage\n")) << r.out;
    EXPECT_EQ(Recorded(), "");
}

// A build folder whose cache names another source or build folder (a copied or moved clone) is
// configured afresh, with one line that says so; one of this tree is configured as it is.
TEST_F(RunScriptSetup, ABuildFolderOfAnotherCloneIsConfiguredAfresh) {
    const fs::path build = Tree() / "build" / "release";
    const std::string here = fs::canonical(Tree()).string();
    struct Row {
        std::string madeIn, madeFor;
        bool fresh;
    } rows[] = {
        {here + "/build/release", here, false},
        {"/elsewhere/clone/build/release", "/elsewhere/clone", true},
        {here + "/build/release", "/elsewhere/clone", true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.madeFor);
        Write(build / "CMakeCache.txt",
              "CMAKE_CACHEFILE_DIR:INTERNAL=" + row.madeIn + "\nCMAKE_HOME_DIRECTORY:INTERNAL=" + row.madeFor + "\n",
              fs::perms(0644));
        Write(Record(), "", fs::perms(0666));
        const ProcessResult r = Run(kCleanupRun);
        EXPECT_EQ(r.exitCode, 7) << r.out << r.err;
        const std::string configure = Recorded();
        EXPECT_TRUE(Has(configure, "cmake ")) << configure;
        EXPECT_EQ(Has(configure, "cmake --fresh -S . -B build/release"), row.fresh) << configure;
        EXPECT_EQ(Has(r.out, "build/release was configured for another folder (" + row.madeFor +
                                 "); configuring it afresh"),
                  row.fresh)
            << r.out;
    }
}

// Each step is a line; the build's figure moves while it runs; a failed step ends the run with its
// status and the end of the setup log, whose path was printed first.
TEST_F(RunScriptSetup, TheBuildSaysWhatItDoesAndShowsTheLogWhenItFails) {
    const std::string out = dir_.Path() + "/out.txt";
    const std::string log = fs::canonical(Tree()).string() + "/build/release/setup.log";
    const ProcessResult r = RunProcess(
        {"/bin/bash", "-c", "exec /bin/bash \"$0\" > \"$1\" 2>&1", (Tree() / "scripts" / "run.sh").string(), out},
        {{"PATH", Path()}, {"HOME", dir_.Path()}, {"TMPDIR", dir_.Path()}, {"LUMARIS_TEST_WAIT_FOR", out}});
    const std::string printed = ReadFile(out);
    EXPECT_EQ(r.exitCode, 7) << printed;
    for (const char* line : {"[1/3] Checking the Debian packages", "[2/3] Configuring build/release",
                             "[3/3] Building the installer", "      [3/10] 30 %",
                             "failed (exit status 7)", "      | error: the compiler stopped here"})
        EXPECT_TRUE(Has(printed, line)) << line << "\n" << printed;
    EXPECT_TRUE(Has(printed, "the full output goes to " + log)) << printed;
    EXPECT_TRUE(Has(ReadFile(log), "error: the compiler stopped here")) << ReadFile(log);
}

// A cleanup run removes the folder that holds the installer's bundle: run from the build folder, it
// removed the build folder. The installer runs from the run folder's copy; the double here does what
// a cleanup run does to the folder of its bundle.
TEST_F(RunScriptSetup, ACleanupRunRemovesTheRunFoldersInstallerNotTheBuildFolder) {
    const fs::path build = fs::path(dir_.Path()) / "prebuilt";
    const fs::path runs = fs::path(dir_.Path()) / "runs";
    fs::create_directories(runs);
    Write(build / "Lumaris Installer.app" / "Contents" / "MacOS" / "Install",
          "#!/bin/bash\n"
          "bundle=\"$(cd \"$(dirname \"$0\")/../..\" && pwd)\"\n"
          "echo \"cleanup of $(dirname \"$bundle\")\"\n"
          "rm -rf \"$(dirname \"$bundle\")\"\n",
          fs::perms(0755));
    Write(build / "tools" / "codesign", "#!/bin/bash\necho \"${*: -1}: signed\"\n", fs::perms(0755));
    Write(build / "testing" / "doubles" / "voz" / "OrvexVOZ.dylib", "library", fs::perms(0644));
    const fs::path hosts = "vantrel-sdk/vantrel-internal/vantrel-service/source/vantrel/service/ServiceRequests.h";
    fs::create_directories((Tree() / hosts).parent_path());
    fs::copy_file(fs::path(LUMARIS_SOURCE_DIR) / hosts, Tree() / hosts);

    const ProcessResult r = Run({"--parentPID=-1", "--volumeName=/Volumes/X"}, "",
                                {{"LUMARIS_RUN_PREBUILT", build.string()}, {"TMPDIR", runs.string()}});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_TRUE(fs::exists(build / "Lumaris Installer.app" / "Contents" / "MacOS" / "Install")) << r.out;
    EXPECT_TRUE(Has(r.out, "cleanup of " + fs::canonical(runs).string() + "/lumaris-run-")) << r.out;
    EXPECT_TRUE(Has(r.out, "installer:   removed (")) << r.out;
}

}  // namespace
