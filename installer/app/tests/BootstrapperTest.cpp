// The asset downloader over a scripted package download manager: the package-service query, the
// records handed to the manager, the error-code table, the one retry of a package download, and the
// client callback.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "foundation/XmlDocument.h"
#include "installer/app/Bootstrapper.h"
#include "installer/app/ContextServices.h"
#include "installer/config/tests/ModuleLogCapture.h"
#include "installer/app/tests/ScriptedPdm.h"
#include "installer/workflow/tests/WorkflowHarness.h"
#include "testing/support/JsonText.h"

namespace {

namespace pdm = orvex::PackageDownloadManager;
using pdmt::Completed;
using pdmt::Failed;
using pdmt::Outcome;
using pdmt::ScriptedManager;

constexpr const char* kService = "https://packages.example.test/core/v1/applications";

// Runs the workflow's real Bootstrapper with two replacements: a scripted download manager, and a
// sleep that records the requested time instead of waiting. Tests queue outcomes on the manager,
// start a download, then look at the records, counters, log lines and dialogs it left.
class BootstrapperTest : public WorkflowTest {
protected:
    BootstrapperTest() {
        ctx_->isAdmin = true;
        Json::Value keys(Json::objectValue);
        keys["osVersion"] = "13.0.0";
        profile_.Update(keys);
        ctx_->config.setValue("packageServiceUrl", kService);
        bs().setPdmFunctions(manager_.functions());
        bs().setSleep([this](std::chrono::milliseconds d) { pollSleeps_.push_back(d); });
    }
    // Runs before manager_ and pollSleeps_ are destroyed, so the workflow is stopped while the
    // objects its Bootstrapper refers to still exist.
    ~BootstrapperTest() override { wf().stopAndJoin(); }

    Bootstrapper& bs() { return wf().bootstrapper(); }

    // Passing true marks the call as already being the retry. A new AssetDownloader per call keeps
    // an error from one download out of the next.
    bool DownloadAsset(bool retry = false) {
        AssetDownloader intercept;
        intercept_ = &intercept;
        const bool ok = bs().downloadAsset(&intercept, "https://cdn.example.test/pxb/manifest.xml",
                                           profile_.Dir() + "/QWPXB", &retry);
        intercept_ = nullptr;
        return ok;
    }

    std::string Alert(const std::string& key) {
        return lumaris::testing::ParseJson(view_->lastData("showErrorAlert"))[key].asString();
    }
    // The code of the last error dialog; 0 when none was shown.
    int AlertCode() { return view_->count("showErrorAlert") ? std::stoi(Alert("errorCode")) : 0; }

    ScriptedManager manager_;
    std::vector<std::chrono::milliseconds> pollSleeps_;
    AssetDownloader* intercept_ = nullptr;
};

// ---- Error codes -------------------------------------------------------------------------------

TEST(InstallerErrorCode, Table) {
    // The first fourteen rows have codes of their own. The rest fall back to 201, among them
    // positive values, the two int32 limits and close neighbours of known codes: -8 gives 212 and
    // -10 gives 211, but -9 gives 201.
    const std::pair<int32_t, int32_t> rows[] = {
        {0, 0},      {-3, 214},   {-4, 213},        {-8, 212},        {-10, 211},  {-15, 210},  {-20, 209},
        {-30, 208},  {-45, 207},  {-50, 206},       {-60, 205},       {-190, 204}, {-220, 203}, {-230, 46},
        {1, 201},    {30, 201},   {-1, 201},        {-2, 201},        {-5, 201},   {-7, 201},   {-9, 201},
        {-11, 201},  {-14, 201},  {-16, 201},       {-19, 201},       {-21, 201},  {-29, 201},  {-40, 201},
        {-201, 201}, {-210, 201}, {INT32_MIN, 201}, {INT32_MAX, 201},
    };
    for (const auto& [manager, installer] : rows)
        EXPECT_EQ(Bootstrapper::getInstallerErrorCode(manager), installer) << manager;
}

// ---- The package-service query -------------------------------------------------------------------

TEST_F(BootstrapperTest, QueryNamesTheApplicationsAndTheSystem) {
    ModuleLogCapture log;
    const std::string url = bs().getPackageServiceURL();
    EXPECT_EQ(url, std::string(kService) + "?name=Lumaris&name=QWPXB&osVersion=13.0.0&platform=osx10");
    EXPECT_TRUE(log.Has(30, "The resolved URL for package service is " + url));
}

TEST_F(BootstrapperTest, QueryFollowsTheSystemTheLogCollectorAndTheVersion) {
    struct Row {
        const char* osVersion;
        bool translated;
        bool lct;
        const char* version;
        const char* query;
    };
    // Parameters keep a fixed order: names, system version, platform, then the application
    // version, which is left out when empty. The log collector adds a third name after the first
    // two, and a translated process changes the platform to macarm64.
    const Row rows[] = {
        {"12.6.1", false, false, "", "name=Lumaris&name=QWPXB&osVersion=12.6.1&platform=osx10"},
        {"13.0.0", true, false, "", "name=Lumaris&name=QWPXB&osVersion=13.0.0&platform=macarm64"},
        {"13.0.0", false, true, "", "name=Lumaris&name=QWPXB&name=QWLCT&osVersion=13.0.0&platform=osx10"},
        {"14.1.2", true, true, "5.2.0.1",
         "name=Lumaris&name=QWPXB&name=QWLCT&osVersion=14.1.2&platform=macarm64&version=5.2.0.1"},
        {"13.0.0", false, false, "6.0",
         "name=Lumaris&name=QWPXB&osVersion=13.0.0&platform=osx10&version=6.0"},
    };
    for (const Row& row : rows) {
        // All rows share one context, so the query has to pick up the changed system, flag and
        // version on each call; a cached URL would fail from the second row on.
        Json::Value keys(Json::objectValue);
        keys["osVersion"] = row.osVersion;
        keys["translated"] = row.translated;
        profile_.Update(keys);
        ctx_->featuresData->lctEnabled = row.lct;
        ctx_->setTargetAppVersion(row.version);
        EXPECT_EQ(bs().getPackageServiceURL(), std::string(kService) + "?" + row.query) << row.query;
    }
}

TEST_F(BootstrapperTest, AVersionFromOutsideCannotAddParameters) {
    // Separators in the version are escaped so that it stays a single value: "5.0&name=Evil"
    // becomes "5.0%26name%3DEvil" and adds no second name. A percent sign is escaped too, turning
    // "%26" into "%2526", and a line break becomes "%0D%0A". The colon, hyphen, underscore and
    // tilde pass unchanged.
    const std::pair<const char*, const char*> rows[] = {
        {"5.0&name=Evil", "5.0%26name%3DEvil"},
        {"5.0#frag", "5.0%23frag"},
        {"5 0", "5%200"},
        {"5.0?x=1", "5.0%3Fx%3D1"},
        {"5.0%26", "5.0%2526"},
        {"5.0+1;a", "5.0%2B1%3Ba"},
        {"5.0\r\nX: y", "5.0%0D%0AX:%20y"},
        {"5.0-beta_2~", "5.0-beta_2~"},
    };
    for (const auto& [version, escaped] : rows) {
        ctx_->setTargetAppVersion(version);
        const std::string url = bs().getPackageServiceURL();
        EXPECT_EQ(url, std::string(kService) +
                           "?name=Lumaris&name=QWPXB&osVersion=13.0.0&platform=osx10&version=" + escaped)
            << version;
    }
}

TEST_F(BootstrapperTest, ConfiguredServiceUrlIsSentAsTheEngineWould) {
    // The configured address is treated differently from the version: its raw space becomes "%20",
    // but the "%20" already there is kept and does not turn into "%2520".
    ctx_->config.setValue("packageServiceUrl", "https://packages.example.test/core v1/apps%20x");
    EXPECT_EQ(bs().getPackageServiceURL(),
              "https://packages.example.test/core%20v1/"
              "apps%20x?name=Lumaris&name=QWPXB&osVersion=13.0.0&platform=osx10");
}

// ---- The application list download -------------------------------------------------------------

TEST_F(BootstrapperTest, ApplicationListIsOneFileIntoTheTemporaryFolder) {
    const std::string temp = ctx_->getTempLocation();
    // A leftover list is planted so that the test can tell whether it was deleted before the
    // manager was initialised.
    lumaris::testing::WriteFile(temp + "/applications.xml", "stale");
    ctx_->setProxyCredentials("proxyuser", "secret");
    // This text becomes the content of the downloaded file, which is read back below.
    manager_.push(Completed("<applications/>"));

    AssetDownloader intercept;
    std::string path;
    EXPECT_TRUE(bs().downloadApplicationXML(&intercept, path));
    EXPECT_EQ(path, temp + "/applications.xml");
    EXPECT_EQ(lumaris::testing::ReadFile(path), "<applications/>");

    ASSERT_EQ(manager_.records.size(), 1u);
    const pdm::PdmInitRecord& r = manager_.records[0];
    EXPECT_EQ(r.initiator.kind, pdm::kInitiatorSingleFile);
    EXPECT_EQ(r.initiator.initiatorUrl,
              std::string(kService) + "?name=Lumaris&name=QWPXB&osVersion=13.0.0&platform=osx10");
    EXPECT_EQ(r.initiator.operationLocation, temp);
    EXPECT_EQ(r.initiator.fileName, "applications.xml");
    EXPECT_FALSE(r.initiator.checkSignature);
    EXPECT_TRUE(r.initiator.flag);
    EXPECT_EQ(r.initiator.client, &intercept);
    EXPECT_EQ(r.preference.isSingleStreamFileDownload, 1);
    // The query was already escaped while the URL was built, so the manager is told not to escape
    // it again. The package manifest's URL is passed with 0 instead.
    EXPECT_EQ(r.preference.urlAlreadyEscaped, 1);
    EXPECT_EQ(r.preference.GreyfinDownload, 0);
    EXPECT_EQ(r.preference.addCompressionHeader, 1);
    // The download limit is the XML reader's own file limit, so the two must change together.
    EXPECT_EQ(r.preference.maxFileSize, XmlDocument::kMaxFileBytes);
    EXPECT_EQ(r.preference.segmentSize, 0x200000u);
    EXPECT_EQ(r.preference.proxyUserName, "proxyuser");
    EXPECT_EQ(r.preference.proxyPassword, "secret");
    // The old list was gone before the manager started.
    EXPECT_FALSE(manager_.fileExistedAtInit[0]);
    EXPECT_EQ(manager_.destroys, 1);
    // Polls every 100 ms, the last one included.
    EXPECT_EQ(pollSleeps_, (std::vector<std::chrono::milliseconds>{Bootstrapper::kPollInterval,
                                                                   Bootstrapper::kPollInterval}));
    EXPECT_EQ(view_->count("showErrorAlert"), 0);
    // The manager's logger is the installer's.
    EXPECT_EQ(pdm::PdmLogger::instance().moduleName, "Bootstrapper");
    EXPECT_EQ(pdm::PdmLogger::instance().logger, ctx_->logger.get());
}

TEST_F(BootstrapperTest, ApplicationListWithoutProxyUserLeavesTheCredentialsEmpty) {
    // A password without a user name is dropped: both fields reach the manager empty.
    ctx_->setProxyCredentials("", "ignored");
    manager_.push(Completed("x"));
    AssetDownloader intercept;
    std::string path;
    EXPECT_TRUE(bs().downloadApplicationXML(&intercept, path));
    ASSERT_EQ(manager_.records.size(), 1u);
    EXPECT_EQ(manager_.records[0].preference.proxyUserName, "");
    EXPECT_EQ(manager_.records[0].preference.proxyPassword, "");
}

TEST_F(BootstrapperTest, ApplicationListManagerThatCannotStartIsError1WithoutPolling) {
    // The first pass fails in init and the second in start. The conditional below selects which
    // result field is assigned, so one statement scripts either case.
    for (const bool initFails : {true, false}) {
        Outcome o;
        (initFails ? o.initResult : o.startResult) = initFails ? pdm::kPdmInitiatorRejected : pdm::kPdmFailed;
        manager_.push(o);
        AssetDownloader intercept;
        std::string path;
        EXPECT_FALSE(bs().downloadApplicationXML(&intercept, path));
        // The path is filled in even when the download fails, so the return value, not the path,
        // tells whether there is a list.
        EXPECT_EQ(path, ctx_->getTempLocation() + "/applications.xml");
        EXPECT_EQ(AlertCode(), 1);
        EXPECT_EQ(wf().stateBlock().confirmQuit, 0);
        wf().resetErrorState();
    }
    EXPECT_EQ(manager_.starts, 1);  // not after a failed init
    EXPECT_EQ(manager_.progressPolls, 0);
    // The manager is destroyed once per pass, on both failure paths.
    EXPECT_EQ(manager_.destroys, 2);
}

TEST_F(BootstrapperTest, ApplicationListFailureIsTheMappedCodeWithTheManagersButtons) {
    // A package download would be retried after -60, but the application list makes one attempt.
    // The dialog shows the mapped code 205, and this recoverable failure sets confirmQuit to 1.
    manager_.push(Failed(-60, true, pdm::PDM_PAUSED_WITH_ERROR));
    AssetDownloader intercept;
    std::string path;
    EXPECT_FALSE(bs().downloadApplicationXML(&intercept, path));
    EXPECT_EQ(manager_.creates, 1);  // no retry
    EXPECT_EQ(AlertCode(), 205);
    EXPECT_EQ(wf().stateBlock().confirmQuit, 1);
    EXPECT_EQ(Alert("errorCode"), "205");
    pdm::PdmError seen;
    // The downloader keeps the manager's own code, -60, not the 205 shown to the user.
    ASSERT_TRUE(intercept.lastError(seen));
    EXPECT_EQ(seen.code, -60);

    wf().resetErrorState();
    // The same AssetDownloader is used again, now with a failure that is not recoverable: the
    // dialog must show 214 for -3, and confirmQuit must go back to 0.
    manager_.push(Failed(-3, false));
    EXPECT_FALSE(bs().downloadApplicationXML(&intercept, path));
    EXPECT_EQ(AlertCode(), 214);
    EXPECT_EQ(wf().stateBlock().confirmQuit, 0);
}

// ---- Package downloads and their retry ---------------------------------------------------------

TEST_F(BootstrapperTest, PackageDownloadRecords) {
    ctx_->setProxyCredentials("u", "p");
    manager_.push(Completed());
    EXPECT_TRUE(DownloadAsset());
    ASSERT_EQ(manager_.records.size(), 1u);
    const pdm::PdmInitRecord& r = manager_.records[0];
    EXPECT_EQ(r.initiator.kind, pdm::kInitiatorManifestUrl);
    EXPECT_EQ(r.initiator.initiatorUrl, "https://cdn.example.test/pxb/manifest.xml");
    EXPECT_EQ(r.initiator.operationLocation, profile_.Dir() + "/QWPXB");
    EXPECT_EQ(r.initiator.fileName, "");
    EXPECT_FALSE(r.initiator.checkSignature);
    EXPECT_NE(r.initiator.client, nullptr);
    // A first attempt starts with both mode flags at 1; the retry turns both to 0.
    EXPECT_EQ(r.preference.GreyfinDownload, 1);
    EXPECT_EQ(r.preference.isSingleStreamFileDownload, 1);
    EXPECT_EQ(r.preference.urlAlreadyEscaped, 0);
    EXPECT_EQ(r.preference.proxyUserName, "u");
    EXPECT_EQ(r.preference.proxyPassword, "p");
    EXPECT_EQ(manager_.destroys, 1);
}

TEST_F(BootstrapperTest, FirstAttemptWith45IsRetriedOnceInTheOtherMode) {
    ModuleLogCapture log;
    // The outcomes are used in order: -45 for the first attempt, success for the second. The first
    // failure is logged with both codes, -45 and 207, but no dialog appears because the retry
    // succeeds.
    manager_.push(Failed(-45));
    manager_.push(Completed());
    EXPECT_TRUE(DownloadAsset());
    ASSERT_EQ(manager_.records.size(), 2u);
    // The address and the target folder stay the same on the retry; the two mode flags are what
    // the test expects to change.
    EXPECT_EQ(manager_.records[1].preference.GreyfinDownload, 0);
    EXPECT_EQ(manager_.records[1].preference.isSingleStreamFileDownload, 0);
    EXPECT_EQ(manager_.records[1].initiator.initiatorUrl, manager_.records[0].initiator.initiatorUrl);
    EXPECT_EQ(manager_.records[1].initiator.operationLocation,
              manager_.records[0].initiator.operationLocation);
    EXPECT_EQ(manager_.destroys, 2);
    EXPECT_TRUE(log.Has(50, "PDM stopped with fatal error in downloading VOZ with error -45"));
    EXPECT_TRUE(log.Has(50, "Failed to download asset with error 207"));
    // Success is logged with this wording too; error 0 marks it.
    EXPECT_TRUE(log.Has(30, "PDM completed with error in downloading VOZ with error 0"));
    EXPECT_EQ(view_->count("showErrorAlert"), 0);
}

TEST_F(BootstrapperTest, SecondFailureIsReported) {
    manager_.push(Failed(-45, true, pdm::PDM_PAUSED_WITH_ERROR));
    manager_.push(Failed(-45, true, pdm::PDM_PAUSED_WITH_ERROR));
    // A third attempt would succeed, so the expected failure shows that the retry happens once.
    manager_.push(Completed());  // never used
    ModuleLogCapture log;
    EXPECT_FALSE(DownloadAsset());
    EXPECT_EQ(manager_.creates, 2);
    EXPECT_EQ(AlertCode(), 207);
    EXPECT_EQ(wf().stateBlock().confirmQuit, 1);
    EXPECT_TRUE(log.Has(50, "PDM paused with error in downloading VOZ with error -45"));
}

// A silent run says why with the code: the download engine's words for the failure.
TEST_F(BootstrapperTest, SilentRunSaysWhyThePackageDownloadFailed) {
    // A silent run reports on standard output, so the capture has to begin before the download.
    // The expected line joins the installer's code 207, the address and the manager's own message
    // "P:-45".
    ctx_->isSilent = true;
    manager_.push(Failed(-45, true, pdm::PDM_PAUSED_WITH_ERROR));
    manager_.push(Failed(-45, true, pdm::PDM_PAUSED_WITH_ERROR));
    ::testing::internal::CaptureStdout();
    EXPECT_FALSE(DownloadAsset());
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Installation failed with error code: 207: the VOZ package cannot be downloaded from "
                       "https://cdn.example.test/pxb/manifest.xml: P:-45\n"),
              std::string::npos)
        << out;
}

TEST_F(BootstrapperTest, ACallThatIsItselfTheRetryIsNotRetried) {
    manager_.push(Failed(-45));
    // Starts directly in the retry's mode, with GreyfinDownload at 0, and reports its first
    // failure without creating a second manager.
    EXPECT_FALSE(DownloadAsset(true));
    EXPECT_EQ(manager_.creates, 1);
    EXPECT_EQ(manager_.records[0].preference.GreyfinDownload, 0);
    EXPECT_EQ(AlertCode(), 207);
}

TEST_F(BootstrapperTest, RetrySet) {
    struct Row {
        int32_t managerCode;
        int32_t installerCode;
        bool retried;
    };
    // The retried rows map to 201, 204, 205, 207 or 214. So -3 creates two managers and ends with
    // 214, while -4 creates one and ends with 213. The code -8 has its own tests because it can
    // raise the proxy prompt instead of the error dialog.
    const Row rows[] = {
        {-3, 214, true},   {-9, 201, true},   {-1, 201, true},    {-60, 205, true},  {-190, 204, true},
        {-45, 207, true},  {-4, 213, false},  {-10, 211, false},  {-15, 210, false}, {-20, 209, false},
        {-30, 208, false}, {-50, 206, false}, {-220, 203, false}, {-230, 46, false},
    };
    for (const Row& row : rows) {
        // A new manager per row starts the counters at zero and discards the second outcome that a
        // row without a retry leaves queued.
        ScriptedManager manager;
        bs().setPdmFunctions(manager.functions());
        manager.push(Failed(row.managerCode, false));
        manager.push(Failed(row.managerCode, false));
        EXPECT_FALSE(DownloadAsset()) << row.managerCode;
        EXPECT_EQ(manager.creates, row.retried ? 2 : 1) << row.managerCode;
        // Holds for one attempt or two: each manager created is also destroyed.
        EXPECT_EQ(manager.destroys, manager.creates) << row.managerCode;
        EXPECT_EQ(AlertCode(), row.installerCode) << row.managerCode;
        // Clears the failure so that the next row starts without an error already set.
        wf().resetErrorState();
    }
}

TEST_F(BootstrapperTest, ProxyAuthenticationIsNeverRetriedAndPromptsWhenRecoverable) {
    manager_.push(Failed(-8, true, pdm::PDM_PAUSED_WITH_ERROR));
    // Would turn a retry into a success, so the expected failure and the single creation show that
    // none took place.
    manager_.push(Completed());
    EXPECT_FALSE(DownloadAsset());
    EXPECT_EQ(manager_.creates, 1);
    EXPECT_EQ(wf().getErrorCode(), 212);
    EXPECT_EQ(view_->count("showProxyAlert"), 1);
    EXPECT_EQ(view_->count("showErrorAlert"), 0);
}

TEST_F(BootstrapperTest, ProxyAuthenticationWithoutRecoveryIsAnErrorDialog) {
    // The same -8 without recovery brings the ordinary error dialog with 212 and no proxy prompt.
    manager_.push(Failed(-8, false));
    EXPECT_FALSE(DownloadAsset());
    EXPECT_EQ(manager_.creates, 1);
    EXPECT_EQ(view_->count("showProxyAlert"), 0);
    EXPECT_EQ(Alert("errorCode"), "212");
}

TEST_F(BootstrapperTest, ManagerThatCannotBeInitialisedOrStarted) {
    struct Row {
        bool initFails;
        const char* line;
        const char* detail;
    };
    // Both failures end in dialog code 1, so the log line and the error detail are what tell init
    // and start apart.
    const Row rows[] = {
        {true, "Failed to initialize QWPXB asset downloader", "QWPXBDownloadInitFailure"},
        {false, "Failed to start QWPXB asset download", "QWPXBDownloadFailure"},
    };
    for (const Row& row : rows) {
        ScriptedManager manager;
        bs().setPdmFunctions(manager.functions());
        Outcome o;
        (row.initFails ? o.initResult : o.startResult) = -10;
        // The scripted result is -10, which would map to 211 if it came from a running download. A
        // manager that never got going is reported as 1 instead, without a retry.
        manager.push(o);
        ModuleLogCapture log;
        EXPECT_FALSE(DownloadAsset());
        EXPECT_TRUE(log.Has(50, row.line));
        EXPECT_EQ(wf().getErrorDetail(), row.detail);
        EXPECT_EQ(AlertCode(), 1);
        EXPECT_EQ(wf().stateBlock().confirmQuit, 0);
        // After a failed init, start must not be called, yet the manager is still destroyed once.
        EXPECT_EQ(manager.starts, row.initFails ? 0 : 1);
        EXPECT_EQ(manager.progressPolls, 0);
        EXPECT_EQ(manager.destroys, 1);
        wf().resetErrorState();
    }
}

TEST_F(BootstrapperTest, CompletedDownloadReturnsAfterOneMoreSleep) {
    manager_.push(Completed());
    EXPECT_TRUE(DownloadAsset());
    // First poll: running; second: completed; each followed by 100 ms.
    EXPECT_EQ(manager_.progressPolls, 2);
    EXPECT_EQ(pollSleeps_.size(), 2u);
}

// ---- The client callback -------------------------------------------------------------------------

TEST(AssetDownloaderNotify, ProgressGoesToStandardOutputAndErrorsAreKept) {
    AssetDownloader d;
    // The callback receives a pointer to the kind, an untyped record and the record's size, so the
    // kind decides how the record is read.
    pdm::Progress progress;
    progress.percent = 42;
    uint32_t kind = pdm::PDM_NOTIFY_PROGRESS;
    testing::internal::CaptureStdout();
    EXPECT_EQ(d.notify(&kind, &progress, sizeof progress), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Progress of PDM is 42\n");

    pdm::PdmError none;
    // Progress leaves no error behind: lastError returns false until an error notification
    // arrives.
    EXPECT_FALSE(d.lastError(none));
    pdm::PdmError error(-45, true, "P:-45,PS:7");
    kind = pdm::PDM_NOTIFY_ERROR;
    EXPECT_EQ(d.notify(&kind, &error, sizeof error), 0);
    error.code = 0;  // the manager's record changes later; the copy does not
    pdm::PdmError seen;
    ASSERT_TRUE(d.lastError(seen));
    EXPECT_EQ(seen.code, -45);
    EXPECT_EQ(seen.message, "P:-45,PS:7");

    testing::internal::CaptureStdout();
    // Four calls that must be ignored follow: an unknown kind, no kind, no record, and a record of
    // 2 bytes, too short for a Progress. Each still returns 0 and prints nothing.
    kind = 7;
    EXPECT_EQ(d.notify(&kind, &progress, sizeof progress), 0);
    EXPECT_EQ(d.notify(nullptr, &progress, sizeof progress), 0);
    kind = pdm::PDM_NOTIFY_PROGRESS;
    EXPECT_EQ(d.notify(&kind, nullptr, 0), 0);
    EXPECT_EQ(d.notify(&kind, &progress, 2), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

}  // namespace
