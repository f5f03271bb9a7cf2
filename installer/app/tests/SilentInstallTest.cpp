// Silent installs from a local package layout, end to end: the real Install executable, run as
// root in a temporary system root, loads the signed VOZ test double from the layout and has it
// install the sample desktop application.
#include <gtest/gtest.h>
#include <json/value.h>
#include <json/writer.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>

#include "installer/products/tests/MakerSigning.h"
#include "platform/codesign/CodeSignature.h"
#include "testing/doubles/voz/VozScript.h"
#include "testing/support/JsonText.h"
#include "testing/support/LockHolder.h"
#include "testing/support/ProfileScope.h"
#include "testing/support/RunProcess.h"
#include "testing/support/ToolPaths.h"
#include "testing/fixtures/SignedInRoad.h"

namespace fs = std::filesystem;
using lumaris::testing::ProcessResult;
using lumaris::testing::ProfileScope;
using lumaris::testing::ReadFile;
using lumaris::testing::RunProcess;
using lumaris::testing::WriteFile;

namespace {

constexpr const char* kBundleName = "Lumaris Installer.app";
constexpr const char* kStarting = "Starting installer...\n";

class SilentInstall : public ::testing::Test {
protected:
    SilentInstall() : signing_(profile_.Dir()) {
        Json::Value tools(Json::objectValue);
        tools["hdiutil"] = lumaris::testing::HdiutilTool();
        Json::Value keys = signing_.ProfileKeys(tools);
        Json::Value root(Json::objectValue);
        root["mountPoint"] = "/";
        root["name"] = "Macintosh HD";
        root["caseSensitive"] = false;
        root["removable"] = false;
        keys["volumes"].append(root);
        // The sign-in library's services on a closed local port: nothing leaves the machine.
        keys["signinServices"] = lumaris::testing::SigninServiceKeys("https://127.0.0.1:1")["signinServices"];
        profile_.Update(keys);
    }

    ~SilentInstall() override {
        for (uint32_t id : {36875944u, 2097308744u, 1724655217u})
            lumaris::testing::RemoveSemaphoreSet(profile_.Root() + "/tmp", id);
    }

    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "a silent install runs as root only";
    }

    // The installer's bundle with the local package layout beside it: "packages" with the
    // application file and the sample desktop application (signed by the maker), and
    // "resources/OrvexVOZ.dylib", the test double signed by signer (unsigned when null).
    std::string Layout(const lumaris::testing::TestCertificate* signer) {
        const std::string folder = Folder();
        fs::create_directories(folder);
        const std::string bundle = folder + "/" + kBundleName;
        fs::copy(LUMARIS_INSTALL_BUNDLE, bundle,
                 fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        WriteFile(folder + "/packages/ApplicationInfo.xml",
                  "<application><name>Lumaris</name><version>5.2.0</version><platform>osx10</platform>"
                  "</application>");
        WriteFile(folder + "/packages/Lumaris.app/Contents/Info.plist",
                  "<plist><dict><key>CFBundleShortVersionString</key><string>5.2.0</string></dict></plist>");
        WriteFile(folder + "/packages/Lumaris.app/Contents/MacOS/Lumaris", "sample desktop application");
        MakerSigning::Sign(folder + "/packages/Lumaris.app", signing_.maker);
        MakerSigning::PlaceVoz(folder + "/resources/OrvexVOZ.dylib", signer);
        return bundle + "/Contents/MacOS/Install";
    }

    std::string Folder() const { return profile_.Dir() + "/esd"; }
    std::string InstalledApp() const {
        return profile_.Root() + "/Applications/Utilities/Orvex Lumaris/OQW/Lumaris.app";
    }
    std::string LogPath() const { return profile_.Home() + "/Library/Logs/Lumaris/OQW/YVM.log"; }
    std::string Log() const { return ReadFile(LogPath()); }
    std::string RecordPath() const { return profile_.Dir() + "/voz-record.json"; }
    Json::Value Record() const { return lumaris::testing::ParseJson(ReadFile(RecordPath())); }

    // A script for the double; every script records what the library saw.
    void Script(Json::Value script) {
        script["record"] = RecordPath();
        scriptPath_ = profile_.Dir() + "/voz-script.json";
        WriteFile(scriptPath_, Json::writeString(Json::StreamWriterBuilder(), script));
    }

    ProcessResult Run(const std::string& exe, std::vector<std::string> args = {"--mode=silent"}) {
        if (scriptPath_.empty()) Script(Json::Value(Json::objectValue));
        std::vector<std::string> argv{exe};
        for (auto& a : args)
            argv.push_back(std::move(a));
        return RunProcess(argv, {{"ASAN_OPTIONS", "detect_leaks=0"}, {"LUMARIS_VOZ_SCRIPT", scriptPath_}});
    }

    std::vector<int> Answers() const {
        std::vector<int> out;
        const Json::Value record = Record();
        for (const auto& a : record["answers"])
            out.push_back(a["answer"].asInt());
        return out;
    }

    static bool Has(const std::string& log, const std::string& text) {
        return log.find(text) != std::string::npos;
    }

    ProfileScope profile_;
    MakerSigning signing_;
    std::string scriptPath_;
};

TEST_F(SilentInstall, InstallsTheDesktopApplication) {
    const std::string exe = Layout(&signing_.maker);
    const ProcessResult r = Run(exe);
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err << Log();
    EXPECT_EQ(r.out, std::string(kStarting) + "Installation successful.\n");

    const std::string log = Log();
    EXPECT_TRUE(Has(log, "VOZ validation successful"));
    EXPECT_TRUE(Has(log, "OQW installation is completed successfully"));
    EXPECT_TRUE(Has(log, "Inside main. Application ended with 0"));
    size_t at = 0;
    for (const char* state :
         {"ACQUIRE_LOCKS", "CHECK_GENERAL_SYSTEM_REQUIREMENTS", "CHECK_FOR_PROXY", "DOWNLOAD_AND_LOAD_VOZ",
          "INSTALL_OQW", "POST_OQW_INSTALL_ADMIN", "POST_OQW_INSTALL_PARENT", "TERMINATE_PXB"}) {
        const size_t next = log.find(std::string("Performing operations for state: ") + state, at);
        ASSERT_NE(next, std::string::npos) << state;
        at = next;
    }
    EXPECT_FALSE(Has(log, "| State ")) << log;  // no state was unavailable

    // The application is in its installed place, with the maker's signature intact.
    EXPECT_EQ(ReadFile(InstalledApp() + "/Contents/MacOS/Lumaris"), "sample desktop application");
    const auto verification = lumaris::platform::codesign::Verify(InstalledApp(), signing_.TrustStore());
    EXPECT_EQ(verification.status, lumaris::platform::codesign::Status::Valid) << verification.detail;

    // The library was started for an ESD install without an application element, and every report
    // was answered with "go on".
    const Json::Value record = Record();
    EXPECT_EQ(record["call"].asString(), "voz_startWorkflow");
    EXPECT_EQ(record["installKind"].asInt(), 1);
    EXPECT_EQ(record["applicationXml"].asString(), "");
    EXPECT_EQ(record["result"].asInt(), 0);
    EXPECT_EQ(Answers(), std::vector<int>(5, 0));
    // The temporary folder of the run is gone.
    for (const auto& entry : fs::directory_iterator(profile_.Root() + "/tmp"))
        EXPECT_FALSE(fs::exists(entry.path() / "QWPXB")) << entry.path();
}

// Started from a root shell whose umask is 000: nothing root made under the system root (its home's
// folders and logs, the SDK's folders, the image registry, the library's install folder) is left
// writable by others or by a group but root's.
TEST_F(SilentInstall, StartedUnderUmask000LeavesNothingOthersMayWrite) {
    const std::string exe = Layout(&signing_.maker);
    const mode_t previous = ::umask(0);
    const ProcessResult r = Run(exe);
    ::umask(previous);
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err << Log();
    ASSERT_TRUE(fs::is_directory(InstalledApp()));
    std::string shared;
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(profile_.Root(), error); !error && it != fs::end(it);
         it.increment(error)) {
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) != 0 || S_ISLNK(st.st_mode)) continue;
        if (S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) != 0) continue;  // a shared folder such as tmp
        // Others may not write it, nor a group but root's (the shared folders made 0775 for root's group).
        if ((st.st_mode & S_IWOTH) != 0 || ((st.st_mode & S_IWGRP) != 0 && st.st_gid != 0)) {
            char mode[8];
            std::snprintf(mode, sizeof mode, "%04o", st.st_mode & 07777);
            shared += it->path().string() + " " + mode + "\n";
        }
    }
    EXPECT_FALSE(error) << error.message();
    EXPECT_EQ(shared, "");
}

TEST_F(SilentInstall, SourcePathIsHandedToTheLibrary) {
    const std::string exe = Layout(&signing_.maker);
    const ProcessResult r = Run(exe, {"--mode=silent", "--sourcePath=" + Folder()});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    const Json::Value record = Record();
    EXPECT_EQ(record["call"].asString(), "voz_startWorkflowWithData");
    EXPECT_TRUE(Has(record["dataXml"].asString(), "<data><sourcePath>" + Folder() + "</sourcePath></data>"))
        << record["dataXml"].asString();
    EXPECT_TRUE(Has(Log(), "Passing sourcePath information to VOZ"));
    EXPECT_TRUE(fs::exists(InstalledApp() + "/Contents/MacOS/Lumaris"));
}

TEST_F(SilentInstall, LibraryOfAnotherCompanyFailsWith72) {
    const std::string exe = Layout(&signing_.foreign);
    const ProcessResult r = Run(exe);
    EXPECT_EQ(r.exitCode, 72) << r.err;
    EXPECT_EQ(r.out, std::string(kStarting) +
                         "Installation failed with error code: 72: the VOZ library is not signed by the maker "
                         "(signed by Foreign Corp{|}Foreign Root)\n");
    const std::string log = Log();
    EXPECT_TRUE(
        Has(log,
            "VOZ Validation Failed:Process certificate didnt match to Orvex certificate! CANameChain: "
            "Foreign Corp{|}Foreign Root"))
        << log;
    EXPECT_FALSE(Has(log, "VOZ validation successful"));
    EXPECT_FALSE(Has(log, "Installing latest Orvex Lumaris"));
    EXPECT_TRUE(Has(log, "Inside main. Application ended with 72"));
    EXPECT_FALSE(fs::exists(InstalledApp()));
    EXPECT_FALSE(fs::exists(RecordPath()));
}

TEST_F(SilentInstall, UnsignedLibraryFailsWith42) {
    const std::string exe = Layout(nullptr);
    const ProcessResult r = Run(exe);
    EXPECT_EQ(r.exitCode, 42) << r.err;
    EXPECT_EQ(r.out.rfind(std::string(kStarting) + "Installation failed with error code: 42: the signature of the VOZ "
                                                   "library " + profile_.Root() + "/tmp/", 0), 0u) << r.out;
    const std::string log = Log();
    EXPECT_TRUE(Has(log, "could not get the CANameChain of the library " + profile_.Root() + "/tmp/")) << log;
    EXPECT_FALSE(Has(log, "VOZ validation successful"));
    EXPECT_FALSE(fs::exists(InstalledApp()));
}

TEST_F(SilentInstall, ReportedFailureEndsTheRunWithItsCode) {
    Json::Value script(Json::objectValue);
    script["steps"].append(lumaris::testing::VozReport(1, 0));
    script["steps"].append(lumaris::testing::VozReport(4, 40));
    script["steps"].append(lumaris::testing::VozReport(0, 40, 207));
    script["steps"].append(lumaris::testing::VozInstallAction());
    Script(script);
    const std::string exe = Layout(&signing_.maker);
    const ProcessResult r = Run(exe);
    EXPECT_EQ(r.exitCode, 207) << r.err;
    EXPECT_EQ(r.out, std::string(kStarting) + "Installation failed with error code: 207: the VOZ library reported error 207\n");
    const std::string log = Log();
    EXPECT_TRUE(Has(log, "Installation of OQW is cancelled")) << log;
    EXPECT_TRUE(Has(log, "Inside main. Application ended with 207"));
    // Start and progress go on; the failure without retry is answered with cancel.
    EXPECT_EQ(Answers(), (std::vector<int>{0, 0, 4}));
    EXPECT_EQ(Record()["result"].asInt(), 215);
    EXPECT_FALSE(fs::exists(InstalledApp()));
}

TEST_F(SilentInstall, RetryableFailureWithNobodyToAnswerCancelsTheLibrary) {
    Json::Value script(Json::objectValue);
    script["steps"].append(lumaris::testing::VozReport(1, 0));
    script["steps"].append(lumaris::testing::VozReport(0, 10, 205, 1));
    script["steps"].append(lumaris::testing::VozInstallAction());
    Script(script);
    const std::string exe = Layout(&signing_.maker);
    const ProcessResult r = Run(exe);
    EXPECT_EQ(r.exitCode, 205) << r.err;
    EXPECT_EQ(r.out, std::string(kStarting) + "Installation failed with error code: 205: the VOZ library reported error 205\n");
    EXPECT_TRUE(Has(Log(), "The workflow ends while the install thread runs: cancelling the install."))
        << Log();
    // Paused until the workflow ended, then cancelled.
    const std::vector<int> answers = Answers();
    ASSERT_GE(answers.size(), 3u);
    EXPECT_EQ(answers.front(), 0);
    EXPECT_EQ(answers[1], 2);
    EXPECT_EQ(answers.back(), 4);
    EXPECT_FALSE(fs::exists(InstalledApp()));
}

TEST_F(SilentInstall, FailedInstallOfTheLibraryIsReportedWithItsResult) {
    Json::Value script(Json::objectValue);
    script["package"] = profile_.Dir() + "/no-such-package.app";
    script["installFailure"] = 44;
    script["installStatus"] = "the install location cannot be made";
    Script(script);
    const std::string exe = Layout(&signing_.maker);
    const ProcessResult r = Run(exe);
    EXPECT_EQ(r.exitCode, 44) << r.err;
    EXPECT_EQ(r.out, std::string(kStarting) + "Installation failed with error code: 44: the VOZ library's install failed with result 44: "
                                              "the install location cannot be made\n");
    const std::string log = Log();
    EXPECT_TRUE(Has(log, "Inside main. Application ended with 44")) << log;
    EXPECT_FALSE(Has(log, "OQW installation is completed successfully"));
    EXPECT_EQ(Record()["result"].asInt(), 44);
}

// A run that fails before the library runs says why on its failure line, after the code: what the
// code-signing check, the layout and the lock steps knew, not a guess.
enum class Fault { ForeignCodesignTool, NoTrustStore, NoLibrary, ForeignTemporaryFolder };

struct FailureRow {
    const char* name;
    Fault fault;
    int exitCode;
    const char* codeText;
    std::vector<std::string> said;  // each on the failure line
};

void PrintTo(const FailureRow& row, std::ostream* os) { *os << row.name; }

constexpr uid_t kOtherUid = 2002;

class SilentFailure : public SilentInstall, public ::testing::WithParamInterface<FailureRow> {
protected:
    void Plant(Fault fault) {
        switch (fault) {
            case Fault::ForeignCodesignTool: {
                const std::string tool = profile_.Dir() + "/codesign";
                fs::copy_file(lumaris::testing::CodesignTool(), tool);
                ASSERT_EQ(::chown(tool.c_str(), kOtherUid, kOtherUid), 0);
                ASSERT_EQ(::chmod(tool.c_str(), 0755), 0);
                Json::Value tools(Json::objectValue);
                tools["hdiutil"] = lumaris::testing::HdiutilTool();
                Json::Value keys = signing_.ProfileKeys(tools);
                keys["tools"]["codesign"] = tool;
                profile_.Update(keys);
                break;
            }
            case Fault::NoTrustStore:
                ASSERT_TRUE(fs::remove(signing_.TrustStore()));
                break;
            case Fault::NoLibrary:
                ASSERT_TRUE(fs::remove(Folder() + "/resources/OrvexVOZ.dylib"));
                break;
            case Fault::ForeignTemporaryFolder: {
                const std::string tmp = profile_.Root() + "/tmp";
                const std::string theirs = profile_.Dir() + "/theirs";
                fs::create_directories(theirs);
                ASSERT_EQ(::chown(theirs.c_str(), kOtherUid, kOtherUid), 0);
                ASSERT_EQ(::chmod(theirs.c_str(), 0755), 0);
                fs::remove_all(tmp);
                ASSERT_EQ(::symlink(theirs.c_str(), tmp.c_str()), 0);
                break;
            }
        }
    }
};

TEST_P(SilentFailure, SaysWhyAfterTheCode) {
    const FailureRow& row = GetParam();
    const std::string exe = Layout(&signing_.maker);
    Plant(row.fault);
    const ProcessResult r = Run(exe);
    EXPECT_EQ(r.exitCode, row.exitCode) << r.out << r.err;
    const std::string head = std::string(kStarting) + "Installation failed with error code: " + row.codeText + ": ";
    ASSERT_EQ(r.out.rfind(head, 0), 0u) << r.out << r.err;
    const std::string line = r.out.substr(std::strlen(kStarting));
    EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
    for (const std::string& part : row.said)
        EXPECT_NE(line.find(part), std::string::npos) << part << " not on: " << line;
    EXPECT_EQ(line.find("no trusted signature"), std::string::npos) << line;
    EXPECT_FALSE(fs::exists(InstalledApp()));
}

INSTANTIATE_TEST_SUITE_P(
    Rows, SilentFailure,
    ::testing::Values(
        FailureRow{"ForeignCodesignTool", Fault::ForeignCodesignTool, 42, "42",
                   {"the signature of the VOZ library", "not starting the code-signing tool", "2002"}},
        FailureRow{"NoTrustStore", Fault::NoTrustStore, 42, "42",
                   {"the signature of the VOZ library", "the trust store cannot be read: ",
                    "trust.pem: No such file or directory"}},
        FailureRow{"NoLibrary", Fault::NoLibrary, 43, "43",
                   {"the VOZ library cannot be copied from the package folder: ",
                    "esd/resources/OrvexVOZ.dylib: No such file or directory"}},
        FailureRow{"ForeignTemporaryFolder", Fault::ForeignTemporaryFolder, 81, "702",
                   {"the installer's lock is not taken: ", "is refused for the lock keys", "2002"}}),
    [](const ::testing::TestParamInfo<FailureRow>& info) { return std::string(info.param.name); });

}  // namespace
