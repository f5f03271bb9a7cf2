// The post-install, product and launch states, the launch agent, and the local application file.
#include "installer/workflow/PostInstallStates.h"

#include <gtest/gtest.h>

#include <json/json.h>
#include <pwd.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "analytics/ETSWrapper.h"
#include "analytics/IngestWrapper.h"
#include "installer/app/ContextServices.h"
#include "ui/engagement/SurveyManager.h"
#include "installer/products/AsyncProductInstallManager.h"
#include "installer/services/OqwApplication.h"
#include "installer/config/tests/ModuleLogCapture.h"
#include "installer/workflow/tests/WorkflowHarness.h"
#include "platform/plist/Plist.h"
#include "testing/fixtures/ServiceFixtures.h"

using lumaris::testing::WriteFile;

namespace {

// Each test gets its own workflow, recording view and context from WorkflowTest, so a state or
// flag left behind by one step is seen only by later steps of the same test. A test forces a
// state, runs one dispatcher step and then reads the new state, the log, the view messages and the
// analytics events.
class PostInstallTest : public WorkflowTest {
protected:
    PostInstallTest() {
        wf().setDeferredStateHandlers(nullptr);  // the build's own handlers
        // Both reporters are singletons that outlive a fixture. Destroying them first lets a test
        // assert exact totals, such as one event after a silent run, whatever ran before it.
        IngestWrapper::destroyInstance();
        ETSWrapper::destroyInstance();
        // No install helper anywhere, and no long wait for one.
        wf().installHelper().setCandidates({profile_.Dir() + "/none/Orvex Installer"});
        InstallHelperTiming timing;
        timing.openTimeoutMs = 0;
        wf().installHelper().setTiming(timing);
    }

    // Runs one step in `state` and answers the state it moved to.
    uint32_t StepFrom(uint32_t state) {
        // Forcing the state skips the states that would normally come before it, so anything they
        // would have set, such as the update flag, must be set by the test itself.
        wf().setState(state);
        wf().processCurrentState();
        return wf().getState();
    }

    // One dispatcher step; what it wrote to standard output.
    std::string Step() {
        ::testing::internal::CaptureStdout();
        // The state is not touched here, so two calls in a row follow the workflow's own
        // transition. The capture has to end before the next call begins one, since googletest
        // allows only one stdout capture at a time.
        wf().processCurrentState();
        return ::testing::internal::GetCapturedStdout();
    }

    std::vector<std::string> Sent(const std::string& name) const {
        std::vector<std::string> out;
        // Order and repeats are kept, so comparing the result with a one-element list proves both
        // the value and that the message was sent exactly once.
        for (const auto& m : view_->messages())
            if (!m.fromView && m.name == name) out.push_back(m.data);
        return out;
    }
};

// With isAdmin set and no elevated child, one process runs both halves: the administrator step
// moves to the parent step, and that one prints the result, reports it and ends.
TEST_F(PostInstallTest, SilentRunEndsWithSuccess) {
    ctx_->isAdmin = true;
    ctx_->isSilent = true;
    ctx_->installKind = kInstallKindESD;
    ModuleLogCapture log;
    wf().setState(POST_OQW_INSTALL_ADMIN);
    EXPECT_EQ(Step(), "");
    EXPECT_EQ(wf().getState(), static_cast<uint32_t>(POST_OQW_INSTALL_PARENT));
    EXPECT_EQ(Sent("updateOQWProgress"), std::vector<std::string>{"100"});
    // The flag reads 1 although the only candidate path does not exist and no launch failure is
    // logged. In a silent run it therefore does not show that a helper was really started.
    EXPECT_EQ(wf().stateBlock().installHelperLaunched, 1);
    EXPECT_FALSE(log.Has(50, "Failed to launch Install Helper"));

    EXPECT_EQ(Step(), "Installation successful.\n");
    EXPECT_EQ(wf().getState(), static_cast<uint32_t>(TERMINATE_PXB));
    EXPECT_EQ(wf().getErrorCode(), 0);
    const auto events = IngestWrapper::getInstance()->sentEvents();
    // One event covers both steps, so the administrator step must report nothing itself. The
    // assertion stops the test before events[0] is read from an empty list.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].at("event.type"), "success");
    EXPECT_EQ(events[0].at("event.subtype"), "install");
    // The re-bless is tried; without a helper tool it is only logged and the state goes on.
    EXPECT_TRUE(log.Has(30, "Inside reBlessHelperToolUsingPXB"));
    EXPECT_TRUE(log.Has(50, "sendMessageToHelperTool failed!"));
    EXPECT_FALSE(log.Has(50, "Failed to bless helper tool using PXB"));

    // A silent update re-blesses nothing.
    log.Clear();
    // The log is cleared first because the re-bless line from the silent run would still match.
    // The state is set back as well, since the previous step ended in TERMINATE_PXB.
    ctx_->isSilent = false;
    ctx_->isSilentUpdate = true;
    wf().setState(POST_OQW_INSTALL_PARENT);
    EXPECT_EQ(Step(), "Installation successful.\n");
    EXPECT_FALSE(log.Has(30, "Inside reBlessHelperToolUsingPXB"));
}

// One step produces two different states here: the block sent to the user process names the parent
// state, while the child's own workflow goes to TERMINATE_PXB.
TEST_F(PostInstallTest, ElevatedChildHandsOverAndEnds) {
    ctx_->isAdmin = true;
    ctx_->isElevatedChild = true;
    ctx_->installKind = kInstallKindOEMESD;
    ctx_->asyncProductInstallManager->setProductsFolder(profile_.Dir() + "/products");
    ModuleLogCapture log;
    wf().setState(POST_OQW_INSTALL_ADMIN);
    EXPECT_EQ(Step(), "");
    // The user process is sent POST_OQW_INSTALL_PARENT; the child itself ends.
    const auto blocks = sentBlocks();
    ASSERT_FALSE(blocks.empty());
    EXPECT_EQ(blocks.back().state, static_cast<uint32_t>(POST_OQW_INSTALL_PARENT));
    // The failed launch travels in the block as 0. On the parent's side that value decides the
    // hand-shake: with 0 none is tried, as the windowed parent test shows.
    EXPECT_EQ(blocks.back().installHelperLaunched, 0);
    EXPECT_EQ(wf().getState(), static_cast<uint32_t>(TERMINATE_PXB));
    EXPECT_TRUE(log.Has(30, "Inside processPostOQWAdminState. Launching Orvex Installer"));
    EXPECT_TRUE(log.Has(50, "Failed to launch Install Helper"));
    EXPECT_TRUE(log.Has(40, "Install Helper does not exists at path '" + profile_.Dir() + "/none/Orvex Installer'"));
}

TEST_F(PostInstallTest, WindowedParentHandsOverToTheDesktopService) {
    struct Row {
        const char* name;
        uint8_t helperLaunched;
        bool handshakeTried;
    };
    const Row rows[] = {{"helper launched", 1, true}, {"helper not launched", 0, false}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ModuleLogCapture log;
        // The calls are counted before the steps so that the later check is on the difference: one
        // more setProxyCredentials call in each row, whether or not a helper was launched.
        const int handOvers = signinCalls(log, "Inside setProxyCredentials");
        wf().setInstallHelperLaunched(row.helperLaunched != 0);
        EXPECT_EQ(Step(), "");
        wf().setState(POST_OQW_INSTALL_PARENT);
        EXPECT_EQ(Step(), "");
        EXPECT_EQ(wf().getState(), static_cast<uint32_t>(LAUNCH_ODS));
        EXPECT_TRUE(log.Has(10, "Attempting connection with Orvex Installer"));
        // A failed hand-shake is only logged.
        EXPECT_EQ(log.Has(40, "Problem initializing Communication Channel."), row.handshakeTried);
        // Comparing with the flag checks both directions: the row with 1 must log both failures,
        // and the row with 0 must log neither, which shows that the hand-shake was not attempted.
        EXPECT_EQ(log.Has(50, "Failed to handshake with Install Helper"), row.handshakeTried);
        EXPECT_EQ(signinCalls(log, "Inside setProxyCredentials"), handOvers + 1);
        EXPECT_EQ(wf().getErrorCode(), 0);
        EXPECT_EQ(sentBlocks().back().state, static_cast<uint32_t>(LAUNCH_ODS));
    }
}

// Every input that differs between rows is set again inside the loop, so a row's result does not
// depend on its place in the table.
TEST_F(PostInstallTest, ProductStatesTable) {
    struct Row {
        const char* name;
        uint32_t from;
        bool inApp;
        bool asyncUpdate;  // an async-capable desktop application with an update
        uint32_t to;
    };
    // For example, LAUNCH_ODS without messaging goes to POST_PRODUCT_INSTALL even with an update
    // waiting, but to PRODUCT_INSTALL_ERROR when in-app. INSTALL_ASYNC_PRODUCT reaches
    // INSTALLING_ASYNC_PRODUCT with version 5.1.0 and an update; without the update it falls back
    // to INSTALL_PRODUCT.
    const Row rows[] = {
        {"launch ods, nothing to install", LAUNCH_ODS, false, false, POST_PRODUCT_INSTALL},
        {"launch ods, update without messaging", LAUNCH_ODS, false, true, POST_PRODUCT_INSTALL},
        {"launch ods, in-app without messaging", LAUNCH_ODS, true, false, PRODUCT_INSTALL_ERROR},
        {"async product, update", INSTALL_ASYNC_PRODUCT, false, true, INSTALLING_ASYNC_PRODUCT},
        {"async product, no update", INSTALL_ASYNC_PRODUCT, true, false, INSTALL_PRODUCT},
        {"product, in-app", INSTALL_PRODUCT, true, false, INSTALLING_PRODUCT},
        {"product, not in-app", INSTALL_PRODUCT, false, true, POST_PRODUCT_INSTALL},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ctx_->config.setValue("isInAppInstaller", row.inApp ? "true" : "false");
        ctx_->installKind = kInstallKindNone;
        ctx_->setTargetAppVersion("5.1.0");
        wf().setQwdUpdateAvailable(row.asyncUpdate);
        // The in-app LAUNCH_ODS row ends in an error that raises an alert. Clearing the UI action
        // keeps that from carrying over into the rows after it.
        wf().setCurrentUIAction(UI_ACTION_NONE);
        EXPECT_EQ(StepFrom(row.from), row.to) << wf().stateName(wf().getState());
    }
    // Below 5.1 the desktop application installs no products asynchronously.
    ctx_->setTargetAppVersion("5.0.9");
    // The last row leaves isInAppInstaller false, so this differs from the "async product, update"
    // row only in the version: 5.1.0 is accepted and 5.0.9 is not.
    wf().setQwdUpdateAvailable(true);
    EXPECT_EQ(StepFrom(INSTALL_ASYNC_PRODUCT), static_cast<uint32_t>(INSTALL_PRODUCT));
}

TEST_F(PostInstallTest, LostDesktopServiceInAnInAppInstall) {
    ctx_->config.setValue("isInAppInstaller", "true");
    // The third value is the progress reached when the connection is lost. It comes back as
    // event.count "37" in the error event below.
    wf().setProgressRecord(0, 0, 37);
    ModuleLogCapture log;
    EXPECT_EQ(StepFrom(LAUNCH_ODS), static_cast<uint32_t>(PRODUCT_INSTALL_ERROR));
    EXPECT_TRUE(log.Has(50, "Failed to initialize hollinwrapper. Launching QWD."));
    EXPECT_TRUE(log.Has(50, "Inside handleODSConnectionError."));
    const auto events = IngestWrapper::getInstance()->sentEvents();
    ASSERT_FALSE(events.empty());
    const auto& error = events.back();
    EXPECT_EQ(error.at("event.error_code"), "711");
    EXPECT_EQ(error.at("event.error_desc"), "hollin-init-failed");
    EXPECT_EQ(error.at("event.count"), "37");
    // The alert's data is JSON text. The stream operator throws on malformed or empty input, so an
    // alert that was never shown fails the test here instead of giving empty fields.
    const Json::Value dialog = [&] {
        Json::Value v;
        std::istringstream(view_->lastData("showErrorAlert")) >> v;
        return v;
    }();
    EXPECT_EQ(dialog["errorType"].asString(), "qwi.error.product.noProgress");
    EXPECT_EQ(dialog["errorTitle"].asString(), "qwi.error.product.noProgress.title");
    // The order of the fixes matters: opening the application comes first and quitting second. The
    // size check keeps the two index reads from testing null values.
    ASSERT_EQ(dialog["errorFixes"].size(), 2u);
    EXPECT_EQ(dialog["errorFixes"][0].asString(), "product.openQWD");
    EXPECT_EQ(dialog["errorFixes"][1].asString(), "product.quitLaunch");

    // Outside an in-app install the workflow only skips to the end of the product install.
    ctx_->config.setValue("isInAppInstaller", "false");
    // The handler is called directly, without a dispatcher step. Starting from INSTALLING_PRODUCT
    // makes the move to POST_PRODUCT_INSTALL visible as a change made by the handler.
    wf().setState(INSTALLING_PRODUCT);
    wf().handleODSConnectionError("progress-timeout");
    EXPECT_EQ(wf().getState(), static_cast<uint32_t>(POST_PRODUCT_INSTALL));
}

TEST_F(PostInstallTest, AfterTheProductTheLaunch) {
    // The questionnaire is open in the page: the install-complete widget, then the wait.
    ctx_->surveyManager->setSurveyState(3);
    EXPECT_EQ(StepFrom(POST_PRODUCT_INSTALL), static_cast<uint32_t>(WAITING_TO_LAUNCH_QWD));
    EXPECT_EQ(view_->lastData("updateProductProgress"), "100");
    EXPECT_EQ(view_->count("showInstallComplete"), 1);

    ctx_->surveyManager->setSurveyState(0);
    // With survey state 0 nothing is waited for, so the step goes straight to the launch. The
    // widget count stays at 1, which shows that the install-complete page belongs to the waiting
    // branch only.
    EXPECT_EQ(StepFrom(POST_PRODUCT_INSTALL), static_cast<uint32_t>(LAUNCH_QWD));
    EXPECT_EQ(view_->count("showInstallComplete"), 1);

    ModuleLogCapture log;
    // The flag is checked before and after the step, which proves that LAUNCH_QWD is the step that
    // sets it.
    EXPECT_FALSE(wf().appsLoaded());
    EXPECT_EQ(StepFrom(LAUNCH_QWD), static_cast<uint32_t>(TERMINATE_PXB));
    EXPECT_EQ(view_->count("showLaunchingScreen"), 1);
    EXPECT_TRUE(wf().appsLoaded());
}

TEST_F(PostInstallTest, LaunchAgentIsRecordedWhenItsFileExists) {
    const std::string record = profile_.Dir() + "/launchctl.jsonl";
    Json::Value keys;
    // This key makes the launch observable: the command is written to the file as a JSON line with
    // the account and the argument list, which the test reads back.
    keys["launchRecordFile"] = record;
    profile_.Update(keys);
    const std::string plist = profile_.Root() + "/Library/LaunchAgents/com.orvex.OrvexLumaris.plist";
    EXPECT_EQ(PostInstallStates::launchAgentPath(), plist);

    PostInstallStates states;
    ModuleLogCapture log;
    states.loadQWDLaunchAgent(wf());
    EXPECT_TRUE(log.Has(20, "LaunchdPlist file is not present at " + plist));
    // The missing record file is the proof that nothing was launched; the log line alone would not
    // show it.
    EXPECT_FALSE(std::filesystem::exists(record));

    // The content names no agent at all, so the presence of the file is enough for the launch to
    // be tried.
    WriteFile(plist, "<plist/>");
    states.loadQWDLaunchAgent(wf());
    std::ifstream in(record);
    Json::Value line;
    in >> line;
    // The expected account is looked up from the effective user id, so no login name is fixed in
    // the test.
    EXPECT_EQ(line["account"].asString(), ::getpwuid(::geteuid())->pw_name);
    ASSERT_EQ(line["argv"].size(), 4u);
    EXPECT_EQ(line["argv"][0].asString(), "/bin/launchctl");
    EXPECT_EQ(line["argv"][3].asString(), plist);
}

TEST_F(PostInstallTest, ApplicationStoreProductLaunch) {
    PostInstallStates states;
    // Without a bundle id in the products data nothing is looked for or reported.
    EXPECT_EQ(states.detectAppStoreInstalledProduct(wf()), 0);
    EXPECT_TRUE(IngestWrapper::getInstance()->sentEvents().empty());
    EXPECT_EQ(states.productLaunchPath(), "");

    std::vector<std::string> started;
    CleanupCopyEnvironment cleanup;
    // Both hooks answer success without touching the system: the installer's own path is made up,
    // and a launch request is only noted in the list.
    cleanup.selfPath = [this](std::string& out) {
        out = profile_.Dir() + "/Lumaris Installer.app";
        return true;
    };
    cleanup.launch = [&started](const std::string& executable, const std::vector<std::string>&) {
        started.push_back(executable);
        return true;
    };
    wf().setCleanupCopyEnvironment(cleanup);
    // No product path was found above, yet the state still shows the launching screen, pauses and
    // reaches TERMINATE_PXB. An empty launch path does not stop the workflow.
    EXPECT_EQ(StepFrom(LAUNCH_ALREADY_INSTALLED_PRODUCT), static_cast<uint32_t>(TERMINATE_PXB));
    EXPECT_EQ(view_->count("showLaunchingScreen"), 1);
    const auto s = sleeps();
    // The ten-second pause is searched for in the recorded sleeps instead of being expected at a
    // fixed position, so other pauses do not disturb the check.
    EXPECT_NE(std::find(s.begin(), s.end(), std::chrono::milliseconds(10000)), s.end());
    const auto events = IngestWrapper::getInstance()->sentEvents();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().at("event.context_guid"), "pxb-appstore-product-launch");
    EXPECT_EQ(events.back().at("event.value"), "app-store");
}

TEST_F(PostInstallTest, ApplicationStoreProductIsFoundByTheProductsBundleId) {
    lumaris::testing::ProductVersion version;
    version.version = "10.0";
    version.platforms[0].bundleId = "com.orvex.store-product";
    ctx_->productsData = std::make_unique<ProductsData>();
    ProductsHostFacts facts;
    facts.locale = "en_US";
    facts.platformPriority = {"MACUNIVERSAL", "OSX10-64", "OSX10", "OSX"};
    // Locale and platform order are given explicitly, so which entry of the products data applies
    // does not depend on the machine that runs the test.
    ctx_->productsData->setHostFacts(facts);
    ASSERT_TRUE(ctx_->productsData->loadProductsResponse(lumaris::testing::ProductsServiceFixture::Document({version})));

    PostInstallStates states;
    const std::string bundle = profile_.Root() + "/Applications/Store Product.app";
    // A bundle with that id but no executable is not a product to launch.
    Json::Value info(Json::objectValue);
    info["CFBundleIdentifier"] = "com.orvex.store-product";
    info["CFBundleExecutable"] = "Store Product";
    lumaris::testing::MakeDirs(bundle + "/Contents/MacOS");
    WriteFile(bundle + "/Contents/Info.plist", lumaris::platform::plist::Write(info));
    // The return value is 0 here and again when the product is found. Only productLaunchPath and
    // the event's value tell the two outcomes apart.
    EXPECT_EQ(states.detectAppStoreInstalledProduct(wf()), 0);
    EXPECT_EQ(states.productLaunchPath(), "");
    auto events = IngestWrapper::getInstance()->sentEvents();
    ASSERT_EQ(events.size(), 1u);
    // There are three outcomes in all: no bundle id sends no event, an id without a launchable
    // bundle sends "no", and a complete bundle sends "yes".
    EXPECT_EQ(events[0].at("event.value"), "no");
    EXPECT_EQ(events[0].at("event.build"), "com.orvex.store-product");

    // The file that CFBundleExecutable names is the only thing added, so it alone turns "no" into
    // "yes" and fills the launch path.
    WriteFile(bundle + "/Contents/MacOS/Store Product", "#!/bin/sh\n");
    EXPECT_EQ(states.detectAppStoreInstalledProduct(wf()), 0);
    EXPECT_EQ(states.productLaunchPath(), bundle + "/Contents/MacOS/Store Product");
    events = IngestWrapper::getInstance()->sentEvents();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].at("event.value"), "yes");
    const auto ets = ETSWrapper::getInstance()->submittedEvents();
    ASSERT_FALSE(ets.empty());
    EXPECT_EQ(ets.back().at("eventType"), "pxb-appstore-installed-product");
}

TEST_F(PostInstallTest, ProductFileReadsTheWorkflowAndTheContext) {
    struct Row {
        const char* name;
        uint32_t state;
        bool update;
        bool refList;
        const char* mode;
    };
    const Row rows[] = {
        {"launching the service", LAUNCH_ODS, false, false, "fresh"},
        {"launching the application", LAUNCH_QWD, true, true, "update"},
    };
    const std::string path = profile_.Dir() + "/productInfo.xml";
    ctx_->featuresData->refProductList = {"VRNL", "ABCD"};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        wf().setState(row.state);
        ctx_->isUpdate = row.update;
        // The call receives only a path and two flags, so the state, isUpdate and the reference
        // list must reach the file through the workflow and the context.
        ASSERT_TRUE(ctx_->config.createProductXml(path, false, false));
        const std::string text = lumaris::testing::ReadFile(path);
        EXPECT_EQ(text.find("<refProductList") != std::string::npos, row.refList) << text;
        if (row.refList) {
            const size_t first = text.find("<refProduct>VRNL</refProduct>");
            ASSERT_NE(first, std::string::npos) << text;
            // The search starts where VRNL was found, so ABCD must come after it. The list keeps
            // its given order; sorted by name, ABCD would be first and this would fail.
            EXPECT_NE(text.find("<refProduct>ABCD</refProduct>", first), std::string::npos) << text;
        }
        EXPECT_NE(text.find(std::string("<context_qwd_installation_mode>") + row.mode), std::string::npos) << text;
    }
}

TEST_F(PostInstallTest, LocalApplicationFileGivesVersionAndPlatform) {
    ModuleLogCapture log;
    EXPECT_FALSE(wf().initializeApplicationXML(""));
    EXPECT_TRUE(log.Has(20, "Inside initializeApplicationXML. Empty path"));
    EXPECT_EQ(wf().applicationListPath(), "");

    struct Row {
        const char* name;
        const char* content;  // null: no file
        bool parsed;
        const char* version;
        const char* platform;
    };
    const Row rows[] = {
        {"complete", "<application><version>5.2.0</version><platform>osx10</platform></application>", true,
         "5.2.0", "osx10"},
        {"platform only", "<application><platform>macarm64</platform></application>", true, "", "macarm64"},
        {"not xml", "<application><version>", false, "", ""},
        {"missing", nullptr, false, "", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Without this reset the "not xml" row would still hold "macarm64" from the row before it,
        // and the check for an empty platform would fail.
        wf().setApplicationRecord(OqwApplication());
        log.Clear();
        // Each row has a folder of its own, so the "missing" row cannot pick up a file written for
        // an earlier one.
        const std::string path = profile_.Dir() + "/" + row.name + "/ApplicationInfo.xml";
        if (row.content) WriteFile(path, row.content);
        EXPECT_EQ(wf().initializeApplicationXML(path), row.parsed);
        // The path is remembered even when parsing fails, unlike the empty path above, so a set
        // applicationListPath does not mean that a valid record was read.
        EXPECT_EQ(wf().applicationListPath(), path);
        // A true result does not promise a version: the "platform only" file parses and leaves
        // oqwVersion empty.
        EXPECT_EQ(wf().applicationRecord().oqwVersion, row.version);
        EXPECT_EQ(wf().applicationRecord().platform, row.platform);
        EXPECT_EQ(log.Has(50, "Invalid/corrupt application info xml recieved"), !row.parsed);
    }
}

}  // namespace
