// Log collection end to end: the context's handler downloads the log collector tool's stand-in from a
// local package server, checks its signer, writes its configuration and token file, runs it and
// reports the outcome.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "analytics/IngestWrapper.h"
#include "installer/app/ContextServices.h"
#include "installer/products/tests/MakerSigning.h"
#include "installer/config/tests/ModuleLogCapture.h"
#include "installer/workflow/tests/WorkflowHarness.h"
#include "platform/process/ProcessTable.h"
#include "platform/process/Spawn.h"
#include "testing/fixtures/PackageFixture.h"
#include "testing/fixtures/TestPki.h"
#include "testing/support/JsonText.h"
#include "testing/support/TestCa.h"
#include "testing/zip/ZipWriter.h"

namespace {

namespace fs = std::filesystem;
using lumaris::testing::PackageAsset;
using lumaris::testing::PackageFixture;

constexpr const char* kToken = "lct-access-token-7f3a";
constexpr const char* kScriptVariable = "LUMARIS_LCT_DOUBLE_SCRIPT";
constexpr const char* kExecutable = "Log Collector tool.app/Contents/MacOS/Log Collector tool";

// Polls a condition; false when it did not hold within a generous bound.
bool Eventually(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

class LogCollection : public WorkflowTest {
protected:
    LogCollection() : signing_(profile_.Dir()) {
        profile_.Update(signing_.PackageServerKeys(profile_.Dir(), lumaris::testing::TestPki::Shared().CaFile()));
        lumaris::testing::SignedInUser user;
        user.accessToken = kToken;
        signInLocally(user);
        ctx_->featuresData->setLctLocation(fixture_.ManifestUrl());
        scriptPath_ = profile_.Dir() + "/lct-script.json";
        recordPath_ = profile_.Dir() + "/lct-record.json";
        releasePath_ = profile_.Dir() + "/lct-release";
        archives_ = profile_.Home() + "/Library/Logs/LCT";
        ::setenv(kScriptVariable, scriptPath_.c_str(), 1);
        IngestWrapper::getInstance();
    }
    ~LogCollection() override {
        ctx_->lctWorkflowHandler.reset();
        ::unsetenv(kScriptVariable);
    }

    // The tool's bundle, its executable signed by cert (unsigned when null), as a ZIP package.
    void PublishTool(const lumaris::testing::TestCertificate* cert) {
        const std::string bundle = profile_.Dir() + "/build/" + kExecutable;
        fs::create_directories(fs::path(bundle).parent_path());
        fs::remove(bundle);
        fs::remove(bundle + ".sig");
        fs::copy_file(LUMARIS_LCT_DOUBLE, bundle);
        std::vector<lumaris::testing::ZipEntrySpec> entries{
            lumaris::testing::FileEntry(kExecutable, lumaris::testing::ReadFile(bundle), 0100755)};
        if (cert) {
            MakerSigning::Sign(bundle, *cert);
            entries.push_back(lumaris::testing::FileEntry(std::string(kExecutable) + ".sig",
                                                          lumaris::testing::ReadFile(bundle + ".sig")));
        }
        const std::string zip = profile_.Dir() + "/build/lct.zip";
        ASSERT_TRUE(lumaris::testing::WriteZip(zip, entries));
        PackageAsset asset;
        asset.name = "lct.zip";
        asset.content = lumaris::testing::ReadFile(zip);
        fixture_.Publish(asset);
    }

    void Script(int exitCode, const std::vector<std::string>& archives, bool waitForRelease) {
        Json::Value script(Json::objectValue);
        script["exitCode"] = exitCode;
        script["logsFolder"] = archives_;
        script["record"] = recordPath_;
        script["archives"] = Json::Value(Json::arrayValue);
        for (const auto& a : archives) script["archives"].append(a);
        if (waitForRelease) script["waitForFile"] = releasePath_;
        std::ofstream(scriptPath_) << script.toStyledString();
    }

    // The search for the tool's process lasts while the tool runs, however slow the machine.
    LctWorkflowHandler& Handler() {
        LctWorkflowHandler* handler = ctx_->getLctWorkflowHandler();
        handler->setProcessIdSearch(6000, std::chrono::milliseconds(10));
        return *handler;
    }

    // Starts a collection; with release, lets the tool go on once its process was found.
    void Collect(bool release) {
        Handler().startLctWorkflow("716");
        if (release) {
            ASSERT_TRUE(Eventually([&] { return !Handler().processId().empty(); }));
            std::ofstream(releasePath_) << "go";
        }
        Handler().waitForCollection();
    }

    std::vector<IngestWrapper::Attributes> CollectionEvents() {
        std::vector<IngestWrapper::Attributes> out;
        for (auto& e : IngestWrapper::getInstance()->sentEvents())
            if (e["event.subcategory"] == "Log Collection") out.push_back(e);
        return out;
    }
    Json::Value Record() { return lumaris::testing::ParseJson(lumaris::testing::ReadFile(recordPath_)); }
    std::string WorkFolder() { return ctx_->getTempLocation() + "/LCT"; }

    MakerSigning signing_;
    PackageFixture fixture_;
    std::string scriptPath_;
    std::string recordPath_;
    std::string releasePath_;
    std::string archives_;
};

std::string ExpectedConfig(const std::string& tokenPath) {
    return "<?xml version=\"1.0\"?>\n"
           "<logs>\n"
           "\t<log id=\"TAV\" value=\"" + tokenPath + "\" />\n"
           "\t<log id=\"Lumaris\">\n"
           "\t\t<root_path>userLogs</root_path>\n"
           "\t\t<extended_path>Lumaris/</extended_path>\n"
           "\t\t<destination_folder>LogCollectorPath_userTemp</destination_folder>\n"
           "\t\t<folder value=\"TRUE\" getfull=\"TRUE\" />\n"
           "\t</log>\n"
           "\t<log id=\"Lumaris\">\n"
           "\t\t<root_path>LibraryLogs</root_path>\n"
           "\t\t<extended_path>Lumaris/</extended_path>\n"
           "\t\t<destination_folder>LogCollectorPath_systemTemp</destination_folder>\n"
           "\t\t<folder value=\"TRUE\" getfull=\"TRUE\" />\n"
           "\t</log>\n"
           "\t<log id=\"ZOLClient.log\">\n"
           "\t\t<root_path>userLogs</root_path>\n"
           "\t\t<destination_folder>LogCollectorPath_userTemp</destination_folder>\n"
           "\t\t<folder value=\"TRUE\" getfull=\"FALSE\" />\n"
           "\t\t<restrictFiles value=\"FALSE\">\n"
           "\t\t\t<restrictFileNames>\n"
           "\t\t\t\t<restrictFileName value=\"ZOL\" />\n"
           "\t\t\t</restrictFileNames>\n"
           "\t\t</restrictFiles>\n"
           "\t</log>\n"
           "\t<log id=\"ZOLClientFolder\">\n"
           "\t\t<root_path>userLogs</root_path>\n"
           "\t\t<extended_path>ZOL</extended_path>\n"
           "\t\t<destination_folder>LogCollectorPath_userTemp/ZOL/</destination_folder>\n"
           "\t\t<folder value=\"TRUE\" getfull=\"TRUE\" />\n"
           "\t</log>\n"
           "</logs>\n";
}

TEST_F(LogCollection, ToolRunsWithItsConfigurationAndTheArchiveIsReported) {
    PublishTool(&signing_.maker);
    // A longer number holding the pid comes first by name: only the whole pid matches.
    Script(0, {"LCT_{pid}7_OrvexLogs_decoy.zip", "LCT_{pid}_OrvexLogs_upload.zip"}, true);
    ModuleLogCapture log;

    Collect(true);

    const std::string work = WorkFolder();
    const std::string config = work + "/lctConfig.xml";
    const std::string token = work + "/TAVToken.tmp";
    const Json::Value record = Record();
    ASSERT_EQ(record["args"].size(), 3u);
    EXPECT_EQ(record["args"][0].asString(), "sourceApp=LCA");
    EXPECT_EQ(record["args"][1].asString(), "hostName=QWDI");
    EXPECT_EQ(record["args"][2].asString(), "configFile=" + config);
    EXPECT_EQ(std::to_string(record["pid"].asInt()), Handler().processId());
    EXPECT_EQ(record["seen"]["token"].asString(), kToken);
    EXPECT_EQ(record["seen"]["tokenMode"].asUInt(), 0600u);
    EXPECT_EQ(lumaris::testing::ReadFile(config), ExpectedConfig(token));
    EXPECT_FALSE(fs::exists(token));  // gone once the tool ended
    struct stat st {};
    ASSERT_EQ(::stat(work.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    EXPECT_EQ(view_->count("showLCTProgress"), 1);
    EXPECT_EQ(view_->count("showLCTComplete"), 1);
    EXPECT_TRUE(Handler().finished());
    const auto events = CollectionEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].at("event.type"), "success");
    EXPECT_EQ(events[0].at("event.subtype"), "log");
    EXPECT_EQ(events[0].at("event.value"), "OrvexLogs_upload.zip");
    EXPECT_EQ(events[0].at("event.error_code"), "716");
    EXPECT_FALSE(events[0].at("event.count").empty());
    EXPECT_EQ(events[0].count("qwi.sub_error_code"), 0u);
    EXPECT_TRUE(log.Has(30, "Inside downloadLCT, LCT validation successful"));
    EXPECT_TRUE(log.Has(30, "Inside getLCTProcessID, LCT process ID received."));
    for (const auto& l : log.All()) EXPECT_EQ(l.message.find(kToken), std::string::npos) << l.message;
}

TEST_F(LogCollection, EachFailureEndsWithItsCode) {
    struct Row {
        const char* name;
        int signer;  // 0 maker, 1 foreign, 2 unsigned
        int status;  // of the manifest, 0 served
        int exitCode;
        std::vector<std::string> archives;
        bool release;
        const char* subCode;
        bool ran;
    };
    const Row rows[] = {
        {"exit 3", 0, 0, 3, {"LCT_{pid}_OrvexLogs_x.zip"}, true, "3", true},
        {"no archive", 0, 0, 0, {}, true, "10", true},
        {"two archives, none of the tool's", 0, 0, 0, {"a_OrvexLogs_1.zip", "b_OrvexLogs_2.zip"}, false, "10", true},
        {"foreign signer", 1, 0, 0, {}, false, "4", false},
        {"unsigned", 2, 0, 0, {}, false, "3", false},
        {"404 download", 0, 404, 0, {}, false, "1", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove_all(archives_);
        fs::remove(recordPath_);
        fs::remove(releasePath_);
        IngestWrapper::destroyInstance();
        ctx_->lctWorkflowHandler.reset();
        const int completesBefore = view_->count("showLCTComplete");
        PublishTool(row.signer == 0 ? &signing_.maker : row.signer == 1 ? &signing_.foreign : nullptr);
        fixture_.SetStatus(PackageFixture::ManifestPath(), row.status);
        Script(row.exitCode, row.archives, row.release);

        Collect(row.release);

        EXPECT_EQ(fs::exists(recordPath_), row.ran);
        EXPECT_EQ(view_->count("showLCTComplete"), completesBefore + 1);
        const auto events = CollectionEvents();
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].at("event.type"), "error");
        EXPECT_EQ(events[0].at("qwi.sub_error_code"), row.subCode);
        EXPECT_EQ(events[0].at("event.error_code"), "716");
        EXPECT_EQ(events[0].count("event.value"), 0u);
        EXPECT_FALSE(fs::exists(WorkFolder() + "/TAVToken.tmp"));
    }
}

TEST_F(LogCollection, LeavingEarlyKillsOnlyTheLaunchedTool) {
    PublishTool(&signing_.maker);
    Script(0, {"LCT_{pid}_OrvexLogs_x.zip"}, true);
    // Another program of the same name, not launched by the handler.
    const std::string other = profile_.Dir() + "/other/" + kExecutable;
    fs::create_directories(fs::path(other).parent_path());
    fs::copy_file(LUMARIS_LCT_DOUBLE, other);
    auto bystander = lumaris::platform::SpawnProgram({other});
    ASSERT_TRUE(bystander.ok());

    Handler().startLctWorkflow("716");
    ASSERT_TRUE(Eventually([&] { return !Handler().processId().empty(); }));
    const pid_t tool = static_cast<pid_t>(std::stol(Handler().processId()));
    EXPECT_NE(tool, bystander.pid);
    // The very file the handler runs, started by another process: the handler's is its own child.
    const std::string samePath = WorkFolder() + "/" + kExecutable;
    auto starter = lumaris::platform::SpawnProgram({"/bin/sh", "-c", "\"$0\" & wait", samePath});
    ASSERT_TRUE(starter.ok());
    pid_t twin = 0;
    ASSERT_TRUE(Eventually([&] {
        for (const auto& entry : lumaris::platform::ListProcesses().value_or(std::vector<lumaris::platform::ProcessEntry>{}))
            if (entry.parentPid == starter.pid && entry.executable == samePath) twin = entry.pid;
        return twin > 0;
    }));
    EXPECT_NE(tool, twin);
    EXPECT_TRUE(fs::exists(WorkFolder() + "/TAVToken.tmp"));
    view_->onMessageFromView("postLCTWorkflowQuit", "");

    ctx_->lctWorkflowHandler.reset();  // at exit

    EXPECT_EQ(view_->count("showLCTComplete"), 0);
    const auto events = CollectionEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].at("qwi.sub_error_code"), "11");
    EXPECT_EQ(events[0].at("event.type"), "error");  // the tool was killed
    EXPECT_FALSE(fs::exists(WorkFolder() + "/TAVToken.tmp"));
    EXPECT_FALSE(fs::exists(recordPath_));
    EXPECT_EQ(::kill(bystander.pid, 0), 0);  // still running
    EXPECT_EQ(::kill(twin, 0), 0);
    ::kill(bystander.pid, SIGKILL);
    ::kill(twin, SIGKILL);
    int status = 0;
    lumaris::platform::WaitForProgram(bystander.pid, status);
    lumaris::platform::WaitForProgram(starter.pid, status);
}

// Only the folder the run made is removed: anything else at the work folder's name (a leftover, a
// link) is left as it is, and the collection ends with 12 saying why.
TEST_F(LogCollection, AWorkFolderTheRunDidNotMakeIsLeftAsItIs) {
    const std::string outside = profile_.Dir() + "/outside";
    fs::create_directories(outside);
    std::ofstream(outside + "/keep") << "keep";
    const std::string work = WorkFolder();
    struct Row {
        const char* name;
        std::function<void()> plant;
        std::function<bool()> leftAsItWas;
    };
    const Row rows[] = {
        {"a folder with a file and a link in it",
         [&] {
             fs::create_directories(work);
             std::ofstream(work + "/stale") << "stale";
             fs::create_directory_symlink(outside, work + "/link");
         },
         [&] { return fs::exists(work + "/stale") && fs::is_symlink(work + "/link"); }},
        {"a link to another folder", [&] { fs::create_directory_symlink(outside, work); },
         [&] { return fs::is_symlink(work); }},
    };
    fixture_.SetStatus(PackageFixture::ManifestPath(), 404);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove_all(work);
        IngestWrapper::destroyInstance();
        ctx_->lctWorkflowHandler.reset();
        row.plant();
        ModuleLogCapture log;
        Collect(false);

        EXPECT_TRUE(row.leftAsItWas());
        EXPECT_TRUE(fs::exists(outside + "/keep"));
        EXPECT_TRUE(log.Has(50, "Inside startLctWorkflow, could not create the LCT folder: " + work +
                                    " is there already and this run did not make it: it is left as it is"));
        const auto events = CollectionEvents();
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].at("qwi.sub_error_code"), "12");
        ctx_->lctWorkflowHandler.reset();
        EXPECT_TRUE(row.leftAsItWas());
    }
    fs::remove_all(work);
}

// The folder an earlier collection made goes with what it holds, through the held folder (a link in
// it goes, its target stays); the last one goes with the handler.
TEST_F(LogCollection, TheFolderAnEarlierCollectionMadeIsMadeAfresh) {
    const std::string outside = profile_.Dir() + "/outside";
    fs::create_directories(outside);
    std::ofstream(outside + "/keep") << "keep";
    const std::string work = WorkFolder();
    fixture_.SetStatus(PackageFixture::ManifestPath(), 404);
    Collect(false);
    ASSERT_TRUE(fs::is_directory(work));
    std::ofstream(work + "/stale") << "stale";
    fs::create_directory_symlink(outside, work + "/link");

    Collect(false);
    EXPECT_TRUE(fs::is_directory(work));
    EXPECT_FALSE(fs::exists(work + "/stale"));
    EXPECT_FALSE(fs::is_symlink(work + "/link"));
    EXPECT_TRUE(fs::exists(outside + "/keep"));

    ctx_->lctWorkflowHandler.reset();
    EXPECT_FALSE(fs::exists(work));
}

TEST(LogCollectionNames, ProcessIdIsMatchedAsAWholeNumber) {
    struct Row {
        const char* name;
        const char* pid;
        bool match;
    };
    const Row rows[] = {{"LCT_12_OrvexLogs.zip", "12", true},   {"LCT_123_OrvexLogs.zip", "12", false},
                        {"LCT_312_OrvexLogs.zip", "12", false}, {"12OrvexLogs", "12", true},
                        {"x123_12", "12", true},                {"OrvexLogs", "", false}};
    for (const Row& row : rows)
        EXPECT_EQ(LctWorkflowHandler::NameHoldsProcessId(row.name, row.pid), row.match) << row.name;
}

}  // namespace
