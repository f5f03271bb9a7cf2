// The workflow's VOZ library and install states with the real loader, install thread and the VOZ
// test double: progress, an error answered with retry in the page, cancel, and the host interface.
#include <gtest/gtest.h>
#include <json/value.h>
#include <json/writer.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "analytics/ETSWrapper.h"
#include "analytics/IngestWrapper.h"
#include "foundation/FileUtils.h"
#include "installer/voz/OqwInstaller.h"
#include "installer/products/tests/MakerSigning.h"
#include "installer/config/tests/ModuleLogCapture.h"
#include "installer/app/tests/ScriptedPdm.h"
#include "installer/workflow/tests/WorkflowHarness.h"
#include "testing/doubles/voz/VozScript.h"
#include "testing/support/JsonText.h"

namespace fs = std::filesystem;
using lumaris::testing::ReadFile;
using lumaris::testing::WriteFile;

namespace {

// Fixture for the VOZ states. The test thread acts as the dispatcher while the workflow's own
// loader and install threads run beside it. A JSON script steers the VOZ double, the double's
// answers come back through a record file, and view_ stands in for the page with replies
// registered beforehand. A test therefore sets up library, script and replies first, then sets the
// state and pumps steps.
class WorkflowVozTest : public WorkflowTest {
protected:
    // signing_ is built from the folder of profile_, which belongs to the base class and so
    // already exists here. Its keys go into the profile before a test can start a load, because
    // the loader's signature check decides whether the library is accepted.
    WorkflowVozTest() : signing_(profile_.Dir()) {
        profile_.Update(signing_.ProfileKeys());
        ctx_->isAdmin = true;
        // Both analytics singletons outlive a single test. Dropping them here keeps events of an
        // earlier test out of the exact counts made below.
        ETSWrapper::destroyInstance();
        IngestWrapper::destroyInstance();
        states_->parkState = WAITING_TO_LAUNCH_QWD;

        std::string common;
        OOBEUtils::GetWellKnownFolder(35, common);
        installed_ = common + "/Core/OrvexVOZ.dylib";
        packageFolder_ = profile_.Dir() + "/packages";
        // The retry test looks for this same relative path under installLocation_ to see that the
        // package was really installed.
        WriteFile(packageFolder_ + "/Lumaris.app/Contents/MacOS/Lumaris", "sample");
        installLocation_ = profile_.Root() + "/Applications/Utilities/Orvex Lumaris/OQW";
        record_ = profile_.Dir() + "/record.json";

        // pxbManifestUrl is left unset: the download test adds one, and the test of a failing
        // download relies on its absence. The host test reads the version and the XML back.
        OqwApplication record;
        record.pxbVersion = "1.0";
        record.oqwApplicationXml = "<application><name>Lumaris</name></application>";
        wf().setApplicationRecord(record);
    }

    ~WorkflowVozTest() override {
        // The threads must end before the environment changes and before this class's members go,
        // since this body runs ahead of the destruction of the members and of the base.
        wf().stopAndJoin();
        ::unsetenv("LUMARIS_VOZ_SCRIPT");
    }

    // Takes the script by value, so the three paths are added to a copy. Call it before the state
    // is set: the double finds its script through the environment variable.
    void Script(Json::Value script) {
        script["packageFolder"] = packageFolder_;
        script["installLocation"] = installLocation_;
        script["record"] = record_;
        const std::string path = profile_.Dir() + "/script.json";
        WriteFile(path, Json::writeString(Json::StreamWriterBuilder(), script));
        ::setenv("LUMARIS_VOZ_SCRIPT", path.c_str(), 1);
    }

    // Runs dispatcher steps (with the threads of the states running beside them) until pred holds.
    bool RunUntil(const std::function<bool()>& pred, std::chrono::seconds limit = std::chrono::seconds(30)) {
        // The limit is checked between steps only, so a step that blocks is not cut short by it.
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            // Checked before each step, so once the condition holds no further step moves the
            // workflow on.
            if (pred()) return true;
            wf().processCurrentState();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        // One last look, for a condition that came true during the final step or pause.
        return pred();
    }

    // Looks at the history of states, so a state the workflow has already left between two checks
    // still counts; comparing getState() could miss it.
    bool Visited(uint32_t state) const {
        for (uint32_t s : states_->visited())
            if (s == state) return true;
        return false;
    }

    // Data of the messages of that name that went to the page, in sending order; messages from the
    // page are left out.
    std::vector<std::string> Sent(const std::string& name) const {
        std::vector<std::string> out;
        for (const auto& m : view_->messages())
            if (!m.fromView && m.name == name) out.push_back(m.data);
        return out;
    }

    // Parses the record file anew on each call. Entry i is the double's i-th answer from the
    // workflow, so a report that is repeated adds an entry each time.
    std::vector<int> Answers() const {
        std::vector<int> out;
        const Json::Value record = lumaris::testing::ParseJson(ReadFile(record_));
        for (const auto& a : record["answers"])
            out.push_back(a["answer"].asInt());
        return out;
    }

    MakerSigning signing_;
    std::string installed_, packageFolder_, installLocation_, record_;
};

TEST_F(WorkflowVozTest, ErrorAnsweredWithRetryInThePageGoesOnToThePostInstallState) {
    MakerSigning::PlaceVoz(installed_, &signing_.maker);
    Json::Value script(Json::objectValue);
    script["steps"].append(lumaris::testing::VozReport(1, 0));
    // The page should see 52 for this report. That fits a scale where the library's 0 to 100 fills
    // the range 5 to 100: 5 + 50 * 95 / 100 = 52.5, cut to 52.
    script["steps"].append(lumaris::testing::VozReport(4, 50));
    // The error, at index 2. It keeps the same 50 percent, and the exact list of progress messages
    // checked below leaves no room for a second 52.
    script["steps"].append(lumaris::testing::VozReport(0, 50, 205, 1));
    script["steps"].append(lumaris::testing::VozReport(4, 100));
    script["steps"].append(lumaris::testing::VozReport(2, 100));
    script["steps"].append(lumaris::testing::VozReport(5, 0));
    script["steps"].append(Json::Value(Json::objectValue));
    // The index is the position of the empty object just appended, after six reports (0 to 5).
    // Adding a report before it means raising this number.
    script["steps"][6]["action"] = "install";
    Script(script);
    view_->answer("showErrorAlert", "retryClicked");
    ModuleLogCapture log;

    wf().setState(DOWNLOAD_AND_LOAD_VOZ);
    ASSERT_TRUE(RunUntil([&] { return Visited(POST_OQW_INSTALL_ADMIN); })) << wf().stateName(wf().getState());

    EXPECT_TRUE(log.Has(30, "VOZ dll is latest on machine"));
    EXPECT_TRUE(log.Has(30, "VOZ validation successful"));
    EXPECT_TRUE(log.Has(30, "OQW installation is completed successfully"));
    EXPECT_TRUE(wf().vozLibrary().IsLoaded());
    // Loaded: 5; 50 % of the library's work: 52; then 100.
    EXPECT_EQ(Sent("updateOQWProgress"), (std::vector<std::string>{"5", "52", "100"}));
    const std::vector<std::string> alerts = Sent("showErrorAlert");
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(lumaris::testing::ParseJson(alerts[0])["errorCode"].asString(), "205");
    // Paused until the retry, which was handed to the library at its next report.
    const std::vector<int> answers = Answers();
    // Seven is the shortest run: two answers before the error, at least one 2 while paused, the 5
    // for the retry, and three more.
    ASSERT_GE(answers.size(), 7u);
    EXPECT_EQ(answers[2], 2);
    // How often the paused error is reported depends on timing, so the retry is searched for. With
    // 0, 0, 2, 5, 0, 0, 0 it is at 3 and 7 - 3 = 4; with two more pauses it is at 5 and 9 - 5 = 4.
    size_t retry = 0;
    while (retry < answers.size() && answers[retry] != 5)
        ++retry;
    // Without a 5 the search stops at the size, and the checks below would mean nothing.
    ASSERT_LT(retry, answers.size());
    for (size_t i = 2; i < retry; ++i)
        EXPECT_EQ(answers[i], 2) << i;
    EXPECT_EQ(answers.size() - retry, 4u);  // the retry, then three reports answered with 0
    EXPECT_EQ(wf().getErrorCode(), 0);
    EXPECT_EQ(wf().getInstallControl(), static_cast<uint32_t>(INSTALL_CONTROL_DOWNLOAD_FINISHED));
    EXPECT_TRUE(fs::exists(installLocation_ + "/Lumaris.app/Contents/MacOS/Lumaris"));

    // The retry was reported with the analytics text of the block's code (0 while a dialog shows)
    // and the progress record's percent.
    int retryEvents = 0;
    for (auto e : IngestWrapper::getInstance()->sentEvents()) {
        if (e["event.context_guid"] != "OQWX_BOOTSTRAP_DL_RETRY") continue;
        ++retryEvents;
        EXPECT_EQ(e["event.subtype"], "retry");
        EXPECT_EQ(e["event.error_desc"], OqwInstaller::getAnalyticsErrorText(0));
        EXPECT_EQ(e["event.value"], "0");
    }
    // Exactly one, however many times the paused error was reported before the page's reply
    // arrived.
    EXPECT_EQ(retryEvents, 1);
    int etsRetries = 0;
    for (auto e : ETSWrapper::getInstance()->submittedEvents()) {
        if (e["eventType"] != "download-retry") continue;
        ++etsRetries;
        EXPECT_EQ(e["errorText"], OqwInstaller::getAnalyticsErrorText(0));
    }
    EXPECT_EQ(etsRetries, 1);
}

TEST_F(WorkflowVozTest, QuitConfirmedWhilePausedEndsTheInstallAsCancelled) {
    MakerSigning::PlaceVoz(installed_, &signing_.maker);
    Json::Value script(Json::objectValue);
    script["steps"].append(lumaris::testing::VozReport(1, 0));
    script["steps"].append(lumaris::testing::VozReport(0, 10, 201, 1));
    Script(script);
    // The error's cancel button, then "yes" in the quit confirmation.
    view_->answer("showErrorAlert", "cancelButtonClicked");
    view_->answer("showQuitConfirmation", "quitConfirmationYesClicked");

    wf().setState(DOWNLOAD_AND_LOAD_VOZ);
    ASSERT_TRUE(RunUntil([&] { return wf().getState() == TERMINATE_PXB; }))
        << wf().stateName(wf().getState());
    // The state can reach TERMINATE_PXB while the install thread is still ending. Waiting makes
    // the record complete and shows below that the thread's end did not move the state or replace
    // the error code.
    wf().oqwInstaller().waitForInstallThread();
    EXPECT_EQ(Answers().back(), 4);
    EXPECT_EQ(wf().getState(), static_cast<uint32_t>(TERMINATE_PXB));
    // The user quit: the cancel's code.
    EXPECT_EQ(wf().getErrorCode(), 215);
    EXPECT_FALSE(fs::exists(installLocation_));
    EXPECT_FALSE(Visited(POST_OQW_INSTALL_ADMIN));
}

TEST_F(WorkflowVozTest, LibraryThatIsNotTheMakersIsNeverLoaded) {
    // Same place as in the retry test, with a different signer, so the signature is what makes the
    // difference.
    MakerSigning::PlaceVoz(installed_, &signing_.foreign);
    // Even an empty script names the record file, so its absence at the end shows that the double
    // never ran.
    Script(Json::Value(Json::objectValue));
    ModuleLogCapture log;
    wf().setState(DOWNLOAD_AND_LOAD_VOZ);
    ASSERT_TRUE(RunUntil([&] { return !Sent("showErrorAlert").empty(); }));
    wf().vozLoader().waitForVozThread();
    EXPECT_FALSE(wf().vozLibrary().IsLoaded());
    EXPECT_EQ(lumaris::testing::ParseJson(Sent("showErrorAlert")[0])["errorCode"].asString(), "72");
    // No reply to the alert was registered, so the workflow stays in this state.
    EXPECT_EQ(wf().getState(), static_cast<uint32_t>(DOWNLOADING_VOZ));
    EXPECT_TRUE(log.Has(50, "Inside handleDownloadVOZState, Failed in download or load VOZ "));
    EXPECT_FALSE(fs::exists(record_));
}

TEST_F(WorkflowVozTest, VozPackageIsDownloadedThroughTheAssetDownloader) {
    // No installed copy: the package named by the application list is downloaded.
    OqwApplication record = wf().applicationRecord();
    record.pxbManifestUrl = "https://cdn.example.test/pxb/manifest.xml";
    wf().setApplicationRecord(record);
    pdmt::ScriptedManager manager;
    pdmt::Outcome outcome;
    // Plays the finished download: it puts a properly signed library into the folder that the
    // request itself named.
    outcome.onComplete = [&](const orvex::PackageDownloadManager::PdmInitRecord& r) {
        MakerSigning::PlaceVoz(r.initiator.operationLocation + "/OrvexVOZ.dylib", &signing_.maker);
    };
    manager.push(outcome);
    wf().bootstrapper().setPdmFunctions(manager.functions());
    // Waits in the bootstrapper take no time in the test.
    wf().bootstrapper().setSleep([](std::chrono::milliseconds) {});
    ModuleLogCapture log;

    wf().setState(DOWNLOAD_AND_LOAD_VOZ);
    // A single step, not RunUntil: it starts the loader thread, which then sets INSTALL_OQW.
    // Another step would go on into the install.
    wf().processCurrentState();
    wf().vozLoader().waitForVozThread();

    ASSERT_EQ(manager.records.size(), 1u);
    EXPECT_EQ(manager.records[0].initiator.kind, orvex::PackageDownloadManager::kInitiatorManifestUrl);
    EXPECT_EQ(manager.records[0].initiator.initiatorUrl, "https://cdn.example.test/pxb/manifest.xml");
    EXPECT_EQ(manager.records[0].initiator.operationLocation, ctx_->getTempLocation() + "/QWPXB");
    EXPECT_TRUE(log.Has(30, "MachinePIMDLL not found at location: " + installed_));
    EXPECT_TRUE(log.Has(30, "VOZ validation successful"));
    EXPECT_TRUE(wf().vozLibrary().IsLoaded());
    EXPECT_EQ(wf().getState(), static_cast<uint32_t>(INSTALL_OQW));
    EXPECT_TRUE(Sent("showErrorAlert").empty());
}

TEST_F(WorkflowVozTest, VozDownloadWithoutManifestUrlFails) {
    // No installed copy and no manifest URL: the package download manager refuses the download.
    Script(Json::Value(Json::objectValue));
    ModuleLogCapture log;
    wf().setState(DOWNLOAD_AND_LOAD_VOZ);
    ASSERT_TRUE(RunUntil([&] { return !Sent("showErrorAlert").empty(); }));
    wf().vozLoader().waitForVozThread();  // the thread logs its failure after the error is shown
    EXPECT_TRUE(log.Has(30, "MachinePIMDLL not found at location: " + installed_));
    EXPECT_TRUE(log.Has(50, "Failed to initialize QWPXB asset downloader"));
    EXPECT_TRUE(log.Has(50, "Failed in download VOZ "));
    EXPECT_EQ(wf().getErrorDetail(), "QWPXBDownloadInitFailure");
    EXPECT_EQ(lumaris::testing::ParseJson(Sent("showErrorAlert")[0])["errorCode"].asString(), "1");
}

TEST_F(WorkflowVozTest, HostAnswersFromTheBlockContextAndRecord) {
    // Calls go through the interface the installer side sees, while values are set or read on the
    // workflow and its context, which shows that both work on the same data.
    VozWorkflowHost& host = wf();
    wf().setInstallControl(INSTALL_CONTROL_PAUSE);
    // The current value is PAUSE, not the expected RESUME, so nothing is written; the second call
    // expects PAUSE and does swap in NONE, which is 0.
    EXPECT_FALSE(host.compareAndSetInstallControl(INSTALL_CONTROL_RESUME, INSTALL_CONTROL_NONE));
    EXPECT_EQ(host.installControl(), static_cast<uint32_t>(INSTALL_CONTROL_PAUSE));
    EXPECT_TRUE(host.compareAndSetInstallControl(INSTALL_CONTROL_PAUSE, INSTALL_CONTROL_NONE));
    EXPECT_EQ(wf().getInstallControl(), 0u);

    wf().setProgressRecord(3, 7, 42);
    EXPECT_EQ(host.progressRecordPercent(), 42u);
    EXPECT_FALSE(host.userQuit());
    wf().setUserQuit();
    EXPECT_TRUE(host.userQuit());
    wf().setLogCollectionActive(true);
    EXPECT_TRUE(host.logCollectionActive());
    host.setQwdUpdateAvailable(false);
    EXPECT_EQ(wf().stateBlock().qwdUpdateAvailable, 0);

    ctx_->setProxyCredentials("proxy-user", "proxy-secret");
    EXPECT_EQ(host.proxyUser(), "proxy-user");
    EXPECT_EQ(host.proxyPassword(), "proxy-secret");
    EXPECT_EQ(host.pxbVersion(), "1.0");
    EXPECT_EQ(host.oqwApplicationXml(), "<application><name>Lumaris</name></application>");
    const std::string temp = host.tempLocation();
    EXPECT_EQ(temp, ctx_->getTempLocation());
    // rfind with position 0 can match only at the start, so this tests the prefix: the folder lies
    // under the profile's root, not in the machine's own temporary folder.
    EXPECT_EQ(temp.rfind(profile_.Root() + "/tmp/", 0), 0u) << temp;

    // Asynchronous installs: not in ESD, otherwise from version 5.1 of the desktop application.
    struct Row {
        uint32_t kind;
        const char* version;
        bool supported;
    };
    for (const Row& row : {Row{1, "6.0", false}, Row{0, "5.1", true}, Row{5, "5.0.9", false},
                           Row{0, "", false}, Row{0, "6.0.0.1", true}}) {
        ctx_->installKind = row.kind;
        ctx_->setTargetAppVersion(row.version);
        EXPECT_EQ(host.installKind(), row.kind);
        EXPECT_EQ(host.isAsyncInstallSupported(), row.supported) << row.kind << " " << row.version;
    }

    // The weightage goes to the page.
    ctx_->installKind = 1;
    // The last row left a kind and version that allow asynchronous installs, hence the reset to 1
    // above. With that kind the whole weight, 100, goes to OQW and the other two shares are 0.
    wf().updateInstallWeightage(uint64_t{55000000});
    EXPECT_EQ(view_->lastData("updateInstallWeightage"),
              "{\"asyncWeightage\":\"0\",\"oqwWeightage\":\"100\",\"productWeightage\":\"0\"}\n");
}

}  // namespace
