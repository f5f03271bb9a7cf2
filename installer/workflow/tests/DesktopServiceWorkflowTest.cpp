// The workflow's side of the desktop service: a lost link in the harness.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>

#include "analytics/IngestWrapper.h"
#include "installer/products/DesktopServiceHost.h"
#include "installer/products/ProductInstallManager.h"
#include "installer/products/QWDManager.h"
#include "installer/products/tests/FakeWaitClock.h"
#include "installer/products/tests/SuiteMessageLog.h"
#include "installer/workflow/tests/WorkflowHarness.h"
#include "testing/support/TempDir.h"
#include "testing/support/TesterAtConsole.h"

namespace fs = std::filesystem;

namespace {

// Puts an argument recorder where the desktop application and, in some tests, the desktop service
// are expected. A launch then leaves a file named after the program with ".args" added, one
// argument per line, which the tests read to see what was started and how.
class DesktopServiceWorkflowTest : public WorkflowTest {
protected:
    DesktopServiceWorkflowTest() {
        // The desktop application is opened for the person at the console: here the tester.
        Json::Value keys(Json::objectValue);
        keys["consoleUser"] = lumaris::testing::ConsoleUserIsTester();
        profile_.Update(keys);
        ctx_->config.setValue("sapCode", "PHSP");
        ctx_->config.setValue("version", "25.0");
        app_ = QWDManager::desktopApplicationPath();
        // copy_file creates no folders and throws when the target already exists, so the parent
        // folder is made first.
        lumaris::testing::MakeDirs(fs::path(app_).parent_path().string());
        fs::copy_file(LUMARIS_ARGV_RECORDER, app_);
        // Replaces the context's manager with one that waits on clock_. Its timeouts then pass
        // only when a test advances the clock.
        ctx_->productInstallManager =
            std::make_unique<ProductInstallManager>(*ctx_->desktopServiceHost, sent_, clock_);
    }
    // The manager was handed sent_ and clock_, which are destroyed before the base's ctx_, so it
    // has to go first.
    ~DesktopServiceWorkflowTest() override { ctx_->productInstallManager.reset(); }

    ProductInstallManager& product() { return *ctx_->productInstallManager; }

    SuiteMessageLog sent_;
    FakeWaitClock clock_;
    std::string app_;
};

// Lets the response wait run out without any message from the service, then checks each
// consequence: deregistration, dialog, error event and the launch of the desktop application.
TEST_F(DesktopServiceWorkflowTest, SilentDesktopServiceEndsInTheNoProgressDialogAndError711) {
    ctx_->config.setValue("isInAppInstaller", "true");
    wf().setState(INSTALLING_PRODUCT);
    // The 47 comes back as event.count in the error event below.
    wf().setProgressRecord(1, 2, 47);
    product().startAppsBLResponseThread();
    // The wait runs on another thread. Advancing the clock before that thread has begun to wait
    // would not make its timeout pass, so the test holds until one wait has started.
    ASSERT_TRUE(clock_.awaitStarted(1));
    clock_.advance(ProductInstallManager::kResponseWaitMs);
    // State and dialog are both set in the course of the timeout, so the test waits until both are
    // there before it looks at either.
    ASSERT_TRUE(
        waitFor([&] { return wf().getState() == PRODUCT_INSTALL_ERROR && view_->count("showErrorAlert"); }));
    // Once the wait threads have ended, nothing they do can still change the messages and events
    // read below.
    product().joinWaitThreads();

    EXPECT_EQ(sent_.count("hollin.SuiteMessage.oqwx.apps.deregisterForStatusMessages"), 1u);
    EXPECT_NE(view_->lastData("showErrorAlert").find("qwi.error.product.noProgress"), std::string::npos);
    // The checks inside the loop run only for a matching event; without this flag a missing 711
    // event would go unnoticed.
    bool reported = false;
    for (const auto& event : IngestWrapper::getInstance()->sentEvents()) {
        if (event.count("event.error_code") && event.at("event.error_code") == "711") {
            reported = true;
            EXPECT_EQ(event.at("event.error_desc"), "progress-timeout");
            EXPECT_EQ(event.at("event.error_type"), "yvm");
            EXPECT_EQ(event.at("event.count"), "47");
        }
    }
    EXPECT_TRUE(reported);
    // The desktop application is opened for the user.
    ASSERT_TRUE(waitFor([&] { return fs::exists(app_ + ".args"); }));
    const std::string args = lumaris::testing::ReadFile(app_ + ".args");
    // rfind with position 0 matches only at the very start, so these have to be the first two
    // arguments, in this order.
    EXPECT_EQ(args.rfind("--mode=QWDI\n--subMode=singleApp\n", 0), 0u) << args;
}

// isInAppInstaller is not set here, so the lost link gives no dialog and no launch, and the
// workflow goes on as if the product step were over.
TEST_F(DesktopServiceWorkflowTest, LostLinkOutsideAnInAppInstallGoesStraightOn) {
    wf().setState(INSTALLING_ASYNC_PRODUCT);
    wf().handleODSConnectionError("ods-launch-failed");
    EXPECT_EQ(wf().getState(), POST_PRODUCT_INSTALL);
    EXPECT_EQ(view_->count("showErrorAlert"), 0);
    EXPECT_FALSE(fs::exists(app_ + ".args"));
}

}  // namespace

namespace {

TEST_F(DesktopServiceWorkflowTest, DesktopServiceStartsThroughTheContextWithTheHelperBridge) {
    const std::string service = QWDManager::desktopServicePath();
    lumaris::testing::MakeDirs(fs::path(service).parent_path().string());
    fs::copy_file(LUMARIS_ARGV_RECORDER, service);
    std::vector<std::string> bridges;
    // Stands in for opening the helper's pipe and keeps the name asked for. The service must be
    // given that same name, or the two ends would not meet.
    ctx_->reinitInstallHelperPipe = [&](const std::string& name) {
        bridges.push_back(name);
        return true;
    };
    ctx_->config.setValue("isInAppInstaller", "true");
    lumaris::testing::MakeDirs(profile_.Root() + "/tmp");
    wf().setState(LAUNCH_ODS);
    ASSERT_TRUE(ctx_->qwdManager->launchODS());
    ASSERT_TRUE(waitFor([&] { return fs::exists(service + ".args"); }));
    ASSERT_EQ(bridges.size(), 1u);
    const std::string args = lumaris::testing::ReadFile(service + ".args");
    // The newlines on both sides make this a match of one whole argument, not of a longer one that
    // merely starts the same way.
    EXPECT_NE(args.find("\n--helperBridgeName=" + bridges[0] + "\n"), std::string::npos) << args;
    const std::string info = QWDManager::productInfoPath();
    // Only the start of the name is checked, since the rest of it is not fixed.
    EXPECT_EQ(info.rfind(profile_.Root() + "/tmp/productInfo-", 0), 0u) << info;
    EXPECT_NE(args.find("\n--inputXmlPath=" + info + "\n"), std::string::npos) << args;
    EXPECT_TRUE(fs::exists(info));
    EXPECT_TRUE(ctx_->qwdManager->isProductInfoXMLPassed());
}

// Whatever somebody else put at the product description's name of old in the shared temporary
// folder, the desktop service gets its description.
TEST_F(DesktopServiceWorkflowTest, AnEntryAtTheOldFixedNameStopsNoProductDescription) {
    const std::string service = QWDManager::desktopServicePath();
    lumaris::testing::MakeDirs(fs::path(service).parent_path().string());
    fs::copy_file(LUMARIS_ARGV_RECORDER, service);
    ctx_->reinitInstallHelperPipe = [](const std::string&) { return true; };
    const std::string temp = profile_.Root() + "/tmp";
    // A folder with something in it cannot be removed by unlink or replaced by renaming a file
    // over it, so the fixed name is firmly occupied.
    lumaris::testing::MakeDirs(temp + "/productInfo.xml/made-by-another");
    // World-writable with the sticky bit, as a shared temporary folder usually is. chmod is used
    // because, unlike a mode given at creation, it is not cut down by the umask.
    ASSERT_EQ(::chmod(temp.c_str(), 01777), 0);
    wf().setState(LAUNCH_ODS);
    ASSERT_TRUE(ctx_->qwdManager->launchODS());
    ASSERT_TRUE(waitFor([&] { return fs::exists(service + ".args"); }));
    const std::string args = lumaris::testing::ReadFile(service + ".args");
    const size_t at = args.find("\n--inputXmlPath=");
    ASSERT_NE(at, std::string::npos) << args;
    const size_t from = at + std::string("\n--inputXmlPath=").size();
    // Takes the text between the option and the next newline, which is the path the service
    // actually received.
    const std::string info = args.substr(from, args.find('\n', from) - from);
    EXPECT_NE(lumaris::testing::ReadFile(info).find("<product_info>"), std::string::npos) << info;
    EXPECT_TRUE(fs::is_directory(temp + "/productInfo.xml/made-by-another"));
    struct stat st {};
    ASSERT_EQ(::stat(fs::path(info).parent_path().c_str(), &st), 0);
    // The mask drops the file-type bits. 0755 lets other users enter and read but not write, so
    // the description lies in a folder of its own and not directly in the shared one, which has
    // 01777.
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_EQ(st.st_uid, ::geteuid());
}

}  // namespace
