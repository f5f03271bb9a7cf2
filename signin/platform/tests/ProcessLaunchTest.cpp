/*
 * Runs a helper double through OSUtils::CreateNewProcess and checks what the caller gets back and
 * what the child was given. Script writes a JSON script that tells the double what to print,
 * report or wait for, and points the environment at it; the double's own report is read back with
 * ReadJson. The waiting form parses the child's output into status, text and pairs, while the
 * other form returns at once and leaves them alone. Outputs are preset to odd values so that an
 * untouched one can be told from one that was set.
 */
#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/writer.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "signin/platform/HelperOutput.h"
#include "signin/platform/LibraryLog.h"
#include "signin/platform/OSUtils.h"
#include "signin/platform/tests/LogScope.h"
#include "testing/support/TempDir.h"
#include "testing/support/ToolPaths.h"

using lumaris::testing::TempDir;
using lumaris::testing::WriteFile;
using namespace orvex::zol::internal;
using signin_tests::LinesWith;
using signin_tests::LogScope;

namespace {

// Goes between the fields of the helper's output: status, text, then names and values.
const std::string M = kHelperFieldSeparator;

// Puts a script for the helper double in force (ZOLUHELPER_SCRIPT, written in the folder) and
// returns a "--filepath=" argument naming a command file beside it.
std::string Script(const TempDir& dir, const Json::Value& script) {
    const std::string path = dir / "script.json";
    // The file must be complete and the variable set before the launch, since the child inherits
    // the environment. The variable stays set afterwards, until the next call replaces it.
    WriteFile(path, Json::writeString(Json::StreamWriterBuilder(), script));
    ::setenv("ZOLUHELPER_SCRIPT", path.c_str(), 1);
    const std::string command = dir / "command";
    WriteFile(command, "<ZOLUInfo>\n</ZOLUInfo>\n");
    return "--filepath=" + command;
}

// A failed parse is not reported here, so callers have to check the value. On a FIFO the open
// waits for a writer and the read goes on until the writer closes.
Json::Value ReadJson(const std::string& path) {
    std::ifstream in(path);
    Json::Value v;
    Json::parseFromStream(Json::CharReaderBuilder(), in, &v, nullptr);
    return v;
}

std::string Parent(const std::string& path) {
    return path.substr(0, path.rfind('/'));
}

}  // namespace

TEST(CreateNewProcess, ReadsTheHelperOutput) {
    struct Case {
        std::string output;
        int32_t result;
        int32_t status;
        std::string text;
        KeyValueList pairs;
    } cases[] = {
        {"0" + M + "\nabc" + M + "\n", 0, 0, "\nabc", {}},
        {"7" + M + "done", 0, 7, "done", {}},
        {"3" + M, 1, 3, "unchanged", {}},
        {"12", 0, 12, "unchanged", {}},
        {"", 1, -99, "unchanged", {}},  // no status: no answer
        {"dyld: Library not loaded", 1, -99, "unchanged", {}},
        {"99999999999" + M + "big", 0, INT32_MAX, "big", {}},
        {"0" + M + "\nt" + M + "name" + M + M + "value" + M + "odd" + M, 0, 0, "\nt", {{"name", "value"}}},
    };
    for (const auto& c : cases) {
        LogScope scope;
        TempDir dir;
        Json::Value script;
        script["stdout"] = c.output;
        int32_t status = -99;
        std::string text = "unchanged";
        KeyValueList pairs;
        EXPECT_EQ(OSUtils::CreateNewProcess(lumaris::testing::ZoluHelperDouble(),
                                            {"--caller=test", Script(dir, script), "-m"}, status, text,
                                            &pairs, true),
                  c.result)
            << c.output;
        EXPECT_EQ(status, c.status) << c.output;
        EXPECT_EQ(text, c.text) << c.output;
        EXPECT_EQ(pairs, c.pairs) << c.output;
        // The logged size counts every byte the child printed, separators included. The scope is
        // new for each case, so exactly one such line is expected.
        EXPECT_EQ(LinesWith(scope.DefaultLog(), "Description=\"CreateNewProcess: CurrentSize:" +
                                                    std::to_string(c.output.size()) + "\"")
                      .size(),
                  1u);
    }
}

TEST(CreateNewProcess, MegabytesOnStandardErrorDoNotStallAndAreLogged) {
    LogScope scope;
    TempDir dir;
    Json::Value script;
    // 8 MiB is far more than a pipe holds. If the parent read standard output alone, the child
    // would block on standard error and neither would finish.
    script["stderrBytes"] = 8u << 20;
    script["stdout"] = "0" + M + "\nok" + M + "\n";
    int32_t status = -1;
    std::string text;
    EXPECT_EQ(OSUtils::CreateNewProcess(lumaris::testing::ZoluHelperDouble(), {Script(dir, script)}, status,
                                        text, nullptr, true),
              0);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(text, "\nok");
    EXPECT_EQ(
        LinesWith(scope.DefaultLog(), "Description=\"CreateNewProcess: Error from process: eeee").size(), 1u);
}

TEST(CreateNewProcess, ArgumentsWithoutAShellNoInputAndNoInheritedDescriptors) {
    LogScope scope;
    TempDir dir;
    // The library's log file is open (and any inheritable descriptor of the caller).
    WithLibraryLogger("OSUtils", [](Logger& log) { log.LogInfo("%s", "opened"); });
    ASSERT_TRUE(std::filesystem::exists(scope.DefaultLog()));
    int inheritable[2];
    // Made without close-on-exec on purpose: these two would reach the child unless the launch
    // closes them.
    ASSERT_EQ(::pipe(inheritable), 0);
    Json::Value script;
    script["report"] = dir / "report.json";
    script["stdout"] = "0" + M + "x";
    int32_t status = -1;
    std::string text;
    // Spaces, quotes and shell signs must arrive unchanged, which shows that no shell reads the
    // command line.
    const std::vector<std::string> arguments = {"--caller=a b;c", Script(dir, script), "$(id) `id` |&"};
    EXPECT_EQ(OSUtils::CreateNewProcess(lumaris::testing::ZoluHelperDouble(), arguments, status, text,
                                        nullptr, true),
              0);
    ::close(inheritable[0]);
    ::close(inheritable[1]);
    Json::Value report = ReadJson(dir / "report.json");
    // The program itself is argv[0], so the three arguments start at 1.
    ASSERT_EQ(report["argv"].size(), 4u);
    for (Json::ArrayIndex i = 0; i < 3; ++i)
        EXPECT_EQ(report["argv"][i + 1].asString(), arguments[i]);
    EXPECT_EQ(report["stdin"].asString(), "/dev/null");
    // No descriptor beyond the standard streams may be left in the child, neither the pipe's nor
    // the log file's.
    EXPECT_EQ(report["fds"].size(), 0u) << report["fds"].toStyledString();
    char cwd[PATH_MAX];
    EXPECT_EQ(report["cwd"].asString(), ::getcwd(cwd, sizeof cwd));  // the caller's when waiting
}

TEST(CreateNewProcess, WithoutWaitingReturnsAtOnceAndTheChildIsReaped) {
    LogScope scope;
    TempDir dir;
    const std::string gate = dir / "gate";
    const std::string report = dir / "report";
    // FIFOs make both sides wait for each other, so the order of events does not depend on timing.
    ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo(report.c_str(), 0600), 0);
    Json::Value script;
    script["gate"] = gate;  // the double waits here until this test lets it go
    script["report"] = report;
    script["stdout"] = "5" + M + "ignored";
    int32_t status = -99;
    std::string text = "unchanged";
    KeyValueList pairs;
    // Returning while the double still waits at its gate shows the call did not wait.
    ASSERT_EQ(OSUtils::CreateNewProcess(lumaris::testing::ZoluHelperDouble(), {Script(dir, script)}, status,
                                        text, &pairs, false),
              0);
    // The script prints status 5 and a text, yet nothing is stored, because this form does not
    // read the output.
    EXPECT_EQ(status, -99);
    EXPECT_EQ(text, "unchanged");
    EXPECT_TRUE(pairs.empty());
    { std::ofstream(gate.c_str()) << "go"; }
    // Waits until the double writes its report. It must be read: a writer on a FIFO without a
    // reader would block and the child would never exit.
    Json::Value doc = ReadJson(report);
    ASSERT_TRUE(doc.isObject());
    // Without waiting, the child starts in the helper's own folder, not in the caller's.
    EXPECT_EQ(doc["cwd"].asString(), Parent(lumaris::testing::ZoluHelperDouble()));
    EXPECT_EQ(doc["stdin"].asString(), "/dev/null");
    EXPECT_EQ(doc["stdout"].asString(), "/dev/null");
    EXPECT_EQ(doc["fds"].size(), 0u);
    // The child is collected in the background: it never stays a zombie. Bounded wait for the exit.
    const std::string proc = "/proc/" + std::to_string(doc["pid"].asInt());
    // An exited child keeps its /proc entry until someone collects it, so the entry going away
    // shows the reaping. 3000 rounds of 10 ms give it about 30 seconds.
    for (int i = 0; i < 3000 && std::filesystem::exists(proc); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(std::filesystem::exists(proc));
}

TEST(CreateNewProcess, RefusesWhatCannotRun) {
    LogScope scope;  // the refusals are logged: into the test's own home
    TempDir dir;
    WriteFile(dir / "not-executable", "data");
    int32_t status = -99;
    std::string text = "unchanged";
    // An empty path, a missing file, a file without execute permission and a folder. Each gives 1
    // at once in both forms, so the form that does not wait also reports a failed start, and the
    // outputs stay as they were.
    for (const std::string& path : {std::string(), dir / "missing", dir / "not-executable", dir.Path()}) {
        for (bool wait : {true, false}) {
            EXPECT_EQ(OSUtils::CreateNewProcess(path, {}, status, text, nullptr, wait), 1) << path;
            EXPECT_EQ(status, -99);
            EXPECT_EQ(text, "unchanged");
        }
    }
}
