// Every program reads the platform profile at its start: one that cannot be used ends it with one
// line naming the file, the field and what is wrong, and the exit status its docs give for a start
// that fails, never a signal. A system root the profile names that is not there refuses every kind of
// download with the same line, and nothing is made.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <tuple>
#include <vector>

#include "testing/support/RunProcess.h"
#include "testing/support/TempDir.h"

namespace {

struct Program {
    const char* name;
    const char* path;
    std::vector<std::string> args;  // "@" stands for the row's folder
    int failureExit;
};

// Each program with arguments that reach its work.
const Program kPrograms[] = {
    {"Install", LUMARIS_INSTALL_TOOL, {"--mode=silent"}, 701 % 256},
    {"pdm_download", LUMARIS_PDM_DOWNLOAD_TOOL, {"--kind", "0", "--url", "https://127.0.0.1:1/m.xml", "--location", "@/out"}, 1},
    {"pdm_download", LUMARIS_PDM_DOWNLOAD_TOOL, {"--kind", "1", "--url", "https://127.0.0.1:1/x.bin", "--location", "@/out"}, 1},
    {"gde_download", LUMARIS_GDE_DOWNLOAD_TOOL, {"https://127.0.0.1:1/x.bin", "@/out"}, 2},
    {"hdiutil", LUMARIS_HDIUTIL_TOOL, {"info", "-plist"}, 1},
    {"codesign", LUMARIS_CODESIGN_TOOL, {"-dv", "@"}, 1},
    {"system_profiler", LUMARIS_SYSTEM_PROFILER_TOOL, {"SPHardwareDataType"}, 1},
    {"installer_signin", LUMARIS_INSTALLER_SIGNIN_TOOL, {"pii-notice", "shown"}, 1},
    {"zol_client", LUMARIS_ZOL_CLIENT_TOOL, {"sso-paths"}, 1},
    {"zol_storage", LUMARIS_ZOL_STORAGE_TOOL, {"fs-folder"}, 1},
    {"zol_identity", LUMARIS_ZOL_IDENTITY_TOOL, {"helper-path"}, 1},
    {"zol_http", LUMARIS_ZOL_HTTP_TOOL, {"--url", "https://127.0.0.1:1/x", "--retries", "0"}, 1},
    {"zol_sso_watch", LUMARIS_ZOL_SSO_WATCH_TOOL, {"--seconds", "1"}, 1},
    {"vantrel_ingest", LUMARIS_VANTREL_INGEST_TOOL, {"post", "--events", "1", "--offline"}, 1},
    {"workflow_id", LUMARIS_WORKFLOW_ID_TOOL, {"--times", "1"}, 1},
    {"zip_extract", LUMARIS_ZIP_EXTRACT_TOOL, {"@/none.zip", "@/out"}, 1},
    {"json_read", LUMARIS_JSON_READ_TOOL, {"@/profile.json"}, 1},
};

struct BadProfile {
    const char* text;
    const char* why;  // after "cannot be used: "
};

// The first three go to every program, one of the others to each in turn.
constexpr size_t kEveryProgram = 3;
const BadProfile kBadProfiles[] = {
    {"{ not json", "it is no JSON document (line 1, column 3: Missing '}' or object member name)"},
    {R"({"systemRoot": 5})", "systemRoot is a number, not a text"},
    {R"({"consoleUser": {"name": "alice", "uid": "1000"}})", "consoleUser.uid is a text, not a number"},
    {R"({"consoleUser": {"name": "alice", "home": ["/h"]}})", "consoleUser.home is an array, not a text"},
    {R"({"osVersion": 13})", "osVersion is a number, not a text"},
    {R"({"preferredLanguages": "fr"})", "preferredLanguages is a text, not an array of texts"},
    {R"({"volumes": [{"mountPoint": "/", "hidden": "yes"}]})", "volumes[0].hidden is a text, not true or false"},
};

// The arguments with "@" at their start standing for dir.
std::vector<std::string> Expand(const std::vector<std::string>& args, const std::string& dir) {
    std::vector<std::string> out;
    for (const std::string& arg : args)
        out.push_back(arg.rfind("@", 0) == 0 ? dir + arg.substr(1) : arg);
    return out;
}

// (program, profile) rows.
std::vector<std::tuple<size_t, size_t>> Rows() {
    std::vector<std::tuple<size_t, size_t>> rows;
    const size_t others = std::size(kBadProfiles) - kEveryProgram;
    for (size_t program = 0; program < std::size(kPrograms); ++program) {
        for (size_t profile = 0; profile < kEveryProgram; ++profile)
            rows.emplace_back(program, profile);
        rows.emplace_back(program, kEveryProgram + program % others);
    }
    return rows;
}

class ProfileAtStart : public ::testing::TestWithParam<std::tuple<size_t, size_t>> {};

TEST_P(ProfileAtStart, AProfileThatCannotBeUsedEndsTheStartWithOneLine) {
    const Program& program = kPrograms[std::get<0>(GetParam())];
    const BadProfile& bad = kBadProfiles[std::get<1>(GetParam())];
    lumaris::testing::TempDir dir;
    const std::string profile = dir / "profile.json";
    lumaris::testing::WriteFile(profile, bad.text);
    std::vector<std::string> argv{program.path};
    argv.insert(argv.end(), program.args.begin(), program.args.end());
    const auto run = lumaris::testing::RunProcess(Expand(argv, dir.Path()), {{"LUMARIS_PLATFORM_PROFILE", profile}});
    EXPECT_EQ(run.exitCode, program.failureExit) << run.err;
    const std::string line =
        std::string(program.name) + ": The platform profile " + profile + " cannot be used: " + bad.why;
    EXPECT_EQ(run.err, line + "\n");
}

INSTANTIATE_TEST_SUITE_P(EveryProgram, ProfileAtStart,
                         ::testing::ValuesIn(Rows()),
                         [](const auto& info) {
                             return std::string(kPrograms[std::get<0>(info.param)].name) + "_" +
                                    std::to_string(std::get<0>(info.param)) + "_profile" +
                                    std::to_string(std::get<1>(info.param));
                         });

// Every kind of download, and the installer, refuse a system root that is not there with the same line;
// nothing of it, nor of a folder above it, is made, also by a program that goes on without it.
TEST(SystemRootAtStart, EveryKindRefusesOneThatIsNotThereAndNoProgramMakesIt) {
    struct Row {
        const char* name;  // the line's program, nullptr: the program goes on
        std::vector<std::string> argv;
        int exit;
    };
    const Row rows[] = {
        {"pdm_download", {LUMARIS_PDM_DOWNLOAD_TOOL, "--kind", "0", "--url", "https://127.0.0.1:1/m.xml", "--location", "@/out"}, 1},
        {"pdm_download", {LUMARIS_PDM_DOWNLOAD_TOOL, "--kind", "1", "--url", "https://127.0.0.1:1/x.bin", "--location", "@/out"}, 1},
        {"pdm_download", {LUMARIS_PDM_DOWNLOAD_TOOL, "--kind", "2", "--manifest-file", "@/m.xml", "--location", "@/out"}, 1},
        {"pdm_download",
         {LUMARIS_PDM_DOWNLOAD_TOOL, "--kind", "3", "--manifest-file", "@/m.xml", "--location", "@/out",
          "--extraction-folder", "@/x", "--tail-first"},
         1},
        {"gde_download", {LUMARIS_GDE_DOWNLOAD_TOOL, "https://127.0.0.1:1/x.bin", "@/out"}, 2},
        {"Install", {LUMARIS_INSTALL_TOOL, "--mode=silent"}, 701 % 256},
        {nullptr, {LUMARIS_INSTALLER_SIGNIN_TOOL, "pii-notice", "shown"}, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.argv[0] + " " + row.argv[1]);
        lumaris::testing::TempDir dir;
        const std::string root = dir / "gone/deeper/root";
        lumaris::testing::MakeDirs(dir / "home");
        lumaris::testing::WriteFile(dir / "profile.json", R"({"systemRoot": ")" + root +
                                                              R"(", "consoleUser": {"name": "alice", "uid": )" +
                                                              std::to_string(::geteuid()) + R"(, "home": ")" +
                                                              dir / "home" + R"("}})");
        lumaris::testing::WriteFile(dir / "m.xml", "<manifest/>");
        const auto run = lumaris::testing::RunProcess(Expand(row.argv, dir.Path()),
                                                      {{"LUMARIS_PLATFORM_PROFILE", dir / "profile.json"}});
        EXPECT_EQ(run.exitCode, row.exit) << run.err;
        if (row.name != nullptr)
            EXPECT_EQ(run.err, std::string(row.name) + ": the system root " + root +
                                   " that the profile names is not there: " + dir.Path() +
                                   "/gone: no such folder; nothing is made\n");
        struct stat st {};
        EXPECT_NE(::lstat((dir / "gone").c_str(), &st), 0) << "a folder above the system root was made";
    }
}

}  // namespace
