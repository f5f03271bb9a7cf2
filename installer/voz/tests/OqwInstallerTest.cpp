/*
 * Runs OqwInstaller against a VOZ test double, and also calls its progress callback and helper
 * functions directly. A workflow test writes a JSON script, names it in LUMARIS_VOZ_SCRIPT and
 * starts the install; the double plays the script's steps as progress records, and the installer's
 * answers land in a record file. Expectations are read from the fake host (states, errors,
 * progress), that record file, the captured log and the two analytics wrappers. The wrappers are
 * shared by the whole process, so they are reset around each test. The script has to be in place
 * before the install starts, and Install returns only once the install thread has ended.
 */
#include "installer/voz/OqwInstaller.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <json/value.h>
#include <json/writer.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <thread>

#include "analytics/ETSWrapper.h"
#include "analytics/IngestWrapper.h"
#include "foundation/NativeLibrary.h"
#include "installer/types/WorkflowTypes.h"
#include "installer/voz/tests/FakeVozHost.h"
#include "installer/config/tests/ModuleLogCapture.h"
#include "testing/doubles/voz/VozScript.h"
#include "testing/support/JsonText.h"
#include "testing/support/ProfileScope.h"
#include "testing/support/ToolPaths.h"

namespace fs = std::filesystem;
using lumaris::testing::ProfileScope;
using lumaris::testing::ReadFile;
using lumaris::testing::WriteFile;
using Attributes = IngestWrapper::Attributes;

namespace {

// Both wrappers are reached through getInstance, so events sent in one test would still be there
// in the next. Exact counts such as the two events expected after a scripted failure hold only
// from a fresh start.
void ResetWrappers() {
    ETSWrapper::destroyInstance();
    IngestWrapper::destroyInstance();
}

// Yields one entry per event, in the order sent. An event without the key gives an empty string
// instead of being skipped, so positions in the result still match positions in events, and an
// event lacking the key shows up in a comparison.
std::vector<std::string> Field(const std::vector<Attributes>& events, const std::string& key) {
    std::vector<std::string> out;
    for (const auto& e : events) {
        auto it = e.find(key);
        out.push_back(it == e.end() ? "" : it->second);
    }
    return out;
}

// Uses at, so an event submitted without an eventType throws and fails the test rather than
// passing as an empty text.
std::vector<std::string> EtsTypes() {
    std::vector<std::string> out;
    for (const auto& e : ETSWrapper::getInstance()->submittedEvents())
        out.push_back(e.at("eventType"));
    return out;
}

// The VOZ test double loaded into the process, driven by a script of its own per test.
class OqwInstallerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ResetWrappers();
        packageFolder_ = profile_.Dir() + "/packages";
        WriteFile(packageFolder_ + "/Orvex Lumaris.app/Contents/Info.plist", "<plist/>");
        // Nothing creates this folder here. Its existence after a run therefore shows that the
        // install action copied the package, and its absence that none took place.
        installLocation_ = profile_.Root() + "/Applications/Utilities/Orvex Lumaris";
        record_ = profile_.Dir() + "/record.json";
        // The library is loaded from the very file opened, as the installer loads it.
        const std::string double_ = lumaris::testing::VozDoubleLibrary();
        const int fd = ::open(double_.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0) << double_;
        // The result is kept in a variable so that the descriptor is closed before the assertion,
        // which returns from SetUp at once when it fails.
        const bool loaded = library_.LoadOpenFile(fd, double_);
        ::close(fd);
        ASSERT_TRUE(loaded);
        host_.applicationXml_ = "<application><name>Lumaris</name></application>";
    }
    void TearDown() override {
        ::unsetenv("LUMARIS_VOZ_SCRIPT");
        // Resetting again here, and not only in SetUp, keeps this test's events away from tests of
        // other fixtures in the same process.
        ResetWrappers();
    }

    // Writes the script (with the package, install location and record of this test) and names it.
    void Script(Json::Value script) {
        // A packageFolder set by the test wins, even an empty one, because only the presence of
        // the member is checked. The install location and the record path are overwritten in every
        // case, as Record and the file checks read exactly those paths.
        if (!script.isMember("packageFolder")) script["packageFolder"] = packageFolder_;
        script["installLocation"] = installLocation_;
        script["record"] = record_;
        const std::string path = profile_.Dir() + "/script.json";
        WriteFile(path, Json::writeString(Json::StreamWriterBuilder(), script));
        ::setenv("LUMARIS_VOZ_SCRIPT", path.c_str(), 1);
    }

    // Runs one whole workflow. INSTALL_OQW is set first and so is the first entry of
    // host_.states(). Waiting for the thread means the expectations that follow read the host, the
    // record file and the wrappers after the workflow has finished with them. Script has to be
    // called before this.
    void Install() {
        host_.setState(INSTALL_OQW);
        installer_->StartInstallWorkflow();
        installer_->waitForInstallThread();
    }

    // Reads the file afresh on each call, so after a second run it gives that run's record.
    Json::Value Record() { return lumaris::testing::ParseJson(ReadFile(record_)); }

    std::vector<int> Answers() {
        std::vector<int> out;
        // The record is held in a local because the loop walks a reference into it. Looping
        // directly over Record()["answers"] would leave that reference pointing into a temporary
        // already destroyed.
        const Json::Value record = Record();
        for (const auto& a : record["answers"])
            out.push_back(a["answer"].asInt());
        return out;
    }

    // Members are built in this order and destroyed in reverse, so the host, the library and the
    // clock exist before installer_ is handed them and outlive it. SetUp loads library_ only after
    // the installer has been built.
    ProfileScope profile_;
    ModuleLogCapture log_;
    FakeVozHost host_;
    NativeLibrary library_;
    // The clock counts seconds and moves on by one with each reading, so two readings are never
    // equal and durations come out above zero without any real waiting. It is atomic because the
    // installer may read it from the install thread.
    std::atomic<int64_t> now_{1000};
    std::unique_ptr<OqwInstaller> installer_ =
        std::make_unique<OqwInstaller>(host_, library_, [this] { return now_.fetch_add(1); });
    std::string packageFolder_, installLocation_, record_;
};

TEST_F(OqwInstallerTest, ScriptedSuccessInstallsTheApplication) {
    host_.progressRecordPercent_ = 100;
    Script(Json::Value(Json::objectValue));
    Install();

    EXPECT_EQ(host_.states(), (std::vector<uint32_t>{INSTALL_OQW, INSTALLING_OQW, POST_OQW_INSTALL_ADMIN}));
    EXPECT_TRUE(host_.errors().empty());
    EXPECT_EQ(host_.errorCode(), 0);
    EXPECT_TRUE(fs::exists(installLocation_ + "/Orvex Lumaris.app/Contents/Info.plist"));
    // 50 % of the download is 52 on the page; the install start is 5; the end 100.
    EXPECT_EQ(host_.progress(), (std::vector<int32_t>{52, 5, 100}));
    EXPECT_TRUE(log_.Has(30, "Installing latest Orvex Lumaris"));
    EXPECT_TRUE(log_.Has(30, "OQW installation is completed successfully"));

    Json::Value record = Record();
    EXPECT_EQ(record["call"].asString(), "voz_startWorkflow");
    EXPECT_EQ(record["installKind"].asUInt(), 0u);
    EXPECT_EQ(record["applicationXml"].asString(), host_.applicationXml_);
    EXPECT_EQ(record["result"].asInt(), 0);
    // One answer for each report the double made; 0 lets the library go on.
    EXPECT_EQ(Answers(), (std::vector<int>{0, 0, 0, 0, 0}));

    auto events = IngestWrapper::getInstance()->sentEvents();
    EXPECT_EQ(Field(events, "event.context_guid"),
              (std::vector<std::string>{"OQWX_BOOTSTRAP_DL_START", "OQWX_BOOTSTRAP_DL_END",
                                        "OQWX_BOOTSTRAP_INSTALL_START", "OQWX_BOOTSTRAP_INSTALL_END"}));
    EXPECT_EQ(Field(events, "event.subcategory"), std::vector<std::string>(4, "QWI Install"));
    EXPECT_EQ(Field(events, "event.value"), std::vector<std::string>(4, "100"));
    const Attributes& end = events.back();
    EXPECT_EQ(end.at("event.type"), "install");
    EXPECT_EQ(end.at("event.subtype"), "end");
    EXPECT_EQ(end.at("qwi.packages"), "1");  // from the library's install-result text
    EXPECT_EQ(end.at("trn.product"), "install");
    const int64_t installMs = std::stoll(end.at("trn.quantity"));
    // The duration is sent in milliseconds but the clock has whole seconds, so the value is a
    // positive multiple of 1000. The exact figure depends on how often the installer reads the
    // clock and is left open.
    EXPECT_GT(installMs, 0);
    EXPECT_EQ(installMs % 1000, 0);
    // The total is in seconds and runs from the download start, which comes before the install
    // start, so it has to exceed the install time once that is divided by 1000.
    EXPECT_GT(std::stoll(end.at("qwi.totalTime")), installMs / 1000);
    EXPECT_EQ(events[1].at("trn.product"), "download");
    EXPECT_EQ(EtsTypes(),
              (std::vector<std::string>{"DownloadStart", "DownloadEnd", "InstallStart", "InstallEnd"}));
}

TEST_F(OqwInstallerTest, ReportsComeFromTheLibrarysOwnThread) {
    Json::Value script(Json::objectValue);
    // The callback now arrives on a thread that the installer did not start. State and progress
    // have to match the plain success run, so handling a report must not depend on which thread
    // delivers it.
    script["reportThread"] = true;
    Script(script);
    Install();
    EXPECT_EQ(host_.state(), POST_OQW_INSTALL_ADMIN);
    EXPECT_EQ(host_.progress(), (std::vector<int32_t>{52, 5, 100}));
}

TEST_F(OqwInstallerTest, ScriptedFailureEndsInTheFatalErrorState) {
    Json::Value script(Json::objectValue);
    // Steps given here replace the double's default ones. This script has an install start but no
    // install action, which is why the install location must not exist at the end.
    script["steps"].append(lumaris::testing::VozReport(5, 0));
    script["result"] = 201;
    script["installStatus"] =
        "<install_result><status>201</status><ets_params><param name=\"reason\">disk</param></ets_params>"
        "</install_result>";
    Script(script);
    Install();

    EXPECT_EQ(host_.state(), FATAL_ERROR_STATE);
    EXPECT_EQ(host_.errors(), (std::vector<FakeVozHost::Error>{{201, 0}}));
    EXPECT_EQ(host_.errorCode(), 201);
    // The library's status text is stored unchanged, while its reason parameter is also taken out
    // and sent as qwi.reason with the fatal event below.
    EXPECT_EQ(ETSWrapper::getInstance()->installStatus(), script["installStatus"].asString());
    auto events = IngestWrapper::getInstance()->sentEvents();
    ASSERT_EQ(events.size(), 2u);
    const Attributes& fatal = events[1];
    EXPECT_EQ(fatal.at("event.context_guid"), "OQWX_BOOTSTRAP_INSTALL_FATAL_ERROR");
    EXPECT_EQ(fatal.at("event.type"), "error");
    EXPECT_EQ(fatal.at("event.subtype"), "error");
    EXPECT_EQ(fatal.at("event.error_code"), "201");
    EXPECT_EQ(fatal.at("event.error_type"), "install");
    EXPECT_EQ(fatal.at("event.error_desc"), "VOZ_STATUS_DOWNLOAD_ERROR");
    EXPECT_EQ(fatal.at("qwi.reason"), "disk");
    EXPECT_EQ(EtsTypes().back(), "InstallFatalError");
    EXPECT_FALSE(fs::exists(installLocation_));
}

TEST_F(OqwInstallerTest, FailedInstallActionIsReported) {
    Json::Value script(Json::objectValue);
    script["steps"].append(lumaris::testing::VozInstallAction());
    // A folder that does not exist makes the install action fail. Script keeps this value because
    // the member is already set. The failure reaches the host as error 44.
    script["packageFolder"] = profile_.Dir() + "/no-packages";
    Script(script);
    Install();
    EXPECT_EQ(host_.state(), FATAL_ERROR_STATE);
    EXPECT_EQ(host_.errors(), (std::vector<FakeVozHost::Error>{{44, 0}}));
    // No install start was reported: no install event.
    EXPECT_TRUE(IngestWrapper::getInstance()->sentEvents().empty());
}

TEST_F(OqwInstallerTest, ProgressRunsFromFiveToAHundred) {
    Json::Value script(Json::objectValue);
    // The page runs from 5 to 100, so a percentage p is shown as 5 + 0.95 * p with the fraction
    // cut off: 10 gives 14.5 and shows 14, 99.9 gives 99.905 and shows 99. Values outside 0 to 100
    // are brought to the nearest end, so 250 shows 100 and -5 shows 5.
    for (double percent : {0.0, 10.0, 50.0, 99.9, 100.0, 250.0, -5.0})
        script["steps"].append(lumaris::testing::VozReport(4, percent));
    Script(script);
    Install();
    EXPECT_EQ(host_.progress(), (std::vector<int32_t>{5, 14, 52, 99, 100, 100, 5}));
    EXPECT_EQ(host_.state(), POST_OQW_INSTALL_ADMIN);
    // No install start: the state moves on without install events.
    EXPECT_TRUE(IngestWrapper::getInstance()->sentEvents().empty());
}

TEST_F(OqwInstallerTest, RetryAfterAProxyErrorCarriesTheCredentials) {
    host_.proxyUser_ = "proxy-user";
    host_.proxyPassword_ = "proxy-secret";
    // The user enters credentials in the proxy prompt and retries.
    host_.onHandleError = [this](int32_t code, int32_t buttons) {
        // The control must already be 2 (paused) when the error is handed to the host. If the
        // installer set it only afterwards, it would overwrite the 5 stored by the handler and the
        // retry would be lost.
        EXPECT_EQ(host_.installControl(), 2u);
        host_.setInstallControl(5);
    };
    Json::Value script(Json::objectValue);
    script["steps"].append(lumaris::testing::VozReport(1, 0));
    script["steps"].append(lumaris::testing::VozReport(0, 10, 212, 1));
    script["steps"].append(lumaris::testing::VozReport(4, 80));
    Script(script);
    Install();

    EXPECT_EQ(host_.errors(), (std::vector<FakeVozHost::Error>{{212, 1}}));
    // Three steps give four answers, because the error report is answered twice: first 2 to pause,
    // then 5 once the handler has chosen the retry. The 0 before and after belong to the download
    // start and the progress report.
    EXPECT_EQ(Answers(), (std::vector<int>{0, 2, 5, 0}));
    // Index 2 is the answer 5, the one that has to carry the credentials. The record says only
    // whether a password was set, so its text is not compared here; CallbackAnswersTable does
    // that.
    Json::Value retry = Record()["answers"][2];
    EXPECT_EQ(retry["proxyUserName"].asString(), "proxy-user");
    EXPECT_TRUE(retry["proxyPasswordSet"].asBool());
    EXPECT_EQ(host_.installControl(), 0u);
    EXPECT_EQ(host_.state(), POST_OQW_INSTALL_ADMIN);
    EXPECT_EQ(host_.progress(), std::vector<int32_t>{81});
}

TEST_F(OqwInstallerTest, RetryAfterOtherErrorsCarriesNoCredentials) {
    host_.proxyUser_ = "proxy-user";
    // The same retry, but after error 207. A proxy user is set on the host as well, so an empty
    // name in the recorded answer shows that the error code decides, not whether credentials
    // exist.
    host_.onHandleError = [this](int32_t, int32_t) { host_.setInstallControl(5); };
    Json::Value script(Json::objectValue);
    script["steps"].append(lumaris::testing::VozReport(0, 10, 207, 1));
    Script(script);
    Install();
    EXPECT_EQ(Answers(), (std::vector<int>{2, 5}));
    EXPECT_EQ(Record()["answers"][1]["proxyUserName"].asString(), "");
    EXPECT_EQ(host_.state(), POST_OQW_INSTALL_ADMIN);
    // An error that was retried successfully leaves no trace in the workflow's final error code.
    EXPECT_EQ(host_.errorCode(), 0);
}

TEST_F(OqwInstallerTest, ErrorWithoutRetryCancelsTheLibrary) {
    Json::Value script(Json::objectValue);
    script["steps"].append(lumaris::testing::VozReport(5, 0));
    // The last argument marks the error as not retryable. The installer then answers 4 straight
    // away instead of pausing with 2, so the report is answered only once.
    script["steps"].append(lumaris::testing::VozReport(0, 10, 203, 0));
    Script(script);
    Install();
    EXPECT_EQ(host_.errors(), (std::vector<FakeVozHost::Error>{{203, 0}}));
    EXPECT_EQ(Answers(), (std::vector<int>{0, 4}));
    EXPECT_EQ(host_.state(), TERMINATE_PXB);
    // The library's error, not the cancel that followed it, is the workflow's error code.
    EXPECT_EQ(host_.errorCode(), 203);
    EXPECT_TRUE(log_.Has(50, "Installation of OQW is cancelled"));
    auto events = IngestWrapper::getInstance()->sentEvents();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].at("event.subtype"), "cancel");
    // The telemetry event carries the cancel's own code 215, while the host keeps 203. The event
    // has no context id at all, unlike the fatal error event.
    EXPECT_EQ(events[1].at("event.error_code"), "215");
    EXPECT_EQ(events[1].count("event.context_guid"), 0u);
}

TEST_F(OqwInstallerTest, QuitWhilePausedCancelsTheLibrary) {
    host_.onHandleError = [this](int32_t, int32_t) {
        // The handler runs while the workflow is under way, so the flag is changed under the
        // host's lock. It is set before the control becomes 4, so that the quit is already known
        // when the cancel is acted upon.
        host_.Locked([this] { host_.userQuit_ = true; });
        host_.setInstallControl(4);
    };
    Json::Value script(Json::objectValue);
    script["steps"].append(lumaris::testing::VozReport(0, 10, 201, 1));
    script["steps"].append(lumaris::testing::VozReport(4, 90));
    Script(script);
    Install();
    // The second step, progress at 90, gets no answer: the library stops after the 4. Compared
    // with the error that cannot be retried, the code kept on the host is 215 here and not the 201
    // reported before the quit.
    EXPECT_EQ(Answers(), (std::vector<int>{2, 4}));
    EXPECT_EQ(host_.state(), TERMINATE_PXB);
    EXPECT_EQ(host_.installControl(), 0u);
    // The user's quit: the cancel's code.
    EXPECT_EQ(host_.errorCode(), 215);
}

TEST_F(OqwInstallerTest, ConfirmedQuitEndsAsCancelledEvenAfterSuccess) {
    // No lock is needed yet, as the install thread has not been started. The script itself
    // succeeds, so the final state comes from the quit flag alone and the error code stays 0.
    host_.userQuit_ = true;
    Script(Json::Value(Json::objectValue));
    Install();
    EXPECT_EQ(host_.state(), TERMINATE_PXB);
    EXPECT_EQ(host_.errorCode(), 0);
    auto events = IngestWrapper::getInstance()->sentEvents();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().at("event.subtype"), "cancel");
    EXPECT_EQ(events.back().at("trn.product"), "install");
}

TEST_F(OqwInstallerTest, NoUpdateAvailableMovesOnWithoutAnInstallEvent) {
    Json::Value script(Json::objectValue);
    script["steps"].append(lumaris::testing::VozReport(5, 0));
    // Result 6 is not treated as a failure. The workflow reaches the same state as after a
    // success, but the host is told that no update is available and only the install start event
    // is sent.
    script["result"] = 6;
    Script(script);
    Install();
    EXPECT_EQ(host_.state(), POST_OQW_INSTALL_ADMIN);
    EXPECT_FALSE(host_.qwdUpdateAvailable());
    EXPECT_EQ(host_.errorCode(), 0);
    EXPECT_TRUE(log_.Has(30, "QWD update not available"));
    EXPECT_EQ(Field(IngestWrapper::getInstance()->sentEvents(), "event.context_guid"),
              std::vector<std::string>{"OQWX_BOOTSTRAP_INSTALL_START"});
}

TEST_F(OqwInstallerTest, PackageFolderInstallPassesTheSourcePath) {
    const std::string source = profile_.Dir() + "/media";
    WriteFile(source + "/packages/Orvex Lumaris.app/Contents/MacOS/Lumaris", "binary");
    for (uint32_t kind : {1u, 5u}) {
        SCOPED_TRACE(kind);
        // Kind 1 hands the library the source path; kind 5 does not, so its script names the packages.
        Json::Value script(Json::objectValue);
        script["packageFolder"] = kind == 1 ? "" : source + "/packages";
        Script(script);
        // The install kind and the arguments are set after Reset, so that they hold for the run
        // whatever Reset restores.
        host_.Reset();
        host_.installKind_ = kind;
        host_.arguments_["sourcePath"] = source;
        // The first pass has already installed the same file. Without this removal the existence
        // check of the second pass would succeed even if nothing had been copied.
        fs::remove_all(installLocation_);
        log_.Clear();
        Install();
        Json::Value record = Record();
        EXPECT_EQ(host_.state(), POST_OQW_INSTALL_ADMIN);
        EXPECT_EQ(record["installKind"].asUInt(), kind);
        if (kind == 1) {
            EXPECT_EQ(record["call"].asString(), "voz_startWorkflowWithData");
            EXPECT_NE(
                record["dataXml"].asString().find("<data><sourcePath>" + source + "</sourcePath></data>"),
                std::string::npos);
            EXPECT_TRUE(log_.Has(30, "Passing sourcePath information to VOZ"));
        } else {
            EXPECT_EQ(record["call"].asString(), "voz_startWorkflow");
            EXPECT_FALSE(record.isMember("dataXml"));
        }
        EXPECT_TRUE(fs::exists(installLocation_ + "/Orvex Lumaris.app/Contents/MacOS/Lumaris"));
    }
}

TEST_F(OqwInstallerTest, LibraryWithoutTheStartFunctionIsInvalid) {
    NativeLibrary other;
    // The math library loads without trouble but has no voz_startWorkflow, so this reaches the
    // check for the function and not a load failure.
    ASSERT_TRUE(other.Load("libm.so.6"));
    OqwInstaller installer(host_, other);
    host_.setState(INSTALL_OQW);
    installer.StartInstallWorkflow();
    installer.waitForInstallThread();
    EXPECT_EQ(host_.errorDetail(), "InvalidVOZ");
    EXPECT_EQ(host_.errors(), (std::vector<FakeVozHost::Error>{{1, 0}}));
    EXPECT_EQ(host_.state(), FATAL_ERROR_STATE);
}

TEST_F(OqwInstallerTest, SecondStartWhileTheThreadRunsIsAnError) {
    Json::Value script(Json::objectValue);
    // A retryable error with no handler set leaves the control at 2, which keeps the install
    // thread alive until the test changes the control.
    script["steps"].append(lumaris::testing::VozReport(0, 10, 201, 1));
    Script(script);
    host_.setState(INSTALL_OQW);
    installer_->StartInstallWorkflow();
    // Wait until the library is paused on its error.
    for (int i = 0; i < 2000 && host_.errors().empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(host_.errors().size(), 1u);

    installer_->StartInstallWorkflow();
    EXPECT_EQ(host_.errorDetail(), "InstallThreadRunning");
    EXPECT_EQ(host_.errors().back(), (FakeVozHost::Error{1, 0}));
    bool logged = false;
    // The text between the two fixed parts names the thread and differs from run to run, so only
    // the beginning and the end of the message are compared.
    for (const auto& line : log_.All())
        logged =
            logged || (line.level == 40 && line.message.rfind("StartInstallWorkflow: thread (", 0) == 0 &&
                       line.message.find(") is already running") != std::string::npos);
    EXPECT_TRUE(logged);
    // The refused start must leave the running workflow alone: its state is unchanged, and it
    // still reacts to the control set next.
    EXPECT_EQ(host_.state(), INSTALLING_OQW);

    host_.setInstallControl(4);
    installer_->waitForInstallThread();
    EXPECT_EQ(host_.state(), TERMINATE_PXB);

    // A new start after the thread has ended is no error.
    Script(Json::Value(Json::objectValue));
    // Drops the errors recorded above, or the check for an empty list at the end would fail. The
    // new script is written only after the old thread has ended, since changing the environment
    // while another thread reads it is not allowed.
    host_.Reset();
    Install();
    EXPECT_EQ(host_.state(), POST_OQW_INSTALL_ADMIN);
    EXPECT_TRUE(host_.errors().empty());
}

// The callback on its own, one report at a time.
TEST_F(OqwInstallerTest, CallbackAnswersTable) {
    const float nan = std::nanf("");
    struct Row {
        const char* name;
        // The control value the host holds before the report arrives; controlAfter is what it must
        // hold once the callback has returned.
        uint32_t control;
        int32_t kind;
        float percent;
        int32_t errorCode;
        int32_t retryable;
        int32_t answer;
        uint32_t controlAfter;
        std::vector<int32_t> progress;
        std::vector<FakeVozHost::Error> errors;
        bool credentials;
        std::vector<std::string> ingest;  // context ids of the telemetry events
    };
    // Three rules show up in the rows. A waiting control of 3, 4 or 5 is passed on as the answer
    // and then cleared to 0, while 2 is answered and kept. Progress (kind 4) passes through 2 and
    // 4: with control 4 and 20 percent the answer is 0, the page shows 24 and the cancel stays
    // pending. A download end or failure without an earlier start still sets the control to 6 but
    // sends no event.
    const Row rows[] = {
        {"pause holds a report", 2, 1, 0, 0, 0, 2, 2, {}, {}, false, {}},
        {"pause lets progress through", 2, 4, 50, 0, 0, 0, 2, {52}, {}, false, {}},
        {"resume", 3, 4, 50, 0, 0, 3, 0, {}, {}, false, {}},
        {"cancel", 4, 5, 0, 0, 0, 4, 0, {}, {}, false, {}},
        {"cancel lets progress through", 4, 4, 20, 0, 0, 0, 4, {24}, {}, false, {}},
        {"retry after 212 carries credentials", 5, 0, 0, 212, 1, 5, 0, {}, {}, true, {}},
        {"retry after another error", 5, 0, 0, 201, 1, 5, 0, {}, {}, false, {}},
        {"download start", 0, 1, 0, 0, 0, 0, 1, {}, {}, false, {"OQWX_BOOTSTRAP_DL_START"}},
        {"download end without a start", 0, 2, 100, 0, 0, 0, 6, {}, {}, false, {}},
        {"download failure without a start", 0, 3, 30, 201, 1, 0, 6, {}, {}, false, {}},
        {"install start", 0, 5, 0, 0, 0, 0, 0, {5}, {}, false, {"OQWX_BOOTSTRAP_INSTALL_START"}},
        {"retryable error", 0, 0, 30, 207, 1, 2, 2, {}, {{207, 1}}, false, {}},
        {"final error", 0, 0, 30, 207, 0, 4, 0, {}, {{207, 0}}, false, {}},
        {"not a number", 0, 4, nan, 0, 0, 0, 0, {5}, {}, false, {}},
        {"unknown kind is progress", 0, 9, 100, 0, 0, 0, 0, {100}, {}, false, {}},
    };
    host_.proxyUser_ = "proxy-user";
    host_.proxyPassword_ = "proxy-secret";
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Rows must not see each other's events or a download start noted in the wrappers.
        ResetWrappers();
        host_.Reset();
        host_.proxyUser_ = "proxy-user";
        host_.proxyPassword_ = "proxy-secret";
        host_.installControl_ = row.control;
        VOZProgressRecord record{};
        record.kind = row.kind;
        record.percent = row.percent;
        record.errorCode = row.errorCode;
        record.retryable = row.retryable;
        // The static function receives nothing but the record, yet its effects appear on host_. It
        // finds the fixture's installer although no install has been started.
        EXPECT_EQ(OqwInstaller::updateProgressCallbackProc(&record), row.answer);
        EXPECT_EQ(host_.installControl(), row.controlAfter);
        EXPECT_EQ(host_.progress(), row.progress);
        EXPECT_EQ(host_.errors(), row.errors);
        if (row.credentials) {
            // Stops the test here on a null pointer, since the string comparisons below need real
            // text.
            ASSERT_NE(record.proxyUserName, nullptr);
            EXPECT_STREQ(record.proxyUserName, "proxy-user");
            EXPECT_STREQ(record.proxyPassword, "proxy-secret");
        } else {
            EXPECT_EQ(record.proxyUserName, nullptr);
            EXPECT_EQ(record.proxyPassword, nullptr);
        }
        EXPECT_EQ(Field(IngestWrapper::getInstance()->sentEvents(), "event.context_guid"), row.ingest);
    }
    // A missing record is refused with -1, a value none of the rows produces, both through the
    // static function and through the method.
    EXPECT_EQ(OqwInstaller::updateProgressCallbackProc(nullptr), -1);
    EXPECT_EQ(installer_->onProgress(nullptr), -1);
}

TEST_F(OqwInstallerTest, DownloadEventsFollowTheirStart) {
    VOZProgressRecord start{};
    start.kind = 1;
    ASSERT_EQ(installer_->onProgress(&start), 0);
    VOZProgressRecord failed{};
    // With a start on record the failure is now sent as an event, unlike in the table above. Code
    // 215 makes its subtype cancel, although the context id is still that of a fatal error.
    failed.kind = 3;
    failed.errorCode = 215;
    failed.subErrorCode = -20;
    ASSERT_EQ(installer_->onProgress(&failed), 0);
    VOZProgressRecord end{};
    end.kind = 2;
    ASSERT_EQ(installer_->onProgress(&end), 0);
    auto events = IngestWrapper::getInstance()->sentEvents();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[1].at("event.context_guid"), "OQWX_BOOTSTRAP_DL_FATAL_ERROR");
    EXPECT_EQ(events[1].at("event.subtype"), "cancel");
    EXPECT_EQ(events[1].at("event.error_code"), "215");
    // The negative sub-error is sent as an unsigned 32-bit number: -20 becomes 4294967276. The
    // other wrapper gets the name of the same code instead.
    EXPECT_EQ(events[1].at("qwi.sub_error_code"), std::to_string(static_cast<uint32_t>(-20)));
    EXPECT_EQ(events[1].at("event.error_type"), "download");
    EXPECT_EQ(events[1].at("trn.product"), "download");
    // The failure does not clear the remembered download start, so a later end is still reported.
    EXPECT_EQ(events[2].at("event.context_guid"), "OQWX_BOOTSTRAP_DL_END");
    auto ets = ETSWrapper::getInstance()->submittedEvents();
    ASSERT_EQ(ets.size(), 3u);
    EXPECT_EQ(ets[1].at("cancelled"), "true");
    EXPECT_EQ(ets[1].at("subError"), "ERROR_WRITE_PERMISSION");
}

TEST_F(OqwInstallerTest, ElapsedTimeTexts) {
    // Declared before the installer, whose clock refers to it, so it outlives every reading. The
    // test moves the time by hand.
    int64_t now = 0;
    OqwInstaller installer(host_, library_, [&] { return now; });
    EXPECT_EQ(installer.getElapsedTimeText("", false), "");
    now = 1000;
    VOZProgressRecord start{};
    start.kind = 1;
    installer.onProgress(&start);
    now = 1010;
    // An empty id measures from the first start: 1010 - 1000 gives 10 seconds. With a context id
    // and true the same span is in milliseconds, 10000. An install that has not started gives an
    // empty text.
    EXPECT_EQ(installer.getElapsedTimeText("", false), "10");
    EXPECT_EQ(installer.getElapsedTimeText("OQWX_BOOTSTRAP_DL_END", true), "10000");
    EXPECT_EQ(installer.getElapsedTimeText("OQWX_BOOTSTRAP_INSTALL_END", true), "");
    VOZProgressRecord install{};
    install.kind = 5;
    installer.onProgress(&install);
    now = 1013;
    // The install started at 1010, so at 1013 the result is 3000 ms or 3 s. Time before the start
    // gives an empty text, not a negative number.
    EXPECT_EQ(installer.getElapsedTimeText("OQWX_BOOTSTRAP_INSTALL_END", true), "3000");
    EXPECT_EQ(installer.getElapsedTimeText("OQWX_BOOTSTRAP_INSTALL_END", false), "3");
    now = 999;  // the clock went back
    EXPECT_EQ(installer.getElapsedTimeText("", false), "");
}

TEST_F(OqwInstallerTest, AnalyticsErrorTexts) {
    EXPECT_EQ(OqwInstaller::getAnalyticsErrorText(201), "VOZ_STATUS_DOWNLOAD_ERROR");
    EXPECT_EQ(OqwInstaller::getAnalyticsErrorText(-20), "ERROR_WRITE_PERMISSION");
    // A code without a name is sent as its decimal digits, sign included.
    EXPECT_EQ(OqwInstaller::getAnalyticsErrorText(7), "7");
    EXPECT_EQ(OqwInstaller::getAnalyticsErrorText(-3), "-3");
}

TEST_F(OqwInstallerTest, InstallWeightageTable) {
    struct Row {
        const char* name;
        bool inApp;
        int64_t productSize;
        bool async;
        uint64_t size;
        std::string json;  // empty: nothing sent
    };
    // The weights sent always add up to 100 in these rows: 48 + 18 + 34, 72 + 27 + 1 and 0 + 100 +
    // 0. An in-app install sends them even when asynchronous installs are supported; outside the
    // app that support means nothing is sent. The line break at the end belongs to the compared
    // text.
    const Row rows[] = {
        {"in-app install", true, 100000000, false, 55000000,
         "{\"asyncWeightage\":\"48\",\"oqwWeightage\":\"18\",\"productWeightage\":\"34\"}\n"},
        {"in-app, no product size", true, -1, true, 55000000,
         "{\"asyncWeightage\":\"72\",\"oqwWeightage\":\"27\",\"productWeightage\":\"1\"}\n"},
        {"asynchronous installs", false, 0, true, 55000000, ""},
        {"desktop application only", false, 0, false, 55000000,
         "{\"asyncWeightage\":\"0\",\"oqwWeightage\":\"100\",\"productWeightage\":\"0\"}\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        host_.Reset();
        log_.Clear();
        host_.inApp_ = row.inApp;
        host_.productSize_ = row.productSize;
        host_.asyncSupported_ = row.async;
        installer_->updateInstallWeightage(row.size);
        EXPECT_EQ(host_.weightage(),
                  row.json.empty() ? std::vector<std::string>{} : std::vector<std::string>{row.json});
        EXPECT_TRUE(log_.Has(30, "Inside updateInstallWeightage, OQW Size : 55000000"));
        // Compares in both directions: the default message must appear when nothing is sent and
        // must be missing when weights are sent.
        EXPECT_EQ(log_.Has(30, "Inside updateInstallWeightage, installWeightage is default"),
                  row.json.empty());
    }
    host_.Reset();
    log_.Clear();
    host_.inApp_ = true;
    host_.productSize_ = 100000000;
    installer_->updateInstallWeightage(55000000);
    EXPECT_TRUE(log_.Has(30, "Inside updateInstallWeightage, productSize : 100000000"));
    EXPECT_TRUE(
        log_.Has(30,
                 "Inside updateInstallWeightage, oqwInstallWeightage : 18 , asyncInstallWeightage : 48 "
                 ",productWeightage : 34"));
}

}  // namespace
